#include "platform/runtime/Utf.h"

namespace plat {

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned lead = bytes[i];
    if (lead < 0x80) {
      result.push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    // The ranges of the second byte are what rule out overlong forms, encoded surrogates and code points above
    // U+10FFFF; every later byte is a plain continuation byte.
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
      if (lead == 0xE0)
        low = 0xA0;
      else if (lead == 0xED)
        high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
      if (lead == 0xF0)
        low = 0x90;
      else if (lead == 0xF4)
        high = 0x8F;
    }
    bool valid = length != 0 && i + length <= size;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned byte = bytes[i + k];
      if (byte < low || byte > high) valid = false;
      low = 0x80;
      high = 0xBF;
      code = (code << 6) | (byte & 0x3F);
    }
    if (!valid) {
      // Only this byte is given up on: the next one may start a valid sequence.
      result.push_back(static_cast<char16_t>(0xDC00 + lead));
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return result;
}

namespace {

// The conversion of size code units, unit(i) giving each, written to out; returns the end of what it wrote.
template <class Unit> char* WriteUtf8(char* out, std::size_t size, Unit unit) noexcept {
  const auto put = [&out](char32_t byte) { *out++ = static_cast<char>(byte); };
  for (std::size_t i = 0; i < size; ++i) {
    char32_t code = unit(i);
    if (code < 0x80) {
      put(code);
    } else if (code >= 0xD800 && code <= 0xDBFF && i + 1 < size && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    } else if (code >= 0xDC80 && code <= 0xDCFF) {
      put(code - 0xDC00); // a byte that Utf8ToUtf16 could not decode: given back as it was
    } else if (code < 0x800) {
      put(0xC0 | (code >> 6));
      put(0x80 | (code & 0x3F));
    } else {
      // Other lone surrogates take the three-byte form too: nothing is dropped, even though the bytes are not
      // valid UTF-8 and read back as three stray bytes.
      put(0xE0 | (code >> 12));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    }
  }
  return out;
}

} // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string result(Utf8Room(text.size() * 2), '\0');
  char* end = WriteUtf8(result.data(), text.size(), [text](std::size_t i) -> char32_t { return text[i]; });
  result.resize(static_cast<std::size_t>(end - result.data()));
  return result;
}

char* Utf16LeToUtf8(char* out, std::string_view utf16le) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf16le.data());
  return WriteUtf8(out, utf16le.size() / 2,
                   [bytes](std::size_t i) -> char32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); });
}

} // namespace plat
