/*
 * Turns the command-line arguments into a flat list of sources, each with its output folder and
 * size. CollectSources owns the list and one TWalker appends to it: Walk descends through folders
 * and passes matching files to Add, while other arguments go to Add directly, untested for their
 * extension. The descent carries two paths side by side, one for opening files and one relative to
 * the named folder, which Add hangs below the output folder.
 */
#include "cli/Walk.h"

#include "platform/Errors.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qv3 {

namespace {

namespace fs = std::filesystem;
using plat::PathToUtf8;
using plat::Utf8ToPath;

#ifdef _WIN32
constexpr char Separator = '\\';
// With the colon here, "C:" and "a.qv3" join to "C:a.qv3", still relative to that drive's current
// folder; an inserted backslash would mean the drive's root.
constexpr std::string_view Separators = "\\/:";
#else
constexpr char Separator = '/';
constexpr std::string_view Separators = "/";
#endif

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  if (Separators.find(folder.back()) != std::string_view::npos) return folder + name;
  return folder + Separator + name;
}

std::uint64_t SizeOf(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

class TWalker {
public:
  TWalker(std::vector<TSource>& sources, const std::string& outputFolder) : FSources(sources) {
    std::error_code error;
    // FOutputFolder stays empty while the output folder does not exist, and Walk then has nothing
    // to skip.
    if (!outputFolder.empty() && fs::is_directory(Utf8ToPath(outputFolder), error))
      FOutputFolder = fs::canonical(Utf8ToPath(outputFolder), error);
    FOutputRoot = outputFolder;
  }

  void Walk(const std::string& folder, const std::string& relative) {
    const fs::path path = Utf8ToPath(folder);
    if (!FOutputFolder.empty()) {
      std::error_code error;
      // Compares what the paths lead to, not their spelling, so a relative path or a link to the
      // output folder is recognised too.
      if (fs::equivalent(path, FOutputFolder, error)) return;
    }
    std::vector<std::pair<std::string, fs::directory_entry>> entries;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
      entries.emplace_back(PathToUtf8(it->path().filename()), *it);
    if (error) throw plat::TFileError("Cannot read the folder \"" + folder + "\": " + error.message(), path);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, entry] : entries) {
      std::error_code ignored;
      // symlink_status describes the link itself, so a link to a folder is no folder here and one
      // pointing back up cannot cause endless recursion.
      const fs::file_status own = entry.symlink_status(ignored);
      if (fs::is_directory(own)) {
        Walk(Join(folder, name), Join(relative, name));
        continue;
      }
      if (!HasDataFileExtension(name)) continue;
      if (fs::is_symlink(own)) {
        // A link to a folder is not followed; a link to a file is that file.
        if (fs::is_directory(entry.status(ignored))) continue;
      } else if (!fs::is_regular_file(own)) {
        continue; // devices, pipes and sockets are no data files
      }
      Add(Join(folder, name), relative);
    }
  }

  void Add(const std::string& path, const std::string& relative) {
    TSource source;
    source.Path = path;
    // relative names folders only: with "out" as root, in/a/x.qv3 found from in gets out/a, and a
    // file given directly gets out.
    source.OutputFolder = FOutputRoot.empty() ? std::string() : Join(FOutputRoot, relative);
    source.Size = SizeOf(Utf8ToPath(path));
    FSources.push_back(std::move(source));
  }

private:
  std::vector<TSource>& FSources;
  fs::path FOutputFolder;
  std::string FOutputRoot;
};

} // namespace

bool HasDataFileExtension(const std::string& name) noexcept {
  if (name.size() < 4) return false;
  const std::string_view tail = std::string_view(name).substr(name.size() - 4);
  // OR with 0x20 folds 'Q' (0x51) to 'q' (0x71). The '3' is compared as it is, since the same OR
  // would let 0x13 pass for it.
  return tail[0] == '.' && (tail[1] | 0x20) == 'q' && (tail[2] | 0x20) == 'v' && tail[3] == '3';
}

std::vector<TSource> CollectSources(const std::vector<std::string>& args, bool recursive,
                                    const std::string& outputFolder) {
  std::vector<TSource> sources;
  TWalker walker(sources, outputFolder);
  for (const std::string& arg : args) {
    std::error_code ignored;
    // A folder named on the command line is entered even when the name is a link to it.
    if (recursive && fs::is_directory(Utf8ToPath(arg), ignored))
      walker.Walk(arg, "");
    else
      walker.Add(arg, "");
  }
  return sources;
}

} // namespace qv3
