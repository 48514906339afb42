// `qv3 update` over whole archives, through the real program.
#include "app/Update.h"
#include "cli/Json.h"
#include "cli/Report.h"
#include "dataset/QVClientDataSetU.h"
#include "platform/runtime/Errors.h"

#include "DataFiles.h"
#include "Program.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "UpdateFixture.h"

namespace {

namespace fs = std::filesystem;
using qv3test::Lines;
using qv3test::Listing;
using qv3test::Qv3Update;
using qv3test::ReadReport;
using qv3test::TChild;
using qv3test::TDataFileOptions;
using qv3test::Text;
using qv3test::TProgramRun;
using qv3test::Updated;
using qv3test::WriteDataFile;
using qv3test::Xxh64Of;

// Builds one tree of good names, near misses and links, then runs three argument lists over it.
// The order is read from the status lines, where the first quoted name is the source. Sorting is
// by byte, so capitals come before small letters: A-folder, Mixed, Upper, then deep, lower, self
// and to-a.
TEST_F(Qv3Update, TakesFilesAndFoldersInArgumentAndSortedOrder) {
  Write("b.QV3");
  Write("a.QV3");
  Write("tree/Upper.QV3");
  Write("tree/lower.qv3");
  Write("tree/Mixed.qV3");
  Write("tree/deep/er/Deep.Qv3", {.Version = 3540});
  // These three must not show up among the sources: another extension, an extension that goes on
  // after qv3, and a name without a dot.
  Write("tree/notes.txt");
  Write("tree/near.qv3x");
  Write("tree/qv3");
  Write("tree/A-folder.qv3/Inside.QV3");                       // a folder whose name matches is entered, not taken
  // Both folder links lead back to tree itself. If the walk followed either, it would meet
  // tree/deep again and again or list the same files under a second path; the expected lists hold
  // no path through them.
  fs::create_directory_symlink("..", FDir / "tree/deep/loop"); // a link loop
  fs::create_directory_symlink(FDir / "tree", FDir / "tree/deep/linked.QV3"); // a link to a folder, named like a file
  fs::create_symlink("self.QV3", FDir / "tree/self.QV3");                     // a link to itself
  fs::create_symlink(FDir / "a.QV3", FDir / "tree/to-a.QV3");                 // a link to a file is that file

  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Sources; // in the order of the status lines
  };
  const std::vector<TCase> cases = {
      {"files in argument order", {Path("b.QV3"), Path("a.QV3")}, {"b.QV3", "a.QV3"}},
      {"folder, files below it sorted byte by byte, folder by folder",
       {"-r", Path("tree")},
       {"tree/A-folder.qv3/Inside.QV3", "tree/Mixed.qV3", "tree/Upper.QV3", "tree/deep/er/Deep.Qv3", "tree/lower.qv3",
        "tree/self.QV3", "tree/to-a.QV3"}},
      {"files and folders mixed",
       {Path("b.QV3"), "-r", Path("tree/deep"), Path("a.QV3")},
       {"b.QV3", "tree/deep/er/Deep.Qv3", "a.QV3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::set<std::string> before = Listing(FDir.Path());
    const TProgramRun run = Run(c.Args);
    std::vector<std::string> sources;
    for (const std::string& line : Lines(run.Out)) {
      // In a line without a quote, find gives npos and the + 1 wraps to 0. The second search then
      // fails too, so the line stops at the assertion instead of being cut at random.
      const std::size_t start = line.find('"') + 1;
      const std::size_t end = line.find('"', start);
      ASSERT_NE(end, std::string::npos) << line;
      // lexically_relative works on the text alone. Resolving the links would turn tree/to-a.QV3
      // into a.QV3 and hide which name was taken.
      sources.push_back(fs::path(line.substr(start, end - start)).lexically_relative(FDir.Path()).generic_string());
    }
    EXPECT_EQ(sources, c.Sources) << run.Out << run.Err;
    // The link to itself is not recognised; everything else is updated, and no output is read again.
    EXPECT_EQ(run.Status, std::count(c.Sources.begin(), c.Sources.end(), "tree/self.QV3") ? 1 : 0) << run.Err;
    // An output used as a source would get a second number: a.QV3 gives a-1.qv3, and that would
    // give a-1-1.qv3.
    for (const std::string& name : Listing(FDir.Path())) {
      if (before.count(name)) continue;
      EXPECT_EQ(name.find("-1-1."), std::string::npos) << "an output was taken as a source: " << name;
    }
    // Clean up the outputs so that every case starts from the same files.
    for (const std::string& name : Listing(FDir.Path()))
      if (!before.count(name)) fs::remove(FDir / name);
  }
}

// Takes write permission from the source folders, so that an output placed beside its source would
// fail, then updates them into a separate folder. The first run is started through TChild because
// the command may need setpriv in front; the second uses Run, with the output folder inside the
// source tree.
TEST_F(Qv3Update, OutputFolderKeepsTheTreeAndNeverWritesTheSources) {
  Write("src/Top.QV3");
  Write("src/one/Pump.QV3");
  Write("src/one/two/Pump.qv3", {.Version = 3540});
  Write("single/Loose.QV3");
  fs::permissions(FDir / "src", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::permissions(FDir / "src/one", fs::perms::owner_write, fs::perm_options::remove);
  fs::permissions(FDir / "src/one/two", fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directory(FDir / "out");

  std::vector<std::string> command = {QV3_PROGRAM,    "update",   "-r", Path("src"), Path("single/Loose.QV3"),
                                      "--output-dir", Path("out")};
  if (geteuid() == 0) {
    // The folder's missing write permission does not stop root: run as nobody.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv to drop to nobody";
    if ((fs::status(QV3_PROGRAM).permissions() & fs::perms::others_exec) == fs::perms::none)
      GTEST_SKIP() << "nobody may not run " << QV3_PROGRAM;
    // As nobody, the program must be able to pass through the temporary folder and single, read
    // the loose source and create files in out. The src tree is given nothing here.
    fs::permissions(FDir.Path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    fs::permissions(FDir / "single", fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    fs::permissions(FDir / "single/Loose.QV3", fs::perms::others_read, fs::perm_options::add);
    fs::permissions(FDir / "out", fs::perms::all, fs::perm_options::add);
    command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const std::set<std::string> sources = Listing(FDir / "src");
  const TProgramRun run = TChild(command, FIo.Path()).Wait();
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  // The path below the folder given with -r is kept and the folder's own name is dropped, so
  // src/one/two/Pump.qv3 goes to out/one/two. A file named directly goes to the top of out.
  // Keeping the tree also keeps the two Pump files apart.
  EXPECT_EQ(Lines(run.Out), (std::vector<std::string>{
                                Updated(Path("src/Top.QV3"), Path("out/Top-1.qv3")),
                                Updated(Path("src/one/Pump.QV3"), Path("out/one/Pump-1.qv3")),
                                Updated(Path("src/one/two/Pump.qv3"), Path("out/one/two/Pump-1.qv3")),
                                Updated(Path("single/Loose.QV3"), Path("out/Loose-1.qv3")),
                            }));
  EXPECT_EQ(Listing(FDir / "src"), sources);
  EXPECT_EQ(qv3test::ReadFile(FDir / "out/one/two/Pump-1.qv3"), qv3test::ReadFile(FDir / "src/one/two/Pump.qv3"));

  // A second run takes the next numbers in the output folder, and does not walk into it when it lies below.
  fs::permissions(FDir / "src", fs::perms::owner_write, fs::perm_options::add);
  fs::create_directory(FDir / "src/out");
  const TProgramRun inside = Run({"-r", Path("src"), "-o", Path("src/out")});
  EXPECT_EQ(inside.Status, 0) << inside.Err;
  EXPECT_EQ(Lines(inside.Out).size(), 3u) << inside.Out;
  // Numbers are counted in the folder the output goes to: out already has Top-1.qv3, but src/out
  // is empty and starts at 1.
  EXPECT_EQ(Listing(FDir / "src/out"), (std::set<std::string>{"Top-1.qv3", "one/Pump-1.qv3", "one/two/Pump-1.qv3"}));
}

TEST_F(Qv3Update, DryRunWritesNothingAndSaysWhatWouldHappen) {
  const std::string old = Write("Old.QV3");
  const std::string current = Write("Current.QV3", {.Version = 3540});
  const std::string none = Write("None.QV3", {.Version = std::nullopt});
  const std::string junk = WriteJunk("Junk.QV3");
  // Uses up number 1, so the name foretold for Old.QV3 has to be Old-2.qv3.
  Write("Old-1.qv3");

  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::vector<std::string> Lines;
    bool ErrorNamesJunk;
  };
  // The exit status is 0 when all files would be updated, 1 when one is not recognised and 2 on an
  // error, although nothing is written.
  const std::vector<TCase> cases = {
      {{"--dry-run", old, current},
       0,
       {"\"" + old + "\" would be rebuilt from version 3530 to \"" + Path("Old-2.qv3") + "\"",
        "\"" + current + "\" would be copied unchanged (version 3540) to \"" + Path("Current-1.qv3") + "\""},
       false},
      {{"-n", none, old},
       1,
       {"Unable to update \"" + none + "\"", "\"" + old +
                                                 "\" would be rebuilt from version "
                                                 "3530 to \"" +
                                                 Path("Old-2.qv3") + "\""},
       false},
      // An error does not end a dry run: every file gets its outcome.
      {{"-n", junk, current, "-o", Path("elsewhere")},
       2,
       {"\"" + current + "\" would be copied unchanged (version 3540) to \"" + Path("elsewhere/Current-1.qv3") + "\""},
       true},
  };
  // One listing serves all the cases because nothing may be written. For the same reason Old-2.qv3
  // is foretold twice: the first case does not use the number up.
  const std::set<std::string> before = Listing(FDir.Path());
  for (const TCase& c : cases) {
    const TProgramRun run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_EQ(Lines(run.Out), c.Lines);
    EXPECT_EQ(run.Err.find(junk) != std::string::npos, c.ErrorNamesJunk) << run.Err;
    EXPECT_EQ(Listing(FDir.Path()), before);
    EXPECT_FALSE(fs::exists(FDir / "elsewhere"));
  }
}

TEST_F(Qv3Update, VerifyReadsTheOutputBack) {
  const std::string a = Write("A.QV3");
  const std::string b = Write("B.QV3", {.Version = 3540});
  const TProgramRun good = Run({"--verify", a, b});
  EXPECT_EQ(good.Status, 0) << good.Err;
  EXPECT_EQ(Lines(good.Out), (std::vector<std::string>{Updated(a, Path("A-1.qv3")), Updated(b, Path("B-1.qv3"))}));

  // The output is damaged between its write and its read-back.
  struct TCase {
    std::vector<std::string> Args;
    std::vector<std::string> Left; // outputs on disk afterwards
  };
  // A-1.qv3 and B-1.qv3 are left from the good run, so a damaged output of A is named A-2.qv3. It
  // gets this number again in each case, since it is removed either by the program or at the end
  // of the loop.
  for (const TCase& c : std::vector<TCase>{
           {{"--verify", "-j", "1", a, b}, {}},      // the error ends the batch: B is not started
           {{"--verify", "--keep-going", a, b}, {}}, // each damaged output is removed
           {{a}, {"A-2.qv3"}},                       // without --verify nothing is noticed
       }) {
    const TProgramRun bad = Run(c.Args, false, QV3_DAMAGING_PROGRAM);
    std::set<std::string> left = Listing(FDir.Path());
    for (const char* name : {"A.QV3", "B.QV3", "A-1.qv3", "B-1.qv3"}) left.erase(name);
    EXPECT_EQ(left, std::set<std::string>(c.Left.begin(), c.Left.end()));
    const bool verified = std::find(c.Args.begin(), c.Args.end(), "--verify") != c.Args.end();
    // Without the read-back the damage goes unseen, and the run still ends with 0.
    EXPECT_EQ(bad.Status, verified ? 2 : 0) << bad.Err;
    if (verified) {
      EXPECT_NE(bad.Err.find("Verification of \"" + Path("A-2.qv3") + "\" failed"), std::string::npos) << bad.Err;
      EXPECT_NE(bad.Err.find("the output was removed"), std::string::npos) << bad.Err;
      EXPECT_EQ(bad.Out.find("\" updated to \""), std::string::npos) << bad.Out;
    }
    for (const std::string& name : c.Left) fs::remove(FDir / name);
  }
}

// The report's lines, parsed, in order.
TEST_F(Qv3Update, ReportLinesAreJsonAndMatchTheStatusLines) {
  const std::string old = Write("Old.QV3");
  const std::string current = Write("Current.QV3", {.Version = 3540, .Records = 7});
  const std::string none = Write("None.QV3", {.Version = std::nullopt});
  const std::string stray = Write(std::string("Caf\xE9 \xFF.QV3")); // a name that is not valid UTF-8
  const std::string junk = WriteJunk("Junk.QV3");
  const std::string report = Path("report.jsonl");

  const TProgramRun run = Run({"--keep-going", "-j", "2", "--report", report, old, current, none, stray, junk});
  EXPECT_EQ(run.Status, 2) << run.Err;
  const std::vector<qv3::TJsonObject> entries = ReadReport(report);
  ASSERT_EQ(entries.size(), 5u);
  // Each output was announced, with its size and XXH64, before its outcome's line: the naming lines of the
  // files named together come first, then their outcomes, each source's in the order of the files.
  const std::vector<qv3::TJsonObject> all = ReadReport(report, true);
  ASSERT_EQ(all.size(), 8u);
  std::size_t namings = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (Text(all[i], "action") != "naming") continue;
    ++namings;
    std::size_t outcome = i + 1;
    while (outcome < all.size() && Text(all[outcome], "source") != Text(all[i], "source")) ++outcome;
    ASSERT_LT(outcome, all.size()) << "no outcome after the naming of " << Text(all[i], "source");
    EXPECT_NE(Text(all[outcome], "action"), "naming");
    for (const char* name : {"source", "output", "version", "records", "bytes_written", "xxh64", "source_size",
                             "source_mtime", "source_xxh64"})
      EXPECT_EQ(Text(all[i], name), Text(all[outcome], name)) << name;
  }
  EXPECT_EQ(namings, 3u);

  struct TExpected {
    std::string Source, Output, Action, Version, Records;
  };
  const std::vector<TExpected> expected = {
      {old, Path("Old-1.qv3"), "rebuilt", "3530", "3"},
      {current, Path("Current-1.qv3"), "copied", "3540", "7"},
      {none, "null", "not-recognised", "null", "null"},
      {stray, Path(std::string("Caf\xE9 \xFF-1.qv3")), "rebuilt", "3530", "3"},
      {junk, "null", "failed", "null", "null"},
  };
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 4u) << run.Out; // four status lines; the summary is on standard error
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].Source);
    const qv3::TJsonObject& entry = entries[i];
    EXPECT_EQ(Text(entry, "source"), expected[i].Source);
    EXPECT_EQ(Text(entry, "output"), expected[i].Output);
    EXPECT_EQ(Text(entry, "action"), expected[i].Action);
    EXPECT_EQ(Text(entry, "version"), expected[i].Version);
    EXPECT_EQ(Text(entry, "records"), expected[i].Records);
    EXPECT_EQ(Text(entry, "bytes_read"), std::to_string(fs::file_size(plat::Utf8ToPath(expected[i].Source))));
    const std::string written =
        expected[i].Output == "null" ? "0" : std::to_string(fs::file_size(plat::Utf8ToPath(expected[i].Output)));
    EXPECT_EQ(Text(entry, "bytes_written"), written);
    EXPECT_EQ(Text(entry, "xxh64"),
              expected[i].Output == "null" ? "null" : Xxh64Of(plat::Utf8ToPath(expected[i].Output)));
    // The source as it was read, for a file whose bytes were read to the end: its size, time and XXH64.
    const bool read = expected[i].Output != "null";
    const fs::path sourcePath = plat::Utf8ToPath(expected[i].Source);
    EXPECT_EQ(Text(entry, "source_size"), read ? std::to_string(fs::file_size(sourcePath)) : "null");
    EXPECT_EQ(Text(entry, "source_xxh64"), read ? Xxh64Of(sourcePath) : "null");
    std::int64_t time = 0;
    EXPECT_EQ(qv3::ParseReportTime(Text(entry, "source_mtime"), time), read);
    if (read) {
      EXPECT_EQ(time, qv3::StampOf(sourcePath).ModifiedNs);
    }
    EXPECT_EQ(Text(entry, "tool").rfind("qv3 ", 0), 0u);
    EXPECT_EQ(entry.at("verified"), qv3::TJsonValue(false));
    EXPECT_TRUE(std::holds_alternative<double>(entry.at("seconds")));
    // The status line says the same.
    if (expected[i].Action == "failed") {
      EXPECT_NE(Text(entry, "error").find("not a valid data packet"), std::string::npos) << Text(entry, "error");
      EXPECT_NE(run.Err.find(Text(entry, "error")), std::string::npos) << run.Err;
    } else {
      EXPECT_EQ(Text(entry, "error"), "null");
      EXPECT_EQ(lines[i], expected[i].Output == "null" ? "Unable to update \"" + expected[i].Source + "\""
                                                       : Updated(expected[i].Source, expected[i].Output));
    }
  }
}

TEST_F(Qv3Update, ResumeAfterABatchKilledHalfWay) {
  // Enough that the batch cannot end between two looks at the report: the outputs are named in groups of at most
  // a few hundred, and the first outcome lines come once the second group is gathered.
  constexpr int Files = 3000;
  const std::string first = Write("in/F000.QV3", {.Records = 300});
  for (int i = 1; i < Files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/F%03d.QV3", i);
    fs::copy_file(first, FDir / name);
  }
  const std::string report = Path("report.jsonl");
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("jobs ") + jobs);
    {
      TChild child({QV3_PROGRAM, "update", "-r", Path("in"), "-j", jobs, "--report", report}, FIo.Path());
      // Kill it once a few files are done, but well before the end. The report is read while it grows: its last line
      // may be cut.
      for (int wait = 0; wait < 2000 && ReadReport(report, false, true).size() < 5; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      kill(child.Pid(), SIGKILL);
      const TProgramRun killed = child.Wait();
      ASSERT_EQ(killed.Status, 128 + SIGKILL) << "the batch ended before it was killed; make it longer";
    }
    const std::size_t before = ReadReport(report, false, true).size();
    ASSERT_GT(before, 0u);
    ASSERT_LT(before, static_cast<std::size_t>(Files));
    // A line cut short by the kill is passed over and the next entry starts a line of its own.
    std::ofstream(report, std::ios::app) << "{\"source\": \"" << Path("in/F000.QV3") << "\", \"act";

    const TProgramRun resumed = Run({"-r", Path("in"), "-j", "2", "--resume", report});
    EXPECT_EQ(resumed.Status, 0) << resumed.Err;
    // Those done before, and perhaps one more that was named but not yet reported, are not done again.
    const std::size_t skipped = std::strtoul(resumed.Err.c_str() + resumed.Err.find(": ") + 2, nullptr, 10);
    EXPECT_NE(resumed.Err.find("files already done"), std::string::npos) << resumed.Err;
    EXPECT_GE(skipped, before);
    EXPECT_EQ(Lines(resumed.Out).size() + skipped, static_cast<std::size_t>(Files)) << resumed.Err;

    // One outcome per source, and exactly one output each: none twice, no output of an output.
    std::map<std::string, int> done;
    for (const qv3::TJsonObject& entry : ReadReport(report, false, true)) ++done[Text(entry, "source")];
    EXPECT_EQ(done.size(), static_cast<std::size_t>(Files));
    for (const auto& [source, count] : done) EXPECT_EQ(count, 1) << source;
    std::set<std::string> expected;
    for (int i = 0; i < Files; ++i) {
      char name[2][32];
      std::snprintf(name[0], sizeof name[0], "F%03d.QV3", i);
      std::snprintf(name[1], sizeof name[1], "F%03d-1.qv3", i);
      expected.insert(name, name + 2);
    }
    EXPECT_EQ(Listing(FDir / "in"), expected);

    // Everything done: a third run does nothing and says so.
    const TProgramRun again = Run({"-r", Path("in"), "--resume", report});
    EXPECT_EQ(again.Status, 0);
    EXPECT_EQ(again.Out, "");
    EXPECT_NE(again.Err.find(std::to_string(Files) + " files already done"), std::string::npos) << again.Err;

    for (int i = 0; i < Files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "in/F%03d-1.qv3", i);
      fs::remove(FDir / name);
    }
    fs::remove(report);
  }
}

// Three earlier outcomes are treated in three ways. A was updated and is skipped; None was not
// recognised and is not tried again, but still gives status 1; Junk failed and is done again, this
// time with success.
TEST_F(Qv3Update, ResumeCountsEarlierOutcomesInTheExitStatusAndRetriesFailures) {
  const std::string a = Write("A.QV3");
  const std::string none = Write("None.QV3", {.Version = std::nullopt});
  const std::string junk = WriteJunk("Junk.QV3");
  const std::string report = Path("report.jsonl");
  EXPECT_EQ(Run({"--keep-going", "--report", report, a, none, junk}).Status, 2);
  WriteDataFile(FDir / "Junk.QV3", {}); // mended
  const TProgramRun resumed = Run({"--resume", report, a, none, junk});
  EXPECT_EQ(resumed.Status, 1) << resumed.Err; // None.QV3 was not recognised in the first run
  EXPECT_EQ(Lines(resumed.Out), std::vector<std::string>{Updated(junk, Path("Junk-1.qv3"))});
}

// Progress follows the terminal unless --progress or --no-progress settles it. -q leaves it alone,
// though it drops the status lines and the summary.
TEST_F(Qv3Update, ProgressOnATerminalOnly) {
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(Write("F" + std::to_string(i) + ".QV3"));
  struct TCase {
    const char* Name;
    bool Terminal;
    std::vector<std::string> Flags;
    bool Progress;
  };
  for (const TCase& c : std::vector<TCase>{{"terminal", true, {}, true},
                                           {"pipe", false, {}, false},
                                           {"forced into a file", false, {"--progress"}, true},
                                           {"refused on a terminal", true, {"--no-progress"}, false},
                                           {"quiet keeps progress", true, {"-q"}, true}}) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = c.Flags;
    args.insert(args.end(), files.begin(), files.end());
    const TProgramRun run = Run(args, c.Terminal);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err.find("5/5 files") != std::string::npos, c.Progress) << run.Err;
    // Redrawn in place: carriage returns, never a line of its own; the one line is the summary at the end.
    const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
    if (c.Progress) {
      const std::size_t summary = run.Err.find("qv3: 5 files");
      EXPECT_EQ(summary == std::string::npos, quiet) << run.Err;
      // The first line feed must be the very last character, which means there is just one, the
      // end of the summary. With -q there is no summary and so no line feed at all.
      EXPECT_EQ(run.Err.find('\n'), quiet ? std::string::npos : run.Err.size() - 1) << run.Err;
    }
    EXPECT_EQ(Lines(run.Out).size(), quiet ? 0u : 5u);
  }
}

TEST_F(Qv3Update, AnErrorOnTheTerminalStartsALineOfItsOwn) {
  std::vector<std::string> args = {"--keep-going", "--progress"};
  for (int i = 0; i < 4; ++i) args.push_back(Write("F" + std::to_string(i) + ".QV3"));
  args.push_back(WriteJunk("Junk.QV3"));
  const TProgramRun run = Run(args, true);
  EXPECT_EQ(run.Status, 2);
  const std::size_t error = run.Err.find("qv3: \"" + args.back() + "\" is not a valid data packet");
  ASSERT_NE(error, std::string::npos) << run.Err;
  // The progress line before it was rubbed out and the cursor put back at the start.
  ASSERT_GT(error, 0u) << run.Err;
  EXPECT_EQ(run.Err[error - 1], '\r') << run.Err;
  // Searched from the error on: the progress is drawn again after it, and the failed file is
  // counted among the five.
  EXPECT_NE(run.Err.find("5/5 files", error), std::string::npos) << run.Err;
}

TEST_F(Qv3Update, QuietDropsTheStatusLinesButNotTheErrors) {
  const std::string a = Write("A.QV3");
  const std::string junk = WriteJunk("Junk.QV3");
  // The good file comes first, so its output is written although the error ends the batch.
  const TProgramRun run = Run({"-q", a, junk});
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(run.Out, "");
  EXPECT_NE(run.Err.find(junk), std::string::npos) << run.Err;
  EXPECT_TRUE(fs::exists(FDir / "A-1.qv3"));
}

TEST_F(Qv3Update, CompressedSourcesGivePlainOutputs) {
  for (const std::int32_t version : {3530, 3540}) {
    SCOPED_TRACE(version);
    qv3test::TTempDir dir;
    WriteDataFile(dir / "Source.QV3", {.Version = std::nullopt});
    qv3::TQVClientDataSet ds;
    ds.LoadFromFile(dir / "Source.QV3");
    ds.SaveToFileEx(dir / "Packed.QV3", version, true);
    const std::string packed = qv3test::ReadFile(dir / "Packed.QV3");
    // These two bytes open a zlib stream made at the highest compression setting. Without this
    // check the test could compare two plain files and prove nothing.
    ASSERT_EQ(packed.substr(0, 2), "\x78\xDA");
    // The same packet, plain.
    std::string plain(1 << 20, '\0');
    // uncompress takes the room available from size and leaves the real length there. A packet of
    // more than 1 MiB would not fit, and the call would not return Z_OK.
    uLongf size = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                         packed.size()),
              Z_OK);
    plain.resize(size);
    std::ofstream(dir / "Plain.QV3", std::ios::binary) << plain;

    const TProgramRun run = Run({plat::PathToUtf8(dir / "Plain.QV3"), plat::PathToUtf8(dir / "Packed.QV3")});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // Version 3540 is copied, not rebuilt, so copying the packed bytes as they are would show
    // here: the output has to be the unpacked packet.
    EXPECT_EQ(qv3test::ReadFile(dir / "Packed-1.qv3"), qv3test::ReadFile(dir / "Plain-1.qv3"));
  }
}

TEST_F(Qv3Update, JobsKeepTheArgumentOrder) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    // Sizes that differ a lot, so that the files finish out of order.
    const int records = i % 4 == 0 ? 3000 : 3;
    // Every fourth file, F0, F4 and so on, has 3000 records and the others have 3. While one job
    // works on F0, the rest can finish F1 to F3, whose status lines have to wait for it. Odd files
    // are rebuilt, even ones copied.
    files.push_back(Write("F" + std::to_string(i) + ".QV3", {.Version = i % 2 ? 3530 : 3540, .Records = records}));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(Updated(files[i], Path("F" + std::to_string(i) + "-1.qv3")));
  std::vector<std::string> args = {"-j", "4"};
  args.insert(args.end(), files.begin(), files.end());
  const TProgramRun run = Run(args);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(Lines(run.Out), expected);
}

TEST_F(Qv3Update, JobsStopStartingFilesAfterAnError) {
  constexpr int Files = 30, Bad = 6;
  for (int jobs : {1, 2, 3}) {
    SCOPED_TRACE("--jobs " + std::to_string(jobs));
    qv3test::TTempDir dir;
    std::vector<std::string> args = {"-j", std::to_string(jobs)};
    for (int i = 0; i < Files; ++i) {
      const fs::path file = dir / ("F" + std::to_string(100 + i) + ".QV3");
      if (i == Bad)
        std::ofstream(file) << "not a data packet";
      else
        WriteDataFile(file, {.Records = 300});
      args.push_back(plat::PathToUtf8(file));
    }
    const TProgramRun run = Run(args);
    EXPECT_EQ(run.Status, 2);
    // The lines are those of the outputs written, in order; the error comes last on its stream.
    std::vector<std::string> written;
    int after = 0;
    for (int i = 0; i < Files; ++i) {
      const fs::path output = dir / ("F" + std::to_string(100 + i) + "-1.qv3");
      if (!fs::exists(output)) continue;
      written.push_back(Updated(args[2 + i], plat::PathToUtf8(output)));
      if (i > Bad) ++after;
    }
    EXPECT_EQ(Lines(run.Out), written);
    EXPECT_EQ(written.size(), static_cast<std::size_t>(Bad)); // every file before the bad one
    EXPECT_EQ(after, 0) << "an output named after the error: one job would not have named it";
    const std::vector<std::string> errors = Lines(run.Err);
    ASSERT_EQ(errors.size(), 3u) << run.Err;
    EXPECT_NE(errors[0].find(args[2 + Bad]), std::string::npos);
    // A line says how to go on past the error.
    EXPECT_EQ(errors[1], "qv3: the error ended the batch; --keep-going goes on past errors");
    // The summary counts the files left when the error ended the batch.
    EXPECT_NE(errors[2].find(std::to_string(written.size()) + " updated, 0 not recognised, 0 skipped, 1 failed, " +
                             std::to_string(Files - 1 - written.size()) + " not handled"),
              std::string::npos)
        << errors[2];
  }
}

TEST(Qv3ManualPage, NamesEveryOptionOfTheHelpAndNoOther) {
  const std::string page = qv3test::ReadFile(QV3_MANUAL_PAGE);
  ASSERT_FALSE(page.empty()) << QV3_MANUAL_PAGE;
  qv3test::TTempDir io;
  std::set<std::string> helpOptions, pageOptions;
  std::string help;
  for (const char* command : {"", "update", "info", "dump", "audit", "undo"}) {
    std::vector<std::string> args = {QV3_PROGRAM};
    if (*command) args.push_back(command);
    args.push_back("--help");
    const TProgramRun run = TChild(args, io.Path()).Wait();
    ASSERT_EQ(run.Status, 0);
    help += run.Out;
  }
  // Options are words that begin with one or two hyphens, in the help as typed and in the page with each
  // hyphen escaped for troff.
  auto collect = [](const std::string& text, const std::string& hyphen, std::set<std::string>& into) {
    for (std::size_t at = text.find(hyphen); at != std::string::npos; at = text.find(hyphen, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-')) continue;
      std::string option = "-";
      std::size_t i = at + hyphen.size();
      if (text.compare(i, hyphen.size(), hyphen) == 0) {
        option += "-";
        i += hyphen.size();
      }
      const std::size_t start = i;
      while (i < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[i])) || text.compare(i, hyphen.size(), hyphen) == 0))
        i += text[i] == hyphen[0] ? hyphen.size() : 1;
      if (i == start) continue;
      std::string word = text.substr(start, i - start);
      for (std::size_t k = 0; (k = word.find(hyphen, k)) != std::string::npos; ++k) word.replace(k, hyphen.size(), "-");
      into.insert(option + word);
    }
  };
  collect(help, "-", helpOptions);
  collect(page, "\\-", pageOptions);
  EXPECT_EQ(pageOptions, helpOptions);
  for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH EXIT STATUS", ".SH EXAMPLES"})
    EXPECT_NE(page.find(section), std::string::npos) << section;
}

} // namespace
