// The little JSON the command line writes (dump's records, the update report) and reads back (the report).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv3 {

// JSON text from single-byte text that need not be valid UTF-8: stray bytes travel as escaped lone surrogates
// (the same mapping the engine uses for wide strings), so nothing is lost and the result is valid UTF-8.
std::string JsonQuote(std::string_view text);
// The same, appended to out.
void AppendJsonQuoted(std::string& out, std::string_view text);
// Room WriteJsonEscaped may need for size bytes of text: six bytes for each (\u0001, \udcff).
constexpr std::size_t JsonEscapedRoom(std::size_t size) noexcept { return 6 * size; }
// Writes what JsonQuote puts between the quotes to out, which has room for JsonEscapedRoom(text.size()) bytes;
// returns the end of what it wrote.
char* WriteJsonEscaped(char* out, std::string_view text);
// Room WriteJsonEscapedUtf16 may need for size bytes of UTF-16: six bytes for each code unit.
constexpr std::size_t JsonEscapedUtf16Room(std::size_t size) noexcept { return size / 2 * 6; }
// Writes what WriteJsonEscaped writes of the UTF-8 of UTF-16LE text (an odd last byte left out) to out, which has
// room for JsonEscapedUtf16Room(utf16le.size()) bytes, in one pass; returns the end of what it wrote. Returns nullptr
// instead when the text holds a lone surrogate: its UTF-8 is not well-formed, and its bytes are judged as such.
char* WriteJsonEscapedUtf16(char* out, std::string_view utf16le);

// A value of a flat JSON object: null, a string (stray bytes restored), a number or a boolean.
using TJsonValue = std::variant<std::nullptr_t, std::string, double, bool>;
using TJsonObject = std::map<std::string, TJsonValue, std::less<>>;

// Parses one line holding a JSON object whose values are not objects or arrays; nullopt when the line is not
// such an object (a line cut short by an interrupted write, for example).
std::optional<TJsonObject> ParseFlatJsonObject(std::string_view line);

} // namespace qv3
