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
    const std::lock_guard lock(self.FMutex);
    ++self.FFailures;
    self.FErr << "qv3: " << message << '\n' << std::flush;
  }
  mutable std::mutex FMutex;
  std::ostream& FErr;
  int FFailures = 0;
  TCleanupFailureReport FPrevious;
};

// info for each file in turn, a blank line between them; a file that cannot be shown is reported and the next
// one shown all the same.
int InfoFiles(const std::vector<std::string>& files, std::ostream& out, std::ostream& err) {
  int status = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out << '\n';
    try {
      Info(files[i], out);
    } catch (const TOutputLost&) {
      throw;
    } catch (const std::exception& e) {
      err << "qv3: " << e.what() << '\n' << std::flush;
      status = ExitError;
    }
    if (!out) throw TOutputLost{};
  }
  return status;
}

// names as a sentence lists them: "a, b or c".
std::string Alternatives(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 < names.size() ? ", " : " or ") + names[i];
  return text;
}

// Output that did not reach its destination is an error, as any failed write is: the status becomes ExitError.
int FinishOutput(int status, std::ostream& out, std::ostream& err) {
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
             "  qv3 dump --format json Pump-1.qv3            the records\n"
             "  qv3 audit run.jsonl                          what the report says, checked\n"
             "  qv3 undo run.jsonl                           removes the report's outputs\n"
             "See 'qv3 update --help' for the batch's options.\n" +
             std::string(ExitStatusHelp));

  TUpdateCommand updateCommand;
  updateCommand.AfterWrite = seams.AfterWrite;
  updateCommand.BatchStep = seams.BatchStep;
  updateCommand.CommandLine.assign(argv, argv + argc);
  CLI::App* update = AddUpdateCommand(app, updateCommand);

  std::vector<std::string> infoFiles;
  CLI::App* info = app.add_subcommand("info", "Show data files' headers, fields, record counts and parameters.");
  info->add_option("FILE", infoFiles, "data files; - reads standard input")->required();

  std::string dumpFile;
  TDumpFormat dumpFormat = TDumpFormat::Csv;
  std::vector<std::string> formatNames;
  for (const auto& [name, format] : DumpFormats) formatNames.emplace_back(name);
  CLI::App* dump = app.add_subcommand("dump", "Print a data file's records.");
  dump->add_option("FILE", dumpFile, "data file")->required();
  dump->add_option_function<std::string>(
          "--format",
          [&dumpFormat](const std::string& name) {
            for (const auto& [formatName, format] : DumpFormats)
              if (formatName == name) dumpFormat = format;
          },
          Alternatives(formatNames))
      ->check(CLI::IsMember(formatNames));

  TAuditCommand auditCommand;
  CLI::App* audit = AddAuditCommand(app, auditCommand);
  TUndoCommand undoCommand;
  CLI::App* undo = AddUndoCommand(app, undoCommand);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return ReportParseError(app, e, argc, argv, out, err);
  }

  try {
    if (*update) return RunUpdate(updateCommand, out, err);
    if (*info) return InfoFiles(infoFiles, out, err);
    if (*audit) return RunAudit(auditCommand, out, err);
    if (*undo) return RunUndo(undoCommand, out, err);
    if (*dump) Dump(dumpFile, dumpFormat, out);
    return 0;
  } catch (const TOutputLost&) {
    return ExitError;
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
}

} // namespace

} // namespace qv3
