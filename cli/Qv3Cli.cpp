/*
 * Turns a command line into one run of a subcommand and an exit status. RunQv3 first installs the
 * reporter for leftover temporary files, then RunCommand parses the arguments and runs the chosen
 * subcommand, and FinishOutput flushes the output last. Both outer steps can replace the command's
 * status with ExitError. Exceptions derived from std::exception that a subcommand throws are
 * turned into a status here.
 */
#include "cli/Qv3Cli.h"

#include "cli/AuditCommand.h"
#include "cli/DumpCommand.h"
#include "cli/HelpFormatter.h"
#include "cli/InfoCommand.h"
#include "cli/UndoCommand.h"
#include "cli/UpdateCommand.h"
#include "platform/io/SafeFile.h"
#include "qv3/Version.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace qv3 {

namespace {

using namespace plat;

constexpr const char* Version = QV3_VERSION;

int RunCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const TQv3Seams& seams);

// Temporary files that could not be removed are named on the error stream of the run that left them, and make
// it fail.
class TCleanupReporting {
public:
  explicit TCleanupReporting(std::ostream& err) : FErr(err) {
    // The report gets this object's address as its context, so the object may not move while it is
    // installed; that is why copying is deleted. The previous report is kept so that the
    // destructor can put it back.
    FPrevious = SetCleanupFailureReport({&TCleanupReporting::Report, this});
  }
  ~TCleanupReporting() { SetCleanupFailureReport(FPrevious); }
  TCleanupReporting(const TCleanupReporting&) = delete;
  TCleanupReporting& operator=(const TCleanupReporting&) = delete;

  int Failures() const {
    const std::lock_guard lock(FMutex);
    return FFailures;
  }

private:
  static void Report(void* context, const std::string& message) {
    auto& self = *static_cast<TCleanupReporting*>(context);
    // The lock covers the count and the message together, so reports from several threads neither
    // lose a count nor mix their lines.
    const std::lock_guard lock(self.FMutex);
    ++self.FFailures;
    self.FErr << "qv3: " << message << '\n' << std::flush;
  }
  mutable std::mutex FMutex;
  std::ostream& FErr;
  int FFailures = 0;
  TCleanupFailureReport FPrevious;
};

// Output that did not reach its destination is an error, as any failed write is: the status becomes ExitError.
int FinishOutput(int status, std::ostream& out, std::ostream& err) {
  // Cleared so that a reason left by an unrelated earlier call is not printed. When the stream had
  // already failed before this point, no flush is tried and the message gives no reason.
  errno = 0;
  if (out.good()) out.flush();
  if (out.good()) return status;
  const int error = errno;
  err << "qv3: cannot write the output" << (error ? ": " + std::generic_category().message(error) : std::string())
      << '\n';
  return ExitError;
}

} // namespace

int RunQv3(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const TQv3Seams& seams) {
  // Must be made before the command runs. It is destroyed only after FinishOutput has returned,
  // and its failures are counted once RunCommand is through.
  TCleanupReporting cleanup(err);
  const int status = RunCommand(argc, argv, out, err, seams);
  return FinishOutput(cleanup.Failures() ? ExitError : status, out, err);
}

namespace {

int RunCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const TQv3Seams& seams) {
  CLI::App app{"Upgrades and inspects QV3 data files.", "qv3"};
  app.formatter(MakeHelpFormatter(HelpWidth()));
  app.set_version_flag("--version", std::string("qv3 ") + Version);
  app.require_subcommand(1);
  app.footer("Examples:\n"
             "  qv3 update Pump.QV3                          writes Pump-1.qv3 beside it\n"
             "  qv3 update -r /archive --report run.jsonl    every *.QV3 below /archive\n"
             "  qv3 info Pump-1.qv3                          header, fields, records, parameters\n"
             "  qv3 dump --format jsonl Pump-1.qv3           the records, an object a line\n"
             "  qv3 audit run.jsonl                          what the report says, checked\n"
             "  qv3 undo run.jsonl                           removes the report's outputs\n"
             "See 'qv3 update --help' for the batch's options.\n" +
             std::string(ExitStatusHelp));

  TUpdateCommand updateCommand;
  updateCommand.AfterWrite = seams.AfterWrite;
  updateCommand.BatchStep = seams.BatchStep;
  // Copies the whole command line, the program's name in argv[0] included.
  updateCommand.CommandLine.assign(argv, argv + argc);
  CLI::App* update = AddUpdateCommand(app, updateCommand);

  TInfoCommand infoCommand;
  CLI::App* info = AddInfoCommand(app, infoCommand);
  TDumpCommand dumpCommand;
  CLI::App* dump = AddDumpCommand(app, dumpCommand);

  TAuditCommand auditCommand;
  CLI::App* audit = AddAuditCommand(app, auditCommand);
  TUndoCommand undoCommand;
  CLI::App* undo = AddUndoCommand(app, undoCommand);

  try {
    // CLI11 also throws a ParseError for --help and --version, so ReportParseError handles those
    // requests as well as real mistakes, and picks the status.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return ReportParseError(app, e, argc, argv, out, err);
  }

  try {
    // A subcommand converts to true when the command line named it.
    if (*update) return RunUpdate(updateCommand, out, err);
    if (*info) return RunInfo(infoCommand, out, err);
    if (*dump) return RunDump(dumpCommand, out, err);
    if (*audit) return RunAudit(auditCommand, out, err);
    if (*undo) return RunUndo(undoCommand, out, err);
    return 0;
  } catch (const TOutputLost&) {
    // Nothing is printed here: FinishOutput writes the message when it finds out no longer good.
    return ExitError;
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
}

} // namespace

} // namespace qv3
