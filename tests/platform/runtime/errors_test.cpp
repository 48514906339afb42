/*
 * Checks the exact texts and exception types that the raising functions produce, and two helpers
 * that turn paths and raw bytes into message text. Where only the text matters, a raising lambda
 * goes to MessageOf together with the expected type; where FileName() or Offset() is read too, the
 * test catches the exception itself. Messages are compared in full, so a change of wording or
 * quoting breaks these tests.
 */
#include "platform/runtime/Errors.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace plat {
namespace {

using test::MessageOf;

TEST(ErrorsTest, FileErrorNamesActionFileAndReason) {
  const std::filesystem::path file = "/x/y.QV3";
  try {
    FileError("Cannot open file", file, ENOENT);
    // Without this a FileError that came back would pass the test, because the checks sit in the
    // catch block.
    FAIL() << "FileError returned";
  } catch (const TFileError& error) {
    EXPECT_STREQ(error.what(), "Cannot open file \"/x/y.QV3\": No such file or directory");
    EXPECT_EQ(error.FileName(), file);
  }
}

TEST(ErrorsTest, FileErrorWithoutErrnoHasNoReason) {
  // With error number 0 the colon and the reason after it fall away.
  EXPECT_EQ(MessageOf<TFileError>([] { FileError("Cannot create file", "/x/y.QV3", 0); }),
            "Cannot create file \"/x/y.QV3\"");
}

TEST(ErrorsTest, FunnelsRaiseTheirOwnKindInsideTheFamily) {
  EXPECT_EQ(MessageOf<TDatabaseError>([] { DatabaseError("Field 'Pump' not found"); }), "Field 'Pump' not found");
  EXPECT_EQ(MessageOf<TVariantError>([] { VariantError("bad variant"); }), "bad variant");
  EXPECT_EQ(MessageOf<TStreamError>([] { StreamError("short read"); }), "short read");
  // One catch for everything the layer raises.
  EXPECT_THROW(DatabaseError("x"), TPlatformError);
  EXPECT_THROW(VariantError("x"), TPlatformError);
  EXPECT_THROW(StreamError("x"), TPlatformError);
  EXPECT_THROW(FileError("x", "y", 0), TPlatformError);
  EXPECT_THROW(DataPacketError("x", "y"), TPlatformError);
  EXPECT_THROW(MemoryLimitError("x", "y"), TPlatformError);
}

// The packet's and the memory limit's funnels name the source first, in quotes; a flaw at a place gives the place
// in the message and in Offset(), one refused as a whole gives offset 0 and no place.
TEST(ErrorsTest, SourceFunnelsNameTheSourceAndThePlace) {
  const struct {
    const char* What;
    // A plain function pointer takes only lambdas without captures, so each one spells out its own
    // arguments.
    void (*Raise)();
    std::string Message;
    std::uint64_t Offset;
  } cases[] = {
      {"a flaw at a byte offset", [] { DataPacketError("in.QV3", "data packet", "the checksum does not match", 4242); },
       "\"in.QV3\" is not a valid data packet: the checksum does not match at byte offset 4242", 4242},
      {"a flaw at another kind of place",
       [] { DataPacketError("in.QV3", "data packet", "the value is cut short", 7, "record"); },
       "\"in.QV3\" is not a valid data packet: the value is cut short at record 7", 7},
      {"input refused as a whole",
       [] { DataPacketError("in.QV3", "is a compressed data file, not a plain data packet"); },
       "\"in.QV3\" is a compressed data file, not a plain data packet", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    try {
      c.Raise();
      // Unlike FAIL, this lets the remaining cases run.
      ADD_FAILURE() << "nothing was raised";
    } catch (const TDataPacketError& error) {
      EXPECT_EQ(error.what(), c.Message);
      EXPECT_EQ(error.Offset(), c.Offset);
    }
  }
  EXPECT_EQ(MessageOf<TMemoryLimitError>([] { MemoryLimitError("big.QV3", "cannot be read: no memory"); }),
            "\"big.QV3\" cannot be read: no memory");
  // The newline in the source name turns into the four characters \x0a; the b after them is the
  // name's own letter.
  EXPECT_EQ(MessageOf<TDataPacketError>([] { DataPacketError(std::string("a\nb", 3), "is refused"); }),
            "\"a\\x0ab\" is refused");
}

TEST(ErrorsTest, PathToUtf8KeepsNonAsciiNames) {
  const std::filesystem::path file(u8"/data/Gr\u00fc\u00dfe/\u65e5\u672c.QV3");
  // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
  // and the e of the name would count as one.
  EXPECT_EQ(PathToUtf8(file), "/data/Gr\xc3\xbc\xc3\x9f"
                              "e/\xe6\x97\xa5\xe6\x9c\xac.QV3");
  EXPECT_EQ(MessageOf<TFileError>([&] { FileError("Cannot open file", file, 0); }),
            "Cannot open file \"/data/Gr\xc3\xbc\xc3\x9f"
            "e/\xe6\x97\xa5\xe6\x9c\xac.QV3\"");
}

TEST(ErrorsTest, MessagesCarryNoRawControlBytes) {
  // A message is never cut at a zero byte, and cannot drive a terminal.
  const struct {
    // A std::string can be given its length, 11 in the first case, and so keep the zero byte;
    // built from the bare literal it would end after the A.
    std::string In, Out;
  } cases[] = {
      {std::string("field 'A\0B'", 11), "field 'A\\x00B'"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"line\nbreak\r", "line\\x0abreak\\x0d"},
      {"caf\xc3\xa9 \\ \"quoted\"", "caf\xc3\xa9 \\ \"quoted\""}, // UTF-8, backslashes and quotes stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControlBytes(c.In), c.Out);
    // what() is a C string, so a zero byte still raw inside the exception would end the text early
    // and fail the comparison.
    EXPECT_EQ(std::string(TDataPacketError(c.In, 0).what()), c.Out);
    EXPECT_EQ(std::string(TFileError(c.In, "x").what()), c.Out);
  }
}

} // namespace
} // namespace plat
