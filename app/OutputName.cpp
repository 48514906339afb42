/*
 * Turns a source's path into the names of its outputs and splits such a name back into its parts.
 * OutputBase gives the text before the number, OutputName adds number and extension, and
 * MakeUniqueFileName counts up until a name is free. ParseOutputName undoes OutputName, and
 * IsOutputName compares the stem it finds. Only MakeUniqueFileName asks the file system; the
 * others work on text alone.
 */
#include "app/OutputName.h"

#include "platform/runtime/SysUtils.h" // FileExists

#include <algorithm>

namespace qv3 {

namespace {

namespace fs = std::filesystem;
using TNative = fs::path::string_type;
using TChar = TNative::value_type;

// The characters after which a path's last name begins, as the system's own paths have them.
#ifdef _WIN32
constexpr TChar Separators[] = L"\\/:";
#else
constexpr TChar Separators[] = "/";
#endif

// path without its extension: the part from the last full stop that comes after every separator.
TNative WithoutExtension(const TNative& path) {
  const std::size_t dot = path.find_last_of(TChar('.'));
  const std::size_t separator = path.find_last_of(Separators);
  // A full stop in a folder's name starts no extension: in "/v1.2/Pump" the dot at 3 comes before
  // the separator at 5, so the path is returned whole.
  if (dot == TNative::npos || (separator != TNative::npos && dot < separator)) return path;
  return path.substr(0, dot);
}

} // namespace

bool HasDataFileExtension(std::string_view name) noexcept {
  if (name.size() < OutputExtension.size()) return false;
  const std::string_view tail = name.substr(name.size() - OutputExtension.size());
  // Only the name's letters are lowered, so OutputExtension itself must stay in lower case.
  return std::equal(tail.begin(), tail.end(), OutputExtension.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b; });
}

std::string_view NameStem(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

fs::path OutputBase(const fs::path& source, const fs::path& outputFolder) {
  if (outputFolder.empty()) return WithoutExtension(source.native());
  const TNative& whole = source.native();
  const std::size_t separator = whole.find_last_of(Separators);
  const TNative name = WithoutExtension(separator == TNative::npos ? whole : whole.substr(separator + 1));
  TNative base = outputFolder.native();
  // back() needs a non-empty folder, which the first return ensures.
  if (TNative(Separators).find(base.back()) == TNative::npos) base += fs::path::preferred_separator;
  return base + name;
}

fs::path OutputName(const fs::path& base, std::int64_t n) {
  fs::path name = base;
  // += lengthens the last name, where / would begin a new path component.
  name += OutputNumberSeparator + plat::IntToStr(n) + std::string(OutputExtension);
  return name;
}

fs::path MakeUniqueFileName(const fs::path& base, std::int32_t first) {
  // Held in 64 bits, so counting on from the largest 32-bit first cannot overflow.
  std::int64_t n = first;
  while (plat::FileExists(OutputName(base, n))) ++n;
  return OutputName(base, n);
}

std::optional<TOutputNameParts> ParseOutputName(std::string_view name) noexcept {
  if (name.size() < OutputExtension.size() || name.substr(name.size() - OutputExtension.size()) != OutputExtension)
    return std::nullopt;
  name.remove_suffix(OutputExtension.size());
  const std::size_t separator = name.rfind(OutputNumberSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view number = name.substr(separator + 1);
  if (number.empty() || number.front() == '0' ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Both views point into the caller's text and are valid only as long as it is.
  return TOutputNameParts{name.substr(0, separator), number};
}

bool IsOutputName(std::string_view name, std::string_view stem) noexcept {
  const std::optional<TOutputNameParts> parts = ParseOutputName(name);
  return parts && parts->Stem == stem;
}

} // namespace qv3
