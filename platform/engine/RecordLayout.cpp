/*
 * Turns field definitions into the byte layout of a record buffer. Build checks the definitions in
 * order, asks StorageKindOf how the values of each are kept, and hands out slot offsets one after
 * another behind the null bitmap. The first definition that fails a check ends the build with an
 * error, so no partial layout is returned.
 */
#include "platform/engine/RecordLayout.h"

#include "platform/runtime/Errors.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace plat {

TStorageKind StorageKindOf(TFieldType type) {
  using enum TFieldType;
  switch (type) {
  case ftShortint:
    return TStorageKind::Int8;
  case ftByte:
    return TStorageKind::UInt8;
  case ftSmallint:
    return TStorageKind::Int16;
  case ftWord:
    return TStorageKind::UInt16;
  case ftInteger:
  case ftAutoInc:
    return TStorageKind::Int32;
  case ftLongWord:
    return TStorageKind::UInt32;
  case ftLargeint:
    return TStorageKind::Int64;
  case ftSingle:
    return TStorageKind::Single;
  case ftFloat:
  case ftExtended:
  case ftDate:
  case ftTime:
  case ftDateTime:
  case ftTimeStamp:
    return TStorageKind::Double;
  case ftBoolean:
    return TStorageKind::Boolean;
  case ftCurrency:
  case ftBCD:
    return TStorageKind::Currency;
  case ftString:
  case ftFixedChar:
  case ftGuid:
  case ftMemo:
  case ftFmtMemo:
  case ftOraClob:
  case ftBytes:
  case ftVarBytes:
  case ftBlob:
  case ftGraphic:
  case ftParadoxOle:
  case ftDBaseOle:
  case ftTypedBinary:
  case ftOraBlob:
    return TStorageKind::Bytes;
  case ftWideString:
  case ftFixedWideChar:
  case ftWideMemo:
    return TStorageKind::WideBytes;
  case ftUnknown:
    break;
  }
  DatabaseError("Field type " + std::to_string(static_cast<unsigned>(type)) + " is not supported");
}

namespace {
// Blob and memo types are left out, so their Size sets no limit and MaxLength stays 0.
bool IsLengthLimited(TFieldType type) noexcept {
  using enum TFieldType;
  return type == ftString || type == ftFixedChar || type == ftGuid || type == ftBytes || type == ftVarBytes ||
         type == ftWideString || type == ftFixedWideChar;
}
} // namespace

TRecordLayout TRecordLayout::Build(const TFieldDefs& defs) {
  TRecordLayout layout;
  const std::size_t n = defs.Count();
  layout.NullBytes = static_cast<std::uint32_t>((n + 7) / 8);
  // Rounds the status byte and bitmap up to a multiple of 8, which keeps the slots aligned: 9
  // fields need 2 bitmap bytes and start at 8, 57 fields need 8 and start at 16.
  std::size_t offset = (1 + layout.NullBytes + 7) / 8 * 8;
  std::unordered_set<std::string> names;
  layout.Fields.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TFieldDef& def = defs[i];
    if (def.Name.empty()) DatabaseError("Field definition " + std::to_string(i) + " has no name");
    if (!IsUsableName(def.Name))
      DatabaseError("Field definition " + std::to_string(i) + " has a name with a zero byte");
    // Lower-cased because IndexOf ignores case: with both "ID" and "id", the second could not be
    // found by name.
    if (!names.insert(LowerCaseAscii(def.Name)).second) DatabaseError("Duplicate field name '" + def.Name + "'");
    if (!IsKnownFieldType(static_cast<std::uint16_t>(def.DataType)))
      DatabaseError("Field '" + def.Name + "' has unsupported type " +
                    std::to_string(static_cast<unsigned>(def.DataType)));
    if (def.Size < 0) DatabaseError("Field '" + def.Name + "' has a negative size");
    TFieldLayout field{};
    field.Kind = StorageKindOf(def.DataType);
    field.Type = def.DataType;
    field.Required = def.Required();
    if (def.DataType == TFieldType::ftAutoInc) layout.AutoIncFields.push_back(static_cast<std::uint32_t>(i));
    field.Offset = static_cast<std::uint32_t>(offset);
    if (IsLengthLimited(def.DataType)) {
      // Size counts code units for wide text, so a Size of 20 allows 40 bytes. The product is
      // 64-bit because the largest Size doubled overflows a signed 32-bit integer.
      const std::uint64_t unit = field.Kind == TStorageKind::WideBytes ? 2 : 1;
      const std::uint64_t max = static_cast<std::uint64_t>(def.Size) * unit;
      field.MaxLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(max, UINT32_MAX));
    }
    // An integer, a string and an integer get offsets 8, 16 and 32, and RecordSize becomes 40.
    offset += IsVarKind(field.Kind) ? 16 : 8;
    layout.Fields.push_back(field);
  }
  static_assert(sizeof(TVarSlot) <= 16);
  layout.RecordSize = static_cast<std::uint32_t>(offset);
  return layout;
}

} // namespace plat
