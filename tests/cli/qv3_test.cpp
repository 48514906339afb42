/*
 * Runs the qv3 command line inside the test process and checks the exit status and the text of
 * both output streams. A test writes data files into its own temporary directory, hands arguments
 * to RunQv3 through Qv3(), and compares what comes back with expected lines built from the same
 * paths. Updates leave numbered files beside their source, so the order of runs within a test
 * decides which number is expected. Later tests alter a saved header, build a dataset by hand or
 * redirect standard input to reach cases the file writer does not offer.
 */
#include "cli/DumpCommand.h"
#include "cli/Qv3Cli.h"
#include "dataset/QVHeaderU.h"
#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Errors.h"
#include "qv3/Version.h"

#include "DataFiles.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace qv3;
using qv3test::TDataFileOptions;
using qv3test::WriteDataFile;

struct TRun {
  int Status;
  std::string Out, Err;
};

// The program name goes in first because the arguments follow argv[0]. The pointers in argv borrow
// from the strings in args, so args must not change once the loop has run. Both streams are string
// streams, which keeps status lines and error text apart for the tests.
TRun Qv3(std::vector<std::string> args) {
  args.insert(args.begin(), "qv3");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = RunQv3(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

class Qv3Command : public ::testing::Test {
protected:
  // The UTF-8 form is used both as an argument and in expected messages, so the two must come from
  // the same conversion.
  std::string Path(const std::string& name) const { return plat::PathToUtf8(FDir / name); }
  std::string Write(const std::string& name, const TDataFileOptions& options = {}) {
    WriteDataFile(FDir / name, options);
    return Path(name);
  }
  // The line ends with its newline, so expected lines can be joined in the order of the arguments.
  std::string Updated(const std::string& source, const std::string& output) const {
    return "\"" + Path(source) + "\" updated to \"" + Path(output) + "\"\n";
  }
  // The test framework makes a new fixture object for each test, so file numbering starts again at
  // -1 in each.
  qv3test::TTempDir FDir;
};

TEST_F(Qv3Command, UpdateExitStatuses) {
  const std::string a = Write("A.QV3");
  const std::string b = Write("B.QV3", {.Version = 3540});
  const std::string none = Write("None.QV3", {.Version = std::nullopt});

  TRun run = Qv3({"update", a, b});
  EXPECT_EQ(run.Status, ExitAllUpdated);
  EXPECT_EQ(run.Out, Updated("A.QV3", "A-1.qv3") + Updated("B.QV3", "B-1.qv3"));
  // Standard error holds only the summary of the batch.
  EXPECT_EQ(run.Err.rfind("qv3: 2 files in ", 0), 0u) << run.Err;
  // The text between "files in " and the counts is left unchecked; the prefix and the tail are
  // matched separately.
  EXPECT_NE(run.Err.find(": 2 updated, 0 not recognised, 0 skipped, 0 failed\n"), std::string::npos) << run.Err;
  EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;

  // A-1.qv3 is still there from the first run, so the next free name is A-2.qv3. A file that does
  // not exist counts here as not recognised, not as an error, and gets the same line as a file
  // without a header.
  run = Qv3({"update", a, none, Path("Missing.QV3")});
  EXPECT_EQ(run.Status, ExitSomeNotRecognised);
  EXPECT_EQ(run.Out, Updated("A.QV3", "A-2.qv3") + "Unable to update \"" + none + "\"\n" + "Unable to update \"" +
                         Path("Missing.QV3") + "\"\n");
}

TEST_F(Qv3Command, ErrorEndsTheBatchUnlessToldToGoOn) {
  const std::string a = Write("A.QV3");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(FDir / "Bad.QV3") << "not a data packet";
  const std::string c = Write("C.QV3");

  // One file at a time: with more, C may start before the error is known, and then it is finished.
  TRun run = Qv3({"update", "--jobs", "1", a, Path("Bad.QV3"), c});
  EXPECT_EQ(run.Status, ExitError);
  EXPECT_EQ(run.Out, Updated("A.QV3", "A-1.qv3"));
  EXPECT_NE(run.Err.find(Path("Bad.QV3")), std::string::npos) << run.Err;
  EXPECT_FALSE(std::filesystem::exists(FDir / "C-1.qv3"));

  const std::string none = Write("None.QV3", {.Version = std::nullopt});
  // A was updated by the run before and now gets -2, while C was never reached and gets -1. With
  // one file not recognised and one failed, the error decides the exit status.
  run = Qv3({"update", "--keep-going", a, Path("Bad.QV3"), none, c});
  EXPECT_EQ(run.Status, ExitError);
  // Standard output holds the status lines only; the summary is on standard error.
  EXPECT_EQ(run.Out, Updated("A.QV3", "A-2.qv3") + "Unable to update \"" + none + "\"\n" + Updated("C.QV3", "C-1.qv3"));
  EXPECT_NE(run.Err.find("Bad.QV3"), std::string::npos);
  EXPECT_NE(run.Err.find(": 2 updated, 1 not recognised, 0 skipped, 1 failed\n"), std::string::npos) << run.Err;
}

TEST_F(Qv3Command, InfoShowsHeaderFieldsRecordsAndParameters) {
  const std::string file = Write("Pump.QV3");
  const TRun run = Qv3({"info", file});
  ASSERT_EQ(run.Status, 0) << run.Err;
  for (const char* expected :
       {"Header: valid signature", "Version: 3530", "Maker: Pelqa", "Fields (11):", "  Name  ftString  size 20\n",
        "  Notes  ftMemo\n", "Records: 3", "Parameters (6):", "  QV  array of 119 elements [0..118]", "  Number  7",
        "  Text  \"seven\"", "  Nothing  null"})
    EXPECT_NE(run.Out.find(expected), std::string::npos) << expected << "\n" << run.Out;
  // Matching just the first two digits accepts any year from 2000 to 2099.
  EXPECT_NE(run.Out.find("Saved at: 20"), std::string::npos) << run.Out;

  // A wrong signature does not stop info: the version is still read and shown beside the verdict.
  const TRun bad = Qv3({"info", Write("Bad.QV3", {.Version = 3000, .BadSignature = true})});
  EXPECT_NE(bad.Out.find("Header: invalid signature"), std::string::npos) << bad.Out;
  EXPECT_NE(bad.Out.find("Version: 3000"), std::string::npos) << bad.Out;
  EXPECT_NE(Qv3({"info", Write("None.QV3", {.Version = std::nullopt})}).Out.find("Header: none"), std::string::npos);
}

TEST_F(Qv3Command, DumpTellsNullsFromEmptyTextAndShowsBlobsAsHex) {
  const std::string file = Write("Pump.QV3");
  const TRun csv = Qv3({"dump", file});
  ASSERT_EQ(csv.Status, 0) << csv.Err;
  // getline splits at the line feed and leaves the carriage return on each row. Taking rows by
  // line also relies on the header and rows A and B having no line break inside a value.
  std::istringstream lines(csv.Out);
  std::string header, a, b, c;
  std::getline(lines, header);
  std::getline(lines, a);
  std::getline(lines, b);
  std::getline(lines, c);
  EXPECT_EQ(header.rfind("\"Name\",\"Wide\",\"Notes\"", 0), 0u) << header;
  EXPECT_NE(a.find("\"00010203\""), std::string::npos) << a;
  EXPECT_NE(a.find("-42"), std::string::npos) << a;
  // Eleven fields give ten separators. A null leaves nothing between them, whereas an empty value
  // is written as a pair of quotes.
  EXPECT_EQ(b, ",,,,,,,,,,\r"); // B holds no values at all
  // C: empty memo and empty blob are empty values, not missing ones.
  EXPECT_EQ(c.rfind("\"C\",,\"\",", 0), 0u) << c;

  const TRun json = Qv3({"dump", file, "--format", "json"});
  ASSERT_EQ(json.Status, 0) << json.Err;
  EXPECT_NE(json.Out.find("\"Name\": \"A\""), std::string::npos) << json.Out;
  EXPECT_NE(json.Out.find("\"Name\": null"), std::string::npos) << json.Out;
  EXPECT_NE(json.Out.find("\"Notes\": \"\""), std::string::npos) << json.Out;
  EXPECT_NE(json.Out.find("\"Count\": -42"), std::string::npos) << json.Out;
  // The stray bytes of the memo arrive as escapes, so the output is valid UTF-8.
  EXPECT_NE(json.Out.find("caf\\udce9 \\udcff\\udcfe end"), std::string::npos) << json.Out;
}

// --format NAME dumps in the format of that name, csv without it; the formats differ, so a name given the wrong
// format shows.
TEST_F(Qv3Command, DumpWritesTheFormatItsNameNames) {
  const std::string file = Write("Pump.QV3");
  // Calling Dump directly supplies the reference text, so this test is about which format is
  // chosen and not about what a dump contains.
  const auto dumped = [&file](TDumpFormat format) {
    std::ostringstream out;
    Dump(file, format, out);
    return out.str();
  };
  // Walking the table itself means a format added to it is tested without a change here.
  for (const auto& [name, format] : DumpFormats) {
    const TRun run = Qv3({"dump", file, "--format", std::string(name)});
    ASSERT_EQ(run.Status, 0) << name << ": " << run.Err;
    EXPECT_EQ(run.Out, dumped(format)) << name;
  }
  EXPECT_EQ(Qv3({"dump", file}).Out, dumped(TDumpFormat::Csv));
  EXPECT_NE(dumped(TDumpFormat::Csv), dumped(TDumpFormat::Json));
}

TEST_F(Qv3Command, UsageErrorsAndHelp) {
  EXPECT_EQ(Qv3({}).Status, ExitError);
  EXPECT_EQ(Qv3({"update"}).Status, ExitError);
  EXPECT_EQ(Qv3({"dump", "x", "--format", "xml"}).Status, ExitError);
  const TRun help = Qv3({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("update"), std::string::npos);
  const TRun version = Qv3({"--version"});
  EXPECT_EQ(version.Status, 0);
  EXPECT_NE(version.Out.find(QV3_VERSION), std::string::npos) << version.Out; // the CMake project's
  // Unlike update, info treats a missing file as an error and names it on standard error.
  const TRun missing = Qv3({"info", Path("Missing.QV3")});
  EXPECT_EQ(missing.Status, ExitError);
  EXPECT_NE(missing.Err.find("Missing.QV3"), std::string::npos) << missing.Err;
}

// A data file whose header says it was saved at savedAt.
void SetSavedAt(const std::filesystem::path& file, double savedAt) {
  // The file must already hold a header parameter, since the value is patched into the existing
  // bytes and the other header fields stay as they were.
  plat::TClientDataSet ds;
  ds.LoadFromFile(file);
  plat::TVariant header = ds.GetOptionalParam(qv3::HeaderParamName);
  // Copying bytes avoids any demand on the alignment of the field within the array. The lock is
  // released before the array is handed back to the dataset.
  std::memcpy(static_cast<char*>(plat::VarArrayLock(header)) + offsetof(qv3::TQVHeader, SavedAt), &savedAt,
              sizeof savedAt);
  plat::VarArrayUnlock(header);
  ds.SetOptionalParam(qv3::HeaderParamName, header, false);
  ds.SaveToFile(file);
}

TEST_F(Qv3Command, AHeaderWhoseTimeOfSavingIsNoDateIsRefused) {
  // NaN makes each ordered comparison false, so a range check written the wrong way round would
  // let it through. 1e300 is far too large for a day count, and -1e7 lies before day -693593,
  // which is 0001-01-01.
  for (const double savedAt : {std::nan(""), 1e300, -1e7}) {
    SCOPED_TRACE(savedAt);
    // Pump.QV3 is written afresh in each round, so one round's value does not reach the next.
    const std::string file = Write("Pump.QV3");
    SetSavedAt(FDir / "Pump.QV3", savedAt);
    for (const char* command : {"info", "update"}) {
      const TRun run = Qv3({command, file});
      EXPECT_EQ(run.Status, ExitError) << command;
      EXPECT_NE(run.Err.find("\"" + file + "\" is not a valid data file: the header's time of saving"),
                std::string::npos)
          << command << ": " << run.Err;
    }
    // A refused update must leave no output file behind.
    EXPECT_FALSE(std::filesystem::exists(FDir / "Pump-1.qv3"));
    // A header of another signature is not the tool's: shown, not judged, and not updated.
    const std::string foreign = Write("Foreign.QV3", {.Version = 3000, .BadSignature = true});
    SetSavedAt(FDir / "Foreign.QV3", savedAt);
    const TRun info = Qv3({"info", foreign});
    EXPECT_EQ(info.Status, 0) << info.Err;
    EXPECT_NE(info.Out.find("Saved at: (not a date)"), std::string::npos) << info.Out;
    EXPECT_EQ(Qv3({"update", foreign}).Status, ExitSomeNotRecognised);
  }
}

TEST_F(Qv3Command, EveryDateTheEngineStoresIsDumped) {
  plat::TClientDataSet ds;
  for (const auto type : {plat::TFieldType::ftDate, plat::TFieldType::ftTime, plat::TFieldType::ftDateTime,
                          plat::TFieldType::ftTimeStamp})
    ds.FieldDefs().Add(std::string(plat::FieldTypeName(type)), type);
  ds.CreateDataSet();
  // Values count days from 1899-12-30, which is 0.0. Before that the fraction still runs forward
  // within the day: -1.25 is day -1, 1899-12-29, plus a quarter day, 06:00. The last value is
  // 9999-12-31 plus 86399999 of its 86400000 milliseconds, 23:59:59.999.
  for (const double when : {-693593.0, -1.25, 0.0, 2958465.0 + 86399999.0 / 86400000.0}) {
    ds.Append();
    // The bound must match the number of field types added above.
    for (std::size_t i = 0; i < 4; ++i) ds.Fields()[i]->SetAsVariant(plat::TVariant::FromDate(when));
    ds.Post();
  }
  ds.SaveToFile(FDir / "Dates.QV3");
  for (const char* format : {"csv", "json"}) {
    const TRun run = Qv3({"dump", Path("Dates.QV3"), "--format", format});
    EXPECT_EQ(run.Status, 0) << format << ": " << run.Err;
    // Each text is looked for anywhere in the output, not field by field.
    for (const char* shown : {"0001-01-01", "1899-12-29T06:00:00", "1899-12-30", "9999-12-31T23:59:59.999"})
      EXPECT_NE(run.Out.find(shown), std::string::npos) << format << ": " << shown << "\n" << run.Out;
  }
}

#ifndef _WIN32
// Opening a pipe for reading normally waits for a writer, and there is none here, so the kind of
// file has to be checked before the open or the test would hang.
TEST_F(Qv3Command, UpdateRefusesWhatIsNotARegularFile) {
  const std::string fifo = Path("Pipe.QV3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = Write("Good.QV3");
  for (const std::string& special : {fifo, std::string("/dev/null")}) {
    TRun run = Qv3({"update", special});
    EXPECT_EQ(run.Status, ExitError);
    // The whole of standard error is compared, so a batch of this single file must print no
    // summary. The batch of two below does print one.
    EXPECT_EQ(run.Err, "qv3: Cannot open file \"" + special + "\": not a regular file\n");
    // As for an unreadable file, the batch goes on when told to.
    run = Qv3({"update", "--keep-going", special, good});
    EXPECT_EQ(run.Status, ExitError);
    EXPECT_NE(run.Err.find(": 1 updated, 0 not recognised, 0 skipped, 1 failed"), std::string::npos) << run.Err;
  }
}
#endif

} // namespace

namespace {

// Standard input taken from a file for the length of a test.
class TStdinFrom {
public:
  // Replaces the stream for the whole process, in binary mode so that the bytes arrive unchanged.
  // Failure is just recorded, so Ok() has to be checked before anything reads.
  explicit TStdinFrom(const std::string& file) { FOk = std::freopen(file.c_str(), "rb", stdin) != nullptr; }
  // The earlier input is not brought back; later reads meet the end of the file at once.
  ~TStdinFrom() { (void)std::freopen("/dev/null", "rb", stdin); }
  bool Ok() const noexcept { return FOk; }

private:
  bool FOk = false;
};

// "-" reads standard input, which cannot seek: what info and dump show is what they show for the file itself.
TEST_F(Qv3Command, InfoAndDumpReadStandardInput) {
  const std::string file = Write("A.QV3", {.Records = 7, .LogChanges = true});
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"info"}, {"dump"}, {"dump", "--format", "json"}}) {
    std::vector<std::string> named = command, piped = command;
    named.push_back(file);
    piped.push_back("-");
    const TRun fromFile = Qv3(named);
    // Made anew in each round, so each command reads the file from its beginning.
    TStdinFrom redirect(file);
    ASSERT_TRUE(redirect.Ok());
    const TRun fromStdin = Qv3(piped);
    EXPECT_EQ(fromStdin.Status, 0) << fromStdin.Err;
    const std::string expected = command[0] == "info"
                                     ? fromFile.Out.substr(fromFile.Out.find('\n')) // all but the "File:" line
                                     : fromFile.Out;
    // The first line names the source and so differs between the two runs. Output without a line
    // break would make substr throw, which fails the test.
    const std::string got = command[0] == "info" ? fromStdin.Out.substr(fromStdin.Out.find('\n')) : fromStdin.Out;
    EXPECT_EQ(got, expected) << command.back();
  }
}

} // namespace
