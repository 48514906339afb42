/*
 * Loads and saves datasets together with their header parameter, rebuilds data of older versions
 * and blanks null text. Loading parses into a temporary dataset and judges the header there, so
 * this dataset is touched only once the header is accepted; its data is then either taken over or
 * copied by RebuildFrom. Saving stores a new header as an optional parameter first and then writes
 * the whole dataset. The rebuild and the blanking of new records share IsTextFieldKind as their
 * idea of text.
 */
#include "dataset/QVClientDataSetU.h"

#include "dataset/QVHeaderU.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <cstring>

namespace qv3 {

using namespace plat;

TQVClientDataSet::TQVClientDataSet(TComponent* AOwner)
    : TClientDataSet(AOwner), FDatasetVersionNo(CurrentDatasetVersionNo), FInitialiseStringsAsBlanks(false) {}

bool IsTextFieldKind(TFieldType type) noexcept {
  return type == TFieldType::ftString || type == TFieldType::ftMemo || type == TFieldType::ftWideString ||
         type == TFieldType::ftWideMemo;
}

TInterfacePtr<IDSBase> GetDSBase(const TClientDataSet& DataSet) { return DataSet.DSBase(); }

void CopyBlobField(TField& Source, TField& Destination) {
  if (Source.IsNull()) return;
  // The casts are to references, so a field that is not a blob raises std::bad_cast instead of
  // being skipped.
  auto& source = dynamic_cast<TBlobField&>(Source);
  auto& destination = dynamic_cast<TBlobField&>(Destination);
  TMemoryStream stream;
  source.SaveToStream(stream);
  // Saving leaves the stream's position behind the written bytes; loading has to start at the
  // first one.
  stream.SetPosition(0);
  destination.LoadFromStream(stream);
}

void TQVClientDataSet::SetOptionalParamEx(std::string_view ParamName, const OleVariant& Value, bool IncludeInDelta) {
  if (VarIsNull(Value) || VarIsEmpty(Value))
    SetOptionalParam(ParamName, TVariant(std::string()), IncludeInDelta);
  else
    SetOptionalParam(ParamName, Value, IncludeInDelta);
}

bool TQVClientDataSet::LoadFromFileEx(const std::filesystem::path& Filename, std::int32_t& VersionNo, bool IsCompressed,
                                      std::int32_t UpdateForVersionNo) {
  // A missing file returns before VersionNo is written, so the caller's value stays in it.
  if (!FileExists(Filename)) return false;
  TFileStream file(Filename, TFileMode::fmOpenRead);
  return LoadFromStreamEx(file, PathToUtf8(Filename), VersionNo, IsCompressed, UpdateForVersionNo);
}

bool TQVClientDataSet::LoadFromStreamEx(TStream& Stream, std::string_view SourceName, std::int32_t& VersionNo,
                                        bool IsCompressed, std::int32_t UpdateForVersionNo) {
  // The data is parsed once, into this temporary dataset, whichever way it goes on.
  const auto temporary = std::make_unique<TClientDataSet>(nullptr);
  TPacketSource packet(Stream, SourceName, IsCompressed);
  temporary->LoadFromStream(packet.Stream(), SourceName);
  const TVariant header = temporary->GetOptionalParam(HeaderParamName);
  const bool result = ReadHeaderFromVariant(header, VersionNo);
  if (!result) return false;
  // This can throw, so it stands before the first step that changes this dataset.
  CheckHeaderSavedAt(header, SourceName);
  // With a threshold of 3531, version 3530 is rebuilt and 3531 is taken over as it is.
  if (VersionNo < UpdateForVersionNo) {
    RebuildFrom(*temporary);
  } else {
    // Taking over the parsed data is what loading the file again would give, without reading it twice.
    OpenOnData(temporary->SharedData());
    // RebuildFrom switches logging off itself; this branch has to do it here.
    SetLogChanges(false);
  }
  return true;
}

void TQVClientDataSet::SaveToFileEx(const std::filesystem::path& Filename, std::int32_t VersionNo,
                                    bool UseCompression) {
  const TVariant header = BuildHeaderVariant(VersionNo == -1 ? FDatasetVersionNo : VersionNo);
  // The new header stays in the open dataset after the call, even when writing the file fails.
  SetOptionalParamEx(HeaderParamName, header, false);
  if (UseCompression)
    SaveDataSetCompressed(*this, Filename);
  else
    SaveToFile(Filename, TDataPacketFormat::dfBinary);
}

// Sends each record through Insert and Post of a freshly created dataset, so it is stored under
// the same rules as a new record. The definitions come from Source, not from AddFieldDefs. A
// refused value ends the copy with an exception, when this dataset's former content is already
// closed.
void TQVClientDataSet::RebuildFrom(TClientDataSet& Source) {
  Close();
  FieldDefs().Assign(Source.FieldDefs());
  CreateDataSet();
  // Set before the first Insert, so that the copied records do not enter the change log as
  // insertions.
  SetLogChanges(false);

  // Each source field's partner, found once: the fields stay the same for every record.
  const std::size_t n = Source.Fields().Count();
  std::vector<TField*> destinations(n);
  for (std::size_t i = 0; i < n; ++i) destinations[i] = FindField(Source.Fields()[i]->FieldName());

  Source.First();
  while (!Source.Eof()) {
    Insert();
    for (std::size_t i = 0; i < n; ++i) {
      TField& source = *Source.Fields()[i];
      TField* destination = destinations[i];
      if (!destination) continue;
      // A memo's text is carried as text: its bytes are what AsString and a trip through AsWideString give, and no
      // value ends as empty text below. Other values are what AsVariant gives, without building the variant.
      if (source.IsBlob() && source.DataType() != TFieldType::ftMemo)
        CopyBlobField(source, *destination);
      else
        destination->AssignValue(source);
      // Tested after the copy and on the destination's type. A null wide memo, for example, makes
      // CopyBlobField return at once, the destination is still null, and it gets empty text here.
      if (IsTextFieldKind(destination->DataType()) && destination->IsNull())
        destination->SetAsVariant(TVariant(std::string()));
    }
    Post();
    Source.Next();
  }

  // The header parameter is copied like the others, so the rebuilt dataset still carries the old
  // version until SaveToFileEx stamps a new one.
  for (const std::string& paramName : OptionalParamNames(Source))
    SetOptionalParamEx(paramName, Source.GetOptionalParam(paramName), false);
}

std::vector<std::string> OptionalParamNames(const TClientDataSet& DataSet) {
  std::vector<std::string> names;
  const TInterfacePtr<IDSBase> engine = GetDSBase(DataSet);
  if (!engine) return names;
  TDSProps props;
  // Zeroed because the result of GetProps is not looked at: if it fills in nothing, the count is 0
  // and the loop does not run.
  std::memset(&props, 0, sizeof props);
  engine->GetProps(props);
  // The engine counts parameters from 1. One that cannot be read is left out and the listing goes
  // on.
  for (std::int32_t k = 1; k <= props.OptionalParamCount; ++k) {
    const char* name = nullptr;
    std::uint32_t type = 0, length = 0;
    const void* value = nullptr;
    if (engine->GetOptParameter(static_cast<std::uint32_t>(k), 0, &name, &type, &length, &value) == DBERR_NONE)
      names.emplace_back(name);
  }
  return names;
}

void TQVClientDataSet::CreateDataSetStructure() {
  Close();
  AddFieldDefs();
  CreateDataSet();
}

// Without this clearing, a second CreateDataSetStructure would add its definitions to the earlier
// ones; an override has to call it or clear them itself.
void TQVClientDataSet::AddFieldDefs() { FieldDefs().Clear(); }

void TQVClientDataSet::NewRecordStarted() {
  // Blanks go in before the base class's step, so they cannot overwrite anything that step puts
  // into a text field.
  if (FInitialiseStringsAsBlanks) SetNullStringFieldsToBlanks();
  TClientDataSet::NewRecordStarted();
}

void TQVClientDataSet::SetNullStringFieldsToBlanks() {
  const std::size_t n = Fields().Count();
  for (std::size_t i = 0; i < n; ++i) {
    TField& field = *Fields()[i];
    if (!IsTextFieldKind(field.DataType())) continue;
    if (!field.AsVariant().IsNull()) continue;
    // Reached only at a null text field, so a record without one is not put in edit mode.
    // NewRecordStarted leads here too, which counts on Edit leaving an insert in progress alone.
    if (State() != TDataSetState::dsEdit) Edit();
    field.SetAsVariant(TVariant(std::string()));
  }
}

void TQVClientDataSet::FillStrings(std::string_view Fieldname, TStrings& Strings) {
  First();
  while (!Eof()) {
    Strings.Add(FieldByName(Fieldname).AsString());
    Next();
  }
}

void TQVClientDataSet::FillStrings(std::string_view IdFieldname, std::string_view Fieldname, TStrings& Strings) {
  First();
  while (!Eof()) {
    const std::int32_t id = FieldByName(IdFieldname).AsInteger();
    Strings.AddObject(FieldByName(Fieldname).AsString(), id);
    Next();
  }
}

// The caller owns the list, which is empty for a dataset without records. The current record moves
// as in FillStrings.
std::unique_ptr<TStringList> TQVClientDataSet::AsStringList(std::string_view Fieldname) {
  auto list = std::make_unique<TStringList>();
  FillStrings(Fieldname, *list);
  return list;
}

std::unique_ptr<TStringList> TQVClientDataSet::AsStringList(std::string_view IdFieldname, std::string_view Fieldname) {
  auto list = std::make_unique<TStringList>();
  FillStrings(IdFieldname, Fieldname, *list);
  return list;
}

} // namespace qv3
