// The record layout: how one record of a dataset's data sits in its buffer.
//
// A record buffer holds a status byte, a null bitmap, then one slot per field. Fixed-size values sit in their slot;
// text and binary values sit elsewhere (the data's value arena) and the slot holds a pointer and a length.
#pragma once

#include "platform/engine/FieldDefs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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
// Bytes a fixed-size value takes in a data packet and in its slot; 0 for Bytes and WideBytes. Inline: readers ask
// for every value.
inline std::size_t FixedValueSize(TStorageKind kind) noexcept {
  switch (kind) {
  case TStorageKind::Int8:
  case TStorageKind::UInt8:
  case TStorageKind::Boolean:
    return 1;
  case TStorageKind::Int16:
  case TStorageKind::UInt16:
    return 2;
  case TStorageKind::Int32:
  case TStorageKind::UInt32:
  case TStorageKind::Single:
    return 4;
  case TStorageKind::Int64:
  case TStorageKind::Double:
  case TStorageKind::Currency:
    return 8;
  case TStorageKind::Bytes:
  case TStorageKind::WideBytes:
    return 0;
  }
  return 0;
}

inline bool IsVarKind(TStorageKind kind) noexcept {
  return kind == TStorageKind::Bytes || kind == TStorageKind::WideBytes;
}

struct TVarSlot {
  const std::byte* Data;
  std::uint32_t Length;
};

// What loading, posting and copying need of one field, worked out once when the layout is built.
struct TFieldLayout {
  TStorageKind Kind;
  TFieldType Type;
  std::uint32_t Offset;    // of the slot within the record buffer
  std::uint32_t MaxLength; // for Bytes/WideBytes: the longest value in bytes, 0 for no limit
  bool Required;           // the definition asks for a value in every record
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
  std::vector<std::uint32_t> AutoIncFields; // indexes of the ftAutoInc fields, in field order
  std::uint32_t NullBytes = 0;              // bitmap after the status byte; bit set = no value
  std::uint32_t RecordSize = 0;             // whole buffer, a multiple of 8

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

} // namespace plat
