// Run-time services: file tests, path and number formatting, the clock.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plat {

// True when a file that is not a folder exists under path; links are followed, so a link counts when its
// target is such a file. Never raises.
bool FileExists(const std::filesystem::path& path) noexcept;

#ifdef _WIN32
// The form of path that a Windows system call is given: the path as it is while its full form is shorter than the
// system's old limit (MAX_PATH, less the room CreateDirectory keeps), else the full form with the \\?\ prefix
// (\\?\UNC\ for a share), which lifts the limit. Every call that names a file goes through it; what the user sees
// (status lines, messages) keeps the path as given.
std::wstring SystemPath(const std::filesystem::path& path);

// The names in folder (not "." and ".."), each with whether it is a folder of its own (not a link to one), in the
// system's order; empty with error set when the folder cannot be read. Reaches folders of any path length.
struct TFolderEntry {
  std::filesystem::path Name;
  bool Folder = false;
};
std::vector<TFolderEntry> ListFolder(const std::filesystem::path& folder, std::error_code& error);

// Creates folder and every missing folder above it, of any path length; error set when one cannot be made, or a
// file stands in the way. An existing folder is no error.
void CreateFolders(const std::filesystem::path& folder, std::error_code& error);
#endif

// Opens the null device on each of the standard descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later takes one of them and receives what was meant for standard output or error. Call first thing
// in main. Never raises: a descriptor that cannot be opened stays closed.
void EnsureStandardDescriptors() noexcept;

// Which characters end a folder name when looking for a path's extension.
enum class TPathStyle {
  Posix,   // '/'
  Windows, // '\\', '/' and the drive colon
#ifdef _WIN32
  Native = Windows,
#else
  Native = Posix,
#endif
};

// The path with its extension replaced by extension (which carries its own full stop, or is empty to drop the
// extension). The extension is the part from the last full stop that comes after every folder separator (and,
// in the Windows style, every colon); without such a full stop, extension is appended to the whole path.
std::string ChangeFileExt(std::string_view path, std::string_view extension, TPathStyle style = TPathStyle::Native);

// Decimal digits of value, with a minus sign when negative; no grouping, no leading zeros.
std::string IntToStr(std::int64_t value);

// The text std::to_chars writes for value: integers in decimal, floating point values in the shortest form that
// reads back exactly.
template <class T> std::string ToChars(T value) {
  char buffer[32]; // the longest is a double's, 24 characters
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// ASCII case folding, the rule names (of fields, parameters, words like "true") are compared by; other bytes,
// UTF-8 sequences among them, compare as they are.
constexpr char LowerCaseAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string LowerCaseAscii(std::string_view text);
bool SameText(std::string_view a, std::string_view b) noexcept;

// The current local date and time as an OLE date (days since 1899-12-30, fraction = time of day), to the
// millisecond.
double Now();

// OLE date from a broken-down local date and time; and back. Used for display and tests. Years run from 1 to
// 9999; a part out of range, or an OLE date outside those years (or not finite), raises TVariantError. Before
// 1899-12-30 the whole days count down while the fraction still counts the time of day up: -1.25 is 1899-12-29
// 06:00. Decoding rounds to the nearest millisecond.
double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);
struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};
TDateTimeParts DecodeDateTime(double oleDate);
// True when DecodeDateTime takes oleDate: a finite day count inside the years 1 to 9999, also once rounded to the
// millisecond. The engine stores no other value in a date or time field.
bool IsValidOleDate(double oleDate) noexcept;
// "yyyy-mm-dd hh:nn:ss.zzz", the milliseconds left out when zero.
std::string DateTimeToIsoString(double oleDate);

} // namespace plat
