/*
 * Registers the undo subcommand and carries it out in two phases. The first reads the reports into
 * a map of outputs, each with the last line naming it, and a set of sources; the second takes the
 * outputs in name order and removes, keeps or counts as absent each one. An output must pass the
 * source test, the file type test and the size and checksum test, in that order, before its report
 * gets a line and the file goes. An exception in either phase ends the run with ExitError.
 */
#include "cli/UndoCommand.h"

#include "app/UpdateSteps.h"
#include "cli/ExitCodes.h"
#include "cli/Report.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qv3 {

namespace {

namespace fs = std::filesystem;
using plat::PathToUtf8;
using plat::Utf8ToPath;

struct TCandidate {
  std::string Report; // the report whose line names it last
  TReportedFile Line;
};

// Why the file under path is not one undo may remove, as a file: empty when it may. Sets missing when nothing is
// there.
std::string NotRemovable(const fs::path& path, bool& missing) {
  missing = false;
#ifndef _WIN32
  struct stat info {};
  // lstat looks at the link itself, so a dangling symbolic link is kept as a link and not counted
  // as missing. Failures other than ENOENT and ENOTDIR, such as EACCES, give a reason to keep the
  // file.
  if (::lstat(path.c_str(), &info) != 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return missing ? "not there" : "cannot be looked at";
  }
  if (S_ISLNK(info.st_mode)) return "a symbolic link";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_nlink != 1) return "a file with other links";
#else
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) {
    missing = true;
    return "not there";
  }
  if (fs::is_symlink(status)) return "a symbolic link";
  if (!fs::is_regular_file(status)) return "not a regular file";
  // On failure hard_link_count returns the largest value of its type, which is not 1, so a file
  // whose links cannot be counted is kept.
  if (fs::hard_link_count(path, error) != 1) return "a file with other links";
#endif
  return {};
}

} // namespace

// The options write into command while app parses, so command must outlive the parse.
CLI::App* AddUndoCommand(CLI::App& app, TUndoCommand& command) {
  CLI::App* undo = app.add_subcommand(
      "undo", "Remove the outputs that reports of qv3 update say qv3 made and that are still as it made them; keep and "
              "list every output that changed. Never touches a source or a file the reports do not name.");
  undo->footer("Exit status: 0 every output named removed (or not there); 1 some kept; 2 an error.\n"
               "Example: qv3 undo --dry-run /upgraded/report.jsonl");
  undo->add_option("REPORT", command.Reports, "reports of qv3 update")->required();
  undo->add_flag("-n,--dry-run", command.DryRun, "remove nothing and write nothing; show what would be removed");
  undo->add_flag("-q,--quiet", command.Quiet, "print no line per output removed; kept ones are still listed");
  return undo;
}

int RunUndo(const TUndoCommand& command, std::ostream& out, std::ostream& err) {
  std::map<std::string, TCandidate> outputs;
  std::set<std::string> sources;
  // Reports are all read before the first removal: when the second of two cannot be read, nothing
  // of the first has been removed.
  try {
    for (const std::string& report : command.Reports) {
      if (!fs::is_regular_file(Utf8ToPath(report)))
        plat::FileError("Cannot undo", Utf8ToPath(report), "no such report");
      TReportContents contents = ReadReport(report);
      // Sources are pooled over the reports, so an output of one report that is a source in
      // another is kept.
      for (auto& [name, line] : contents.Files) sources.insert(name);
      // A later report replaces an earlier one's entry: with reports A and B both naming X, B's
      // size and checksum are tested and B gets the removed line.
      for (auto& [name, line] : contents.ByOutput) outputs[name] = {report, std::move(line)};
    }
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }

  std::uint64_t removedCount = 0, kept = 0, absent = 0;
  try {
    for (auto& [name, candidate] : outputs) {
      TUpdateResult& result = candidate.Line.Result;
      const std::string shown = plat::EscapeControlBytes(name);
      if (sources.count(name)) {
        ++kept;
        out << "kept \"" << shown << "\": a source of the batch\n";
        continue;
      }
      bool missing = false;
      const std::string why = NotRemovable(result.Output, missing);
      // Tested before why, which is also set for a missing file: otherwise an absent output would
      // count as kept and turn the exit status to 1.
      if (missing) {
        ++absent; // never named (a batch stopped before), or removed already
        continue;
      }
      if (!why.empty()) {
        ++kept;
        out << "kept \"" << shown << "\": " << why << '\n';
        continue;
      }
      // Adler-32 decides only when the line records no other checksum; a line with both is
      // compared by XXH64.
      const bool adler = result.Adler32 && !result.Checksum;
      const std::optional<TFileChecksums> sums = FileChecksums(result.Output, adler);
      const bool same = sums && sums->Bytes == result.Stream.BytesWritten &&
                        (adler ? sums->Adler32 == *result.Adler32 : sums->Xxh64 == result.Checksum);
      if (!same) {
        ++kept;
        out << "kept \"" << shown << "\": changed since qv3 made it (its size or checksum differs from the report's)\n";
        continue;
      }
      if (command.DryRun) {
        ++removedCount;
        if (!command.Quiet) out << "would remove \"" << shown << "\"\n";
        continue;
      }
      // The line goes first: a stop between the two leaves a line for a file still there, which a later undo
      // removes and a resume counts as done.
      result.Checksum = sums->Xxh64;
      result.Adler32.reset();
      result.Seconds = 0;
      AppendSyncedReportLine(candidate.Report, ReportLine(Utf8ToPath(candidate.Line.Source), result, RemovedAction));
      std::error_code error;
      // remove returns false without an error when the file is already gone, hence the second
      // message. Either failure ends the run with the remaining outputs untouched and no summary.
      if (!fs::remove(result.Output, error) || error)
        plat::FileError("Cannot remove", result.Output, error ? error.message() : std::string("it went away"));
      ++removedCount;
      if (!command.Quiet) out << "removed \"" << shown << "\"\n";
    }
  } catch (const std::exception& e) {
    out.flush();
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
  err << "qv3 undo: " << removedCount << (command.DryRun ? " would be removed, " : " removed, ") << kept << " kept, "
      << absent << " not there\n";
  out.flush();
  if (!out) return ExitError;
  // Absent outputs do not count against the run: 3 removed, 0 kept and 2 absent give 0, while 3
  // removed and 1 kept give 1.
  return kept ? 1 : 0;
}

} // namespace qv3
