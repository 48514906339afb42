/*
 * Exercises the component tree, the string list, the memory, view and file streams, the counted
 * pointer, the claims on cores and the pooled buffers through their public calls. Small helper
 * types make otherwise hidden effects visible: one component logs its own destruction, one stream
 * moves only a few bytes a call, and one counted object tells how many of its kind live. The file
 * stream tests write through the stream and then read the file back by a separate path, so they
 * flush before they compare. The log and the live counter belong to the test and are held by
 * reference, so they are declared outside the scope of the objects that write to them.
 */
#include "platform/io/Classes.h"

#include "platform/io/BufferPool.h"
#include "platform/runtime/Cores.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/InterfacePtr.h"

#include "TempDir.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

namespace plat {
namespace {

using qv3test::TTempDir;
using test::MessageOf;

// ---------------------------------------------------------------------------------------------------------------
// TComponent

// Writes its name to a log when destroyed, so that tests can see who went and in which order.
class TLoggedComponent : public TComponent {
public:
  // The log is kept by reference and written to in the destructor, so it has to outlive the
  // component. The base constructor takes only the owner, which is why the name is set in the
  // body.
  TLoggedComponent(TComponent* owner, const std::string& name, std::vector<std::string>& log)
      : TComponent(owner), FLog(log) {
    SetName(name);
  }
  // A derived destructor body runs before the base destructor, so an owner logs its name before
  // TComponent frees what it owns, and Name() can still be read here.
  ~TLoggedComponent() override { FLog.push_back(Name()); }

private:
  std::vector<std::string>& FLog;
};

// The components without a variable are freed by their owners alone. Deleting the owner logs
// "owner", then goes backwards through c, b and a; a1 belongs to a, so it follows a and is not
// among the owner's three.
TEST(ComponentTest, OwnerFreesWhatItOwnsNewestFirst) {
  std::vector<std::string> log;
  auto* owner = new TLoggedComponent(nullptr, "owner", log);
  auto* a = new TLoggedComponent(owner, "a", log);
  new TLoggedComponent(a, "a1", log);
  new TLoggedComponent(owner, "b", log);
  new TLoggedComponent(owner, "c", log);
  ASSERT_EQ(owner->ComponentCount(), 3u);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(a->Owner(), owner);
  EXPECT_EQ(owner->Owner(), nullptr);
  delete owner;
  EXPECT_EQ(log, (std::vector<std::string>{"owner", "c", "b", "a", "a1"}));
}

// Deleting b takes b1 along and closes the gap in the owner's list, so c moves from index 2 to
// index 1. The final delete then finds only c, which is why a and b appear just once in the log.
TEST(ComponentTest, AComponentFreedFirstLeavesItsOwner) {
  std::vector<std::string> log;
  auto* owner = new TLoggedComponent(nullptr, "owner", log);
  auto* a = new TLoggedComponent(owner, "a", log);
  auto* b = new TLoggedComponent(owner, "b", log);
  new TLoggedComponent(b, "b1", log);
  auto* c = new TLoggedComponent(owner, "c", log);
  delete b;
  ASSERT_EQ(owner->ComponentCount(), 2u);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(owner->Components(1), c);
  delete a;
  ASSERT_EQ(owner->ComponentCount(), 1u);
  EXPECT_EQ(owner->Components(0), c);
  // Freed ones must not be freed again: the sanitizer build catches a double delete here.
  delete owner;
  EXPECT_EQ(log, (std::vector<std::string>{"b", "b1", "a", "owner", "c"}));
}

TEST(ComponentTest, OwnerOnTheStackFreesItsComponents) {
  std::vector<std::string> log;
  {
    // With automatic storage the owner ends at the closing brace and must free its child from
    // there, the same as after a delete.
    TLoggedComponent owner(nullptr, "owner", log);
    new TLoggedComponent(&owner, "child", log);
    EXPECT_EQ(owner.ComponentCount(), 1u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"owner", "child"}));
}

// ---------------------------------------------------------------------------------------------------------------
// TStringList

TEST(StringListTest, UnsortedKeepsTheOrderAdded) {
  // Add returns the index of the new entry. Without sorting that is the old count, and a second
  // "pump" is kept as an entry of its own.
  TStringList list;
  EXPECT_EQ(list.Add("pump"), 0u);
  EXPECT_EQ(list.AddObject("alpha", 42), 1u);
  EXPECT_EQ(list.Add("pump"), 2u);
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(list[0], "pump");
  EXPECT_EQ(list.Strings(1), "alpha");
  // An entry added without an object reads back as 0.
  EXPECT_EQ(list.Objects(0), 0);
  EXPECT_EQ(list.Objects(1), 42);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Add("again"), 0u);
}

TEST(StringListTest, SortedInsertsAfterEqualEntries) {
  TStringList list;
  list.SetSorted(true);
  // Each index is where the entry lands at that moment: b goes to 0, a before it to 0, the second
  // b after the first to 2, the second a after the first to 1, and the empty string before them
  // all to 0.
  EXPECT_EQ(list.AddObject("b", 1), 0u);
  EXPECT_EQ(list.AddObject("a", 2), 0u);
  EXPECT_EQ(list.AddObject("b", 3), 2u);
  EXPECT_EQ(list.AddObject("a", 4), 1u);
  EXPECT_EQ(list.AddObject("", 5), 0u);
  const std::vector<std::pair<std::string, std::intptr_t>> expected = {{"", 5}, {"a", 2}, {"a", 4}, {"b", 1}, {"b", 3}};
  ASSERT_EQ(list.Count(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list[i], expected[i].first) << i;
    EXPECT_EQ(list.Objects(i), expected[i].second) << i;
  }
}

TEST(StringListTest, SortedOrderIsByteOrder) {
  TStringList list;
  list.SetSorted(true);
  // Bytes above 0x7F sort after ASCII, as unsigned bytes; uppercase before lowercase; a prefix first.
  for (const char* text : {"\xc3\xa9t\xc3\xa9", "a", "B", "ab", "\x7f"}) list.Add(text);
  // In hex the first bytes are 42, 61, 61, 7f and c3. A comparison with signed char would take c3
  // as negative and put that entry first.
  const std::vector<std::string> expected = {"B", "a", "ab", "\x7f", "\xc3\xa9t\xc3\xa9"};
  ASSERT_EQ(list.Count(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]) << i;
}

TEST(StringListTest, SwitchingSortOnIsStableAndSwitchingItOffAppends) {
  // Enough entries, with few distinct keys, that an unstable sort would reorder equal ones.
  std::mt19937 random(5);
  TStringList list;
  // The object is the number of the insertion, so within a run of equal texts the objects must
  // rise if the sort kept their order.
  for (std::intptr_t i = 0; i < 500; ++i) list.AddObject(std::string(1, static_cast<char>('a' + random() % 5)), i);
  list.SetSorted(true);
  ASSERT_EQ(list.Count(), 500u);
  for (std::size_t i = 1; i < list.Count(); ++i) {
    ASSERT_LE(list[i - 1], list[i]) << i;
    if (list[i - 1] == list[i]) {
      ASSERT_LT(list.Objects(i - 1), list.Objects(i)) << "equal entries swapped at " << i;
    }
  }
  // Switching sorting off leaves the order as it is. "0" sorts before every letter, so a list that
  // still sorted would answer 0 here and not 500.
  list.SetSorted(false);
  EXPECT_EQ(list.Add("0"), 500u);
  EXPECT_EQ(list[500], "0");
}

// ---------------------------------------------------------------------------------------------------------------
// Streams

std::string TextOf(const std::vector<std::byte>& bytes) {
  // The length is passed along, so zero bytes inside the data do not end the text.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The standard fixes the sequence of mt19937 for a seed, so a failure comes back with the same
// bytes. The cast keeps the low eight bits of each number.
std::vector<std::byte> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::byte> bytes(size);
  for (auto& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

// Reads through a handle of its own and so sees only what has reached the file, not what a
// TFileStream still buffers. Binary mode keeps line ends and Ctrl-Z untouched on Windows. A file
// that cannot be opened gives an empty string.
std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MemoryStreamTest, WriteSeekAndRead) {
  TMemoryStream stream;
  stream.WriteBuffer("hello world", 11);
  EXPECT_EQ(stream.Position(), 11);
  EXPECT_EQ(stream.Size(), 11);
  EXPECT_EQ(stream.Seek(-5, TSeekOrigin::soEnd), 6);
  // Zero-filled and longer than the word, so the five bytes read end in a terminator and can be
  // compared as a C string.
  char word[8] = {};
  EXPECT_EQ(stream.Read(word, sizeof word), 5u);
  EXPECT_STREQ(word, "world");
  EXPECT_EQ(stream.Read(word, sizeof word), 0u);
  // From the end at 11 back to 5, where the space is. The write replaces that byte and leaves the
  // rest alone.
  EXPECT_EQ(stream.Seek(-6, TSeekOrigin::soCurrent), 5);
  stream.WriteBuffer("_", 1);
  EXPECT_EQ(TextOf(stream.Bytes()), "hello_world");
}

TEST(MemoryStreamTest, WritingPastTheEndFillsTheGapWithZeros) {
  TMemoryStream stream;
  stream.WriteBuffer("ab", 2);
  // Moving past the end does not change the size; only the write does. It puts zeros at 2 to 4 and
  // the letter at 5, six bytes in all.
  stream.SetPosition(5);
  EXPECT_EQ(stream.Size(), 2);
  stream.WriteBuffer("z", 1);
  EXPECT_EQ(TextOf(stream.Bytes()), std::string("ab\0\0\0z", 6));
}

TEST(MemoryStreamTest, SeekBeforeTheStartRaises) {
  TMemoryStream stream;
  stream.WriteBuffer("abc", 3);
  // The target would be 3 - 4 = -1. The position checked below shows that a refused seek moves
  // nothing.
  EXPECT_THROW(stream.Seek(-4, TSeekOrigin::soEnd), TStreamError);
  EXPECT_THROW(stream.Seek(-1, TSeekOrigin::soBeginning), TStreamError);
  EXPECT_EQ(stream.Position(), 3);
}

TEST(MemoryStreamTest, ReadBufferSaysHowManyBytesWereWantedAndGot) {
  TMemoryStream stream;
  stream.WriteBuffer("abcd", 4);
  stream.SetPosition(0);
  char buffer[10];
  const std::string message = MessageOf<TStreamError>([&] { stream.ReadBuffer(buffer, 10); });
  EXPECT_NE(message.find("10"), std::string::npos) << message;
  EXPECT_NE(message.find("got 4"), std::string::npos) << message;
}

TEST(MemoryStreamTest, SetSizeTakeBytesAndClear) {
  TMemoryStream stream;
  stream.WriteBuffer("abcdef", 6);
  // The position stood at 6, past the new end, and is drawn back to 3.
  stream.SetSize(3);
  EXPECT_EQ(stream.Position(), 3);
  EXPECT_EQ(TextOf(stream.TakeBytes()), "abc");
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
  stream.WriteBuffer("xy", 2);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(MemoryViewTest, ReadsAndSeeksInsideTheMemoryOnly) {
  const std::string memory = "hello world";
  TMemoryView view(memory.data(), memory.size());
  EXPECT_EQ(view.Size(), 11);
  char word[8] = {};
  EXPECT_EQ(view.Read(word, 5), 5u);
  EXPECT_STREQ(word, "hello");
  EXPECT_EQ(view.Seek(-5, TSeekOrigin::soEnd), 6);
  std::memset(word, 0, sizeof word);
  EXPECT_EQ(view.Read(word, sizeof word), 5u);
  EXPECT_STREQ(word, "world");
  EXPECT_EQ(view.Read(word, sizeof word), 0u);
  EXPECT_EQ(view.Seek(-11, TSeekOrigin::soCurrent), 0);
  EXPECT_EQ(view.Seek(11, TSeekOrigin::soBeginning), 11); // the end itself is inside
  // Outside the memory, before its start or past its end, the view raises and stays where it was.
  EXPECT_EQ(MessageOf<TStreamError>([&] { view.Seek(12, TSeekOrigin::soBeginning); }), "Seek outside a memory view");
  EXPECT_THROW(view.Seek(1, TSeekOrigin::soEnd), TStreamError);
  EXPECT_THROW(view.Seek(-12, TSeekOrigin::soCurrent), TStreamError);
  EXPECT_EQ(view.Position(), 11);
  // Nothing is written into the caller's memory.
  view.SetPosition(0);
  // Write reports that it moved nothing, while WriteBuffer promises the whole count and so has to
  // raise.
  EXPECT_EQ(view.Write("HELLO", 5), 0u);
  EXPECT_THROW(view.WriteBuffer("HELLO", 5), TStreamError);
  EXPECT_EQ(memory, "hello world");
  EXPECT_EQ(view.Position(), 0);
}

TEST(StreamTest, CopyFromCopiesACountOrTheRest) {
  TMemoryStream source;
  source.WriteBuffer("0123456789", 10);
  source.SetPosition(2);
  TMemoryStream target;
  // Starting at 2, the first copy takes "234". A count of 0 means up to the end and takes the five
  // bytes "56789"; at the end the same call copies nothing and is no error.
  EXPECT_EQ(target.CopyFrom(source, 3), 3);
  EXPECT_EQ(target.CopyFrom(source, 0), 5);
  EXPECT_EQ(TextOf(target.Bytes()), "23456789");
  EXPECT_EQ(target.CopyFrom(source, 0), 0);
  source.SetPosition(8);
  // Only two bytes are left from position 8. An exact count that cannot be met raises, unlike a
  // count of 0.
  EXPECT_THROW(target.CopyFrom(source, 3), TStreamError);
  EXPECT_THROW(target.CopyFrom(source, -1), TStreamError);
}

TEST(StreamTest, CopyFromMovesMoreThanOneChunk) {
  const auto bytes = RandomBytes(300'000, 3);
  TMemoryStream source;
  source.WriteBuffer(bytes.data(), bytes.size());
  // Starting at 1 leaves 299,999 bytes, and the comparisons below are shifted by one to match.
  source.SetPosition(1);
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, 250'000), 250'000);
  source.SetPosition(1);
  TMemoryStream rest;
  EXPECT_EQ(rest.CopyFrom(source, 0), 299'999);
  EXPECT_TRUE(std::equal(target.Bytes().begin(), target.Bytes().end(), bytes.begin() + 1));
  EXPECT_TRUE(std::equal(rest.Bytes().begin(), rest.Bytes().end(), bytes.begin() + 1));
}

// A stream over a text that relies on TStream::Size(). It moves at most chunk bytes a call, as a pipe may, and
// can be told that it cannot seek.
class TTextStream : public TStream {
public:
  TTextStream(std::string text, bool seekable, std::size_t chunk = SIZE_MAX)
      : FText(std::move(text)), FSeekable(seekable), FChunk(chunk) {}
  // Moves the least of what was asked, the chunk and what is left. The inner min keeps the
  // subtraction from wrapping round when the position is past the end, so nothing is left to read
  // then.
  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t read = std::min({count, FChunk, FText.size() - std::min(FPosition, FText.size())});
    std::memcpy(buffer, FText.data() + FPosition, read);
    FPosition += read;
    return read;
  }
  // The text grows only when the write passes its end, so writing in the middle overwrites. With a
  // chunk of 0 it returns 0, which stands for a stream that makes no progress.
  std::size_t Write(const void* buffer, std::size_t count) override {
    const std::size_t written = std::min(count, FChunk);
    if (FText.size() < FPosition + written) FText.resize(FPosition + written);
    std::memcpy(FText.data() + FPosition, buffer, written);
    FPosition += written;
    return written;
  }
  // A stream that cannot seek refuses before the position is touched; TStream::Size() answers -1
  // for it.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    if (!FSeekable) StreamError("cannot seek");
    const std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                              : origin == TSeekOrigin::soCurrent ? static_cast<std::int64_t>(FPosition)
                                                                 : static_cast<std::int64_t>(FText.size());
    FPosition = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
  const std::string& Text() const { return FText; }

private:
  std::string FText;
  bool FSeekable;
  std::size_t FChunk;
  std::size_t FPosition = 0;
};

TEST(StreamTest, DefaultSizeSeeksAndComesBack) {
  TTextStream stream("0123456789", true);
  // The position is neither the start nor the end, so a Size() that sought to the end without
  // coming back would be seen.
  stream.SetPosition(4);
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(stream.Position(), 4);
  TTextStream pipe("0123456789", false);
  EXPECT_EQ(pipe.Size(), -1);
}

TEST(StreamTest, ReadBufferAndWriteBufferGatherPieces) {
  // With three bytes a call, reading ten takes calls of 3, 3, 3 and 1. The seven bytes written go
  // in as 3, 3 and 1, after the text because the reads ended there.
  TTextStream stream("0123456789", true, 3);
  char text[11] = {};
  stream.ReadBuffer(text, 10);
  EXPECT_STREQ(text, "0123456789");
  const std::string message = MessageOf<TStreamError>([&] { stream.ReadBuffer(text, 1); });
  EXPECT_NE(message.find("got 0"), std::string::npos) << message;
  stream.WriteBuffer("abcdefg", 7);
  EXPECT_EQ(stream.Text(), "0123456789abcdefg");
}

TEST(StreamTest, WriteBufferRaisesWhenNothingMoves) {
  // Each Write returns 0, so a loop that merely tried again for the rest would never end.
  TTextStream stream("", true, 0);
  const std::string message = MessageOf<TStreamError>([&] { stream.WriteBuffer("abc", 3); });
  EXPECT_NE(message.find('3'), std::string::npos) << message;
}

// GoogleTest builds a new fixture for each test, so file names used in one test do not meet those
// of another. Streams local to a test body are closed before the folder member is destroyed.
class FileStreamTest : public testing::Test {
protected:
  TTempDir FFolder;
};

TEST_F(FileStreamTest, MemoryStreamSavesAndLoadsAcrossTheBufferSize) {
  // Zero and Ctrl-Z bytes included, and more than the 1 MiB file buffer.
  const auto bytes = RandomBytes(3 * (1 << 20) + 17, 11);
  TMemoryStream out;
  out.WriteBuffer(bytes.data(), bytes.size());
  out.SaveToFile(FFolder / "data.QV3");
  // 3 * 1,048,576 + 17 = 3,145,745 bytes. A last part left in the buffer or a translated line end
  // would change the size.
  EXPECT_EQ(std::filesystem::file_size(FFolder / "data.QV3"), bytes.size());
  TMemoryStream in;
  // Earlier contents that the load has to replace, not extend.
  in.WriteBuffer("old", 3);
  in.LoadFromFile(FFolder / "data.QV3");
  EXPECT_EQ(in.Bytes(), bytes);
  EXPECT_EQ(in.Position(), 0);
}

TEST_F(FileStreamTest, FailedLoadLeavesTheMemoryStreamAsItWas) {
  TMemoryStream stream;
  stream.WriteBuffer("keep", 4);
  // The failed open must come before the old bytes are dropped; both the contents and the position
  // are checked.
  EXPECT_THROW(stream.LoadFromFile(FFolder / "missing.QV3"), TFileError);
  EXPECT_EQ(TextOf(stream.Bytes()), "keep");
  EXPECT_EQ(stream.Position(), 4);
}

TEST_F(FileStreamTest, OpeningAMissingFileNamesItAndTheReason) {
  const auto file = FFolder / "missing.QV3";
  try {
    TFileStream stream(file, TFileMode::fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const TFileError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file \"" + PathToUtf8(file) + "\": No such file or directory");
    EXPECT_EQ(error.FileName(), file);
  }
  // fmCreate makes the file but not the folder it is to lie in.
  EXPECT_THROW(TFileStream(FFolder / "no-folder" / "new.QV3", TFileMode::fmCreate), TFileError);
}

TEST_F(FileStreamTest, AFolderIsNoFile) {
  // On Linux a plain open for reading succeeds on a folder, so the refusal cannot be left to the
  // system's open call.
  for (const auto mode : {TFileMode::fmOpenRead, TFileMode::fmCreate}) {
    try {
      TFileStream stream(FFolder.Path(), mode);
      // ADD_FAILURE does not leave the test, so the second mode is tried even if the first one
      // fails.
      ADD_FAILURE() << "opened a folder";
    } catch (const TFileError& error) {
      EXPECT_EQ(error.FileName(), FFolder.Path());
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(FFolder.Path()));
}

TEST_F(FileStreamTest, CreateEmptiesAnExistingFile) {
  // The temporary ofstream is closed at the end of this statement, so the old contents are in the
  // file before it is opened again.
  std::ofstream(FFolder / "old.QV3") << "previous contents";
  TFileStream stream(FFolder / "old.QV3", TFileMode::fmCreate);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.FileName(), FFolder / "old.QV3");
}

TEST_F(FileStreamTest, ReadingAndWritingTakeTurnsWithoutExplicitSeeks) {
  TFileStream stream(FFolder / "turns.QV3", TFileMode::fmCreate);
  stream.WriteBuffer("hello world", 11);
  // The size counts what is still in the buffer, and asking leaves the position alone.
  EXPECT_EQ(stream.Size(), 11);
  EXPECT_EQ(stream.Position(), 11);
  stream.SetPosition(6);
  char text[6] = {};
  stream.ReadBuffer(text, 5);
  EXPECT_STREQ(text, "world");
  stream.SetPosition(0);
  // Reads "hel" and leaves the position at 3, so "LO" goes to 3 and 4 and the next read gets the
  // space at 5. The stream has to drop what it read ahead before the write, and hand over what was
  // written before the read.
  stream.ReadBuffer(text, 3);
  stream.WriteBuffer("LO", 2);
  EXPECT_EQ(stream.Position(), 5);
  stream.ReadBuffer(text, 1);
  EXPECT_EQ(text[0], ' ');
  stream.Flush();
  EXPECT_EQ(ReadWholeFile(FFolder / "turns.QV3"), "helLO world");
  // After the space the position is 6, so exactly "world" is left and the read after it finds the
  // end.
  EXPECT_EQ(stream.Read(text, 5), 5u);
  EXPECT_EQ(stream.Read(text, 5), 0u);
}

TEST_F(FileStreamTest, LargeAndSmallReadsAndWritesMeetInTheMiddle) {
  // Pieces below and above half the buffer, so that some pass through it and some go to the file directly.
  const std::size_t sizes[] = {7, std::size_t{3} << 20, 100, 600'000, 1, std::size_t{1} << 20, 3};
  std::string expected;
  TFileStream stream(FFolder / "mixed.QV3", TFileMode::fmCreate);
  for (const std::size_t size : sizes) {
    std::string piece(size, '\0');
    // The value depends on the position in the whole file and repeats every 251 bytes. As 251
    // divides no power of two, a piece misplaced by a buffer or block size shows as a difference.
    for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((expected.size() + i) * 7 % 251);
    stream.WriteBuffer(piece.data(), piece.size());
    expected += piece;
  }
  EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(expected.size()));
  stream.SetPosition(0);
  std::string back;
  // The file holds 4,794,415 bytes and the first three reads ask for 2,097,166, so the last asks
  // for 4 MiB where at most 2,697,249 are left and must come back short.
  for (const std::size_t size : {std::size_t{5}, std::size_t{2} << 20, std::size_t{9}, std::size_t{4} << 20}) {
    std::string piece(size, '\0');
    const std::size_t read = stream.Read(piece.data(), size);
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(back.size() + read));
    back += piece.substr(0, read);
  }
  // Picks up whatever a short read left; the loop ends when Read returns 0.
  for (std::string rest(1000, '\0'); const std::size_t read = stream.Read(rest.data(), rest.size());)
    back += rest.substr(0, read);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(back == expected) << back.size() << " bytes read of " << expected.size();
  // A write after a read lands at the position read to, not where the file was read ahead to.
  stream.SetPosition(3);
  // The read takes bytes 3 and 4, so the write belongs at 5 and 6.
  char two[2];
  stream.ReadBuffer(two, 2);
  stream.WriteBuffer("XY", 2);
  stream.Flush();
  EXPECT_EQ(ReadWholeFile(FFolder / "mixed.QV3").substr(3, 4), expected.substr(3, 2) + "XY");
}

TEST_F(FileStreamTest, ReadOnlyStreamRefusesWrites) {
  std::ofstream(FFolder / "read.QV3") << "abc";
  TFileStream stream(FFolder / "read.QV3", TFileMode::fmOpenRead);
  EXPECT_EQ(stream.Size(), 3);
  // A file stream opened for reading raises from Write itself and names the file, where the memory
  // view merely returns 0.
  const std::string message = MessageOf<TFileError>([&] { stream.Write("x", 1); });
  EXPECT_NE(message.find(PathToUtf8(FFolder / "read.QV3")), std::string::npos) << message;
  EXPECT_EQ(ReadWholeFile(FFolder / "read.QV3"), "abc");
}

TEST_F(FileStreamTest, SeeksBeyondFourGigabytes) {
  // A sparse file: only the last byte takes room on disk.
  const std::int64_t far = (std::int64_t{5} << 30) + 3;
  {
    TFileStream stream(FFolder / "big.QV3", TFileMode::fmCreate);
    // The offset is 5,368,709,123. Cut to 32 bits it would be 1,073,741,827, and the sizes below
    // would not match.
    EXPECT_EQ(stream.Seek(far, TSeekOrigin::soBeginning), far);
    stream.WriteBuffer("!", 1);
    EXPECT_EQ(stream.Size(), far + 1);
    // Flush can report a failed write, which the destructor cannot. The block then closes the
    // stream before the file is opened for reading.
    stream.Flush();
  }
  TFileStream stream(FFolder / "big.QV3", TFileMode::fmOpenRead);
  EXPECT_EQ(stream.Size(), far + 1);
  EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soEnd), far);
  char c = 0;
  stream.ReadBuffer(&c, 1);
  EXPECT_EQ(c, '!');
  EXPECT_THROW(stream.Seek(-1, TSeekOrigin::soBeginning), TStreamError);
}

#ifndef _WIN32
TEST_F(FileStreamTest, FullDiskShowsOnFlushOrOnALargeWrite) {
  // Writes to this device fail as on a full disk, but not every Unix has it.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  {
    TFileStream stream("/dev/full", TFileMode::fmCreate);
    // Five bytes stay in the buffer, so this call succeeds and the error comes out at the flush.
    // The 2 MiB write further down does not fit the buffer and meets the error at once.
    stream.WriteBuffer("small", 5);
    const std::string message = MessageOf<TFileError>([&] { stream.Flush(); });
    EXPECT_EQ(message, "Cannot write file \"/dev/full\": No space left on device");
  }
  {
    TFileStream stream("/dev/full", TFileMode::fmCreate);
    const std::vector<std::byte> big(2 << 20);
    EXPECT_THROW(stream.Write(big.data(), big.size()), TFileError);
  }
  // The destructor cannot report the full disk and must not throw.
  EXPECT_NO_THROW({
    TFileStream stream("/dev/full", TFileMode::fmCreate);
    stream.WriteBuffer("lost", 4);
  });
}
#endif

// A counted object as the engine's interfaces and COM's are: it tells how many references are held.
class TCounted {
public:
  explicit TCounted(int& live) : FLive(live) { ++FLive; }
  unsigned long AddRef() { return ++FCount; }
  // The count is copied to a local first, because after delete this the member is gone and the
  // result must still be returned.
  unsigned long Release() {
    const unsigned long left = --FCount;
    if (left == 0) {
      --FLive;
      delete this;
    }
    return left;
  }

private:
  // Private, so that only Release can end an object; one on the stack or a plain delete from
  // outside would not compile.
  ~TCounted() = default;
  int& FLive;
  unsigned long FCount = 1; // the creator's reference
};

// A factory in the style of COM: hands out a new reference through an out parameter.
void Create(TCounted** out, int& live) { *out = new TCounted(live); }

TEST(InterfacePtr, PutAdoptsTheReferenceHandedOutAndReleasesTheOneBefore) {
  int live = 0;
  {
    TInterfacePtr<TCounted> p;
    Create(p.Put(), live);
    EXPECT_EQ(live, 1);
    // Create overwrites the pointer without looking at it, so Put has to release the old object.
    // If it did not, two objects would be alive here.
    Create(p.Put(), live); // the first object goes
    EXPECT_EQ(live, 1);
    const TInterfacePtr<TCounted> copy = p;
    // The copy raised the count to 2 and this takes it to 1. The object goes when the copy leaves
    // the block.
    p.Reset();
    EXPECT_EQ(live, 1); // the copy keeps it
  }
  EXPECT_EQ(live, 0);
}

} // namespace
} // namespace plat

// Claims for further threads are held while cores are left and no longer, and a core given back can be claimed
// again; a claim for the calling thread always counts.
TEST(CoresTest, AClaimForAFurtherThreadIsHeldOnlyWhileACoreIsLeft) {
  const unsigned cores = plat::TCoreClaim::Cores();
  ASSERT_GE(cores, 1u);
  // Takes the first core for this thread, which is why the loop below starts at 1. On four cores
  // it adds three claims and then none is free; on one core it does not run at all. The counts
  // hold only while nothing else in the process has a claim.
  plat::TCoreClaim caller;
  std::vector<std::unique_ptr<plat::TCoreClaim>> held;
  for (unsigned i = 1; i < cores; ++i) {
    EXPECT_TRUE(plat::TCoreClaim::AnyFree());
    held.push_back(std::make_unique<plat::TCoreClaim>(plat::TCoreClaim::IfFree));
    EXPECT_TRUE(held.back()->Held());
  }
  EXPECT_FALSE(plat::TCoreClaim::AnyFree());
  EXPECT_FALSE(plat::TCoreClaim(plat::TCoreClaim::IfFree).Held());
  {
    plat::TCoreClaim past; // counted even past the cores
    EXPECT_TRUE(past.Held());
  }
  // With a single core there is no further claim to give back. Otherwise dropping one frees one
  // core, which the temporary claim takes and returns at the end of its statement.
  if (!held.empty()) {
    held.pop_back();
    EXPECT_TRUE(plat::TCoreClaim(plat::TCoreClaim::IfFree).Held());
  }
}

#ifdef __linux__
// A process held to some of the machine's cores (taskset, a container's cpuset) counts only those.
TEST(CoresTest, UsableCoresFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(plat::UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
  // Stays 0 if the affinity cannot be set, so that failure shows in the last check.
  unsigned seen = 0;
  // The mask is narrowed in a thread of its own, so the test's thread and later tests keep theirs.
  // The count must be taken from the mask at each call: a value kept from the call above would be
  // wrong here wherever there are several cores. The join makes the result visible before it is
  // read.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first core the process may use, since a container's set need not contain core 0.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) seen = plat::UsableCores();
  }).join();
  EXPECT_EQ(seen, 1u);
}
#endif

// Threads that end while others allocate and write leave the pooled buffers whole. A pool kept per thread broke
// this with mingw-w64: the ending thread freed its pool from thread_local storage that had already been given back
// and written over by another thread.
TEST(BufferPoolTest, ThreadsThatEndWhileOthersWriteLeaveThePoolWhole) {
  constexpr std::size_t Size = std::size_t{1} << 20;
  std::atomic<bool> stop{false};
  std::thread scribbler([&] {
    while (!stop.load()) {
      std::vector<std::vector<std::byte>> blocks;
      // Nine sizes from 16 to 4096 bytes, allocated, filled and freed over and over, so that
      // memory given back elsewhere is soon taken and overwritten.
      for (std::size_t n = 16; n <= 4096; n *= 2) blocks.emplace_back(n, std::byte{0x5a});
    }
  });
  for (int round = 0; round < 300; ++round)
    std::thread([] {
      // Both buffers are held at once, so they must be two different blocks, and both go back just
      // before the thread ends.
      plat::TPooledBuffer<Size> a, b;
      std::memset(a.Get(), 1, Size);
      std::memset(b.Get(), 2, Size);
    }).join();
  // Set before the join, which would otherwise wait for ever on the scribbler's loop.
  stop = true;
  scribbler.join();
  // Taken after all those threads have ended; writing it to the last byte shows that the pool
  // still hands out a whole buffer.
  plat::TPooledBuffer<Size> again;
  std::memset(again.Get(), 3, Size);
  EXPECT_EQ(again.Get()[Size - 1], std::byte{3});
}
