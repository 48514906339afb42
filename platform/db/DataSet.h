// A dataset: open data, a current record, navigation and editing through field objects.
#pragma once

#include "platform/db/Fields.h"
#include "platform/engine/DSData.h"
#include "platform/engine/FieldDefs.h"
#include "platform/io/Classes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

class TDataSet : public TComponent {
public:
  explicit TDataSet(TComponent* AOwner = nullptr);
  ~TDataSet() override;

  // Opens on the data the dataset was given; a dataset is given its data by the derived class as it opens (a
  // client dataset's CreateDataSet or load). Raises TDatabaseError on a closed dataset, which has none.
  void Open();
  // Drops a pending edit, the data and the fields made for it; persistent fields stay.
  void Close() noexcept;
  bool Active() const noexcept { return FState != TDataSetState::dsInactive; }
  void SetActive(bool value) { value ? Open() : Close(); }
  TDataSetState State() const noexcept { return FState; }

  // Navigation posts a pending edit first. Eof is True after Next on the last record, after Last, and at once on an
  // empty dataset; Bof after First and Prior on the first record.
  void First();
  void Next();
  void Prior();
  void Last();
  bool Eof() const noexcept { return FEof; }
  bool Bof() const noexcept { return FBof; }
  std::int64_t RecordCount() const;
  // Number of the current record from 1; 0 when there is none.
  std::int64_t RecNo() const noexcept { return FCurrent + 1; }

  // Starts a new, empty record (every field null) in dsInsert and runs NewRecordStarted. Post stores it after
  // all records already in the dataset. Insert and Append differ only in name here.
  void Insert();
  void Append();
  // Puts the current record in dsEdit; nothing in dsEdit or dsInsert; on a dataset without records, Insert.
  void Edit();
  // Stores the record being edited or inserted; nothing in dsBrowse. Raises TDatabaseError and stays in the
  // editing state when a required field holds no value.
  void Post();
  // Drops the record being edited or inserted.
  void Cancel() noexcept;
  // Removes the current record (cancels an insert). Raises on a dataset without records.
  void Delete();
  // Posts a pending edit; raises when the dataset is closed.
  void CheckBrowseMode();
  void CheckActive() const;

  TFieldDefs& FieldDefs() noexcept { return FFieldDefs; }
  const TFieldDefs& FieldDefs() const noexcept { return FFieldDefs; }
  TFields& Fields() noexcept { return FFields; }
  const TFields& Fields() const noexcept { return FFields; }
  // Case-insensitive. FieldByName raises TDatabaseError when there is no such field; FindField returns nullptr.
  TField& FieldByName(std::string_view name) const;
  TField* FindField(std::string_view name) const { return FFields.FindField(name); }

  // Runs whenever a record is started by Insert or Append, after NewRecordStarted's own work.
  std::function<void(TDataSet&)> OnNewRecord;

protected:
  // The new-record hook: fires OnNewRecord. Overrides add their work and call this.
  virtual void NewRecordStarted();
  // Whether edits are logged as changes.
  virtual bool LoggingChanges() const noexcept { return false; }

  TDSData* Data() const noexcept { return FData.Get(); }
  // Opens on data (replacing what was open) and binds fields.
  void OpenOn(TDSDataPtr data);
  // "<Name>" or "Dataset" when it has none: how messages name this dataset.
  std::string DisplayName() const;

private:
  // What a field asks of its dataset: the record it shows, the record being edited, and the text and binary values
  // pending there. Index is the field's position in the records (FieldNo() - 1).
  friend class TField;
  const std::byte* ActiveRecord() const noexcept;
  // The record being edited, to write a value of field into. Raises TDatabaseError when not editing.
  std::byte* EditRecordFor(const TField& field);
  std::string_view ReadVar(std::size_t index) const noexcept;
  void WriteVar(std::size_t index, std::string_view bytes);
  // Sets the value at index of the record being edited to no value.
  void ClearValue(std::size_t index) noexcept;
  // Makes the value at index of the record being edited point at the value at sourceIndex of source's active
  // record, sharing source's stored values. False, with nothing changed, when that value is pending in source's
  // edit and thus not stored yet. REQUIRES: editing; source's value is not null.
  bool ShareStoredValue(std::size_t index, const TDataSet& source, std::size_t sourceIndex);
  void FieldRenamed();
  void FieldRequiredChanged();
  void RegisterPersistent(TField* field);
  void UnregisterField(TField* field) noexcept;

  struct TEditBuffer {
    std::vector<std::byte> Record;
    std::vector<std::string> Values; // pending text/binary values, by field
    std::vector<std::uint8_t> Dirty; // 1 when Values[i] replaces the slot's value
  };

  void BindFields();
  void FindMustHaveValues();
  void StartNewRecord();
  void StoreEditBuffer(std::byte* record);

  TDataSetState FState = TDataSetState::dsInactive;
  TDSDataPtr FData;
  TFieldDefs FFieldDefs;
  TFields FFields;
  std::vector<TField*> FPersistent;
  std::int64_t FCurrent = -1; // index into the data's records; -1 when there is no current record
  bool FEof = true;
  bool FBof = true;
  TEditBuffer FEdit;
  // Fields whose value Post demands (by their definition or their field object), auto-increments excepted: index
  // into the records and the name to report.
  std::vector<std::pair<std::size_t, std::string>> FMustHaveValue;
};

} // namespace plat
