/*
 * Implements a tagged value that converts between numbers, currency, dates, booleans and text, and
 * the one-dimensional arrays such a value can hold. Each conversion looks at the type tag, reads
 * the matching raw storage, and either returns an equivalent value or raises TVariantError through
 * the helpers at the top; text goes through one UTF-8 path whatever its width. Whole-number
 * targets refuse fractions, while currency and double targets may round. Array access goes through
 * the VarArray functions, which check that an array is present and keep a count of locks that
 * callers must pair.
 */
#include "platform/runtime/Variant.h"

#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace plat {

namespace {

// Bounds of the integer types as doubles; both are powers of two and so exact.
constexpr double TwoPow63 = 9223372036854775808.0;
constexpr double TwoPow64 = 18446744073709551616.0;
// Currency is held as a whole number of ten-thousandths, so 1.25 is stored as 12500 and keeps
// exactly four decimals.
constexpr std::int64_t CurrencyScale = 10'000;

// Long texts are cut in messages so that converting a memo does not build a megabyte exception.
constexpr std::size_t MaxQuotedText = 100;

// The array flag is tested first and masked off, so an array type is named after its element type.
// An unlisted type still gets a name with its number, which keeps error messages usable for odd
// input.
std::string TypeName(TVarType type) {
  if ((type & varArray) != 0) return "array of " + TypeName(static_cast<TVarType>(type & varTypeMask));
  switch (type) {
  case varEmpty:
    return "unassigned";
  case varNull:
    return "null";
  case varSmallint:
    return "Smallint";
  case varInteger:
    return "Integer";
  case varSingle:
    return "Single";
  case varDouble:
    return "Double";
  case varCurrency:
    return "Currency";
  case varDate:
    return "Date";
  case varOleStr:
    return "OleStr";
  case varBoolean:
    return "Boolean";
  case varShortInt:
    return "ShortInt";
  case varByte:
    return "Byte";
  case varWord:
    return "Word";
  case varLongWord:
    return "LongWord";
  case varInt64:
    return "Int64";
  case varUInt64:
    return "UInt64";
  case varString:
    return "String";
  default:
    return "type " + std::to_string(type);
  }
}

// The limit counts bytes: a text of 100 is quoted whole, while one of 101 shows its first 100
// followed by three dots.
std::string Quoted(std::string_view text) {
  std::string result = "\"";
  if (text.size() > MaxQuotedText) {
    result.append(text.substr(0, MaxQuotedText));
    result += "...";
  } else {
    result.append(text);
  }
  result += '"';
  return result;
}

// This and the two helpers below never return, so a conversion can end in a call to one of them
// without a value to give back.
[[noreturn]] void CannotConvert(TVarType from, const char* to) {
  VariantError("Cannot convert a variant of type " + TypeName(from) + " to " + to);
}

[[noreturn]] void CannotConvertText(std::string_view text, const char* to) {
  VariantError("Cannot convert text " + Quoted(text) + " to " + to);
}

[[noreturn]] void OutOfRange(const std::string& value, const char* to) {
  VariantError("Value " + value + " is out of range for " + to);
}

// Gives the shortest decimal text with no rounding: 12500 splits into 1 and 2500, and the trailing
// zeros are dropped to leave "1.25". A whole amount gets no decimal point, and -5000 gives "-0.5"
// because the sign is written separately from the magnitude.
std::string CurrencyToString(std::int64_t scaled) {
  // Through the unsigned magnitude so that the most negative value has a positive counterpart.
  const std::uint64_t magnitude =
      scaled < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::string result = scaled < 0 ? "-" : "";
  result += ToChars(magnitude / CurrencyScale);
  auto fraction = static_cast<unsigned>(magnitude % CurrencyScale);
  if (fraction != 0) {
    char digits[5] = {'.', 0, 0, 0, 0};
    // Filling from the right keeps the leading zeros of the fraction: 50 becomes ".0050" and is
    // then trimmed to ".005".
    for (int i = 4; i >= 1; --i) {
      digits[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    // The trimming loop needs no lower bound, since a nonzero fraction leaves at least one digit
    // other than zero to stop at.
    std::size_t length = 5;
    while (digits[length - 1] == '0') --length;
    result.append(digits, length);
  }
  return result;
}

// Whole-text decimal parsing: no spaces, no hexadecimal, at most one sign. from_chars takes no '+', so that sign is
// dealt with here.
bool StripPlus(std::string_view& text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // A second sign is refused here because from_chars would accept the minus in "+-5" for a
    // signed type.
    return text.empty() || (text.front() != '+' && text.front() != '-');
  }
  return true;
}

// Succeeds only when from_chars consumes the whole text, so "12a" fails, as does "1.5" for an
// integer. A number too large for T fails through the error code, and a minus sign fails when T is
// unsigned. Empty text passes StripPlus but is then refused by from_chars.
template <class T> bool ParseNumber(std::string_view text, T& value) {
  if (!StripPlus(text)) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Exact decimal to currency: digits beyond the fourth decimal round half to even, as the double conversion does.
bool ParseCurrency(std::string_view text, std::int64_t& scaled) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr std::uint64_t MagnitudeLimit = std::uint64_t{1} << 63; // the magnitude of the most negative value
  std::uint64_t magnitude = 0;
  bool anyDigit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    anyDigit = true;
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    // Checking after each digit keeps the arithmetic inside 64 bits. The whole part may reach
    // 922337203685477; scaled by 10000 and with a fraction of at most 9999 added, it still fits in
    // an unsigned value, so the exact limit can wait until after rounding.
    if (magnitude > MagnitudeLimit / CurrencyScale) return false;
  }
  magnitude *= CurrencyScale;
  int roundDigit = 0;
  bool beyondRoundDigit = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // The weight of the next decimal goes 1000, 100, 10, 1, so ".25" adds 2000 and 500 to give
    // 2500.
    std::uint64_t unit = CurrencyScale / 10;
    int position = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++position) {
      anyDigit = true;
      const auto digit = static_cast<unsigned>(text[i] - '0');
      if (position < 4) {
        magnitude += digit * unit;
        unit /= 10;
      } else if (position == 4) {
        roundDigit = static_cast<int>(digit);
      } else if (digit != 0) {
        // Digits after the fifth decimal matter only as a tie breaker: any nonzero one puts the
        // value above the halfway point.
        beyondRoundDigit = true;
      }
    }
  }
  // Both "5." and ".5" pass, but a lone sign or point has no digit and is refused, as is anything
  // left over after the number.
  if (!anyDigit || i != text.size()) return false;
  // An exact half goes to the even neighbour: "0.00005" stays 0 and "0.00015" becomes 2
  // ten-thousandths, while "0.000051" lies above the half and becomes 1.
  if (roundDigit > 5 || (roundDigit == 5 && (beyondRoundDigit || (magnitude & 1) != 0))) ++magnitude;
  // Tested after rounding, which can itself push the magnitude over the limit. The negative side
  // reaches one ten-thousandth further, to -922337203685477.5808.
  if (magnitude > (negative ? MagnitudeLimit : MagnitudeLimit - 1)) return false;
  scaled = negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Calls parse with the variant's text as UTF-8, converting only wide text.
template <class F> auto WithUtf8Text(const TVariant& value, F parse) {
  // The converted string lives only until parse returns, so parse must return a value of its own
  // and not a view into its argument. Callers test IsText first.
  if (value.VarType() == varOleStr) return parse(std::string_view(Utf16ToUtf8(value.WideStringRef())));
  return parse(std::string_view(value.StringRef()));
}

// Boolean and currency are also read through RawInt but are left out here, because the conversions
// treat them differently; callers that accept them name them as well.
bool IsSignedType(TVarType type) {
  return type == varSmallint || type == varInteger || type == varShortInt || type == varInt64;
}

bool IsUnsignedType(TVarType type) {
  return type == varByte || type == varWord || type == varLongWord || type == varUInt64;
}

// A date counts as a plain floating point number, so converting one to a number gives its OLE day
// count.
bool IsFloatType(TVarType type) { return type == varSingle || type == varDouble || type == varDate; }

void CheckArray(const TVariant& value, const char* operation) {
  if (!value.IsArray())
    VariantError(std::string(operation) + ": the variant holds no array but a value of type " +
                 TypeName(value.VarType()));
}

} // namespace

// Zero means that the type cannot be an array element, text included; the TVarArray constructor
// relies on this to refuse it.
std::size_t VarElementSize(TVarType elementType) noexcept {
  switch (elementType) {
  case varShortInt:
  case varByte:
    return 1;
  case varSmallint:
  case varWord:
  case varBoolean: // stored as the 16-bit OLE boolean
    return 2;
  case varInteger:
  case varSingle:
  case varLongWord:
    return 4;
  case varDouble:
  case varCurrency:
  case varDate:
  case varInt64:
  case varUInt64:
    return 8;
  default:
    return 0;
  }
}

TVarArray::TVarArray(TVarType elementType, std::int32_t lowBound, std::int32_t highBound)
    : FElementType(elementType), FLowBound(lowBound), FHighBound(highBound) {
  const std::size_t elementSize = VarElementSize(elementType);
  if (elementSize == 0) VariantError("Cannot create an array of " + TypeName(elementType));
  // In 64 bits: the distance between two int32 bounds may not fit in 32.
  const std::int64_t count = std::int64_t{highBound} - std::int64_t{lowBound} + 1;
  // Bounds are inclusive, so 1..10 holds ten elements. A high bound one below the low bound, such
  // as 0..-1, gives a valid empty array; anything lower is refused.
  if (count < 0)
    VariantError("Cannot create an array with bounds " + std::to_string(lowBound) + ".." + std::to_string(highBound));
  FData.resize(static_cast<std::size_t>(count) * elementSize);
}

// The lock count is deliberately not copied: locks belong to the array whose bytes were handed
// out.
TVarArray::TVarArray(const TVarArray& other)
    : FElementType(other.FElementType), FLowBound(other.FLowBound), FHighBound(other.FHighBound), FData(other.FData) {}

TVarArray& TVarArray::operator=(const TVarArray& other) {
  // Assigning an array to itself must leave its lock count alone.
  if (this != &other) {
    // The bytes are copied first because that step can fail for lack of memory; the type and
    // bounds then still describe the old data.
    FData = other.FData;
    FElementType = other.FElementType;
    FLowBound = other.FLowBound;
    FHighBound = other.FHighBound;
    // Locks do not survive an assignment: a VarArrayUnlock for one taken earlier would raise.
    FLockCount = 0;
  }
  return *this;
}

// Bounds count as part of the value, so equal elements under 0..2 and 1..3 differ. The lock count
// is ignored.
bool TVarArray::operator==(const TVarArray& other) const noexcept {
  return FElementType == other.FElementType && FLowBound == other.FLowBound && FHighBound == other.FHighBound &&
         FData == other.FData;
}

TVariant TVariant::Null() noexcept {
  TVariant result;
  result.FType = varNull;
  return result;
}

// Checks the value against the range of the requested type before storing it, so 300 as a Byte
// raises instead of wrapping to 44. The unsigned cases leave low at 0, which refuses negative
// values. Signed types are stored as int64 and unsigned ones as uint64, matching how RawInt and
// RawUInt are used later.
TVariant TVariant::FromInteger(TVarType type, std::int64_t value) {
  std::int64_t low = 0;
  std::int64_t high = 0;
  switch (type) {
  case varShortInt:
    low = std::numeric_limits<std::int8_t>::min();
    high = std::numeric_limits<std::int8_t>::max();
    break;
  case varSmallint:
    low = std::numeric_limits<std::int16_t>::min();
    high = std::numeric_limits<std::int16_t>::max();
    break;
  case varInteger:
    low = std::numeric_limits<std::int32_t>::min();
    high = std::numeric_limits<std::int32_t>::max();
    break;
  case varInt64:
    low = std::numeric_limits<std::int64_t>::min();
    high = std::numeric_limits<std::int64_t>::max();
    break;
  case varByte:
    high = std::numeric_limits<std::uint8_t>::max();
    break;
  case varWord:
    high = std::numeric_limits<std::uint16_t>::max();
    break;
  case varLongWord:
    high = std::numeric_limits<std::uint32_t>::max();
    break;
  case varUInt64:
    // The argument is an int64 and cannot exceed this; larger values come in through FromUInt64.
    high = std::numeric_limits<std::int64_t>::max();
    break;
  default:
    VariantError("Type " + TypeName(type) + " is not an integer type");
  }
  if (value < low || value > high) OutOfRange(ToChars(value), TypeName(type).c_str());
  if (IsUnsignedType(type)) return TVariant(type, static_cast<std::uint64_t>(value));
  return TVariant(type, value);
}

TVariant TVariant::FromUInt64(std::uint64_t value) noexcept { return TVariant(varUInt64, value); }

TVariant TVariant::FromSingle(float value) noexcept { return TVariant(varSingle, static_cast<double>(value)); }

TVariant TVariant::FromDate(double oleDate) noexcept { return TVariant(varDate, oleDate); }

std::int64_t TVariant::ToInt64() const {
  if (IsSignedType(FType) || FType == varBoolean) return RawInt();
  if (IsUnsignedType(FType)) {
    const std::uint64_t value = RawUInt();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      OutOfRange(ToChars(value), "Int64");
    return static_cast<std::int64_t>(value);
  }
  if (IsFloatType(FType)) {
    const double value = RawDouble();
    // NaN fails the first test because it never equals itself, and infinities fail the range
    // tests. The upper bound is excluded since 2^63 is one more than an int64 holds; without these
    // checks the cast would be undefined.
    if (std::trunc(value) != value || value < -TwoPow63 || value >= TwoPow63)
      VariantError("Cannot convert " + ToChars(value) + " to Int64: not a whole number in range");
    return static_cast<std::int64_t>(value);
  }
  if (FType == varCurrency) {
    const std::int64_t scaled = RawInt();
    // The scaled value 120000 gives 12, while 125000 leaves a remainder of 5000 and is refused,
    // not rounded.
    if (scaled % CurrencyScale != 0)
      VariantError("Cannot convert " + CurrencyToString(scaled) + " to Int64: not a whole number");
    return scaled / CurrencyScale;
  }
  if (IsText()) {
    return WithUtf8Text(*this, [](std::string_view text) {
      std::int64_t value = 0;
      if (!ParseNumber(text, value)) CannotConvertText(text, "Int64");
      return value;
    });
  }
  CannotConvert(FType, "Int64");
}

std::uint64_t TVariant::ToUInt64() const {
  if (IsUnsignedType(FType)) return RawUInt();
  if (IsSignedType(FType) || FType == varBoolean) {
    const std::int64_t value = RawInt();
    if (value < 0) OutOfRange(ToChars(value), "UInt64");
    return static_cast<std::uint64_t>(value);
  }
  if (IsFloatType(FType)) {
    const double value = RawDouble();
    if (std::trunc(value) != value || value < 0 || value >= TwoPow64)
      VariantError("Cannot convert " + ToChars(value) + " to UInt64: not a whole number in range");
    return static_cast<std::uint64_t>(value);
  }
  if (FType == varCurrency) {
    const std::int64_t scaled = RawInt();
    if (scaled % CurrencyScale != 0 || scaled < 0)
      VariantError("Cannot convert " + CurrencyToString(scaled) + " to UInt64: not a whole number in range");
    return static_cast<std::uint64_t>(scaled / CurrencyScale);
  }
  if (IsText()) {
    return WithUtf8Text(*this, [](std::string_view text) {
      std::uint64_t value = 0;
      if (!ParseNumber(text, value)) CannotConvertText(text, "UInt64");
      return value;
    });
  }
  CannotConvert(FType, "UInt64");
}

// Integers beyond 2^53 may round to the nearest double, and no error is raised for that.
double TVariant::ToDouble() const {
  if (IsFloatType(FType)) return RawDouble();
  if (IsSignedType(FType) || FType == varBoolean) return static_cast<double>(RawInt());
  if (IsUnsignedType(FType)) return static_cast<double>(RawUInt());
  if (FType == varCurrency) return static_cast<double>(RawInt()) / CurrencyScale;
  if (IsText()) {
    return WithUtf8Text(*this, [](std::string_view text) {
      double value = 0;
      if (!ParseNumber(text, value)) CannotConvertText(text, "Double");
      return value;
    });
  }
  CannotConvert(FType, "Double");
}

TCurrency TVariant::ToCurrency() const {
  constexpr std::int64_t MaxWhole = std::numeric_limits<std::int64_t>::max() / CurrencyScale;
  if (FType == varCurrency) return TCurrency{RawInt()};
  if (IsSignedType(FType) || FType == varBoolean) {
    const std::int64_t value = RawInt();
    // Tested before the multiplication, which would otherwise overflow: the largest whole amount
    // is 922337203685477.
    if (value > MaxWhole || value < -MaxWhole) OutOfRange(ToChars(value), "Currency");
    return TCurrency{value * CurrencyScale};
  }
  if (IsUnsignedType(FType)) {
    const std::uint64_t value = RawUInt();
    if (value > static_cast<std::uint64_t>(MaxWhole)) OutOfRange(ToChars(value), "Currency");
    return TCurrency{static_cast<std::int64_t>(value) * CurrencyScale};
  }
  if (IsFloatType(FType)) {
    // nearbyint rounds half to even under the default rounding mode, as OLE rounds to currency.
    const double scaled = std::nearbyint(RawDouble() * CurrencyScale);
    // Written as a negated condition so that NaN, for which every comparison is false, is refused
    // as well.
    if (!(scaled >= -TwoPow63 && scaled < TwoPow63)) OutOfRange(ToChars(RawDouble()), "Currency");
    return TCurrency{static_cast<std::int64_t>(scaled)};
  }
  if (IsText()) {
    return WithUtf8Text(*this, [](std::string_view text) {
      TCurrency value;
      if (!ParseCurrency(text, value.Scaled)) CannotConvertText(text, "Currency");
      return value;
    });
  }
  CannotConvert(FType, "Currency");
}

// Any nonzero number is true, including a currency of 0.0001, since the scaled value is tested.
// Text must be "true" or "false" in any letter case; "1" is refused.
bool TVariant::ToBoolean() const {
  if (IsSignedType(FType) || FType == varBoolean || FType == varCurrency) return RawInt() != 0;
  if (IsUnsignedType(FType)) return RawUInt() != 0;
  if (IsFloatType(FType)) return RawDouble() != 0;
  if (IsText()) {
    return WithUtf8Text(*this, [](std::string_view text) {
      if (SameText(text, "true")) return true;
      if (SameText(text, "false")) return false;
      CannotConvertText(text, "Boolean");
    });
  }
  CannotConvert(FType, "Boolean");
}

// An unassigned variant gives empty text, but a null one and an array reach the end and raise. A
// date outside the supported years raises from DateTimeToIsoString.
std::string TVariant::ToString() const {
  switch (FType) {
  case varEmpty:
    return std::string();
  case varString:
    return StringRef();
  case varOleStr:
    return Utf16ToUtf8(WideStringRef());
  case varBoolean:
    return RawInt() != 0 ? "True" : "False";
  case varCurrency:
    return CurrencyToString(RawInt());
  case varSingle:
    // The float's own shortest form: the double it widened to would print as 0.10000000149011612.
    return ToChars(static_cast<float>(RawDouble()));
  case varDouble:
    return ToChars(RawDouble());
  case varDate:
    return DateTimeToIsoString(RawDouble());
  default:
    break;
  }
  if (IsSignedType(FType)) return ToChars(RawInt());
  if (IsUnsignedType(FType)) return ToChars(RawUInt());
  CannotConvert(FType, "String");
}

std::u16string TVariant::ToWideString() const {
  // Wide text is returned directly, as a trip through UTF-8 would change some lone surrogates.
  if (FType == varOleStr) return WideStringRef();
  if (FType == varString) return Utf8ToUtf16(StringRef());
  return Utf8ToUtf16(ToString());
}

// No conversion takes place, so an Integer 1 and an Int64 1 are unequal. The storage kinds are
// compared too, which guarantees that the std::get below finds a double and cannot throw.
bool TVariant::operator==(const TVariant& other) const noexcept {
  if (FType != other.FType || FValue.index() != other.FValue.index()) return false;
  // Doubles compare by bit pattern: a NaN equals an identical NaN, and 0.0 differs from -0.0.
  if (const double* value = std::get_if<double>(&FValue))
    return std::bit_cast<std::uint64_t>(*value) == std::bit_cast<std::uint64_t>(std::get<double>(other.FValue));
  return FValue == other.FValue;
}

TVariant VarArrayCreate(std::int32_t lowBound, std::int32_t highBound, TVarType elementType) {
  return TVariant(TVarArray(elementType, lowBound, highBound));
}

std::int32_t VarArrayLowBound(const TVariant& value) {
  CheckArray(value, "VarArrayLowBound");
  return value.ArrayRef().LowBound();
}

std::int32_t VarArrayHighBound(const TVariant& value) {
  CheckArray(value, "VarArrayHighBound");
  return value.ArrayRef().HighBound();
}

// Locks only count and never wait: two calls need two calls to VarArrayUnlock. The count changes
// even through a const variant.
const void* VarArrayLock(const TVariant& value) {
  CheckArray(value, "VarArrayLock");
  const TVarArray& array = value.ArrayRef();
  ++array.FLockCount;
  return array.Data().data();
}

// The cast to const selects the overload above; without it this function would call itself
// endlessly.
void* VarArrayLock(TVariant& value) {
  // The variant is not const, so neither are its bytes.
  return const_cast<void*>(VarArrayLock(static_cast<const TVariant&>(value)));
}

void VarArrayUnlock(const TVariant& value) {
  CheckArray(value, "VarArrayUnlock");
  const TVarArray& array = value.ArrayRef();
  // Refusing an unmatched unlock keeps the count from dropping below zero.
  if (array.FLockCount == 0) VariantError("VarArrayUnlock: the array is not locked");
  --array.FLockCount;
}

} // namespace plat
