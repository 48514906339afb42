// The sources of a batch: the files named on the command line and, with recursion, the data files in the folders
// named there.
#pragma once

#include "app/Update.h" // TSource

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qv3 {

struct TWalkOptions {
  bool Recursive = false;             // folders named are walked
  std::filesystem::path OutputFolder; // --output-dir; empty: outputs beside their sources
  bool AlwaysNew = false;             // a walked source whose outputs are up to date is handled all the same
};

struct TCollectedSources {
  std::vector<TSource> Sources;
  std::uint64_t UpToDate = 0;                       // walked sources passed over because their outputs are up to date
  std::vector<std::filesystem::path> OutputFolders; // where the outputs of each walked folder with data files go
};

// The sources of args in their order, each with its size. Anything but a folder, and every argument without recursion,
// is taken as a file exactly as given (named twice, it is handled twice). A folder with recursion gives the data files
// below it
// (*.QV3, letter case ignored), in sorted order (names compared byte by byte, folder by folder):
// - links to folders below it are not followed; a file reached twice (overlapping folders, links) is taken once;
// - the outputs of this tool are never taken: a name IsOutputName gives for the stem of a data file in the same
//   folder;
// - the output folder is not entered unless it was named itself (outputs then land beside their sources);
// - unless AlwaysNew, the data files that share a stem in a folder are passed over together when there are at least
//   as many outputs of that stem, where their outputs go, as there are such files, none older than the newest of
//   them: a repeated run adds nothing;
// - a folder that cannot be read gives an entry with Error set, in its place, and the walk goes on.
// With an output folder, a source found below a given folder gets that folder's relative path below it.
TCollectedSources CollectSources(const std::vector<std::filesystem::path>& args, const TWalkOptions& options);

} // namespace qv3
