// The sources of a batch: the files named on the command line and, with recursion, the data files in the folders
// named there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv3 {

struct TSource {
  std::string Path;         // as given, or the given folder joined with the names below it
  std::string OutputFolder; // where its output goes; empty: beside the source
  std::uint64_t Size = 0;   // bytes, for progress; 0 when unknown
};

// True when name ends in ".qv3" in any letter case.
bool HasDataFileExtension(const std::string& name) noexcept;

// The sources of args in their order. A folder with recursive gives every file below it whose name matches
// *.QV3 (letter case ignored), in sorted order (names compared byte by byte, folder by folder); links to folders
// below it are not followed, and the output folder is not entered. Anything else is taken as a file. With an
// output folder, a source found below a given folder gets that folder's relative path below outputFolder.
// Raises TFileError naming the folder when one cannot be read.
std::vector<TSource> CollectSources(const std::vector<std::string>& args, bool recursive,
                                    const std::string& outputFolder);

} // namespace qv3
