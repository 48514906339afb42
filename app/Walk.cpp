#include "app/Walk.h"

#include "app/OutputName.h"
#include "platform/runtime/Errors.h" // PathToUtf8

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qv3 {

namespace {

namespace fs = std::filesystem;
using plat::PathToUtf8;

std::string Stem(const std::string& name) { return std::string(NameStem(name)); }

// What a file is, whatever the path that reaches it: the device and file number where the system has them.
std::string Identity(const fs::path& path) {
#ifndef _WIN32
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0)
    return std::to_string(info.st_dev) + ":" + std::to_string(static_cast<unsigned long long>(info.st_ino));
#endif
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(path, error);
  return PathToUtf8(error ? path : canonical);
}

struct TEntry {
  std::string Name;
  fs::directory_entry Entry;
  bool Folder = false; // a folder of its own, not a link to one
};

class TWalker {
public:
  TWalker(TCollectedSources& collected, const TWalkOptions& options)
      : FCollected(collected), FOptions(options), FOutputRoot(options.OutputFolder) {
    std::error_code error;
    if (!FOutputRoot.empty() && fs::is_directory(FOutputRoot, error)) FOutputFolder = fs::canonical(FOutputRoot, error);
  }

  void Walk(const fs::path& folder, const fs::path& relative, bool named) {
    std::error_code error;
    // Outputs go there: not a place for sources, unless it was named as one.
    if (!named && !FOutputFolder.empty() && fs::equivalent(folder, FOutputFolder, error)) return;
    std::vector<TEntry> entries;
    if (!List(folder, entries, error)) {
      TSource failed;
      failed.Path = folder;
      failed.Error = "Cannot read the folder \"" + PathToUtf8(folder) + "\": " + error.message();
      FCollected.Sources.push_back(std::move(failed));
      return;
    }

    // The data files of this folder, by stem; outputs of this tool are no data files.
    std::set<std::string, std::less<>> stems;
    for (const TEntry& e : entries)
      if (!e.Folder && HasDataFileExtension(e.Name)) stems.insert(Stem(e.Name));
    std::map<std::string, std::vector<const TEntry*>> groups;
    for (const TEntry& e : entries) {
      if (e.Folder || !HasDataFileExtension(e.Name) || IsOutput(e.Name, stems)) continue;
      std::error_code ignored;
      if (e.Entry.is_symlink(ignored) && e.Entry.is_directory(ignored)) continue; // a link to a folder
      groups[Stem(e.Name)].push_back(&e);
    }
    const fs::path outputFolder = FOutputRoot.empty() ? folder : FOutputRoot / relative;
    if (!groups.empty()) FCollected.OutputFolders.push_back(outputFolder);
    std::set<const TEntry*> upToDate;
    if (!FOptions.AlwaysNew) {
      std::vector<TEntry> outputs;
      const bool beside = FOutputRoot.empty() || fs::equivalent(outputFolder, folder, error);
      if (!beside) List(outputFolder, outputs, error);
      for (const auto& [stem, members] : groups)
        if (UpToDate(members, beside ? entries : outputs, stem)) upToDate.insert(members.begin(), members.end());
    }

    for (const TEntry& e : entries) {
      if (e.Folder) {
        Walk(folder / e.Entry.path().filename(), relative / e.Entry.path().filename(), false);
        continue;
      }
      const auto group = groups.find(Stem(e.Name));
      if (group == groups.end() || std::find(group->second.begin(), group->second.end(), &e) == group->second.end())
        continue;
      if (upToDate.count(&e)) {
        ++FCollected.UpToDate;
        continue;
      }
      const fs::path path = folder / e.Entry.path().filename();
      if (!FSeen.insert(Identity(path)).second) continue; // reached before by another way
      Add(path, relative);
    }
  }

  void Add(const fs::path& path, const fs::path& relative) {
    TSource source = SourceAt(path);
    if (!FOutputRoot.empty()) source.OutputFolder = relative.empty() ? FOutputRoot : FOutputRoot / relative;
    FCollected.Sources.push_back(std::move(source));
  }

private:
  static bool List(const fs::path& folder, std::vector<TEntry>& entries, std::error_code& error) {
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      entries.push_back({PathToUtf8(it->path().filename()), *it, fs::is_directory(it->symlink_status(ignored))});
    }
    if (error) return false;
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
    return true;
  }

  // True when name is an output of one of the stems.
  static bool IsOutput(const std::string& name, const std::set<std::string, std::less<>>& stems) {
    const std::optional<TOutputNameParts> parts = ParseOutputName(name);
    return parts && stems.count(parts->Stem);
  }

  // True when the folder listing holds, for the stem, as many outputs as there are members, none older than the
  // newest member.
  static bool UpToDate(const std::vector<const TEntry*>& members, const std::vector<TEntry>& listing,
                       const std::string& stem) {
    std::error_code error;
    fs::file_time_type newest = fs::file_time_type::min();
    for (const TEntry* member : members) {
      const fs::file_time_type time = fs::last_write_time(member->Entry.path(), error);
      if (error) return false;
      newest = std::max(newest, time);
    }
    std::size_t outputs = 0;
    for (const TEntry& e : listing) {
      if (e.Folder || !IsOutputName(e.Name, stem) || !e.Entry.is_regular_file(error)) continue;
      const fs::file_time_type time = fs::last_write_time(e.Entry.path(), error);
      if (!error && time >= newest) ++outputs;
    }
    return outputs >= members.size();
  }

  TCollectedSources& FCollected;
  const TWalkOptions& FOptions;
  fs::path FOutputRoot;
  fs::path FOutputFolder; // canonical; empty when there is none yet
  std::set<std::string> FSeen;
};

} // namespace

TCollectedSources CollectSources(const std::vector<fs::path>& args, const TWalkOptions& options) {
  TCollectedSources collected;
  TWalker walker(collected, options);
  for (const fs::path& arg : args) {
    std::error_code ignored;
    // A folder named on the command line is entered even when the name is a link to it.
    if (options.Recursive && fs::is_directory(arg, ignored)) {
      walker.Walk(arg, fs::path(), true);
    } else {
      TSource source = SourceAt(arg);
      source.OutputFolder = options.OutputFolder;
      collected.Sources.push_back(std::move(source));
    }
  }
  return collected;
}

} // namespace qv3
