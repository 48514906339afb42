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
  std::string Error;        // set when the entry cannot be handled (a folder that cannot be read): it fails
};

struct TWalkOptions {
  bool Recursive = false;   // folders named are walked
  std::string OutputFolder; // --output-dir; empty: outputs beside their sources
  bool AlwaysNew = false;   // a walked source whose outputs are up to date is handled all the same
};

struct TCollectedSources {
  std::vector<TSource> Sources;
  std::uint64_t UpToDate = 0; // walked sources passed over because their outputs are up to date
};

// True when name ends in ".qv3" in any letter case.
bool HasDataFileExtension(const std::string& name) noexcept;

// True when name is one this tool gives an output of a source whose name without its extension is stem:
// stem + "-" + a positive decimal number without leading zeros + ".qv3", in exactly that letter case.
bool IsOutputName(const std::string& name, const std::string& stem) noexcept;

// The sources of args in their order. Anything but a folder, and every argument without recursion, is taken as a
// file exactly as given (named twice, it is handled twice). A folder with recursion gives the data files below it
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
TCollectedSources CollectSources(const std::vector<std::string>& args, const TWalkOptions& options);

} // namespace qv3
