#include "cli/UpdateCommand.h"

#include "cli/ExitCodes.h"
#include "cli/FilesFrom.h"
#include "cli/HelpFormatter.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/Summary.h"
#include "cli/Walk.h"
#include "dataset/QVHeaderU.h"
#include "platform/Errors.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

namespace qv3 {

namespace {

struct TOutcome {
  TUpdateResult Result;
  double Seconds = 0;
  std::string Error; // set when the file failed
};

TOutcome UpdateOne(const TSource& source, const TUpdateCommand& command) {
  TUpdateOptions options;
  options.OutputFolder = source.OutputFolder;
  options.DryRun = command.DryRun;
  options.Verify = command.Verify;
  options.CompressedSources = true;
  options.AfterWrite = command.AfterWrite;
  TOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  try {
    outcome.Result = UpdateDataFile(source.Path, options);
  } catch (const std::exception& e) {
    outcome.Result.Action = TUpdateAction::Failed;
    outcome.Result.BytesRead = source.Size;
    outcome.Error = UpdateErrorMessage(source.Path, e);
  }
  outcome.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

// Runs the files on a number of threads and hands their outcomes over in the order of the files. A failure (when
// the batch stops at one) starts no further file; the files already started still finish and are handed over.
class TScheduler {
public:
  TScheduler(const std::vector<TSource>& sources, const TUpdateCommand& command, unsigned jobs, bool stopOnError)
      : FSources(sources), FCommand(command), FStopOnError(stopOnError),
        FWindow(std::max<std::size_t>(4 * std::size_t{jobs}, 16)) {
    for (unsigned i = 0; i < jobs; ++i) FThreads.emplace_back([this] { Work(); });
  }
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

  // The outcome of the next file in order; nullopt when no further file was started.
  std::optional<std::pair<std::size_t, TOutcome>> Next() {
    std::unique_lock lock(FMutex);
    for (;;) {
      const auto found = FDone.find(FHanded);
      if (found != FDone.end()) {
        std::pair<std::size_t, TOutcome> next{FHanded, std::move(found->second)};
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
        // Keep the outcomes waiting for their turn few: do not run ahead of the oldest unhanded file too far.
        FChanged.wait(lock, [&] { return FStopped || FNext >= FSources.size() || FNext < FHanded + FWindow; });
        if (FStopped || FNext >= FSources.size()) return;
        index = FNext++;
      }
      TOutcome outcome = UpdateOne(FSources[index], FCommand);
      {
        std::lock_guard lock(FMutex);
        if (FCancelled) return;
        if (FStopOnError && !outcome.Error.empty()) FStopped = true;
        FDone.emplace(index, std::move(outcome));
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
  bool FCancelled = false; // the caller has gone: outcomes are dropped
  std::map<std::size_t, TOutcome> FDone;
  std::vector<std::thread> FThreads;
};

unsigned DefaultJobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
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
                   "take every *.QV3 file (any letter case) in the folders named and below, in sorted order; "
                   "links to folders are not followed");
  update->add_option("-j,--jobs", command.Jobs, "update N files at once (default: one per processor)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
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
      update->add_option("--report", command.Report, "append one JSON line per file to FILE, flushed file by file")
          ->type_name("FILE");
  CLI::Option* resume =
      update
          ->add_option(
              "--resume", command.Resume,
              "skip the files that report FILE lists as done (any outcome but failed) or as outputs, and append "
              "to it")
          ->type_name("FILE");
  report->excludes(resume);
  CLI::Option* progress = update->add_flag_function(
      "--progress", [&command](std::int64_t) { command.Progress = 1; },
      "show progress on standard error even when it is not a terminal");
  CLI::Option* noProgress = update->add_flag_function(
      "--no-progress", [&command](std::int64_t) { command.Progress = 0; }, "never show progress");
  progress->excludes(noProgress);
  update->add_flag("-q,--quiet", command.Quiet, "print no status lines; errors are still printed");
  update->add_flag("--keep-going", command.KeepGoing, "go on with the next file after an error");
  update->get_option("--dry-run")->excludes(report)->excludes(resume);
  return update;
}

int RunUpdate(const TUpdateCommand& command, std::ostream& out, std::ostream& err) {
  TBatchSummary summary;
  std::vector<TSource> sources;
  std::unique_ptr<TReportWriter> report;
  std::uint64_t notRecognised = 0, updated = 0, failed = 0, skipped = 0;
  try {
    sources = CollectSources(WithListedFiles(command), command.Recursive, command.OutputDir);
    const std::string& reportFile = command.Resume.empty() ? command.Report : command.Resume;
    if (!command.Resume.empty()) {
      const TReportContents done = ReadReport(command.Resume);
      std::erase_if(sources, [&](const TSource& source) {
        // The batch being resumed wrote these: they are outputs, not sources.
        if (done.Outputs.count(source.Path)) return true;
        const auto found = done.Actions.find(source.Path);
        if (found == done.Actions.end() || !IsDone(found->second)) return false;
        ++skipped;
        // The earlier run's outcomes count in the exit status of the batch as a whole.
        if (found->second == TUpdateAction::NotRecognised) ++notRecognised;
        return true;
      });
    }
    if (!reportFile.empty()) report = std::make_unique<TReportWriter>(reportFile);
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
  summary.Skipped(skipped);
  if (skipped && !command.Quiet)
    err << "qv3: " << skipped << " file" << (skipped == 1 ? "" : "s") << " already done by \"" << command.Resume
        << "\", " << sources.size() << " to go\n";

  std::uint64_t totalBytes = 0;
  for (const TSource& source : sources) totalBytes += source.Size;
  const bool showProgress = command.Progress == 1 || (command.Progress == -1 && IsTerminal(2));
  TProgress progress(err, showProgress, sources.size(), totalBytes);
  const bool sharedTerminal = showProgress && IsTerminal(1);

  // A dry run reports every file, errors included.
  const bool stopOnError = !command.KeepGoing && !command.DryRun;
  const unsigned jobs = command.Jobs ? command.Jobs : DefaultJobs();
  std::vector<std::string> deferredErrors;
  try {
    TScheduler scheduler(sources, command, std::min<std::size_t>(jobs, std::max<std::size_t>(sources.size(), 1)),
                         stopOnError);
    while (auto next = scheduler.Next()) {
      const TSource& source = sources[next->first];
      const TOutcome& outcome = next->second;
      if (report) report->Write({source.Path, outcome.Result, outcome.Seconds, outcome.Error});
      if (sharedTerminal) progress.Clear();
      if (!outcome.Error.empty()) {
        ++failed;
        const std::string message = "qv3: " + outcome.Error + '\n';
        // Stopping at an error: the files already started get their lines first, then the error.
        if (stopOnError) {
          deferredErrors.push_back(message);
        } else {
          progress.Clear(); // the progress line shares standard error
          err << message << std::flush;
        }
      } else {
        (outcome.Result.Updated ? updated : notRecognised) += 1;
        if (!command.Quiet) out << StatusLine(source.Path, outcome.Result, command.DryRun) << '\n' << std::flush;
        if (!outcome.Result.Updated) {
          progress.Clear();
          err << NotRecognisedMessage(source.Path, outcome.Result, command.Recursive) << '\n' << std::flush;
        }
      }
      summary.Add(outcome.Result, !outcome.Error.empty());
      if (!out) return ExitError; // the status lines are lost: reported by the caller, and the batch ends
      progress.FileDone(source.Size);
    }
  } catch (const std::exception& e) {
    progress.Finish();
    for (const std::string& message : deferredErrors) err << message;
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
  progress.Finish();
  for (const std::string& message : deferredErrors) err << message;
  summary.Write(err, sources.size(), command.Quiet, command.DryRun);
  if (failed) return ExitError;
  return notRecognised ? ExitSomeNotRecognised : ExitAllUpdated;
}

} // namespace qv3
