// Tests of real qv3 processes: what a signal in the middle of a write leaves, standard output that cannot be
// written, and faults of the file system injected with a preloaded library (support/fault_preload.cpp).
#ifdef QV3_PROGRAM

#include "dataset/QVHeaderU.h"
#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Errors.h"

#include "DataFiles.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TOptions {
  std::vector<std::string> Env = {};    // NAME=value added to the test's own environment
  std::string Stdout = {};              // a file for standard output; /dev/null when empty
  bool Faults = false;                  // preload the fault library
  std::vector<std::string> Before = {}; // a program that runs qv3, with its arguments (strace, say)
};

struct TExit {
  int Code = -1;   // the exit status, or -1 when a signal ended the process
  int Signal = 0;  // the signal that ended it
  std::string Err; // what it wrote to standard error
};

class TChild {
public:
  TChild(const std::vector<std::string>& args, const TOptions& options, const fs::path& errFile) : FErrFile(errFile) {
    std::vector<std::string> argv = options.Before;
    argv.emplace_back(QV3_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // An entry replaces the one of its name; ASAN_OPTIONS gathers its parts.
    const auto set = [&env](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (std::string& e : env) {
        if (!e.starts_with(name)) continue;
        e = name == "ASAN_OPTIONS=" ? e + ":" + entry.substr(name.size()) : entry;
        return;
      }
      env.push_back(entry);
    };
    for (const std::string& entry : options.Env) set(entry);
    if (options.Faults) {
      set(std::string("LD_PRELOAD=") + QV3_FAULT_PRELOAD);
      set("ASAN_OPTIONS=verify_asan_link_order=0"); // the sanitizer build wants its library first
    }
    std::vector<char*> argp, envp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = options.Stdout.empty() ? "/dev/null" : options.Stdout;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int error = posix_spawnp(&FPid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error) throw std::runtime_error(std::string("cannot start qv3: ") + std::strerror(error));
  }
  ~TChild() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return FPid; }
  bool Running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  TExit Wait() {
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
    TExit result;
    if (WIFEXITED(status)) result.Code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
    std::ifstream in(FErrFile);
    std::ostringstream text;
    text << in.rdbuf();
    result.Err = text.str();
    return result;
  }

private:
  pid_t FPid = -1;
  fs::path FErrFile;
};

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class Qv3Process : public ::testing::Test {
protected:
  TExit Run(const std::vector<std::string>& args, const TOptions& options = {}) {
    TChild child(args, options, FErr);
    return child.Wait();
  }
  std::string Write(const std::string& name) {
    qv3test::WriteDataFile(FData / name, {});
    return (FData / name).string();
  }
  Qv3Process() { fs::create_directory(FData); }

  qv3test::TTempDir FDir;
  fs::path FData = FDir / "data"; // the folder qv3 writes into: nothing else in it
  fs::path FErr = FDir / "stderr.txt";
};

// ------------------------------------------------------------------------------------------------------------------

TEST_F(Qv3Process, StandardOutputThatCannotBeWrittenIsAnError) {
  const std::string file = Write("A.QV3");
  const std::vector<std::vector<std::string>> commands = {
      {"info", file}, {"dump", file}, {"dump", file, "--format", "json"}, {"update", file}};
  for (const auto& command : commands) {
    const TExit run = Run(command, {.Stdout = "/dev/full"});
    EXPECT_EQ(run.Code, 2) << command[0] << ": " << run.Err;
    EXPECT_NE(run.Err.find("qv3: cannot write the output"), std::string::npos) << command[0] << ": " << run.Err;
  }
}

// A file large enough that its write can be caught in the middle.
void WriteLargeFile(const fs::path& file) {
  plat::TClientDataSet ds;
  ds.FieldDefs().Add("Notes", plat::TFieldType::ftMemo);
  ds.CreateDataSet();
  ds.SetLogChanges(false);
  const std::string value(1u << 20, 'x');
  for (int i = 0; i < 48; ++i) {
    ds.Append();
    ds.FieldByName("Notes").SetAsString(value);
    ds.Post();
  }
  ds.SetOptionalParam(qv3::HeaderParamName, qv3::BuildHeaderVariant(3540), false);
  ds.SaveToFile(file);
}

// The size of the file qv3 is writing into folder, found through its descriptors (an unnamed file shows there as
// "folder/#inode (deleted)"); -1 while it writes none.
// Waits until the process pid has stopped (after SIGSTOP): a write it was in the middle of has then returned, so
// the file's time of change stays what a test sets it to. False when it did not stop within a few seconds.
bool WaitStopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() && (text[end + 2] == 'T' || text[end + 2] == 't'))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::int64_t SizeBeingWritten(pid_t pid, const fs::path& folder, const std::string& source) {
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    const fs::path link = fs::read_symlink(entry.path(), ec);
    if (ec || link.parent_path() != folder || link.filename() == source) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  }
  return -1;
}

// Starts `qv3 update source`, sends signal once more than 1 MiB of the output is written, and waits for the end.
TExit SignalInTheMiddleOfTheWrite(const fs::path& source, int signal, const TOptions& options, const fs::path& err) {
  TChild child({"update", source.string()}, options, err);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::int64_t size = -1;
  while (child.Running() && std::chrono::steady_clock::now() < deadline) {
    size = SizeBeingWritten(child.Pid(), source.parent_path(), source.filename().string());
    if (size > (1 << 20)) break;
    std::this_thread::sleep_for(100us);
  }
  EXPECT_GT(size, 1 << 20) << "the write was not caught in the middle";
  ::kill(child.Pid(), signal);
  return child.Wait();
}

TEST_F(Qv3Process, ASignalInTheMiddleOfAWriteLeavesNothingBehind) {
  WriteLargeFile(FData / "Big.QV3");
  const std::set<std::string> before = Listing(FData);
  struct TCase {
    int Signal;
    bool Named; // a file system without unnamed files
  };
  // A named temporary file cannot outlive SIGKILL: that needs an unnamed one.
  const TCase cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGKILL, false},
                         {SIGINT, true},  {SIGTERM, true},  {SIGHUP, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.Signal)) + (c.Named ? ", named temporary file" : ", unnamed file"));
    TOptions options;
    if (c.Named) options = {.Env = {"QV3_FAULT_NO_TMPFILE=1"}, .Faults = true};
    const TExit exit = SignalInTheMiddleOfTheWrite(FData / "Big.QV3", c.Signal, options, FErr);
    EXPECT_EQ(exit.Signal, c.Signal) << exit.Err;
    EXPECT_EQ(Listing(FData), before);
  }
}

TEST_F(Qv3Process, ACleanUpThatFailsOnASignalIsReported) {
  WriteLargeFile(FData / "Big.QV3");
  const TExit exit = SignalInTheMiddleOfTheWrite(
      FData / "Big.QV3", SIGTERM, {.Env = {"QV3_FAULT_NO_TMPFILE=1", "QV3_FAULT_UNLINK=1"}, .Faults = true}, FErr);
  EXPECT_EQ(exit.Signal, SIGTERM) << exit.Err;
  std::set<std::string> left = Listing(FData);
  left.erase("Big.QV3");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(exit.Err, "Cannot remove temporary file \"" + (FData / *left.begin()).string() + "\"\n");
}

TEST_F(Qv3Process, AFailedCleanUpIsReportedWithTheFileName) {
  const std::string file = Write("A.QV3");
  const TExit run = Run({"update", file},
                        {.Env = {"QV3_FAULT_NO_TMPFILE=1", "QV3_FAULT_FSYNC=1", "QV3_FAULT_UNLINK=1"}, .Faults = true});
  EXPECT_EQ(run.Code, 2) << run.Err;
  // The sync failed, so no output; the temporary file stayed, and the message names it.
  std::set<std::string> left = Listing(FData);
  left.erase("A.QV3");
  ASSERT_EQ(left.size(), 1u);
  const std::string temporary = *left.begin();
  EXPECT_EQ(temporary.size(), std::string("A-1.qv3").size());
  EXPECT_NE(run.Err.find("Cannot remove temporary file \"" + (FData / temporary).string() + "\": Permission denied"),
            std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("Cannot write file \"" + (FData / "A-1.qv3").string() + "\": Input/output error"),
            std::string::npos)
      << run.Err;
}

// A sync that fails, the last one before naming or one the writer started in the background earlier (a large file),
// leaves no output, even when every later sync succeeds.
TEST_F(Qv3Process, AFailedSyncLeavesNoOutput) {
  const std::string small = Write("A.QV3");
  WriteLargeFile(FData / "Big.QV3");
  const std::set<std::string> sources{"A.QV3", "Big.QV3"};
  for (const std::string& file : {small, (FData / "Big.QV3").string()})
    for (const char* fault : {"QV3_FAULT_FSYNC=1", "QV3_FAULT_FSYNC_ONCE=1"})
      for (const bool named : {false, true}) {
        SCOPED_TRACE(file + ", " + fault + (named ? ", named temporary file" : ", unnamed file"));
        TOptions options{.Env = {fault}, .Faults = true};
        if (named) options.Env.push_back("QV3_FAULT_NO_TMPFILE=1");
        const TExit run = Run({"update", file}, options);
        EXPECT_EQ(run.Code, 2) << run.Err;
        EXPECT_NE(run.Err.find("Input/output error"), std::string::npos) << run.Err;
        EXPECT_EQ(Listing(FData), sources);
      }
}

// Outputs named in a group: a sync of the group's file system that fails, or of the folder after the names, leaves
// none of them, and each of their files fails by name.
TEST_F(Qv3Process, AFailedSyncOfAGroupLeavesNoOutput) {
  std::set<std::string> sources;
  for (const char* name : {"A.QV3", "B.QV3", "C.QV3", "D.QV3", "E.QV3"}) {
    Write(name);
    sources.insert(name);
  }
  for (const char* fault : {"QV3_FAULT_SYNCFS=1", "QV3_FAULT_FSYNC=1"}) {
    SCOPED_TRACE(fault);
    const TExit run = Run({"update", "-r", FData.string(), "--jobs", "2"}, {.Env = {fault}, .Faults = true});
    EXPECT_EQ(run.Code, 2) << run.Err;
    EXPECT_EQ(Listing(FData), sources);
    EXPECT_NE(run.Err.find("Input/output error"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("qv3: 5 files failed: \"" + (FData / "A.QV3").string() + "\""), std::string::npos)
        << run.Err;
  }
}

// Where outputs need named temporary files, a batch of many small files leaves none of them behind, whatever
// --jobs, and every output is named.
TEST_F(Qv3Process, ABatchOnNamedTemporariesLeavesNoneBehind) {
  std::set<std::string> expected;
  for (int i = 0; i < 80; ++i) {
    const std::string name = "F" + std::to_string(100 + i);
    Write(name + ".QV3");
    expected.insert({name + ".QV3", name + "-1.qv3"});
  }
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const TExit run =
        Run({"update", "-r", FData.string(), "--jobs", jobs}, {.Env = {"QV3_FAULT_NO_TMPFILE=1"}, .Faults = true});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(Listing(FData), expected);
    for (int i = 0; i < 80; ++i) fs::remove(FData / ("F" + std::to_string(100 + i) + "-1.qv3"));
  }
}

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// strace's lines with a call that another thread interrupted ("fsync(3 <unfinished ...>", later
// "<... fsync resumed>) = 0") joined back into one, in the place where the call began.
std::vector<std::string> JoinedCalls(std::vector<std::string> lines) {
  constexpr std::string_view unfinished = " <unfinished ...>";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].ends_with(unfinished)) continue;
    const std::string pid = lines[i].substr(0, lines[i].find(' '));
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].substr(0, lines[j].find(' ')) != pid || lines[j].find(" <... ") == std::string::npos ||
          lines[j].find(" resumed>") == std::string::npos)
        continue;
      lines[i].resize(lines[i].size() - unfinished.size());
      lines[i] += lines[j].substr(lines[j].find(" resumed>") + 9);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(j));
      break;
    }
  }
  return lines;
}

// The descriptor a traced call returned: "... = 3" gives "3".
std::string Result(const std::string& line) { return line.substr(line.rfind("= ") + 2); }

TEST_F(Qv3Process, AnOutputIsSyncedThenNamedThenItsFolderSynced) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string file = Write("A.QV3");
  const fs::path trace = FDir / "trace.txt";
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
    // The leak checker of the sanitizer build cannot work under a tracer.
    TOptions options{.Env = {"ASAN_OPTIONS=detect_leaks=0"},
                     .Before = {"strace", "-f", "-o", trace.string(), "-e", "trace=openat,fsync,linkat,renameat2"}};
    if (named) {
      options.Env.push_back("QV3_FAULT_NO_TMPFILE=1");
      options.Faults = true;
    }
    ASSERT_EQ(Run({"update", file}, options).Code, 0);
    fs::remove(FData / "A-1.qv3");

    const std::vector<std::string> lines = JoinedCalls(Lines(trace));
    const auto find = [&](std::size_t from, auto&& match) {
      for (std::size_t i = from; i < lines.size(); ++i)
        if (match(lines[i])) return i;
      return lines.size();
    };
    const auto has = [](const std::string& line, const char* what) { return line.find(what) != std::string::npos; };
    const std::size_t open = find(0, [&](const std::string& l) { return has(l, named ? "O_EXCL" : "O_TMPFILE"); });
    ASSERT_LT(open, lines.size()) << "no output was opened";
    const std::string fd = Result(lines[open]);
    const std::size_t sync = find(open, [&](const std::string& l) { return has(l, ("fsync(" + fd + ")").c_str()); });
    const std::size_t name = find(
        open, [&](const std::string& l) { return (has(l, "linkat(") || has(l, "renameat2(")) && has(l, "A-1.qv3\""); });
    ASSERT_LT(name, lines.size()) << "the output was not named";
    EXPECT_LT(sync, name) << "the output was not synced before it got its name";
    const std::size_t folder = find(name, [&](const std::string& l) { return has(l, "O_DIRECTORY"); });
    ASSERT_LT(folder, lines.size()) << "the folder was not opened after the naming";
    const std::string folderFd = Result(lines[folder]);
    EXPECT_LT(
        find(folder,
             [&](const std::string& l) { return has(l, ("fsync(" + folderFd + ")").c_str()) && l.ends_with("= 0"); }),
        lines.size())
        << "the folder was not synced";
  }
}

TEST_F(Qv3Process, ALongSourceNameIsUpdated) {
  // The longest base whose output name, base-1.qv3, a file system of 255-byte names still takes.
  const std::string base(246, 'n');
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
    const std::string source = Write(base + ".QV3");
    TOptions options;
    if (named) options = {.Env = {"QV3_FAULT_NO_TMPFILE=1"}, .Faults = true};
    const TExit run = Run({"update", source}, options);
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(Listing(FData), (std::set<std::string>{base + ".QV3", base + "-1.qv3"}));
    fs::remove(FData / (base + "-1.qv3"));
  }
}

// Where unnamed files are refused, SIGKILL leaves the named temporary file: the next run in that folder removes it,
// while one that a live run holds stays, however old it looks.
TEST_F(Qv3Process, ATemporaryFileLeftByAKilledRunIsRemovedByTheNextRunButALiveOneIsNot) {
  WriteLargeFile(FData / "Big.QV3");
  const std::string small = Write("A.QV3");
  const TOptions named{.Env = {"QV3_FAULT_NO_TMPFILE=1"}, .Faults = true};
  const auto makeOld = [](const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  std::ofstream(FData / "Bi~zzzzzzz") << "a user's file named alike";
  makeOld(FData / "Bi~zzzzzzz");

  TChild writer({"update", (FData / "Big.QV3").string()}, named, FDir / "writer.txt");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (writer.Running() && std::chrono::steady_clock::now() < deadline &&
         SizeBeingWritten(writer.Pid(), FData, "Big.QV3") <= (1 << 20))
    std::this_thread::sleep_for(100us);
  ::kill(writer.Pid(), SIGSTOP);
  ASSERT_TRUE(WaitStopped(writer.Pid()));
  std::set<std::string> temporaries = Listing(FData);
  for (const char* name : {"Big.QV3", "A.QV3", "Bi~zzzzzzz"}) temporaries.erase(name);
  ASSERT_EQ(temporaries.size(), 1u) << "the write was not caught in the middle";
  const fs::path temporary = FData / *temporaries.begin();
  makeOld(temporary);

  TExit run = Run({"update", small}, named);
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_TRUE(fs::exists(temporary)) << "a live run's temporary file was removed";

  ::kill(writer.Pid(), SIGKILL);
  EXPECT_EQ(writer.Wait().Signal, SIGKILL);
  EXPECT_TRUE(fs::exists(temporary)) << "SIGKILL left nothing: the test did not reach its case";
  run = Run({"update", small}, named);
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(Listing(FData), (std::set<std::string>{"Big.QV3", "A.QV3", "A-1.qv3", "A-2.qv3", "Bi~zzzzzzz"}));
}

} // namespace

#endif
