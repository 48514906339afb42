#include "platform/io/TempFiles.h"

#include "platform/io/NativeFile.h"
#include "platform/io/SafeFile.h"
#include "platform/runtime/Errors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include "platform/runtime/SysUtils.h" // SystemPath

#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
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

std::atomic<bool> UnnamedFilesRefused{false};

} // namespace

TCleanupFailureReport SetCleanupFailureReport(TCleanupFailureReport report) noexcept {
  const std::lock_guard lock(CleanupReportMutex);
  return std::exchange(CleanupReport, report);
}

void RefuseUnnamedFilesForTests(bool refuse) noexcept { UnnamedFilesRefused.store(refuse); }

namespace tempfile {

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

// ---------------------------------------------------------------------------------------------------------------
// Named temporary files that a signal must not leave behind.
//
// The handler may only touch memory that was complete before it ran: each entry is filled first and only then
// marked live, and each block of entries is complete before it is linked to the one before it. Blocks are added as
// they are needed (a batch keeps as many temporary files as it has outputs prepared) and stay for the process's
// life, so that the handler never meets memory being freed.

namespace {

constexpr std::size_t SlotsPerBlock = 64;
constexpr std::size_t SlotPathLength = 4096;
struct TSlot {
  std::atomic<int> State{0}; // 0 free, 1 being filled, 2 live
  TChar Path[SlotPathLength];
};
struct TSlotBlock {
  std::array<TSlot, SlotsPerBlock> Slots;
  std::atomic<TSlotBlock*> Next{nullptr};
};
TSlotBlock FirstBlock;

// The slot of a number RegisterTemporary gave.
TSlot& SlotAt(std::size_t number) {
  TSlotBlock* block = &FirstBlock;
  for (std::size_t i = number / SlotsPerBlock; i > 0; --i) block = block->Next.load(std::memory_order_acquire);
  return block->Slots[number % SlotsPerBlock];
}

#ifdef _WIN32
// The C runtime raises SIGINT for a console's Ctrl+C and SIGBREAK for its Ctrl+Break.
constexpr std::array<int, 3> CleanupSignals = {SIGINT, SIGTERM, SIGBREAK};
#else
constexpr std::array<int, 3> CleanupSignals = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, CleanupSignals.size()> PreviousActions;
#endif

// Set by DeferFirstStopSignal: the first stop signal is stored there and goes no further.
std::atomic<std::atomic<int>*> StopFlag{nullptr};

extern "C" void RemoveTemporariesAndRaise(int signal) {
  const int savedErrno = errno;
#ifndef _WIN32
  const bool stop = signal != SIGHUP;
#else
  const bool stop = true;
#endif
  if (std::atomic<int>* flag = StopFlag.load(std::memory_order_acquire); stop && flag) {
    int none = 0;
    if (flag->compare_exchange_strong(none, signal)) {
#ifdef _WIN32
      std::signal(signal, RemoveTemporariesAndRaise); // the runtime resets a handler before it calls it
#endif
      errno = savedErrno;
      return;
    }
  }
  for (TSlotBlock* block = &FirstBlock; block; block = block->Next.load(std::memory_order_acquire))
    for (TSlot& slot : block->Slots) {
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
#ifdef _WIN32
  // The runtime's default for a signal ends the process with status 3; a shell on any system expects 128 + the
  // POSIX number of the signal.
  std::_Exit(signal == SIGTERM ? 143 : 130);
#else
  std::raise(signal);
#endif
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

} // namespace

void DeferFirstStopSignal(std::atomic<int>* flag) noexcept {
  StopFlag.store(flag, std::memory_order_release);
  try {
    InstallSignalHandlers();
  } catch (...) {
  }
}

int RegisterTemporary(const std::filesystem::path& path) noexcept {
#ifdef _WIN32
  std::wstring text; // as the handler's DeleteFileW takes it
  try {
    text = SystemPath(path);
  } catch (...) {
    return -1;
  }
#else
  const auto& text = path.native();
#endif
  if (text.size() >= SlotPathLength) return -1;
  try {
    InstallSignalHandlers();
  } catch (...) {
    return -1;
  }
  std::size_t number = 0;
  for (TSlotBlock* block = &FirstBlock;; block = block->Next.load(std::memory_order_acquire)) {
    for (TSlot& slot : block->Slots) {
      int expected = 0;
      if (slot.State.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        std::memcpy(slot.Path, text.c_str(), (text.size() + 1) * sizeof(TChar));
        slot.State.store(2, std::memory_order_release);
        return static_cast<int>(number);
      }
      ++number;
    }
    if (block->Next.load(std::memory_order_acquire)) continue;
    // Every slot taken: one block more, unless another thread has just added one.
    TSlotBlock* added = new (std::nothrow) TSlotBlock;
    if (!added) return -1;
    TSlotBlock* none = nullptr;
    if (!block->Next.compare_exchange_strong(none, added, std::memory_order_acq_rel)) delete added;
  }
}

void ForgetTemporary(int& slot) noexcept {
  if (slot >= 0) SlotAt(static_cast<std::size_t>(slot)).State.store(0, std::memory_order_release);
  slot = -1;
}

#ifdef _WIN32
TCleanupSignalsHeld::TCleanupSignalsHeld() {} // the runtime cannot hold signals back
TCleanupSignalsHeld::~TCleanupSignalsHeld() {}
#else
TCleanupSignalsHeld::TCleanupSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : CleanupSignals) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, &FPrevious);
}
TCleanupSignalsHeld::~TCleanupSignalsHeld() { pthread_sigmask(SIG_SETMASK, &FPrevious, nullptr); }
#endif

// ---------------------------------------------------------------------------------------------------------------
// Names of temporary files
//
// A temporary name is exactly as long as its target's (so that any target the file system takes, its temporary
// file takes too): the start of the target's name, "~" in place of its last 8 characters (all of them when it is
// shorter), then random letters and digits, of which the last ones check the rest. The check lets a later run tell
// a temporary file that a killed run left behind from a user's file named alike.

namespace {

constexpr char Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t AlphabetSize = sizeof Alphabet - 1;
constexpr std::size_t TagLength = 8;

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

} // namespace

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

#ifdef _WIN32

int RemoveFile(const std::filesystem::path& path) noexcept {
  try {
    return DeleteFileW(SystemPath(path).c_str()) ? 0 : native::ErrnoOf(GetLastError());
  } catch (...) {
    return ENOMEM;
  }
}

// Shared with nobody while it is open but for its removal (by the signal handler): that is the mark of a live
// temporary file.
std::intptr_t CreateExclusive(const std::filesystem::path& path, int& error) {
  const HANDLE handle = CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = native::ErrnoOf(GetLastError());
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(handle);
}
#else
int RemoveFile(const std::filesystem::path& path) noexcept { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

namespace {

// Marks the file behind fd as held by a live stream. A file system without locks leaves it unmarked; such files
// are then never taken for leftovers either, since taking the lock fails there too.
void HoldLock(int fd) noexcept { ::flock(fd, LOCK_EX | LOCK_NB); }

} // namespace

// The file is created first and locked after: in between, a sweep of another process may take it for a leftover
// and remove it. So the lock is waited for (a sweep holds it only for a moment), and a file whose name no longer
// leads to it when the lock is had was swept away: EEXIST then, and the caller tries another name.
std::intptr_t CreateExclusive(const std::filesystem::path& path, int& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  int locked;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  struct stat opened {};
  struct stat named {};
  if (locked == 0 && (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
                      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)) {
    ::close(fd);
    error = EEXIST;
    return -1;
  }
  return fd;
}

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

int LinkUnnamed(int fd, const std::filesystem::path& path) noexcept {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  // Without the right to link a descriptor directly, its entry under /proc serves.
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}
#endif

// ---------------------------------------------------------------------------------------------------------------
// Leftovers

namespace {

#ifdef _WIN32
// How long a file must have been left unwritten before it may be taken for one a killed run left behind: a live
// stream closes its file for a moment before it renames it.
constexpr auto StaleAfter = std::chrono::seconds(2);
#endif

#ifdef _WIN32
// Removes the file at path when it is a temporary file that a run ended before its clean-up left behind: nobody
// has it open (a live one is open without sharing) and it has not been written for a while.
void RemoveIfStale(const std::filesystem::path& path) {
  const HANDLE handle = CreateFileW(SystemPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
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
// Removes the file at path when it is a temporary file that a run ended before its clean-up left behind: it has one
// name and nobody holds its lock. A live stream holds the lock for as long as the file has a temporary name, and
// one that is creating the file waits for the lock and then sees that its file is gone (see CreateExclusive), so no
// time needs to pass: the run right after a crash clears what the crash left.
void RemoveIfStale(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino)
    ::unlink(path.c_str());
  ::close(fd);
}
#endif

} // namespace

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

} // namespace tempfile
} // namespace plat
