/*
 * Checks on a real folder that a TSafeFileStream publishes its bytes under a name only at commit
 * and otherwise leaves nothing behind. The tests follow one path: make a temporary folder, open a
 * stream on a target in it, write, then commit or abandon the stream. They then compare the
 * folder's whole listing as well as the bytes, so a stray temporary file fails them too. Where the
 * destructor's cleanup is under test, the stream sits in an inner block that ends before the
 * folder is listed.
 */
#include "platform/SafeFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

using namespace plat;
namespace fs = std::filesystem;

// Folders count as entries but are not entered. The set hides the unspecified order in which
// directory_iterator reports names.
std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A file that cannot be opened reads as an empty string, so it shows up as a content mismatch.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(TSafeFileStream& stream, const std::string& text) { stream.WriteBuffer(text.data(), text.size()); }

TEST(SafeFile, TheFileAppearsWholeAtCommitAndNotBefore) {
  qv3test::TTempDir dir;
  for (const TPublishMode mode : {TPublishMode::CreateNew, TPublishMode::ReplaceExisting}) {
    {
      TSafeFileStream stream(dir / "out.dat");
      WriteText(stream, std::string(3u << 20, 'x')); // more than the buffer holds: some bytes are in the file
#ifdef __linux__
      EXPECT_TRUE(stream.Unnamed());
      EXPECT_TRUE(Listing(dir.Path()).empty()); // not even a temporary name
#endif
      stream.Commit(mode);
    }
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"out.dat"});
    EXPECT_EQ(ReadAll(dir / "out.dat"), std::string(3u << 20, 'x'));
    // Frees the name, so the second pass checks that ReplaceExisting also works with nothing to
    // replace.
    fs::remove(dir / "out.dat");
  }
}

TEST(SafeFile, AStreamAbandonedOrRefusedLeavesNothing) {
  qv3test::TTempDir dir;
  {
    TSafeFileStream stream(dir / "out.dat");
    WriteText(stream, std::string(3u << 20, 'x'));
  }
  EXPECT_TRUE(Listing(dir.Path()).empty());

  // The temporary ofstream closes at the end of this statement, so the text is on disk before the
  // stream opens.
  std::ofstream(dir / "taken.dat") << "mine";
  {
    TSafeFileStream stream(dir / "taken.dat");
    WriteText(stream, "theirs");
    EXPECT_THROW(stream.Commit(TPublishMode::CreateNew), TFileExistsError);
  }
  EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"taken.dat"});
  EXPECT_EQ(ReadAll(dir / "taken.dat"), "mine");
}

TEST(SafeFile, ARefusedNameLeavesTheStreamForTheNextName) {
  qv3test::TTempDir dir;
  std::ofstream(dir / "out-1.dat") << "mine";
  {
    TSafeFileStream stream(dir / "out-1.dat");
    WriteText(stream, std::string(3u << 20, 'y'));
    // One Sync serves both attempts below: the refused one must not cost the stream any of its 3
    // MiB.
    stream.Sync();
    EXPECT_FALSE(stream.TryCommitNew(dir / "out-1.dat"));
    EXPECT_EQ(ReadAll(dir / "out-1.dat"), "mine");
    EXPECT_TRUE(stream.TryCommitNew(dir / "out-2.dat"));
    // A successful commit ends the stream's use, so this throws although out-3.dat is still free.
    EXPECT_THROW(stream.TryCommitNew(dir / "out-3.dat"), TStreamError);
  }
  EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"out-1.dat", "out-2.dat"}));
  EXPECT_EQ(ReadAll(dir / "out-2.dat"), std::string(3u << 20, 'y'));

  // A folder under the name is an error, not a name to pass over; the stream then leaves nothing behind.
  fs::create_directory(dir / "out-3.dat");
  {
    TSafeFileStream stream(dir / "out-3.dat");
    WriteText(stream, "z");
    EXPECT_THROW(stream.TryCommitNew(dir / "out-3.dat"), TFileError);
  }
  EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"out-1.dat", "out-2.dat", "out-3.dat"}));
}

TEST(SafeFile, ANewFileNeverTakesAnExistingName) {
  struct TCase {
    const char* What;
    bool Folder;
    const char* Message;
  };
  for (const TCase& c :
       {TCase{"a file", false, "it already exists"}, TCase{"a folder", true, "a folder of that name"}}) {
    SCOPED_TRACE(c.What);
    qv3test::TTempDir dir;
    if (c.Folder)
      fs::create_directory(dir / "out.dat");
    else
      std::ofstream(dir / "out.dat") << "mine";
    TSafeFileStream stream(dir / "out.dat");
    WriteText(stream, "new");
    try {
      stream.Commit(TPublishMode::CreateNew);
      ADD_FAILURE() << "the commit succeeded";
    } catch (const TFileError& e) {
      // For a file, Folder is false and the cast must succeed; for a folder it must give null,
      // leaving a plain TFileError.
      EXPECT_EQ(dynamic_cast<const TFileExistsError*>(&e) != nullptr, !c.Folder);
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
    // The stream is still alive here, so the refused commit cannot leave a temporary name for the
    // destructor to remove.
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"out.dat"});
    if (!c.Folder) {
      EXPECT_EQ(ReadAll(dir / "out.dat"), "mine");
    }
  }
}

#ifndef _WIN32 // POSIX permissions; Windows keeps only a read-only mark
TEST(SafeFile, AReplacingSaveKeepsThePermissionsOfTheFileItReplaces) {
  qv3test::TTempDir dir;
  std::ofstream(dir / "out.dat") << "old";
  // Mode 0640, which differs from the 0644 a new file gets under the common umask 022, so
  // permissions not carried over would show.
  const auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(dir / "out.dat", perms);
  TSafeFileStream stream(dir / "out.dat");
  WriteText(stream, "new");
  EXPECT_EQ(ReadAll(dir / "out.dat"), "old");
  stream.Commit(TPublishMode::ReplaceExisting);
  EXPECT_EQ(ReadAll(dir / "out.dat"), "new");
  EXPECT_EQ(fs::status(dir / "out.dat").permissions(), perms);
  EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"out.dat"});
}
#endif

TEST(SafeFile, TheLongestNameAFolderTakesCanBeWritten) {
  qv3test::TTempDir dir;
  // 255 bytes is the usual limit for one name, so a temporary name formed by lengthening the
  // target's would be refused.
  const std::string name(255, 'n');
  // A new file, then a replacing save over it.
  for (const TPublishMode mode : {TPublishMode::CreateNew, TPublishMode::ReplaceExisting}) {
    TSafeFileStream stream(dir / name);
    WriteText(stream, mode == TPublishMode::CreateNew ? "first" : "second");
    stream.Commit(mode);
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{name});
  }
  EXPECT_EQ(ReadAll(dir / name), "second");
}

} // namespace
