// The batch on real Windows paths: drive letters, backslashes, forward slashes and the file system's case rules.
#ifdef _WIN32

#include "app/MainF.h"
#include "app/Update.h"
#include "app/Walk.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include "DataFiles.h"
#include "ListMemo.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <windows.h>

namespace {

using namespace qv3;
using plat::PathToUtf8;
using plat::Utf8ToPath;

using qv3test::TListMemo;

// Each test gets its own temporary folder, memo and batch, so nothing carries over between tests.
// FBatch is constructed from FMemo and reports its messages there, so FMemo has to stay declared
// above it. Within a test the memo keeps growing, which is why the loops clear FMemo.Lines before
// each update they check.
class WindowsPaths : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder as the dialog would name it: absolute, with a drive letter and backslashes.
    FFolder = PathToUtf8(std::filesystem::absolute(FDir.Path()).make_preferred());
    // This check comes first because the next one reads FFolder[0] to FFolder[2]. A fatal failure
    // in SetUp also keeps the test body from running on a folder that is no drive path.
    ASSERT_GE(FFolder.size(), 3u);
    ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(FFolder[0])) && FFolder[1] == ':' && FFolder[2] == '\\')
        << FFolder;
  }
  // Joins the returned name as text instead of converting the path back, so its separators and
  // letter case are exactly those of the argument. The tests compare that text with the batch's
  // messages. Missing subfolders are created first.
  std::string Write(const std::string& relative, const qv3test::TDataFileOptions& options = {}) {
    const std::filesystem::path file = FDir / Utf8ToPath(relative);
    std::filesystem::create_directories(file.parent_path());
    qv3test::WriteDataFile(file, options);
    return FFolder + "\\" + relative;
  }

  qv3test::TTempDir FDir;
  std::string FFolder;
  TListMemo FMemo;
  TUpdateBatch FBatch{FMemo};
};

TEST_F(WindowsPaths, OutputGoesBesideTheSourceUnderTheNameTheBatchReports) {
  struct TCase {
    std::string Source;   // relative to the folder, as written
    std::string Existing; // taken before the update, empty for none
    std::string Output;   // relative to the folder, as the batch names it
  };
  // The last cases pin down what counts as the extension: a dot in a folder name (Data.old) leaves
  // the base Pump whole, and of Pump.old.QV3 only the final .QV3 goes. The non-ASCII names show
  // that a path survives the trip from UTF-8 and back.
  const TCase cases[] = {
      {"a\\Pump.QV3", "", "a\\Pump-1.qv3"},
      // The file system ignores case: an upper-case Pump-1.QV3 takes number 1.
      {"b\\Pump.QV3", "b\\Pump-1.QV3", "b\\Pump-2.qv3"},
      {"c\\PUMP.qv3", "c\\pump-1.qv3", "c\\PUMP-2.qv3"},
      {"d\\Data.old\\Pump", "", "d\\Data.old\\Pump-1.qv3"},
      {"e\\Pump.old.QV3", "", "e\\Pump.old-1.qv3"},
      {"f\\Pr\xC3\xBC"
       "fung \xCE\xA9\\Pump.QV3",
       "",
       "f\\Pr\xC3\xBC"
       "fung \xCE\xA9\\Pump-1.qv3"},
  };
  for (const TCase& c : cases) {
    const std::string source = Write(c.Source);
    // Has to follow Write, which creates the folder this file goes into. The content "x" is the
    // marker checked below.
    if (!c.Existing.empty()) std::ofstream(FDir / Utf8ToPath(c.Existing)) << "x";
    FMemo.Lines.clear();
    const TUpdateResult result = FBatch.UpdateFile(Utf8ToPath(source));
    const std::string output = FFolder + "\\" + c.Output;
    EXPECT_TRUE(result.Updated) << c.Source;
    EXPECT_EQ(PathToUtf8(result.Output), output);
    EXPECT_EQ(FMemo.Lines, std::vector<std::string>{"\"" + source + "\" updated to \"" + output + "\""});
    EXPECT_TRUE(std::filesystem::is_regular_file(Utf8ToPath(output))) << output;
    if (!c.Existing.empty()) {
      std::ifstream existing(FDir / Utf8ToPath(c.Existing));
      // The occupied name was passed over, not overwritten: the file still holds its one letter.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(existing), {}), "x") << c.Existing;
    }
  }
}

TEST_F(WindowsPaths, ForwardAndMixedSlashesAreKept) {
  Write("Pump.QV3");
  Write("sub\\Valve.QV3");
  std::string forward = FFolder;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  struct TCase {
    std::string Source, Output;
  };
  // Order matters: the second and third cases update the same source through different spellings.
  // The second takes Valve-1.qv3, so the third has to get number 2.
  const TCase cases[] = {
      {forward + "/Pump.QV3", forward + "/Pump-1.qv3"},
      {forward + "/sub\\Valve.QV3", forward + "/sub\\Valve-1.qv3"},
      {FFolder + "\\sub/Valve.QV3", FFolder + "\\sub/Valve-2.qv3"},
  };
  for (const TCase& c : cases) {
    FMemo.Lines.clear();
    EXPECT_EQ(PathToUtf8(FBatch.UpdateFile(Utf8ToPath(c.Source)).Output), c.Output);
    EXPECT_EQ(FMemo.Lines, std::vector<std::string>{"\"" + c.Source + "\" updated to \"" + c.Output + "\""});
  }
  // Looks for the outputs through FDir, independently of the slashes the batch was given, to show
  // that each spelling led to the same folders.
  EXPECT_TRUE(std::filesystem::is_regular_file(FDir / "Pump-1.qv3"));
  EXPECT_TRUE(std::filesystem::is_regular_file(FDir / "sub" / "Valve-1.qv3"));
  EXPECT_TRUE(std::filesystem::is_regular_file(FDir / "sub" / "Valve-2.qv3"));
}

TEST_F(WindowsPaths, MakeUniqueFileNameOnADrivePath) {
  const std::string base = FFolder + "\\Pump";
  const auto unique = [&](std::int32_t first) { return PathToUtf8(MakeUniqueFileName(Utf8ToPath(base), first)); };
  EXPECT_EQ(unique(1), base + "-1.qv3");
  std::ofstream(FDir / "PUMP-1.QV3") << "x";
  std::ofstream(FDir / "pump-2.Qv3") << "x";
  // Numbers 1 and 2 are taken by files whose names differ from the candidates only in case, so the
  // search from 1 ends at 3.
  EXPECT_EQ(unique(1), base + "-3.qv3");
  // A folder does not take a number, whatever its case.
  std::filesystem::create_directory(FDir / "Pump-3.QV3");
  EXPECT_EQ(unique(1), base + "-3.qv3");
  // The search begins at the number passed in: 5 is free and is returned, although 3 would be free
  // too.
  EXPECT_EQ(unique(5), base + "-5.qv3");
}

TEST_F(WindowsPaths, UnrecognisedAndMissingFilesOnADrivePath) {
  Write("NoHeader.QV3", {.Version = std::nullopt});
  // An unrecognised file, a missing file and a missing folder all end the same way: UpdateFile
  // returns with Updated false instead of throwing, and the memo gets the same single line.
  for (const std::string& name :
       {std::string("NoHeader.QV3"), std::string("Missing.QV3"), std::string("NoSuchFolder\\Pump.QV3")}) {
    FMemo.Lines.clear();
    const std::string source = FFolder + "\\" + name;
    EXPECT_FALSE(FBatch.UpdateFile(Utf8ToPath(source)).Updated) << name;
    EXPECT_EQ(FMemo.Lines, std::vector<std::string>{"Unable to update \"" + source + "\""});
  }
  EXPECT_FALSE(std::filesystem::exists(FDir / "NoHeader-1.qv3"));
}

// Past the system's old limit of 260 characters: a folder walked below one, a file opened, an output tested for,
// created and named there, an output folder made; the lines show the paths as given, without the system's long form.
TEST_F(WindowsPaths, PathsPastMaxPathAreReachedAndShownAsGiven) {
  std::string deep = FFolder;
  for (const char letter : {'a', 'b', 'c'}) {
    deep += "\\" + std::string(90, letter);
    ASSERT_TRUE(CreateDirectoryW(plat::SystemPath(Utf8ToPath(deep)).c_str(), nullptr)) << GetLastError();
  }
  ASSERT_GT(deep.size(), 260u);
  const std::string source = deep + "\\Pump.QV3";
  qv3test::WriteDataFile(Utf8ToPath(source), {});
  qv3test::WriteDataFile(Utf8ToPath(deep + "\\Valve.QV3"), {});

  const TUpdateResult result = FBatch.UpdateFile(Utf8ToPath(source));
  EXPECT_TRUE(result.Updated);
  EXPECT_EQ(FMemo.Lines, std::vector<std::string>{"\"" + source + "\" updated to \"" + deep + "\\Pump-1.qv3\""});
  EXPECT_TRUE(plat::FileExists(Utf8ToPath(deep + "\\Pump-1.qv3")));
  // The number 1 is taken now: the next output of the same source is number 2.
  EXPECT_EQ(PathToUtf8(FBatch.UpdateFile(Utf8ToPath(source)).Output), deep + "\\Pump-2.qv3");

  // The walk from the test's folder reaches the sources down there, under the paths it was given.
  TWalkOptions options;
  options.Recursive = true;
  options.AlwaysNew = true;
  const TCollectedSources collected = CollectSources({Utf8ToPath(FFolder)}, options);
  std::vector<std::string> found;
  for (const TSource& s : collected.Sources) found.push_back(s.Error.empty() ? PathToUtf8(s.Path) : s.Error);
  EXPECT_EQ(found, (std::vector<std::string>{source, deep + "\\Valve.QV3"}));
  // An output folder past the limit, two levels of it missing, is made.
  const std::string outputs = deep + "\\" + std::string(40, 'o') + "\\" + std::string(40, 'p');
  TSource elsewhere = SourceAt(Utf8ToPath(source));
  elsewhere.OutputFolder = Utf8ToPath(outputs);
  FMemo.Lines.clear();
  EXPECT_EQ(PathToUtf8(UpdateDataFile(elsewhere).Output), outputs + "\\Pump-1.qv3");
  EXPECT_TRUE(plat::FileExists(Utf8ToPath(outputs + "\\Pump-1.qv3")));
  DeleteFileW(plat::SystemPath(Utf8ToPath(outputs + "\\Pump-1.qv3")).c_str());
  for (std::string level = outputs; level.size() > deep.size(); level.resize(level.rfind('\\')))
    RemoveDirectoryW(plat::SystemPath(Utf8ToPath(level)).c_str());

  for (const char* name : {"Pump.QV3", "Pump-1.qv3", "Pump-2.qv3", "Valve.QV3"})
    DeleteFileW(plat::SystemPath(Utf8ToPath(deep + "\\" + name)).c_str());
  for (; deep.size() > FFolder.size(); deep.resize(deep.rfind('\\')))
    RemoveDirectoryW(plat::SystemPath(Utf8ToPath(deep)).c_str());
}

} // namespace

#endif // _WIN32
