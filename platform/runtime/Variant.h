// Variants: a tagged value as the dataset engine and its optional parameters pass them around.
//
// Type codes follow the OLE numbering so that values written by one build read the same in another; they are
// stored in data packets and must never change. Text comes in two kinds: varString holds single-byte text (UTF-8
// bytes, possibly invalid UTF-8, kept as they are) and varOleStr holds UTF-16 text.
#pragma once

#include "platform/runtime/Utf.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plat {

using TVarType = std::uint16_t;

inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varSmallint = 0x0002; // int16
inline constexpr TVarType varInteger = 0x0003;  // int32
inline constexpr TVarType varSingle = 0x0004;   // float
inline constexpr TVarType varDouble = 0x0005;
inline constexpr TVarType varCurrency = 0x0006; // int64 scaled by 10,000
inline constexpr TVarType varDate = 0x0007;     // OLE date: days since 1899-12-30, fraction = time of day
inline constexpr TVarType varOleStr = 0x0008;   // UTF-16 text
inline constexpr TVarType varBoolean = 0x000B;
inline constexpr TVarType varShortInt = 0x0010; // int8
inline constexpr TVarType varByte = 0x0011;     // uint8
inline constexpr TVarType varWord = 0x0012;     // uint16
inline constexpr TVarType varLongWord = 0x0013; // uint32
inline constexpr TVarType varInt64 = 0x0014;
inline constexpr TVarType varUInt64 = 0x0015;
inline constexpr TVarType varString = 0x0100; // single-byte text
inline constexpr TVarType varTypeMask = 0x0FFF;
inline constexpr TVarType varArray = 0x2000; // flag: one-dimensional array of the masked element type

// Bytes taken by one element of an array of the given element type; 0 when the type cannot be an element.
std::size_t VarElementSize(TVarType elementType) noexcept;

// A one-dimensional array with bounds and a contiguous element buffer. Only fixed-size element types are allowed.
class TVarArray {
public:
  TVarArray(TVarType elementType, std::int32_t lowBound, std::int32_t highBound);
  // A copy is a new array that nobody has locked; a move hands the buffer and its locks over.
  TVarArray(const TVarArray& other);
  TVarArray& operator=(const TVarArray& other);
  TVarArray(TVarArray&&) noexcept = default;
  TVarArray& operator=(TVarArray&&) noexcept = default;

  TVarType ElementType() const noexcept { return FElementType; }
  std::int32_t LowBound() const noexcept { return FLowBound; }
  std::int32_t HighBound() const noexcept { return FHighBound; }
  std::size_t Count() const noexcept { return FData.size() / VarElementSize(FElementType); }
  // The element bytes, FData.size() == Count() * VarElementSize(ElementType()).
  const std::vector<std::byte>& Data() const noexcept { return FData; }
  std::vector<std::byte>& Data() noexcept { return FData; }
  int LockCount() const noexcept { return FLockCount; }

  bool operator==(const TVarArray& other) const noexcept;

private:
  friend const void* VarArrayLock(const class TVariant& value);
  friend void VarArrayUnlock(const class TVariant& value);
  TVarType FElementType;
  std::int32_t FLowBound;
  std::int32_t FHighBound;
  std::vector<std::byte> FData;
  mutable int FLockCount = 0;
};

struct TCurrency {
  std::int64_t Scaled = 0; // value * 10,000
  bool operator==(const TCurrency&) const = default;
};

class TVariant {
public:
  TVariant() noexcept = default; // unassigned
  TVariant(bool value) noexcept : FType(varBoolean), FValue(std::int64_t{value ? -1 : 0}) {}
  TVariant(int value) noexcept : FType(varInteger), FValue(std::int64_t{value}) {}
  TVariant(std::int64_t value) noexcept : FType(varInt64), FValue(value) {}
  TVariant(double value) noexcept : FType(varDouble), FValue(value) {}
  TVariant(TCurrency value) noexcept : FType(varCurrency), FValue(value.Scaled) {}
  TVariant(const char* text) : FType(varString), FValue(std::string(text)) {}
  TVariant(std::string text) noexcept : FType(varString), FValue(std::move(text)) {}
  TVariant(std::string_view text) : FType(varString), FValue(std::string(text)) {}
  TVariant(std::u16string text) noexcept : FType(varOleStr), FValue(std::move(text)) {}
  TVariant(const char16_t* text) : FType(varOleStr), FValue(std::u16string(text)) {}
  TVariant(std::u16string_view text) : FType(varOleStr), FValue(std::u16string(text)) {}
  // Any other pointer would otherwise become a boolean.
  TVariant(const void*) = delete;
  TVariant(TVarArray array) noexcept : FType(varArray | array.ElementType()), FValue(std::move(array)) {}

  static TVariant Null() noexcept;
  // A signed or unsigned integer of an exact variant type (varShortInt ... varUInt64). Raises when the value
  // does not fit the type.
  static TVariant FromInteger(TVarType type, std::int64_t value);
  static TVariant FromUInt64(std::uint64_t value) noexcept;
  static TVariant FromSingle(float value) noexcept;
  static TVariant FromDate(double oleDate) noexcept;

  TVarType VarType() const noexcept { return FType; }
  bool IsEmpty() const noexcept { return FType == varEmpty; }
  bool IsNull() const noexcept { return FType == varNull; }
  bool IsArray() const noexcept { return (FType & varArray) != 0; }
  bool IsText() const noexcept { return FType == varString || FType == varOleStr; }

  // Conversions. Each raises TVariantError when the value cannot be represented: unassigned or null (except
  // to text, which gives empty text for unassigned), text that is not a number, a number out of range, an array.
  std::int64_t ToInt64() const;
  std::uint64_t ToUInt64() const;
  double ToDouble() const;
  TCurrency ToCurrency() const;
  bool ToBoolean() const;
  std::string ToString() const;        // UTF-8
  std::u16string ToWideString() const; // UTF-16, lossless for any bytes of single-byte text

  // Direct access, valid only for the matching type.
  const std::string& StringRef() const { return std::get<std::string>(FValue); }
  const std::u16string& WideStringRef() const { return std::get<std::u16string>(FValue); }
  const TVarArray& ArrayRef() const { return std::get<TVarArray>(FValue); }
  TVarArray& ArrayRef() { return std::get<TVarArray>(FValue); }
  // The raw payload of scalar types: signed integers, currency and booleans as int64 (true as -1, as OLE stores
  // it, which is also what a boolean converts to as a number); unsigned as uint64 bit pattern; floating and date
  // as double.
  std::int64_t RawInt() const { return std::get<std::int64_t>(FValue); }
  std::uint64_t RawUInt() const { return std::get<std::uint64_t>(FValue); }
  double RawDouble() const { return std::get<double>(FValue); }

  // Same type and same value; doubles compared bit for bit.
  bool operator==(const TVariant& other) const noexcept;

private:
  TVariant(TVarType type, std::int64_t v) noexcept : FType(type), FValue(v) {}
  TVariant(TVarType type, std::uint64_t v) noexcept : FType(type), FValue(v) {}
  TVariant(TVarType type, double v) noexcept : FType(type), FValue(v) {}

  TVarType FType = varEmpty;
  std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, std::u16string, TVarArray> FValue;
};

// OLE-compatible variants are the same type here.
using OleVariant = TVariant;

inline TVarType VarType(const TVariant& value) noexcept { return value.VarType(); }
inline bool VarIsArray(const TVariant& value) noexcept { return value.IsArray(); }
inline bool VarIsNull(const TVariant& value) noexcept { return value.IsNull(); }
inline bool VarIsEmpty(const TVariant& value) noexcept { return value.IsEmpty(); }

// A new one-dimensional array variant with the given bounds, elements zeroed. Raises for a bad element type or
// highBound < lowBound - 1.
TVariant VarArrayCreate(std::int32_t lowBound, std::int32_t highBound, TVarType elementType);
std::int32_t VarArrayLowBound(const TVariant& value);
std::int32_t VarArrayHighBound(const TVariant& value);
// Lock an array's data for direct access; every lock must be paired with an unlock (use TVarArrayLock).
// Raises TVariantError when value holds no array, and VarArrayUnlock when the array is not locked.
const void* VarArrayLock(const TVariant& value);
void* VarArrayLock(TVariant& value);
void VarArrayUnlock(const TVariant& value);

// Scope guard for VarArrayLock/VarArrayUnlock: the unlock runs on every way out of the scope.
template <class V> class TVarArrayLockT {
public:
  explicit TVarArrayLockT(V& value) : FValue(value), FData(VarArrayLock(value)) {}
  ~TVarArrayLockT() { VarArrayUnlock(FValue); }
  TVarArrayLockT(const TVarArrayLockT&) = delete;
  TVarArrayLockT& operator=(const TVarArrayLockT&) = delete;
  auto Data() const noexcept { return FData; }
  // Bytes of data the array holds.
  std::size_t Size() const noexcept { return FValue.ArrayRef().Data().size(); }

private:
  V& FValue;
  decltype(VarArrayLock(std::declval<V&>())) FData;
};
using TVarArrayLock = TVarArrayLockT<TVariant>;
using TConstVarArrayLock = TVarArrayLockT<const TVariant>;

} // namespace plat
