// The engine's data: record layout, record and value storage, optional parameters and the change log.
//
// Records live in fixed-size buffers carved from large blocks: a status byte, a null bitmap, then one slot per
// field. Fixed-size values sit in their slot; text and binary values sit in a value arena and the slot holds a
// pointer and a length. Nothing is allocated per value, and nothing is moved once stored, so pointers into the
// arenas stay valid for the life of the data.
#pragma once

#include "platform/DSBase.h"
#include "platform/FieldDefs.h"
#include "platform/Variant.h"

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

// How a field's value is kept in its slot.
enum class TStorageKind : std::uint8_t {
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  Single,
  Double,
  Boolean,
  Currency,
  Bytes,     // single-byte text or binary: pointer + length in bytes
  WideBytes, // UTF-16 text: pointer + length in bytes (even)
};

TStorageKind StorageKindOf(TFieldType type);
// Bytes a fixed-size value takes in a data packet and in its slot; 0 for Bytes and WideBytes.
std::size_t FixedValueSize(TStorageKind kind) noexcept;
inline bool IsVarKind(TStorageKind kind) noexcept {
  return kind == TStorageKind::Bytes || kind == TStorageKind::WideBytes;
}

struct TVarSlot {
  const std::byte* Data;
  std::uint32_t Length;
};

struct TFieldLayout {
  TStorageKind Kind;
  std::uint32_t Offset;    // of the slot within the record buffer
  std::uint32_t MaxLength; // for Bytes/WideBytes: the longest value in bytes, 0 for no limit
};

// Change-log status of a record; stored in data packets, must never change.
enum TRecordStatus : std::uint8_t {
  rsUnmodified = 0,
  rsInserted = 1,
  rsModified = 2,
  rsDeleted = 3,
};

struct TRecordLayout {
  std::vector<TFieldLayout> Fields;
  std::uint32_t NullBytes = 0;  // bitmap after the status byte; bit set = no value
  std::uint32_t RecordSize = 0; // whole buffer, a multiple of 8

  // Raises TDatabaseError for a definition that cannot be stored (unknown type, negative size, empty or repeated
  // name).
  static TRecordLayout Build(const TFieldDefs& defs);

  // Status rsUnmodified, every field null, every slot zero. Bits past the last field stay clear.
  void Blank(std::byte* record) const noexcept {
    std::memset(record, 0, RecordSize);
    const std::size_t n = Fields.size();
    if (n / 8) std::memset(record + 1, 0xFF, n / 8);
    if (n % 8) record[1 + n / 8] = std::byte((1u << (n % 8)) - 1);
  }

  static TRecordStatus Status(const std::byte* record) noexcept { return TRecordStatus(record[0]); }
  static void SetStatus(std::byte* record, TRecordStatus s) noexcept { record[0] = std::byte(s); }
  static bool IsNull(const std::byte* record, std::size_t field) noexcept {
    return (std::to_integer<unsigned>(record[1 + field / 8]) >> (field % 8)) & 1u;
  }
  static void SetNull(std::byte* record, std::size_t field, bool isNull) noexcept {
    auto& b = record[1 + field / 8];
    const auto bit = std::byte(1u << (field % 8));
    b = isNull ? (b | bit) : (b & ~bit);
  }
  TVarSlot Var(const std::byte* record, std::size_t field) const noexcept {
    TVarSlot slot;
    std::memcpy(&slot, record + Fields[field].Offset, sizeof slot);
    return slot;
  }
  void SetVar(std::byte* record, std::size_t field, TVarSlot slot) const noexcept {
    std::memcpy(record + Fields[field].Offset, &slot, sizeof slot);
  }
};

// Bump allocation from blocks; nothing is freed before the arena. Blocks start small, so that a small dataset
// takes little memory, and double up to MaxBlockSize; big blocks are aligned for huge pages, so that filling a large
// dataset does not pay one page fault per 4 KiB.
class TArena {
public:
  static constexpr std::size_t FirstBlockSize = std::size_t{64} << 10;
  static constexpr std::size_t MaxBlockSize = std::size_t{32} << 20;
  static constexpr std::size_t HugePageSize = std::size_t{2} << 20;

  // minBlockSize: the least a block holds, so that one item always fits a block.
  explicit TArena(std::size_t minBlockSize = 0) : FNextBlockSize(std::max(FirstBlockSize, minBlockSize)) {}
  std::byte* Allocate(std::size_t size, std::size_t align = 8);
  std::byte* Store(const void* data, std::size_t size) {
    std::byte* p = Allocate(size, 1);
    if (size) std::memcpy(p, data, size);
    return p;
  }

private:
  struct TBlockDeleter {
    std::size_t Alignment;
    void operator()(std::byte* p) const noexcept { ::operator delete(p, std::align_val_t(Alignment)); }
  };
  using TBlock = std::unique_ptr<std::byte, TBlockDeleter>;
  static TBlock NewBlock(std::size_t size);

  std::size_t FNextBlockSize;
  std::vector<TBlock> FBlocks;
  std::byte* FNext = nullptr;
  std::size_t FLeft = 0;
};

struct TOptionalParam {
  std::string Name;
  TVariant Value;
  bool IncludeInDelta = false;
};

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

  // A new record buffer, every field null, status rsUnmodified; not yet in Records.
  std::byte* NewRecord();
  // A copy of bytes in the value arena.
  TVarSlot StoreValue(const void* data, std::size_t size);
  std::byte* AllocateValue(std::size_t size) { return FValues->Allocate(size, 1); }
  // Lets this data's records point at values stored by other: other's values live as long as this data does.
  // Copying a dataset record by record thus shares the values instead of storing them twice.
  void ShareValuesOf(const TDSData& other) {
    if (&other == this || (!FShared.empty() && FShared.back() == other.FValues)) return; // the usual case
    ShareValuesSlowly(other);
  }

  std::vector<std::byte*> Records; // visible records in order
  std::vector<std::byte*> Deleted; // records deleted while changes were logged
  std::vector<TOptionalParam> Params;
  std::int64_t ChangeCount = 0;
  std::int32_t LastAutoInc = 0;

  // Dataset-level optional parameters. Find returns nullptr when there is none of that name (names compare
  // case-insensitively); Set replaces the value of an existing one in place.
  const TOptionalParam* FindParam(std::string_view name) const noexcept;
  void SetParam(std::string_view name, TVariant value, bool includeInDelta);


private:
  void ShareValuesSlowly(const TDSData& other);

  std::atomic<std::uint32_t> FRefCount{0};
  std::string FName;
  TFieldDefs FDefs;
  TRecordLayout FLayout;
  TArena FRecordsArena;
  std::shared_ptr<TArena> FValues = std::make_shared<TArena>();
  std::vector<std::shared_ptr<TArena>> FShared; // values of other data that records here point at
};

using TDSDataPtr = TInterfacePtr<TDSData>;

} // namespace plat
