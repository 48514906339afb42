// The output-name rule, both ways: the name a batch gives a source's output, and the walk's test that a name is
// such an output (so that a repeated walk never takes its own outputs as sources).
#include "app/OutputName.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace qv3;
using plat::PathToUtf8;
using plat::Utf8ToPath;

// Every row holds both ways: the source's output number N is Output, and Output reads back as output N of the
// source's stem, of that stem only.
TEST(OutputName, EveryRowBothWays) {
  struct TRow {
    const char* Source; // a file name
    std::int64_t Number;
    const char* Output;
  };
  const TRow rows[] = {
      {"Pump.QV3", 1, "Pump-1.qv3"},
      {"Pump.qv3", 2, "Pump-2.qv3"},
      {"Pump.old.QV3", 1, "Pump.old-1.qv3"},
      {"Pump", 3, "Pump-3.qv3"},
      {"Pump.bak", 10, "Pump-10.qv3"},
      {"Pump-1.qv3", 1, "Pump-1-1.qv3"}, // an output handed back to the tool
      {"A-B.QV3", 7, "A-B-7.qv3"},
      {".QV3", 1, "-1.qv3"},
      {"Large.QV3", 2147483648, "Large-2147483648.qv3"},
      {"\xC3\x84rger \xE6\xB0\xB4.QV3", 1, "\xC3\x84rger \xE6\xB0\xB4-1.qv3"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Source);
    const std::filesystem::path base = OutputBase(Utf8ToPath(row.Source));
    EXPECT_EQ(PathToUtf8(OutputName(base, row.Number)), row.Output);

    const std::string stem(NameStem(row.Source));
    const std::optional<TOutputNameParts> parts = ParseOutputName(row.Output);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->Stem, stem);
    EXPECT_EQ(parts->Number, std::to_string(row.Number));
    EXPECT_TRUE(IsOutputName(row.Output, stem));
    EXPECT_FALSE(IsOutputName(row.Output, stem + "x"));
    EXPECT_FALSE(IsOutputName(row.Output, stem.substr(0, stem.size() / 2) + "-"));
  }
}

TEST(OutputName, NamesNoOutputHas) {
  for (const char* name :
       {"Pump.qv3", "Pump-1.QV3", "Pump-1.Qv3", "Pump-0.qv3", "Pump-01.qv3", "Pump-.qv3", "Pump-1a.qv3", "Pump-+1.qv3",
        "Pump- 1.qv3", "Pump1.qv3", "Pump-1.qv3.bak", "-.qv3", ".qv3", "qv3", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParseOutputName(name));
    EXPECT_FALSE(IsOutputName(name, "Pump"));
  }
  // Split at the last separator: output 2 of "A-1", not of "A".
  EXPECT_TRUE(IsOutputName("A-1-2.qv3", "A-1"));
  EXPECT_FALSE(IsOutputName("A-1-2.qv3", "A"));
}

TEST(OutputName, DataFileExtensionInAnyLetterCase) {
  for (const char* name : {"a.QV3", "a.qv3", "a.Qv3", ".qV3", "a.b.QV3"}) EXPECT_TRUE(HasDataFileExtension(name));
  for (const char* name : {"a.QV", "a.QV4", "aQV3", "a.QV3 ", "QV3", "a.QV3.bak", ""})
    EXPECT_FALSE(HasDataFileExtension(name)) << name;
}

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
      {"C:/Data/Pump.QV3", "D:/Out", "D:/Out\\Pump"},       {"C:\\Data.old\\Pump", "", "C:\\Data.old\\Pump"},
#else
      {"/data/Pump.QV3", "", "/data/Pump"},
      {"/data/Pump.QV3", "/out", "/out/Pump"},
      {"/data.old/Pump", "/out/", "/out/Pump"},
      {"Pump.old.QV3", "out", "out/Pump.old"},
      {"/data/.QV3", "/out", "/out/"},
      {"/data.old/Pump", "", "/data.old/Pump"},
      {"C:\\Data\\Pump.QV3", "", "C:\\Data\\Pump"}, // a backslash is part of a name here
#endif
  };
  for (const TCase& c : cases)
    EXPECT_EQ(PathToUtf8(OutputBase(Utf8ToPath(c.Source), Utf8ToPath(c.Folder))), c.Base)
        << c.Source << " in " << c.Folder;
}

TEST(MakeUniqueFileName, TakesTheFirstFreeNumber) {
  qv3test::TTempDir dir;
  const std::filesystem::path base = dir / "Pump";
  const auto named = [&](const char* tail) { return PathToUtf8(base) + tail; };
  EXPECT_EQ(PathToUtf8(MakeUniqueFileName(base, 1)), named("-1.qv3"));
  std::ofstream(dir / "Pump-2.qv3") << "x";
  // Gaps are filled.
  EXPECT_EQ(PathToUtf8(MakeUniqueFileName(base, 1)), named("-1.qv3"));
  std::ofstream(dir / "Pump-1.qv3") << "x";
  EXPECT_EQ(PathToUtf8(MakeUniqueFileName(base, 1)), named("-3.qv3"));
  EXPECT_EQ(PathToUtf8(MakeUniqueFileName(base, 7)), named("-7.qv3"));
  // A folder does not take a number.
  std::filesystem::create_directory(dir / "Pump-3.qv3");
  EXPECT_EQ(PathToUtf8(MakeUniqueFileName(base, 1)), named("-3.qv3"));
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
  for (const TCase& c : cases) {
    const std::string base = plat::ChangeFileExt(c.Source, "", plat::TPathStyle::Windows);
    EXPECT_EQ(PathToUtf8(MakeUniqueFileName(Utf8ToPath(base), 1)), c.Output) << c.Source;
  }
}

} // namespace
