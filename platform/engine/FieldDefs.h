// Field data types and field definitions.
#pragma once

#include "platform/runtime/SysUtils.h" // SameText, LowerCaseAscii: field names compare by them

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Field data types. The numeric values are stored in data packets and must never change.
enum class TFieldType : std::uint16_t {
  ftUnknown = 0,
  ftString = 1,   // single-byte text up to Size bytes (0: no limit)
  ftSmallint = 2, // int16
  ftInteger = 3,  // int32
  ftWord = 4,     // uint16
  ftBoolean = 5,
  ftFloat = 6,     // double
  ftCurrency = 7,  // fixed point, 4 decimals
  ftBCD = 8,       // fixed point, 4 decimals
  ftDate = 9,      // OLE date, whole days
  ftTime = 10,     // OLE date, time of day
  ftDateTime = 11, // OLE date
  ftBytes = 12,    // binary up to Size bytes
  ftVarBytes = 13, // binary up to Size bytes
  ftAutoInc = 14,  // int32, numbered by the engine when left empty
  ftBlob = 15,
  ftMemo = 16, // single-byte text blob
  ftGraphic = 17,
  ftFmtMemo = 18, // single-byte text blob
  ftParadoxOle = 19,
  ftDBaseOle = 20,
  ftTypedBinary = 21,
  ftFixedChar = 22,     // single-byte text up to Size bytes
  ftWideString = 23,    // UTF-16 text up to Size code units (0: no limit)
  ftLargeint = 24,      // int64
  ftGuid = 25,          // text of a GUID, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
  ftTimeStamp = 26,     // OLE date
  ftFixedWideChar = 27, // UTF-16 text up to Size code units
  ftWideMemo = 28,      // UTF-16 text blob
  ftOraBlob = 29,
  ftOraClob = 30,  // single-byte text blob
  ftLongWord = 31, // uint32
  ftShortint = 32, // int8
  ftByte = 33,     // uint8
  ftExtended = 34, // double
  ftSingle = 35,   // float
};
inline constexpr std::uint16_t MaxFieldType = 35;

// Display name of a data type ("ftString"), "ftUnknown" for values outside the enumeration.
std::string_view FieldTypeName(TFieldType type) noexcept;
bool IsKnownFieldType(std::uint16_t code) noexcept;
// ftDate, ftTime, ftDateTime and ftTimeStamp: OLE dates, which hold only days of the years 1 to 9999.
inline bool IsDateTimeType(TFieldType type) noexcept {
  using enum TFieldType;
  return type == ftDate || type == ftTime || type == ftDateTime || type == ftTimeStamp;
}

// Whether a type's values are text, and in which encoding.
enum class TTextKind : std::uint8_t {
  None,       // numbers, dates, booleans, binary data
  SingleByte, // kept as its bytes
  Wide,       // UTF-16, kept as little-endian code units
};
// The one list of the text types, which the fields and everything else that shows values as text go by.
constexpr TTextKind TextKindOf(TFieldType type) noexcept {
  using enum TFieldType;
  switch (type) {
  case ftString:
  case ftFixedChar:
  case ftGuid:
  case ftMemo:
  case ftFmtMemo:
  case ftOraClob:
    return TTextKind::SingleByte;
  case ftWideString:
  case ftFixedWideChar:
  case ftWideMemo:
    return TTextKind::Wide;
  default:
    return TTextKind::None;
  }
}

// A field or parameter name is usable when it is not empty and holds no zero byte (names travel as C strings
// through the engine's interface).
bool IsUsableName(std::string_view name) noexcept;

// Field attributes, a bit set.
using TFieldAttributes = std::uint16_t;
inline constexpr TFieldAttributes faHiddenCol = 0x01;
inline constexpr TFieldAttributes faReadonly = 0x02;
inline constexpr TFieldAttributes faRequired = 0x04; // Post refuses a record whose field holds no value
inline constexpr TFieldAttributes faLink = 0x08;
inline constexpr TFieldAttributes faUnNamed = 0x10;
inline constexpr TFieldAttributes faFixed = 0x20;

class TFieldDefs;

class TFieldDef {
public:
  TFieldDef();
  TFieldDef(std::string name, TFieldType type, std::int32_t size, bool required);
  TFieldDef(const TFieldDef& other);
  TFieldDef& operator=(const TFieldDef& other);
  TFieldDef(TFieldDef&&) noexcept;
  TFieldDef& operator=(TFieldDef&&) noexcept;
  ~TFieldDef();

  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  std::int32_t Size = 0;
  std::int32_t Precision = 0;
  TFieldAttributes Attributes = 0;

  bool Required() const noexcept { return (Attributes & faRequired) != 0; }
  TFieldDefs& ChildDefs();
  const TFieldDefs& ChildDefs() const;
  bool HasChildDefs() const noexcept;

  bool operator==(const TFieldDef& other) const;

private:
  std::unique_ptr<TFieldDefs> FChildDefs; // created on first use
};

class TFieldDefs {
public:
  TFieldDefs() = default;
  TFieldDefs(const TFieldDefs& other);
  TFieldDefs& operator=(const TFieldDefs& other) {
    Assign(other);
    return *this;
  }
  TFieldDefs(TFieldDefs&&) noexcept = default;
  TFieldDefs& operator=(TFieldDefs&&) noexcept = default;

  // Appends a definition and returns it.
  TFieldDef& Add(std::string name, TFieldType type, std::int32_t size = 0, bool required = false);
  TFieldDef& AddFieldDef();
  void Clear() noexcept { FItems.clear(); }
  // Makes this a copy of source: the same definitions in the same order, child definitions included.
  void Assign(const TFieldDefs& source);

  std::size_t Count() const noexcept { return FItems.size(); }
  // References stay valid until the definition is removed.
  TFieldDef& operator[](std::size_t index) { return *FItems.at(index); }
  const TFieldDef& operator[](std::size_t index) const { return *FItems.at(index); }
  // Case-insensitive lookup; -1 when there is no definition of that name.
  std::ptrdiff_t IndexOf(std::string_view name) const noexcept;

  bool operator==(const TFieldDefs& other) const;

private:
  std::vector<std::unique_ptr<TFieldDef>> FItems;
};

} // namespace plat
