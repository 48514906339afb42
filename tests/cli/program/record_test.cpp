// What a report proves, through the real program: qv3 audit finds each kind of change, qv3 undo removes exactly the
// batch's outputs, re-runs and resumes decided by evidence rather than dates, reports that lie refused, and
// outputs whose bytes depend on nothing but the source.
#include "app/Update.h"
#include "cli/Report.h"

#include "UpdateFixture.h"

#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qv3test::Lines;
using qv3test::Listing;
using qv3test::Qv3Update;
using qv3test::ReadReport;
using qv3test::TChild;
using qv3test::Text;
using qv3test::TProgramRun;

// Only the outputs (*-n.qv3) of a listing.
std::set<std::string> Outputs(const std::set<std::string>& listing) {
  // Names come relative to the folder listed, as in "sub/D-1.qv3". The suffix test is
  // case-sensitive, so the sources, which end in ".QV3", drop out. A file of the user's called
  // "A-2.qv3" passes, since the name alone decides here.
  std::set<std::string> outputs;
  for (const std::string& name : listing)
    if (name.ends_with(".qv3") && name.find('-') != std::string::npos) outputs.insert(name);
  return outputs;
}

// Runs the program with the temporary folder as its working directory, so that reports and
// findings hold short relative names such as "d/A-1.qv3" that the tests can spell out.
class Qv3Record : public Qv3Update {
protected:
  // qv3 COMMAND ARGS... in the test's folder.
  TProgramRun Qv3(std::vector<std::string> args) {
    // With sh -c, the word after the script becomes $0 and the rest "$@". The folder is thus $0
    // and the program with its arguments is run as given, with no quoting of spaces needed. The
    // exec replaces the shell, so the exit status is the program's own.
    std::vector<std::string> command = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", FDir.Path().string(), QV3_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    return TChild(command, FIo.Path()).Wait();
  }
  // The archive every test starts from: four sources in two folders.
  void Archive() {
    // B is already version 3540 and is copied byte for byte, while the others take the default
    // version and are rebuilt, so both kinds of output are present. The differing record counts
    // keep the outputs distinguishable from one another.
    Write("d/A.QV3", {.Records = 40});
    Write("d/B.QV3", {.Version = 3540});
    Write("d/C.QV3", {.Records = 7});
    Write("d/sub/D.QV3", {.Records = 12});
  }
  // The offset counts from now, not from the file's present time; a negative one dates the file in
  // the past.
  void SetTime(const std::string& name, std::chrono::seconds offset) {
    fs::last_write_time(FDir / name, fs::file_time_type::clock::now() + offset);
  }
  std::string Bytes(const std::string& name) { return qv3test::ReadFile(FDir / name); }
};

// Relative to the test's folder, with the leading "d/"; Outputs(Listing(FDir / "d")) gives the
// same names without it.
const std::set<std::string> ArchiveOutputs = {"d/A-1.qv3", "d/B-1.qv3", "d/C-1.qv3", "d/sub/D-1.qv3"};

TEST_F(Qv3Record, AuditIsCleanAfterABatchAndFindsEachChange) {
  // A case makes at most one change, so it expects one finding or none, and a finding that drags a
  // second one along fails the case.
  struct TCase {
    const char* Name;
    // Runs between the update and the audit, when the outputs and the report already exist.
    std::function<void()> Change;
    int Status;
    std::vector<std::string> Findings; // the lines on standard output, in order
    // Extra options for the plain audit; the JSON audit further down runs without them.
    std::vector<std::string> Args = {};
  };
  const std::vector<TCase> cases = {
      {"nothing changed", [] {}, 0, {}},
      {"nothing changed, every source hashed", [] {}, 0, {}, {"--checksum"}},
      {"nothing changed, values compared", [] {}, 0, {}, {"--values"}},
      {"a source only touched", [&] { SetTime("d/C.QV3", std::chrono::hours(5)); }, 0, {}},
      {"a byte of an output changed",
       [&] {
         // The bytes are read before the stream below truncates the file. Flipping one bit in the
         // middle keeps the size, so the checksum alone can give the change away.
         std::string bytes = Bytes("d/A-1.qv3");
         bytes[bytes.size() / 2] ^= 1;
         std::ofstream(FDir / "d/A-1.qv3", std::ios::binary) << bytes;
       },
       1,
       {"output-changed: \"d/A-1.qv3\": its XXH64 differs from the one recorded"}},
      {"an output removed",
       [&] { fs::remove(FDir / "d/sub/D-1.qv3"); },
       1,
       {"output-missing: \"d/sub/D-1.qv3\": missing"}},
      {"a source changed, its size kept, its time set back",
       [&] {
         std::string bytes = Bytes("d/B.QV3");
         // Taken before the rewrite, which would set a new time. The file then ends up a day older
         // than it was and of the same size, so neither a newer date nor another size hints at the
         // change. The case of the touched source shows the opposite: another time over the same
         // bytes is no finding.
         const auto time = fs::last_write_time(FDir / "d/B.QV3");
         bytes[bytes.size() - 10] ^= 1;
         std::ofstream(FDir / "d/B.QV3", std::ios::binary) << bytes;
         fs::last_write_time(FDir / "d/B.QV3", time - std::chrono::hours(24));
       },
       1,
       {"source-changed: \"d/B.QV3\": its bytes differ from those its output was made from"}},
      {"a source removed", [&] { fs::remove(FDir / "d/C.QV3"); }, 1, {"source-missing: \"d/C.QV3\": missing"}},
      {"an unknown output",
       [&] { fs::copy_file(FDir / "d/A-1.qv3", FDir / "d/A-2.qv3"); },
       1,
       {"unknown: \"d/A-2.qv3\": an output's name that no report names"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one folder. An output left by the case before would push the next one to
    // "A-2.qv3", and an old report would describe files that are gone.
    fs::remove_all(FDir / "d");
    fs::remove(FDir / "r.jsonl");
    Archive();
    const TProgramRun update = Qv3({"update", "-r", "d", "--report", "r.jsonl"});
    // This stops the whole test, not just the case: without a finished batch there is nothing to
    // audit.
    ASSERT_EQ(update.Status, 0) << update.Err;
    c.Change();
    std::vector<std::string> args = {"audit", "r.jsonl"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TProgramRun audit = Qv3(args);
    EXPECT_EQ(audit.Status, c.Status) << audit.Out << audit.Err;
    EXPECT_EQ(Lines(audit.Out), c.Findings);
    // Standard output holds the findings alone; the closing count goes to standard error, so an
    // audit that holds prints nothing on standard output.
    EXPECT_NE(audit.Err.find(c.Status ? "1 finding," : "all holds"), std::string::npos) << audit.Err;

    // The same as JSON Lines: one object per finding, the summary last.
    const TProgramRun json = Qv3({"audit", "--json", "r.jsonl"});
    // The second audit looks at the same files, so it must reach the same verdict; this relies on
    // the first one having changed nothing.
    EXPECT_EQ(json.Status, c.Status);
    const std::vector<std::string> lines = Lines(json.Out);
    // One line more than the findings, for the summary: 2 lines for a case with one finding, 1 for
    // a case that holds. It has to be an ASSERT because the code below indexes the lines and calls
    // back() on them.
    ASSERT_EQ(lines.size(), c.Findings.size() + 1) << json.Out;
    for (std::size_t i = 0; i < c.Findings.size(); ++i) {
      const std::optional<qv3::TJsonObject> finding = qv3::ParseFlatJsonObject(lines[i]);
      ASSERT_TRUE(finding) << lines[i];
      // rfind with position 0 yields 0 only if the text begins with the pattern. From the fields
      // "output-changed" and "d/A-1.qv3" it builds the start of the plain line, output-changed:
      // "d/A-1.qv3"; the reason after it is not compared.
      EXPECT_EQ(c.Findings[i].rfind(Text(*finding, "finding") + ": \"" + Text(*finding, "path") + "\"", 0), 0u)
          << lines[i];
    }
    const std::optional<qv3::TJsonObject> summary = qv3::ParseFlatJsonObject(lines.back());
    ASSERT_TRUE(summary) << lines.back();
    EXPECT_EQ(summary->at("holds"), qv3::TJsonValue(c.Status == 0));
  }
}

// --values reads the values: an output whose bytes are another source's, with a report forged to match them, passes
// the checks of size and checksum and fails this one. And --verify's comparison is recorded.
// A name held by someone else (here a link that leads nowhere) moves the output to the next number; the naming
// line of the name given up names no output of the batch: audit holds, and undo removes the output made.
TEST_F(Qv3Record, ANameGivenUpWhileNamingIsNoOutputOfTheBatch) {
  Archive();
  // The target does not exist, so a check that follows links would call the name free although the
  // folder already has an entry under it.
  fs::create_symlink(FDir / "nowhere", FDir / "d/A-1.qv3");
  const TProgramRun update = Qv3({"update", "-r", "d", "--report", "r.jsonl"});
  ASSERT_EQ(update.Status, 0) << update.Err;
  ASSERT_TRUE(fs::is_regular_file(FDir / "d/A-2.qv3"));
  const TProgramRun audit = Qv3({"audit", "r.jsonl"});
  EXPECT_EQ(audit.Status, 0) << audit.Out << audit.Err;
  // Empty output also means that the link is not listed as unknown, although it bears an output's
  // name.
  EXPECT_EQ(audit.Out, "");
  const TProgramRun undo = Qv3({"undo", "r.jsonl"});
  EXPECT_EQ(undo.Status, 0) << undo.Out << undo.Err;
  EXPECT_FALSE(fs::exists(FDir / "d/A-2.qv3"));
  // symlink_status looks at the link itself. A plain status would follow it to the absent target
  // and could not tell that the link is still there.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(FDir / "d/A-1.qv3")));
}

TEST_F(Qv3Record, AuditComparesValuesWhenAskedAndTheReportRecordsVerification) {
  Archive();
  ASSERT_EQ(Qv3({"update", "-r", "d", "--verify", "--report", "r.jsonl"}).Status, 0);
  // ReadReport leaves out the naming lines unless asked for them, so this looks at the outcomes.
  for (const qv3::TJsonObject& entry : ReadReport(FDir / "r.jsonl"))
    EXPECT_EQ(entry.at("verified"), qv3::TJsonValue(true)) << Text(entry, "source");
  const std::string other = Bytes("d/C-1.qv3");
  // Size and checksum are taken before the copy below overwrites the file, as they are the values
  // the report holds and the text to search for in it.
  const std::string size = std::to_string(fs::file_size(FDir / "d/A-1.qv3"));
  const std::string hash = qv3test::Xxh64Of(FDir / "d/A-1.qv3");
  fs::copy_file(FDir / "d/C-1.qv3", FDir / "d/A-1.qv3", fs::copy_options::overwrite_existing);
  // The naming line and the outcome line both carry the size and the checksum, so the loop
  // replaces each occurrence, not just the first. The size is matched together with its key and
  // the comma after it, so that 12 is not found inside 123. Stepping on by to.size() keeps the
  // search from reading its own replacement again.
  std::string report = Bytes("r.jsonl");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"bytes_written\": " + size + ",", "\"bytes_written\": " + std::to_string(other.size()) + ","},
           {hash, qv3test::Xxh64Of(FDir / "d/C-1.qv3")}})
    for (std::size_t at = 0; (at = report.find(from, at)) != std::string::npos; at += to.size())
      report.replace(at, from.size(), to);
  std::ofstream(FDir / "r.jsonl", std::ios::binary | std::ios::trunc) << report;

  // The forged report now agrees with the swapped file in size and checksum, so the plain audit
  // has nothing to object to. Reading the values of source and output is what tells them apart: 40
  // records in A against 7 in C.
  const TProgramRun plain = Qv3({"audit", "r.jsonl"});
  EXPECT_EQ(plain.Status, 0) << plain.Out << plain.Err;
  const TProgramRun values = Qv3({"audit", "--values", "r.jsonl"});
  EXPECT_EQ(values.Status, 1) << values.Err;
  ASSERT_EQ(Lines(values.Out).size(), 1u) << values.Out;
  EXPECT_EQ(Lines(values.Out)[0].rfind("values-differ: \"d/A-1.qv3\": ", 0), 0u) << values.Out;
}

TEST_F(Qv3Record, AuditReadsTheReportsOfSharesTogetherAndRefusesOneItCannotRead) {
  Archive();
  // Two batches over separate sources of one archive, each with its own report, as when the work
  // is shared out.
  ASSERT_EQ(Qv3({"update", "d/A.QV3", "d/B.QV3", "--report", "one.jsonl"}).Status, 0);
  ASSERT_EQ(Qv3({"update", "d/C.QV3", "d/sub/D.QV3", "--report", "two.jsonl"}).Status, 0);
  // Each share alone leaves the other's outputs unknown; together they hold.
  const TProgramRun one = Qv3({"audit", "one.jsonl"});
  // The other share also made "d/sub/D-1.qv3", which is not listed here: this report names files
  // in "d" itself and none in "d/sub".
  EXPECT_EQ(one.Status, 1);
  EXPECT_EQ(Lines(one.Out),
            (std::vector<std::string>{"unknown: \"d/C-1.qv3\": an output's name that no report names"}));
  const TProgramRun both = Qv3({"audit", "one.jsonl", "two.jsonl"});
  EXPECT_EQ(both.Status, 0) << both.Out << both.Err;
  EXPECT_NE(both.Err.find("4 outputs checked, 4 sources checked"), std::string::npos) << both.Err;
  const TProgramRun missing = Qv3({"audit", "one.jsonl", "three.jsonl"});
  // Status 2 stands apart from 1: the audit could not be made, which is different from an audit
  // with findings. The one readable report does not rescue the run.
  EXPECT_EQ(missing.Status, 2);
  EXPECT_NE(missing.Err.find("three.jsonl"), std::string::npos) << missing.Err;
}

TEST_F(Qv3Record, UndoRemovesExactlyTheBatchsOutputsAndAResumeMakesThemAgain) {
  Archive();
  ASSERT_EQ(Qv3({"update", "-r", "d", "--report", "r.jsonl"}).Status, 0);
  // The bytes as the batch wrote them, kept before anything is edited, to compare with what the
  // resume makes at the end.
  std::map<std::string, std::string> made;
  for (const std::string& name : ArchiveOutputs) made[name] = Bytes(name);
  // Beside the outputs: an edited output, a look-alike of the user's, a source, and a file of the user's that a
  // forged line names.
  std::ofstream(FDir / "d/C-1.qv3", std::ios::app) << "edited";
  // It has the form of an output's name, but no line of the report names it, so undo has to leave
  // it where it is.
  std::ofstream(FDir / "d/A-2.qv3") << "the user's";
  const std::string sources = Bytes("d/A.QV3") + Bytes("d/B.QV3") + Bytes("d/C.QV3") + Bytes("d/sub/D.QV3");
  const std::set<std::string> before = Listing(FDir / "d");

  const TProgramRun dry = Qv3({"undo", "--dry-run", "r.jsonl"});
  // One output would be kept, which is enough for status 1, in a dry run as in a real one.
  EXPECT_EQ(dry.Status, 1) << dry.Err;
  EXPECT_EQ(Lines(dry.Out), (std::vector<std::string>{
                                "would remove \"d/A-1.qv3\"", "would remove \"d/B-1.qv3\"",
                                "kept \"d/C-1.qv3\": changed since qv3 made it (its size or checksum differs from the "
                                "report's)",
                                "would remove \"d/sub/D-1.qv3\""}));
  EXPECT_EQ(Listing(FDir / "d"), before);
  // Its length is the offset at which the lines appended by undo begin, so it is read right before
  // the files are rearranged for the real undo.
  const std::string report = Bytes("r.jsonl");

  // A hard link and a symbolic link in an output's place are kept.
  fs::rename(FDir / "d/B-1.qv3", FDir / "B-1.keep");
  // Renaming first and linking back gives "d/B-1.qv3" the recorded bytes and a second name
  // elsewhere. Size and checksum still match, so the link count is the one reason left to keep it.
  // The symbolic link below likewise leads to the recorded bytes, and a check that followed it
  // would find nothing wrong.
  fs::create_hard_link(FDir / "B-1.keep", FDir / "d/B-1.qv3");
  fs::rename(FDir / "d/sub/D-1.qv3", FDir / "D-1.keep");
  fs::create_symlink(FDir / "D-1.keep", FDir / "d/sub/D-1.qv3");
  const TProgramRun undo = Qv3({"undo", "r.jsonl"});
  EXPECT_EQ(undo.Status, 1) << undo.Err;
  EXPECT_EQ(Lines(undo.Out),
            (std::vector<std::string>{
                "removed \"d/A-1.qv3\"", "kept \"d/B-1.qv3\": a file with other links",
                "kept \"d/C-1.qv3\": changed since qv3 made it (its size or checksum differs from the report's)",
                "kept \"d/sub/D-1.qv3\": a symbolic link"}));
  EXPECT_EQ(Outputs(Listing(FDir / "d")), (std::set<std::string>{"A-2.qv3", "B-1.qv3", "C-1.qv3", "sub/D-1.qv3"}));
  EXPECT_EQ(Bytes("d/A.QV3") + Bytes("d/B.QV3") + Bytes("d/C.QV3") + Bytes("d/sub/D.QV3"), sources);
  // One line appended per output removed, before the removal.
  const std::vector<std::string> added = Lines(Bytes("r.jsonl").substr(report.size()));
  // Of the four outputs, A's is the one removed. The three kept ones add no line, since a line
  // saying "removed" would be untrue of them.
  ASSERT_EQ(added.size(), 1u);
  const std::optional<qv3::TJsonObject> line = qv3::ParseFlatJsonObject(added[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ(Text(*line, "action"), "removed");
  EXPECT_EQ(Text(*line, "output"), "d/A-1.qv3");

  // Links back as the batch left them; undo takes them now, and a resume makes the removed outputs again, the
  // same bytes under the same names; the edited one gets a new output of its own.
  fs::remove(FDir / "d/B-1.qv3");
  fs::rename(FDir / "B-1.keep", FDir / "d/B-1.qv3");
  fs::remove(FDir / "d/sub/D-1.qv3");
  fs::rename(FDir / "D-1.keep", FDir / "d/sub/D-1.qv3");
  // Still 1, because the edited C-1.qv3 is kept once more; B's and D's outputs go this time.
  EXPECT_EQ(Qv3({"undo", "r.jsonl"}).Status, 1);
  EXPECT_EQ(Outputs(Listing(FDir / "d")), (std::set<std::string>{"A-2.qv3", "C-1.qv3"}));
  // A's output returns as A-1.qv3 although A-2.qv3 is taken, since the first number is free again.
  // C's first number is still held by the edited file, so its new output becomes C-2.qv3.
  const TProgramRun resume = Qv3({"update", "-r", "d", "--resume", "r.jsonl"});
  EXPECT_EQ(resume.Status, 0) << resume.Err;
  EXPECT_EQ(Outputs(Listing(FDir / "d")),
            (std::set<std::string>{"A-1.qv3", "A-2.qv3", "B-1.qv3", "C-1.qv3", "C-2.qv3", "sub/D-1.qv3"}));
  for (const char* name : {"d/A-1.qv3", "d/B-1.qv3", "d/sub/D-1.qv3"}) EXPECT_EQ(Bytes(name), made[name]) << name;
  EXPECT_EQ(Bytes("d/C-2.qv3"), made["d/C-1.qv3"]);
  EXPECT_EQ(Bytes("d/A-2.qv3"), "the user's");
  // The report holds the archive again.
  fs::remove(FDir / "d/A-2.qv3");
  fs::remove(FDir / "d/C-1.qv3");
  const TProgramRun audit = Qv3({"audit", "r.jsonl"});
  EXPECT_EQ(audit.Status, 1) << audit.Out;
  EXPECT_EQ(Lines(audit.Out), (std::vector<std::string>{"output-missing: \"d/C-1.qv3\": missing"}));
}

TEST_F(Qv3Record, AnUndoStoppedAfterItsLineIsFinishedByUndoOrByResume) {
  Archive();
  ASSERT_EQ(Qv3({"update", "-r", "d", "--report", "r.jsonl"}).Status, 0);
  const std::string made = Bytes("d/A-1.qv3");
  // The removed line is on disk, the file still there: as a stop between the two leaves them.
  std::string removed;
  // Looks for the outcome line of A's output by its text, which relies on "output" standing right
  // before "action". The naming line for the same output has another action and is not matched.
  for (const std::string& line : Lines(Bytes("r.jsonl")))
    if (line.find("\"d/A-1.qv3\", \"action\": \"copied\"") != std::string::npos ||
        line.find("\"d/A-1.qv3\", \"action\": \"rebuilt\"") != std::string::npos)
      removed = line;
  ASSERT_FALSE(removed.empty());
  // Nothing but the action changes, for example "rebuilt" to "removed". Size and checksum stay as
  // recorded, so the program can still recognise the file on disk as the one the batch made.
  for (const char* action : {"\"copied\"", "\"rebuilt\""})
    if (const std::size_t at = removed.find(action); at != std::string::npos)
      removed.replace(at, std::string(action).size(), "\"removed\"");
  std::ofstream(FDir / "r.jsonl", std::ios::app) << removed << "\n";

  // A resume counts the output there as done, and adds no second one.
  const TProgramRun resume = Qv3({"update", "-r", "d", "--resume", "r.jsonl"});
  // Had the removed line been believed without a look at the disk, A would have been updated again
  // and an A-2.qv3 would stand beside the first output.
  EXPECT_EQ(resume.Status, 0) << resume.Err;
  EXPECT_EQ(Outputs(Listing(FDir / "d")), (std::set<std::string>{"A-1.qv3", "B-1.qv3", "C-1.qv3", "sub/D-1.qv3"}));
  EXPECT_EQ(Bytes("d/A-1.qv3"), made);
  // An undo removes it as it removes the others.
  std::ofstream(FDir / "r.jsonl", std::ios::app) << removed << "\n";
  // The line was appended once more so that it is again the last word on this output, whatever the
  // resume wrote after the first copy. Status 0 says that no output was kept.
  const TProgramRun undo = Qv3({"undo", "r.jsonl"});
  EXPECT_EQ(undo.Status, 0) << undo.Out << undo.Err;
  EXPECT_EQ(Outputs(Listing(FDir / "d")), std::set<std::string>{});
}

TEST_F(Qv3Record, ReRunsAndResumesAreDecidedByEvidence) {
  struct TCase {
    const char* Name;
    std::function<void()> Between; // after a first `update -r d`
    std::vector<std::string> Args; // of the second run
    // The expected names show the decision: a source passed over adds nothing, while one updated
    // again adds an output under the next free number, such as A-2.qv3.
    std::set<std::string> Outputs; // below Where after it
    // Left empty, it is not checked.
    std::string Message = {};      // on standard error of the second run
    std::string Where = "d";
  };
  const std::set<std::string> once = {"A-1.qv3", "B-1.qv3", "C-1.qv3", "sub/D-1.qv3"};
  // The outputs of the first run plus those the second run is expected to add.
  const auto with = [&](std::initializer_list<std::string> more) {
    std::set<std::string> outputs = once;
    outputs.insert(more);
    return outputs;
  };
  const std::vector<TCase> cases = {
      {"a source dated in the future",
       [&] {}, // the sources get their future date before the first run
       {"update", "-r", "d"},
       once,
       "4 files passed over"},
      {"a source replaced by other bytes with an older date",
       [&] {
         // 41 records instead of 40, dated a year back. Going by dates, the source would look
         // older than its output and be passed over; its bytes say otherwise.
         Write("d/A.QV3", {.Records = 41});
         SetTime("d/A.QV3", -std::chrono::hours(24 * 365));
       },
       {"update", "-r", "d"},
       with({"A-2.qv3"})},
      {"a user's look-alike name, newer than the source",
       [&] {
         // The user's file takes the very name of C's output and is newer than C, but holds 2
         // records where C has 7. It must not count as C's output, nor be overwritten, so C gets
         // number 2.
         fs::remove(FDir / "d/C-1.qv3");
         Write("d/C-1.qv3", {.Records = 2}); // a data file of the user's
         SetTime("d/C-1.qv3", std::chrono::hours(1));
       },
       {"update", "-r", "d"},
       with({"C-2.qv3"})},
      {"an output of an earlier version, newer than its source",
       [&] { SetTime("d/B-1.qv3", std::chrono::hours(2)); },
       {"update", "-r", "d"},
       once,
       "4 files passed over"},
      {"the same through a list",
       [&] {
         // The names in the list are relative, and they resolve because the program runs in the
         // test's folder.
         SetTime("d/B-1.qv3", std::chrono::hours(2));
         std::ofstream(FDir / "list") << "d/A.QV3\nd/B.QV3\nd/C.QV3\nd/sub/D.QV3\n";
       },
       {"update", "--files-from", "list"},
       once,
       "4 files passed over"},
      {"a resume of a run that passed the sources over",
       [&] {
         // The first run has already made the outputs, so this report is written by a run with
         // nothing left to update. An ASSERT in here leaves the lambda alone; the loop would still
         // go on to the second run.
         ASSERT_EQ(Qv3({"update", "-r", "d", "--report", "r.jsonl"}).Status, 0);
       },
       {"update", "-r", "d", "--resume", "r.jsonl"},
       once},
      {"a resume whose report knows a source that changed since",
       [&] {
         // The first run wrote no report, so the archive is made afresh and updated with one. Only
         // then does D change, from 12 records to 13, and the resume has to notice that its
         // recorded source is no longer the one on disk.
         fs::remove_all(FDir / "d");
         Archive();
         ASSERT_EQ(Qv3({"update", "-r", "d", "--report", "r.jsonl"}).Status, 0);
         Write("d/sub/D.QV3", {.Records = 13});
       },
       {"update", "-r", "d", "--resume", "r.jsonl"},
       with({"sub/D-2.qv3"})},
      {"a source reached by the walk and named too",
       [&] { fs::remove(FDir / "d/A-1.qv3"); },
       {"update", "-r", "d", "d/A.QV3", "d"},
       once},
      {"a source listed and named too",
       [&] {
         // Without its output A has to be updated again. Reached by two ways, it must still be
         // taken once: a second pass would leave an A-2.qv3.
         fs::remove(FDir / "d/A-1.qv3");
         std::ofstream(FDir / "list") << "d/A.QV3\nd/B.QV3\n";
       },
       {"update", "d/A.QV3", "--files-from", "list"},
       once},
      {"a listed folder below an output folder",
       [&] {
         // A listed folder keeps its own name below the output folder, so the results are
         // "out/d/A-1.qv3" and so on. The batch run here fills "out", and the second run must find
         // those outputs there rather than the ones beside the sources.
         std::ofstream(FDir / "list") << "d\n";
         ASSERT_EQ(Qv3({"update", "-r", "--files-from", "list", "-o", "out"}).Status, 0);
       },
       {"update", "-r", "--files-from", "list", "-o", "out"},
       {"d/A-1.qv3", "d/B-1.qv3", "d/C-1.qv3", "d/sub/D-1.qv3"},
       "4 files passed over",
       "out"},
      {"a file named twice gets two outputs, as in the window",
       [&] {},
       {"update", "d/B.QV3", "d/B.QV3"},
       with({"B-2.qv3", "B-3.qv3"})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // remove_all takes files and folders alike and does not mind an absent name. "list" may stay,
    // because the cases that use it write it anew.
    for (const char* name : {"d", "out", "r.jsonl"}) fs::remove_all(FDir / name);
    Archive();
    // Between runs after the first update, which is too late here: the first run must already see
    // the future dates.
    if (std::string(c.Name) == "a source dated in the future")
      for (const char* name : {"d/A.QV3", "d/B.QV3", "d/C.QV3", "d/sub/D.QV3"})
        SetTime(name, std::chrono::hours(24 * 400));
    const TProgramRun first = Qv3({"update", "-r", "d"});
    ASSERT_EQ(first.Status, 0) << first.Err;
    c.Between();
    const TProgramRun second = Qv3(c.Args);
    EXPECT_EQ(second.Status, 0) << second.Err;
    // Where is "out" for the case with an output folder and "d" for the others, and the expected
    // names are relative to it.
    EXPECT_EQ(Outputs(Listing(FDir / c.Where)), c.Outputs) << second.Out << second.Err;
    if (!c.Message.empty()) {
      EXPECT_NE(second.Err.find(c.Message), std::string::npos) << second.Err;
    }
  }
}

TEST_F(Qv3Record, ReportsThatAreNotAsQv3WritesThemAreRefused) {
  Archive();
  ASSERT_EQ(Qv3({"update", "d/A.QV3", "--report", "r.jsonl"}).Status, 0);
  // The last line is the outcome; the naming line of the same output comes before it.
  const std::string good = Lines(Bytes("r.jsonl")).back();
  // Puts raw JSON text in place of one field's value, so a string has to bring its own quotes. The
  // 4 covers two quotes, the colon and the space: for "action" the value starts 6 + 4 = 10
  // characters on. It ends at the next comma, space and quote, so the field must not be the last
  // one in the line.
  const auto with = [&](const std::string& field, const std::string& value) {
    std::string line = good;
    const std::size_t at = line.find("\"" + field + "\": ");
    const std::size_t start = at + field.size() + 4;
    const std::size_t end = line.find(", \"", start);
    line.replace(start, end - start, value);
    return line;
  };
  // A line as an earlier version wrote it: the output's Adler-32 instead of its XXH64, here 2^40 too large.
  std::string old = with("xxh64", "null");
  // 2^40 is a multiple of 2^32, so the low 32 bits still equal the true Adler-32. A reader that
  // cut the number down to 32 bits would accept it.
  old.insert(old.find("\"xxh64\""),
             "\"adler32\": " + std::to_string((1ULL << 40) + std::stoull(qv3test::Adler32Of(FDir / "d/A-1.qv3"))) +
                 ", ");
  struct TCase {
    const char* Name;
    std::string Line;
    std::string Message;
  };
  // Some of these lines would pass a lenient reader. The name with the escaped NUL, for one, reads
  // as "d/A-1.qv3", an output that exists, once it is cut at the NUL.
  const std::vector<TCase> cases = {
      {"an action qv3 does not write", with("action", "\"REBUILT\""), "line 1: \"action\" is \"REBUILT\""},
      {"an Adler-32 beyond 32 bits", old, "\"adler32\" is not a whole number from 0 to 4294967295"},
      {"a negative size", with("bytes_written", "-1"), "\"bytes_written\" is not a whole number"},
      {"a fractional size", with("bytes_written", "1.5"), "\"bytes_written\" is not a whole number"},
      {"a size beyond what a double holds exactly", with("bytes_written", "1e300"), "\"bytes_written\" is not a whole"},
      {"an output name holding a NUL", with("output", "\"d/A-1.qv3\\u0000x\""), "\"output\" holds a NUL character"},
      {"a checksum not in its form", with("xxh64", "\"12\""), "\"xxh64\" is not 16 lower-case hexadecimal digits"},
      {"a time not in its form", with("source_mtime", "\"yesterday\""), "\"source_mtime\" is not a time"},
      {"a done line without its output", with("output", "null"), "\"output\" is missing"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ofstream(FDir / "forged.jsonl", std::ios::trunc) << c.Line << "\n";
    for (const char* command : {"update", "audit", "undo"}) {
      std::vector<std::string> args = {command};
      // --resume stands last so that the report's name, pushed next, becomes its value; audit and
      // undo take the same name as a plain argument. B has no output yet, so an update that began
      // before refusing the report would show as B-1.qv3.
      if (std::string(command) == "update") args.insert(args.end(), {"d/A.QV3", "d/B.QV3", "--resume"});
      args.push_back("forged.jsonl");
      const TProgramRun run = Qv3(args);
      EXPECT_EQ(run.Status, 2) << command << ": " << run.Out << run.Err;
      EXPECT_NE(run.Err.find(c.Message), std::string::npos) << command << ": " << run.Err;
    }
    // Checked after the three commands: undo has not removed A's output, and update has not added
    // one.
    EXPECT_EQ(Outputs(Listing(FDir / "d")), (std::set<std::string>{"A-1.qv3"}));
  }
}

TEST_F(Qv3Record, OutputsHaveTheSameBytesWhateverTheJobsTheZoneAndTheTime) {
  Archive();
  // Far more records than the others, and with logged changes, so that with several jobs the files
  // take unequal time.
  Write("d/E.QV3", {.Records = 300, .LogChanges = true});
  const std::vector<std::string> sources = {"d/A.QV3", "d/B.QV3", "d/C.QV3", "d/E.QV3", "d/sub/D.QV3"};
  std::map<std::string, std::string> first;
  // Kiritimati is 14 hours ahead of UTC and St. John's a few hours behind it, with an odd half
  // hour, so local time, and often the date, differs between the runs.
  for (const auto& [jobs, zone] : std::vector<std::pair<std::string, std::string>>{
           {"1", "TZ=UTC"}, {"4", "TZ=Pacific/Kiritimati"}, {"2", "TZ=America/St_Johns"}}) {
    SCOPED_TRACE(jobs + " " + zone);
    // Outputs left in place would push the next run to "-2" names, which would not meet the names
    // of the first run.
    fs::remove_all(FDir / "out");
    // env sets the variables for the program alone and leaves the test's own zone as it is. This
    // bypasses Qv3 and its change of folder, hence the full paths.
    std::vector<std::string> command = {"/usr/bin/env", zone, "LC_ALL=C", QV3_PROGRAM, "update",
                                        "-j",           jobs, "-o",       Path("out")};
    for (const std::string& source : sources) command.push_back(Path(source));
    ASSERT_EQ(TChild(command, FIo.Path()).Wait().Status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // another moment for the next run
    for (const std::string& name : Listing(FDir / "out")) {
      const std::string bytes = qv3test::ReadFile(FDir / "out" / name);
      // The first run fills the map, and the later ones are compared with it.
      if (first.count(name))
        EXPECT_EQ(bytes, first[name]) << name;
      else
        first[name] = bytes;
    }
  }
  // Five names over the three runs together. A name that varied with the jobs or the zone would
  // enter the map as a sixth entry instead of failing the comparison above.
  EXPECT_EQ(first.size(), sources.size());
}

} // namespace
