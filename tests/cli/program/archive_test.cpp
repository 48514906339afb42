// `qv3 update` over whole archives through the real program: thousands of small files named in groups, damaged
// files that do not stop the rest, a batch stopped by a signal, a kill or a full disk and resumed, lists that keep
// their folders, and a later file that an earlier one's output is.
#include "UpdateFixture.h"

#include <sys/mount.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace {

using namespace qv3test;

// Report lines of outcomes, by source.
std::map<std::string, std::vector<std::string>> OutcomesBySource(const fs::path& report) {
  std::map<std::string, std::vector<std::string>> outcomes;
  for (const qv3::TJsonObject& entry : ReadReport(report, false, true))
    outcomes[Text(entry, "source")].push_back(Text(entry, "action"));
  return outcomes;
}

class Qv3Archive : public Qv3Update {
protected:
  // folders x files copies of one data file: in/D<f>/F<i>.QV3. Returns the sources' relative names.
  std::vector<std::string> MakeArchive(int folders, int files, int records, const std::set<int>& damaged = {}) {
    const fs::path one = FDir / "one.QV3";
    WriteDataFile(one, {.Records = records});
    std::vector<std::string> names;
    int n = 0;
    for (int f = 0; f < folders; ++f) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "D%02d", f);
      fs::create_directories(FDir / "in" / folder);
      for (int i = 0; i < files; ++i, ++n) {
        char name[48];
        std::snprintf(name, sizeof name, "%s/F%04d.QV3", folder, i);
        if (damaged.count(n))
          std::ofstream(FDir / "in" / name) << "not a data packet";
        else
          fs::copy_file(one, FDir / "in" / name);
        names.push_back(name);
      }
    }
    fs::remove(one);
    return names;
  }
};

// Several outputs named at once still get the names, the order and the report of one file after the other, and a
// repeated walk adds nothing.
TEST_F(Qv3Archive, ManySmallFilesAreNamedInOrderWhateverTheJobs) {
  const std::vector<std::string> names = MakeArchive(4, 150, 5);
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const fs::path out = FDir / (std::string("out") + jobs), report = FDir / (std::string("r") + jobs);
    const TProgramRun run =
        Run({"-r", Path("in"), "--jobs", jobs, "--output-dir", out.string(), "--report", report.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    std::vector<std::string> expected;
    for (const std::string& name : names)
      expected.push_back(Updated(Path("in/" + name), (out / (name.substr(0, name.size() - 4) + "-1.qv3")).string()));
    EXPECT_EQ(Lines(run.Out), expected);
    // Every output was announced before its outcome, in the order of the files.
    std::vector<std::string> named, outcomes;
    for (const qv3::TJsonObject& entry : ReadReport(report, true))
      (Text(entry, "action") == "naming" ? named : outcomes).push_back(Text(entry, "output"));
    EXPECT_EQ(named, outcomes);
    EXPECT_EQ(named.size(), names.size());
    EXPECT_TRUE(std::is_sorted(named.begin(), named.end()));
    const TProgramRun again = Run({"-r", Path("in"), "--jobs", jobs, "--output-dir", out.string()});
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_EQ(again.Out, "");
  }
}

// A damaged file never blocks an archive: the others are updated, the summary names the failed ones, and --resume
// tries only those again, after any other.
TEST_F(Qv3Archive, DamagedFilesDoNotStopAWalkAndAreRetriedLast) {
  const std::set<int> damaged = {17, 250, 499};
  const std::vector<std::string> names = MakeArchive(5, 100, 3, damaged);
  const std::string report = Path("report.jsonl");
  const TProgramRun run = Run({"-r", Path("in"), "--jobs", "2", "--report", report});
  EXPECT_EQ(run.Status, 2) << run.Err;
  EXPECT_EQ(Lines(run.Out).size(), names.size() - damaged.size());
  std::string failedLine = "qv3: 3 files failed:";
  for (const int i : damaged) failedLine += (i == *damaged.begin() ? " \"" : ", \"") + Path("in/" + names[i]) + "\"";
  EXPECT_NE(run.Err.find(failedLine + "\n"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("497 updated, 0 not recognised, 0 skipped, 3 failed\n"), std::string::npos) << run.Err;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string output = "in/" + names[i].substr(0, names[i].size() - 4) + "-1.qv3";
    EXPECT_EQ(fs::exists(FDir / output), !damaged.count(static_cast<int>(i))) << output;
  }

  // One damaged file is mended: the resumed batch takes the failed ones only, after the others (none left).
  fs::copy_file(FDir / "in" / names[0], FDir / "in" / names[250], fs::copy_options::overwrite_existing);
  const TProgramRun resumed = Run({"-r", Path("in"), "--jobs", "2", "--resume", report});
  EXPECT_EQ(resumed.Status, 2) << resumed.Err;
  EXPECT_EQ(Lines(resumed.Out),
            (std::vector<std::string>{Updated(Path("in/" + names[250]),
                                              Path("in/" + names[250].substr(0, names[250].size() - 4) + "-1.qv3"))}));
  EXPECT_NE(resumed.Err.find("497 files already done"), std::string::npos) << resumed.Err;
  const auto outcomes = OutcomesBySource(report);
  for (const int i : damaged)
    EXPECT_EQ(outcomes.at(Path("in/" + names[i])).size(), 2u) << names[i] << " was not tried exactly twice";

  // Told to stop at an error, the walk stops at the first damaged file and says how to go on.
  const TProgramRun strict = Run({"-r", Path("in"), "--always-new", "--no-keep-going", "--jobs", "3"});
  EXPECT_EQ(strict.Status, 2) << strict.Err;
  EXPECT_EQ(Lines(strict.Out).size(), 17u);
  EXPECT_NE(strict.Err.find("qv3: the error ended the batch; to go on, run the same command again"), std::string::npos)
      << strict.Err;
}

// Killed at any moment and resumed: exactly one output per source, byte for byte that of a clean run, and nothing
// under a temporary name.
TEST_F(Qv3Archive, KilledAtRandomMomentsAndResumedGivesTheCleanRunsOutputs) {
  const std::vector<std::string> names = MakeArchive(20, 100, 20);
  const fs::path clean = FDir / "clean";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({"-r", Path("in"), "--jobs", "2", "--output-dir", clean.string()}).Status, 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::set<std::string> expected = Listing(clean);
  ASSERT_EQ(expected.size(), names.size());

  std::mt19937 random(26);
  std::uniform_int_distribution<long long> moment(0, took.count());
  int killedBeforeTheEnd = 0;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const fs::path out = FDir / "out", report = FDir / "report.jsonl";
    fs::remove_all(out);
    fs::remove(report);
    {
      TChild child({QV3_PROGRAM, "update", "-r", Path("in"), "--jobs", "2", "--output-dir", out.string(), "--report",
                    report.string()},
                   FIo.Path());
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      kill(child.Pid(), SIGKILL);
      if (child.Wait().Status == 128 + SIGKILL) ++killedBeforeTheEnd;
    }
    const TProgramRun resumed =
        Run({"-r", Path("in"), "--jobs", "2", "--output-dir", out.string(), "--resume", report.string()});
    ASSERT_EQ(resumed.Status, 0) << resumed.Err;
    ASSERT_EQ(Listing(out), expected);
    for (const std::string& name : expected) ASSERT_EQ(ReadFile(out / name), ReadFile(clean / name)) << name;
    for (const auto& [source, actions] : OutcomesBySource(report)) EXPECT_EQ(actions.size(), 1u) << source;
  }
  EXPECT_GT(killedBeforeTheEnd, 5) << "the kills came too late to test anything";
}

// The first Ctrl+C (or SIGTERM) stops the batch: a summary, the command that goes on, status 130 (143); that
// command finishes the archive with one output per source.
TEST_F(Qv3Archive, AStopSignalEndsWithTheSummaryAndTheCommandThatGoesOn) {
  const std::vector<std::string> names = MakeArchive(20, 100, 200);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove_all(FDir / "out");
    const std::string report = Path("r" + std::to_string(signal) + ".jsonl");
    const std::vector<std::string> command = {QV3_PROGRAM, "update",       "-r",        Path("in"), "--jobs",
                                              "2",         "--output-dir", Path("out"), "--report", report};
    TProgramRun stopped;
    {
      TChild child(command, FIo.Path());
      for (int wait = 0; wait < 5000 && ReadReport(report, false, true).size() < 20; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      kill(child.Pid(), signal);
      stopped = child.Wait();
    }
    ASSERT_EQ(stopped.Status, signal == SIGINT ? 130 : 143) << stopped.Err;
    const std::vector<std::string> err = Lines(stopped.Err);
    ASSERT_GE(err.size(), 3u) << stopped.Err;
    EXPECT_EQ(err[err.size() - 3], std::string("qv3: stopped by ") +
                                       (signal == SIGINT ? "Ctrl-C (SIGINT)" : "SIGTERM") +
                                       ": no further file was started, and none was left half-named");
    std::string goOn =
        "qv3: to go on: qv3 update -r " + Path("in") + " --jobs 2 --output-dir " + Path("out") + " --resume " + report;
    EXPECT_EQ(err[err.size() - 2], goOn);
    EXPECT_NE(err.back().find(" not handled"), std::string::npos) << err.back();
    const std::size_t done = Lines(stopped.Out).size();
    EXPECT_LT(done, names.size());

    std::vector<std::string> again = {"-r", Path("in"), "--jobs", "2", "--output-dir", Path("out"), "--resume", report};
    const TProgramRun resumed = Run(again);
    EXPECT_EQ(resumed.Status, 0) << resumed.Err;
    EXPECT_EQ(Listing(FDir / "out").size(), names.size());
    for (const auto& [source, actions] : OutcomesBySource(report)) EXPECT_EQ(actions.size(), 1u) << source;
  }
}

// A second signal ends the batch at once, wherever it comes: no summary, nothing half-named, and --resume finishes
// with one output per source. The first one, alone, lets the batch end as a stop does.
TEST_F(Qv3Archive, ASecondStopSignalEndsAtOnce) {
  const std::vector<std::string> names = MakeArchive(2, 20, 3);
  struct TCase {
    const char* Steps; // where SIGINT is raised: steps of the naming, as qv3_killed counts them
    bool AtOnce;
  };
  for (const TCase& c : {TCase{"4", false}, TCase{"4,5", true}, TCase{"2,9", true}, TCase{"1,3", true}}) {
    SCOPED_TRACE(c.Steps);
    fs::remove_all(FDir / "out");
    const std::string report = Path("r.jsonl");
    fs::remove(report);
    const TProgramRun run = RunLimited(
        {QV3_KILLED_PROGRAM, "update", "-r", Path("in"), "--output-dir", Path("out"), "--report", report, "-j", "2"},
        {"QV3_KILL_SIGNAL=" + std::to_string(SIGINT), std::string("QV3_KILL_AT_STEP=") + c.Steps});
    EXPECT_EQ(run.Status, 130) << run.Err;
    EXPECT_EQ(run.Err.find("qv3: stopped by"), c.AtOnce ? std::string::npos : 0u) << run.Err;
    const TProgramRun resumed = Run({"-r", Path("in"), "--output-dir", Path("out"), "--resume", report});
    EXPECT_EQ(resumed.Status, 0) << resumed.Err;
    EXPECT_EQ(Listing(FDir / "out").size(), names.size());
    for (const auto& [source, actions] : OutcomesBySource(report)) EXPECT_EQ(actions.size(), 1u) << source;
  }
}

TEST_F(Qv3Archive, StopAfterEndsAsAStopDoes) {
  MakeArchive(1, 20, 3);
  const TProgramRun run = Run({"-r", Path("in"), "--stop-after", "0s", "--report", Path("r.jsonl")});
  EXPECT_EQ(run.Status, 124) << run.Err;
  EXPECT_NE(run.Err.find("qv3: stopped by --stop-after"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("qv3: to go on: qv3 update -r " + Path("in") + " --stop-after 0s --resume " + Path("r.jsonl")),
            std::string::npos)
      << run.Err;
  struct TCase {
    const char* Duration;
    bool Valid;
  };
  for (const TCase& c : {TCase{"90s", true}, TCase{"1h30m", true}, TCase{"2d", true}, TCase{"45", true},
                         TCase{"1h30", false}, TCase{"m", false}, TCase{"-5s", false}, TCase{"1w", false}}) {
    SCOPED_TRACE(c.Duration);
    const TProgramRun parsed = Run({"-n", "--stop-after", c.Duration, Path("in/D00/F0000.QV3")});
    EXPECT_EQ(parsed.Status, c.Valid ? 0 : 2) << parsed.Err;
    if (!c.Valid) {
      EXPECT_NE(parsed.Err.find("no duration"), std::string::npos) << parsed.Err;
    }
  }
}

// With --output-dir, each relative name of a list keeps its folders below the output folder; an absolute one keeps
// its part below --base; one that would leave the output folder is refused, and the others go on.
TEST_F(Qv3Archive, AListKeepsTheArchivesFolders) {
  Write("a/x.QV3");
  Write("b/x.QV3");
  Write("b/c/y.QV3");
  Write("z.QV3");
  const std::string list = Path("list");
  std::ofstream(list) << "a/x.QV3\nb/x.QV3\n" << Path("b/c/y.QV3") << "\na/../../z.QV3\n";
  const TProgramRun run = Run({"--files-from", list, "--base", FDir.Path().string(), "--output-dir", Path("out")});
  EXPECT_EQ(run.Status, 2) << run.Err;
  EXPECT_EQ(Listing(FDir / "out"), (std::set<std::string>{"a/x-1.qv3", "b/x-1.qv3", "b/c/y-1.qv3"}));
  EXPECT_NE(run.Err.find("in the list leaves the output folder (..)"), std::string::npos) << run.Err;

  // Without --base an absolute name has no place below the output folder.
  std::ofstream(list) << Path("b/c/y.QV3") << "\n";
  const TProgramRun absolute = Run({"--files-from", list, "--output-dir", Path("out2")});
  EXPECT_EQ(absolute.Status, 2) << absolute.Err;
  EXPECT_NE(absolute.Err.find("is an absolute name: with --output-dir, --base DIR says which part"), std::string::npos)
      << absolute.Err;
  EXPECT_FALSE(fs::exists(FDir / "out2" / "y-1.qv3"));
}

// A name that an earlier file's output takes is read once that output is named, whatever --jobs: the second file
// is the first one's output, as the window has it.
TEST_F(Qv3Archive, ALaterFileThatIsAnEarlierOutputIsReadAfterItsNaming) {
  const std::string p = Write("P.QV3");
  for (const char* jobs : {"1", "2", "4"})
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string("--jobs ") + jobs);
      const TProgramRun run = Run({"--jobs", jobs, p, Path("P-1.qv3")});
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(Lines(run.Out),
                (std::vector<std::string>{Updated(p, Path("P-1.qv3")), Updated(Path("P-1.qv3"), Path("P-1-1.qv3"))}));
      fs::remove(FDir / "P-1.qv3");
      fs::remove(FDir / "P-1-1.qv3");
    }
}

// A small file system of its own, mounted for the test and gone after it; skipped where it cannot be mounted.
class TSmallDisk {
public:
  TSmallDisk(const fs::path& at, const char* size) : FAt(at) {
    fs::create_directories(at);
    FMounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~TSmallDisk() {
    if (FMounted) ::umount2(FAt.c_str(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Mounted() const noexcept { return FMounted; }
  bool Resize(const char* size) {
    return ::mount("tmpfs", FAt.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + size).c_str()) == 0;
  }

private:
  fs::path FAt;
  bool FMounted = false;
};

TEST_F(Qv3Archive, ABatchLargerThanTheFreeSpaceIsRefusedBeforeItWrites) {
  TSmallDisk disk(FDir / "small", "1m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  MakeArchive(2, 20, 2000); // about 2 MB in all
  const TProgramRun run = Run({"-r", Path("in"), "--output-dir", Path("small/out")});
  EXPECT_EQ(run.Status, 2) << run.Err;
  EXPECT_NE(run.Err.find("the outputs need about"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("which has 1.0 MB free: nothing was written"), std::string::npos) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_TRUE(Listing(FDir / "small").empty());

  // Past the check, the disk fills during the batch: it stops, keeps what is done, and says how much room is
  // missing; once there is room, --resume finishes it.
  const std::string report = Path("r.jsonl");
  const TProgramRun full =
      Run({"-r", Path("in"), "--output-dir", Path("small/out"), "--no-space-check", "--report", report});
  EXPECT_EQ(full.Status, 2) << full.Err;
  EXPECT_NE(full.Err.find("qv3: stopped: the disk is full where"), std::string::npos) << full.Err;
  EXPECT_NE(full.Err.find("more are needed for the files left"), std::string::npos) << full.Err;
  EXPECT_NE(full.Err.find("qv3: to go on: "), std::string::npos) << full.Err;
  const std::size_t done = Lines(full.Out).size();
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, 40u);
  EXPECT_EQ(Listing(FDir / "small").size(), done);
  ASSERT_TRUE(disk.Resize("8m"));
  const TProgramRun resumed = Run({"-r", Path("in"), "--output-dir", Path("small/out"), "--resume", report});
  EXPECT_EQ(resumed.Status, 0) << resumed.Err;
  EXPECT_EQ(Listing(FDir / "small").size(), 40u);
}

} // namespace
