// The in-memory client dataset: data built from field definitions or loaded from a binary data packet, saved
// back to one, with a change log and dataset-level optional parameters.
#pragma once

#include "platform/db/DataSet.h"
#include "platform/engine/DSBase.h"
#include "platform/io/SafeFile.h"
#include "platform/runtime/Variant.h"

#include <filesystem>
#include <string_view>

namespace plat {

enum class TDataPacketFormat { dfBinary };

class TCustomClientDataSet : public TDataSet {
public:
  explicit TCustomClientDataSet(TComponent* AOwner = nullptr) : TDataSet(AOwner) {}

  // A new, empty dataset from FieldDefs, else from the persistent fields; open in browse state. Raises
  // TDatabaseError when there are neither.
  void CreateDataSet();

  // While True (the default), inserts, edits and deletes are logged and counted by ChangeCount.
  bool LogChanges() const noexcept { return FLogChanges; }
  void SetLogChanges(bool value) noexcept { FLogChanges = value; }
  std::int64_t ChangeCount() const noexcept;
  // Takes the logged changes into the data: ChangeCount becomes 0.
  void MergeChangeLog();

  // Close, read a whole data packet, open on it in browse state. Raises TFileError when the file cannot be
  // opened or read, TDataPacketError when it is no valid data packet; the dataset is then closed.
  void LoadFromFile(const std::filesystem::path& file);
  // sourceName names the stream in error messages.
  void LoadFromStream(TStream& stream, std::string_view sourceName = "stream");
  // Writes the whole data (records, change log, optional parameters) as a binary data packet, creating or
  // replacing file. A pending edit is posted first. Raises TDatabaseError when the dataset is closed (no file is
  // touched), TFileError when the file cannot be written; the file then holds what it held before. With
  // TPublishMode::CreateNew an existing file is never replaced: TFileExistsError is raised instead.
  void SaveToFile(const std::filesystem::path& file, TDataPacketFormat format = TDataPacketFormat::dfBinary,
                  TPublishMode mode = TPublishMode::ReplaceExisting);
  void SaveToStream(TStream& stream, TDataPacketFormat format = TDataPacketFormat::dfBinary);

  // Dataset-level optional parameters. Get gives an unassigned variant when there is no parameter of that name.
  // Set creates or replaces one. Both raise TDatabaseError when the dataset is closed.
  TVariant GetOptionalParam(std::string_view name) const;
  void SetOptionalParam(std::string_view name, const TVariant& value, bool includeInDelta = false);

  // The engine interface of the open data, a new counted reference; nullptr when the dataset is closed.
  TInterfacePtr<IDSBase> DSBase() const noexcept { return TInterfacePtr<IDSBase>(Data()); }
  // The open data, shared; nullptr when closed.
  TDSDataPtr SharedData() const noexcept { return TDSDataPtr(Data()); }
  // Closes, then opens on data read or built elsewhere.
  void OpenOnData(TDSDataPtr data);

protected:
  bool LoggingChanges() const noexcept override { return FLogChanges; }

private:
  void CheckFormat(TDataPacketFormat format) const;
  bool FLogChanges = true;
};

class TClientDataSet : public TCustomClientDataSet {
public:
  explicit TClientDataSet(TComponent* AOwner = nullptr) : TCustomClientDataSet(AOwner) {}
};

} // namespace plat
