#include "cli/Json.h"

#include "platform/runtime/Variant.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qv3 {

namespace {

// The length of the well-formed UTF-8 sequence at bytes[0], or 0 when the byte there starts none: the same
// judgement the engine's UTF-8 to UTF-16 conversion makes, so a byte it maps to a lone surrogate is escaped here
// exactly as that surrogate would be.
std::size_t Utf8SequenceLength(const unsigned char* bytes, std::size_t remaining) noexcept {
  const unsigned lead = bytes[0];
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || length > remaining) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (bytes[k] < low || bytes[k] > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

char* WriteUnicodeEscape(char* out, unsigned code) {
  static constexpr char Digits[] = "0123456789abcdef";
  const char escape[6] = {
      '\\', 'u', Digits[(code >> 12) & 0xF], Digits[(code >> 8) & 0xF], Digits[(code >> 4) & 0xF], Digits[code & 0xF]};
  std::memcpy(out, escape, sizeof escape);
  return out + sizeof escape;
}

// The bytes that go out as they are, wherever they stand: printable ASCII but the quote and the backslash. Every
// other byte is a control, one of those two, or a byte of 0x80 and up that goes out as it is only inside a
// well-formed UTF-8 sequence.
constexpr std::array<bool, 256> PlainBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The bytes of word that are not in PlainBytes, each as its high bit, for the lowest one exactly (a higher one may
// be marked wrongly). (w - n * Ones) & ~w marks the lowest byte of w that is below n (n at most 0x80): it borrows
// and keeps its high bit clear in ~w, and no byte below it borrows. A byte equal to q is below 1 in w ^ (q * Ones).
std::uint64_t NotPlain(std::uint64_t word) noexcept {
  constexpr std::uint64_t Ones = 0x0101010101010101, Highs = 0x8080808080808080;
  const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - n * Ones) & ~w; };
  const std::uint64_t quotes = word ^ ('"' * Ones), backslashes = word ^ ('\\' * Ones);
  return (below(word, 0x20) | below(quotes, 1) | below(backslashes, 1) | word) & Highs;
}

// The eight bytes at bytes as one word, the first of them its lowest byte.
std::uint64_t Word(const unsigned char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

static_assert(std::endian::native == std::endian::little, "Word takes the first byte as the lowest");

} // namespace

char* WriteJsonEscaped(char* out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (;;) {
    // Plain ASCII, eight bytes at a time while eight remain: each word is copied whole, and what follows its first
    // byte that is not plain is written over (out has room: six bytes for each byte still to come).
    while (size - i >= 8) {
      const std::uint64_t word = Word(bytes + i);
      std::memcpy(out, &word, sizeof word);
      const std::uint64_t others = NotPlain(word);
      const std::size_t plain = others ? static_cast<std::size_t>(std::countr_zero(others)) / 8 : 8;
      out += plain;
      i += plain;
      if (plain < 8) break;
    }
    while (i < size && PlainBytes[bytes[i]]) *out++ = static_cast<char>(bytes[i++]);
    if (i == size) return out;
    const unsigned c = bytes[i];
    if (c >= 0x80) {
      if (const std::size_t length = Utf8SequenceLength(bytes + i, size - i)) {
        for (const std::size_t end = i + length; i < end; ++i) *out++ = static_cast<char>(bytes[i]);
        continue;
      }
    }
    ++i;
    const char* escape = nullptr;
    switch (c) {
    case '"':
      escape = "\\\"";
      break;
    case '\\':
      escape = "\\\\";
      break;
    case '\n':
      escape = "\\n";
      break;
    case '\r':
      escape = "\\r";
      break;
    case '\t':
      escape = "\\t";
      break;
    }
    if (escape) {
      std::memcpy(out, escape, 2);
      out += 2;
    } else {
      out = WriteUnicodeEscape(out, c < 0x80 ? c : 0xDC00 + c); // a control, or a stray byte
    }
  }
}

char* WriteJsonEscapedUtf16(char* out, std::string_view utf16le) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf16le.data());
  const std::size_t units = utf16le.size() / 2;
  const auto unit = [bytes](std::size_t i) -> char32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
  const auto put = [&out](char32_t byte) { *out++ = static_cast<char>(byte); };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t code = unit(i);
    if (code < 0x80) {
      if (PlainBytes[code]) {
        put(code);
      } else {
        const char ascii = static_cast<char>(code);
        out = WriteJsonEscaped(out, std::string_view(&ascii, 1));
      }
    } else if (code < 0x800) {
      put(0xC0 | (code >> 6));
      put(0x80 | (code & 0x3F));
    } else if (code < 0xD800 || code > 0xDFFF) {
      put(0xE0 | (code >> 12));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    } else if (code <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    } else {
      return nullptr; // a lone surrogate
    }
  }
  return out;
}

void AppendJsonQuoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + JsonEscapedRoom(text.size()) + 2);
  char* p = out.data() + at;
  *p++ = '"';
  p = WriteJsonEscaped(p, text);
  *p++ = '"';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonQuoted(out, text);
  return out;
}

namespace {

class TParser {
public:
  explicit TParser(std::string_view text) : FText(text) {}

  std::optional<TJsonObject> Object() {
    TJsonObject object;
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    if (Take('}')) return End(std::move(object));
    for (;;) {
      SkipSpace();
      std::optional<std::string> name = String();
      if (!name) return std::nullopt;
      SkipSpace();
      if (!Take(':')) return std::nullopt;
      SkipSpace();
      std::optional<TJsonValue> value = Value();
      if (!value) return std::nullopt;
      object.insert_or_assign(std::move(*name), std::move(*value));
      SkipSpace();
      if (Take('}')) return End(std::move(object));
      if (!Take(',')) return std::nullopt;
    }
  }

private:
  std::optional<TJsonObject> End(TJsonObject object) {
    SkipSpace();
    if (FPos != FText.size()) return std::nullopt;
    return object;
  }
  void SkipSpace() {
    while (FPos < FText.size() &&
           (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\r' || FText[FPos] == '\n'))
      ++FPos;
  }
  bool Take(char c) {
    if (FPos < FText.size() && FText[FPos] == c) {
      ++FPos;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    if (FText.substr(FPos, word.size()) != word) return false;
    FPos += word.size();
    return true;
  }
  std::optional<TJsonValue> Value() {
    if (FPos >= FText.size()) return std::nullopt;
    if (FText[FPos] == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      return TJsonValue(std::move(*text));
    }
    if (Word("null")) return TJsonValue(nullptr);
    if (Word("true")) return TJsonValue(true);
    if (Word("false")) return TJsonValue(false);
    const std::size_t start = FPos;
    while (FPos < FText.size() && std::string_view("+-0123456789.eE").find(FText[FPos]) != std::string_view::npos)
      ++FPos;
    if (FPos == start) return std::nullopt;
    const std::string number(FText.substr(start, FPos - start));
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return std::nullopt;
    return TJsonValue(value);
  }
  // A string; its text is gathered as UTF-16 so that escaped lone surrogates turn back into the bytes they stand for.
  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::u16string wide;
    std::size_t plain = FPos;
    auto flush = [&] { wide += plat::Utf8ToUtf16(FText.substr(plain, FPos - plain)); };
    while (FPos < FText.size()) {
      const char c = FText[FPos];
      if (c == '"') {
        flush();
        ++FPos;
        return plat::Utf16ToUtf8(wide);
      }
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        ++FPos;
        continue;
      }
      flush();
      if (++FPos >= FText.size()) return std::nullopt;
      const char e = FText[FPos++];
      switch (e) {
      case '"':
      case '\\':
      case '/':
        wide += static_cast<char16_t>(e);
        break;
      case 'b':
        wide += u'\b';
        break;
      case 'f':
        wide += u'\f';
        break;
      case 'n':
        wide += u'\n';
        break;
      case 'r':
        wide += u'\r';
        break;
      case 't':
        wide += u'\t';
        break;
      case 'u': {
        if (FPos + 4 > FText.size()) return std::nullopt;
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
          const char h = FText[FPos++];
          code <<= 4;
          if (h >= '0' && h <= '9')
            code |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f')
            code |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            code |= static_cast<unsigned>(h - 'A' + 10);
          else
            return std::nullopt;
        }
        wide += static_cast<char16_t>(code);
        break;
      }
      default:
        return std::nullopt;
      }
      plain = FPos;
    }
    return std::nullopt;
  }

  std::string_view FText;
  std::size_t FPos = 0;
};

} // namespace

std::optional<TJsonObject> ParseFlatJsonObject(std::string_view line) { return TParser(line).Object(); }

} // namespace qv3
