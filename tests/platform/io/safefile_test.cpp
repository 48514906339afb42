#include "platform/io/SafeFile.h"

#include "platform/io/TempFiles.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#endif

namespace {

using namespace plat;
namespace fs = std::filesystem;

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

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
    fs::remove(dir / "out.dat");
  }
}

TEST(SafeFile, AStreamAbandonedOrRefusedLeavesNothing) {
  qv3test::TTempDir dir;
  for (const bool checkpoint : {false, true}) {
    TSafeFileStream stream(dir / "out.dat");
    WriteText(stream, std::string(3u << 20, 'x'));
    if (checkpoint) stream.Checkpoint(); // abandoned while it may still be syncing
  }
  EXPECT_TRUE(Listing(dir.Path()).empty());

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
    stream.Sync();
    EXPECT_FALSE(stream.TryCommitNew(dir / "out-1.dat"));
    EXPECT_EQ(ReadAll(dir / "out-1.dat"), "mine");
    EXPECT_TRUE(stream.TryCommitNew(dir / "out-2.dat"));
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
      EXPECT_EQ(dynamic_cast<const TFileExistsError*>(&e) != nullptr, !c.Folder);
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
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

// A temporary name is as long as its target's, in the target's folder, and carries a check once the target's name
// has room for one (5 characters): a change of a check character makes it a name like any other.
TEST(SafeFile, ATemporaryNameIsAsLongAsItsTargetsAndCarriesACheck) {
  const fs::path folder = fs::path("some") / "folder";
  for (std::size_t length = 1; length <= 12; ++length) {
    SCOPED_TRACE("a target name of " + std::to_string(length) + " characters");
    const fs::path target = folder / std::string(length, 'N');
    const fs::path temporary = tempfile::TemporaryName(target);
    EXPECT_EQ(temporary.parent_path(), folder);
    const auto name = temporary.filename().native();
    ASSERT_EQ(name.size(), length);
    EXPECT_EQ(tempfile::IsTemporaryName(name), length >= 5);
    EXPECT_FALSE(tempfile::IsTemporaryName(target.filename().native()));
    auto changed = name;
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(tempfile::IsTemporaryName(changed));
  }
}

// The names in folder that are not in before.
std::set<std::string> NewNames(const fs::path& folder, const std::set<std::string>& before) {
  std::set<std::string> names = Listing(folder);
  for (const std::string& name : before) names.erase(name);
  return names;
}

// Makes every stream of a test write through a named temporary file, as on a file system without unnamed files.
class TNamedTemporaries {
public:
  TNamedTemporaries() { RefuseUnnamedFilesForTests(true); }
  ~TNamedTemporaries() { RefuseUnnamedFilesForTests(false); }
  TNamedTemporaries(const TNamedTemporaries&) = delete;
  TNamedTemporaries& operator=(const TNamedTemporaries&) = delete;
};

// The name of the temporary file a stream for target uses (a valid one, in any folder).
std::string TemporaryNameFor(const fs::path& target) {
  const std::set<std::string> before = Listing(target.parent_path());
  TSafeFileStream stream(target);
  const std::set<std::string> names = NewNames(target.parent_path(), before);
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : *names.begin();
}

void WriteFile(const fs::path& file, const std::string& text, fs::file_time_type::duration age) {
  std::ofstream(file, std::ios::binary) << text;
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST(SafeFile, ALeftoverTemporaryFileIsRemovedByTheNextStreamInItsFolder) {
  using namespace std::chrono_literals;
  TNamedTemporaries named;
  qv3test::TTempDir first;
  // Valid temporary names, taken from streams in another folder: for a long name and for a short one.
  const std::string leftover = TemporaryNameFor(first / "Pump-1.qv3");
  const std::string shortLeftover = TemporaryNameFor(first / "a.QV3");
  ASSERT_EQ(leftover.size(), std::string("Pump-1.qv3").size());
  ASSERT_EQ(leftover.substr(0, 3), "Pu~");
  EXPECT_TRUE(Listing(first.Path()).empty()); // a stream abandoned removes its own

  std::string wrongCheck = leftover;
  wrongCheck.back() = wrongCheck.back() == 'a' ? 'b' : 'a';
  std::string upperCase = leftover;
  upperCase[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperCase[4])));
  if (upperCase == leftover) upperCase[4] = 'A';
  struct TCase {
    std::string Name;
    fs::file_time_type::duration Age;
    bool Removed;
  };
  std::vector<TCase> cases = {
      {leftover, 1h, true},      // what a killed run left
      {shortLeftover, 1h, true}, // the same for a short target name
      {wrongCheck, 1h, false},   // a user's file named alike: the check does not match
      {"Pump~1.qv3", 1h, false}, // a user's file with a tilde
      {"Pump-1.qv3", 1h, false}, // an output
  };
#ifndef _WIN32
  // Not the letters a temporary name has. (Where names ignore letter case, it is the leftover itself.)
  cases.push_back({upperCase, 1h, false});
#endif
  qv3test::TTempDir second;
#ifndef _WIN32
  // Nobody holds it: what a run killed a moment ago left, removed at once, so that the run right after a crash
  // finds the folder clean.
  cases.push_back({TemporaryNameFor(first / "Fresh-1.qv3"), 0s, true});
#endif
  for (const TCase& c : cases) WriteFile(second / c.Name, "left behind", c.Age);
#ifdef _WIN32
  // A leftover just written may belong to a run that closed it a moment before renaming it: it stays.
  const std::string live = TemporaryNameFor(first / "Fresh-1.qv3");
  WriteFile(second / live, "being written", 0s);
#else
  // A file that a live stream holds (locked, here by the test) stays, however old.
  const std::string live = TemporaryNameFor(first / "Live-1.qv3");
  WriteFile(second / live, "being written", 1h);
  const int held = ::open((second / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
#endif
  fs::create_directory(second / TemporaryNameFor(first / "Folder.qv3")); // a folder is never a temporary file

  const std::set<std::string> before = Listing(second.Path());
  {
    TSafeFileStream stream(second / "Other-1.qv3");
    WriteText(stream, "new");
    stream.Commit(TPublishMode::CreateNew);
  }
  for (const TCase& c : cases) EXPECT_EQ(fs::exists(second / c.Name), !c.Removed) << c.Name;
  EXPECT_TRUE(fs::exists(second / live));
#ifndef _WIN32
  ::close(held);
#endif
  std::set<std::string> expected = before;
  for (const TCase& c : cases)
    if (c.Removed) expected.erase(c.Name);
  expected.insert("Other-1.qv3");
  EXPECT_EQ(Listing(second.Path()), expected);
}

#ifndef _WIN32 // symbolic links need privileges on Windows; there a save replaces the name it is given
TEST(SafeFile, AReplacingSaveThroughALinkReplacesTheFileItLeadsTo) {
  struct TCase {
    const char* What;
    bool OtherFolder; // the file is in another folder than the link
    bool Chain;       // a link to a link to the file
    bool Named;       // through a named temporary file
  };
  const TCase cases[] = {{"a link beside its file", false, false, false},
                         {"a link to a file elsewhere", true, false, false},
                         {"a link to a link", true, true, false},
                         {"a link to a file elsewhere, named temporary file", true, false, true},
                         {"a link to a link, named temporary file", true, true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Named) RefuseUnnamedFilesForTests(true);
    qv3test::TTempDir links, files;
    const fs::path folder = c.OtherFolder ? files.Path() : links.Path();
    std::ofstream(folder / "R.bin") << "old";
    const auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
    fs::permissions(folder / "R.bin", perms);
    const fs::path target = c.OtherFolder ? folder / "R.bin" : fs::path("R.bin"); // relative: to the link's folder
    fs::path link = links / "link.bin";
    if (c.Chain) {
      fs::create_symlink(target, links / "middle.bin");
      fs::create_symlink("middle.bin", link);
    } else {
      fs::create_symlink(target, link);
    }
    const std::set<std::string> linksBefore = Listing(links.Path());

    // A save that fails leaves the file and the link as they were.
    {
      TSafeFileStream stream(link);
      WriteText(stream, "abandoned");
    }
    EXPECT_EQ(ReadAll(folder / "R.bin"), "old");

    TSafeFileStream stream(link);
    WriteText(stream, "new");
    stream.Commit(TPublishMode::ReplaceExisting);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), c.Chain ? fs::path("middle.bin") : target);
    EXPECT_EQ(ReadAll(folder / "R.bin"), "new");
    EXPECT_EQ(fs::status(folder / "R.bin").permissions(), perms);
    EXPECT_EQ(Listing(links.Path()), linksBefore);
    if (c.OtherFolder) {
      EXPECT_EQ(Listing(files.Path()), std::set<std::string>{"R.bin"});
    }
    RefuseUnnamedFilesForTests(false);
  }
}

TEST(SafeFile, ANewFileNeverTakesTheNameOfALinkEvenOneThatLeadsNowhere) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a link that leads nowhere" : "a link to a file");
    qv3test::TTempDir dir, elsewhere;
    if (!dangling) std::ofstream(elsewhere / "R.bin") << "mine";
    fs::create_symlink(elsewhere / "R.bin", dir / "out.dat");
    TSafeFileStream stream(dir / "out.dat");
    WriteText(stream, "new");
    EXPECT_THROW(stream.Commit(TPublishMode::CreateNew), TFileExistsError);
    EXPECT_TRUE(fs::is_symlink(dir / "out.dat"));
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"out.dat"});
    EXPECT_EQ(fs::exists(elsewhere / "R.bin"), !dangling); // nothing written through the link
    if (!dangling) {
      EXPECT_EQ(ReadAll(elsewhere / "R.bin"), "mine");
    }
    EXPECT_EQ(Listing(elsewhere.Path()).size(), dangling ? 0u : 1u);
  }
}
#endif

#ifndef _WIN32
// A new file is written in the folder where it is named, also when the name is held by a link into another file
// system that leads nowhere: the name is taken, and the next one is free, with nothing written where the link leads.
TEST(SafeFile, ANewFileBesideADanglingLinkIntoAnotherFileSystemTakesTheNextName) {
  qv3test::TTempDir dir;
  const fs::path other = "/dev/shm"; // a tmpfs on Linux
  struct stat here {
  }, there{};
  if (::stat(dir.Path().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at " << other;
  const fs::path nowhere = other / ("qv3-nowhere-" + std::to_string(::getpid()));
  fs::create_symlink(nowhere, dir / "out-1.dat");
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
    RefuseUnnamedFilesForTests(named);
    TSafeFileStream stream(dir / "out-1.dat", TPublishMode::CreateNew);
    WriteText(stream, "new");
    EXPECT_FALSE(stream.TryCommitNew(dir / "out-1.dat"));
    EXPECT_TRUE(stream.TryCommitNew(dir / "out-2.dat"));
    RefuseUnnamedFilesForTests(false);
    EXPECT_EQ(ReadAll(dir / "out-2.dat"), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "out-1.dat"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    fs::remove(dir / "out-2.dat");
  }
}

// A replacing save writes only over a regular file: a FIFO or a device under the name, or where its links lead, is
// an error that names it, and stays what it was. Also when it comes while the file is being written.
TEST(SafeFile, AReplacingSaveRefusesAFifoOrADevice) {
  struct TCase {
    const char* What;
    bool Device; // a character device like the system's null device, else a FIFO
    bool Link;   // the save goes to a link that leads to it
    bool Late;   // it comes after the stream was created
  };
  const TCase cases[] = {
      {"a FIFO", false, false, false},
      {"a device", true, false, false},
      {"a link to a FIFO", false, true, false},
      {"a link to a device", true, true, false},
      {"a FIFO that comes late", false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    qv3test::TTempDir dir;
    const fs::path special = dir / "special";
    const fs::path target = c.Link ? dir / "link" : special;
    const auto make = [&] {
      if (c.Device) return ::mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
      return ::mkfifo(special.c_str(), 0666) == 0;
    };
    std::unique_ptr<TSafeFileStream> stream;
    if (c.Late) stream = std::make_unique<TSafeFileStream>(target);
    if (!make()) {
      EXPECT_TRUE(c.Device) << "mkfifo";
      continue; // a device needs privileges
    }
    if (c.Link) fs::create_symlink(special, target);
    try {
      if (!stream) stream = std::make_unique<TSafeFileStream>(target);
      WriteText(*stream, "new");
      stream->Commit(TPublishMode::ReplaceExisting);
      ADD_FAILURE() << "no error";
    } catch (const TFileError& e) {
      EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
    stream.reset();
    struct stat after {};
    ASSERT_EQ(::lstat(special.c_str(), &after), 0);
    EXPECT_TRUE(c.Device ? S_ISCHR(after.st_mode) : S_ISFIFO(after.st_mode));
    EXPECT_EQ(Listing(dir.Path()).size(), c.Link ? 2u : 1u); // no temporary file left
  }
}

// SIGTERM removes every named temporary file, however many streams are open: a batch keeps hundreds prepared.
TEST(SafeFile, ASignalRemovesTheTemporaryFilesOfManyStreams) {
  qv3test::TTempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RefuseUnnamedFilesForTests(true);
    std::vector<std::unique_ptr<TSafeFileStream>> streams;
    for (int i = 0; i < 300; ++i) {
      streams.push_back(std::make_unique<TSafeFileStream>(dir / ("out-" + std::to_string(i) + ".qv3")));
      WriteText(*streams.back(), "partial");
    }
    if (Listing(dir.Path()).size() != 300) ::_exit(3);
    ::raise(SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{});
}
#endif

// The registry of temporary files that a signal removes has room for as many as are open at once: a batch keeps
// hundreds of outputs prepared.
TEST(SafeFile, TheSignalRegistryTakesHundredsOfTemporaryFiles) {
  qv3test::TTempDir dir;
  std::vector<int> slots;
  for (int i = 0; i < 300; ++i) slots.push_back(tempfile::RegisterTemporary(dir / ("t" + std::to_string(i))));
  EXPECT_EQ(std::count(slots.begin(), slots.end(), -1), 0);
  EXPECT_EQ(std::set<int>(slots.begin(), slots.end()).size(), slots.size());
  for (int& slot : slots) tempfile::ForgetTemporary(slot);
  // The slots given back are taken again before any new room.
  int again = tempfile::RegisterTemporary(dir / "again");
  EXPECT_GE(again, 0);
  EXPECT_LT(again, 300);
  tempfile::ForgetTemporary(again);
}

TEST(SafeFile, LargeAndSmallWritesArriveInOrder) {
  qv3test::TTempDir dir;
  std::string expected;
  {
    TSafeFileStream stream(dir / "out.dat");
    // Small pieces gather in the buffer; a large one goes to the file directly, after what was gathered. A
    // checkpoint between them syncs in the background while the next ones are written.
    for (const std::size_t size : {std::size_t{10}, std::size_t{3} << 20, std::size_t{700'000}, std::size_t{1},
                                   std::size_t{1} << 20, std::size_t{5}}) {
      const std::string piece(size, static_cast<char>('a' + expected.size() % 26));
      WriteText(stream, piece);
      expected += piece;
      if (size % 2) stream.Checkpoint();
    }
    EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(expected.size()));
    stream.Commit(TPublishMode::CreateNew);
  }
  EXPECT_TRUE(ReadAll(dir / "out.dat") == expected);
}

} // namespace
