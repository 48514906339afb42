// The sources of a batch: the files named on the command line and, with recursion, the data files in the folders
// named there.
#pragma once

#include "app/Update.h" // TSource

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

namespace qv3 {

struct TWalkOptions {
  bool Recursive = false;             // folders named are walked
  std::filesystem::path OutputFolder; // --output-dir; empty: outputs beside their sources
  bool AlwaysNew = false;             // a walked or listed source whose outputs are up to date is handled all the same
  // The first Named arguments were named on the command line; the others come from a list (--files-from).
  std::size_t Named = std::numeric_limits<std::size_t>::max();
  // When set and true for a walked or listed source, something else (a report) decides whether it is up to date:
  // the walk takes it.
  std::function<bool(const std::filesystem::path&)> Decided;
};

struct TCollectedSources {
  std::vector<TSource> Sources;
  std::uint64_t UpToDate = 0; // walked or listed sources passed over because they have an output of their own
  std::vector<std::filesystem::path> OutputFolders; // where the outputs of each walked folder with data files go
};

// True when output is an output of source as the update makes it now: a regular file that carries the source's
// modification time (outputs are given it), or, for an output that does not (made by an earlier version, its time
// lost in a copy), one whose bytes are those the update of source gives. sourceTime is the source's; the bytes
// are compared only when compareBytes.
bool IsOwnOutput(const std::filesystem::path& output, std::int64_t sourceTime, bool compareBytes,
                 const std::filesystem::path& source);

// True when source has an output of its own (IsOwnOutput) where its outputs go, found by trying the numbers from 1
// to the first that has no file.
bool HasOwnOutput(const TSource& source);

// The sources of args in their order, each with its size. Anything but a folder, and every argument without recursion,
// is taken as a file exactly as given (named twice on the command line, it is handled twice). A folder with recursion
// gives the data files below it (*.QV3, letter case ignored), in sorted order (names compared byte by byte, folder by
// folder):
// - links to folders below it are not followed; a file reached twice (overlapping folders, links, a list) is taken
//   once, and not at all when it is also named on the command line: it is handled there, as a named file;
// - the outputs of this tool are never taken: a name IsOutputName gives for the stem of a data file in the same
//   folder;
// - the output folder is not entered unless it was named itself (outputs then land beside their sources);
// - unless AlwaysNew, a source is passed over when it has an output of its own where its outputs go (IsOwnOutput;
//   each output counts for one source of its stem): a repeated run adds nothing, and a changed source gets a new one;
// - a folder that cannot be read gives an entry with Error set, in its place, and the walk goes on.
// Listed files (after the first Named arguments) are taken as files, once each; whether they have an output of their
// own is for the caller to ask (HasOwnOutput), once it knows where their outputs go; so is it for the files below a
// listed folder when there is an output folder.
// With an output folder, a source found below a given folder gets that folder's relative path below it. Time and
// memory grow with the number of entries (times a log factor); one folder's listing is held at a time per level.
TCollectedSources CollectSources(const std::vector<std::filesystem::path>& args, const TWalkOptions& options);

} // namespace qv3
