/*
 * Walks and edits the records of one data packet, held in FData while the dataset is open. OpenOn
 * takes the data, binds the fields to their places in the record and enters browse state. FCurrent
 * is a zero-based index into Records, or -1 when there is no record to stand on. Changes gather in
 * FEdit, one private copy of a record, and reach the data only through Post; the methods that move
 * the cursor post a pending edit first.
 */
#include "platform/DataSet.h"

#include "platform/Errors.h"

#include <algorithm>

namespace plat {

TDataSet::TDataSet(TComponent* AOwner) : TComponent(AOwner) {}

TDataSet::~TDataSet() {
  // Frees the fields that BindFields created, so only the persistent ones are left to detach.
  Close();
  // Persistent fields may outlive the dataset (their owner frees them); they must not call back into it.
  for (TField* field : FPersistent) field->FDataSet = nullptr;
  FPersistent.clear();
}

void TDataSet::CheckActive() const {
  if (!Active())
    DatabaseError((Name().empty() ? std::string("Dataset") : Name()) +
                  ": cannot perform this operation on a closed dataset");
}

void TDataSet::Open() {
  if (Active()) return;
  TDSDataPtr data = OpenData();
  if (!data)
    DatabaseError((Name().empty() ? std::string("Dataset") : Name()) + ": no data to open; load a data packet or "
                                                                       "create the dataset first");
  OpenOn(std::move(data));
}

void TDataSet::OpenOn(TDSDataPtr data) {
  Close();
  FData = std::move(data);
  try {
    // A failure halfway leaves some fields already created; Close frees them and lets go of the
    // data, so the dataset ends up closed rather than half bound.
    BindFields();
  } catch (...) {
    Close();
    throw;
  }
  FFieldDefs.Assign(FData->Defs());
  FState = TDataSetState::dsBrowse;
  const std::size_t n = FData->Defs().Count();
  // The edit buffers get their size here, once per opening. Edit, Post and WriteVar index into
  // them on the strength of that.
  FEdit.Record.assign(FData->Layout().RecordSize, std::byte{0});
  FEdit.Values.assign(n, std::string());
  FEdit.Dirty.assign(n, 0);
  First();
}

void TDataSet::BindFields() {
  const TDSData& data = *FData;
  const TRecordLayout& layout = data.Layout();
  const auto bind = [&](TField* field, std::size_t index) {
    // Field numbers start at 1 so that 0 can mean unbound: the first definition, index 0, becomes
    // number 1.
    field->FFieldNo = static_cast<std::int32_t>(index + 1);
    field->FOffset = layout.Fields[index].Offset;
    field->FMaxLength = layout.Fields[index].MaxLength;
  };
  FFields.Clear();
  // Persistent fields replace the automatic ones altogether: a column without such a field gets no
  // TField, though Post still checks its definition.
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
    return;
  }
  for (std::size_t i = 0; i < data.Defs().Count(); ++i) {
    const TFieldDef& def = data.Defs()[i];
    TField* field = CreateField(def.DataType, this);
    // Marks the field as created here, which is how Close knows to delete it.
    field->FPersistent = false;
    field->FFieldName = def.Name;
    field->FSize = def.Size;
    field->FRequired = def.Required();
    field->FDataSet = this;
    bind(field, i);
    FFields.Add(field);
  }
}

void TDataSet::Close() noexcept {
  // Both are tested because OpenOn calls this after a failed bind, when FData is set but the state
  // is still inactive.
  if (FState == TDataSetState::dsInactive && !FData) return;
  Cancel();
  for (std::size_t i = FFields.Count(); i-- > 0;) {
    TField* field = FFields[i];
    field->FFieldNo = 0;
    if (!field->FPersistent) {
      field->FDataSet = nullptr; // it is gone from the list already
      delete field;              // leaves the owner's list in its destructor
    }
  }
  FFields.Clear();
  // Persistent fields stay listed while the dataset is closed, with field number 0 until the next
  // binding.
  for (TField* field : FPersistent) FFields.Add(field);
  FData.Reset();
  FState = TDataSetState::dsInactive;
  FCurrent = -1;
  FEof = FBof = true;
}

void TDataSet::RegisterPersistent(TField* field) {
  FPersistent.push_back(field);
  field->FDataSet = this;
  field->FPersistent = true;
  FFields.Add(field);
}

void TDataSet::UnregisterField(TField* field) noexcept {
  std::erase(FPersistent, field);
  FFields.Remove(field);
  field->FDataSet = nullptr;
  field->FFieldNo = 0;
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
  return static_cast<std::int64_t>(FData->Records.size());
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // If Post refuses the record, its exception stops the caller's move, and the edit stays open at
  // the same record.
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) Post();
}

void TDataSet::First() {
  CheckBrowseMode();
  const bool empty = FData->Records.empty();
  FCurrent = empty ? -1 : 0;
  FBof = true;
  FEof = empty;
}

void TDataSet::Last() {
  CheckBrowseMode();
  const bool empty = FData->Records.empty();
  // Three records give 2; none give -1, the mark for no record.
  FCurrent = static_cast<std::int64_t>(FData->Records.size()) - 1;
  FEof = true;
  FBof = empty;
}

void TDataSet::Next() {
  CheckBrowseMode();
  // FEof is set only by a step beyond the last record. With three records, Next from 1 moves to 2
  // and leaves FEof false; one more stays at 2 and sets it, so a loop that runs until FEof sees
  // the last record too.
  if (FCurrent + 1 < static_cast<std::int64_t>(FData->Records.size())) {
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

void TDataSet::StartNewRecord() {
  CheckBrowseMode();
  FData->Layout().Blank(FEdit.Record.data());
  std::fill(FEdit.Dirty.begin(), FEdit.Dirty.end(), std::uint8_t{0});
  // The state changes before the handler runs, because CheckEditing refuses field writes outside
  // edit and insert. FCurrent is not moved, so cancelling returns to the record that was current
  // before.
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
  // With no record to change, editing starts a new one instead.
  if (FCurrent < 0) return Insert();
  const std::byte* record = FData->Records[static_cast<std::size_t>(FCurrent)];
  // The slots of text and binary values are copied as they are and still refer to the stored
  // values; a changed value is kept in FEdit.Values until Post.
  std::memcpy(FEdit.Record.data(), record, FEdit.Record.size());
  std::fill(FEdit.Dirty.begin(), FEdit.Dirty.end(), std::uint8_t{0});
  FState = TDataSetState::dsEdit;
}

void TDataSet::StoreEditBuffer(std::byte* record) {
  const TRecordLayout& layout = FData->Layout();
  // This copy must come before the loop, since it overwrites the slots that SetVar fills. Fields
  // not marked dirty keep the slot they were read with.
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
  // A field's own Required may be set after the data was built from definitions that did not ask for a value.
  for (std::size_t i = 0; i < FFields.Count(); ++i) {
    const TField& field = *FFields[i];
    // Auto-increment fields are exempt because an empty one gets its number further down. Unbound
    // fields have number 0 and no null mark to test.
    if (field.Required() && field.FFieldNo > 0 && field.DataType() != TFieldType::ftAutoInc &&
        TRecordLayout::IsNull(FEdit.Record.data(), static_cast<std::size_t>(field.FFieldNo - 1)))
      DatabaseError("Record refused: field '" + field.FieldName() + "' must have a value");
  }
  for (std::size_t i = 0; i < data.Defs().Count(); ++i) {
    const TFieldDef& def = data.Defs()[i];
    if (!TRecordLayout::IsNull(FEdit.Record.data(), i)) {
      if (def.DataType == TFieldType::ftAutoInc) {
        std::int32_t v;
        std::memcpy(&v, FEdit.Record.data() + layout.Fields[i].Offset, sizeof v);
        // A number supplied by the caller can only raise the counter: with LastAutoInc at 5, a
        // value of 9 makes the next number 10, while a value of 3 leaves it at 6.
        data.LastAutoInc = std::max(data.LastAutoInc, v);
      }
      continue;
    }
    if (def.DataType == TFieldType::ftAutoInc) {
      if (data.LastAutoInc == INT32_MAX) DatabaseError("Field '" + def.Name + "' has run out of numbers");
      // The number goes into the edit buffer, so if a later field refuses the record, the next
      // attempt finds it there and does not draw another.
      const std::int32_t v = ++data.LastAutoInc;
      std::memcpy(FEdit.Record.data() + layout.Fields[i].Offset, &v, sizeof v);
      TRecordLayout::SetNull(FEdit.Record.data(), i, false);
    } else if (def.Required()) {
      DatabaseError("Record refused: field '" + def.Name + "' must have a value");
    }
  }
  if (FState == TDataSetState::dsInsert) {
    std::byte* record = data.NewRecord();
    StoreEditBuffer(record);
    if (LoggingChanges()) {
      TRecordLayout::SetStatus(record, rsInserted);
      ++data.ChangeCount;
    }
    // New records go to the end, whether Insert or Append started them.
    data.Records.push_back(record);
    FCurrent = static_cast<std::int64_t>(data.Records.size()) - 1;
  } else {
    std::byte* record = data.Records[static_cast<std::size_t>(FCurrent)];
    StoreEditBuffer(record);
    // A record counts as one change however often it is posted, and an inserted one stays marked
    // as inserted.
    if (LoggingChanges() && TRecordLayout::Status(record) == rsUnmodified) {
      TRecordLayout::SetStatus(record, rsModified);
      ++data.ChangeCount;
    }
  }
  FState = TDataSetState::dsBrowse;
  FEof = FBof = false;
}

void TDataSet::Cancel() noexcept {
  // Nothing needs restoring: the stored record was never touched, and the next Edit or
  // StartNewRecord overwrites the buffer.
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) FState = TDataSetState::dsBrowse;
}

void TDataSet::Delete() {
  CheckActive();
  // The new record is not in Records yet, so dropping the buffer is the whole deletion and the
  // current record stays.
  if (FState == TDataSetState::dsInsert) return Cancel();
  Cancel();
  if (FCurrent < 0) DatabaseError("Cannot delete from an empty dataset");
  TDSData& data = *FData;
  const auto index = static_cast<std::size_t>(FCurrent);
  std::byte* record = data.Records[index];
  data.Records.erase(data.Records.begin() + static_cast<std::ptrdiff_t>(index));
  if (LoggingChanges()) {
    // ChangeCount follows the net effect. From 3, deleting an inserted record gives 2, a modified
    // one leaves 3 because it was already counted, and an untouched one gives 4.
    switch (TRecordLayout::Status(record)) {
    case rsInserted:
      --data.ChangeCount;
      break; // the insert is undone: nothing to remember
    case rsModified:
      TRecordLayout::SetStatus(record, rsDeleted);
      data.Deleted.push_back(record);
      break;
    default:
      TRecordLayout::SetStatus(record, rsDeleted);
      data.Deleted.push_back(record);
      ++data.ChangeCount;
      break;
    }
  } else if (TRecordLayout::Status(record) != rsUnmodified) {
    // Not logged, the record leaves no trace: the change it carried goes with it, as a saved packet would show.
    --data.ChangeCount;
  }
  const auto count = static_cast<std::int64_t>(data.Records.size());
  // The following record slides into the freed index and becomes current. Deleting index 2 of
  // three steps back to 1; deleting the only record gives -1.
  if (FCurrent >= count) FCurrent = count - 1;
  FEof = count == 0;
  FBof = count == 0;
}

void TDataSet::CheckEditing(const TField& field) const {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert)
    DatabaseError("Cannot modify field '" + field.FieldName() +
                  "': " + (Name().empty() ? std::string("the dataset") : Name()) + " is not in edit or insert mode");
}

const std::byte* TDataSet::ActiveRecord() const noexcept {
  // While editing, fields read the buffer and so see their own unposted changes.
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return FEdit.Record.data();
  if (FState == TDataSetState::dsBrowse && FCurrent >= 0) return FData->Records[static_cast<std::size_t>(FCurrent)];
  return nullptr;
}

std::string_view TDataSet::ReadVar(std::size_t field) const noexcept {
  // A written value is not in the record's slot until Post, so the dirty mark decides where to
  // look. The view refers to that storage and does not outlive a change to it.
  if ((FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) && FEdit.Dirty[field])
    return FEdit.Values[field];
  const TVarSlot slot = FData->Layout().Var(ActiveRecord(), field);
  return std::string_view(reinterpret_cast<const char*>(slot.Data), slot.Length);
}

void TDataSet::WriteVar(std::size_t field, std::string_view bytes) {
  FEdit.Values[field].assign(bytes);
  FEdit.Dirty[field] = 1;
  // Writing an empty string also clears the null mark, which keeps empty and null distinct.
  TRecordLayout::SetNull(FEdit.Record.data(), field, false);
}

} // namespace plat
