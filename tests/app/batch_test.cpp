/*
 * Runs the update on data files written into a temporary folder and checks three things: the
 * status lines, the files left on disk and the errors thrown. Most tests go through the Batch
 * fixture, whose batch writes its lines to a memo the test reads back. Others call UpdateDataFile
 * or PrepareUpdate directly, to set options or to hook in between two steps. Comparing a folder
 * listing from before and after a call shows that a failed or dry run left nothing behind.
 */
#include "app/MainF.h"
#include "app/UpdateSteps.h"
#include "platform/io/SafeFile.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"
#include "platform/runtime/Xxh64.h"

#include "DataFiles.h"
#include "ListMemo.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

namespace {

using namespace qv3;
using namespace plat;
using qv3test::TDataFileOptions;
using qv3test::WriteDataFile;

using qv3test::TListMemo;

// The paths the window hands the batch for names given as UTF-8.
std::vector<std::filesystem::path> Paths(const std::vector<std::string>& names) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& name : names) paths.push_back(Utf8ToPath(name));
  return paths;
}

// Binary mode keeps the bytes as stored, without newline translation. A file that can't be opened
// reads as an empty string, so comparing contents doesn't by itself prove that a file exists.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Holds folders as well as files, with "/" between the parts on each platform. It compares names
// only; a changed content has to be checked with ReadAll.
std::set<std::string> Listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    names.insert(entry.path().lexically_relative(folder).generic_string());
  return names;
}

// FBatch holds on to FMemo, so FMemo must stay declared before it: members are built in that order
// and destroyed in reverse.
class Batch : public ::testing::Test {
protected:
  std::string Path(const std::string& name) const { return PathToUtf8(FDir / name); }
  std::string Write(const std::string& name, const TDataFileOptions& options = {}) {
    std::filesystem::create_directories((FDir / name).parent_path());
    WriteDataFile(FDir / name, options);
    return Path(name);
  }
  // The single "x" marks the file, so a test can tell later whether it was overwritten. Unlike
  // Write, this doesn't create the parent folder.
  void Touch(const std::string& name) { std::ofstream(FDir / name) << "x"; }

  qv3test::TTempDir FDir;
  TListMemo FMemo;
  TUpdateBatch FBatch{FMemo};
};

// The two sources differ in version, yet both get the same wording: the line doesn't tell a
// rebuilt file from a copied one.
TEST_F(Batch, UpdatesTwoFilesInOrder) {
  const std::string first = Write("Pump.QV3");
  const std::string second = Write("Valve.QV3", {.Version = 3540});
  FBatch.Run(Paths({first, second}), TFolders::NotWalked);
  EXPECT_EQ(FMemo.Lines, (std::vector<std::string>{"\"" + first + "\" updated to \"" + Path("Pump-1.qv3") + "\"",
                                                   "\"" + second + "\" updated to \"" + Path("Valve-1.qv3") + "\""}));
  EXPECT_TRUE(std::filesystem::is_regular_file(FDir / "Pump-1.qv3"));
  EXPECT_TRUE(std::filesystem::is_regular_file(FDir / "Valve-1.qv3"));
}

TEST_F(Batch, NothingChosenChangesNothing) {
  Write("Pump.QV3");
  const auto before = Listing(FDir.Path());
  FBatch.Run({}, TFolders::NotWalked);
  FBatch.Run({}, TFolders::Walked);
  EXPECT_TRUE(FMemo.Lines.empty());
  EXPECT_EQ(Listing(FDir.Path()), before);
}

TEST_F(Batch, UnrecognisedFilesGetTheirLineAndTheBatchGoesOn) {
  Write("NoHeader.QV3", {.Version = std::nullopt});
  Write("BadSignature.QV3", {.Version = 3540, .BadSignature = true});
  Write("Good.QV3");
  // A folder named in the dialog is a name like any other that is no data file: it is not walked.
  Write("Folder.QV3/Inside.QV3");
  FBatch.Run(Paths({Path("Missing.QV3"), Path("NoHeader.QV3"), Path("BadSignature.QV3"), Path("Folder.QV3"),
                    Path("Good.QV3")}),
             TFolders::NotWalked);
  // Asserted, not just expected, because the lines are indexed below and a short list would be
  // read past its end.
  ASSERT_EQ(FMemo.Lines.size(), 5u);
  EXPECT_EQ(FMemo.Lines[0], "Unable to update \"" + Path("Missing.QV3") + "\"");
  EXPECT_EQ(FMemo.Lines[1], "Unable to update \"" + Path("NoHeader.QV3") + "\"");
  EXPECT_EQ(FMemo.Lines[2], "Unable to update \"" + Path("BadSignature.QV3") + "\"");
  EXPECT_EQ(FMemo.Lines[3], "Unable to update \"" + Path("Folder.QV3") + "\"");
  EXPECT_EQ(FMemo.Lines[4], "\"" + Path("Good.QV3") + "\" updated to \"" + Path("Good-1.qv3") + "\"");
  EXPECT_FALSE(std::filesystem::exists(FDir / "Folder.QV3" / "Inside-1.qv3"));
  EXPECT_FALSE(std::filesystem::exists(FDir / "NoHeader-1.qv3"));
  EXPECT_FALSE(std::filesystem::exists(FDir / "Missing-1.qv3"));
}

// Each run gets the folder and a loose file together, and the folder's files are reported first
// because it was named first. The second run finds the outputs of the first beside the sources and
// must still report four lines, now with number 2.
TEST_F(Batch, ADroppedFolderIsWalkedAndEachFileGetsANewNumber) {
  const std::string loose = Write("Loose.QV3");
  Write("f/b.QV3");
  Write("f/A.qv3", {.Version = 3540});
  Write("f/sub/C.QV3");
  Write("f/notes.txt");
  for (const int run : {1, 2}) {
    SCOPED_TRACE(run);
    FMemo.Lines.clear();
    FBatch.Run(Paths({Path("f"), loose}), TFolders::Walked);
    const std::string n = std::to_string(run);
    // Sorted byte by byte, folder by folder; the first run's outputs are not taken as sources by the second.
    // The walk joins names with the system's separator.
    const auto in = [&](const std::string& folder, const std::string& name) {
      return Path((std::filesystem::path(folder) / name).make_preferred().string());
    };
    // "A.qv3" comes before "b.QV3" because upper-case letters have the lower byte values, and the
    // file in the subfolder follows those of its parent. There is no line for notes.txt, which
    // lacks the data file extension.
    EXPECT_EQ(FMemo.Lines, (std::vector<std::string>{
                               "\"" + in("f", "A.qv3") + "\" updated to \"" + in("f", "A-" + n + ".qv3") + "\"",
                               "\"" + in("f", "b.QV3") + "\" updated to \"" + in("f", "b-" + n + ".qv3") + "\"",
                               "\"" + in("f/sub", "C.QV3") + "\" updated to \"" + in("f/sub", "C-" + n + ".qv3") + "\"",
                               "\"" + loose + "\" updated to \"" + Path("Loose-" + n + ".qv3") + "\""}));
  }
}

// Unlike a file that is merely not recognised, content that can't be read as a data packet throws
// out of Run. What was done before it stays: A has its line and its output, while C is never
// reached.
TEST_F(Batch, ErrorEndsTheBatchAndTheNextBatchWorks) {
  const std::string first = Write("A.QV3");
  std::ofstream(FDir / "B.QV3") << "not a data packet";
  const std::string third = Write("C.QV3");
  try {
    FBatch.Run(Paths({first, Path("B.QV3"), third}), TFolders::NotWalked);
    FAIL() << "the unreadable file did not end the batch";
  } catch (const TDataPacketError& e) {
    EXPECT_NE(std::string(e.what()).find(Path("B.QV3")), std::string::npos) << e.what();
  }
  EXPECT_EQ(FMemo.Lines, (std::vector<std::string>{"\"" + first + "\" updated to \"" + Path("A-1.qv3") + "\""}));
  EXPECT_FALSE(std::filesystem::exists(FDir / "B-1.qv3"));
  EXPECT_FALSE(std::filesystem::exists(FDir / "C-1.qv3"));

  // The same batch object is used again after the exception. The memo was not cleared, so the new
  // line is the last one, after A's.
  FBatch.Run(Paths({third}), TFolders::NotWalked);
  EXPECT_EQ(FMemo.Lines.back(), "\"" + third + "\" updated to \"" + Path("C-1.qv3") + "\"");
}

TEST_F(Batch, OutputNames) {
  struct TCase {
    std::vector<std::string> Sources; // written, then updated in this order
    std::vector<std::string> Outputs;
  };
  // Only the last extension of the file name is cut, so "Pump.old.QV3" keeps ".old" and the dot in
  // the folder "Data.old" doesn't count. Each row has its own folder, so numbering starts at 1 in
  // each. In the last row both sources reduce to "Pump", and the second one has to take number 2.
  const TCase cases[] = {
      {{"a/Pump.QV3"}, {"a/Pump-1.qv3"}},
      {{"b/Pump.old.QV3"}, {"b/Pump.old-1.qv3"}},
      {{"c/Data.old/Pump"}, {"c/Data.old/Pump-1.qv3"}},
      {{"d/Pump.bak"}, {"d/Pump-1.qv3"}},
      {{"e/Pump.qv3"}, {"e/Pump-1.qv3"}},
      {{"f/Pump.QV3", "f/Pump.bak"}, {"f/Pump-1.qv3", "f/Pump-2.qv3"}},
  };
  for (const TCase& c : cases) {
    for (const std::string& source : c.Sources) Write(source);
    FMemo.Lines.clear();
    std::vector<std::string> paths;
    for (const std::string& source : c.Sources) paths.push_back(Path(source));
    FBatch.Run(Paths(paths), TFolders::NotWalked);
    ASSERT_EQ(FMemo.Lines.size(), c.Outputs.size());
    for (std::size_t i = 0; i < c.Outputs.size(); ++i) {
      EXPECT_EQ(FMemo.Lines[i], "\"" + paths[i] + "\" updated to \"" + Path(c.Outputs[i]) + "\"");
      EXPECT_TRUE(std::filesystem::is_regular_file(FDir / c.Outputs[i])) << c.Outputs[i];
    }
  }
}

// Number 2 is occupied from the start. The first update takes 1, the second finds 1 and 2 in use
// and takes 3, and the file under number 2 keeps its content.
TEST_F(Batch, GapsAreFilledAndTheSameSourceTakesTheNextNumber) {
  const std::string source = Write("Pump.QV3");
  Touch("Pump-2.qv3");
  EXPECT_EQ(FBatch.UpdateFile(Utf8ToPath(source)).Output, FDir / "Pump-1.qv3");
  EXPECT_EQ(FBatch.UpdateFile(Utf8ToPath(source)).Output, FDir / "Pump-3.qv3");
  EXPECT_EQ(ReadAll(FDir / "Pump-2.qv3"), "x");
}

TEST_F(Batch, FolderUnderTheOutputNameEndsTheBatch) {
  const std::string source = Write("Pump.QV3");
  const std::string other = Write("Other.QV3");
  // A folder doesn't count as taking a number, so Pump-1.qv3 is still the name chosen and the
  // failure comes from the save itself.
  std::filesystem::create_directory(FDir / "Pump-1.qv3");
  const auto before = Listing(FDir.Path());
  try {
    FBatch.Run(Paths({source, other}), TFolders::NotWalked);
    FAIL() << "the save into a folder's name succeeded";
  } catch (const TFileError& e) {
    EXPECT_NE(std::string(e.what()).find("Pump-1.qv3"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(FMemo.Lines.empty());
  // No partial output, no temporary file, and the next file was not handled.
  EXPECT_EQ(Listing(FDir.Path()), before);
}

// The output carries the version of its source, 3530, not a newer one. Given back as a source, its
// stem is "Pump-1", so its own first output is Pump-1-1.qv3.
TEST_F(Batch, OldOutputKeepsTheSourceVersionAndIsRebuiltAgain) {
  const std::string source = Write("Pump.QV3", {.Version = 3530});
  const std::filesystem::path output = FBatch.UpdateFile(Utf8ToPath(source)).Output;
  TClientDataSet written;
  written.LoadFromFile(output);
  std::int32_t version = 0;
  EXPECT_TRUE(ReadHeaderFromVariant(written.GetOptionalParam(HeaderParamName), version));
  EXPECT_EQ(version, 3530);

  EXPECT_EQ(FBatch.UpdateFile(output).Output, FDir / "Pump-1-1.qv3");
}

TEST_F(Batch, SourceIsOnlyRead) {
  const std::string source = Write("Pump.QV3");
  const std::string bytes = ReadAll(FDir / "Pump.QV3");
  // The time is compared as well as the bytes, since rewriting the file with the same content
  // would pass a check of the bytes alone.
  const auto time = std::filesystem::last_write_time(FDir / "Pump.QV3");
  FBatch.UpdateFile(Utf8ToPath(source));
  EXPECT_EQ(ReadAll(FDir / "Pump.QV3"), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(FDir / "Pump.QV3"), time);
}

// What the batch relies on when a file appears under the chosen name between the test and the save.
TEST_F(Batch, ExclusiveSaveNeverReplacesAFile) {
  Write("Pump.QV3");
  TClientDataSet ds;
  ds.LoadFromFile(FDir / "Pump.QV3");
  Touch("Pump-1.qv3");
  // Taken after Touch, so the listing includes the occupied name; an equal listing afterwards
  // means that the refused save left no temporary file.
  const auto before = Listing(FDir.Path());
  EXPECT_THROW(ds.SaveToFile(FDir / "Pump-1.qv3", TDataPacketFormat::dfBinary, TPublishMode::CreateNew),
               TFileExistsError);
  EXPECT_EQ(ReadAll(FDir / "Pump-1.qv3"), "x");
  EXPECT_EQ(Listing(FDir.Path()), before);
}

TEST_F(Batch, OptionsTakeTheOutputElsewhereOrWriteNothing) {
  const std::string old = Write("in/Old.QV3");
  const std::string current = Write("in/Current.QV3", {.Version = 3540});
  const std::set<std::string> before = Listing(FDir.Path());
  // The output folder as given, then the name with the platform's separator.
  const std::string folder = Path("out/deep");
#ifdef _WIN32
  const std::string in = folder + "\\";
#else
  const std::string in = folder + "/";
#endif

  // Builds the source description afresh for each call and changes only the output folder, which
  // doesn't exist yet at the first call.
  const auto elsewhere = [&](const std::string& source) {
    TSource at = SourceAt(Utf8ToPath(source));
    at.OutputFolder = Utf8ToPath(folder);
    return at;
  };

  TUpdateOptions dryRun;
  dryRun.DryRun = true;
  // A dry run still works out everything it reports, such as the action, version, record count and
  // output name, but writes 0 bytes. The unchanged listing below shows that not even the output
  // folder was created.
  TUpdateResult result = UpdateDataFile(elsewhere(old), dryRun);
  EXPECT_EQ(result.Stream.Action, TUpdateAction::Rebuilt);
  EXPECT_EQ(result.Stream.VersionNo, 3530);
  EXPECT_EQ(result.Stream.Records, 3u);
  EXPECT_EQ(PathToUtf8(result.Output), in + "Old-1.qv3");
  EXPECT_EQ(result.Stream.BytesWritten, 0u);
  EXPECT_EQ(StatusLine(Utf8ToPath(old), result, true),
            "\"" + old + "\" would be rebuilt from version 3530 to \"" + in + "Old-1.qv3" + "\"");
  EXPECT_EQ(Listing(FDir.Path()), before);

  TUpdateOptions verified;
  verified.Verify = true;
  // Version 3540 is copied where 3530 was rebuilt, so the output must match the source byte for
  // byte. This is also the first call that writes into out/deep, hence number 1.
  result = UpdateDataFile(elsewhere(current), verified);
  EXPECT_EQ(result.Stream.Action, TUpdateAction::Copied);
  EXPECT_EQ(PathToUtf8(result.Output), in + "Current-1.qv3");
  EXPECT_EQ(result.BytesRead, std::filesystem::file_size(FDir / "in/Current.QV3"));
  EXPECT_EQ(result.Stream.BytesWritten, std::filesystem::file_size(FDir / "out/deep/Current-1.qv3"));
  EXPECT_EQ(ReadAll(FDir / "out/deep/Current-1.qv3"), ReadAll(FDir / "in/Current.QV3"));
  EXPECT_EQ(StatusLine(Utf8ToPath(current), result), "\"" + current + "\" updated to \"" + in + "Current-1.qv3\"");

  // Damaged between write and read-back: removed, and an error.
  verified.AfterWrite = [](const std::filesystem::path& output) {
    std::filesystem::resize_file(output, std::filesystem::file_size(output) - 1);
  };
  EXPECT_THROW(UpdateDataFile(elsewhere(current), verified), TVerifyError);
  // Current-1.qv3 exists from the call before, so the damaged output would have been number 2.
  EXPECT_FALSE(std::filesystem::exists(FDir / "out/deep/Current-2.qv3"));
}

// A source that changes while it is read gives no output and an error that says so; one left alone gives its output
// with the stamp and checksum of the bytes read.
TEST(PrepareUpdate, ASourceThatChangesWhileReadFails) {
  struct TCase {
    const char* Name;
    std::function<void(const std::filesystem::path&)> Change;
    bool Fails;
  };
  const std::vector<TCase> cases = {
      {"left alone", [](const std::filesystem::path&) {}, false},
      {"a byte appended", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << 'x'; }, true},
      {"its time changed, its size kept",
       [](const std::filesystem::path& p) {
         // Three seconds remain visible even on a file system such as FAT, which stores
         // modification times in steps of two seconds.
         std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(3));
       },
       true},
      {"replaced by another file of the same size and time",
       [](const std::filesystem::path& p) {
         // The copy has the same bytes and size, and the old time is put back after the rename.
         // Comparing size and modification time alone would therefore miss the exchange. The
         // rename also uses up the ".new" file, so the folder again holds one name.
         const auto time = std::filesystem::last_write_time(p);
         std::filesystem::copy_file(p, p.string() + ".new");
         std::filesystem::rename(p.string() + ".new", p);
         std::filesystem::last_write_time(p, time);
       },
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    qv3test::TTempDir dir;
    const auto source = dir.Path() / "Pump.QV3";
    WriteDataFile(source, TDataFileOptions{});
    TUpdateOptions options;
    options.AfterRead = c.Change;
    if (!c.Fails) {
      TPreparedUpdate prepared = PrepareUpdate(SourceAt(source), options);
      std::ifstream in(source, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The expected checksum comes from a second, separate read of the file, hashed in one call.
      EXPECT_EQ(prepared.Result.SourceChecksum, plat::Xxh64(bytes.data(), bytes.size()));
      EXPECT_EQ(prepared.Result.SourceStamp.Size, bytes.size());
      EXPECT_TRUE(prepared.Result.SourceHashed);
      continue;
    }
    try {
      PrepareUpdate(SourceAt(source), options);
      // ADD_FAILURE doesn't return from the test, so the listing below and the remaining cases are
      // still checked.
      ADD_FAILURE() << "no error";
    } catch (const TFileError& e) {
      EXPECT_NE(std::string(e.what()).find("changed while it was being read"), std::string::npos) << e.what();
    }
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      left.insert(entry.path().filename().string());
    // Only the source may be left: neither an output nor a temporary file survives the failure.
    EXPECT_EQ(left, std::set<std::string>{"Pump.QV3"});
  }
}

} // namespace
