// `qv3 update`: the window's batch on the command line, grown for whole archives: folders, several files at
// once, an output folder, a dry run, verification, a report to resume from, and progress on a terminal.
#pragma once

#include "app/Update.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qv3 {

struct TUpdateCommand {
  std::vector<std::string> Args; // files and, with Recursive, folders
  std::string FilesFrom;         // a list of further files and folders ("-": standard input); empty: none
  bool Null = false;             // the list's names end at NUL bytes, not at line ends
  bool Recursive = false;
  bool KeepGoing = false;
  bool NoKeepGoing = false; // an error ends the batch also for files reached through a folder or a list
  std::string StopAfter;    // a duration ("90m", "1h30m"): the batch stops as on SIGINT once it has run that long
  bool NoSpaceCheck = false;
  std::string Base;  // the folder the names of the list are relative to; empty: the current folder
  unsigned Jobs = 0; // 0: one per processor
  std::string OutputDir;
  bool DryRun = false;
  bool Verify = false;
  std::string Report;
  std::string Resume;
  int Progress = -1; // -1: when standard error is a terminal; 0 never; 1 always
  bool Quiet = false;
  bool AlwaysNew = false; // with Recursive, a source whose outputs are up to date gets a new one all the same
  std::vector<std::string> CommandLine; // the program's arguments as given, for the line that says how to go on
  // Test seams: AfterWrite is passed on to the batch as TUpdateOptions::AfterWrite; BatchStep as TQv3Seams says.
  std::function<void(const std::filesystem::path&)> AfterWrite;
  std::function<void(const char* step, const std::filesystem::path& output)> BatchStep;
};

// Seconds in a duration of --stop-after: a number with s, m, h or d after it ("90s", "15m", "1h30m"; a number
// alone is seconds). nullopt when text is none.
std::optional<double> ParseDuration(const std::string& text);

// Adds the update subcommand with its options to app; they land in command.
CLI::App* AddUpdateCommand(CLI::App& app, TUpdateCommand& command);

// Runs the batch: status lines on out, errors and progress on err (progress only on a terminal, unless forced).
// Returns ExitAllUpdated, ExitSomeNotRecognised or ExitError; a batch stopped by SIGINT or SIGTERM returns
// ExitInterrupted or ExitTerminated, one stopped by --stop-after ExitTimeUp.
int RunUpdate(const TUpdateCommand& command, std::ostream& out, std::ostream& err);

} // namespace qv3
