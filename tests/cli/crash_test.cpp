// Crash and power-loss points, every one of them: a small batch (and the library's replacing saves) run with the
// recorder of support/crash_preload.cpp, which ends the process right before or right after its Nth call that
// changes a file or a folder, for every N the run makes. After a crash the files are as the process left them; after
// a power loss they are rebuilt from what the syncs made durable, under the strictest model POSIX allows (see the
// recorder and docs/crash-safety.md). Then the batch is resumed, or run again, and the result must be the one a run
// without a crash gives: every output once, whole, under its name, nothing else left behind, the report readable.
//
// QV3_CRASH_STRIDE=K tries every Kth point only (the sanitizer build's tests set it); the default is every point.
#include "cli/Json.h"
#include "dataset/QVClientDataSetU.h"
#include "platform/runtime/Errors.h"

#include "DataFiles.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------------------------
// A tree of files: every regular file below a folder, by its path relative to it, with its bytes and its time.

struct TFile {
  std::string Bytes;
  fs::file_time_type Time;
  bool operator==(const TFile& other) const { return Bytes == other.Bytes; }
};
struct TTree {
  std::map<std::string, TFile> Files;
  std::set<std::string> Folders; // relative, "" left out
  std::set<std::string> Others;  // links, FIFOs: never made by these runs
};

TTree ReadTree(const fs::path& root) {
  TTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    const fs::file_status status = entry.symlink_status();
    if (fs::is_directory(status))
      tree.Folders.insert(relative);
    else if (fs::is_regular_file(status))
      tree.Files[relative] = {ReadBytes(entry.path()), fs::last_write_time(entry.path())};
    else
      tree.Others.insert(relative);
  }
  return tree;
}

// Makes root hold tree and nothing else.
void WriteTree(const fs::path& root, const TTree& tree) {
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  for (const std::string& folder : tree.Folders) fs::create_directories(root / folder);
  for (const auto& [relative, file] : tree.Files) {
    fs::create_directories((root / relative).parent_path());
    WriteBytes(root / relative, file.Bytes);
    fs::last_write_time(root / relative, file.Time);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// A power loss: what survives is what the syncs made durable (the recorder's snapshots), and what was on disk before
// the run for everything that no sync of the run touched.

struct TEntry {
  char Type; // 'f', 'd', 'l'
  std::string Key;
  std::string Name;
};
using TListing = std::vector<TEntry>;

struct TDurable {
  std::map<std::string, TListing> Folders; // by absolute path
  std::map<std::string, TFile> Files;      // by device and inode
  std::set<std::string> New;               // files created during the run
};

std::string KeyOf(const fs::path& path) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(s.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(s.st_ino));
}

// The state of root as the recorder's keys see it, taken before a run: all of it on disk.
TDurable BeforeRun(const fs::path& root) {
  TDurable before;
  const auto listFolder = [&](const fs::path& folder) {
    TListing& listing = before.Folders[folder.string()];
    for (const auto& entry : fs::directory_iterator(folder)) {
      const fs::file_status status = entry.symlink_status();
      const char type = fs::is_directory(status) ? 'd' : fs::is_symlink(status) ? 'l' : 'f';
      listing.push_back({type, KeyOf(entry.path()), entry.path().filename().string()});
      if (type == 'f') before.Files[KeyOf(entry.path())] = {ReadBytes(entry.path()), fs::last_write_time(entry.path())};
    }
  };
  listFolder(root);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (fs::is_directory(entry.symlink_status())) listFolder(entry.path());
  return before;
}

TDurable ReadDurable(const fs::path& folder) {
  TDurable durable;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".part")) continue;
    const std::string text = ReadBytes(entry.path());
    if (name.starts_with("dir-")) {
      std::istringstream in(text);
      std::string path, line;
      std::getline(in, path);
      TListing& listing = durable.Folders[path];
      while (std::getline(in, line)) {
        const std::size_t space = line.find(' ', 2);
        listing.push_back({line[0], line.substr(2, space - 2), line.substr(space + 1)});
      }
    } else if (name.starts_with("file-")) {
      const std::size_t end = text.find('\n');
      const auto nanoseconds = std::chrono::nanoseconds(std::stoll(text.substr(0, end)));
      const auto time = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds)));
      durable.Files[name.substr(5)] = {text.substr(end + 1), time};
    } else if (name.starts_with("new-")) {
      durable.New.insert(name.substr(4));
    }
  }
  return durable;
}

// The tree a power loss may leave below root: each folder with the entries of its last sync (or of before the run),
// each file with the bytes of its last sync (or of before the run; a file created by the run: none).
TTree AfterPowerLoss(const fs::path& root, const TDurable& before, const TDurable& durable) {
  TTree tree;
  const auto now = fs::file_time_type::clock::now();
  const std::function<void(const fs::path&, const std::string&)> rebuild = [&](const fs::path& folder,
                                                                               const std::string& relative) {
    const auto synced = durable.Folders.find(folder.string());
    const auto old = before.Folders.find(folder.string());
    const TListing* listing = synced != durable.Folders.end() ? &synced->second
                              : old != before.Folders.end()   ? &old->second
                                                              : nullptr;
    if (!listing) return;
    for (const TEntry& entry : *listing) {
      const std::string path = relative.empty() ? entry.Name : relative + "/" + entry.Name;
      if (entry.Type == 'd') {
        tree.Folders.insert(path);
        rebuild(folder / entry.Name, path);
      } else if (entry.Type == 'f') {
        const auto file = durable.Files.find(entry.Key);
        const auto oldFile = before.Files.find(entry.Key);
        if (file != durable.Files.end())
          tree.Files[path] = file->second;
        else if (oldFile != before.Files.end() && !durable.New.count(entry.Key))
          tree.Files[path] = oldFile->second;
        else
          tree.Files[path] = {"", now};
      } else {
        tree.Others.insert(path);
      }
    }
  };
  rebuild(root, "");
  return tree;
}

// The states a power loss may leave, from the strictest to what a system that writes back early leaves: POSIX
// allows any write to reach the disk before its sync. "synced only": nothing but what was synced; "file bytes
// written back": every file's bytes as the process left them, the folders' entries as synced; "names written back":
// the folders' entries as the process left them, the files' bytes as synced.
std::vector<std::pair<std::string, TTree>> PowerLossStates(const fs::path& root, const TDurable& before,
                                                           const TDurable& durable) {
  const TDurable live = BeforeRun(root); // as the process left it
  TDurable bytesBack = durable;
  for (const auto& [key, file] : live.Files) bytesBack.Files[key] = file;
  TDurable namesBack = durable;
  namesBack.Folders = live.Folders;
  return {{"power loss (synced only)", AfterPowerLoss(root, before, durable)},
          {"power loss (file bytes written back)", AfterPowerLoss(root, before, bytesBack)},
          {"power loss (names written back)", AfterPowerLoss(root, before, namesBack)}};
}

// ---------------------------------------------------------------------------------------------------------------
// Programs

struct TRun {
  int Status = -1; // exit status, 128 + n for a signal
  std::string Err;
};

TRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                const fs::path& errFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& entry : extraEnv) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (std::string& e : env) {
      if (!e.starts_with(name)) continue;
      e = name == "ASAN_OPTIONS=" ? e + ":" + entry.substr(name.size()) : entry;
      replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  std::vector<std::string> argv = args;
  std::vector<char*> argp, envp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  TRun run;
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.Err = ReadBytes(errFile);
  return run;
}

int Stride() {
  const char* stride = std::getenv("QV3_CRASH_STRIDE");
  return stride && std::atoi(stride) > 0 ? std::atoi(stride) : 1;
}

// One run under the recorder: the calls it made, as the log has them.
struct TRecorded {
  TRun Run;
  std::vector<std::string> Calls; // "NAME PATH", by number - 1
};

// The harness around one scenario: a root folder (its canonical path, as the recorder sees it), a folder for the
// recorder's files outside it, and the environment every run under the recorder gets.
class TCrashHarness {
public:
  explicit TCrashHarness(bool unnamedFiles, std::string breakage = "")
      : FRoot(fs::canonical(FRootDir.Path())), FUnnamed(unnamedFiles), FBreak(std::move(breakage)) {}

  const fs::path& Root() const { return FRoot; }

  // Runs args under the recorder; crashAt 0: to the end.
  TRecorded Record(const std::vector<std::string>& args, long crashAt, bool after, bool durable) {
    const fs::path log = FWork / "calls.log";
    const fs::path kept = FWork / "durable";
    fs::remove(log);
    fs::remove_all(kept);
    fs::create_directories(kept);
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + QV3_CRASH_PRELOAD,
                                    "ASAN_OPTIONS=verify_asan_link_order=0", "QV3_CRASH_ROOT=" + FRoot.string(),
                                    "QV3_CRASH_LOG=" + log.string()};
    if (crashAt) env.push_back("QV3_CRASH_AT=" + std::to_string(crashAt));
    if (after) env.push_back("QV3_CRASH_AFTER=1");
    if (durable) env.push_back("QV3_CRASH_DURABLE=" + kept.string());
    if (!FUnnamed) env.push_back("QV3_CRASH_NO_TMPFILE=1");
    if (!FBreak.empty()) env.push_back("QV3_CRASH_BREAK=" + FBreak);
    TRecorded recorded;
    recorded.Run = RunProgram(args, env, FWork / "stderr");
    std::istringstream in(ReadBytes(log));
    for (std::string line; std::getline(in, line);) {
      const std::size_t tab = line.find('\t');
      std::string call = line.substr(tab + 1);
      std::replace(call.begin(), call.end(), '\t', ' ');
      const std::string prefix = FRoot.string() + "/";
      for (std::size_t at; (at = call.find(prefix)) != std::string::npos;) call.erase(at, prefix.size());
      recorded.Calls.push_back(call);
    }
    return recorded;
  }

  TRun Plain(const std::vector<std::string>& args) { return RunProgram(args, {}, FWork / "stderr"); }

  fs::path Durable() const { return FWork / "durable"; }

private:
  qv3test::TTempDir FRootDir, FWorkDir;
  fs::path FRoot;
  fs::path FWork = FWorkDir.Path();
  bool FUnnamed;
  std::string FBreak;
};

std::string Describe(const TTree& tree, const std::string& path) {
  const auto found = tree.Files.find(path);
  return found == tree.Files.end() ? "missing" : std::to_string(found->second.Bytes.size()) + " bytes";
}

// What differs between the tree a run left and the one a run without a crash leaves; the report is left out.
void CompareTrees(const TTree& expected, const TTree& actual, const std::string& report,
                  std::vector<std::string>& faults) {
  for (const auto& [path, file] : expected.Files) {
    if (path == report) continue;
    const auto found = actual.Files.find(path);
    if (found == actual.Files.end())
      faults.push_back(path + " is missing");
    else if (!(found->second == file))
      faults.push_back(path + " holds other bytes (" + std::to_string(found->second.Bytes.size()) + " bytes, " +
                       std::to_string(file.Bytes.size()) + " expected)");
  }
  for (const auto& [path, file] : actual.Files)
    if (path != report && !expected.Files.count(path))
      faults.push_back(path + " is left over (" + std::to_string(file.Bytes.size()) + " bytes)");
  for (const std::string& other : actual.Others) faults.push_back(other + " is not a regular file");
}

// The report parses, line by line, and each source's last line is an outcome.
void CheckReport(const fs::path& file, const std::vector<std::string>& sources, std::vector<std::string>& faults) {
  std::map<std::string, std::string> last; // source: action
  std::istringstream in(ReadBytes(file));
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const auto entry = qv3::ParseFlatJsonObject(line);
    if (!entry) {
      faults.push_back("report line " + std::to_string(number) + " does not parse: " + line.substr(0, 80));
      continue;
    }
    const auto source = entry->find("source");
    const auto action = entry->find("action");
    if (source == entry->end() || action == entry->end() || !std::holds_alternative<std::string>(source->second) ||
        !std::holds_alternative<std::string>(action->second)) {
      faults.push_back("report line " + std::to_string(number) + " has no source or action");
      continue;
    }
    last[std::get<std::string>(source->second)] = std::get<std::string>(action->second);
  }
  for (const std::string& source : sources) {
    const auto found = last.find(source);
    if (found == last.end())
      faults.push_back("the report has no line for " + source);
    else if (found->second == "naming")
      faults.push_back("the report's last line for " + source + " is a naming line");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The batch: four sources in two folders, one rebuilt, one copied, one not recognised, two sharing a stem.

struct TBatchCase {
  const char* Name;
  unsigned Jobs;
  bool Unnamed;   // unnamed files (O_TMPFILE), or named temporary files
  bool PowerLoss; // or a crash of the process alone
};

std::ostream& operator<<(std::ostream& out, const TBatchCase& c) { return out << c.Name; }

struct TBatchResult {
  std::size_t Points = 0;     // crash points tried
  std::size_t NotReached = 0; // points past the end of a run (with two jobs, runs differ in their number of calls)
  std::size_t States = 0;     // states checked after them: one after a crash, three after a power loss
  std::vector<std::string> Violations;
};

class TBatch {
public:
  TBatch(const TBatchCase& c, std::string breakage = "") : FCase(c), FHarness(c.Unnamed, std::move(breakage)) {
    const fs::path root = FHarness.Root();
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    qv3test::WriteDataFile(root / "a" / "Pump.QV3", {.Version = 3530, .Records = 4});
    qv3test::WriteDataFile(root / "a" / "Pump.qv3", {.Version = 3531, .Records = 2});
    qv3test::WriteDataFile(root / "b" / "Valve.qv3", {.Version = 3530, .Records = 3});
    qv3test::WriteDataFile(root / "b" / "notes.qv3", {.Version = std::nullopt, .Records = 1}); // no header
    for (const char* s : {"a/Pump.QV3", "a/Pump.qv3", "b/Valve.qv3", "b/notes.qv3"})
      FSources.push_back((root / s).string());
    // Sources well in the past, as they are in an archive: an output is never older than its source.
    for (const std::string& s : FSources)
      fs::last_write_time(s, fs::file_time_type::clock::now() - std::chrono::hours(24));
    FBefore = ReadTree(root);
  }

  // The run without a crash: the tree it leaves and the calls it makes.
  void Reference() {
    WriteTree(FHarness.Root(), FBefore);
    const TRecorded clean = FHarness.Record(Command("--report"), 0, false, false);
    ASSERT_EQ(clean.Run.Status, 1) << clean.Run.Err; // one source not recognised
    FReference = ReadTree(FHarness.Root());
    FCalls = clean.Calls.size();
    ASSERT_GT(FCalls, 10u);
    ASSERT_EQ(FReference.Files.size(), FBefore.Files.size() + 4) << "three outputs and the report";
  }

  TBatchResult TryAll() {
    TBatchResult result;
    const std::size_t stride = static_cast<std::size_t>(Stride());
    for (std::size_t n = 1; n <= FCalls + 2; n += stride)
      for (const bool after : {false, true}) TryPoint(static_cast<long>(n), after, result);
    return result;
  }

  std::size_t Calls() const { return FCalls; }

private:
  std::vector<std::string> Command(const char* reportOption) const {
    return {QV3_PROGRAM,  "update",          "-r",     FHarness.Root().string(),
            reportOption, Report().string(), "--jobs", std::to_string(FCase.Jobs)};
  }
  fs::path Report() const { return FHarness.Root() / "report.jsonl"; }

  void TryPoint(long n, bool after, TBatchResult& result) {
    const fs::path root = FHarness.Root();
    WriteTree(root, FBefore);
    const TDurable before = BeforeRun(root);
    const TRecorded crashed = FHarness.Record(Command("--report"), n, after, FCase.PowerLoss);
    if (crashed.Run.Status != 128 + SIGKILL) {
      ++result.NotReached;
      return;
    }
    ++result.Points;
    const std::string where = std::string(after ? "after" : "before") + " call " + std::to_string(n) + " (" +
                              (static_cast<std::size_t>(n) <= crashed.Calls.size() ? crashed.Calls[n - 1] : "?") + ")";
    if (!FCase.PowerLoss) {
      Check(ReadTree(root), where, result);
      return;
    }
    for (const auto& [state, tree] : PowerLossStates(root, before, ReadDurable(FHarness.Durable())))
      Check(tree, where + ", " + state, result);
  }

  // From the tree a crash or a power loss left below the root, the resumed batch and, from the same tree again, the
  // batch run anew must end as without a crash.
  void Check(const TTree& left, const std::string& where, TBatchResult& result) {
    ++result.States;
    const fs::path root = FHarness.Root();
    WriteTree(root, left);
    for (const auto& [path, file] : FBefore.Files)
      if (left.Files.count(path) == 0 || !(left.Files.at(path) == file))
        result.Violations.push_back(where + ": source " + path + " changed: " + Describe(left, path));

    std::vector<std::string> faults;
    CheckLeft(left, faults);
    for (const std::string& fault : faults) result.Violations.push_back(where + ": " + fault);

    faults.clear();
    const TRun resumed = FHarness.Plain(Command("--resume"));
    if (resumed.Status != 1)
      faults.push_back("--resume ended with " + std::to_string(resumed.Status) + ": " + resumed.Err);
    CompareTrees(FReference, ReadTree(root), "report.jsonl", faults);
    CheckReport(Report(), FSources, faults);
    for (const std::string& fault : faults) result.Violations.push_back(where + ", then --resume: " + fault);

    faults.clear();
    WriteTree(root, left);
    const TRun again =
        FHarness.Plain({QV3_PROGRAM, "update", "-r", root.string(), "--jobs", std::to_string(FCase.Jobs)});
    if (again.Status != 1) faults.push_back("-r ended with " + std::to_string(again.Status) + ": " + again.Err);
    // Without a report, -r tells a source's own outputs by the time they carry and their bytes: a crash between the
    // namings of two sources that share a stem still gives each one output, the one it would have had.
    CompareTrees(FReference, ReadTree(root), "report.jsonl", faults);
    for (const std::string& fault : faults) result.Violations.push_back(where + ", then -r again: " + fault);
  }

  // What the state left must hold before any run mends it: an output on disk is whole and named by the report (its
  // naming line was written ahead), and every output the report gives as done is on disk.
  void CheckLeft(const TTree& left, std::vector<std::string>& faults) const {
    const std::string prefix = FHarness.Root().string() + "/";
    std::set<std::string> named, done;
    const auto report = left.Files.find("report.jsonl");
    std::istringstream in(report == left.Files.end() ? std::string() : report->second.Bytes);
    for (std::string line; std::getline(in, line);) {
      const auto entry = qv3::ParseFlatJsonObject(line);
      if (!entry) continue; // a last line cut short
      const auto output = entry->find("output");
      const auto action = entry->find("action");
      if (output == entry->end() || !std::holds_alternative<std::string>(output->second)) continue;
      std::string path = std::get<std::string>(output->second);
      if (path.starts_with(prefix)) path.erase(0, prefix.size());
      named.insert(path);
      if (action != entry->end() && action->second != qv3::TJsonValue(std::string("naming"))) done.insert(path);
    }
    for (const auto& [path, file] : FReference.Files) {
      if (FBefore.Files.count(path) || path == "report.jsonl") continue; // not an output
      const auto found = left.Files.find(path);
      if (found == left.Files.end()) {
        if (done.count(path)) faults.push_back("the report gives " + path + " as done, and it is not on disk");
        continue;
      }
      if (!(found->second == file))
        faults.push_back(path + " is on disk with other bytes (" + std::to_string(found->second.Bytes.size()) +
                         " bytes, " + std::to_string(file.Bytes.size()) + " expected)");
      if (!named.count(path)) faults.push_back(path + " is on disk and the report does not name it");
    }
  }

  TBatchCase FCase;
  TCrashHarness FHarness;
  std::vector<std::string> FSources;
  TTree FBefore, FReference;
  std::size_t FCalls = 0;
};

std::string Summary(const std::vector<std::string>& violations) {
  std::string text;
  for (std::size_t i = 0; i < violations.size() && i < 25; ++i) text += "  " + violations[i] + "\n";
  if (violations.size() > 25) text += "  ... " + std::to_string(violations.size() - 25) + " more\n";
  return text;
}

class CrashBatch : public ::testing::TestWithParam<TBatchCase> {};

TEST_P(CrashBatch, EveryPointEndsAsARunWithoutACrash) {
  TBatch batch(GetParam());
  batch.Reference();
  if (HasFatalFailure()) return;
  const TBatchResult result = batch.TryAll();
  std::cout << "[ crash    ] " << GetParam().Name << ": " << batch.Calls() << " calls, " << result.Points
            << " crash points tried, " << result.States << " states after them, " << result.Violations.size()
            << " violations\n";
  EXPECT_GT(result.Points, batch.Calls());
  EXPECT_TRUE(result.Violations.empty()) << Summary(result.Violations);
}

INSTANTIATE_TEST_SUITE_P(Batches, CrashBatch,
                         ::testing::Values(TBatchCase{"crash_jobs1_unnamed", 1, true, false},
                                           TBatchCase{"crash_jobs2_unnamed", 2, true, false},
                                           TBatchCase{"crash_jobs1_named", 1, false, false},
                                           TBatchCase{"crash_jobs2_named", 2, false, false},
                                           TBatchCase{"power_jobs1_unnamed", 1, true, true},
                                           TBatchCase{"power_jobs2_unnamed", 2, true, true},
                                           TBatchCase{"power_jobs1_named", 1, false, true},
                                           TBatchCase{"power_jobs2_named", 2, false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The harness sees a broken ordering: each breakage of the recorder (a sync that does nothing) must show as a
// violation at a power loss, and the violation names the call.
struct TBreakage {
  const char* Name;
  const char* Break;
  bool Unnamed;
};

std::ostream& operator<<(std::ostream& out, const TBreakage& c) { return out << c.Name; }

class CrashHarnessSees : public ::testing::TestWithParam<TBreakage> {};

TEST_P(CrashHarnessSees, ABrokenOrdering) {
  TBatch batch({GetParam().Name, 1, GetParam().Unnamed, true}, GetParam().Break);
  batch.Reference();
  if (HasFatalFailure()) return;
  const TBatchResult result = batch.TryAll();
  std::cout << "[ crash    ] broken " << GetParam().Break << ": " << result.Violations.size()
            << " violations, first: " << (result.Violations.empty() ? "none" : result.Violations.front()) << "\n";
  ASSERT_FALSE(result.Violations.empty());
  EXPECT_NE(result.Violations.front().find(" call "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Breakages, CrashHarnessSees,
                         ::testing::Values(TBreakage{"file_sync", "file-sync", true},
                                           TBreakage{"folder_sync", "folder-sync", true},
                                           TBreakage{"report_sync", "report-sync", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------------------------
// The library's replacing saves: the plain save, the versioned save and the compressed save over an existing file.

struct TSaveCase {
  const char* Name;
  const char* Kind; // for crash_save: plain, versioned, compressed
  bool Unnamed;
  bool PowerLoss;
};

std::ostream& operator<<(std::ostream& out, const TSaveCase& c) { return out << c.Name; }

// The records a file holds when it is a whole save, -1 when it cannot be read as one.
std::int64_t RecordsOf(const fs::path& file) {
  try {
    qv3::TQVClientDataSet ds;
    std::int32_t version = 0;
    if (ds.LoadFromFileEx(file, version, true, 0)) return ds.RecordCount();
    plat::TClientDataSet plain; // a save without a header
    plain.LoadFromFile(file);
    return plain.RecordCount();
  } catch (const std::exception&) {
    return -1;
  }
}

class CrashSave : public ::testing::TestWithParam<TSaveCase> {};

TEST_P(CrashSave, LeavesTheOldFileOrTheNewOneWhole) {
  const TSaveCase& c = GetParam();
  TCrashHarness harness(c.Unnamed);
  const fs::path root = harness.Root();
  const fs::path file = root / "Pump.qv3";
  const std::vector<std::string> save = {QV3_CRASH_SAVE, c.Kind, file.string(), "7"};
  ASSERT_EQ(harness.Plain({QV3_CRASH_SAVE, c.Kind, file.string(), "3"}).Status, 0);
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
  const TTree before = ReadTree(root);
  const std::string old = before.Files.at("Pump.qv3").Bytes;
  ASSERT_EQ(RecordsOf(file), 3);

  // Without a crash. The versioned saves stamp the time of the save, so their bytes differ from run to run: for
  // them a new file is one that reads whole with the new records; the plain save's must be these bytes.
  const TRecorded clean = harness.Record(save, 0, false, false);
  ASSERT_EQ(clean.Run.Status, 0) << clean.Run.Err;
  const std::string fresh = ReadBytes(file);
  const bool exact = std::string(c.Kind) == "plain";
  ASSERT_EQ(RecordsOf(file), 7);
  ASSERT_EQ(ReadTree(root).Files.size(), 1u);

  std::vector<std::string> violations;
  std::size_t points = 0, states = 0, oldOnes = 0;
  const std::size_t stride = static_cast<std::size_t>(Stride());
  for (std::size_t n = 1; n <= clean.Calls.size() + 1; n += stride) {
    for (const bool after : {false, true}) {
      WriteTree(root, before);
      const TDurable durable = BeforeRun(root);
      const TRecorded crashed = harness.Record(save, static_cast<long>(n), after, c.PowerLoss);
      if (crashed.Run.Status != 128 + SIGKILL) continue;
      ++points;
      const std::string where = std::string(after ? "after" : "before") + " call " + std::to_string(n) + " (" +
                                (n <= crashed.Calls.size() ? crashed.Calls[n - 1] : "?") + ")";
      std::vector<std::pair<std::string, TTree>> left = {{"crash", ReadTree(root)}};
      if (c.PowerLoss) left = PowerLossStates(root, durable, ReadDurable(harness.Durable()));
      for (const auto& [state, tree] : left) {
        ++states;
        WriteTree(root, tree);
        const std::string at = where + ", " + state;
        const auto found = tree.Files.find("Pump.qv3");
        if (found == tree.Files.end()) {
          violations.push_back(at + ": the file is missing");
        } else if (found->second.Bytes == old) {
          ++oldOnes;
        } else if (exact ? found->second.Bytes != fresh : RecordsOf(file) != 7) {
          violations.push_back(at + ": the file is neither the old one nor the new one (" +
                               std::to_string(found->second.Bytes.size()) + " bytes)");
        }
        // The next save in the folder clears what the crash left.
        if (harness.Plain({QV3_CRASH_SAVE, c.Kind, (root / "Valve.qv3").string(), "1"}).Status != 0)
          violations.push_back(at + ": the next save failed");
        for (const auto& [path, bytes] : ReadTree(root).Files)
          if (path != "Pump.qv3" && path != "Valve.qv3")
            violations.push_back(at + ": " + path + " is left after the next save");
      }
    }
  }
  std::cout << "[ crash    ] " << c.Name << ": " << clean.Calls.size() << " calls, " << points
            << " crash points tried, " << states << " states after them (" << oldOnes << " with the old file), "
            << violations.size() << " violations\n";
  EXPECT_GT(points, clean.Calls.size());
  EXPECT_GT(oldOnes, 0u);
  EXPECT_LT(oldOnes, states);
  EXPECT_TRUE(violations.empty()) << Summary(violations);
}

INSTANTIATE_TEST_SUITE_P(Saves, CrashSave,
                         ::testing::Values(TSaveCase{"crash_plain_unnamed", "plain", true, false},
                                           TSaveCase{"crash_plain_named", "plain", false, false},
                                           TSaveCase{"crash_versioned_unnamed", "versioned", true, false},
                                           TSaveCase{"crash_versioned_named", "versioned", false, false},
                                           TSaveCase{"crash_compressed_unnamed", "compressed", true, false},
                                           TSaveCase{"crash_compressed_named", "compressed", false, false},
                                           TSaveCase{"power_plain_unnamed", "plain", true, true},
                                           TSaveCase{"power_plain_named", "plain", false, true},
                                           TSaveCase{"power_versioned_unnamed", "versioned", true, true},
                                           TSaveCase{"power_versioned_named", "versioned", false, true},
                                           TSaveCase{"power_compressed_unnamed", "compressed", true, true},
                                           TSaveCase{"power_compressed_named", "compressed", false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
