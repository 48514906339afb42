#include "platform/SafeFile.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plat {

namespace {

constexpr std::size_t BufferSize = 1u << 20;
using TChar = std::filesystem::path::value_type;

std::atomic<TCleanupFailureReport> CleanupFailureReport{nullptr};

void ReportCleanupFailure(const std::filesystem::path& file, int error) noexcept {
  const TCleanupFailureReport report = CleanupFailureReport.load();
  if (!report) return;
  try {
    report("Cannot remove temporary file \"" + PathToUtf8(file) + "\": " + std::generic_category().message(error));
  } catch (...) {
    // A report that cannot be built or delivered must not turn a clean-up into a crash.
  }
}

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
    _wunlink(slot.Path);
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
// Names and system calls

// A name in target's folder exactly as long as target's own (so that any target the file system takes, its
// temporary file takes too): the start of target's name, "~" and random letters and digits.
std::filesystem::path TemporaryName(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const auto name = target.filename().native();
  const std::size_t tag = std::min<std::size_t>(name.size(), 8);
  auto temporary = name.substr(0, name.size() - tag);
  if (tag >= 2) temporary += TChar('~');
  while (temporary.size() < name.size()) temporary += TChar(Alphabet[random() % (sizeof Alphabet - 1)]);
  return target.parent_path() / temporary;
}

int RemoveFile(const std::filesystem::path& path) noexcept {
#ifdef _WIN32
  return _wunlink(path.c_str()) == 0 ? 0 : errno;
#else
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
#endif
}

// Opens path for writing only when nothing exists under it.
std::FILE* CreateExclusive(const std::filesystem::path& path, int& error) {
#ifdef _WIN32
  int fd = -1;
  error = _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE);
  if (error) return nullptr;
  std::FILE* file = _wfdopen(fd, L"wb");
  if (!file) {
    error = errno;
    _close(fd);
  }
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    error = errno;
    ::close(fd);
  }
#endif
  return file;
}

#ifndef _WIN32
std::filesystem::path FolderOf(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// A file without a name in folder; nullptr with error 0 when the file system cannot make one.
std::FILE* CreateUnnamed(const std::filesystem::path& folder, int& error) {
#ifdef O_TMPFILE
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Older kernels and some file systems do not know the flag, and say so in different ways.
    error = (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) ? 0 : errno;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    error = errno;
    ::close(fd);
  }
  return file;
#else
  (void)folder;
  error = 0;
  return nullptr;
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
#endif

int SyncFile(std::FILE* file) noexcept {
#ifdef _WIN32
  return _commit(_fileno(file)) == 0 ? 0 : errno;
#else
  return ::fsync(::fileno(file)) == 0 ? 0 : errno;
#endif
}

[[noreturn]] void ExistsError(const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec))
    FileError("Cannot create file", target, "a folder of that name exists");
  FileExistsError(target);
}

} // namespace

TCleanupFailureReport SetCleanupFailureReport(TCleanupFailureReport report) noexcept {
  return CleanupFailureReport.exchange(report);
}

TSafeFileStream::TSafeFileStream(const std::filesystem::path& target) : FTarget(target) {
  int error = 0;
#ifndef _WIN32
  FFile = CreateUnnamed(FolderOf(target), error);
  if (!FFile && error) FileError("Cannot create file", FTarget, error);
#endif
  for (unsigned attempt = 0; attempt < 100 && !FFile; ++attempt) {
    const std::filesystem::path name = TemporaryName(target);
    TCleanupSignalsHeld held;
    FFile = CreateExclusive(name, error);
    if (FFile) {
      FTemporary = name;
      FSlot = RegisterTemporary(name);
    } else if (error != EEXIST) {
      break;
    }
  }
  if (!FFile) FileError("Cannot create file", FTarget, error);
  static_assert(decltype(FBuffer)::Capacity == BufferSize);
  std::setvbuf(FFile, reinterpret_cast<char*>(FBuffer.Get()), _IOFBF, BufferSize);
}

TSafeFileStream::~TSafeFileStream() {
  CloseFile();
  if (!FCommitted) RemoveTemporary();
}

void TSafeFileStream::CloseFile() noexcept {
  if (FFile) std::fclose(FFile);
  FFile = nullptr;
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

std::size_t TSafeFileStream::Read(void*, std::size_t) { return 0; }

std::size_t TSafeFileStream::Write(const void* buffer, std::size_t count) {
  if (!FFile) StreamError("Write to a file that is already committed");
  const std::size_t written = std::fwrite(buffer, 1, count, FFile);
  if (written != count) Fail("Cannot write file", errno);
  FWritten += static_cast<std::int64_t>(written);
  FSynced = false;
  return written;
}

std::int64_t TSafeFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Written front to back only: the position can be asked for, not changed.
  const std::int64_t target = origin == TSeekOrigin::soBeginning ? offset : FWritten + offset;
  if (target != FWritten) StreamError("A file being written in one pass cannot seek");
  return FWritten;
}

// Gives the unnamed file a temporary name beside the target, for a rename over it.
void TSafeFileStream::NameTemporary() {
#ifndef _WIN32
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::filesystem::path name = TemporaryName(FTarget);
    TCleanupSignalsHeld held;
    error = LinkUnnamed(::fileno(FFile), name);
    if (!error) {
      FTemporary = name;
      FSlot = RegisterTemporary(name);
    }
  }
  if (error) Fail("Cannot replace file", error);
#endif
}

void TSafeFileStream::Commit(TPublishMode mode) {
  if (!FFile) StreamError("The file is already committed");
  if (std::fflush(FFile) != 0) Fail("Cannot write file", errno);
  // The bytes reach the disk before they get a name: after a power loss a name never stands for less.
  if (const int error = SyncFile(FFile)) Fail("Cannot write file", error);
  if (mode == TPublishMode::ReplaceExisting) {
    // Keep the permissions of the file being replaced.
    std::error_code ec;
    const auto status = std::filesystem::status(FTarget, ec);
    if (!ec && std::filesystem::is_regular_file(status)) {
#ifdef _WIN32
      if (!FTemporary.empty()) std::filesystem::permissions(FTemporary, status.permissions(), ec);
      if (ec) Fail("Cannot keep the permissions of file", ec.value());
#else
      if (::fchmod(::fileno(FFile), static_cast<mode_t>(status.permissions()) & 07777) != 0)
        Fail("Cannot keep the permissions of file", errno); // else the file would lose them unnoticed
#endif
    }
  }
  Publish(mode);
  FCommitted = true;
}

void TSafeFileStream::Sync() {
  if (!FFile) StreamError("The file is already committed");
  if (std::fflush(FFile) != 0) Fail("Cannot write file", errno);
  if (const int error = SyncFile(FFile)) Fail("Cannot write file", error);
  FSynced = true;
}

bool TSafeFileStream::TryCommitNew(const std::filesystem::path& target) {
  if (FCommitted || (!FFile && FTemporary.empty())) StreamError("The file is already committed");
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
  if (FFile) {
    // A file open for writing cannot be renamed; once closed it stays named by FTemporary until this succeeds.
    const int closed = std::fclose(FFile);
    FFile = nullptr;
    if (closed != 0) Fail("Cannot write file", errno);
  }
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
    error = LinkUnnamed(::fileno(FFile), FTarget);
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
  const int closed = std::fclose(FFile);
  FFile = nullptr;
  error = closed == 0 ? SyncFolder(FolderOf(FTarget)) : errno;
  if (error) {
    // A new file that may not survive is taken back.
    RemoveFile(FTarget);
    FileError("Cannot write file", FTarget, error);
  }
#endif
  return true;
}

void TSafeFileStream::Publish(TPublishMode mode) {
#ifdef _WIN32
  const int closed = std::fclose(FFile);
  FFile = nullptr;
  if (closed != 0) Fail("Cannot write file", errno);
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (mode == TPublishMode::ReplaceExisting ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(FTemporary.c_str(), FTarget.c_str(), flags)) {
    const DWORD error = GetLastError();
    RemoveTemporary();
    if (mode == TPublishMode::CreateNew && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
      ExistsError(FTarget);
    std::error_code ec;
    if (std::filesystem::is_directory(FTarget, ec)) ExistsError(FTarget);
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
    error = LinkUnnamed(::fileno(FFile), FTarget);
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
      error = ::rename(FTemporary.c_str(), FTarget.c_str()) == 0 ? 0 : errno;
    } else {
      // Both refuse an existing name, where rename() would replace it; link() serves file systems that do not
      // know the no-replace flag.
      error = ::renameat2(AT_FDCWD, FTemporary.c_str(), AT_FDCWD, FTarget.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        error = ::link(FTemporary.c_str(), FTarget.c_str()) == 0 ? 0 : errno;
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
  const int closed = std::fclose(FFile);
  FFile = nullptr;
  error = closed == 0 ? SyncFolder(FolderOf(FTarget)) : errno;
  if (error) {
    // A new file that may not survive is taken back; a replaced one cannot be, and stays.
    if (mode == TPublishMode::CreateNew) RemoveFile(FTarget);
    FileError("Cannot write file", FTarget, error);
  }
#endif
}

} // namespace plat
