#include "app/Walk.h"

#include "app/OutputName.h"
#include "app/UpdateSteps.h"
#include "dataset/QVHeaderU.h"
#include "dataset/QVStreamUpdate.h"
#include "platform/runtime/Errors.h"   // PathToUtf8
#include "platform/runtime/SysUtils.h" // ListFolder

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

namespace qv3 {

namespace {

namespace fs = std::filesystem;
using plat::PathToUtf8;

std::string Stem(const std::string& name) { return std::string(NameStem(name)); }

// What a file is, whatever the path that reaches it: the device and file number where the system has them.
std::string Identity(const fs::path& path) {
  const TFileStamp stamp = StampOf(path);
  if (stamp.Known && (stamp.Device || stamp.Node))
    return std::to_string(stamp.Device) + ":" + std::to_string(stamp.Node);
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(path, error);
  return PathToUtf8(error ? path : canonical);
}

// Takes every byte and keeps none.
class TDiscardStream final : public plat::TStream {
public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t count) override { return count; }
  std::int64_t Seek(std::int64_t, plat::TSeekOrigin) override { plat::StreamError("A discarding stream cannot seek"); }
};

// The size and XXH64 of the output the update of source gives now; nullopt when it gives none.
std::optional<TFileChecksums> UpdatedBytes(const fs::path& source) {
  try {
    TDiscardStream nowhere;
    std::optional<TChecksumWriter> checked;
    const TStreamUpdateResult result = StreamUpdateFile(
        source, UpdateThresholdVersion, [&]() -> plat::TStream& { return checked.emplace(nowhere); }, true);
    if (result.Action == TUpdateAction::NotRecognised || !checked) return std::nullopt;
    TFileChecksums sums;
    sums.Bytes = checked->Bytes();
    sums.Xxh64 = checked->Checksum();
    return sums;
  } catch (const std::exception&) {
    return std::nullopt; // a damaged source: handled, and reported, as any other
  }
}

struct TEntry {
  std::string Name;
  fs::directory_entry Entry;
  bool Folder = false;   // a folder of its own, not a link to one
  bool Source = false;   // a data file of this folder that is no output of another
  bool UpToDate = false; // a source with an output of its own
};

// Decides, for the sources of one stem in their order, which have an output of their own among outputs (each output
// counting for one source): first by the time outputs keep, then by their bytes.
class TOwnOutputs {
public:
  explicit TOwnOutputs(std::vector<fs::path> outputs) : FOutputs(std::move(outputs)), FUsed(FOutputs.size()) {}

  bool Has(const fs::path& source) {
    if (FOutputs.empty()) return false;
    const TFileStamp stamp = StampOf(source);
    if (!stamp.Known) return false;
    for (std::size_t i = 0; i < FOutputs.size(); ++i)
      if (!FUsed[i] && IsOwnOutput(FOutputs[i], stamp.ModifiedNs, false, source)) return FUsed[i] = true;
    std::optional<TFileChecksums> updated;
    for (std::size_t i = 0; i < FOutputs.size(); ++i) {
      if (FUsed[i]) continue;
      std::error_code error;
      if (!fs::is_regular_file(FOutputs[i], error)) continue;
      if (!updated && !(updated = UpdatedBytes(source))) return false;
      if (fs::file_size(FOutputs[i], error) != updated->Bytes || error) continue;
      const std::optional<TFileChecksums> sums = FileChecksums(FOutputs[i]);
      if (sums && sums->Bytes == updated->Bytes && sums->Xxh64 == updated->Xxh64) return FUsed[i] = true;
    }
    return false;
  }

private:
  std::vector<fs::path> FOutputs;
  std::vector<bool> FUsed;
};

class TWalker {
public:
  TWalker(TCollectedSources& collected, const TWalkOptions& options)
      : FCollected(collected), FOptions(options), FOutputRoot(options.OutputFolder) {
    std::error_code error;
    if (!FOutputRoot.empty() && fs::is_directory(FOutputRoot, error)) FOutputFolder = fs::canonical(FOutputRoot, error);
  }

  // Whether the walks that follow pass over the sources that have an output of their own.
  void JudgeOutputs(bool judge) { FJudge = judge; }

  // A file named on the command line: no walk or list takes it again.
  void Named(const fs::path& path) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) FSeen.insert(Identity(path));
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
    for (TEntry& e : entries) {
      if (e.Folder || !HasDataFileExtension(e.Name) || IsOutput(e.Name, stems)) continue;
      std::error_code ignored;
      if (e.Entry.is_symlink(ignored) && e.Entry.is_directory(ignored)) continue; // a link to a folder
      e.Source = true;
    }
    if (!FOptions.AlwaysNew && FJudge) Judge(folder, relative, entries, stems);
    if (std::any_of(entries.begin(), entries.end(), [](const TEntry& e) { return e.Source; }))
      FCollected.OutputFolders.push_back(FOutputRoot.empty() ? folder : FOutputRoot / relative);

    for (const TEntry& e : entries) {
      if (e.Folder) {
        Walk(folder / e.Entry.path().filename(), relative / e.Entry.path().filename(), false);
        continue;
      }
      if (!e.Source) continue;
      if (e.UpToDate) {
        ++FCollected.UpToDate;
        continue;
      }
      const fs::path path = folder / e.Entry.path().filename();
      if (!FSeen.insert(Identity(path)).second) continue; // reached before by another way, or named
      Add(path, relative);
    }
  }

  // A file of a list: taken once, unless named.
  void Listed(const fs::path& path) {
    std::error_code error;
    if (fs::is_regular_file(path, error) && !FSeen.insert(Identity(path)).second) return;
    TSource source = SourceAt(path);
    source.OutputFolder = FOptions.OutputFolder;
    FCollected.Sources.push_back(std::move(source));
  }

  void Add(const fs::path& path, const fs::path& relative) {
    TSource source = SourceAt(path);
    if (!FOutputRoot.empty()) source.OutputFolder = relative.empty() ? FOutputRoot : FOutputRoot / relative;
    FCollected.Sources.push_back(std::move(source));
  }

private:
  bool Decided(const fs::path& path) const { return FOptions.Decided && FOptions.Decided(path); }

  // Marks the sources of the folder that have an output of their own where their outputs go.
  void Judge(const fs::path& folder, const fs::path& relative, std::vector<TEntry>& entries,
             const std::set<std::string, std::less<>>& stems) {
    std::error_code error;
    const fs::path outputFolder = FOutputRoot.empty() ? folder : FOutputRoot / relative;
    std::vector<TEntry> listing;
    const bool beside = FOutputRoot.empty() || fs::equivalent(outputFolder, folder, error);
    if (!beside) List(outputFolder, listing, error);
    // The outputs there, by the stem they name: one pass over the listing.
    std::map<std::string, std::vector<fs::path>, std::less<>> outputs;
    for (const TEntry& e : beside ? entries : listing) {
      if (e.Folder) continue;
      const std::optional<TOutputNameParts> parts = ParseOutputName(e.Name);
      if (parts && stems.count(parts->Stem)) outputs[std::string(parts->Stem)].push_back(e.Entry.path());
    }
    std::map<std::string, TOwnOutputs, std::less<>> own;
    for (TEntry& e : entries) {
      if (!e.Source) continue;
      const fs::path path = folder / e.Entry.path().filename();
      if (Decided(path)) continue;
      const auto found = outputs.find(Stem(e.Name));
      if (found == outputs.end()) continue;
      auto judge = own.find(found->first);
      if (judge == own.end()) judge = own.emplace(found->first, TOwnOutputs(std::move(found->second))).first;
      e.UpToDate = judge->second.Has(path);
    }
  }

  static bool List(const fs::path& folder, std::vector<TEntry>& entries, std::error_code& error) {
#ifdef _WIN32
    // The system's own listing, which reaches folders past MAX_PATH; the C run-time's stops there.
    for (const plat::TFolderEntry& found : plat::ListFolder(folder, error)) {
      std::error_code ignored;
      entries.push_back({PathToUtf8(found.Name), fs::directory_entry(folder / found.Name, ignored), found.Folder});
    }
#else
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      entries.push_back({PathToUtf8(it->path().filename()), *it, fs::is_directory(it->symlink_status(ignored))});
    }
#endif
    if (error) return false;
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
    return true;
  }

  // True when name is an output of one of the stems.
  static bool IsOutput(const std::string& name, const std::set<std::string, std::less<>>& stems) {
    const std::optional<TOutputNameParts> parts = ParseOutputName(name);
    return parts && stems.count(parts->Stem);
  }

  TCollectedSources& FCollected;
  const TWalkOptions& FOptions;
  fs::path FOutputRoot;
  fs::path FOutputFolder; // canonical; empty when there is none yet
  std::unordered_set<std::string> FSeen;
  bool FJudge = true;
};

} // namespace

bool HasOwnOutput(const TSource& source) {
  std::error_code error;
  if (!fs::is_regular_file(source.Path, error)) return false;
  const fs::path base = OutputBase(source.Path, source.OutputFolder);
  std::vector<fs::path> outputs;
  for (std::int64_t n = 1; fs::exists(OutputName(base, n), error); ++n) outputs.push_back(OutputName(base, n));
  return TOwnOutputs(std::move(outputs)).Has(source.Path);
}

bool IsOwnOutput(const fs::path& output, std::int64_t sourceTime, bool compareBytes, const fs::path& source) {
  std::error_code error;
  if (!fs::is_regular_file(output, error)) return false;
  const TFileStamp stamp = StampOf(output);
  if (stamp.Known && stamp.ModifiedNs == sourceTime) return true;
  if (!compareBytes) return false;
  const std::optional<TFileChecksums> updated = UpdatedBytes(source);
  if (!updated || stamp.Size != updated->Bytes) return false;
  const std::optional<TFileChecksums> sums = FileChecksums(output);
  return sums && sums->Bytes == updated->Bytes && sums->Xxh64 == updated->Xxh64;
}

TCollectedSources CollectSources(const std::vector<fs::path>& args, const TWalkOptions& options) {
  TCollectedSources collected;
  TWalker walker(collected, options);
  const std::size_t named = std::min(options.Named, args.size());
  for (std::size_t i = 0; i < named; ++i) {
    std::error_code ignored;
    if (!(options.Recursive && fs::is_directory(args[i], ignored))) walker.Named(args[i]);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const fs::path& arg = args[i];
    const std::size_t first = collected.Sources.size();
    std::error_code ignored;
    // A folder named on the command line is entered even when the name is a link to it.
    if (options.Recursive && fs::is_directory(arg, ignored)) {
      // Below a listed folder, the caller places the outputs below the output folder itself, and asks then.
      walker.JudgeOutputs(i < named || options.OutputFolder.empty());
      walker.Walk(arg, fs::path(), true);
    } else if (i >= named) {
      walker.Listed(arg);
    } else {
      TSource source = SourceAt(arg);
      source.OutputFolder = options.OutputFolder;
      collected.Sources.push_back(std::move(source));
    }
    for (std::size_t s = first; s < collected.Sources.size(); ++s) collected.Sources[s].Arg = i;
  }
  return collected;
}

} // namespace qv3
