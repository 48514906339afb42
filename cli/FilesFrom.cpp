#include "cli/FilesFrom.h"

#include "cli/DataFileInput.h"
#include "cli/UpdateCommand.h"
#include "platform/io/Classes.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h" // SystemPath
#include "platform/runtime/Utf.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

namespace qv3 {

namespace {

// A list in a file; a pipe (`<(find ...)`) does as well.
class TListFile final : public plat::TStream {
public:
  explicit TListFile(const std::string& name) : FName(name) {
#ifdef _WIN32
    FFile = _wfopen(plat::SystemPath(plat::Utf8ToPath(name)).c_str(), L"rb");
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

// The text of a list as the tool that wrote it meant it. A UTF-8 byte-order mark at the start is dropped. A list
// that starts with a UTF-16 mark (FF FE little-endian, as PowerShell 5.1's `>` writes it, or FE FF big-endian)
// is given as UTF-8, its line ends and 16-bit NULs as single bytes, so that the checks on the names see the text.
// Any other list is given as its bytes are.
class TListText final : public plat::TStream {
public:
  TListText(plat::TStream& in, const std::string& listName) : FIn(in), FListName(listName) {
    char mark[3];
    std::size_t got = 0;
    while (got < sizeof mark) {
      const std::size_t more = FIn.Read(mark + got, sizeof mark - got);
      if (more == 0) break;
      got += more;
    }
    const std::string_view start(mark, got);
    if (start.starts_with("\xEF\xBB\xBF")) return;
    FUtf16 = start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF");
    FBigEndian = start.starts_with("\xFE\xFF");
    if (FUtf16)
      FRaw = start.substr(2);
    else
      FText = start;
  }

  std::size_t Read(void* buffer, std::size_t count) override {
    while (FAt == FText.size()) {
      if (!FUtf16) return FIn.Read(buffer, count);
      if (FEnd) return 0;
      Decode();
    }
    const std::size_t given = std::min(count, FText.size() - FAt);
    std::memcpy(buffer, FText.data() + FAt, given);
    FAt += given;
    return given;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  std::int64_t Seek(std::int64_t, plat::TSeekOrigin) override { plat::StreamError("A file list is read once"); }

private:
  // The next block of UTF-16 as UTF-8 in FText. A pair of surrogates split by the block waits for its second half.
  void Decode() {
    char raw[32 * 1024];
    const std::size_t got = FIn.Read(raw, sizeof raw);
    std::u16string units;
    if (FHeld) units.push_back(*FHeld);
    FHeld.reset();
    if (got == 0) {
      FEnd = true;
      if (!FRaw.empty())
        plat::FileError("Cannot read the file list", plat::Utf8ToPath(FListName),
                        std::string("it is UTF-16 and ends in the middle of a character"));
    } else {
      FRaw.append(raw, got);
      const std::size_t whole = FRaw.size() / 2 * 2;
      for (std::size_t i = 0; i < whole; i += 2) {
        const auto first = static_cast<unsigned char>(FRaw[i]), second = static_cast<unsigned char>(FRaw[i + 1]);
        units.push_back(static_cast<char16_t>(FBigEndian ? first << 8 | second : second << 8 | first));
      }
      FRaw.erase(0, whole);
      if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
        FHeld = units.back();
        units.pop_back();
      }
    }
    FText = plat::Utf16ToUtf8(units);
    FAt = 0;
  }

  plat::TStream& FIn;
  const std::string& FListName;
  bool FUtf16 = false;
  bool FBigEndian = false;
  bool FEnd = false;
  std::string FRaw;              // UTF-16 bytes not decoded yet: the mark's neighbours, an odd last byte
  std::optional<char16_t> FHeld; // the first half of a pair whose second half is still to come
  std::string FText;             // decoded text not given yet, from FAt
  std::size_t FAt = 0;
};

[[noreturn]] void ListError(const std::string& listName, std::uint64_t entry, bool nul, const std::string& problem) {
  plat::FileError("Cannot read the file list", plat::Utf8ToPath(listName),
                  std::string(nul ? "name " : "line ") + std::to_string(entry) + " " + problem);
}

} // namespace

std::vector<std::string> ReadFileList(plat::TStream& list, const std::string& listName, bool nul) {
  TListText in(list, listName);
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
