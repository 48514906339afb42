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
    // First is the column at which the text starts; it uses up width but is not written to the
    // result. Hanging is written as spaces before each later line. With width 10 and both at 3,
    // "aaa bbb" fills 3 + 7 = 10 columns, so "ccc" moves down behind three spaces.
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
  // Below a minute the decimals shrink as the number grows: 1.234 gives two, 12.34 gives one.
  // Larger units drop the remainder instead of rounding: 1e7 s is 2777 h 46 min 40 s and shows as
  // 46 min. A negative duration shows as zero.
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
  // Writing leaves the position at the end of the stream, so without this the reader would find
  // nothing to read.
  in.Seek(0, plat::TSeekOrigin::soBeginning);
  return ReadFileList(in, "the list", nul);
}

TEST(Qv3FileList, NamesEndAtLineEndsOrNulBytes) {
  using TNames = std::vector<std::string>;
  EXPECT_EQ(List("a\nb c\n", false), (TNames{"a", "b c"}));
  // Empty lines give no names, and neither does the carriage return of a CRLF.
  EXPECT_EQ(List("a\r\n\n\nb", false), (TNames{"a", "b"})); // no end after the last name
  EXPECT_EQ(List("a\r\r\n", false), (TNames{"a\r"}));       // only the carriage return before the line end goes
  // The length is given because a plain literal would end at its first NUL. With NUL as the
  // separator, line ends are ordinary characters of a name.
  EXPECT_EQ(List(std::string("a\nb\0c\n\0", 7), true), (TNames{"a\nb", "c\n"}));
  EXPECT_EQ(List("", false), TNames{});
  // Names across the reader's blocks of 64 KiB arrive whole.
  std::string big;
  TNames expected;
  for (int i = 0; big.size() < 300 * 1024; ++i) {
    // Lengths run from 1000 to 1006 bytes, so the separators fall at shifting places relative to
    // the blocks, and 300 KiB crosses four block boundaries. The changing letter makes a swapped
    // or merged name show up.
    expected.push_back(std::string(1000 + i % 7, static_cast<char>('a' + i % 26)));
    big += expected.back() + '\0';
  }
  EXPECT_EQ(List(big, true), expected);
}

TEST(Qv3FileList, RefusesWhatNoListOfNamesHolds) {
  const std::string limit(FileListNameLimit, 'x');
  // A name of exactly the limit is still accepted; the first case below is one byte longer and is
  // refused.
  EXPECT_EQ(List(limit + "\n", false).at(0).size(), FileListNameLimit);
  struct TCase {
    std::string Bytes;
    bool Nul;
    std::string Message;
  };
  // Positions in the messages count from 1 and are called lines or names according to the
  // separator. The second case has no separator at all, so the limit must also hold for a name
  // that never ends.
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
      // Compares the whole message, so a change of wording in the reader has to be made here too.
      // An exception of another type is not caught and fails the test.
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
}

// text as a Windows tool writes it: its byte-order mark, then its code units in that byte order.
std::string Utf16Le(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  // Low byte first: U+6C34 becomes 34 6C here and 6C 34 in Utf16Be. A character beyond the basic
  // plane is already two units in text, and each is written on its own.
  for (const char16_t unit : text) bytes += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  return bytes;
}
std::string Utf16Be(std::u16string_view text) {
  std::string bytes = "\xFE\xFF";
  for (const char16_t unit : text) bytes += {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
  return bytes;
}
const std::string Utf8Bom = "\xEF\xBB\xBF";

TEST(Qv3FileList, ListsWithAByteOrderMarkAreReadAsTheirText) {
  using namespace std::string_literals; // the lists hold NULs: their literals keep their length
  using TNames = std::vector<std::string>;
  struct TCase {
    const char* Name;
    std::string Bytes;
    bool Nul;
    TNames Expected;
  };
  // "Pümpe.QV3", a name beyond the basic plane ("😀.QV3"), and one in CJK.
  const std::string pumpe = "P\xC3\xBCmpe.QV3";
  const std::string smile = "\xF0\x9F\x98\x80.QV3";
  const std::string cjk = "\xE6\xB0\xB4.QV3";
  // In UTF-16 only a whole zero unit separates names: the letter a is 61 00 in little-endian
  // order, and that zero byte must not end a name. Two separators in a row give no empty name. The
  // lone surrogate 0xDC80 comes out as the single byte 0x80; its literals are split because the b
  // after it would be read as another hex digit.
  const std::vector<TCase> cases = {
      {"UTF-8 with its mark", Utf8Bom + "A.QV3\nB.QV3\n", false, {"A.QV3", "B.QV3"}},
      {"UTF-8 with its mark, CRLF", Utf8Bom + pumpe + "\r\nB.QV3\r\n", false, {pumpe, "B.QV3"}},
      {"UTF-8 with its mark, NUL-separated", Utf8Bom + std::string("A.QV3\0B.QV3\0", 12), true, {"A.QV3", "B.QV3"}},
      {"only the mark", Utf8Bom, false, {}},
      {"a mark further on is part of a name", "A.QV3\n" + Utf8Bom + "B.QV3", false, {"A.QV3", Utf8Bom + "B.QV3"}},
      {"UTF-16LE, CRLF (PowerShell 5.1)",
       Utf16Le(u"P\u00FCmpe.QV3\r\n\U0001F600.QV3\r\n\u6C34.QV3\r\n"),
       false,
       {pumpe, smile, cjk}},
      {"UTF-16LE, LF, no end after the last", Utf16Le(u"A.QV3\n\nB.QV3"), false, {"A.QV3", "B.QV3"}},
      {"UTF-16LE: only the carriage return before the line end goes", Utf16Le(u"a\r\r\n"), false, {"a\r"}},
      {"UTF-16BE", Utf16Be(u"P\u00FCmpe.QV3\r\n\U0001F600.QV3\n"), false, {pumpe, smile}},
      {"UTF-16LE, 16-bit NULs with -0", Utf16Le(u"a\nb\0\u6C34.QV3\0"s), true, {"a\nb", cjk}},
      {"UTF-16BE, 16-bit NULs with -0", Utf16Be(u"A.QV3\0\0B.QV3"s), true, {"A.QV3", "B.QV3"}},
      {"UTF-16, only the mark", Utf16Le(u""), false, {}},
      // A lone surrogate is kept as the converter gives it, not dropped.
      {"UTF-16LE, a lone surrogate",
       Utf16Le(u"a\xDC80"
               u"b\n"),
       false,
       {"a\x80"
        "b"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(List(c.Bytes, c.Nul), c.Expected);
  }
}

TEST(Qv3FileList, Utf16NamesArriveWholeAcrossTheReadersBlocks) {
  // Names with characters of two code units, of lengths that put pairs and line ends across every boundary.
  std::u16string text;
  std::vector<std::string> expected;
  // The bound counts UTF-16 units, so the encoded list is over 600 KiB.
  for (int i = 0; text.size() < 300 * 1024; ++i) {
    std::u16string name(static_cast<std::size_t>(997 + i % 5), static_cast<char16_t>(u'a' + i % 26));
    // Copying unit by unit is right only because the name holds nothing but ASCII letters at this
    // point; the emoji are added to both forms afterwards.
    std::string utf8(name.begin(), name.end());
    for (int k = 0; k <= i % 3; ++k) {
      name += u"\U0001F600";
      utf8 += "\xF0\x9F\x98\x80";
    }
    // Odd entries end in CRLF and even ones in LF, so both kinds of line end get to meet a block
    // boundary.
    text += name + (i % 2 ? u"\r\n" : u"\n");
    expected.push_back(utf8);
  }
  EXPECT_EQ(List(Utf16Le(text), false), expected);
  EXPECT_EQ(List(Utf16Be(text), false), expected);
}

TEST(Qv3FileList, TheChecksApplyToTheDecodedText) {
  // 21846 characters of three UTF-8 bytes each: 65538 bytes, though only 43692 in UTF-16.
  const std::u16string longName(FileListNameLimit / 3 + 1, u'\u6C34');
  const std::u16string longestName(FileListNameLimit / 3, u'\u6C34');
  // 65536 / 3 rounds down to 21845 characters, or 65535 bytes. One more character would need three
  // bytes and pass the limit, so this is the longest such name.
  EXPECT_EQ(List(Utf16Le(longestName), false).at(0).size(), FileListNameLimit / 3 * 3);
  struct TCase {
    std::string Bytes;
    bool Nul;
    std::string Message;
  };
  const std::string list = "Cannot read the file list \"the list\": ";
  // The byte-order mark does not shift the line numbers. In the last case one extra byte leaves
  // half a code unit, which fails the whole list even though its first name was complete.
  const std::vector<TCase> cases = {
      {Utf16Le(u"a\n" + longName + u"\n"), false, list + "line 2 is longer than 65536 bytes"},
      {Utf16Be(longName), true, list + "name 1 is longer than 65536 bytes"},
      {Utf16Le(std::u16string(u"a\nb\0c", 5)), false, list + "line 2 holds a NUL byte: a NUL-separated list needs -0"},
      {Utf8Bom + std::string("a\nb\0c", 5), false, list + "line 2 holds a NUL byte: a NUL-separated list needs -0"},
      {Utf16Le(u"a\nb").append(1, 'c'), false, list + "it is UTF-16 and ends in the middle of a character"},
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
