#include "platform/io/SafeFile.h"

#include "platform/io/NativeFile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h> // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plat {

namespace {

using TChar = std::filesystem::path::value_type;
using TString = std::filesystem::path::string_type;

std::mutex CleanupReportMutex;
TCleanupFailureReport CleanupReport;

void ReportCleanupFailure(const std::filesystem::path& file, int error) noexcept {
  try {
    const std::lock_guard lock(CleanupReportMutex);
    if (!CleanupReport.Report) return;
    CleanupReport.Report(CleanupReport.Context, "Cannot remove temporary file \"" + PathToUtf8(file) +
                                                    "\": " + std::generic_category().message(error));
  } catch (...) {
    // A report that cannot be built or delivered must not turn a clean-up into a crash.
  }
}

std::atomic<bool> UnnamedFilesRefused{false};

// ---------------------------------------------------------------------------------------------------------------
// Named temporary files that a signal must not leave behind.
//
// The handler may only touch memory that was complete before it ran: each entry is filled first and only then
// marked live, and the handler reads live entries only.

constexpr std::size_t SlotCount = 64;
constexpr std::size_t SlotPathLength = 4096;
struct TSlot {
  std::atomic<int> State{0}; // 0 free, 1 being filled, 2 live
  TChar Path[SlotPathLength];
};
std::array<TSlot, SlotCount> Slots;

#ifdef _WIN32
constexpr std::array<int, 2> CleanupSignals = {SIGINT, SIGTERM};
#else
constexpr std::array<int, 3> CleanupSignals = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, CleanupSignals.size()> PreviousActions;
#endif

extern "C" void RemoveTemporariesAndRaise(int signal) {
  const int savedErrno = errno;
  for (TSlot& slot : Slots) {
    if (slot.State.load(std::memory_order_acquire) != 2) continue;
#ifdef _WIN32
    DeleteFileW(slot.Path);
#else
    if (::unlink(slot.Path) != 0 && errno != ENOENT) {
      static const char head[] = "Cannot remove temporary file \"";
      static const char tail[] = "\"\n";
      [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, head, sizeof head - 1);
      ignored = ::write(STDERR_FILENO, slot.Path, std::strlen(slot.Path));
      ignored = ::write(STDERR_FILENO, tail, sizeof tail - 1);
    }
#endif
  }
  // The signal goes on as it would have without us: to the handler before ours, or the default that ends the process.
  for (std::size_t i = 0; i < CleanupSignals.size(); ++i) {
    if (CleanupSignals[i] != signal) continue;
#ifdef _WIN32
    std::signal(signal, SIG_DFL);
#else
    ::sigaction(signal, &PreviousActions[i], nullptr);
#endif
  }
  errno = savedErrno;
  std::raise(signal);
}

void InstallSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < CleanupSignals.size(); ++i) {
#ifdef _WIN32
      std::signal(CleanupSignals[i], RemoveTemporariesAndRaise);
#else
      // A signal the process ignores (nohup) stays ignored.
      if (::sigaction(CleanupSignals[i], nullptr, &PreviousActions[i]) != 0 ||
          PreviousActions[i].sa_handler == SIG_IGN)
        continue;
      struct sigaction action {};
      action.sa_handler = RemoveTemporariesAndRaise;
      sigfillset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(CleanupSignals[i], &action, nullptr);
#endif
    }
  });
}

// -1 when every entry is taken or the path is too long: the file is then still removed on errors, not on signals.
int RegisterTemporary(const std::filesystem::path& path) noexcept {
  const auto& text = path.native();
  if (text.size() >= SlotPathLength) return -1;
  try {
    InstallSignalHandlers();
  } catch (...) {
    return -1;
  }
  for (std::size_t i = 0; i < SlotCount; ++i) {
    int expected = 0;
    if (!Slots[i].State.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    std::memcpy(Slots[i].Path, text.c_str(), (text.size() + 1) * sizeof(TChar));
    Slots[i].State.store(2, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void ForgetTemporary(int& slot) noexcept {
  if (slot >= 0) Slots[static_cast<std::size_t>(slot)].State.store(0, std::memory_order_release);
  slot = -1;
}

// Holds back the clean-up signals while a temporary file is created and registered, so that none can end the
// process between the two.
class TCleanupSignalsHeld {
public:
#ifdef _WIN32
  TCleanupSignalsHeld() {} // the runtime cannot hold signals back
#else
  TCleanupSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : CleanupSignals) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &FPrevious);
  }
  ~TCleanupSignalsHeld() { pthread_sigmask(SIG_SETMASK, &FPrevious, nullptr); }

private:
  sigset_t FPrevious;
#endif
  TCleanupSignalsHeld(const TCleanupSignalsHeld&) = delete;
  TCleanupSignalsHeld& operator=(const TCleanupSignalsHeld&) = delete;
};

// ---------------------------------------------------------------------------------------------------------------
// Names of temporary files
//
// A temporary name is exactly as long as its target's (so that any target the file system takes, its temporary
// file takes too): the start of the target's name, "~" in place of its last 8 characters (all of them when it is
// shorter), then random letters and digits, of which the last ones check the rest. The check lets a later run tell
// a temporary file that a killed run left behind from a user's file named alike.

constexpr char Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t AlphabetSize = sizeof Alphabet - 1;
constexpr std::size_t TagLength = 8;
// How long a file must have been left unwritten before it may be taken for one a killed run left behind. A live
// stream holds its file locked from the moment it is created; this covers the instant in between.
constexpr auto StaleAfter = std::chrono::seconds(2);

// Characters of a name of this many after the "~" that check the others; 0: too short to carry a check.
std::size_t CheckLength(std::size_t afterTilde) noexcept { return afterTilde >= 6 ? 3 : afterTilde >= 4 ? 2 : 0; }

TString CheckCharacters(const TString& head, std::size_t length) {
  std::uint64_t hash = 0xcbf29ce484222325u; // FNV-1a, salted so that the check is ours alone
  for (const char c : std::string_view("qv3 temporary file"))
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  for (const TChar c : head) hash = (hash ^ static_cast<std::uint64_t>(c)) * 0x100000001b3u;
  TString check;
  for (std::size_t i = 0; i < length; ++i, hash /= AlphabetSize) check += TChar(Alphabet[hash % AlphabetSize]);
  return check;
}

std::filesystem::path TemporaryName(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const TString name = target.filename().native();
  const std::size_t tag = std::min(name.size(), TagLength);
  TString temporary = name.substr(0, name.size() - tag);
  if (tag >= 2) temporary += TChar('~');
  const std::size_t check = tag >= 2 ? CheckLength(tag - 1) : 0;
  while (temporary.size() < name.size() - check) temporary += TChar(Alphabet[random() % AlphabetSize]);
  temporary += CheckCharacters(temporary, check);
  return target.parent_path() / temporary;
}

bool IsTemporaryName(const TString& name) {
  const std::size_t tag = std::min(name.size(), TagLength);
  if (tag < 2 || name[name.size() - tag] != TChar('~')) return false;
  const std::size_t check = CheckLength(tag - 1);
  if (check == 0) return false;
  for (std::size_t i = name.size() - tag + 1; i < name.size(); ++i)
    if (!(name[i] >= TChar('0') && name[i] <= TChar('9')) && !(name[i] >= TChar('a') && name[i] <= TChar('z')))
      return false;
  return CheckCharacters(name.substr(0, name.size() - check), check) == name.substr(name.size() - check);
}

// ---------------------------------------------------------------------------------------------------------------
// System calls

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

#ifdef _WIN32

int RemoveFile(const std::filesystem::path& path) noexcept {
  return DeleteFileW(path.c_str()) ? 0 : native::ErrnoOf(GetLastError());
}

// Creates path for writing only when nothing exists under it, shared with nobody while it is open but for its
// removal (by the signal handler): that is the mark of a live temporary file.
std::intptr_t CreateExclusive(const std::filesystem::path& path, int& error) {
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = native::ErrnoOf(GetLastError());
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(handle);
}

// Removes the file at path when it is a temporary file that a run ended before its clean-up left behind: nobody
// has it open (a live one is open without sharing) and it has not been written for a while.
void RemoveIfStale(const std::filesystem::path& path) {
  const HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      info.nNumberOfLinks == 1) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) {
      return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    const std::uint64_t stale = std::chrono::duration_cast<std::chrono::nanoseconds>(StaleAfter).count() / 100;
    if (ticks(now) >= ticks(info.ftLastWriteTime) + stale) {
      FILE_DISPOSITION_INFO disposition{};
      disposition.DeleteFile = TRUE;
      SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    }
  }
  CloseHandle(handle);
}
#else
int RemoveFile(const std::filesystem::path& path) noexcept { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Marks the file behind fd as held by a live stream. A file system without locks leaves it unmarked; such files
// are then never taken for leftovers either, since taking the lock fails there too.
void HoldLock(int fd) noexcept { ::flock(fd, LOCK_EX | LOCK_NB); }

// Opens path for writing only when nothing exists under it.
std::intptr_t CreateExclusive(const std::filesystem::path& path, int& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  HoldLock(fd);
  return fd;
}

// A file without a name in folder; -1 with error 0 when the file system cannot make one.
std::intptr_t CreateUnnamed(const std::filesystem::path& folder, int& error) {
  error = 0;
#ifdef O_TMPFILE
  if (UnnamedFilesRefused.load()) return -1;
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Older kernels and some file systems do not know the flag, and say so in different ways.
    error = (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) ? 0 : errno;
    return -1;
  }
  HoldLock(fd); // for the moment it may get a temporary name
  return fd;
#else
  (void)folder;
  return -1;
#endif
}

// Gives the unnamed file behind fd the name path; refuses an existing name with EEXIST. 0 or an errno value.
int LinkUnnamed(int fd, const std::filesystem::path& path) noexcept {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  // Without the right to link a descriptor directly, its entry under /proc serves.
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Makes the names in folder durable. 0 or an errno value.
int SyncFolder(const std::filesystem::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Some file systems cannot sync a folder; they keep names by other means.
  const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return error;
}

// Removes the file at path when it is a temporary file that a run ended before its clean-up left behind: nobody
// holds its lock, it has one name, and it has not been written for a while.
void RemoveIfStale(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      std::chrono::system_clock::now() >=
          std::chrono::system_clock::from_time_t(opened.st_mtime) + StaleAfter + std::chrono::seconds(1) &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
    ::unlink(path.c_str());
  ::close(fd);
}

// Where a save to target puts its bytes: target itself, or, when target is a symbolic link, the file it leads to
// (through any number of links), so that the link stays a link.
std::filesystem::path FollowLinks(const std::filesystem::path& target) {
  std::filesystem::path file = target;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec)) || ec) return file;
    const std::filesystem::path next = std::filesystem::read_symlink(file, ec);
    if (ec) FileError("Cannot read the link", file, ec.value());
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  FileError("Cannot create file", target, ELOOP);
}
#endif

// Removes, once per process and folder, the temporary files left there by runs that ended before their clean-up.
// Best effort: a file that cannot be removed is left as it is, without a word, since it is no business of this save.
void RemoveStaleTemporaries(const std::filesystem::path& folder) noexcept {
  try {
    static std::mutex mutex;
    static std::set<TString> swept;
    {
      const std::lock_guard lock(mutex);
      if (!swept.insert(std::filesystem::absolute(folder).lexically_normal().native()).second) return;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec))
      if (IsTemporaryName(entry->path().filename().native())) RemoveIfStale(entry->path());
  } catch (...) {
    // Only memory can fail here; the save goes on without the sweep.
  }
}

[[noreturn]] void ExistsError(const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec))
    FileError("Cannot create file", target, "a folder of that name exists");
  FileExistsError(target);
}

} // namespace

TCleanupFailureReport SetCleanupFailureReport(TCleanupFailureReport report) noexcept {
  const std::lock_guard lock(CleanupReportMutex);
  return std::exchange(CleanupReport, report);
}

void RefuseUnnamedFilesForTests(bool refuse) noexcept { UnnamedFilesRefused.store(refuse); }

// Syncs the file on a thread of its own when asked, so that the writer goes on while the disk catches up. Asks
// that come while a sync runs make one more sync after it. The first failure is kept for the owner, because a
// system reports a failed write-back to one sync only.
class TSafeFileStream::TBackgroundSync {
public:
  explicit TBackgroundSync(std::intptr_t handle) : FHandle(handle), FThread([this] { Run(); }) {}
  ~TBackgroundSync() {
    {
      const std::lock_guard lock(FMutex);
      FClosing = true;
    }
    FChanged.notify_all();
    FThread.join(); // after a sync that runs
  }
  TBackgroundSync(const TBackgroundSync&) = delete;
  TBackgroundSync& operator=(const TBackgroundSync&) = delete;

  void Ask() {
    {
      const std::lock_guard lock(FMutex);
      FAsked = true;
    }
    FChanged.notify_all();
  }
  // The first failure so far, or 0.
  int Error() {
    const std::lock_guard lock(FMutex);
    return FError;
  }
  // Waits until no sync is asked for or running; then as Error.
  int Wait() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return !FAsked && !FRunning; });
    return FError;
  }

private:
  void Run() {
    std::unique_lock lock(FMutex);
    for (;;) {
      FChanged.wait(lock, [&] { return FAsked || FClosing; });
      if (FClosing) return;
      FAsked = false;
      FRunning = true;
      lock.unlock();
      const int error = native::Sync(FHandle);
      lock.lock();
      FRunning = false;
      if (error && !FError) FError = error;
      FChanged.notify_all();
    }
  }

  const std::intptr_t FHandle;
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FAsked = false;
  bool FRunning = false;
  bool FClosing = false;
  int FError = 0;
  std::thread FThread; // last: starts once the rest is there
};

TSafeFileStream::TSafeFileStream(const std::filesystem::path& target) : FTarget(target), FReplaced(target) {
  int error = 0;
#ifndef _WIN32
  FReplaced = FollowLinks(target);
  // Beside the file that a replacing save renames over; beside the name itself when that folder cannot take it
  // (a link that leads nowhere: a new file is then refused at Commit, the name being taken).
  for (const std::filesystem::path& beside : {FReplaced, FTarget}) {
    FHandle = CreateUnnamed(FolderOf(beside), error);
    if (FHandle != NoHandle || error == 0 || beside == FTarget) break;
  }
  if (FHandle == NoHandle && error) FileError("Cannot create file", FTarget, error);
#endif
  for (const std::filesystem::path& beside : {FReplaced, FTarget}) {
    if (FHandle != NoHandle) break;
    RemoveStaleTemporaries(FolderOf(beside));
    for (unsigned attempt = 0; attempt < 100 && FHandle == NoHandle; ++attempt) {
      const std::filesystem::path name = TemporaryName(beside);
      TCleanupSignalsHeld held;
      FHandle = CreateExclusive(name, error);
      if (FHandle != NoHandle) {
        FTemporary = name;
        FSlot = RegisterTemporary(name);
      } else if (error != EEXIST) {
        break;
      }
    }
    if (beside == FTarget) break;
  }
  if (FHandle == NoHandle) FileError("Cannot create file", FTarget, error);
}

TSafeFileStream::~TSafeFileStream() {
  CloseFile();
  if (!FCommitted) RemoveTemporary();
}

void TSafeFileStream::CloseFile() noexcept {
  FBackground.reset(); // its thread uses the handle
  if (FHandle != NoHandle) native::Close(FHandle);
  FHandle = NoHandle;
}

void TSafeFileStream::RemoveTemporary() noexcept {
  if (FTemporary.empty()) return;
  const int error = RemoveFile(FTemporary);
  if (error && error != ENOENT) ReportCleanupFailure(FTemporary, error);
  ForgetTemporary(FSlot);
  FTemporary.clear();
}

void TSafeFileStream::Fail(const char* action, int error) {
  CloseFile();
  RemoveTemporary();
  FileError(action, FTarget, error);
}

void TSafeFileStream::WriteOut(const std::byte* data, std::size_t size) {
  if (const int error = native::WriteAll(FHandle, data, size)) Fail("Cannot write file", error);
}

void TSafeFileStream::FlushBuffer() {
  if (FUsed == 0) return;
  WriteOut(FBuffer.Get(), FUsed);
  FUsed = 0;
}

std::size_t TSafeFileStream::Read(void*, std::size_t) { return 0; }

std::size_t TSafeFileStream::Write(const void* buffer, std::size_t count) {
  if (FHandle == NoHandle) StreamError("Write to a file that is already committed");
  const auto* bytes = static_cast<const std::byte*>(buffer);
  if (count >= BufferSize / 2) {
    // A large piece (a writer's whole buffer) goes to the file from where it is, without a copy.
    FlushBuffer();
    WriteOut(bytes, count);
  } else {
    if (count > BufferSize - FUsed) FlushBuffer();
    if (count) std::memcpy(FBuffer.Get() + FUsed, bytes, count);
    FUsed += count;
  }
  FWritten += static_cast<std::int64_t>(count);
  FSynced = false;
  return count;
}

std::int64_t TSafeFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Written front to back only: the position can be asked for, not changed.
  const std::int64_t target = origin == TSeekOrigin::soBeginning ? offset : FWritten + offset;
  if (target != FWritten) StreamError("A file being written in one pass cannot seek");
  return FWritten;
}

// Gives the unnamed file a temporary name beside the file it replaces, for a rename over it.
void TSafeFileStream::NameTemporary() {
#ifndef _WIN32
  RemoveStaleTemporaries(FolderOf(FReplaced));
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::filesystem::path name = TemporaryName(FReplaced);
    TCleanupSignalsHeld held;
    error = LinkUnnamed(static_cast<int>(FHandle), name);
    if (!error) {
      FTemporary = name;
      FSlot = RegisterTemporary(name);
    }
  }
  if (error) Fail("Cannot replace file", error);
#endif
}

void TSafeFileStream::Checkpoint() {
  if (FHandle == NoHandle) StreamError("The file is already committed");
  if (FSynced) return;
  FlushBuffer();
  if (!FBackground) FBackground = std::make_unique<TBackgroundSync>(FHandle);
  if (const int error = FBackground->Error()) Fail("Cannot write file", error);
  FBackground->Ask();
}

// Waits for a sync in the background, ends its thread, and raises what it met.
void TSafeFileStream::SettleBackground() {
  if (!FBackground) return;
  const int error = FBackground->Wait();
  FBackground.reset();
  if (error) Fail("Cannot write file", error);
}

void TSafeFileStream::Commit(TPublishMode mode) {
  if (FHandle == NoHandle) StreamError("The file is already committed");
  FlushBuffer();
  SettleBackground();
  // The bytes reach the disk before they get a name: after a power loss a name never stands for less.
  if (const int error = native::Sync(FHandle)) Fail("Cannot write file", error);
  if (mode == TPublishMode::ReplaceExisting) {
    // Keep the permissions of the file being replaced.
    std::error_code ec;
    const auto status = std::filesystem::status(FReplaced, ec);
    if (!ec && std::filesystem::is_regular_file(status)) {
#ifdef _WIN32
      if (!FTemporary.empty()) std::filesystem::permissions(FTemporary, status.permissions(), ec);
      if (ec) Fail("Cannot keep the permissions of file", ec.value());
#else
      if (::fchmod(static_cast<int>(FHandle), static_cast<mode_t>(status.permissions()) & 07777) != 0)
        Fail("Cannot keep the permissions of file", errno); // else the file would lose them unnoticed
#endif
    }
  }
  Publish(mode);
  FCommitted = true;
}

void TSafeFileStream::Sync() {
  if (FHandle == NoHandle) StreamError("The file is already committed");
  FlushBuffer();
  SettleBackground();
  if (const int error = native::Sync(FHandle)) Fail("Cannot write file", error);
  FSynced = true;
}

bool TSafeFileStream::TryCommitNew(const std::filesystem::path& target) {
  if (FCommitted || (FHandle == NoHandle && FTemporary.empty())) StreamError("The file is already committed");
  if (!FSynced) Sync();
  FTarget = target;
  if (!PublishNew()) return false;
  FCommitted = true;
  return true;
}

// Names the synced file FTarget unless something exists there (False: the file stays as it was). A folder under
// the name is an error, as it is for Commit.
bool TSafeFileStream::PublishNew() {
  std::error_code ec;
#ifdef _WIN32
  // A file open for writing cannot be renamed; once closed it stays named by FTemporary until this succeeds.
  CloseFile();
  if (!MoveFileExW(FTemporary.c_str(), FTarget.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    const bool folder = std::filesystem::is_directory(FTarget, ec);
    if (!folder && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) return false;
    RemoveTemporary();
    if (folder) ExistsError(FTarget);
    FileError("Cannot create file", FTarget, EACCES);
  }
  ForgetTemporary(FSlot);
  FTemporary.clear();
#else
  int error = 0;
  if (FTemporary.empty()) {
    error = LinkUnnamed(static_cast<int>(FHandle), FTarget);
  } else {
    error = ::renameat2(AT_FDCWD, FTemporary.c_str(), AT_FDCWD, FTarget.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
      error = ::link(FTemporary.c_str(), FTarget.c_str()) == 0 ? 0 : errno;
      if (!error) RemoveTemporary();
    }
  }
  if (error == EEXIST && !std::filesystem::is_directory(FTarget, ec)) return false;
  if (error == EEXIST || error == EISDIR) {
    CloseFile();
    RemoveTemporary();
    ExistsError(FTarget);
  }
  if (error) Fail("Cannot create file", error);
  ForgetTemporary(FSlot);
  FTemporary.clear();
  CloseFile();
  if ((error = SyncFolder(FolderOf(FTarget))) != 0) {
    // A new file that may not survive is taken back.
    RemoveFile(FTarget);
    FileError("Cannot write file", FTarget, error);
  }
#endif
  return true;
}

void TSafeFileStream::Publish(TPublishMode mode) {
  // A new file takes the name asked for, which a link there holds as well as a file; a replacing save renames
  // over the file a link there leads to, and the link stays.
  const std::filesystem::path& name = mode == TPublishMode::CreateNew ? FTarget : FReplaced;
#ifdef _WIN32
  CloseFile();
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (mode == TPublishMode::ReplaceExisting ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(FTemporary.c_str(), name.c_str(), flags)) {
    const DWORD error = GetLastError();
    RemoveTemporary();
    if (mode == TPublishMode::CreateNew && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
      ExistsError(FTarget);
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) ExistsError(FTarget);
    FileError(mode == TPublishMode::CreateNew ? "Cannot create file" : "Cannot replace file", FTarget, EACCES);
  }
  ForgetTemporary(FSlot);
  FTemporary.clear();
#else
  const bool unnamed = FTemporary.empty();
  int error = 0;
  if (unnamed) {
    // linkat refuses an existing name, which is what a new file needs, and a replacing save whose target does not
    // exist yet is spared the temporary name.
    error = LinkUnnamed(static_cast<int>(FHandle), name);
    if (error == EEXIST && mode == TPublishMode::ReplaceExisting) {
      NameTemporary();
      error = 0;
    } else if (error == EEXIST) {
      CloseFile();
      ExistsError(FTarget);
    } else if (error) {
      Fail(mode == TPublishMode::CreateNew ? "Cannot create file" : "Cannot replace file", error);
    }
  }
  if (!FTemporary.empty()) {
    if (mode == TPublishMode::ReplaceExisting) {
      error = ::rename(FTemporary.c_str(), name.c_str()) == 0 ? 0 : errno;
    } else {
      // Both refuse an existing name, where rename() would replace it; link() serves file systems that do not
      // know the no-replace flag.
      error = ::renameat2(AT_FDCWD, FTemporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        error = ::link(FTemporary.c_str(), name.c_str()) == 0 ? 0 : errno;
        if (!error) RemoveTemporary();
      }
    }
    if (error) {
      CloseFile();
      RemoveTemporary();
      if (error == EEXIST && mode == TPublishMode::CreateNew) ExistsError(FTarget);
      if (error == EISDIR) ExistsError(FTarget);
      FileError(mode == TPublishMode::CreateNew ? "Cannot create file" : "Cannot replace file", FTarget, error);
    }
    ForgetTemporary(FSlot);
    FTemporary.clear();
  }
  const int closed = ::close(static_cast<int>(FHandle)) == 0 ? 0 : errno;
  FHandle = NoHandle;
  error = closed == 0 ? SyncFolder(FolderOf(name)) : closed;
  if (error) {
    // A new file that may not survive is taken back; a replaced one cannot be, and stays.
    if (mode == TPublishMode::CreateNew) RemoveFile(name);
    FileError("Cannot write file", FTarget, error);
  }
#endif
}

} // namespace plat
