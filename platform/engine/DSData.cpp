#include "platform/engine/DSData.h"

#include "platform/runtime/Errors.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace plat {

std::byte* TArena::AllocateInNewBlock(std::size_t size) {
  // Large values get a block of their own, so that the current block keeps its free space.
  if (size > FNextBlockSize / 4) {
    FBlocks.emplace_back(size ? size : 1, false);
    FReserved += FBlocks.back().Size();
    return FBlocks.back().Data();
  }
  // Only the arena's own blocks, which many values fill, are worth huge pages; a block of one value is of its exact
  // size, rounding it up to a huge page could nearly double it.
  const std::size_t blockSize = FNextBlockSize;
  FBlocks.emplace_back(blockSize, blockSize >= HugePageSize);
  const TZeroedBlock& block = FBlocks.back();
  FReserved += block.Size();
  FNextBlockSize = std::min(blockSize * 2, MaxBlockSize);
  FNext = block.Data() + size;
  FLeft = block.Size() - size;
  return block.Data();
}

TDSData::TDSData(const TFieldDefs& defs, std::string name)
    : FName(std::move(name)), FDefs(defs), FLayout(TRecordLayout::Build(defs)),
      FRecordsArena(std::size_t{FLayout.RecordSize} * 4) {}

std::uint32_t TDSData::Release() noexcept {
  const std::uint32_t left = --FRefCount;
  if (left == 0) delete this;
  return left;
}

std::byte* TDSData::NewRecord() {
  std::byte* record = FRecordsArena.Allocate(FLayout.RecordSize, 8);
  FLayout.Blank(record);
  return record;
}

void TDSData::AppendLoadedRecordSlowly(std::byte* record) {
  for (const std::uint32_t field : FLayout.AutoIncFields) {
    if (TRecordLayout::IsNull(record, field)) continue;
    std::int32_t value;
    std::memcpy(&value, record + FLayout.Fields[field].Offset, sizeof value);
    NoteAutoInc(value);
  }
  const TRecordStatus status = TRecordLayout::Status(record);
  if (status == rsDeleted)
    FDeleted.push_back(record);
  else
    FRecords.push_back(record);
  if (status != rsUnmodified) ++FChangeCount;
}

void TDSData::ExpectPacket(std::uint64_t packetBytes) {
  // A packet holds its values once and each record's head at least, so both stores grow with its size; a quarter
  // of it is a first block that a large load fills soon and a small one never takes at all.
  const auto quarter = static_cast<std::size_t>(std::min<std::uint64_t>(packetBytes / 4, TArena::MaxBlockSize));
  FRecordsArena.ExpectBytes(quarter);
  FValues->ExpectBytes(quarter);
  // Growing the record list through small blocks pays a fault per 4 KiB: a packet this large starts it on a huge
  // page, which is little beside the packet even when it holds only a few large records.
  if (packetBytes >= 16 * HugePageSize && FRecords.empty()) FRecords.reserve(HugePageSize / sizeof(std::byte*));
}

void TDSData::AppendRecord(std::byte* record, bool logged) {
  FRecords.push_back(record);
  if (logged) {
    TRecordLayout::SetStatus(record, rsInserted);
    ++FChangeCount;
  }
}

std::byte* TDSData::ModifyRecord(std::size_t index, bool logged) {
  std::byte* record = FRecords[index];
  if (logged && TRecordLayout::Status(record) == rsUnmodified) {
    TRecordLayout::SetStatus(record, rsModified);
    ++FChangeCount;
  }
  return record;
}

void TDSData::DeleteRecord(std::size_t index, bool logged) {
  std::byte* record = FRecords[index];
  FRecords.erase(index);
  const TRecordStatus status = TRecordLayout::Status(record);
  if (!logged || status == rsInserted) {
    if (status != rsUnmodified) --FChangeCount; // the change goes with the record
    return;
  }
  TRecordLayout::SetStatus(record, rsDeleted);
  FDeleted.push_back(record);
  if (status == rsUnmodified) ++FChangeCount; // a modified record was counted already
}

void TDSData::MergeChangeLog() noexcept {
  FRecords.ForEach([](std::byte* record) { TRecordLayout::SetStatus(record, rsUnmodified); });
  FDeleted.clear();
  FChangeCount = 0;
}

std::int32_t TDSData::NextAutoInc(std::string_view fieldName) {
  if (FLastAutoInc == INT32_MAX) DatabaseError("Field '" + std::string(fieldName) + "' has run out of numbers");
  return ++FLastAutoInc;
}

void TRecordList::MoveGapTo(std::size_t index) noexcept {
  const auto items = FItems.begin();
  if (index < FGapStart) {
    std::move_backward(items + static_cast<std::ptrdiff_t>(index), items + static_cast<std::ptrdiff_t>(FGapStart),
                       items + static_cast<std::ptrdiff_t>(FGapEnd));
    FGapEnd -= FGapStart - index;
    FGapStart = index;
  } else if (index > FGapStart) {
    const std::size_t n = index - FGapStart;
    std::move(items + static_cast<std::ptrdiff_t>(FGapEnd), items + static_cast<std::ptrdiff_t>(FGapEnd + n),
              items + static_cast<std::ptrdiff_t>(FGapStart));
    FGapStart += n;
    FGapEnd += n;
  }
}

void TRecordList::PushSlowly(std::byte* record) {
  if (FGapStart != FGapEnd) {
    MoveGapTo(size());
    FItems.resize(FGapStart); // the gap has reached the end: drop it
  }
  FItems.push_back(record);
  FGapStart = FGapEnd = FItems.size();
}

void TRecordList::erase(std::size_t index) noexcept {
  MoveGapTo(index);
  ++FGapEnd; // the record at index sat just behind the gap
  if (FGapEnd == FItems.size()) {
    FItems.resize(FGapStart);
    FGapEnd = FGapStart;
  }
}

void TDSData::ShareValuesSlowly(const TDSData& other) {
  // other's records may point at values it shares in turn.
  for (const auto& arena : other.FShared)
    if (arena != FValues && std::find(FShared.begin(), FShared.end(), arena) == FShared.end()) FShared.push_back(arena);
  std::erase(FShared, other.FValues);
  FShared.push_back(other.FValues); // last, for the quick test
}

TVarSlot TDSData::StoreValue(const void* data, std::size_t size) {
  if (size > UINT32_MAX) DatabaseError("A value of " + std::to_string(size) + " bytes is too large to store");
  return TVarSlot{FValues->Store(data, size), static_cast<std::uint32_t>(size)};
}

const TOptionalParam* TDSData::FindParam(std::string_view name) const noexcept {
  for (const auto& p : FParams)
    if (SameText(p.Name, name)) return &p;
  return nullptr;
}

void TDSData::SetParam(std::string_view name, TVariant value, bool includeInDelta) {
  if (name.empty()) DatabaseError("An optional parameter needs a name");
  if (!IsUsableName(name)) DatabaseError("An optional parameter name cannot contain a zero byte");
  if (value.IsArray() && VarElementSize(value.ArrayRef().ElementType()) == 0)
    DatabaseError("Optional parameter '" + std::string(name) + "' holds an array of an unsupported element type");
  for (auto& p : FParams) {
    if (SameText(p.Name, name)) {
      p.Value = std::move(value);
      p.IncludeInDelta = includeInDelta;
      return;
    }
  }
  FParams.push_back(TOptionalParam{std::string(name), std::move(value), includeInDelta});
}

DBResult TDSData::GetOptParameter(std::uint32_t number, std::uint32_t fieldNo, const char** name, std::uint32_t* type,
                                  std::uint32_t* length, const void** value) {
  if (fieldNo != 0 || number == 0 || number > FParams.size()) return DBERR_NOSUCHPARAM;
  const TOptionalParam& p = FParams[number - 1];
  if (name) *name = p.Name.c_str();
  if (type) *type = p.Value.VarType();
  if (length) {
    std::size_t bytes = 0;
    if (p.Value.VarType() == varString)
      bytes = p.Value.StringRef().size();
    else if (p.Value.VarType() == varOleStr)
      bytes = p.Value.WideStringRef().size() * 2;
    else if (p.Value.IsArray())
      bytes = p.Value.ArrayRef().Data().size();
    else if (!p.Value.IsEmpty() && !p.Value.IsNull())
      bytes = 8;
    *length = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
  }
  if (value) *value = &p.Value;
  return DBERR_NONE;
}

DBResult TDSData::GetProps(TDSProps& props) {
  std::memset(&props, 0, sizeof props);
  const std::size_t n = std::min(FName.size(), sizeof props.Name - 1);
  std::memcpy(props.Name, FName.data(), n);
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
  };
  props.FieldCount = clamp(FDefs.Count());
  props.RecordSize = clamp(FLayout.RecordSize);
  props.BookmarkSize = sizeof(std::int64_t);
  props.OptionalParamCount = clamp(FParams.size());
  props.RecordCount = clamp(FRecords.size());
  props.ChangeCount = clamp(static_cast<std::uint64_t>(std::max<std::int64_t>(FChangeCount, 0)));
  return DBERR_NONE;
}

} // namespace plat
