#include "cli/UpdateCommand.h"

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

#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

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

// The first half of a file's update, on a worker: read, rebuilt and written to an output without a name.
TPreparedUpdate Prepare(const TSource& source, const TUpdateCommand& command) {
  TPreparedUpdate prepared;
  if (!source.Error.empty()) {
    prepared.Result.Error = source.Error;
    return prepared;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    prepared = PrepareUpdate(source, OptionsFor(command));
  } catch (const std::exception& e) {
    prepared = TPreparedUpdate();
    prepared.Result.BytesRead = source.Size;
    prepared.Result.Error = UpdateErrorMessage(source.Path, e);
  }
  prepared.Result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return prepared;
}

// Prepares the files on a number of threads and hands them over in the order of the files, for their outputs to be
// named in that order: every output gets the name it gets with one thread. Only a bounded number of prepared files
// wait for their turn (each holds an open output). A failure, when the batch stops at one, starts no further file;
// the files before it still come.
class TScheduler {
public:
  TScheduler(const std::vector<TSource>& sources, const TUpdateCommand& command, unsigned jobs, bool stopOnError)
      : FSources(sources), FCommand(command), FStopOnError(stopOnError),
        FWindow(std::clamp<std::size_t>(2 * std::size_t{jobs}, 2, 256)) {
    for (unsigned i = 0; i < jobs; ++i) FThreads.emplace_back([this] { Work(); });
  }
  // Waits for the files being prepared; what was prepared and not handed over is thrown away, never named.
  ~TScheduler() {
    {
      std::lock_guard lock(FMutex);
      FStopped = true;
      FCancelled = true;
    }
    FChanged.notify_all();
    for (std::thread& thread : FThreads) thread.join();
  }
  TScheduler(const TScheduler&) = delete;
  TScheduler& operator=(const TScheduler&) = delete;

  // The next file in order; nullopt when no further file was started.
  std::optional<std::pair<std::size_t, TPreparedUpdate>> Next() {
    std::unique_lock lock(FMutex);
    for (;;) {
      const auto found = FDone.find(FHanded);
      if (found != FDone.end()) {
        std::pair<std::size_t, TPreparedUpdate> next{FHanded, std::move(found->second)};
        FDone.erase(found);
        ++FHanded;
        FChanged.notify_all();
        return next;
      }
      if (FHanded >= FNext && (FStopped || FNext >= FSources.size())) return std::nullopt;
      FChanged.wait(lock);
    }
  }

private:
  void Work() {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(FMutex);
        FChanged.wait(lock, [&] { return FStopped || FNext >= FSources.size() || FNext < FHanded + FWindow; });
        if (FStopped || FNext >= FSources.size()) return;
        index = FNext++;
      }
      TPreparedUpdate prepared = Prepare(FSources[index], FCommand);
      {
        std::lock_guard lock(FMutex);
        if (FCancelled) return;
        if (FStopOnError && !prepared.Result.Error.empty()) FStopped = true;
        FDone.emplace(index, std::move(prepared));
      }
      FChanged.notify_all();
    }
  }

  const std::vector<TSource>& FSources;
  const TUpdateCommand& FCommand;
  const bool FStopOnError;
  const std::size_t FWindow;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::size_t FNext = 0;   // the next file to start
  std::size_t FHanded = 0; // the next file to hand over
  bool FStopped = false;   // no further file starts
  bool FCancelled = false; // the caller has gone: prepared files are dropped
  std::map<std::size_t, TPreparedUpdate> FDone;
  std::vector<std::thread> FThreads;
};

unsigned DefaultJobs() { return plat::TCoreClaim::Cores(); }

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
                   "STEM.QV3) are never taken; a source whose outputs are there and not older is passed over "
                   "(see --always-new)");
  update->add_option("-j,--jobs", command.Jobs, "update N files at once (default: one per processor)")
      ->type_name("N")
      ->check(WholeNumberIn(1, 1024));
  update
      ->add_option("-o,--output-dir", command.OutputDir,
                   "write the outputs below DIR instead of beside their sources, keeping the folder tree below "
                   "each folder named with -r")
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
              "skip the files that report FILE lists as done (any outcome but failed, and an output it was "
              "naming when stopped that is on disk with the size and Adler-32 the report gives) or as outputs, and "
              "append to it")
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
                   "with -r, write a new numbered output for every source found, also for one whose outputs are up "
                   "to date (by default -r passes over a source when an output of it is there and not older)");
  update->add_flag("--keep-going", command.KeepGoing, "go on with the next file after an error");
  update->get_option("--dry-run")->excludes(report)->excludes(resume);
  return update;
}

namespace {

std::string Files(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// Clears the temporary files that dead runs left in the folders the batch writes into or passes over, also when
// it has nothing to write there (a resume, sources up to date).
void RemoveLeftovers(const std::vector<TSource>& sources, const std::vector<std::filesystem::path>& walked) {
  std::set<std::filesystem::path> folders(walked.begin(), walked.end());
  for (const TSource& source : sources)
    folders.insert(source.OutputFolder.empty() ? source.Path.parent_path() : source.OutputFolder);
  for (const std::filesystem::path& folder : folders) plat::RemoveLeftoverTemporaries(folder.empty() ? "." : folder);
}

void Step(const TUpdateCommand& command, const char* step, const std::filesystem::path& output) {
  if (command.BatchStep) command.BatchStep(step, output);
}

} // namespace

int RunUpdate(const TUpdateCommand& command, std::ostream& out, std::ostream& err) {
  TBatchSummary summary;
  std::vector<TSource> sources;
  std::unique_ptr<TReportWriter> report;
  std::uint64_t notRecognised = 0, failed = 0, skipped = 0, upToDate = 0;
  std::vector<std::pair<std::filesystem::path, TUpdateResult>> completed; // named by the run resumed, no outcome yet
  try {
    const std::string& reportFile = command.Resume.empty() ? command.Report : command.Resume;
    // Refused before anything is read or written, whatever the report is: a data file, a FIFO, a device.
    TReportContents done;
    if (!reportFile.empty()) done = ReadReport(reportFile);
    TCollectedSources collected =
        CollectSources(WithListedFiles(command), {command.Recursive, plat::Utf8ToPath(command.OutputDir),
                                                  command.AlwaysNew || !command.Resume.empty()});
    sources = std::move(collected.Sources);
    upToDate = collected.UpToDate;
    if (!command.DryRun) RemoveLeftovers(sources, collected.OutputFolders);
    if (!command.Resume.empty()) {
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
        if (last.Naming) {
          // Killed around the naming: the output is ours when it is there with our bytes; otherwise it is redone.
          if (!OutputMatches(last.Result)) return false;
          completed.emplace_back(source.Path, last.Result);
          completed.back().second.Seconds = 0;
        } else if (!last.Result.Error.empty()) {
          return false;
        } else if (!last.Result.Updated) {
          ++notRecognised; // the earlier run's outcomes count in the exit status of the batch as a whole
        }
        ++skipped;
        return true;
      });
    }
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
  const bool sharedTerminal = showProgress && IsTerminal(1);

  // A dry run reports every file, errors included.
  const bool stopOnError = !command.KeepGoing && !command.DryRun;
  const unsigned jobs = command.Jobs ? command.Jobs : DefaultJobs();
  try {
    TScheduler scheduler(sources, command, std::min<std::size_t>(jobs, std::max<std::size_t>(sources.size(), 1)),
                         stopOnError);
    while (auto next = scheduler.Next()) {
      const TSource& source = sources[next->first];
      TPreparedUpdate& prepared = next->second;
      TUpdateResult& result = prepared.Result;
      if (result.Error.empty()) {
        // The report's naming line goes before the name: a failure to write it ends the batch.
        std::exception_ptr reportFailure;
        try {
          NameOutput(prepared, OptionsFor(command), [&](const TUpdateResult& naming) {
            try {
              if (report) report->WriteNaming(source.Path, naming);
            } catch (...) {
              reportFailure = std::current_exception();
              throw;
            }
            Step(command, "before-naming", naming.Output);
          });
        } catch (const std::exception& e) {
          if (reportFailure) std::rethrow_exception(reportFailure);
          result.Error = UpdateErrorMessage(source.Path, e);
        }
        if (result.Error.empty() && prepared.Result.Updated && !command.DryRun)
          Step(command, "after-naming", result.Output);
      }
      if (report) {
        report->Write(source.Path, result);
        Step(command, "after-report", result.Output);
      }
      if (sharedTerminal) progress.Clear();
      summary.Add(result, !result.Error.empty());
      if (!result.Error.empty()) {
        ++failed;
        progress.Clear(); // the progress line shares standard error
        err << "qv3: " << result.Error << '\n' << std::flush;
        // What the later files prepared meanwhile is thrown away with the scheduler: as with one job, nothing
        // after the error is named.
        if (stopOnError) break;
      } else {
        if (!result.Updated) ++notRecognised;
        if (!command.Quiet) out << StatusLine(source.Path, result, command.DryRun) << '\n' << std::flush;
        if (!result.Updated) {
          progress.Clear();
          err << NotRecognisedMessage(source.Path, result, command.Recursive) << '\n' << std::flush;
        }
      }
      if (!out) return ExitError; // the status lines are lost: reported by the caller, and the batch ends
      progress.FileDone(source.Size);
    }
  } catch (const std::exception& e) {
    progress.Finish();
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
  progress.Finish();
  summary.Write(err, sources.size(), command.Quiet, command.DryRun);
  if (failed) return ExitError;
  return notRecognised ? ExitSomeNotRecognised : ExitAllUpdated;
}

} // namespace qv3
