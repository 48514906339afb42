// `qv3 update` naming its outputs: the same names whatever the jobs, one output per source over a killed run and its
// resumption, re-runs that add nothing, and reports and folders that try to mislead it. Through the real program.
#include "UpdateFixture.h"

#include "platform/io/TempFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;
using qv3test::Lines;
using qv3test::Listing;
using qv3test::Qv3Update;
using qv3test::ReadReport;
using qv3test::TDataFileOptions;
using qv3test::Text;
using qv3test::TProgramRun;
using qv3test::Updated;
using qv3test::Xxh64Of;

constexpr int Killed = 128 + SIGKILL;

// The relative paths of the status lines' sources and outputs: "a/F.QV3 -> a/F-1.qv3".
std::vector<std::string> Mapping(const std::string& out, const fs::path& root) {
  std::vector<std::string> mapping;
  for (const std::string& line : Lines(out)) {
    std::vector<std::string> quoted;
    for (std::size_t start = line.find('"'); start != std::string::npos; start = line.find('"', start)) {
      const std::size_t end = line.find('"', start + 1);
      quoted.push_back(fs::path(line.substr(start + 1, end - start - 1)).lexically_relative(root).generic_string());
      start = end + 1;
    }
    mapping.push_back(quoted.size() == 2 ? quoted[0] + " -> " + quoted[1] : line);
  }
  return mapping;
}

TEST_F(Qv3Update, AKillAtAnyStepThenAResumeGivesEverySourceOneOutput) {
  // name -> output, in the order of the batch; "" for the file that is not recognised.
  const std::vector<std::pair<std::string, std::string>> tree = {
      {"s/A.QV3", "s/A-1.qv3"},       {"s/B.QV3", "s/B-1.qv3"},       {"s/None.QV3", ""},
      {"s/Pump.QV3", "s/Pump-1.qv3"}, {"s/Pump.qv3", "s/Pump-2.qv3"}, {"s/sub/C.QV3", "s/sub/C-1.qv3"},
  };
  const auto build = [&] {
    fs::remove_all(FDir / "s");
    Write("s/A.QV3", {.Records = 400});
    Write("s/B.QV3", {.Version = 3540});
    Write("s/None.QV3", {.Version = std::nullopt});
    Write("s/Pump.QV3", {.Records = 2000});
    Write("s/Pump.qv3");
    Write("s/sub/C.QV3", {.Version = 3540, .Records = 50});
  };
  std::set<std::string> expected;
  for (const auto& [source, output] : tree) {
    expected.insert(source);
    if (!output.empty()) expected.insert(output);
  }
  constexpr int Steps = 5 * 3 + 1; // before naming, after naming, after the report line; the last only for None
  const std::string report = Path("report.jsonl");

  for (const std::vector<std::string>& jobs : {std::vector<std::string>{"-j", "1"}, std::vector<std::string>{}}) {
    for (int step = 1; step <= Steps + 1; ++step) {
      SCOPED_TRACE((jobs.empty() ? "default jobs" : "one job") + std::string(", killed at step ") +
                   std::to_string(step));
      build();
      fs::remove(report);
      // --always-new: the report alone must keep the resumed batch from writing a second output.
      std::vector<std::string> command = {QV3_KILLED_PROGRAM, "update",   "-r",  Path("s"),
                                          "--always-new",     "--report", report};
      command.insert(command.end(), jobs.begin(), jobs.end());
      const TProgramRun killed = RunLimited(command, {"QV3_KILL_AT_STEP=" + std::to_string(step)});
      ASSERT_EQ(killed.Status, step <= Steps ? Killed : 1) << killed.Err;

      command = {QV3_PROGRAM, "update", "-r", Path("s"), "--always-new", "--resume", report};
      command.insert(command.end(), jobs.begin(), jobs.end());
      const TProgramRun resumed = RunLimited(command);
      EXPECT_EQ(resumed.Status, 1) << resumed.Err; // None.QV3, in this run or the one before
      // Exactly one output per source, no output of an output, nothing left over.
      EXPECT_EQ(Listing(FDir.Path()),
                [&] {
                  std::set<std::string> all = expected;
                  all.insert("report.jsonl");
                  return all;
                }())
          << resumed.Out << resumed.Err;

      // The last line of each source in the report says what is on disk.
      std::map<std::string, qv3::TJsonObject> last;
      for (qv3::TJsonObject& entry : ReadReport(report, true, true)) last[Text(entry, "source")] = std::move(entry);
      for (const auto& [source, output] : tree) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(last.count(Path(source)));
        const qv3::TJsonObject& entry = last[Path(source)];
        if (output.empty()) {
          EXPECT_EQ(Text(entry, "action"), "not-recognised");
          continue;
        }
        EXPECT_EQ(Text(entry, "action"), source == "s/B.QV3" || source == "s/sub/C.QV3" ? "copied" : "rebuilt");
        EXPECT_EQ(Text(entry, "output"), Path(output));
        EXPECT_EQ(Text(entry, "bytes_written"), std::to_string(fs::file_size(FDir / output)));
        EXPECT_EQ(Text(entry, "xxh64"), Xxh64Of(FDir / output));
      }
    }
  }
}

TEST_F(Qv3Update, NamesDoNotDependOnTheJobs) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, int>> Files; // name and records; the first is large, so it finishes last
    std::vector<std::string> Args;                  // relative to the folder
    std::vector<std::string> Mapping;
  };
  const std::vector<TCase> cases = {
      {"the same source twice",
       {{"Big.QV3", 20000}},
       {"Big.QV3", "Big.QV3"},
       {"Big.QV3 -> Big-1.qv3", "Big.QV3 -> Big-2.qv3"}},
      {"Pump.QV3 with Pump.bak",
       {{"Pump.QV3", 20000}, {"Pump.bak", 3}},
       {"Pump.QV3", "Pump.bak"},
       {"Pump.QV3 -> Pump-1.qv3", "Pump.bak -> Pump-2.qv3"}},
      {"two folders into one output folder",
       {{"p/Same.QV3", 20000}, {"q/Same.QV3", 3}},
       {"-o", "out", "p/Same.QV3", "q/Same.QV3"},
       {"p/Same.QV3 -> out/Same-1.qv3", "q/Same.QV3 -> out/Same-2.qv3"}},
      {"names that differ in case only",
       {{"c/Pump.QV3", 20000}, {"c/Pump.qv3", 3}},
       {"-r", "c"},
       {"c/Pump.QV3 -> c/Pump-1.qv3", "c/Pump.qv3 -> c/Pump-2.qv3"}},
      {"names that differ in case only, into an output folder",
       {{"c/Pump.QV3", 20000}, {"c/Pump.qv3", 3}},
       {"-r", "c", "-o", "out"},
       {"c/Pump.QV3 -> out/Pump-1.qv3", "c/Pump.qv3 -> out/Pump-2.qv3"}},
  };
  for (const TCase& c : cases) {
    for (const char* jobs : {"1", "2", "2", "2", "4"}) {
      SCOPED_TRACE(std::string(c.Name) + ", --jobs " + jobs);
      qv3test::TTempDir dir;
      for (const auto& [name, records] : c.Files) {
        fs::create_directories((dir / name).parent_path());
        qv3test::WriteDataFile(dir / name, {.Records = records});
      }
      std::vector<std::string> command = {QV3_PROGRAM, "update", "-j", jobs};
      for (const std::string& arg : c.Args) command.push_back(arg.starts_with("-") ? arg : plat::PathToUtf8(dir / arg));
      const TProgramRun run = RunLimited(command);
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(Mapping(run.Out, dir.Path()), c.Mapping);
    }
  }
}

TEST_F(Qv3Update, ASecondRunOverAFolderAddsNothing) {
  Write("t/Top.QV3");
  Write("t/sub/Deep.QV3", {.Version = 3540});
  Write("t/Pump.QV3");
  Write("t/Pump.qv3");
  for (const bool outputFolder : {false, true}) {
    SCOPED_TRACE(outputFolder ? "with an output folder" : "outputs beside the sources");
    for (const std::string& name : Listing(FDir / "t"))
      fs::last_write_time(FDir / "t" / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    std::vector<std::string> args = {"-r", Path("t")};
    if (outputFolder) args.insert(args.end(), {"-o", Path("out")});
    const TProgramRun first = Run(args);
    ASSERT_EQ(first.Status, 0) << first.Err;
    ASSERT_EQ(Lines(first.Out).size(), 4u) << first.Out;
    const std::set<std::string> after = Listing(FDir.Path());

    const TProgramRun second = Run(args);
    EXPECT_EQ(second.Status, 0) << second.Err;
    EXPECT_EQ(second.Out, "");
    EXPECT_NE(second.Err.find("4 files passed over: their outputs are up to date"), std::string::npos) << second.Err;
    EXPECT_EQ(Listing(FDir.Path()), after);

    // A source changed since its output was written is updated again; of two sources that share a stem, the one
    // changed only. One only touched, its bytes as they were, is not.
    const std::string base = outputFolder ? "out/" : "t/";
    for (const char* name : {"t/sub/Deep.QV3", "t/Pump.qv3"}) Write(name, {.Version = 3520});
    fs::last_write_time(FDir / "t/Top.QV3", fs::file_time_type::clock::now() + std::chrono::hours(1));
    const TProgramRun third = Run(args);
    EXPECT_EQ(third.Status, 0) << third.Err;
    EXPECT_EQ(Mapping(third.Out, FDir.Path()),
              (std::vector<std::string>{"t/Pump.qv3 -> " + base + "Pump-3.qv3",
                                        "t/sub/Deep.QV3 -> " + base + "sub/Deep-2.qv3"}));
    EXPECT_NE(third.Err.find("2 files passed over"), std::string::npos) << third.Err;

    // --always-new writes a new output for each, and takes none of the outputs as a source.
    const TProgramRun always = Run({args[0], args[1], "--always-new"});
    EXPECT_EQ(always.Status, 0) << always.Err;
    EXPECT_EQ(Lines(always.Out).size(), 4u) << always.Out;
    EXPECT_EQ(always.Out.find("-1-"), std::string::npos) << always.Out;
    EXPECT_EQ(always.Out.find("-2-"), std::string::npos) << always.Out;

    // A file named on the command line gets a new number every time, as in the window.
    const TProgramRun named = Run({Path("t/Top.QV3")});
    EXPECT_EQ(Lines(named.Out), (std::vector<std::string>{
                                    Updated(Path("t/Top.QV3"), Path(outputFolder ? "t/Top-2.qv3" : "t/Top-3.qv3"))}));
    fs::remove_all(FDir / "out");
    for (const std::string& name : Listing(FDir / "t"))
      if (name.find('-') != std::string::npos) fs::remove(FDir / "t" / name);
  }
}

// Reports and folders that are not what they claim: each refused or handled with a clear message, no data file
// written or damaged, no hang.
TEST_F(Qv3Update, HostileReportsAndFoldersAreRefusedOrHandled) {
  struct TCase {
    const char* Name;
    std::function<void()> Setup;   // in the folder d/, with a.QV3 and b.QV3 written
    std::vector<std::string> Args; // relative to the test's folder where they do not begin with "-"
    int Status;
    std::vector<std::string> Messages; // on standard error
    std::set<std::string> Outputs;     // written below d/ and out/
  };
  const std::string report = Path("report.jsonl");
  // A line as an earlier version wrote it, of an empty output (whose Adler-32 is 1).
  const auto line = [&](const std::string& source, const std::string& action, const std::string& output) {
    return "{\"source\": \"" + Path(source) +
           "\", \"output\": " + (output.empty() ? "null" : "\"" + Path(output) + "\"") + ", \"action\": \"" + action +
           "\", \"bytes_written\": 0, \"adler32\": 1}\n";
  };
  const std::vector<TCase> cases = {
      {"a data file as the report", [] {}, {"--report", "d/a.QV3", "d/b.QV3"}, 2, {"line 1 is not a report line"}, {}},
      {"a data file to resume from", [] {}, {"-r", "d", "--resume", "d/a.QV3"}, 2, {"line 1 is not a report line"}, {}},
      {"a FIFO as the report",
       [&] { mkfifo(plat::PathToUtf8(FDir / "fifo").c_str(), 0600); },
       {"--report", "fifo", "d/a.QV3"},
       2,
       {"\"" + Path("fifo") + "\" as a report: it is not a regular file"},
       {}},
      {"a FIFO to resume from",
       [&] { mkfifo(plat::PathToUtf8(FDir / "fifo").c_str(), 0600); },
       {"--resume", "fifo", "d/a.QV3"},
       2,
       {"it is not a regular file"},
       {}},
      {"a device to resume from", [] {}, {"--resume", "/dev/zero", "d/a.QV3"}, 2, {"it is not a regular file"}, {}},
      {"a line too long",
       [&] { std::ofstream(FDir / "report.jsonl") << "{" << std::string(70000, 'x') << "\n"; },
       {"--resume", "report.jsonl", "d/a.QV3"},
       2,
       {"line 1 is longer than 65536 bytes"},
       {}},
      {"a byte-order mark before the first line",
       [&] {
         std::ofstream(FDir / "report.jsonl") << "\xEF\xBB\xBF" << line("d/a.QV3", "copied", "d/a-1.qv3");
         std::ofstream(FDir / "d/a-1.qv3").flush();
       },
       {"--resume", "report.jsonl", "d/a.QV3", "d/b.QV3"},
       0,
       {"1 file already done"},
       {"d/a-1.qv3", "d/b-1.qv3"}},
      {"a report that lists a source as an output",
       [&] { std::ofstream(FDir / "report.jsonl") << line("d/x.QV3", "copied", "d/a.QV3"); },
       {"-r", "d", "--resume", "report.jsonl"},
       0,
       {"\"" + Path("d/a.QV3") + "\" is an output of the batch being resumed, not a source"},
       {"d/b-1.qv3"}},
      {"the output folder is the source folder", [] {}, {"-r", "d", "-o", "d"}, 0, {}, {"d/a-1.qv3", "d/b-1.qv3"}},
      {"a link to the source folder as the output folder",
       [&] { fs::create_directory_symlink(FDir / "d", FDir / "l"); },
       {"-r", "d", "-o", "l"},
       0,
       {},
       {"d/a-1.qv3", "d/b-1.qv3"}},
      {"a folder named twice", [] {}, {"-r", "d", "d"}, 0, {}, {"d/a-1.qv3", "d/b-1.qv3"}},
      {"overlapping folders and a link to a file",
       [&] {
         fs::create_directories(FDir / "d/sub");
         qv3test::WriteDataFile(FDir / "d/sub/c.QV3", {});
         fs::create_symlink(FDir / "d/a.QV3", FDir / "d/sub/link.QV3");
       },
       {"-r", "d", "d/sub"},
       0,
       {},
       {"d/a-1.qv3", "d/b-1.qv3", "d/sub/c-1.qv3"}},
      {"a file named twice", [] {}, {"d/a.QV3", "d/a.QV3"}, 0, {}, {"d/a-1.qv3", "d/a-2.qv3"}},
      {"a link to a device and a FIFO among the sources",
       [&] {
         fs::create_symlink("/dev/null", FDir / "d/dev.QV3");
         mkfifo(plat::PathToUtf8(FDir / "d/fifo.QV3").c_str(), 0600);
       },
       {"-r", "d", "--keep-going"},
       2,
       {"\"" + Path("d/dev.QV3") + "\": not a regular file", "\"" + Path("d/fifo.QV3") + "\": not a regular file"},
       {"d/a-1.qv3", "d/b-1.qv3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* name : {"d", "out", "l", "fifo", "report.jsonl"}) fs::remove_all(FDir / name);
    Write("d/a.QV3");
    Write("d/b.QV3");
    const std::string a = qv3test::ReadFile(FDir / "d/a.QV3");
    c.Setup();
    std::vector<std::string> command = {QV3_PROGRAM, "update"};
    for (const std::string& arg : c.Args)
      command.push_back(arg.starts_with("-") || arg.starts_with("/") ? arg : Path(arg));
    const TProgramRun run = RunLimited(command);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    for (const std::string& message : c.Messages) EXPECT_NE(run.Err.find(message), std::string::npos) << run.Err;
    std::set<std::string> outputs;
    for (const char* folder : {"d", "out"})
      if (fs::exists(FDir / folder))
        for (const std::string& name : Listing(FDir / folder))
          if (name.ends_with(".qv3")) outputs.insert(std::string(folder) + "/" + name);
    EXPECT_EQ(outputs, c.Outputs);
    EXPECT_EQ(qv3test::ReadFile(FDir / "d/a.QV3"), a) << "a source was written";
  }
}

TEST_F(Qv3Update, ClosedStandardOutputNeverBecomesTheReport) {
  const std::string a = Write("a.QV3");
  const std::string report = Path("report.jsonl");
  const TProgramRun run =
      RunLimited({"/bin/sh", "-c", "exec \"$0\" update --report \"$1\" \"$2\" >&-", QV3_PROGRAM, report, a});
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::vector<qv3::TJsonObject> entries = ReadReport(report);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(entries[0], "output"), Path("a-1.qv3"));
}

// As a user the permissions hold for; root reads every folder.
TEST_F(Qv3Update, AFolderThatCannotBeReadIsAnErrorForThatFolder) {
  std::vector<std::string> as;
  if (geteuid() == 0) {
    if (std::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "root, and setpriv is missing";
    as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  Write("d/a.QV3");
  Write("d/locked/x.QV3");
  Write("d/z.QV3");
  for (const std::string& name : Listing(FDir.Path())) fs::permissions(FDir / name, fs::perms::all);
  for (fs::path p = FDir / "d/locked"; p != FDir.Path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::all);
  fs::permissions(FDir / "d/locked", fs::perms::none);

  struct TCase {
    std::vector<std::string> Options;
    int Status;
    std::vector<std::string> Lines; // status lines, by source
  };
  const std::vector<TCase> cases = {
      // A walk goes on past the folder's error, unless told otherwise: then it ends the batch in its place.
      {{}, 2, {"d/a.QV3 -> d/a-1.qv3", "d/z.QV3 -> d/z-1.qv3"}},
      {{"--no-keep-going"}, 2, {"d/a.QV3 -> d/a-1.qv3"}},
      {{"--keep-going"}, 2, {"d/a.QV3 -> d/a-1.qv3", "d/z.QV3 -> d/z-1.qv3"}},
      {{"--dry-run"}, 2, {"d/a.QV3 -> d/a-1.qv3", "d/z.QV3 -> d/z-1.qv3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options.empty() ? "" : c.Options[0]);
    std::vector<std::string> command = as;
    command.insert(command.end(), {QV3_PROGRAM, "update", "-r", Path("d")});
    command.insert(command.end(), c.Options.begin(), c.Options.end());
    const TProgramRun run = RunLimited(command);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_NE(run.Err.find("Cannot read the folder \"" + Path("d/locked") + "\""), std::string::npos) << run.Err;
    if (c.Options == std::vector<std::string>{"--keep-going"}) {
      EXPECT_NE(run.Err.find("2 updated, 0 not recognised, 0 skipped, 1 failed"), std::string::npos) << run.Err;
    }
    std::vector<std::string> mapping = Mapping(run.Out, FDir.Path());
    for (std::string& m : mapping) m = m.substr(0, m.find(" would"));
    if (c.Options == std::vector<std::string>{"--dry-run"}) {
      EXPECT_EQ(mapping.size(), 2u) << run.Out;
    } else {
      EXPECT_EQ(mapping, c.Lines) << run.Out;
    }
    for (const char* name : {"d/a-1.qv3", "d/z-1.qv3"}) fs::remove(FDir / name);
  }
  fs::permissions(FDir / "d/locked", fs::perms::all);
}

// What a link at the first output name makes of the update: one that leads nowhere, even into another file system,
// or to a file is a taken name (the next number is used, and nothing is written where it leads); one that leads to
// a folder, or a loop, is an error that names the link, as a folder under the name is.
TEST_F(Qv3Update, ALinkAtTheOutputNameIsATakenNameOrAnErrorThatNamesIt) {
  const fs::path otherFileSystem = "/dev/shm";
  struct stat here {
  }, there{};
  const bool second = ::stat(FDir.Path().c_str(), &here) == 0 && ::stat(otherFileSystem.c_str(), &there) == 0 &&
                      here.st_dev != there.st_dev;
  const fs::path nowhere = otherFileSystem / ("qv3-nowhere-" + std::to_string(::getpid()));
  struct TCase {
    const char* What;
    std::function<void(const fs::path&)> Make; // makes the link at the first output name
    int Status;
    const char* Output; // the output, or for an error nothing
  };
  const std::vector<TCase> cases = {
      {"leads nowhere", [&](const fs::path& at) { fs::create_symlink(FDir / "none/x", at); }, 0, "a-2.qv3"},
      {"leads nowhere in another file system", [&](const fs::path& at) { fs::create_symlink(nowhere, at); }, 0,
       "a-2.qv3"},
      {"leads to a file", [&](const fs::path& at) { fs::create_symlink(FDir / "a.QV3", at); }, 0, "a-2.qv3"},
      {"leads to a folder", [&](const fs::path& at) { fs::create_directory_symlink(FDir / "d", at); }, 2, nullptr},
      {"loops", [&](const fs::path& at) { fs::create_symlink(at.filename(), at); }, 2, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (std::string(c.What).ends_with("file system") && !second) continue;
    for (const std::string& name : Listing(FDir.Path())) fs::remove_all(FDir / name);
    fs::create_directories(FDir / "d");
    const std::string a = Write("a.QV3");
    c.Make(FDir / "a-1.qv3");
    const TProgramRun run = Run({a});
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    if (c.Output) {
      EXPECT_EQ(run.Out, Updated(a, Path(c.Output)) + "\n");
    } else {
      EXPECT_NE(run.Err.find("\"" + Path("a-1.qv3") + "\""), std::string::npos) << run.Err;
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(FDir / "a-1.qv3")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_FALSE(fs::exists(FDir / "none"));
  }
}

// A temporary file that a killed run left (here one nobody holds, under a name that only a temporary file has) is
// cleared by the next update run from every folder it visits, also when it has nothing to write there; a dry run
// writes nothing and leaves it.
TEST_F(Qv3Update, EveryUpdateRunClearsWhatADeadRunLeftInItsFolders) {
  struct TCase {
    const char* What;
    std::vector<std::string> Args; // after the first run
    const char* Folder;            // where the leftover is
    bool Removed;
  };
  const std::vector<TCase> cases = {
      {"-r with every source up to date", {"-r", Path("t")}, "t", true},
      {"-r in a folder below", {"-r", Path("t")}, "t/sub", true},
      {"--resume with every source done", {"-r", Path("t"), "--resume", Path("report.jsonl")}, "t", true},
      {"a source named", {Path("t/sub/Deep.QV3")}, "t/sub", true},
      {"--output-dir with every source up to date", {"-r", Path("t"), "-o", Path("out")}, "out/sub", true},
      {"a dry run", {"-r", Path("t"), "--dry-run"}, "t", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    for (const std::string& name : Listing(FDir.Path())) fs::remove_all(FDir / name);
    Write("t/Top.QV3");
    Write("t/sub/Deep.QV3");
    for (const char* name : {"t/Top.QV3", "t/sub/Deep.QV3"})
      fs::last_write_time(FDir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const bool toOut = std::string(c.Folder).starts_with("out");
    std::vector<std::string> first = {"-r", Path("t"), "--report", Path("report.jsonl")};
    if (toOut) first.insert(first.end(), {"-o", Path("out")});
    ASSERT_EQ(Run(first).Status, 0);
    const fs::path leftover = plat::tempfile::TemporaryName(FDir / c.Folder / "Top-2.qv3");
    std::ofstream(leftover) << "partial bytes of a run killed a moment ago";
    const TProgramRun run = Run(c.Args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(fs::exists(leftover), !c.Removed) << leftover;
  }
}

} // namespace
