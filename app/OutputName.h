// The names of the outputs: a source's output is its base (its path without the extension, in the output folder
// when there is one), "-", a number, ".qv3". Both directions live here, so that the name a batch gives and the
// name a walk passes over can never disagree: MakeUniqueFileName and OutputName build names; ParseOutputName and
// IsOutputName tell one when they see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv3 {

// What every output's name ends with, in this letter case, whatever its source's extension.
inline constexpr std::string_view OutputExtension = ".qv3";
// Between the base and the number.
inline constexpr char OutputNumberSeparator = '-';

// True when name ends in ".qv3" in any letter case: a data file's name, as the file dialog's mask *.QV3 takes it.
bool HasDataFileExtension(std::string_view name) noexcept;

// The name without its extension, as a base is built: everything before the last full stop ("Pump.old.QV3" gives
// "Pump.old"); the whole name when there is none.
std::string_view NameStem(std::string_view name) noexcept;

// The base of a source's outputs: the source's path without its extension (the extension being the part from the
// last full stop that comes after every separator of the path; on Windows "\", "/" and ":"), or, with an output
// folder, that folder joined with the source's file name without its extension.
std::filesystem::path OutputBase(const std::filesystem::path& source, const std::filesystem::path& outputFolder = {});

// base + "-" + n + ".qv3".
std::filesystem::path OutputName(const std::filesystem::path& base, std::int64_t n);

// OutputName(base, n) for the smallest n >= first under which no file exists (links followed; a folder does not
// count). The test is the file system's own, one name per number, in ascending order; no folder is listed.
std::filesystem::path MakeUniqueFileName(const std::filesystem::path& base, std::int32_t first);

// What an output's file name says of itself.
struct TOutputNameParts {
  std::string_view Stem;   // the base's file name: the stem of the sources it may belong to
  std::string_view Number; // its decimal digits, as many as there are
};

// The inverse of OutputName for a file name without folder: Stem + "-" + a positive decimal number without leading
// zeros + ".qv3" in exactly that letter case.nullopt for any other name.
// A name with several "-" splits at the last one: "A-1-2.qv3" is output 2 of "A-1" (and not one of "A").
std::optional<TOutputNameParts> ParseOutputName(std::string_view name) noexcept;

// True when name is a name OutputName gives a source whose name without its extension is stem.
bool IsOutputName(std::string_view name, std::string_view stem) noexcept;

} // namespace qv3
