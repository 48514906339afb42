/*
 * Creates, loads and saves the data behind a client dataset. New and loaded data both enter
 * through OpenOnData, and both save methods hand the open data to WriteDataPacket. Saving and
 * merging call CheckBrowseMode before they touch the data, while the optional parameters need only
 * an active dataset.
 */
#include "platform/db/ClientDataSet.h"

#include "platform/db/DataPacket.h"
#include "platform/runtime/Errors.h"

namespace plat {

void TCustomClientDataSet::CreateDataSet() {
  TFieldDefs defs;
  if (FieldDefs().Count() > 0) {
    defs.Assign(FieldDefs());
  } else {
    for (std::size_t i = 0; i < Fields().Count(); ++i) {
      const TField* field = Fields()[i];
      defs.Add(field->FieldName(), field->DataType(), field->Size(), field->Required());
    }
  }
  // Checked before Close, so a call without any fields raises while the current data is still
  // open.
  if (defs.Count() == 0) DatabaseError(DisplayName() + ": no fields defined; cannot create dataset");
  Close();
  OpenOnData(TDSDataPtr(new TDSData(defs, Name())));
}

std::int64_t TCustomClientDataSet::ChangeCount() const noexcept { return Data() ? Data()->ChangeCount() : 0; }

void TCustomClientDataSet::MergeChangeLog() {
  CheckBrowseMode();
  Data()->MergeChangeLog();
}

void TCustomClientDataSet::OpenOnData(TDSDataPtr data) {
  if (!data) {
    Close();
    Open(); // raises: there is nothing to open
  }
  OpenOn(std::move(data));
}

void TCustomClientDataSet::LoadFromFile(const std::filesystem::path& file) {
  Close();
  TFileStream stream(file, TFileMode::fmOpenRead);
  OpenOnData(ReadDataPacket(stream, PathToUtf8(file)));
}

void TCustomClientDataSet::LoadFromStream(TStream& stream, std::string_view sourceName) {
  Close();
  OpenOnData(ReadDataPacket(stream, sourceName));
}

void TCustomClientDataSet::CheckFormat(TDataPacketFormat format) const {
  if (format != TDataPacketFormat::dfBinary) DatabaseError("Only the binary data packet format is supported");
}

void TCustomClientDataSet::SaveToFile(const std::filesystem::path& file, TDataPacketFormat format, TPublishMode mode) {
  CheckFormat(format);
  CheckBrowseMode();
  // Created only after both checks, so a refused save makes no temporary file. If WriteDataPacket
  // raises, Commit is skipped and the target stays as it was.
  TSafeFileStream stream(file);
  WriteDataPacket(*Data(), stream);
  stream.Commit(mode);
}

void TCustomClientDataSet::SaveToStream(TStream& stream, TDataPacketFormat format) {
  CheckFormat(format);
  CheckBrowseMode();
  // The packet goes directly to the caller's stream, so a failure partway can leave part of it
  // there.
  WriteDataPacket(*Data(), stream);
}

TVariant TCustomClientDataSet::GetOptionalParam(std::string_view name) const {
  CheckActive();
  const TOptionalParam* param = Data()->FindParam(name);
  return param ? param->Value : TVariant();
}

void TCustomClientDataSet::SetOptionalParam(std::string_view name, const TVariant& value, bool includeInDelta) {
  CheckActive();
  Data()->SetParam(name, value, includeInDelta);
}

} // namespace plat
