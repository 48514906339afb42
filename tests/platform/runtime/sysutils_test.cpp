/*
 * Checks runtime helpers for paths, integer text and dates against fixed tables and against each
 * other. The Windows part covers long paths: what SystemPath returns is handed straight to the
 * Win32 calls that build the tree ListFolder then reads. The date tests treat EncodeDateTime and
 * DecodeDateTime as inverses, first at known values, then over seeded random parts, and compare
 * day numbers with std::chrono. Bad parts and values beyond the years 1 to 9999 must raise
 * TVariantError, and IsValidOleDate must agree with what DecodeDateTime accepts. The last test
 * changes the process's time zone for its duration, through an object that restores it.
 */
#include "platform/runtime/SysUtils.h"

#include "platform/runtime/Errors.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace plat {
namespace {

using qv3test::TTempDir;

#ifdef _WIN32
// ---------------------------------------------------------------------------------------------------------------
// SystemPath and ListFolder: paths past the system's old limit

TEST(SystemPathTest, FullPathsPastTheLimitTakeThePrefixShorterOnesStayAsGiven) {
  const std::wstring deep(120, L'd'); // a long folder name
  const std::wstring cwd = std::filesystem::current_path().native();
  struct TCase {
    std::wstring Given, Expected;
  };
  // Comparison is by exact text, so a short path must come back untouched, forward slashes and
  // relative form included. Only a path that takes the prefix is rewritten: made absolute, its
  // slashes turned, its dot parts resolved. A share loses its two leading backslashes to the UNC
  // form of the prefix.
  const TCase cases[] = {
      {L"C:\\Data\\Pump.QV3", L"C:\\Data\\Pump.QV3"},
      {L"C:/Data/Pump.QV3", L"C:/Data/Pump.QV3"},
      {L"Pump.QV3", L"Pump.QV3"},
      // The edge: 247 characters stay, 248 are past it.
      {L"C:\\" + std::wstring(244, L'x'), L"C:\\" + std::wstring(244, L'x')},
      {L"C:\\" + std::wstring(245, L'x'), L"\\\\?\\C:\\" + std::wstring(245, L'x')},
      {L"C:\\" + deep + L"\\" + deep + L"\\Pump.QV3", L"\\\\?\\C:\\" + deep + L"\\" + deep + L"\\Pump.QV3"},
      // The prefix takes backslashes only, and no "." or "..".
      {L"C:/" + deep + L"/" + deep + L"/Pump.QV3", L"\\\\?\\C:\\" + deep + L"\\" + deep + L"\\Pump.QV3"},
      {L"C:\\" + deep + L"\\x\\..\\" + deep + L"\\.\\Pump.QV3", L"\\\\?\\C:\\" + deep + L"\\" + deep + L"\\Pump.QV3"},
      {L"\\\\server\\share\\" + deep + L"\\" + deep + L"\\Pump.QV3",
       L"\\\\?\\UNC\\server\\share\\" + deep + L"\\" + deep + L"\\Pump.QV3"},
      // A relative path, from the current folder.
      {deep + L"\\" + deep + L"\\Pump.QV3", L"\\\\?\\" + cwd + L"\\" + deep + L"\\" + deep + L"\\Pump.QV3"},
      // Already in the system's form.
      {L"\\\\?\\C:\\Data\\Pump.QV3", L"\\\\?\\C:\\Data\\Pump.QV3"},
      {L"\\\\.\\NUL", L"\\\\.\\NUL"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SystemPath(std::filesystem::path(c.Given)), c.Expected) << PathToUtf8(std::filesystem::path(c.Given));
}

TEST(ListFolderTest, ListsFoldersPastTheLimitAndSaysWhichEntriesAreFolders) {
  TTempDir temp;
  // Made absolute here because the clean-up loop at the end climbs parent by parent until it meets
  // this same absolute path.
  std::filesystem::path folder = std::filesystem::absolute(temp.Path());
  // Three levels named with 100 times a, b and c add 303 characters with their separators,
  // whatever the length of the temporary folder. CreateDirectoryW makes one level per call, so
  // each parent must exist before its child.
  for (int i = 0; i < 3; ++i) {
    folder /= std::wstring(100, wchar_t(L'a' + i));
    ASSERT_TRUE(CreateDirectoryW(SystemPath(folder).c_str(), nullptr)) << GetLastError();
  }
  // Guards the test's own premise: with a shorter path the checks below would pass without
  // touching the long-path handling.
  ASSERT_GT(folder.native().size(), 300u);
  ASSERT_TRUE(CreateDirectoryW(SystemPath(folder / L"sub").c_str(), nullptr)) << GetLastError();
  const HANDLE file = CreateFileW(SystemPath(folder / L"Pump.QV3").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null, so a null check would
  // miss it.
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  // The handle was opened without sharing; left open, it would keep the file from being deleted at
  // the end.
  CloseHandle(file);

  std::error_code error;
  std::vector<TFolderEntry> entries = ListFolder(folder, error);
  ASSERT_FALSE(error) << error.message();
  // The order in which a folder is listed is not fixed, so the entries are sorted before they are
  // checked by index. Capital P sorts before small s, which puts the file first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  // Exactly two entries also means that the system's own "." and ".." are not reported.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, L"Pump.QV3");
  EXPECT_FALSE(entries[0].Folder);
  EXPECT_EQ(entries[1].Name, L"sub");
  EXPECT_TRUE(entries[1].Folder);
  EXPECT_TRUE(FileExists(folder / L"Pump.QV3"));
  EXPECT_FALSE(FileExists(folder / L"sub"));

  // A folder that cannot be listed gives an empty result and sets the error; the empty list alone
  // would look the same as an empty folder.
  EXPECT_TRUE(ListFolder(folder / L"missing", error).empty());
  EXPECT_TRUE(error);
  // What the test made, past the limit as well, goes with the test's folder.
  RemoveDirectoryW(SystemPath(folder / L"sub").c_str());
  DeleteFileW(SystemPath(folder / L"Pump.QV3").c_str());
  // Goes from the deepest level upwards, since RemoveDirectoryW removes empty folders only.
  for (std::filesystem::path level = folder; level != std::filesystem::absolute(temp.Path());
       level = level.parent_path())
    RemoveDirectoryW(SystemPath(level).c_str());
}
#endif

// ---------------------------------------------------------------------------------------------------------------
// FileExists

class FileExistsTest : public testing::Test {
protected:
  void SetUp() override {
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before a test looks at it.
    std::ofstream(FFolder / "file.QV3") << "data";
    std::filesystem::create_directory(FFolder / "folder");
  }

  // Symbolic links need a privilege on Windows; without it the test has nothing to check.
  void LinkOrSkip(const std::filesystem::path& target, const std::filesystem::path& link, bool folder) {
    // With an error_code the library reports a refused link here instead of throwing, which lets
    // the test skip rather than fail.
    std::error_code error;
    // Windows tells links to folders from links to files, so the caller has to say which kind the
    // target is; on POSIX systems both calls do the same.
    if (folder)
      std::filesystem::create_directory_symlink(target, link, error);
    else
      std::filesystem::create_symlink(target, link, error);
    if (error) GTEST_SKIP() << "cannot create symbolic links here: " << error.message();
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with a folder of its
  // own, filled by SetUp.
  TTempDir FFolder;
};

TEST_F(FileExistsTest, FilesCountFoldersAndMissingPathsDoNot) {
  EXPECT_TRUE(FileExists(FFolder / "file.QV3"));
  EXPECT_FALSE(FileExists(FFolder / "folder"));
  EXPECT_FALSE(FileExists(FFolder / "missing.QV3"));
  EXPECT_FALSE(FileExists(FFolder / "missing-folder" / "file.QV3"));
  // Errors other than "not found" must not escape either.
  EXPECT_FALSE(FileExists(FFolder / "file.QV3" / "below-a-file"));
  // One name of 5000 characters is longer than common file systems take, so the query fails with
  // an error other than "not found".
  EXPECT_FALSE(FileExists(FFolder / std::string(5000, 'x')));
  EXPECT_FALSE(FileExists(""));
}

TEST_F(FileExistsTest, LinksAreFollowed) {
  LinkOrSkip(FFolder / "file.QV3", FFolder / "to-file", false);
  // Making a link does not check its target, so this succeeds; following it later finds nothing.
  LinkOrSkip(FFolder / "missing.QV3", FFolder / "dangling", false);
  LinkOrSkip(FFolder / "folder", FFolder / "to-folder", true);
  LinkOrSkip(FFolder / "to-file", FFolder / "to-link-to-file", false);
  if (IsSkipped()) return; // a skip inside LinkOrSkip ends only LinkOrSkip
  EXPECT_TRUE(FileExists(FFolder / "to-file"));
  EXPECT_TRUE(FileExists(FFolder / "to-link-to-file"));
  EXPECT_FALSE(FileExists(FFolder / "dangling"));
  EXPECT_FALSE(FileExists(FFolder / "to-folder"));
}

// ---------------------------------------------------------------------------------------------------------------
// ChangeFileExt

struct TChangeFileExtCase {
  const char* Path;
  const char* Extension;
  // Decides which characters end a folder name, and so where the search for the last dot has to
  // stop.
  TPathStyle Style;
  const char* Expected;
};

TEST(ChangeFileExtTest, ReplacesOnlyTheLastExtensionOfTheName) {
  constexpr auto Windows = TPathStyle::Windows;
  constexpr auto Posix = TPathStyle::Posix;
  // The new extension brings its own dot and replaces everything from the last dot of the name.
  // With the Posix style, C:\Data.old\Pump has no separator, so the cut falls after Data and gives
  // C:\Data.QV3. A leading dot counts too: .profile becomes .bak. Where the name has no dot, the
  // extension is appended, even to an empty name.
  const TChangeFileExtCase cases[] = {
      {"C:\\Data\\Pump.QV3", ".bak", Windows, "C:\\Data\\Pump.bak"},
      {"C:\\Data\\Pump.QV3", "", Windows, "C:\\Data\\Pump"},
      {"C:\\Data.old\\Pump", ".QV3", Windows, "C:\\Data.old\\Pump.QV3"},
      // A backslash is a plain character in a POSIX name.
      {"C:\\Data.old\\Pump", ".QV3", Posix, "C:\\Data.QV3"},
      {"C:/Data.old/Pump", ".QV3", Windows, "C:/Data.old/Pump.QV3"},
      {"Pump.old.QV3", ".bak", Windows, "Pump.old.bak"},
      {"Pump.old.QV3", ".bak", Posix, "Pump.old.bak"},
      {"c:file.txt", ".QV3", Windows, "c:file.QV3"},
      {"c:file", ".QV3", Windows, "c:file.QV3"},
      // The drive colon ends a folder name only on Windows.
      {"a.b:c", ".QV3", Windows, "a.b:c.QV3"},
      {"a.b:c", ".QV3", Posix, "a.QV3"},
      {"/data.d/x", ".QV3", Posix, "/data.d/x.QV3"},
      {"/data.d/x", ".QV3", Windows, "/data.d/x.QV3"},
      {"/data.d/", ".QV3", Posix, "/data.d/.QV3"},
      {"name.", ".QV3", Posix, "name.QV3"},
      {"name.", "", Windows, "name"},
      {".profile", ".bak", Posix, ".bak"},
      {"Pump.QV3", ".QV3.bak", Posix, "Pump.QV3.bak"},
      {"Pump", "", Posix, "Pump"},
      {"", ".QV3", Posix, ".QV3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Path << " + " << c.Extension << (c.Style == Windows ? " (Windows)" : ""));
    EXPECT_EQ(ChangeFileExt(c.Path, c.Extension, c.Style), c.Expected);
  }
}

// The smallest 64-bit value has no positive counterpart, so a conversion that first negates its
// argument would overflow on it.
TEST(IntToStrTest, DecimalWithoutGrouping) {
  const struct {
    std::int64_t Value;
    const char* Expected;
  } cases[] = {{0, "0"},
               {-1, "-1"},
               {1000000, "1000000"},
               {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
               {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}};
  for (const auto& c : cases) EXPECT_EQ(IntToStr(c.Value), c.Expected);
}

// ---------------------------------------------------------------------------------------------------------------
// Dates

struct TDateCase {
  TDateTimeParts Parts;
  // Days since 1899-12-30 in the whole part, time of day in the fraction. The fraction counts
  // forward on negative days as well: -1.25 is day -1, 1899-12-29, plus a quarter of a day, so
  // 06:00, and not 18:00 the day before.
  double OleDate;
  const char* Iso;
};

TEST(DateTimeTest, KnownDates) {
  const TDateCase cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0, "1899-12-30 00:00:00"},
      {{1899, 12, 30, 6, 0, 0, 0}, 0.25, "1899-12-30 06:00:00"},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25, "1899-12-29 06:00:00"},
      {{1899, 12, 29, 18, 0, 0, 0}, -1.75, "1899-12-29 18:00:00"},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0, "1900-01-01 00:00:00"},
      {{2000, 1, 1, 12, 0, 0, 0}, 36526.5, "2000-01-01 12:00:00"},
      {{2024, 2, 29, 18, 0, 0, 0}, 45351.75, "2024-02-29 18:00:00"},
      {{1600, 2, 29, 0, 0, 0, 0}, -109512.0, "1600-02-29 00:00:00"},
      {{1, 1, 1, 0, 0, 0, 0}, -693593.0, "0001-01-01 00:00:00"},
      {{9999, 12, 31, 0, 0, 0, 0}, 2958465.0, "9999-12-31 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Iso);
    const auto& p = c.Parts;
    // Exact comparison of doubles holds here because the times in the table are quarters of a day,
    // which binary fractions represent exactly.
    EXPECT_EQ(EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond), c.OleDate);
    const TDateTimeParts decoded = DecodeDateTime(c.OleDate);
    EXPECT_EQ(decoded.Year, p.Year);
    EXPECT_EQ(decoded.Month, p.Month);
    EXPECT_EQ(decoded.Day, p.Day);
    EXPECT_EQ(decoded.Hour, p.Hour);
    // Also covers the decoded minutes, seconds and milliseconds, which are not compared one by one
    // above.
    EXPECT_EQ(DateTimeToIsoString(c.OleDate), c.Iso);
  }
}

TEST(DateTimeTest, IsoStringShowsMillisecondsOnlyWhenThereAreSome) {
  // The milliseconds are padded to three digits: 89 is shown as .089.
  EXPECT_EQ(DateTimeToIsoString(EncodeDateTime(2024, 2, 29, 13, 45, 7, 89)), "2024-02-29 13:45:07.089");
  EXPECT_EQ(DateTimeToIsoString(EncodeDateTime(1899, 12, 1, 23, 59, 59, 999)), "1899-12-01 23:59:59.999");
  EXPECT_EQ(DateTimeToIsoString(EncodeDateTime(1999, 12, 31, 23, 59, 59, 0)), "1999-12-31 23:59:59");
}

// Encodes the parts, decodes the result and requires all seven back. A failed ASSERT leaves only
// this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to end their loops at the
// first failure instead of reporting thousands.
void ExpectRoundTrip(const TDateTimeParts& p) {
  const double date = EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond);
  const TDateTimeParts d = DecodeDateTime(date);
  ASSERT_TRUE(d.Year == p.Year && d.Month == p.Month && d.Day == p.Day && d.Hour == p.Hour && d.Minute == p.Minute &&
              d.Second == p.Second && d.Millisecond == p.Millisecond)
      << p.Year << '-' << p.Month << '-' << p.Day << ' ' << p.Hour << ':' << p.Minute << ':' << p.Second << '.'
      << p.Millisecond << " came back as " << DateTimeToIsoString(date);
}

TEST(DateTimeTest, DecodeUndoesEncodeForRandomParts) {
  // A fixed seed repeats the same sequence on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(1899);
  std::uniform_int_distribution<int> year(1, 9999), month(1, 12), day(1, 31), hour(0, 23), minute(0, 59), second(0, 59),
      millisecond(0, 999);
  for (int round = 0; round < 200000; ++round) {
    TDateTimeParts p{year(random),   month(random),  day(random),        hour(random),
                     minute(random), second(random), millisecond(random)};
    const std::chrono::year_month_day_last last{std::chrono::year{p.Year},
                                                std::chrono::month_day_last{std::chrono::month(p.Month)}};
    // The day is drawn from 1 to 31 whatever the month, then cut to the month's last day: 31
    // February 2023 becomes the 28th. Without this EncodeDateTime would raise on such dates.
    p.Day = std::min(p.Day, static_cast<int>(static_cast<unsigned>(last.day())));
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(p));
  }
}

TEST(DateTimeTest, DayNumbersAgreeWithTheStandardCalendar) {
  std::mt19937 random(1970);
  // The day numbers of 0001-01-01 and 9999-12-31, the ends of the accepted range.
  std::uniform_int_distribution<int> day(-693593, 2958465);
  for (int round = 0; round < 100000; ++round) {
    const int oleDay = day(random);
    // 25569 is the day number of 1970-01-01, where sys_days starts counting. Day 2, for example,
    // becomes -25567, which is 1900-01-01.
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{oleDay - 25569}}};
    const double encoded =
        EncodeDateTime(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                       static_cast<int>(static_cast<unsigned>(date.day())), 0, 0, 0, 0);
    ASSERT_EQ(encoded, oleDay);
  }
}

TEST(DateTimeTest, DecodeUndoesEncodeAroundMidnightAtTheEndsOfTheRange) {
  // Every millisecond of the first and last second of the day, on days where the double has the least precision
  // to spare and on both sides of day 0.
  const struct {
    // Near day 2958465 neighbouring doubles lie about 0.04 ms apart, so whole milliseconds stay
    // distinct, but a decoder that truncates instead of rounding could come out one too low.
    int Year, Month, Day;
  } days[] = {{1, 1, 1}, {1899, 12, 29}, {1899, 12, 30}, {1899, 12, 31}, {9999, 12, 31}};
  for (const auto& day : days) {
    for (int millisecond = 0; millisecond < 1000; ++millisecond) {
      ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip({day.Year, day.Month, day.Day, 0, 0, 0, millisecond}));
      ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip({day.Year, day.Month, day.Day, 23, 59, 59, millisecond}));
    }
  }
}

TEST(DateTimeTest, DecodeRoundsToTheNearestMillisecond) {
  // A day has 86,400,000 milliseconds, hence 864,000,000 tenths. The checks below use 0.4 ms,
  // which rounds down, and 0.6 ms, which rounds up.
  const double tenthOfMillisecond = 1.0 / 864'000'000;
  EXPECT_EQ(DateTimeToIsoString(2.5 + 4 * tenthOfMillisecond), "1900-01-01 12:00:00");
  EXPECT_EQ(DateTimeToIsoString(2.5 + 6 * tenthOfMillisecond), "1900-01-01 12:00:00.001");
  // Just before midnight rounds over to the next day, whichever way the days are counted.
  EXPECT_EQ(DateTimeToIsoString(3.0 - tenthOfMillisecond), "1900-01-02 00:00:00");
  // Day -1 with a time 0.1 ms short of midnight, about -1.999999999. The carry has to lead forward
  // to day 0, although the number itself lies next to -2.
  EXPECT_EQ(DateTimeToIsoString(-1.0 - (1.0 - tenthOfMillisecond)), "1899-12-30 00:00:00");
}

TEST(DateTimeTest, PartsOutOfRangeRaise) {
  // Each row has a single part out of range, so no other part can be the cause of the error. 1900
  // is no leap year, being divisible by 100 but not by 400; 2000 is one, which the last check of
  // this test confirms.
  const TDateTimeParts cases[] = {
      {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0},   {2023, 0, 1, 0, 0, 0, 0},  {2023, 13, 1, 0, 0, 0, 0},
      {2023, 1, 0, 0, 0, 0, 0},  {2023, 2, 29, 0, 0, 0, 0},   {1900, 2, 29, 0, 0, 0, 0}, {2023, 4, 31, 0, 0, 0, 0},
      {2023, 1, 1, -1, 0, 0, 0}, {2023, 1, 1, 24, 0, 0, 0},   {2023, 1, 1, 0, 60, 0, 0}, {2023, 1, 1, 0, 0, 60, 0},
      {2023, 1, 1, 0, 0, 0, -1}, {2023, 1, 1, 0, 0, 0, 1000},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(testing::Message() << p.Year << '-' << p.Month << '-' << p.Day << ' ' << p.Hour << ':' << p.Minute
                                    << ':' << p.Second << '.' << p.Millisecond);
    EXPECT_THROW(EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond), TVariantError);
  }
  EXPECT_NO_THROW(EncodeDateTime(2000, 2, 29, 0, 0, 0, 0));
}

TEST(DateTimeTest, DatesOutsideTheYearsRaise) {
  // The double just below 2958466 still has 9999-12-31 as its whole part, but rounding to the
  // millisecond carries it into the year 10000, so it must raise too.
  for (double date : {-693594.0, 2958466.0, std::nextafter(2958466.0, 0.0), 1e300, std::nan(""),
                      -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(date);
    EXPECT_THROW(DecodeDateTime(date), TVariantError);
    EXPECT_THROW(DateTimeToIsoString(date), TVariantError);
  }
  // Lower than the first day's number and still valid: the fraction counts forward, so this is
  // noon on 0001-01-01.
  EXPECT_NO_THROW(DecodeDateTime(-693593.5));
}

// The check a reader makes of every date value takes exactly what DecodeDateTime takes, also where rounding to the
// millisecond carries a value over midnight: into the last day, past it, or across day 0.
TEST(DateTimeTest, IsValidOleDateTakesWhatDecodeTakes) {
  // The last value is 23:59:59.999 as a fraction of a day, the latest time that needs no carry.
  // Subtracted from the negative firstDay it still stays within 0001-01-01.
  const double lastDay = 2958465.0, firstDay = -693593.0, lastMillisecond = 86399999.0 / 86400000.0;
  const double cases[] = {
      firstDay,
      firstDay - lastMillisecond,
      std::nextafter(firstDay - 1, 0.0),
      -1.9999999999,
      -0.0,
      0.9999999999,
      std::nextafter(lastDay, 0.0),
      lastDay - 0.0000000001, // rounds up into the last day
      lastDay,
      lastDay + lastMillisecond,
      lastDay + 0.9999999999, // rounds up past the last day
      std::nextafter(lastDay + 1, 0.0),
      lastDay + 1,
      firstDay - 1,
      std::numeric_limits<double>::infinity(),
      std::nan(""),
  };
  for (const double date : cases) {
    // Seventeen digits tell neighbouring doubles apart; with the default precision several cases
    // would print alike.
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << date);
    // The expected answer comes from DecodeDateTime itself, so this test demands agreement only;
    // the limits as such are checked by the tests above.
    bool decodes = true;
    try {
      DecodeDateTime(date);
    } catch (const TVariantError&) {
      decodes = false;
    }
    EXPECT_EQ(IsValidOleDate(date), decodes);
  }
}

#ifndef _WIN32
// Sets TZ for the life of the object and puts the old value back.
class TTimeZone {
public:
  explicit TTimeZone(const char* zone) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv changes the variable.
    if (const char* old = std::getenv("TZ")) {
      FHadOld = true;
      FOld = old;
    }
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; the destructor does the same after restoring it.
    tzset();
  }
  ~TTimeZone() {
    if (FHadOld)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  // Keeps an unset TZ apart from one set to an empty string, since the two are restored
  // differently.
  bool FHadOld = false;
  std::string FOld;
};

TEST(DateTimeTest, NowIsLocalTimeToTheMillisecond) {
  // A zone written out in full needs no time zone database: five hours and 45 minutes east of UTC.
  TTimeZone zone("QQQ-05:45");
  // In a POSIX zone string the offset is what must be added to local time to get UTC, hence the
  // minus sign for a zone to the east. 345 minutes make 20,700,000 ms.
  constexpr std::int64_t ZoneOffset = (5 * 60 + 45) * 60'000;
  using namespace std::chrono;
  // The clock is read before and after Now(), so the result only has to fall between the two and
  // the test does not depend on its speed. Both readings are floored to whole milliseconds to be
  // comparable with it.
  const auto before = floor<milliseconds>(system_clock::now().time_since_epoch()).count();
  const double now = Now();
  const auto after = floor<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Back to milliseconds since 1970-01-01 UTC; exact, since Now() holds whole milliseconds.
  const std::int64_t local = std::llround((now - 25569) * 86'400'000);
  EXPECT_GE(local - ZoneOffset, before);
  EXPECT_LE(local - ZoneOffset, after);
}
#endif

} // namespace
} // namespace plat
