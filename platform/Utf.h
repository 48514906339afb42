// Conversions between UTF-8 and UTF-16 that lose no byte: the engine's single-byte text is UTF-8, its wide text
// UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Text conversion between single-byte text (UTF-8, not necessarily valid) and UTF-16. A byte that is not part of
// a valid UTF-8 sequence becomes the lone surrogate U+DC00 + byte and turns back into that byte, so that
// Utf16ToUtf8(Utf8ToUtf16(s)) == s for every s.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace plat
