/*
 * Keeps one cursor and one edit buffer over the open data, and binds field objects to its columns.
 * OpenOn takes the data, binds the fields and moves to the first record; Close undoes this, also
 * after a binding that failed halfway. Fields read through ActiveRecord, which picks the stored
 * record or the edit buffer by FState. Edit and StartNewRecord fill the buffer, fields write into
 * it, and Post copies it into the data. Until then the stored record is untouched, so Cancel only
 * has to change the state.
 */
#include "platform/db/DataSet.h"

#include "platform/runtime/Errors.h"

#include <algorithm>

namespace plat {

TDataSet::TDataSet(TComponent* AOwner) : TComponent(AOwner) {}

TDataSet::~TDataSet() {
  Close();
  // Persistent fields may outlive the dataset (their owner frees them); they must not call back into it.
  for (TField* field : FPersistent) field->Detach();
  FPersistent.clear();
}

std::string TDataSet::DisplayName() const { return Name().empty() ? std::string("Dataset") : Name(); }

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError(DisplayName() + ": cannot perform this operation on a closed dataset");
}

void TDataSet::Open() {
  if (Active()) return;
  DatabaseError(DisplayName() + ": no data to open; load a data packet or create the dataset first");
}

// FData must be set before BindFields, which reads its layout. The state becomes dsBrowse only
// once binding has succeeded, and before First, which refuses a closed dataset. If binding throws,
// Close releases the data and the fields bound so far.
void TDataSet::OpenOn(TDSDataPtr data) {
  Close();
  FData = std::move(data);
  try {
    BindFields();
  } catch (...) {
    Close();
    throw;
  }
  FFieldDefs.Assign(FData->Defs());
  FState = TDataSetState::dsBrowse;
  const std::size_t n = FData->Defs().Count();
  FEdit.Record.assign(FData->Layout().RecordSize, std::byte{0});
  // Values and Dirty are indexed by column, not by field object, so they also have entries for
  // columns that no field shows.
  FEdit.Values.assign(n, std::string());
  FEdit.Dirty.assign(n, 0);
  First();
}

// With persistent fields, only their columns appear in FFields, in the order of registration;
// without any, a field is made for each column. Field numbers follow the data, not the list: with
// columns A and B and one persistent field for B, that field is at position 0 of FFields and has
// FieldNo 2.
void TDataSet::BindFields() {
  const TDSData& data = *FData;
  const TRecordLayout& layout = data.Layout();
  const auto bind = [&](TField* field, std::size_t index) { field->Bind(index, layout.Fields[index]); };
  FFields.Clear();
  if (!FPersistent.empty()) {
    for (TField* field : FPersistent) {
      const std::ptrdiff_t index = data.Defs().IndexOf(field->FieldName());
      if (index < 0) DatabaseError("Field '" + field->FieldName() + "' not found in the data");
      const TFieldDef& def = data.Defs()[static_cast<std::size_t>(index)];
      if (def.DataType != field->DataType())
        DatabaseError("Type mismatch for field '" + field->FieldName() + "': expecting " +
                      std::string(FieldTypeName(field->DataType())) + ", the data holds " +
                      std::string(FieldTypeName(def.DataType)));
      bind(field, static_cast<std::size_t>(index));
      FFields.Add(field);
    }
  } else {
    for (std::size_t i = 0; i < data.Defs().Count(); ++i) {
      const TFieldDef& def = data.Defs()[i];
      TField* field = CreateField(def.DataType, this);
      field->AttachMade(this, def);
      bind(field, i);
      FFields.Add(field);
    }
  }
  FindMustHaveValues();
}

// Rebuilds the list Post checks: first from the field objects, then from the layout for required
// columns no field has claimed. On a closed dataset the list stays empty until BindFields runs
// this again.
void TDataSet::FindMustHaveValues() {
  FMustHaveValue.clear();
  if (!FData) return;
  const TRecordLayout& layout = FData->Layout();
  std::vector<std::uint8_t> listed(layout.Fields.size(), 0);
  // A field's own Required may be set after the data was built from definitions that did not ask for a value: it
  // counts too, and is named as the field names itself.
  for (std::size_t i = 0; i < FFields.Count(); ++i) {
    const TField& field = *FFields[i];
    if (!field.Required() || field.FieldNo() <= 0 || field.DataType() == TFieldType::ftAutoInc) continue;
    const auto index = static_cast<std::size_t>(field.FieldNo() - 1);
    // Two persistent fields may name the same column; the first required one in the list supplies
    // the name to report.
    if (listed[index]) continue;
    listed[index] = 1;
    FMustHaveValue.emplace_back(index, field.FieldName());
  }
  for (std::size_t i = 0; i < layout.Fields.size(); ++i)
    if (layout.Fields[i].Required && layout.Fields[i].Type != TFieldType::ftAutoInc && !listed[i])
      FMustHaveValue.emplace_back(i, FData->Defs()[i].Name);
}

void TDataSet::FieldRenamed() { FFields.Reindex(); }

void TDataSet::FieldRequiredChanged() { FindMustHaveValues(); }

void TDataSet::Close() noexcept {
  // An inactive dataset that still holds data is one whose BindFields threw inside OpenOn; it must
  // be cleaned up too.
  if (FState == TDataSetState::dsInactive && !FData) return;
  Cancel();
  for (std::size_t i = FFields.Count(); i-- > 0;) {
    TField* field = FFields[i];
    field->Unbind();
    // Fields made by BindFields live for one opening only. Detaching first keeps the destructor
    // from calling UnregisterField, which would change FFields while this loop walks it.
    if (!field->Persistent()) {
      field->Detach(); // it is gone from the list already
      delete field;    // leaves the owner's list in its destructor
    }
  }
  FFields.Clear();
  // Persistent fields go back into the list so that they can be found by name while the dataset is
  // closed.
  for (TField* field : FPersistent) FFields.Add(field);
  FData.Reset();
  FMustHaveValue.clear();
  FState = TDataSetState::dsInactive;
  FCurrent = -1;
  FEof = FBof = true;
}

void TDataSet::RegisterPersistent(TField* field) {
  FPersistent.push_back(field);
  FFields.Add(field);
}

void TDataSet::UnregisterField(TField* field) noexcept {
  std::erase(FPersistent, field);
  FFields.Remove(field);
}

TField& TDataSet::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  if (!field)
    DatabaseError("Field '" + std::string(name) + "' not found" +
                  (Name().empty() ? std::string() : " in dataset " + Name()));
  return *field;
}

std::int64_t TDataSet::RecordCount() const {
  CheckActive();
  return static_cast<std::int64_t>(FData->Records().size());
}

// Post throws when it refuses a record, so a navigation method that starts with this call leaves
// the cursor where it was.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) Post();
}

void TDataSet::First() {
  CheckBrowseMode();
  const bool empty = FData->Records().empty();
  FCurrent = empty ? -1 : 0;
  FBof = true;
  FEof = empty;
}

void TDataSet::Last() {
  CheckBrowseMode();
  const bool empty = FData->Records().empty();
  FCurrent = static_cast<std::int64_t>(FData->Records().size()) - 1;
  FEof = true;
  FBof = empty;
}

// On the last record the cursor stays put and only Eof changes. With no records FCurrent is -1,
// and -1 + 1 is not below 0, so Eof is set there too. Posting a pending insert moves to the last
// record, so Next then goes straight to Eof.
void TDataSet::Next() {
  CheckBrowseMode();
  if (FCurrent + 1 < static_cast<std::int64_t>(FData->Records().size())) {
    ++FCurrent;
    FBof = false;
  } else {
    FEof = true;
  }
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (FCurrent > 0) {
    --FCurrent;
    FEof = false;
  } else {
    FBof = true;
  }
}

// The state must be dsInsert before the hook runs, because EditRecordFor refuses field writes
// outside editing. FCurrent is not touched, so cancelling, also after a hook that throws, returns
// to the record that was current.
void TDataSet::StartNewRecord() {
  CheckBrowseMode();
  FData->Layout().Blank(FEdit.Record.data());
  // Clearing the flags is enough: strings left in Values by an earlier edit are ignored while
  // their flag is 0.
  std::fill(FEdit.Dirty.begin(), FEdit.Dirty.end(), std::uint8_t{0});
  FState = TDataSetState::dsInsert;
  try {
    NewRecordStarted();
  } catch (...) {
    Cancel();
    throw;
  }
}

void TDataSet::Insert() { StartNewRecord(); }
void TDataSet::Append() { StartNewRecord(); }

void TDataSet::NewRecordStarted() {
  if (OnNewRecord) OnNewRecord(*this);
}

void TDataSet::Edit() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  if (FCurrent < 0) return Insert();
  const std::byte* record = FData->Records()[static_cast<std::size_t>(FCurrent)];
  // Text and binary columns are copied as slots that refer to the stored values; Values takes part
  // only for columns written during this edit.
  std::memcpy(FEdit.Record.data(), record, FEdit.Record.size());
  std::fill(FEdit.Dirty.begin(), FEdit.Dirty.end(), std::uint8_t{0});
  FState = TDataSetState::dsEdit;
}

// The plain copy brings over fixed values, null flags and slots. Slots of columns with a pending
// value are out of date at that point and are replaced in the loop, once StoreValue has put the
// bytes into the data.
void TDataSet::StoreEditBuffer(std::byte* record) {
  const TRecordLayout& layout = FData->Layout();
  std::memcpy(record + 1, FEdit.Record.data() + 1, FEdit.Record.size() - 1); // the status byte stays
  for (std::size_t i = 0; i < FEdit.Dirty.size(); ++i) {
    if (!FEdit.Dirty[i]) continue;
    const std::string& value = FEdit.Values[i];
    layout.SetVar(record, i, FData->StoreValue(value.data(), value.size()));
  }
}

void TDataSet::Post() {
  CheckActive();
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  TDSData& data = *FData;
  const TRecordLayout& layout = data.Layout();
  std::byte* edit = FEdit.Record.data();
  // Only the null flag is tested, so an empty string written to a text field counts as a value.
  for (const auto& [index, name] : FMustHaveValue)
    if (TRecordLayout::IsNull(edit, index)) DatabaseError("Record refused: field '" + name + "' must have a value");
  // Numbers are taken only once the record is sure to be stored: a refused record uses none.
  for (const std::uint32_t i : layout.AutoIncFields) {
    std::byte* slot = edit + layout.Fields[i].Offset;
    // A number set by the caller is kept and reported to NoteAutoInc; a null one is filled in
    // below. Both happen in the edit buffer, so this must come before StoreEditBuffer copies it.
    if (!TRecordLayout::IsNull(edit, i)) {
      std::int32_t v;
      std::memcpy(&v, slot, sizeof v);
      data.NoteAutoInc(v);
      continue;
    }
    const std::int32_t v = data.NextAutoInc(data.Defs()[i].Name);
    std::memcpy(slot, &v, sizeof v);
    TRecordLayout::SetNull(edit, i, false);
  }
  if (FState == TDataSetState::dsInsert) {
    std::byte* record = data.NewRecord();
    StoreEditBuffer(record);
    data.AppendRecord(record, LoggingChanges());
    // The new record becomes current: after an insert into 5 records FCurrent is 5 and RecNo is 6.
    FCurrent = static_cast<std::int64_t>(data.Records().size()) - 1;
  } else {
    StoreEditBuffer(data.ModifyRecord(static_cast<std::size_t>(FCurrent), LoggingChanges()));
  }
  FState = TDataSetState::dsBrowse;
  FEof = FBof = false;
}

void TDataSet::Cancel() noexcept {
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) FState = TDataSetState::dsBrowse;
}

void TDataSet::Delete() {
  CheckActive();
  if (FState == TDataSetState::dsInsert) return Cancel();
  Cancel();
  if (FCurrent < 0) DatabaseError("Cannot delete from an empty dataset");
  TDSData& data = *FData;
  data.DeleteRecord(static_cast<std::size_t>(FCurrent), LoggingChanges());
  const auto count = static_cast<std::int64_t>(data.Records().size());
  // The record after the deleted one becomes current, or the new last one: deleting index 2 of 3
  // leaves 2 records and FCurrent 1. Deleting the only record gives -1, no current record.
  if (FCurrent >= count) FCurrent = count - 1;
  FEof = count == 0;
  FBof = count == 0;
}

// Some callers ignore the result and call this only for its check, ahead of WriteVar or
// ClearValue, which test nothing themselves.
std::byte* TDataSet::EditRecordFor(const TField& field) {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert)
    DatabaseError("Cannot modify field '" + field.FieldName() +
                  "': " + (Name().empty() ? std::string("the dataset") : Name()) + " is not in edit or insert mode");
  return FEdit.Record.data();
}

// Returns null on a closed dataset or one without a current record; fields show that as a null
// value.
const std::byte* TDataSet::ActiveRecord() const noexcept {
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return FEdit.Record.data();
  if (FState == TDataSetState::dsBrowse && FCurrent >= 0) return FData->Records()[static_cast<std::size_t>(FCurrent)];
  return nullptr;
}

// Needs an active record; TField::RawBytes makes sure of it by testing IsNull first. The view
// refers to the pending string or the stored bytes, so a later write to the same column can
// invalidate it.
std::string_view TDataSet::ReadVar(std::size_t index) const noexcept {
  if ((FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) && FEdit.Dirty[index])
    return FEdit.Values[index];
  const TVarSlot slot = FData->Layout().Var(ActiveRecord(), index);
  return std::string_view(reinterpret_cast<const char*>(slot.Data), slot.Length);
}

// The slot in the edit record is left as it was; the flag makes ReadVar and StoreEditBuffer prefer
// the pending string.
void TDataSet::WriteVar(std::size_t index, std::string_view bytes) {
  FEdit.Values[index].assign(bytes);
  FEdit.Dirty[index] = 1;
  TRecordLayout::SetNull(FEdit.Record.data(), index, false);
}

void TDataSet::ClearValue(std::size_t index) noexcept {
  TRecordLayout::SetNull(FEdit.Record.data(), index, true);
  // The null flag alone would not do for text and binary: a pending string would still be stored
  // by Post, and the old slot would be copied along.
  if (IsVarKind(FData->Layout().Fields[index].Kind)) {
    FEdit.Dirty[index] = 0;
    FData->Layout().SetVar(FEdit.Record.data(), index, TVarSlot{nullptr, 0});
  }
}

bool TDataSet::ShareStoredValue(std::size_t index, const TDataSet& source, std::size_t sourceIndex) {
  const bool pending = source.FState != TDataSetState::dsBrowse && source.FEdit.Dirty[sourceIndex];
  if (pending) return false;
  // A stored value never moves or changes: point at it, and keep the data that holds it alive.
  const TVarSlot slot = source.FData->Layout().Var(source.ActiveRecord(), sourceIndex);
  FData->ShareValuesOf(*source.FData);
  // A string written earlier in this edit would otherwise hide the shared slot.
  FEdit.Dirty[index] = 0;
  FData->Layout().SetVar(FEdit.Record.data(), index, slot);
  TRecordLayout::SetNull(FEdit.Record.data(), index, false);
  return true;
}

} // namespace plat
