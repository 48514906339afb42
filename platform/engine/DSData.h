// The engine's data: record layout, record and value storage, optional parameters and the change log.
//
// Records live in fixed-size buffers carved from large blocks: a status byte, a null bitmap, then one slot per
// field. Fixed-size values sit in their slot; text and binary values sit in a value arena and the slot holds a
// pointer and a length. Nothing is allocated per value, and nothing is moved once stored, so pointers into the
// arenas stay valid for the life of the data.
#pragma once

#include "platform/engine/BlockMemory.h"
#include "platform/engine/DSBase.h"
#include "platform/engine/FieldDefs.h"
#include "platform/engine/RecordLayout.h"
#include "platform/runtime/Variant.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Bump allocation from blocks; nothing is freed before the arena, and memory comes zero-filled. Blocks start
// small, so that a small dataset takes little memory, and double up to MaxBlockSize; those of HugePageSize and more
// are aligned for huge pages (BlockMemory.h), so that filling a large dataset does not pay one page fault per 4 KiB.
// A value too large to share a block gets one of its own, of exactly its size.
class TArena {
public:
  static constexpr std::size_t FirstBlockSize = std::size_t{64} << 10;
  static constexpr std::size_t MaxBlockSize = std::size_t{32} << 20;
  static constexpr std::size_t HugePageSize = plat::HugePageSize;

  // minBlockSize: the least a block holds, so that one item always fits a block.
  explicit TArena(std::size_t minBlockSize = 0) : FNextBlockSize(std::max(FirstBlockSize, minBlockSize)) {}
  // size bytes, all zero, at a multiple of align. REQUIRES: align is a power of two no larger than 16.
  std::byte* Allocate(std::size_t size, std::size_t align = 8) {
    const std::size_t pad = (std::uintptr_t{0} - reinterpret_cast<std::uintptr_t>(FNext)) & (align - 1);
    if (FNext && FLeft >= pad && FLeft - pad >= size) {
      std::byte* p = FNext + pad;
      FNext = p + size;
      FLeft -= size + pad;
      return p;
    }
    return AllocateInNewBlock(size);
  }
  std::byte* Store(const void* data, std::size_t size) {
    std::byte* p = Allocate(size, 1);
    if (size) std::memcpy(p, data, size);
    return p;
  }
  // Makes the next block at least bytes large (at most MaxBlockSize), for an arena about to take that much: a
  // large load then starts on huge pages instead of growing through small blocks.
  void ExpectBytes(std::size_t bytes) noexcept {
    FNextBlockSize = std::max(FNextBlockSize, std::min(bytes, MaxBlockSize));
  }
  // Bytes of all blocks taken so far.
  std::size_t ReservedBytes() const noexcept { return FReserved; }

private:
  std::byte* AllocateInNewBlock(std::size_t size);

  std::size_t FNextBlockSize;
  std::size_t FReserved = 0;
  std::vector<TZeroedBlock> FBlocks;
  std::byte* FNext = nullptr;
  std::size_t FLeft = 0;
};

struct TOptionalParam {
  std::string Name;
  TVariant Value;
  bool IncludeInDelta = false;
};

// The visible records in order. Deleting at a position moves a gap there instead of every record behind it, so
// deleting a run of neighbouring records (the usual way) costs a constant per record, and so does appending after
// it; reaching a record by its index stays a constant too.
class TRecordList {
public:
  std::size_t size() const noexcept { return FItems.size() - (FGapEnd - FGapStart); }
  bool empty() const noexcept { return size() == 0; }
  std::byte* operator[](std::size_t index) const noexcept {
    return FItems[index < FGapStart ? index : index + (FGapEnd - FGapStart)];
  }
  void push_back(std::byte* record) {
    // No gap and room left: the usual case, and the only one while loading, in a few instructions.
    if (FGapStart != FItems.size() || FItems.size() == FItems.capacity()) return PushSlowly(record);
    FItems.push_back(record);
    FGapStart = FGapEnd = FItems.size();
  }
  void erase(std::size_t index) noexcept;
  void reserve(std::size_t count) { FItems.reserve(count); }
  void clear() noexcept {
    FItems.clear();
    FGapStart = FGapEnd = 0;
  }
  // Calls f(record) for every record in order.
  template <class F> void ForEach(F&& f) const {
    for (std::size_t i = 0; i < FGapStart; ++i) f(FItems[i]);
    for (std::size_t i = FGapEnd; i < FItems.size(); ++i) f(FItems[i]);
  }

  class const_iterator {
  public:
    using value_type = std::byte*;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const TRecordList* list, std::size_t index) : FList(list), FIndex(index) {}
    std::byte* operator*() const noexcept { return (*FList)[FIndex]; }
    const_iterator& operator++() noexcept {
      ++FIndex;
      return *this;
    }
    const_iterator operator++(int) noexcept { return const_iterator(FList, FIndex++); }
    bool operator==(const const_iterator& other) const noexcept { return FIndex == other.FIndex; }

  private:
    const TRecordList* FList = nullptr;
    std::size_t FIndex = 0;
  };
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, size()); }

private:
  void MoveGapTo(std::size_t index) noexcept;
  void PushSlowly(std::byte* record);

  // The records, with the unused places [FGapStart, FGapEnd) among them. A million records take 8 MB of list:
  // huge blocks spare the page faults of growing it.
  std::vector<std::byte*, THugeBlockAllocator<std::byte*>> FItems;
  std::size_t FGapStart = 0;
  std::size_t FGapEnd = 0;
};

// The data of a client dataset: definitions, records, change log and optional parameters. It keeps its own
// invariants: ChangeCount() is the number of records whose status is not rsUnmodified (visible and deleted ones),
// Deleted() holds exactly the logged deletes, and LastAutoInc() is at least every auto-increment value stored.
//
// A reader feeds it record by record: NewRecord() or NewZeroRecord(), fill the values (StoreValue/AllocateValue for
// text and binary values), AppendLoadedRecord(record); parameters through AddParam. A dataset edits it through
// AppendRecord, ModifyRecord and DeleteRecord, and takes the change log in with MergeChangeLog.
class TDSData final : public IDSBase {
public:
  // Raises TDatabaseError when defs cannot be stored (see TRecordLayout::Build).
  explicit TDSData(const TFieldDefs& defs, std::string name = {});

  std::uint32_t AddRef() noexcept override { return ++FRefCount; }
  std::uint32_t Release() noexcept override;
  DBResult GetOptParameter(std::uint32_t number, std::uint32_t fieldNo, const char** name, std::uint32_t* type,
                           std::uint32_t* length, const void** value) override;
  DBResult GetProps(TDSProps& props) override;

  const TFieldDefs& Defs() const noexcept { return FDefs; }
  const TRecordLayout& Layout() const noexcept { return FLayout; }

  // Records and change log, read-only: change them through the operations below.
  const TRecordList& Records() const noexcept { return FRecords; }
  const std::vector<std::byte*>& Deleted() const noexcept { return FDeleted; }
  std::int64_t ChangeCount() const noexcept { return FChangeCount; }
  std::int32_t LastAutoInc() const noexcept { return FLastAutoInc; }

  // A new record buffer, every field null, status rsUnmodified; in no list until it is appended.
  std::byte* NewRecord();
  // A new record buffer with every byte zero (status rsUnmodified, no field marked null, every slot empty), for a
  // reader that sets the null marks and values itself; in no list until it is appended.
  std::byte* NewZeroRecord() { return FRecordsArena.Allocate(FLayout.RecordSize, 8); }
  // Takes a record read from a packet, status and values already set: an rsDeleted one goes to the deleted list,
  // any other after the visible records; one with a status other than rsUnmodified counts as a change; its
  // auto-increment values raise LastAutoInc.
  // REQUIRES: record comes from NewRecord() or NewZeroRecord() of this data and was appended before neither here
  // nor in AppendRecord.
  void AppendLoadedRecord(std::byte* record) {
    if (FLayout.AutoIncFields.empty() && TRecordLayout::Status(record) == rsUnmodified)
      FRecords.push_back(record); // the usual record: nothing to note
    else
      AppendLoadedRecordSlowly(record);
  }
  // Sizes the storage for a data packet of about packetBytes bytes about to be read into this data, so that a
  // large load starts on large blocks. Changes nothing that can be seen.
  void ExpectPacket(std::uint64_t packetBytes);
  // Puts a newly posted record after the visible records; with logged, it is marked rsInserted and counted.
  // REQUIRES: as for AppendLoadedRecord, and the record's status is rsUnmodified.
  void AppendRecord(std::byte* record, bool logged);
  // The visible record at index, for its values to be replaced; with logged, an rsUnmodified record becomes
  // rsModified and counts. The caller writes values and null marks only, never the status byte.
  // REQUIRES: index < Records().size().
  std::byte* ModifyRecord(std::size_t index, bool logged);
  // Removes the visible record at index. Logged, an inserted record goes without a trace (its insert is undone),
  // any other is marked rsDeleted and kept in Deleted(). Not logged, it goes without a trace, and with it the change
  // it carried. REQUIRES: index < Records().size().
  void DeleteRecord(std::size_t index, bool logged);
  // Takes the logged changes into the data: every record rsUnmodified, no deleted ones, ChangeCount() 0.
  void MergeChangeLog() noexcept;
  // Raises LastAutoInc to value when it is higher.
  void NoteAutoInc(std::int32_t value) noexcept { FLastAutoInc = std::max(FLastAutoInc, value); }
  // The next auto-increment value, taken. Raises TDatabaseError naming fieldName when the numbers have run out.
  std::int32_t NextAutoInc(std::string_view fieldName);

  // A copy of bytes in the value arena.
  TVarSlot StoreValue(const void* data, std::size_t size);
  std::byte* AllocateValue(std::size_t size) { return FValues->Allocate(size, 1); }
  // Lets this data's records point at values stored by other: other's values live as long as this data does.
  // Copying a dataset record by record thus shares the values instead of storing them twice.
  void ShareValuesOf(const TDSData& other) {
    if (&other == this || (!FShared.empty() && FShared.back() == other.FValues)) return; // the usual case
    ShareValuesSlowly(other);
  }

  // Dataset-level optional parameters, in the order they were added. Find returns nullptr when there is none of
  // that name (names compare case-insensitively); Set replaces the value of an existing one in place, else adds
  // one; both raise TDatabaseError for a name or value that cannot be stored. AddParam adds one that the caller has
  // checked already (a packet reader), without looking for one of the same name.
  const std::vector<TOptionalParam>& Params() const noexcept { return FParams; }
  const TOptionalParam* FindParam(std::string_view name) const noexcept;
  void SetParam(std::string_view name, TVariant value, bool includeInDelta);
  void AddParam(TOptionalParam param) { FParams.push_back(std::move(param)); }

private:
  void AppendLoadedRecordSlowly(std::byte* record);
  void ShareValuesSlowly(const TDSData& other);

  std::atomic<std::uint32_t> FRefCount{0};
  std::string FName;
  TFieldDefs FDefs;
  TRecordLayout FLayout;
  TArena FRecordsArena;
  std::shared_ptr<TArena> FValues = std::make_shared<TArena>();
  std::vector<std::shared_ptr<TArena>> FShared; // values of other data that records here point at
  TRecordList FRecords;
  std::vector<std::byte*> FDeleted; // records deleted while changes were logged
  std::vector<TOptionalParam> FParams;
  std::int64_t FChangeCount = 0;
  std::int32_t FLastAutoInc = 0;
};

using TDSDataPtr = TInterfacePtr<TDSData>;

} // namespace plat
