#include "cli/FilesFrom.h"

#include "cli/DataFileInput.h"
#include "cli/UpdateCommand.h"
#include "platform/io/Classes.h"
#include "platform/runtime/Errors.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace qv3 {

namespace {

// A list in a file; a pipe (`<(find ...)`) does as well.
class TListFile final : public plat::TStream {
public:
  explicit TListFile(const std::string& name) : FName(name) {
#ifdef _WIN32
    FFile = _wfopen(plat::Utf8ToPath(name).c_str(), L"rb");
#else
    FFile = std::fopen(name.c_str(), "rb");
#endif
    if (!FFile) plat::FileError("Cannot open the file list", plat::Utf8ToPath(name), errno);
  }
  ~TListFile() override { std::fclose(FFile); }
  TListFile(const TListFile&) = delete;
  TListFile& operator=(const TListFile&) = delete;

  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t got = std::fread(buffer, 1, count, FFile);
    if (got < count && std::ferror(FFile)) plat::FileError("Cannot read the file list", plat::Utf8ToPath(FName), errno);
    return got;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  std::int64_t Seek(std::int64_t, plat::TSeekOrigin) override { plat::StreamError("A file list is read once"); }

private:
  std::string FName;
  std::FILE* FFile = nullptr;
};

[[noreturn]] void ListError(const std::string& listName, std::uint64_t entry, bool nul, const std::string& problem) {
  plat::FileError("Cannot read the file list", plat::Utf8ToPath(listName),
                  std::string(nul ? "name " : "line ") + std::to_string(entry) + " " + problem);
}

} // namespace

std::vector<std::string> ReadFileList(plat::TStream& in, const std::string& listName, bool nul) {
  std::vector<std::string> names;
  std::string name;
  std::uint64_t entry = 1; // the number of the line or name being read, for messages
  const auto finish = [&] {
    if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
    name.clear();
    ++entry;
  };
  const char end = nul ? '\0' : '\n';
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t got = in.Read(buffer, sizeof buffer);
    if (got == 0) break;
    for (const char* p = buffer; p < buffer + got;) {
      const char* stop = static_cast<const char*>(std::memchr(p, end, static_cast<std::size_t>(buffer + got - p)));
      const char* piece = stop ? stop : buffer + got;
      const std::size_t length = static_cast<std::size_t>(piece - p);
      if (!nul && std::memchr(p, '\0', length))
        ListError(listName, entry, nul, "holds a NUL byte: a NUL-separated list needs -0");
      if (name.size() + length > FileListNameLimit)
        ListError(listName, entry, nul, "is longer than " + std::to_string(FileListNameLimit) + " bytes");
      name.append(p, length);
      p = piece;
      if (stop) {
        finish();
        ++p;
      }
    }
  }
  finish(); // a last name without its end
  return names;
}

std::vector<std::string> ReadFileList(const std::string& list, bool nul) {
  if (list == "-") {
    TStdInStream in("Cannot read the file list");
    return ReadFileList(in, "standard input", nul);
  }
  TListFile in(list);
  return ReadFileList(in, list, nul);
}

void AddFilesFromOptions(CLI::App& update, TUpdateCommand& command) {
  CLI::Option* list =
      update
          .add_option("--files-from", command.FilesFrom,
                      "also take the files (and with -r folders) named in LIST, one per line; - reads standard input")
          ->type_name("LIST");
  update.add_flag("-0,--null", command.Null, "the names in LIST end at NUL bytes (find -print0), not at line ends")
      ->needs(list);
  update.parse_complete_callback([&command] {
    if (command.Args.empty() && command.FilesFrom.empty()) throw CLI::RequiredError("FILE or --files-from");
  });
}

std::vector<std::filesystem::path> WithListedFiles(const TUpdateCommand& command) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& arg : command.Args) paths.push_back(plat::Utf8ToPath(arg));
  if (command.FilesFrom.empty()) return paths;
  for (const std::string& name : ReadFileList(command.FilesFrom, command.Null)) paths.push_back(plat::Utf8ToPath(name));
  return paths;
}

} // namespace qv3
