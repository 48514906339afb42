#include "app/MainF.h"
#include "app/UpdateSteps.h"
#include "platform/io/SafeFile.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include "DataFiles.h"
#include "ListMemo.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

using namespace qv3;
using namespace plat;
using qv3test::TDataFileOptions;
using qv3test::WriteDataFile;

using qv3test::TListMemo;

class TListChooser : public TFileChooser {
public:
  TListChooser(bool confirm, std::vector<std::string> files) : FConfirm(confirm), FFiles(std::move(files)) {}
  bool Execute() override { return FConfirm; }
  std::vector<std::string> Files() const override { return FFiles; }

private:
  bool FConfirm;
  std::vector<std::string> FFiles;
};

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> Listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    names.insert(entry.path().lexically_relative(folder).generic_string());
  return names;
}

class Batch : public ::testing::Test {
protected:
  std::string Path(const std::string& name) const { return PathToUtf8(FDir / name); }
  std::string Write(const std::string& name, const TDataFileOptions& options = {}) {
    std::filesystem::create_directories((FDir / name).parent_path());
    WriteDataFile(FDir / name, options);
    return Path(name);
  }
  void Touch(const std::string& name) { std::ofstream(FDir / name) << "x"; }

  qv3test::TTempDir FDir;
  TComponent FOwner;
  TListMemo FMemo;
  TUpdateBatch FBatch{&FOwner, FMemo};
};

TEST(MakeUniqueFileName, TakesTheFirstFreeNumber) {
  qv3test::TTempDir dir;
  const std::string base = PathToUtf8(dir / "Pump");
  EXPECT_EQ(MakeUniqueFileName(base, 1), base + "-1.qv3");
  std::ofstream(dir / "Pump-2.qv3") << "x";
  // Gaps are filled.
  EXPECT_EQ(MakeUniqueFileName(base, 1), base + "-1.qv3");
  std::ofstream(dir / "Pump-1.qv3") << "x";
  EXPECT_EQ(MakeUniqueFileName(base, 1), base + "-3.qv3");
  EXPECT_EQ(MakeUniqueFileName(base, 7), base + "-7.qv3");
  // A folder does not take a number.
  std::filesystem::create_directory(dir / "Pump-3.qv3");
  EXPECT_EQ(MakeUniqueFileName(base, 1), base + "-3.qv3");
}

TEST(MakeUniqueFileName, WindowsStylePathsKeepTheirFolder) {
  // No such files exist here, so the first number is taken; the point is where the pieces go.
  struct TCase {
    const char* Source;
    const char* Output;
  };
  const TCase cases[] = {{R"(C:\Data\Pump.QV3)", R"(C:\Data\Pump-1.qv3)"},
                         {R"(C:\Data.old\Pump)", R"(C:\Data.old\Pump-1.qv3)"},
                         {R"(C:\Data\Pump.old.QV3)", R"(C:\Data\Pump.old-1.qv3)"},
                         {R"(C:Pump.bak)", R"(C:Pump-1.qv3)"}};
  for (const TCase& c : cases)
    EXPECT_EQ(MakeUniqueFileName(ChangeFileExt(c.Source, "", TPathStyle::Windows), 1), c.Output) << c.Source;
}

TEST_F(Batch, UpdatesTwoFilesInOrder) {
  const std::string first = Write("Pump.QV3");
  const std::string second = Write("Valve.QV3", {.Version = 3540});
  TListChooser chooser(true, {first, second});
  FBatch.Run(chooser);
  EXPECT_EQ(FMemo.Lines, (std::vector<std::string>{"\"" + first + "\" updated to \"" + Path("Pump-1.qv3") + "\"",
                                                   "\"" + second + "\" updated to \"" + Path("Valve-1.qv3") + "\""}));
  EXPECT_TRUE(std::filesystem::is_regular_file(FDir / "Pump-1.qv3"));
  EXPECT_TRUE(std::filesystem::is_regular_file(FDir / "Valve-1.qv3"));
  // The window owns each dataset only while its file is handled.
  EXPECT_EQ(FOwner.ComponentCount(), 0u);
}

TEST_F(Batch, CancelOrNothingChosenChangesNothing) {
  Write("Pump.QV3");
  const auto before = Listing(FDir.Path());
  for (TListChooser chooser : {TListChooser(false, {Path("Pump.QV3")}), TListChooser(true, {})}) {
    FBatch.Run(chooser);
    EXPECT_TRUE(FMemo.Lines.empty());
    EXPECT_EQ(Listing(FDir.Path()), before);
  }
}

TEST_F(Batch, UnrecognisedFilesGetTheirLineAndTheBatchGoesOn) {
  Write("NoHeader.QV3", {.Version = std::nullopt});
  Write("BadSignature.QV3", {.Version = 3540, .BadSignature = true});
  Write("Good.QV3");
  std::filesystem::create_directory(FDir / "Folder.QV3");
  TListChooser chooser(true, {Path("Missing.QV3"), Path("NoHeader.QV3"), Path("BadSignature.QV3"), Path("Folder.QV3"),
                              Path("Good.QV3")});
  FBatch.Run(chooser);
  ASSERT_EQ(FMemo.Lines.size(), 5u);
  EXPECT_EQ(FMemo.Lines[0], "Unable to update \"" + Path("Missing.QV3") + "\"");
  EXPECT_EQ(FMemo.Lines[1], "Unable to update \"" + Path("NoHeader.QV3") + "\"");
  EXPECT_EQ(FMemo.Lines[2], "Unable to update \"" + Path("BadSignature.QV3") + "\"");
  EXPECT_EQ(FMemo.Lines[3], "Unable to update \"" + Path("Folder.QV3") + "\"");
  EXPECT_EQ(FMemo.Lines[4], "\"" + Path("Good.QV3") + "\" updated to \"" + Path("Good-1.qv3") + "\"");
  EXPECT_FALSE(std::filesystem::exists(FDir / "NoHeader-1.qv3"));
  EXPECT_FALSE(std::filesystem::exists(FDir / "Missing-1.qv3"));
}

TEST_F(Batch, ADroppedFolderIsWalkedAndEachFileGetsANewNumber) {
  const std::string loose = Write("Loose.QV3");
  Write("f/b.QV3");
  Write("f/A.qv3", {.Version = 3540});
  Write("f/sub/C.QV3");
  Write("f/notes.txt");
  for (const int run : {1, 2}) {
    SCOPED_TRACE(run);
    FMemo.Lines.clear();
    FBatch.Run(std::vector<std::string>{Path("f"), loose});
    const std::string n = std::to_string(run);
    // Sorted byte by byte, folder by folder; the first run's outputs are not taken as sources by the second.
    // The walk joins names with the system's separator.
    const auto in = [&](const std::string& folder, const std::string& name) {
      return Path((std::filesystem::path(folder) / name).make_preferred().string());
    };
    EXPECT_EQ(FMemo.Lines, (std::vector<std::string>{
                               "\"" + in("f", "A.qv3") + "\" updated to \"" + in("f", "A-" + n + ".qv3") + "\"",
                               "\"" + in("f", "b.QV3") + "\" updated to \"" + in("f", "b-" + n + ".qv3") + "\"",
                               "\"" + in("f/sub", "C.QV3") + "\" updated to \"" + in("f/sub", "C-" + n + ".qv3") + "\"",
                               "\"" + loose + "\" updated to \"" + Path("Loose-" + n + ".qv3") + "\""}));
  }
}

TEST_F(Batch, ErrorEndsTheBatchAndTheNextBatchWorks) {
  const std::string first = Write("A.QV3");
  std::ofstream(FDir / "B.QV3") << "not a data packet";
  const std::string third = Write("C.QV3");
  TListChooser chooser(true, {first, Path("B.QV3"), third});
  try {
    FBatch.Run(chooser);
    FAIL() << "the unreadable file did not end the batch";
  } catch (const TDataPacketError& e) {
    EXPECT_NE(std::string(e.what()).find(Path("B.QV3")), std::string::npos) << e.what();
  }
  EXPECT_EQ(FMemo.Lines, (std::vector<std::string>{"\"" + first + "\" updated to \"" + Path("A-1.qv3") + "\""}));
  EXPECT_FALSE(std::filesystem::exists(FDir / "B-1.qv3"));
  EXPECT_FALSE(std::filesystem::exists(FDir / "C-1.qv3"));
  EXPECT_EQ(FOwner.ComponentCount(), 0u);

  TListChooser again(true, {third});
  FBatch.Run(again);
  EXPECT_EQ(FMemo.Lines.back(), "\"" + third + "\" updated to \"" + Path("C-1.qv3") + "\"");
}

TEST_F(Batch, OutputNames) {
  struct TCase {
    std::vector<std::string> Sources; // written, then updated in this order
    std::vector<std::string> Outputs;
  };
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
    TListChooser chooser(true, paths);
    FBatch.Run(chooser);
    ASSERT_EQ(FMemo.Lines.size(), c.Outputs.size());
    for (std::size_t i = 0; i < c.Outputs.size(); ++i) {
      EXPECT_EQ(FMemo.Lines[i], "\"" + paths[i] + "\" updated to \"" + Path(c.Outputs[i]) + "\"");
      EXPECT_TRUE(std::filesystem::is_regular_file(FDir / c.Outputs[i])) << c.Outputs[i];
    }
  }
}

TEST_F(Batch, GapsAreFilledAndTheSameSourceTakesTheNextNumber) {
  const std::string source = Write("Pump.QV3");
  Touch("Pump-2.qv3");
  EXPECT_EQ(FBatch.UpdateFile(source).Output, Path("Pump-1.qv3"));
  EXPECT_EQ(FBatch.UpdateFile(source).Output, Path("Pump-3.qv3"));
  EXPECT_EQ(ReadAll(FDir / "Pump-2.qv3"), "x");
}

TEST_F(Batch, FolderUnderTheOutputNameEndsTheBatch) {
  const std::string source = Write("Pump.QV3");
  const std::string other = Write("Other.QV3");
  std::filesystem::create_directory(FDir / "Pump-1.qv3");
  const auto before = Listing(FDir.Path());
  TListChooser chooser(true, {source, other});
  try {
    FBatch.Run(chooser);
    FAIL() << "the save into a folder's name succeeded";
  } catch (const TFileError& e) {
    EXPECT_NE(std::string(e.what()).find("Pump-1.qv3"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(FMemo.Lines.empty());
  // No partial output, no temporary file, and the next file was not handled.
  EXPECT_EQ(Listing(FDir.Path()), before);
}

TEST_F(Batch, OldOutputKeepsTheSourceVersionAndIsRebuiltAgain) {
  const std::string source = Write("Pump.QV3", {.Version = 3530});
  const std::string output = FBatch.UpdateFile(source).Output;
  TClientDataSet written;
  written.LoadFromFile(Utf8ToPath(output));
  std::int32_t version = 0;
  EXPECT_TRUE(ReadHeaderFromVariant(written.GetOptionalParam(HeaderParamName), version));
  EXPECT_EQ(version, 3530);

  EXPECT_EQ(FBatch.UpdateFile(output).Output, Path("Pump-1-1.qv3"));
}

TEST_F(Batch, SourceIsOnlyRead) {
  const std::string source = Write("Pump.QV3");
  const std::string bytes = ReadAll(FDir / "Pump.QV3");
  const auto time = std::filesystem::last_write_time(FDir / "Pump.QV3");
  FBatch.UpdateFile(source);
  EXPECT_EQ(ReadAll(FDir / "Pump.QV3"), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(FDir / "Pump.QV3"), time);
}

// What the batch relies on when a file appears under the chosen name between the test and the save.
TEST_F(Batch, ExclusiveSaveNeverReplacesAFile) {
  Write("Pump.QV3");
  TClientDataSet ds;
  ds.LoadFromFile(FDir / "Pump.QV3");
  Touch("Pump-1.qv3");
  const auto before = Listing(FDir.Path());
  EXPECT_THROW(ds.SaveToFile(FDir / "Pump-1.qv3", TDataPacketFormat::dfBinary, TPublishMode::CreateNew),
               TFileExistsError);
  EXPECT_EQ(ReadAll(FDir / "Pump-1.qv3"), "x");
  EXPECT_EQ(Listing(FDir.Path()), before);
}

} // namespace

namespace {

TEST(OutputBase, TheSourceNameWithoutItsExtensionInTheOutputFolder) {
  struct TCase {
    const char* Source;
    const char* Folder;
    const char* Base;
  };
  const TCase cases[] = {
#ifdef _WIN32
      {"C:\\Data\\Pump.QV3", "", "C:\\Data\\Pump"},         {"C:\\Data\\Pump.QV3", "D:\\Out", "D:\\Out\\Pump"},
      {"C:\\Data.old\\Pump", "D:\\Out\\", "D:\\Out\\Pump"}, {"C:Pump.old.QV3", "D:", "D:Pump.old"},
      {"C:/Data/Pump.QV3", "D:/Out", "D:/Out\\Pump"},
#else
      {"/data/Pump.QV3", "", "/data/Pump"},     {"/data/Pump.QV3", "/out", "/out/Pump"},
      {"/data.old/Pump", "/out/", "/out/Pump"}, {"Pump.old.QV3", "out", "out/Pump.old"},
      {"/data/.QV3", "/out", "/out/"},
#endif
  };
  for (const TCase& c : cases) EXPECT_EQ(OutputBase(c.Source, c.Folder), c.Base) << c.Source << " in " << c.Folder;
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

  TUpdateOptions dryRun;
  dryRun.DryRun = true;
  dryRun.OutputFolder = folder;
  TUpdateResult result = FBatch.UpdateFile(old, dryRun);
  EXPECT_EQ(result.Action, TUpdateAction::Rebuilt);
  EXPECT_EQ(result.VersionNo, 3530);
  EXPECT_EQ(result.Records, 3);
  EXPECT_EQ(result.Output, in + "Old-1.qv3");
  EXPECT_EQ(result.BytesWritten, 0u);
  EXPECT_EQ(Listing(FDir.Path()), before);

  TUpdateOptions elsewhere;
  elsewhere.OutputFolder = folder;
  elsewhere.Verify = true;
  result = FBatch.UpdateFile(current, elsewhere);
  EXPECT_EQ(result.Action, TUpdateAction::Copied);
  EXPECT_EQ(result.Output, in + "Current-1.qv3");
  EXPECT_EQ(result.BytesRead, std::filesystem::file_size(FDir / "in/Current.QV3"));
  EXPECT_EQ(result.BytesWritten, std::filesystem::file_size(FDir / "out/deep/Current-1.qv3"));
  EXPECT_EQ(ReadAll(FDir / "out/deep/Current-1.qv3"), ReadAll(FDir / "in/Current.QV3"));

  // Damaged between write and read-back: removed, and an error.
  elsewhere.AfterWrite = [](const std::string& output) {
    std::filesystem::resize_file(Utf8ToPath(output), std::filesystem::file_size(Utf8ToPath(output)) - 1);
  };
  EXPECT_THROW(FBatch.UpdateFile(current, elsewhere), TVerifyError);
  EXPECT_FALSE(std::filesystem::exists(FDir / "out/deep/Current-2.qv3"));

  EXPECT_EQ(FMemo.Lines, (std::vector<std::string>{
                             "\"" + old + "\" would be rebuilt from version 3530 to \"" + in + "Old-1.qv3" + "\"",
                             UpdatedLine(current, in + "Current-1.qv3"),
                         }));
}

} // namespace
