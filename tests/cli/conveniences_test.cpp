// The command line's conveniences on their own: wrapping help text, reading a list of files, the summary's words.
#include "cli/FilesFrom.h"
#include "cli/HelpFormatter.h"
#include "cli/Summary.h"
#include "platform/io/Classes.h"
#include "platform/runtime/Errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qv3;

TEST(Qv3HelpText, WrapsAtSpacesKeepingIndentationAndLineEnds) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::size_t Width, First, Hanging;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"fits", "one two three", 20, 0, 0, "one two three"},
      {"wraps before the word that does not fit", "one two three", 8, 0, 0, "one two\nthree"},
      {"exactly the width", "one two", 7, 0, 0, "one two"},
      {"continues under the hanging indent", "aaa bbb ccc ddd", 10, 3, 3, "aaa bbb\n   ccc ddd"},
      {"a word longer than a line stands alone", "a verylongword b", 6, 0, 2, "a\n  verylongword\n  b"},
      {"leading spaces stay, gaps between words do not move to a new line", "  x  y", 4, 0, 0, "  x\ny"},
      {"line ends are kept and indented", "one\ntwo", 20, 0, 4, "one\n    two"},
      {"no spaces at the end of a line or on an empty one", "one \n\ntwo ", 20, 0, 4, "one\n\n    two"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WrapText(c.Text, c.Width, c.First, c.Hanging), c.Expected);
  }
}

TEST(Qv3Summary, SaysTheDurationAsAPersonReadsIt) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0.00 s"},        {1.234, "1.23 s"},    {12.34, "12.3 s"},       {59.94, "59.9 s"},
      {60, "1 min 00 s"},   {65.4, "1 min 05 s"}, {3599.4, "59 min 59 s"}, {3600, "1 h 00 min"},
      {7380, "2 h 03 min"}, {-1, "0.00 s"},       {1e7, "2777 h 46 min"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatDuration(seconds), text) << seconds;
}

std::vector<std::string> List(const std::string& bytes, bool nul) {
  plat::TMemoryStream in;
  in.Write(bytes.data(), bytes.size());
  in.Seek(0, plat::TSeekOrigin::soBeginning);
  return ReadFileList(in, "the list", nul);
}

TEST(Qv3FileList, NamesEndAtLineEndsOrNulBytes) {
  using TNames = std::vector<std::string>;
  EXPECT_EQ(List("a\nb c\n", false), (TNames{"a", "b c"}));
  EXPECT_EQ(List("a\r\n\n\nb", false), (TNames{"a", "b"})); // no end after the last name
  EXPECT_EQ(List("a\r\r\n", false), (TNames{"a\r"}));       // only the carriage return before the line end goes
  EXPECT_EQ(List(std::string("a\nb\0c\n\0", 7), true), (TNames{"a\nb", "c\n"}));
  EXPECT_EQ(List("", false), TNames{});
  // Names across the reader's blocks of 64 KiB arrive whole.
  std::string big;
  TNames expected;
  for (int i = 0; big.size() < 300 * 1024; ++i) {
    expected.push_back(std::string(1000 + i % 7, static_cast<char>('a' + i % 26)));
    big += expected.back() + '\0';
  }
  EXPECT_EQ(List(big, true), expected);
}

TEST(Qv3FileList, RefusesWhatNoListOfNamesHolds) {
  const std::string limit(FileListNameLimit, 'x');
  EXPECT_EQ(List(limit + "\n", false).at(0).size(), FileListNameLimit);
  struct TCase {
    std::string Bytes;
    bool Nul;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"a\n" + limit + "y\n", false, "Cannot read the file list \"the list\": line 2 is longer than 65536 bytes"},
      {limit + limit, true, "Cannot read the file list \"the list\": name 1 is longer than 65536 bytes"},
      {std::string("a\nb\0c", 5), false,
       "Cannot read the file list \"the list\": line 2 holds a NUL byte: a NUL-separated list needs -0"},
  };
  for (const TCase& c : cases) {
    try {
      List(c.Bytes, c.Nul);
      ADD_FAILURE() << "no error for " << c.Message;
    } catch (const plat::TFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
}

} // namespace
