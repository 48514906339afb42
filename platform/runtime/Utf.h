// Conversions between UTF-8 and UTF-16 that lose no byte: the engine's single-byte text is UTF-8, its wide text
// UTF-16.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Text conversion between single-byte text (UTF-8, not necessarily valid) and UTF-16. A byte that is not part of
// a valid UTF-8 sequence becomes the lone surrogate U+DC00 + byte and turns back into that byte, so that
// Utf16ToUtf8(Utf8ToUtf16(s)) == s for every s.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Room Utf16LeToUtf8 may need for size bytes of UTF-16: three bytes for each code unit (a pair gives four).
constexpr std::size_t Utf8Room(std::size_t utf16Bytes) noexcept { return utf16Bytes / 2 * 3; }
// Utf16ToUtf8 of UTF-16LE bytes as a packet holds them (any alignment; an odd last byte is left out), written to
// out, which has room for Utf8Room(utf16le.size()) bytes; returns the end of what it wrote.
char* Utf16LeToUtf8(char* out, std::string_view utf16le) noexcept;

} // namespace plat
