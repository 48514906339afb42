// `qv3 update --files-from LIST`: the names of the files to update, read from a file or standard input, one per
// line or NUL-separated (as `find -print0` writes them).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace CLI {
class App;
}
namespace plat {
class TStream;
}

namespace qv3 {

struct TUpdateCommand;

// The longest name a list may hold, in bytes: more than any file system takes for a path.
inline constexpr std::size_t FileListNameLimit = 64 * 1024;

// The names in the list in, named listName in messages, in their order. With nul the names end at NUL bytes,
// otherwise at line ends (a carriage return before the line feed is dropped). Empty names are skipped. The list
// is untrusted: a name longer than FileListNameLimit, or a NUL byte in a list of lines, raises TFileError naming
// the list and the place. A list written by a Windows tool is read as its text: a UTF-8 byte-order mark at the
// start is dropped, and a list that starts with a UTF-16 one (FF FE or FE FF) is converted to UTF-8, its 16-bit
// NULs ending the names with nul; the checks apply to the converted text.
std::vector<std::string> ReadFileList(plat::TStream& in, const std::string& listName, bool nul);

// The same for the file list ("-": standard input, read in binary mode). Raises TFileError naming the list when
// it cannot be opened or read.
std::vector<std::string> ReadFileList(const std::string& list, bool nul);

// Adds --files-from and -0/--null to update, and the rule that it needs FILE or a list.
void AddFilesFromOptions(CLI::App& update, TUpdateCommand& command);

// command's files and folders: those of its command line, then those of its list.
std::vector<std::filesystem::path> WithListedFiles(const TUpdateCommand& command);

} // namespace qv3
