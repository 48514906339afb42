#include "cli/UpdateCommand.h"

#include "app/OutputName.h"
#include "app/UpdateSteps.h"
#include "app/Walk.h"
#include "cli/ExitCodes.h"
#include "cli/FilesFrom.h"
#include "cli/HelpFormatter.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/Summary.h"
#include "dataset/QVHeaderU.h"
#include "platform/io/SafeFile.h"
#include "platform/runtime/Cores.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace qv3 {

namespace {

TUpdateOptions OptionsFor(const TUpdateCommand& command) {
  TUpdateOptions options;
  options.DryRun = command.DryRun;
  options.Verify = command.Verify;
  options.CompressedSources = true;
  options.AfterWrite = command.AfterWrite;
  return options;
}

// An output smaller than this is made durable with the others of its group; a larger one by its own sync, in the
// background while it is written.
constexpr std::uint64_t GroupedBelow = std::uint64_t{8} << 20;
// A group of outputs named together: at most so many files, so many bytes not yet synced, and so long a wait from
// its first file, so that status lines and the report keep up with the disk.
constexpr std::size_t GroupFiles = 256;
constexpr std::uint64_t GroupBytes = std::uint64_t{64} << 20;
constexpr auto GroupTime = std::chrono::milliseconds(100);
// How often the naming loop looks at a stop asked for while it waits.
constexpr auto StopPoll = std::chrono::milliseconds(50);

// A file handed over by the scheduler: prepared, or dropped because the batch stopped while it was prepared.
struct TPrepared {
  std::size_t Index = 0;
  TPreparedUpdate Update;
  bool Dropped = false;
  std::int64_t FirstFree = 1; // the first number of the output's name that was free once it was written
};

// The first half of a file's update, on a worker: read, rebuilt and written to an output without a name.
TPrepared Prepare(std::size_t index, const TSource& source, const TUpdateOptions& options) {
  TPrepared prepared;
  prepared.Index = index;
  TUpdateResult& result = prepared.Update.Result;
  if (!source.Error.empty()) {
    result.Error = source.Error;
    return prepared;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    prepared.Update = PrepareUpdate(source, options);
  } catch (const TUpdateStopped&) {
    prepared.Update = TPreparedUpdate();
    prepared.Dropped = true;
  } catch (const std::exception& e) {
    prepared.Update = TPreparedUpdate();
    result.BytesRead = source.Size;
    result.Error = UpdateErrorMessage(source.Path, e);
  }
  if (prepared.Update.File) { // a look at the names on the worker, so that the naming loop need not
    while (plat::FileExists(OutputName(prepared.Update.Base, prepared.FirstFree))) ++prepared.FirstFree;
  }
  result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return prepared;
}

// Prepares the files on a number of threads and hands them over in the order of the files, for their outputs to be
// named in that order: every output gets the name it gets with one thread. Only a bounded number of prepared files
// wait for their turn (each holds an open output). A failure of a file that ends the batch starts no further file;
// the files before it still come. A file that an earlier file's output could be named (a source "P-1.qv3" after a
// "P.QV3" of the same folder) starts only once that earlier file is named: it is read as what is there by then.
// With one job, the files are prepared on the caller's thread, one at a time as they are asked for.
class TScheduler {
public:
  // stopAsked, when set, is asked before each write of an output as well: true drops the file being prepared.
  // window: how many files may be prepared ahead of the one handed over next.
  TScheduler(const std::vector<TSource>& sources, const TUpdateOptions& options, unsigned jobs, std::size_t window,
             const std::vector<bool>& endsBatch, const std::vector<std::size_t>& waitsFor,
             std::function<bool()> stopAsked)
      : FSources(sources), FOptions(options), FEndsBatch(endsBatch), FWaitsFor(waitsFor), FWindow(window),
        FStopAsked(std::move(stopAsked)) {
    FOptions.Stop = [this] { return FDrop.load(std::memory_order_relaxed) || (FStopAsked && FStopAsked()); };
    if (jobs > 1)
      for (unsigned i = 0; i < jobs; ++i) FThreads.emplace_back([this] { Work(); });
  }
  // Waits for the files being prepared; what was prepared and not handed over is thrown away, never named.
  ~TScheduler() {
    {
      std::lock_guard lock(FMutex);
      FStopped = true;
      FCancelled = true;
    }
    FDrop = true;
    FWork.notify_all();
    for (std::thread& thread : FThreads) thread.join();
  }
  TScheduler(const TScheduler&) = delete;
  TScheduler& operator=(const TScheduler&) = delete;

  enum class TWait { Ready, TimedOut, Blocked, End };

  // The next file in order, waiting until deadline at most. Blocked: the next file waits for a file handed over
  // before to be named (see Named). End: no further file was started.
  TWait Next(std::chrono::steady_clock::time_point deadline, TPrepared& next) {
    if (FThreads.empty()) return NextHere(next);
    std::unique_lock lock(FMutex);
    for (;;) {
      const auto found = FDone.find(FHanded);
      if (found != FDone.end()) {
        next = std::move(found->second);
        FDone.erase(found);
        ++FHanded;
        FWork.notify_one(); // room in the window for one more
        return TWait::Ready;
      }
      if (FHanded >= FNext && (FStopped || FNext >= FSources.size())) return TWait::End;
      if (FHanded == FNext && FNext < FSources.size() && !MayStart(FNext)) return TWait::Blocked;
      if (FReady.wait_until(lock, deadline) == std::cv_status::timeout) return TWait::TimedOut;
    }
  }

  // Every file before index has its name (or has none to get).
  void Named(std::size_t index) {
    {
      std::lock_guard lock(FMutex);
      FNamed = std::max(FNamed, index);
    }
    FWork.notify_all();
  }

  // Prepares at most window files ahead from now on.
  void SetWindow(std::size_t window) {
    {
      std::lock_guard lock(FMutex);
      FWindow = window;
    }
    FWork.notify_all();
  }

  // Starts no further file, and drops the files being prepared: they come out Dropped, without an output.
  void Stop() {
    {
      std::lock_guard lock(FMutex);
      FStopped = true;
    }
    FDrop = true;
    FWork.notify_all();
    FReady.notify_all();
  }

  static constexpr std::size_t NoWait = static_cast<std::size_t>(-1);

private:
  bool MayStart(std::size_t index) const { return FWaitsFor[index] == NoWait || FWaitsFor[index] < FNamed; }

  // One job: the next file prepared here and now.
  TWait NextHere(TPrepared& next) {
    if (FStopped || FNext >= FSources.size()) return TWait::End;
    if (!MayStart(FNext)) return TWait::Blocked;
    const std::size_t index = FNext++;
    next = Prepare(index, FSources[index], FOptions);
    ++FHanded;
    if (FEndsBatch[index] && !next.Update.Result.Error.empty()) FStopped = true;
    return TWait::Ready;
  }

  void Work() {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(FMutex);
        FWork.wait(lock, [&] {
          return FStopped || FNext >= FSources.size() || (FNext < FHanded + FWindow && MayStart(FNext));
        });
        if (FStopped || FNext >= FSources.size()) return;
        index = FNext++;
      }
      TPrepared prepared = Prepare(index, FSources[index], FOptions);
      bool ends = false;
      {
        std::lock_guard lock(FMutex);
        if (FCancelled) return;
        ends = FEndsBatch[index] && !prepared.Update.Result.Error.empty();
        if (ends) FStopped = true;
        FDone.emplace(index, std::move(prepared));
      }
      FReady.notify_one();
      if (ends) FWork.notify_all();
    }
  }

  const std::vector<TSource>& FSources;
  TUpdateOptions FOptions;
  const std::vector<bool>& FEndsBatch;
  const std::vector<std::size_t>& FWaitsFor;
  std::size_t FWindow;
  std::function<bool()> FStopAsked;
  std::atomic<bool> FDrop{false};
  std::mutex FMutex;
  std::condition_variable FWork;  // the workers wait here: for room in the window, a naming, the end
  std::condition_variable FReady; // the caller waits here: for the next file in order
  std::size_t FNext = 0;          // the next file to start
  std::size_t FHanded = 0;        // the next file to hand over
  std::size_t FNamed = 0;         // the files before it are named
  bool FStopped = false;          // no further file starts
  bool FCancelled = false;        // the caller has gone: prepared files are dropped
  std::map<std::size_t, TPrepared> FDone;
  std::vector<std::thread> FThreads;
};

// For each source, the last earlier source whose output could be named as it is (its folder and file name), or
// NoWait: the files the scheduler must name before it reads that one.
std::vector<std::size_t> EarlierProducers(const std::vector<TSource>& sources) {
  std::unordered_map<std::filesystem::path::string_type, std::size_t> lastByBase; // bases, lexically normal
  std::vector<std::size_t> waits(sources.size(), TScheduler::NoWait);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::filesystem::path path = sources[i].Path.lexically_normal();
    const std::string name = plat::PathToUtf8(path.filename());
    if (const std::optional<TOutputNameParts> parts = ParseOutputName(name)) {
      const auto found = lastByBase.find((path.parent_path() / plat::Utf8ToPath(std::string(parts->Stem))).native());
      if (found != lastByBase.end()) waits[i] = found->second;
    }
    if (sources[i].Error.empty())
      lastByBase[OutputBase(sources[i].Path, sources[i].OutputFolder).lexically_normal().native()] = i;
  }
  return waits;
}

unsigned DefaultJobs() { return plat::TCoreClaim::Cores(); }

// True when the output a report's line gives for source is still its own: there, of the size written, and made
// from the source as it is now. The source counts as unchanged when its size and time are those the line records,
// or, when they differ, its bytes have the XXH64 recorded; a line of an earlier version records neither.
bool StillOwnOutput(const std::filesystem::path& source, const TUpdateResult& line) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(line.Output, error) ||
      std::filesystem::file_size(line.Output, error) != line.Stream.BytesWritten || error)
    return false;
  if (!line.SourceStamp.Known) return true;
  const TFileStamp now = StampOf(source);
  if (!now.Known) return false;
  if (now.Size == line.SourceStamp.Size && now.ModifiedNs == line.SourceStamp.ModifiedNs) return true;
  if (now.Size != line.SourceStamp.Size || !line.SourceHashed) return false;
  const std::optional<TFileChecksums> sums = FileChecksums(source);
  return sums && sums->Xxh64 == line.SourceChecksum;
}

} // namespace

CLI::App* AddUpdateCommand(CLI::App& app, TUpdateCommand& command) {
  CLI::App* update = app.add_subcommand(
      "update", "Write each recognised data file, upgraded when older than version " +
                    std::to_string(UpdateThresholdVersion) +
                    ", to NAME-n.qv3 beside it (or below --output-dir). One status line per file on standard output.");
  update->footer(std::string(ExitStatusHelp) +
                 "\n"
                 "Example: qv3 update -r /archive --jobs 4 --output-dir /upgraded --report /upgraded/report.jsonl\n"
                 "         find /archive -iname '*.qv3' -print0 | qv3 update --files-from - -0 --keep-going\n"
                 "         qv3 update -r /archive --jobs 4 --output-dir /upgraded --resume /upgraded/report.jsonl");
  update->add_option("FILE", command.Args, "data files, and with -r folders");
  AddFilesFromOptions(*update, command);
  update->add_flag("-r,--recursive", command.Recursive,
                   "take every *.QV3 file (any letter case) in the folders named and below, in sorted order, each "
                   "file once; links to folders are not followed; outputs of this tool (STEM-k.qv3 beside a "
                   "STEM.QV3) are never taken; a source that has an output of its own (one that carries the source's "
                   "modification time, as every output does, or holds the bytes its update gives) is passed over "
                   "(see --always-new); a file also named on the command line is taken there");
  update->add_option("-j,--jobs", command.Jobs, "update N files at once (default: one per processor)")
      ->type_name("N")
      ->check(WholeNumberIn(1, 1024));
  update
      ->add_option("-o,--output-dir", command.OutputDir,
                   "write the outputs below DIR instead of beside their sources, keeping the folder tree below "
                   "each folder named with -r and the folders of each relative name of the --files-from list")
      ->type_name("DIR");
  update->add_flag("-n,--dry-run", command.DryRun,
                   "write nothing; print what would happen to each file (errors do not end a dry run)");
  update->add_flag("--verify", command.Verify,
                   "read each output back and compare it with what was written; a mismatch removes the output and "
                   "is an error");
  CLI::Option* report =
      update
          ->add_option(
              "--report", command.Report,
              "append to FILE one JSON line per file, and before each output is named a line that names it (synced "
              "to disk), so that --resume knows every output of a stopped batch")
          ->type_name("FILE");
  CLI::Option* resume =
      update
          ->add_option(
              "--resume", command.Resume,
              "skip the files that report FILE lists as done (rebuilt or copied with the output there and the "
              "source unchanged, not recognised, or an output it was naming when stopped that is on disk with the "
              "size and XXH64 the report gives) or as outputs, and append to it; sources it does not list are "
              "passed over when they have an output of their own")
          ->type_name("FILE");
  report->excludes(resume);
  CLI::Option* progress = update->add_flag_function(
      "--progress", [&command](std::int64_t) { command.Progress = 1; },
      "show progress on standard error even when it is not a terminal");
  CLI::Option* noProgress = update->add_flag_function(
      "--no-progress", [&command](std::int64_t) { command.Progress = 0; }, "never show progress");
  progress->excludes(noProgress);
  update->add_flag("-q,--quiet", command.Quiet, "print no status lines; errors are still printed");
  update->add_flag("--always-new", command.AlwaysNew,
                   "with -r or --files-from, write a new numbered output for every source found, also for one "
                   "that has an output of its own (by default it is passed over)");
  CLI::Option* keepGoing = update->add_flag(
      "--keep-going", command.KeepGoing,
      "go on with the next file after an error, also for files named on the command line (files reached through a "
      "folder with -r or through --files-from always go on)");
  CLI::Option* noKeepGoing =
      update->add_flag("--no-keep-going", command.NoKeepGoing,
                       "let an error end the batch also for files reached through a folder or a list");
  keepGoing->excludes(noKeepGoing);
  update
      ->add_option("--stop-after", command.StopAfter,
                   "stop taking new files once the batch has run for DURATION (90s, 15m, 2h, 1h30m) and end as "
                   "after Ctrl-C, with status 124")
      ->type_name("DURATION")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return ParseDuration(text) ? std::string()
                                       : "Value " + text + " is no duration: a number followed by s, m, h or d";
          },
          "", "DURATION"));
  update->add_flag("--no-space-check", command.NoSpaceCheck,
                   "start even when the free space of an output file system is less than the sources to update "
                   "there");
  update
      ->add_option("--base", command.Base,
                   "the names in the --files-from list are relative to DIR; with --output-dir an absolute name "
                   "must lie below DIR, and its path below DIR is kept below the output folder")
      ->type_name("DIR");
  update->get_option("--dry-run")->excludes(report)->excludes(resume);
  return update;
}

std::optional<double> ParseDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double seconds = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits || at - digits > 9) return std::nullopt;
    const double number = std::stod(text.substr(digits, at - digits));
    if (at == text.size()) {
      if (digits != 0) return std::nullopt; // "1h30" is unclear: the last number needs its unit too
      return number;
    }
    switch (text[at++]) {
    case 's':
      seconds += number;
      break;
    case 'm':
      seconds += number * 60;
      break;
    case 'h':
      seconds += number * 3600;
      break;
    case 'd':
      seconds += number * 86400;
      break;
    default:
      return std::nullopt;
    }
  }
  return seconds;
}

namespace {

namespace fs = std::filesystem;

std::string Files(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// Clears the temporary files that dead runs left in the folders the batch writes into or passes over, also when
// it has nothing to write there (a resume, sources up to date).
void RemoveLeftovers(const std::vector<TSource>& sources, const std::vector<std::filesystem::path>& walked) {
  std::set<std::filesystem::path> folders(walked.begin(), walked.end());
  for (const TSource& source : sources)
    folders.insert(source.OutputFolder.empty() ? source.Path.parent_path() : source.OutputFolder);
  for (const std::filesystem::path& folder : folders) plat::RemoveLeftoverTemporaries(folder.empty() ? "." : folder);
}

void Step(const TUpdateCommand& command, const char* step, const fs::path& output) {
  if (command.BatchStep) command.BatchStep(step, output);
}

// "1.5 MB": a size as a person reads it, in the units df -H uses.
std::string Bytes(std::uint64_t bytes) {
  const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

// An argument as the system's shell takes it back: a POSIX shell, or on Windows cmd.exe and PowerShell.
std::string ShellWord(const std::string& word) {
#ifdef _WIN32
  if (!word.empty() && word.find_first_of(" \t&|<>^()\"%!;,='`$@{}") == std::string::npos) return word;
  std::string quoted = "\"";
  for (const char c : word) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return quoted + "\"";
#else
  if (!word.empty() &&
      word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./=:,+-@%") ==
          std::string::npos)
    return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
#endif
}

// The command that goes on with a stopped batch: the same one, with --resume REPORT in place of --report REPORT.
// Empty when there is no report to resume from.
std::string GoOnCommand(const TUpdateCommand& command) {
  if (command.Report.empty() && command.Resume.empty()) return {};
  std::string line = "qv3";
  const std::vector<std::string>& args = command.CommandLine;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--report" && i + 1 < args.size()) {
      line += " --resume " + ShellWord(args[++i]);
    } else if (args[i].rfind("--report=", 0) == 0) {
      line += " --resume " + ShellWord(args[i].substr(9));
    } else {
      line += " " + ShellWord(args[i]);
    }
  }
  if (args.empty())
    line += " update ... --resume " + ShellWord(command.Report.empty() ? command.Resume : command.Report);
  return line;
}

// What a stopped batch says about going on.
void SayHowToGoOn(const TUpdateCommand& command, std::ostream& err) {
  const std::string goOn = GoOnCommand(command);
  if (!goOn.empty())
    err << "qv3: to go on: " << goOn << '\n';
  else if (command.Recursive)
    err << "qv3: to go on, run the same command again: -r passes over the sources whose outputs are up to date\n";
  else
    err << "qv3: no report was kept: a new run updates every file again (--report FILE lets --resume go on)\n";
}

// A listed name's place below the output folder: its own folders, relative to --base when it is absolute. Raises
// std::runtime_error, naming it, when it has none.
fs::path PlaceBelowOutput(const fs::path& listed, const TUpdateCommand& command) {
  fs::path relative = listed;
  if (listed.is_absolute() || listed.has_root_name()) {
    if (command.Base.empty())
      throw std::runtime_error("\"" + plat::PathToUtf8(listed) +
                               "\" in the list is an absolute name: with --output-dir, --base DIR says which part "
                               "of it to keep below the output folder");
    const fs::path base = plat::Utf8ToPath(command.Base).lexically_normal();
    relative = listed.lexically_normal().lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..")
      throw std::runtime_error("\"" + plat::PathToUtf8(listed) + "\" in the list is not below --base \"" +
                               command.Base + "\"");
  }
  relative = relative.lexically_normal();
  if (!relative.empty() && *relative.begin() == "..")
    throw std::runtime_error("\"" + plat::PathToUtf8(listed) +
                             "\" in the list leaves the output folder (..): it is not updated");
  return relative;
}

// The names of the batch: the command line's, then the list's (relative to --base when there is one). given: the
// names as given.
std::vector<fs::path> BatchNames(const TUpdateCommand& command, std::vector<fs::path>& given) {
  given = WithListedFiles(command);
  std::vector<fs::path> names = given;
  if (!command.Base.empty())
    for (std::size_t i = command.Args.size(); i < names.size(); ++i)
      if (names[i].is_relative()) names[i] = plat::Utf8ToPath(command.Base) / names[i];
  return names;
}

// With --output-dir, a source of the list keeps the folders of its listed name below the output folder (and one
// found below a listed folder, the listed folder's own).
void KeepListedFolders(std::vector<TSource>& sources, const std::vector<fs::path>& names,
                       const std::vector<fs::path>& given, const TUpdateCommand& command) {
  if (command.OutputDir.empty()) return;
  const fs::path out = plat::Utf8ToPath(command.OutputDir);
  for (TSource& source : sources) {
    if (source.Arg < command.Args.size() || source.Arg >= names.size() || !source.Error.empty()) continue;
    try {
      const fs::path place = PlaceBelowOutput(given[source.Arg], command);
      if (source.Path != names[source.Arg]) { // found below a listed folder
        const fs::path below = source.OutputFolder.lexically_relative(out);
        source.OutputFolder = (out / place / below).lexically_normal();
      } else {
        source.OutputFolder = place.has_parent_path() ? out / place.parent_path() : out;
      }
    } catch (const std::exception& e) {
      source.Error = e.what();
    }
  }
}

// The folder an output of source goes to, as it is now or the nearest one above it that exists.
fs::path ExistingOutputFolder(const TSource& source) {
  fs::path folder = source.OutputFolder.empty() ? source.Path.parent_path() : source.OutputFolder;
  if (folder.empty()) folder = ".";
  std::error_code error;
  folder = fs::absolute(folder, error);
  while (!fs::exists(folder, error) && folder.has_parent_path() && folder.parent_path() != folder)
    folder = folder.parent_path();
  return folder;
}

// An identity of the file system that holds folder: the same for two folders of one.
std::string FileSystemOf(const fs::path& folder) {
#ifndef _WIN32
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return std::to_string(static_cast<unsigned long long>(info.st_dev));
#endif
  return plat::PathToUtf8(folder.root_path());
}

// Refuses, before anything is written, a batch whose sources to update on a file system are larger than its free
// space: the outputs are about as large as their sources.
void CheckRoom(const std::vector<TSource>& sources) {
  struct TNeed {
    fs::path Folder;
    std::uint64_t Bytes = 0;
  };
  std::map<fs::path, std::string> systemOf; // by folder: the folders of an archive are few, the files many
  std::map<std::string, TNeed> needs;
  for (const TSource& source : sources) {
    if (!source.Error.empty()) continue;
    const fs::path key = source.OutputFolder.empty() ? source.Path.parent_path() : source.OutputFolder;
    auto found = systemOf.find(key);
    if (found == systemOf.end()) {
      const fs::path folder = ExistingOutputFolder(source);
      found = systemOf.emplace(key, FileSystemOf(folder)).first;
      needs.try_emplace(found->second, TNeed{folder, 0});
    }
    needs[found->second].Bytes += source.Size;
  }
  for (const auto& [system, need] : needs) {
    std::error_code error;
    const fs::space_info space = fs::space(need.Folder, error);
    if (error) continue; // a file system that cannot tell: the writes will
    if (need.Bytes > space.available)
      throw std::runtime_error("the outputs need about " + Bytes(need.Bytes) + " on the file system of \"" +
                               plat::PathToUtf8(need.Folder) + "\", which has " + Bytes(space.available) +
                               " free: nothing was written (make room, or --no-space-check to start all the same)");
  }
}

// True when the output of source failed for want of room: less is free where it goes than it needs.
bool OutOfRoom(const TSource& source, std::uint64_t& available) {
  std::error_code error;
  const fs::space_info space = fs::space(ExistingOutputFolder(source), error);
  if (error) return false;
  available = space.available;
  return space.available < source.Size + (std::uint64_t{1} << 20);
}

// Output names chosen by the batch and not given yet.
using TTaken = std::unordered_set<fs::path::string_type>;

// A group of files whose outputs are named together, in the order of the files.
//
// The order of the group's writes, which keeps every promise of one file at a time:
//  1. each output was written to a file without a name (or under a temporary name) and handed to the system; a
//     large one was synced by its worker;
//  2. the names are chosen in file order (the first free number, past those the group takes itself), and the
//     report gets their naming lines, handed to the system;
//  3. the outputs' bytes are made durable: one syncfs per output file system (or one fsync per output where the
//     group has only a few there, or the system has no syncfs);
//  4. the report is synced: its naming lines are on disk before any name is given;
//  5. the names are given in file order (linkat, or rename without replacing); a name that someone took meanwhile
//     moves the output to the next free number, with a naming line of its own synced before it;
//  6. each folder that got a name is synced once;
//  7. only then, in file order, each output is verified (--verify), gets its outcome line and its status line, and
//     counts as done.
// Steps 3 and 4 of a group run on a thread of their own while the group before it goes through steps 5 to 7: the
// names of both are kept apart (a name chosen stays taken until its group is named), and the names are still
// given in the order of the files, group after group.
// A kill at any moment leaves unnamed files, which vanish, and naming lines for outputs that may be missing, which
// --resume checks against the disk. A power loss keeps no name whose bytes or naming line could be lost.
class TGroup {
public:
  struct TMember {
    TPrepared File;
    bool Named = false;
  };

  TGroup(const TUpdateCommand& command, const TUpdateOptions& options, const std::vector<TSource>& sources,
         TReportWriter* report)
      : FCommand(command), FOptions(options), FSources(sources), FReport(report) {}

  std::vector<TMember> Members;

  bool Empty() const noexcept { return Members.empty(); }
  void Add(TPrepared prepared) {
    if (prepared.Update.File && !prepared.Update.Synced) FUnsynced += prepared.Update.Result.Stream.BytesWritten;
    Members.push_back({std::move(prepared), false});
  }
  bool Full(std::size_t maxFiles) const noexcept { return Members.size() >= maxFiles || FUnsynced >= GroupBytes; }

  // Step 2: chooses the names, past those taken (by this group and the one before it, not named yet), and writes
  // their naming lines. Then starts steps 3 and 4 on a thread of their own, so that the group before this one is
  // named meanwhile.
  void Choose(TTaken& taken) {
    for (TMember& m : Members) {
      TPreparedUpdate& update = m.File.Update;
      if (m.File.Dropped || !update.Result.Error.empty() || !update.Result.Updated) continue;
      if (!update.File) { // a dry run
        NameOutput(update, FOptions);
        continue;
      }
      // The worker found the first free number; the names taken since are those of this batch, known here, or
      // someone else's, which the naming finds.
      update.Result.Output = FreeName(update.Base, m.File.FirstFree, taken, false);
      taken.insert(update.Result.Output.native());
      FTaken.push_back(update.Result.Output);
      if (FReport) FReport->WriteNaming(FSources[m.File.Index].Path, update.Result, false);
    }
    if (FTaken.empty()) return;
    if (FReport) FReport->Flush(); // to the system before the file system is synced: it may hold the report too
    FSynced = std::async(std::launch::async, [this] {
      SyncData();
      if (FReport) FReport->Sync();
    });
  }

  // Waits for steps 3 and 4; raises what the report's sync met.
  void WaitSynced() {
    if (FSynced.valid()) FSynced.get();
  }

  // The names this group took, given or not: free again for the groups after it once it is named.
  void Release(TTaken& taken) {
    for (const fs::path& name : FTaken) taken.erase(name.native());
  }

  // Steps 5 and 6, once synced: a member whose naming fails gets its error. With endsBatch, the first member that
  // fails and ends the batch is the last named: the members after it are dropped.
  void Name(const std::vector<bool>& endsBatch, TTaken& taken) {
    std::map<fs::path::string_type, std::vector<TMember*>> folders;
    for (std::size_t i = 0; i < Members.size(); ++i) {
      TMember& m = Members[i];
      TPreparedUpdate& update = m.File.Update;
      if (m.File.Dropped || !update.Result.Error.empty() || !update.File) continue;
      const TSource& source = FSources[m.File.Index];
      try {
        Step(FCommand, "before-naming", update.Result.Output);
        while (!update.File->TryNameNew(update.Result.Output)) {
          // Someone took the name after the test: the next free number, with the same bytes.
          update.Result.Output = FreeName(update.Base, 1, taken, true);
          taken.insert(update.Result.Output.native());
          FTaken.push_back(update.Result.Output);
          if (FReport) FReport->WriteNaming(source.Path, update.Result, true);
          Step(FCommand, "before-naming", update.Result.Output);
        }
        update.File.reset();
        m.Named = true;
        folders[FolderOf(update.Result.Output).native()].push_back(&m);
        if (FOptions.Verify) {
          // Before the next name: a mismatch that ends the batch names nothing after it.
          if (FOptions.AfterWrite) FOptions.AfterWrite(update.Result.Output);
          VerifyOutput(update.Result);
        }
      } catch (const plat::TFileError& e) {
        m.Named = false;
        if (FReport && e.FileName() == plat::Utf8ToPath(FCommand.Report.empty() ? FCommand.Resume : FCommand.Report))
          throw; // the report cannot be written: the batch ends
        update.File.reset();
        update.Result.Error = UpdateErrorMessage(source.Path, e);
      } catch (const std::exception& e) {
        m.Named = false;
        update.File.reset();
        update.Result.Error = UpdateErrorMessage(source.Path, e);
      }
      if (!update.Result.Error.empty() && endsBatch[m.File.Index]) {
        for (std::size_t j = i + 1; j < Members.size(); ++j) Members[j].File.Dropped = true;
        break;
      }
    }
    for (auto& [folder, named] : folders) {
      const int error = plat::SyncFolder(fs::path(folder));
      if (!error) continue;
      for (TMember* m : named) {
        // A name that may not survive is taken back.
        std::error_code ignored;
        fs::remove(m->File.Update.Result.Output, ignored);
        m->Named = false;
        m->File.Update.Result.Error = "Cannot write file \"" + plat::PathToUtf8(m->File.Update.Result.Output) +
                                      "\": " + std::generic_category().message(error);
      }
    }
  }

private:
  static fs::path FolderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

  // The first name from number n on that the batch has not taken, and with onDisk that nothing holds on disk.
  static fs::path FreeName(const fs::path& base, std::int64_t n, const TTaken& taken, bool onDisk) {
    for (;; ++n) {
      fs::path name = OutputName(base, n);
      if (!taken.count(name.native()) && !(onDisk && plat::FileExists(name))) return name;
    }
  }

  // Step 3: the bytes of every output not synced yet on disk.
  void SyncData() {
    std::map<std::uint64_t, std::vector<TMember*>> systems;
    for (TMember& m : Members)
      if (!m.File.Dropped && m.File.Update.File && !m.File.Update.Synced && m.File.Update.Result.Error.empty())
        systems[m.File.Update.File->FileSystemId()].push_back(&m);
    for (auto& [system, members] : systems) {
      // A few files are cheaper to sync one by one than a whole file system, which may hold others' writes.
      int error = system != 0 && members.size() > 2 ? members.front()->File.Update.File->SyncFileSystem() : ENOSYS;
      for (TMember* m : members) {
        TPreparedUpdate& update = m->File.Update;
        try {
          if (error == ENOSYS)
            update.File->Sync();
          else if (error)
            plat::FileError("Cannot write file", update.Result.Output, error);
          else
            update.File->MarkSynced();
          update.Synced = true;
        } catch (const std::exception& e) {
          update.File.reset();
          update.Result.Error = UpdateErrorMessage(FSources[m->File.Index].Path, e);
        }
      }
    }
  }

  const TUpdateCommand& FCommand;
  const TUpdateOptions& FOptions;
  const std::vector<TSource>& FSources;
  TReportWriter* FReport;
  std::uint64_t FUnsynced = 0;
  std::vector<fs::path> FTaken;
  std::future<void> FSynced; // steps 3 and 4; last: waited for before the rest goes
};

// How many files may be open at once, prepared ahead or waiting in a group: well within the open-file limit.
std::size_t OpenFilesBudget() {
  std::size_t budget = 4096;
#ifndef _WIN32
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    budget = std::min<std::size_t>(budget, static_cast<std::size_t>(files.rlim_cur));
#endif
  // The report, the standard streams, the sources being read and the folders being synced need some as well.
  return budget > 128 ? budget - 64 : 32;
}

// Where outputs have named temporary files (no unnamed files on their file system), no more may wait than the
// clean-up of temporaries on a signal keeps track of (64): as many prepared ahead, in the group being gathered and
// in the one being synced.
constexpr std::size_t NamedTemporariesAtOnce = 20;

} // namespace

int RunUpdate(const TUpdateCommand& command, std::ostream& out, std::ostream& err) {
  TBatchSummary summary;
  std::vector<TSource> sources;
  std::unique_ptr<TReportWriter> report;
  std::uint64_t notRecognised = 0, failed = 0, skipped = 0, upToDate = 0;
  std::vector<std::pair<fs::path, TUpdateResult>> completed; // named by the run resumed, no outcome yet
  std::vector<fs::path> failedNames;
  try {
    const std::string& reportFile = command.Resume.empty() ? command.Report : command.Resume;
    // Refused before anything is read or written, whatever the report is: a data file, a FIFO, a device.
    TReportContents done;
    if (!reportFile.empty()) done = ReadReport(reportFile);
    const bool resuming = !command.Resume.empty();
    std::vector<fs::path> given;
    const std::vector<fs::path> names = BatchNames(command, given);
    TWalkOptions walk{
        command.Recursive, plat::Utf8ToPath(command.OutputDir), command.AlwaysNew, command.Args.size(), {}};
    // What the report knows of a source, it decides below; the evidence on disk decides the rest.
    const auto decided = [&](const fs::path& path) {
      const std::string name = plat::PathToUtf8(path);
      return resuming && (done.Files.count(name) > 0 || done.Outputs.count(name) > 0);
    };
    walk.Decided = decided;
    TCollectedSources collected = CollectSources(names, walk);
    sources = std::move(collected.Sources);
    KeepListedFolders(sources, names, given, command);
    upToDate = collected.UpToDate;
    if (!command.DryRun) RemoveLeftovers(sources, collected.OutputFolders);
    // A file of the list, or below a listed folder with an output folder, once it knows where its outputs go, is
    // passed over as a walked one is.
    if (!command.AlwaysNew)
      std::erase_if(sources, [&](const TSource& source) {
        const bool listed = source.Arg >= command.Args.size() && source.Arg < names.size() && source.Error.empty() &&
                            (source.Path == names[source.Arg] || !command.OutputDir.empty());
        if (!listed || decided(source.Path) || !HasOwnOutput(source)) return false;
        ++upToDate;
        return true;
      });
    if (resuming) {
      std::set<std::string> retried; // failed before: taken after all the others
      std::erase_if(sources, [&](const TSource& source) {
        const std::string path = plat::PathToUtf8(source.Path); // as the report has it
        if (done.Outputs.count(path)) {
          if (!command.Quiet)
            err << "qv3: \"" << plat::EscapeControlBytes(path)
                << "\" is an output of the batch being resumed, not a source: passed over\n";
          return true;
        }
        const auto found = done.Files.find(path);
        if (found == done.Files.end()) return false;
        const TReportedFile& last = found->second;
        if (last.Naming || last.Removed) {
          // Killed around the naming, or around a removal: the output is ours when it is there with our bytes;
          // otherwise it is made again.
          if (!OutputMatches(last.Result)) return false;
          completed.emplace_back(source.Path, last.Result);
          completed.back().second.Seconds = 0;
        } else if (!last.Result.Error.empty()) {
          retried.insert(path);
          return false;
        } else if (!last.Result.Updated) {
          ++notRecognised; // the earlier run's outcomes count in the exit status of the batch as a whole
        } else if (!StillOwnOutput(source.Path, last.Result)) {
          return false;
        }
        ++skipped;
        return true;
      });
      // A file that failed before is tried again after every other: one damaged file never holds back the rest.
      std::stable_partition(sources.begin(), sources.end(),
                            [&](const TSource& source) { return !retried.count(plat::PathToUtf8(source.Path)); });
    }
    if (!command.DryRun && !command.NoSpaceCheck) CheckRoom(sources);
    if (!reportFile.empty()) report = std::make_unique<TReportWriter>(reportFile);
    for (const auto& [source, result] : completed) report->Write(source, result);
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
  summary.Skipped(skipped + upToDate);
  if (skipped && !command.Quiet)
    err << "qv3: " << Files(skipped) << " already done by \"" << command.Resume << "\", " << sources.size()
        << " to go\n";
  if (upToDate && !command.Quiet)
    err << "qv3: " << Files(upToDate) << " passed over: " << (upToDate == 1 ? "its outputs are" : "their outputs are")
        << " up to date (--always-new writes new ones)\n";

  std::uint64_t totalBytes = 0;
  for (const TSource& source : sources) totalBytes += source.Size;
  const bool showProgress = command.Progress == 1 || (command.Progress == -1 && IsTerminal(2));
  TProgress progress(err, showProgress, sources.size(), totalBytes);
  const bool stdoutTerminal = IsTerminal(1);
  const bool sharedTerminal = showProgress && stdoutTerminal;

  // Files named on the command line end the batch at their first error, unless --keep-going; files reached through
  // a folder or a list go on past theirs, unless --no-keep-going. A dry run reports every file, errors included.
  std::vector<bool> endsBatch(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const TSource& source = sources[i];
    const bool named = source.Arg < command.Args.size() && source.Path == plat::Utf8ToPath(command.Args[source.Arg]);
    endsBatch[i] = !command.DryRun && !command.KeepGoing && (command.NoKeepGoing || named);
  }
  const bool archive = command.Recursive || !command.FilesFrom.empty();

  // The first SIGINT or SIGTERM stops an archive's batch as --stop-after does: no new file starts, the files being
  // prepared are dropped unnamed, those prepared are named, and the batch says how to go on. A second one ends the
  // process at once (the named temporary files removed), as it does for files named one by one.
  std::atomic<int> stopSignal{0};
  struct TStopSignals {
    explicit TStopSignals(std::atomic<int>* flag) { plat::DeferFirstStopSignal(flag); }
    ~TStopSignals() { plat::DeferFirstStopSignal(nullptr); }
  } stopSignals(archive ? &stopSignal : nullptr);
  const std::optional<double> stopAfter = ParseDuration(command.StopAfter);
  const auto started = std::chrono::steady_clock::now();
  const auto stopAt = stopAfter ? started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(*stopAfter))
                                : std::chrono::steady_clock::time_point::max();

  TUpdateOptions options = OptionsFor(command);
  options.SyncDeferredBelow = GroupedBelow;
  const unsigned jobs = command.Jobs ? command.Jobs : DefaultJobs();
  const std::vector<std::size_t> waitsFor = EarlierProducers(sources);
  int stoppedWith = 0;       // the exit status of a stop before the end
  bool endedByError = false; // a failure ended the batch
  std::string roomMessage;   // why a full disk stopped the batch
  try {
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(sources.size(), 1)));
    // The workers prepare the next group while one is named: the window holds a group and the files in flight.
    const std::size_t budget = OpenFilesBudget();
    const std::size_t window =
        std::min(std::clamp<std::size_t>(2 * std::size_t{threads}, 2, 256) + GroupFiles, budget / 2);
    // Until the first output tells whether its file system has unnamed files, as few as named temporaries allow.
    std::size_t groupLimit = std::min(NamedTemporariesAtOnce, budget - window);
    bool widened = false;
    TScheduler scheduler(sources, options, threads, std::min(window, NamedTemporariesAtOnce), endsBatch, waitsFor, [&] {
      return stopSignal.load(std::memory_order_relaxed) != 0 || std::chrono::steady_clock::now() >= stopAt;
    });
    bool ended = false;
    bool stopping = false;
    const auto stop = [&](int status) {
      if (stopping) return;
      stopping = true;
      stoppedWith = status;
      scheduler.Stop();
    };
    TTaken taken; // names chosen and not given yet
    // Steps 5 to 7 of a synced group: false when the batch ends with it.
    bool lostOutput = false;
    const auto finish = [&](TGroup& group) {
      group.WaitSynced();
      group.Name(endsBatch, taken);
      bool goOn = true;
      for (TGroup::TMember& m : group.Members) {
        const TSource& source = sources[m.File.Index];
        TPreparedUpdate& prepared = m.File.Update;
        TUpdateResult& result = prepared.Result;
        if (m.File.Dropped) continue; // not handled: a resumed batch takes it
        if (result.Error.empty() && result.Updated && !command.DryRun) Step(command, "after-naming", result.Output);
        std::uint64_t available = 0;
        if (!result.Error.empty() && !command.DryRun && !endsBatch[m.File.Index] && OutOfRoom(source, available)) {
          // A full disk stops the batch as a signal does: the file is not failed, a resumed batch takes it.
          if (roomMessage.empty()) {
            std::uint64_t left = 0;
            for (std::size_t i = m.File.Index; i < sources.size(); ++i) left += sources[i].Size;
            roomMessage = "the disk is full where \"" + plat::PathToUtf8(source.Path) + "\" was to go (" +
                          Bytes(available) + " free): about " + Bytes(left > available ? left - available : 0) +
                          " more are needed for the files left";
            progress.Clear();
            out << std::flush;
            err << "qv3: " << result.Error << '\n';
          }
          stop(ExitError);
          for (TGroup::TMember& later : group.Members)
            if (&later > &m && !later.Named) later.File.Dropped = true;
          goOn = false;
          continue;
        }
        if (report) {
          // Handed to the system with the group's last line: an outcome line lost to a kill is rebuilt by
          // --resume from the naming line and the disk.
          report->Write(source.Path, result, command.BatchStep != nullptr);
          Step(command, "after-report", result.Output);
        }
        if (sharedTerminal) progress.Clear();
        summary.Add(result, !result.Error.empty());
        if (!result.Error.empty()) {
          ++failed;
          failedNames.push_back(source.Path);
          progress.Clear();  // the progress line shares standard error
          out << std::flush; // the status lines before it first, where both streams go to one place
          err << "qv3: " << result.Error << '\n' << std::flush;
          // What the later files prepared meanwhile is thrown away with the scheduler: as with one job, nothing
          // after the error is named.
          if (endsBatch[m.File.Index]) {
            endedByError = true;
            goOn = false;
            break;
          }
        } else {
          if (!result.Updated) ++notRecognised;
          if (!command.Quiet) out << StatusLine(source.Path, result, command.DryRun) << '\n';
          // On a terminal, each line as it comes: the progress line drawn after it must find it there.
          if (stdoutTerminal) out << std::flush;
          if (!result.Updated) {
            progress.Clear();
            out << std::flush;
            err << NotRecognisedMessage(source.Path, result, command.Recursive) << '\n' << std::flush;
          }
        }
        if (!out) { // the status lines are lost: reported by the caller, and the batch ends
          lostOutput = true;
          return false;
        }
        progress.FileDone(source.Size);
      }
      group.Release(taken);
      // The group's lines leave together, within a fraction of a second of their naming.
      if (report) report->Flush();
      out << std::flush;
      if (!out) lostOutput = true;
      if (!group.Members.empty()) scheduler.Named(group.Members.back().File.Index + 1);
      return goOn && !lostOutput;
    };
    // A group is synced while the one before it is named: the disk's flush and the naming overlap.
    std::unique_ptr<TGroup> pending;
    while (!ended) {
      auto group = std::make_unique<TGroup>(command, options, sources, report.get());
      auto groupStart = std::chrono::steady_clock::time_point::max();
      for (;;) {
        if (const int signal = stopSignal.load())
          stop(signal == SIGTERM ? ExitTerminated : ExitInterrupted);
        else if (std::chrono::steady_clock::now() >= stopAt)
          stop(ExitTimeUp);
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = std::min({now + StopPoll, groupStart == std::chrono::steady_clock::time_point::max()
                                                            ? now + StopPoll
                                                            : groupStart + GroupTime});
        TPrepared next;
        const TScheduler::TWait wait = scheduler.Next(deadline, next);
        if (wait == TScheduler::TWait::End) {
          ended = true;
          break;
        }
        // Nothing to take now: the group before goes on to its names.
        if (wait != TScheduler::TWait::Ready && group->Empty() && pending) break;
        if (wait == TScheduler::TWait::Blocked && !group->Empty()) break;
        if (wait != TScheduler::TWait::Ready) {
          if (!group->Empty() && std::chrono::steady_clock::now() >= groupStart + GroupTime) break;
          if (wait == TScheduler::TWait::Blocked) { // nothing to name: what it waits for is named
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          continue;
        }
        if (group->Empty()) groupStart = std::chrono::steady_clock::now();
        if (!widened && next.Update.File) {
          widened = true;
          if (next.Update.File->Unnamed()) {
            groupLimit = std::min(GroupFiles, budget - window);
            scheduler.SetWindow(window);
          }
        }
        const bool fails = !next.Update.Result.Error.empty() && endsBatch[next.Index];
        group->Add(std::move(next));
        if (fails) {
          ended = true;
          break;
        }
        if (group->Full(groupLimit) || std::chrono::steady_clock::now() >= groupStart + GroupTime) break;
      }
      if (!group->Empty()) group->Choose(taken);
      if (pending && !finish(*pending)) {
        pending.reset();
        group.reset(); // its naming lines stand for outputs that --resume finds missing
        break;
      }
      pending.reset();
      if (!group->Empty()) pending = std::move(group);
    }
    if (pending) finish(*pending);
    pending.reset();
    // A signal that came while the last files were named stopped nothing, and still says the batch was stopped.
    if (const int signal = stopSignal.load(); signal && !stoppedWith)
      stoppedWith = signal == SIGTERM ? ExitTerminated : ExitInterrupted;
    if (lostOutput) return ExitError;
  } catch (const std::exception& e) {
    progress.Finish();
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
  progress.Finish();
  // What went wrong and how to go on come before the summary, which ends the batch's words.
  if (!failedNames.empty() && sources.size() > 1 && !endedByError) {
    std::string line = "qv3: " + Files(failedNames.size()) + " failed:";
    constexpr std::size_t shown = 20;
    for (std::size_t i = 0; i < failedNames.size() && i < shown; ++i)
      line += (i ? ", \"" : " \"") + plat::EscapeControlBytes(plat::PathToUtf8(failedNames[i])) + "\"";
    if (failedNames.size() > shown) line += " and " + std::to_string(failedNames.size() - shown) + " more";
    err << line << '\n';
  }
  const std::string goOn = GoOnCommand(command);
  int status = failed ? ExitError : notRecognised ? ExitSomeNotRecognised : ExitAllUpdated;
  if (!roomMessage.empty()) {
    err << "qv3: stopped: " << roomMessage << '\n';
    SayHowToGoOn(command, err);
    status = ExitError;
  } else if (stoppedWith) {
    err << "qv3: stopped "
        << (stoppedWith == ExitTimeUp       ? "by --stop-after"
            : stoppedWith == ExitTerminated ? "by SIGTERM"
                                            : "by Ctrl-C (SIGINT)")
        << ": no further file was started, and none was left half-named\n";
    SayHowToGoOn(command, err);
    status = stoppedWith;
  } else if (endedByError && sources.size() > 1) {
    err << "qv3: the error ended the batch; "
        << (!goOn.empty()       ? "to go on: " + goOn + " (--keep-going goes on past errors)"
            : command.Recursive ? std::string("to go on, run the same command again (-r passes over the sources "
                                              "done; --keep-going goes on past errors)")
                                : std::string("--keep-going goes on past errors"))
        << '\n';
  }
  summary.Write(err, sources.size(), command.Quiet, command.DryRun);
  return status;
}

} // namespace qv3
