// The client dataset of the system's data files: a version number for saving, blank text for new records on
// request, and file operations that know the header record.
#pragma once

#include "platform/db/ClientDataSet.h"
#include "platform/db/Fields.h"
#include "platform/engine/DSBase.h"
#include "platform/runtime/Variant.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv3 {

class TQVClientDataSet : public plat::TClientDataSet {
public:
  explicit TQVClientDataSet(plat::TComponent* AOwner = nullptr);

  // The version SaveToFileEx stamps when asked for -1; CurrentDatasetVersionNo after construction.
  std::int32_t DatasetVersionNo() const noexcept { return FDatasetVersionNo; }
  void SetDatasetVersionNo(std::int32_t value) noexcept { FDatasetVersionNo = value; }
  // When True, every new record starts with empty text instead of nulls in its text fields.
  bool InitialiseStringsAsBlanks() const noexcept { return FInitialiseStringsAsBlanks; }
  void SetInitialiseStringsAsBlanks(bool value) noexcept { FInitialiseStringsAsBlanks = value; }

  // Close, AddFieldDefs, CreateDataSet.
  virtual void CreateDataSetStructure();
  // Clears FieldDefs; a derived class supplies its definitions here.
  virtual void AddFieldDefs();
  // Reads a data file. False, with nothing changed, when no file is under Filename or it carries no valid header
  // (VersionNo then holds 0 or the header's version as read). True when the header is valid: the dataset then
  // holds the file, rebuilt record by record into a fresh dataset when the header's version is below
  // UpdateForVersionNo, loaded as it is otherwise, with change logging off either way. With IsCompressed, a file
  // that begins with a zlib header is inflated first (SaveToFileEx's compressed form); any other file, and every
  // file without IsCompressed, is read as a plain data packet. Errors of the engine (unreadable file, not a data
  // packet, a value refused) propagate.
  virtual bool LoadFromFileEx(const std::filesystem::path& Filename, std::int32_t& VersionNo, bool IsCompressed,
                              std::int32_t UpdateForVersionNo);
  // The same for data read from Stream (SourceName names it in messages), which need not seek.
  bool LoadFromStreamEx(plat::TStream& Stream, std::string_view SourceName, std::int32_t& VersionNo, bool IsCompressed,
                        std::int32_t UpdateForVersionNo);
  // Stamps a fresh header (VersionNo, or DatasetVersionNo for -1, or CurrentDatasetVersionNo when that is -1 too)
  // into "QV", then writes the dataset to Filename as a plain data packet or, with UseCompression, as one zlib
  // stream of it. The header is stored before the file is touched. An existing file is replaced only once the
  // new one is complete: a failed save leaves it as it was.
  virtual void SaveToFileEx(const std::filesystem::path& Filename, std::int32_t VersionNo, bool UseCompression);

  // Sets a dataset-level optional parameter; a null or unassigned Value is stored as empty text.
  void SetOptionalParamEx(std::string_view ParamName, const plat::OleVariant& Value, bool IncludeInDelta);

  // Empty text in place of null in every text field of the current record, putting it in edit mode if needed.
  void SetNullStringFieldsToBlanks();
  // Appends the text of Fieldname of every record, in order, to Strings; with IdFieldname, the integer of that
  // field goes into each entry's object slot. Leaves the dataset on its last record.
  void FillStrings(std::string_view Fieldname, plat::TStrings& Strings);
  void FillStrings(std::string_view IdFieldname, std::string_view Fieldname, plat::TStrings& Strings);
  std::unique_ptr<plat::TStringList> AsStringList(std::string_view Fieldname);
  std::unique_ptr<plat::TStringList> AsStringList(std::string_view IdFieldname, std::string_view Fieldname);

protected:
  void NewRecordStarted() override;

private:
  void RebuildFrom(plat::TClientDataSet& Source);

  std::int32_t FDatasetVersionNo;
  bool FInitialiseStringsAsBlanks;
};

// The four field types that count as text when nulls are blanked.
bool IsTextFieldKind(plat::TFieldType type) noexcept;

// The engine interface of DataSet's data, a new counted reference; nullptr when it holds none.
plat::TInterfacePtr<plat::IDSBase> GetDSBase(const plat::TClientDataSet& DataSet);

// The names of DataSet's dataset-level optional parameters, in order, as its engine interface (GetDSBase) lists
// them; none when it is closed.
std::vector<std::string> OptionalParamNames(const plat::TClientDataSet& DataSet);

// Copies a blob's bytes from Source to Destination through a memory stream; a null Source leaves Destination as
// it is.
void CopyBlobField(plat::TField& Source, plat::TField& Destination);

} // namespace qv3
