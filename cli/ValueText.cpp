#include "cli/ValueText.h"

#include "platform/runtime/SysUtils.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace qv3 {

using namespace plat;

namespace {

// Copies the bytes instead of casting the pointer, so the field's offset need not be aligned for
// T.
template <class T> T Read(const std::byte* record, const TFieldLayout& field) {
  T value;
  std::memcpy(&value, record + field.Offset, sizeof value);
  return value;
}

// std::to_chars reports no error here as long as out has FixedTextRoom bytes left; its error code
// is not looked at.
template <class T> char* WriteChars(char* out, T value) { return std::to_chars(out, out + FixedTextRoom, value).ptr; }

// Currency is kept in ten-thousandths: the whole part, then the fraction without its trailing zeros. Through the
// unsigned magnitude, so that the most negative value has a positive counterpart.
char* WriteCurrency(char* out, std::int64_t scaled) {
  const std::uint64_t magnitude =
      scaled < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  if (scaled < 0) *out++ = '-';
  // One byte less room, since the sign may have taken the first.
  out = std::to_chars(out, out + FixedTextRoom - 1, magnitude / 10'000).ptr;
  if (auto fraction = static_cast<unsigned>(magnitude % 10'000)) {
    *out++ = '.';
    // Stops once nothing is left, which drops trailing zeros but keeps leading ones: 12500 gives
    // "1.25", and 50 gives "0.005".
    for (unsigned unit = 1000; fraction != 0; unit /= 10) {
      *out++ = static_cast<char>('0' + fraction / unit);
      fraction %= unit;
    }
  }
  return out;
}

// "00" to "99", two characters each.
constexpr std::array<char, 200> TwoDigits = [] {
  std::array<char, 200> digits{};
  for (int n = 0; n < 100; ++n) {
    digits[2 * n] = static_cast<char>('0' + n / 10);
    digits[2 * n + 1] = static_cast<char>('0' + n % 10);
  }
  return digits;
}();

// ISO 8601: "yyyy-mm-ddThh:nn:ss" and ".zzz" when there are milliseconds, as plat::DateTimeToIsoString writes it
// with a T for its space; a date is its first ten characters, a time what follows the T. Every part is in range, so
// the widths are fixed.
char* WriteDate(char* out, TFieldType type, double oleDate) {
  const TDateTimeParts parts = DecodeDateTime(oleDate);
  char text[23];
  const auto two = [&text](std::size_t at, int value) { std::memcpy(text + at, &TwoDigits[2 * value], 2); };
  two(0, parts.Year / 100);
  two(2, parts.Year % 100);
  text[4] = '-';
  two(5, parts.Month);
  text[7] = '-';
  two(8, parts.Day);
  text[10] = 'T';
  two(11, parts.Hour);
  text[13] = ':';
  two(14, parts.Minute);
  text[16] = ':';
  two(17, parts.Second);
  std::size_t end = 19;
  if (parts.Millisecond != 0) {
    text[19] = '.';
    text[20] = static_cast<char>('0' + parts.Millisecond / 100);
    two(21, parts.Millisecond % 100);
    end = 23;
  }
  const std::size_t begin = type == TFieldType::ftTime ? 11 : 0;
  if (type == TFieldType::ftDate) end = 10;
  std::memcpy(out, text + begin, end - begin);
  return out + (end - begin);
}

} // namespace

char* WriteFixedValue(char* out, const TFieldLayout& field, const std::byte* record) {
  switch (field.Kind) {
  case TStorageKind::Int8:
    return WriteChars(out, Read<std::int8_t>(record, field));
  case TStorageKind::UInt8:
    return WriteChars(out, Read<std::uint8_t>(record, field));
  case TStorageKind::Int16:
    return WriteChars(out, Read<std::int16_t>(record, field));
  case TStorageKind::UInt16:
    return WriteChars(out, Read<std::uint16_t>(record, field));
  case TStorageKind::Int32:
    return WriteChars(out, Read<std::int32_t>(record, field));
  case TStorageKind::UInt32:
    return WriteChars(out, Read<std::uint32_t>(record, field));
  case TStorageKind::Int64:
    return WriteChars(out, Read<std::int64_t>(record, field));
  case TStorageKind::Single:
    return WriteChars(out, Read<float>(record, field));
  case TStorageKind::Double:
    // Dates and times are stored as doubles too, so the field's type has to be asked before the
    // value is written as a number.
    if (IsDateTimeType(field.Type)) return WriteDate(out, field.Type, Read<double>(record, field));
    return WriteChars(out, Read<double>(record, field));
  case TStorageKind::Currency:
    return WriteCurrency(out, Read<std::int64_t>(record, field));
  case TStorageKind::Boolean: {
    // Any byte other than zero counts as True.
    const std::string_view text = Read<std::uint8_t>(record, field) != 0 ? "True" : "False";
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  case TStorageKind::Bytes:
  case TStorageKind::WideBytes:
    break;
  }
  // Reached by the two byte kinds: nothing is written, and the caller sees an empty text.
  return out;
}

} // namespace qv3
