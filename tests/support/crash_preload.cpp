// A recorder of file-system calls for the crash tests, loaded with LD_PRELOAD into a real qv3 process. It counts
// the calls that change files or folders below one folder, ends the process with SIGKILL at a chosen call, and
// keeps what each sync made durable, from which tests/cli/crash_test.cpp builds the state a power loss may leave.
//
//   QV3_CRASH_ROOT=DIR      the folder whose files count (one file system); the rest is left alone
//   QV3_CRASH_LOG=FILE      one line per counted call: its number, its name and the file or folder it changes
//   QV3_CRASH_AT=N          ends the process at call N (counted from 1, over all threads, in the order made) ...
//   QV3_CRASH_AFTER=1       ... right after the call instead of right before it
//   QV3_CRASH_DURABLE=DIR   keeps in DIR what each sync made durable (see SnapshotFile and SnapshotFolder)
//   QV3_CRASH_NO_TMPFILE=1  open() with O_TMPFILE fails with EOPNOTSUPP, as on a file system without unnamed files
//   QV3_CRASH_BREAK=WHAT    a fault of ordering, to show that the tests see it. What a sync would make durable
//                           stays undone, whichever sync it is (fsync, fdatasync, syncfs, sync): "file-sync" the
//                           bytes of the files below the root's folders (the outputs); "folder-sync" the entries of
//                           those folders (the outputs' names); "report-sync" the files in the root itself (the
//                           report, whose naming lines are then not durable when the names are given)
//
// Counted: creating opens (O_CREAT, O_TMPFILE, O_TRUNC), write, pwrite, fflush of a stream on a counted file,
// fsync, fdatasync, syncfs, sync, link, linkat, rename, renameat, renameat2, unlink, unlinkat, remove, mkdir,
// mkdirat, rmdir, ftruncate, fchmod. Every counted call holds one lock, so that the numbering is the order in which
// the calls took effect and a snapshot never sees a half-made change.
//
// What is durable (the strictest reading of POSIX): the bytes of a file as they were at its last fsync or
// fdatasync; the entries of a folder (names, links, renames, removals) as they were at that folder's last fsync;
// after syncfs or sync, everything below the root, files without a name open in the process included. A file
// created during the run starts with nothing durable.
//
// <fcntl.h> is left out on purpose: its declarations of open() would clash with the ones defined here.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int TmpFileFlag = 020000000; // __O_TMPFILE
constexpr int CreateFlag = 0100;       // O_CREAT
constexpr int TruncateFlag = 01000;    // O_TRUNC
constexpr int ReadOnly = 0;
constexpr int CloseOnExec = 02000000; // O_CLOEXEC
constexpr int WriteOnly = 01;
constexpr int Exclusive = 0200;
constexpr int AtCwd = -100;

template <class F> F Next(const char* name) {
  static_assert(sizeof(F) == sizeof(void*));
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The real calls, for the recorder's own work.
int RealOpen(const char* path, int flags, unsigned mode = 0) {
  return static_cast<int>(::syscall(SYS_openat, AtCwd, path, flags, mode));
}
ssize_t RealWrite(int fd, const void* data, size_t size) { return ::syscall(SYS_write, fd, data, size); }
int RealClose(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

struct TConfig {
  std::string Root;    // with a trailing "/"
  std::string Durable; // with a trailing "/", or empty
  long At = 0;
  bool After = false;
  bool NoTmpFile = false;
  bool BreakFileSync = false, BreakFolderSync = false, BreakReportSync = false;
  int Log = -1;
};

const TConfig& Config() {
  static const TConfig config = [] {
    TConfig c;
    const auto get = [](const char* name) -> std::string {
      const char* value = std::getenv(name);
      return value ? value : "";
    };
    c.Root = get("QV3_CRASH_ROOT");
    if (!c.Root.empty() && c.Root.back() != '/') c.Root += '/';
    c.Durable = get("QV3_CRASH_DURABLE");
    if (!c.Durable.empty() && c.Durable.back() != '/') c.Durable += '/';
    c.At = std::atol(get("QV3_CRASH_AT").c_str());
    c.After = get("QV3_CRASH_AFTER") == "1";
    c.NoTmpFile = !get("QV3_CRASH_NO_TMPFILE").empty();
    const std::string broken = get("QV3_CRASH_BREAK");
    c.BreakFileSync = broken == "file-sync";
    c.BreakFolderSync = broken == "folder-sync";
    c.BreakReportSync = broken == "report-sync";
    const std::string log = get("QV3_CRASH_LOG");
    if (!log.empty()) c.Log = RealOpen(log.c_str(), 01 | CreateFlag | 02000 | CloseOnExec, 0644); // O_APPEND
    return c;
  }();
  return config;
}

pthread_mutex_t Lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<long> Count{0};
thread_local int Inside = 0; // the recorder's own calls are not counted

std::string FdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string Absolute(int dirfd, const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AtCwd) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    base = cwd;
  } else {
    base = FdPath(dirfd);
  }
  return base + "/" + path;
}

bool Below(const std::string& path) {
  const TConfig& c = Config();
  return !c.Root.empty() && (path.compare(0, c.Root.size(), c.Root) == 0 || path + "/" == c.Root);
}
bool FdBelow(int fd) { return fd >= 0 && Below(FdPath(fd)); }

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// True when the breakage asked for keeps a sync from making path (a folder, or a file) durable.
bool Broken(const std::string& path, bool folder) {
  const TConfig& c = Config();
  if (folder) return c.BreakFolderSync && path + "/" != c.Root;
  const bool report = ParentOf(path) == c.Root;
  return report ? c.BreakReportSync : c.BreakFileSync;
}

void LogLine(long number, const char* call, const std::string& what) {
  const TConfig& c = Config();
  if (c.Log < 0) return;
  const std::string line = std::to_string(number) + "\t" + call + "\t" + what + "\n";
  [[maybe_unused]] const ssize_t ignored = RealWrite(c.Log, line.data(), line.size());
}

void Die() {
  ::syscall(SYS_kill, ::getpid(), SIGKILL);
  for (;;) ::pause();
}

// One counted call: numbered, logged, and the process ended around it when its number is the one asked for. The
// lock is held from before the call until after it (and its snapshot), so that no other thread's call comes between.
class TCall {
public:
  TCall(bool counts, const char* call, std::string what) : FCounts(counts && Inside == 0) {
    if (!FCounts) return;
    pthread_mutex_lock(&Lock);
    ++Inside;
    FNumber = ++Count;
    LogLine(FNumber, call, what);
    if (FNumber == Config().At && !Config().After) Die();
  }
  ~TCall() {
    if (!FCounts) return;
    if (FNumber == Config().At && Config().After) Die();
    --Inside;
    pthread_mutex_unlock(&Lock);
  }
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;
  bool Counts() const noexcept { return FCounts; }

private:
  bool FCounts;
  long FNumber = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// What is durable, kept in QV3_CRASH_DURABLE:
//   file-DEV-INO    the bytes of that file at its last sync, after a line "MTIME_NS\n"
//   new-DEV-INO     the file was created during the run: nothing of an older file of that number is durable
//   dir-N           the entries of a folder at its last sync: its path, then "TYPE INO NAME" per line (f, d, l)

std::string Key(const struct stat& s) {
  return std::to_string(static_cast<unsigned long long>(s.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(s.st_ino));
}

void WriteWhole(const std::string& file, const std::string& text) {
  const std::string part = file + ".part";
  const int fd = RealOpen(part.c_str(), WriteOnly | CreateFlag | TruncateFlag | CloseOnExec, 0644);
  if (fd < 0) return;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = RealWrite(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  RealClose(fd);
  ::syscall(SYS_rename, part.c_str(), file.c_str());
}

std::string FolderKey(const std::string& path) {
  std::uint64_t hash = 1469598103934665603u;
  for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return std::to_string(hash);
}

void SnapshotFolder(const std::string& path) {
  if (Broken(path, true)) return;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;
  std::string text = path + "\n";
  while (const dirent* entry = ::readdir(dir)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    struct stat s {};
    if (::fstatat(::dirfd(dir), entry->d_name, &s, 0x100) != 0) continue; // AT_SYMLINK_NOFOLLOW
    const char type = S_ISDIR(s.st_mode) ? 'd' : S_ISLNK(s.st_mode) ? 'l' : 'f';
    text += std::string(1, type) + " " + Key(s) + " " + entry->d_name + "\n";
  }
  ::closedir(dir);
  WriteWhole(Config().Durable + "dir-" + FolderKey(path), text);
}

// path: where to read the bytes; named: the file's name, for the breakages.
void SnapshotFile(const std::string& path, const struct stat& s, const std::string& named) {
  if (Broken(named, false)) return;
  const int fd = RealOpen(path.c_str(), ReadOnly | CloseOnExec);
  if (fd < 0) return;
  std::string text = std::to_string(static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec) + "\n";
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::syscall(SYS_read, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  RealClose(fd);
  WriteWhole(Config().Durable + "file-" + Key(s), text);
}

// Keeps what a sync of fd made durable.
void SnapshotFd(int fd) {
  if (Config().Durable.empty()) return;
  struct stat s {};
  if (::fstat(fd, &s) != 0) return;
  // Through /proc, which also reaches a file without a name.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (S_ISDIR(s.st_mode))
    SnapshotFolder(FdPath(fd));
  else if (S_ISREG(s.st_mode))
    SnapshotFile(proc, s, FdPath(fd));
}

void SnapshotTree(const std::string& folder) {
  SnapshotFolder(folder);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    const std::string path = folder + "/" + entry->d_name;
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) continue;
    if (S_ISDIR(s.st_mode))
      SnapshotTree(path);
    else if (S_ISREG(s.st_mode))
      SnapshotFile(path, s, path);
  }
  ::closedir(dir);
}

// After syncfs or sync: every folder and file below the root, and the files open below it, which may have no name
// yet (O_TMPFILE) and are made durable all the same.
void SnapshotAll() {
  if (Config().Durable.empty()) return;
  std::string root = Config().Root;
  root.pop_back();
  SnapshotTree(root);
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(fds) || !FdBelow(fd)) continue;
    struct stat s {};
    if (::fstat(fd, &s) == 0 && S_ISREG(s.st_mode)) SnapshotFile("/proc/self/fd/" + std::to_string(fd), s, FdPath(fd));
  }
  ::closedir(fds);
}

void MarkNew(int fd) {
  if (Config().Durable.empty() || fd < 0) return;
  struct stat s {};
  if (::fstat(fd, &s) != 0) return;
  ::syscall(SYS_unlink, (Config().Durable + "file-" + Key(s)).c_str());
  WriteWhole(Config().Durable + "new-" + Key(s), "");
}

bool Exists(int dirfd, const char* path) {
  struct stat s {};
  return ::fstatat(dirfd, path, &s, 0x100) == 0;
}

using TOpenAt = int (*)(int, const char*, int, ...);

int OpenAt(const char* symbol, int dirfd, const char* path, int flags, unsigned mode) {
  if ((flags & TmpFileFlag) == TmpFileFlag && Config().NoTmpFile) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const bool creating = (flags & (CreateFlag | TruncateFlag)) || (flags & TmpFileFlag) == TmpFileFlag;
  const std::string full = creating && Inside == 0 ? Absolute(dirfd, path) : std::string();
  const TCall call(creating && Below(full), (flags & TmpFileFlag) == TmpFileFlag ? "open-tmpfile" : "open-create",
                   full);
  const bool existed = call.Counts() && (flags & TmpFileFlag) != TmpFileFlag && Exists(dirfd, path);
  const int fd = Next<TOpenAt>(symbol)(dirfd, path, flags, mode);
  if (call.Counts() && fd >= 0 && !existed) {
    ++Inside;
    MarkNew(fd);
    --Inside;
  }
  return fd;
}

int Sync(const char* symbol, int fd) {
  const bool below = Inside == 0 && FdBelow(fd);
  const TCall call(below, symbol, below ? FdPath(fd) : std::string());
  struct stat s {};
  const bool folder = ::fstat(fd, &s) == 0 && S_ISDIR(s.st_mode);
  if (call.Counts() && Broken(FdPath(fd), folder)) return 0;
  const int result = Next<int (*)(int)>(symbol)(fd);
  if (result == 0 && call.Counts()) SnapshotFd(fd);
  return result;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const unsigned mode = (flags & (CreateFlag | TmpFileFlag)) ? va_arg(args, unsigned) : 0;
  va_end(args);
  return OpenAt("openat", AtCwd, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const unsigned mode = (flags & (CreateFlag | TmpFileFlag)) ? va_arg(args, unsigned) : 0;
  va_end(args);
  return OpenAt("openat64", AtCwd, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const unsigned mode = (flags & (CreateFlag | TmpFileFlag)) ? va_arg(args, unsigned) : 0;
  va_end(args);
  return OpenAt("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const unsigned mode = (flags & (CreateFlag | TmpFileFlag)) ? va_arg(args, unsigned) : 0;
  va_end(args);
  return OpenAt("openat64", dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  const bool below = Inside == 0 && fd > 2 && FdBelow(fd);
  const TCall call(below, "write", below ? FdPath(fd) : std::string());
  return Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  const bool below = Inside == 0 && FdBelow(fd);
  const TCall call(below, "pwrite", below ? FdPath(fd) : std::string());
  return Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  const bool below = Inside == 0 && FdBelow(fd);
  const TCall call(below, "pwrite", below ? FdPath(fd) : std::string());
  return Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  const bool below = Inside == 0 && FdBelow(fd);
  const TCall call(below, "writev", below ? FdPath(fd) : std::string());
  return Next<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, parts, count);
}

// A stream's bytes reach the file when it is flushed; the library's own writes inside fflush are not seen.
int fflush(FILE* stream) {
  const int fd = stream ? ::fileno(stream) : -1;
  const bool below = Inside == 0 && fd > 2 && FdBelow(fd);
  const TCall call(below, "fflush", below ? FdPath(fd) : std::string());
  return Next<int (*)(FILE*)>("fflush")(stream);
}

int fsync(int fd) { return Sync("fsync", fd); }
int fdatasync(int fd) { return Sync("fdatasync", fd); }

int syncfs(int fd) {
  const bool below = Inside == 0 && FdBelow(fd);
  const TCall call(below, "syncfs", below ? FdPath(fd) : std::string());
  const int result = Next<int (*)(int)>("syncfs")(fd);
  if (result == 0 && call.Counts()) SnapshotAll();
  return result;
}

void sync() {
  const TCall call(Inside == 0 && !Config().Root.empty(), "sync", Config().Root);
  Next<void (*)()>("sync")();
  if (call.Counts()) SnapshotAll();
}

int link(const char* from, const char* to) {
  const std::string full = Inside == 0 ? Absolute(AtCwd, to) : std::string();
  const TCall call(Below(full), "link", full);
  return Next<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const std::string full = Inside == 0 ? Absolute(toDir, to) : std::string();
  const TCall call(Below(full), "linkat", full);
  return Next<int (*)(int, const char*, int, const char*, int)>("linkat")(fromDir, from, toDir, to, flags);
}

int rename(const char* from, const char* to) {
  const std::string full = Inside == 0 ? Absolute(AtCwd, to) : std::string();
  const TCall call(Below(full) || Below(Absolute(AtCwd, from)), "rename", full);
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  const std::string full = Inside == 0 ? Absolute(toDir, to) : std::string();
  const TCall call(Below(full), "renameat", full);
  return Next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  const std::string full = Inside == 0 ? Absolute(toDir, to) : std::string();
  const TCall call(Below(full), "renameat2", full);
  return Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  const std::string full = Inside == 0 ? Absolute(AtCwd, path) : std::string();
  const TCall call(Below(full), "unlink", full);
  return Next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  const std::string full = Inside == 0 ? Absolute(dirfd, path) : std::string();
  const TCall call(Below(full), "unlinkat", full);
  return Next<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int remove(const char* path) {
  const std::string full = Inside == 0 ? Absolute(AtCwd, path) : std::string();
  const TCall call(Below(full), "remove", full);
  return Next<int (*)(const char*)>("remove")(path);
}

int mkdir(const char* path, mode_t mode) {
  const std::string full = Inside == 0 ? Absolute(AtCwd, path) : std::string();
  const TCall call(Below(full), "mkdir", full);
  return Next<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  const std::string full = Inside == 0 ? Absolute(dirfd, path) : std::string();
  const TCall call(Below(full), "mkdirat", full);
  return Next<int (*)(int, const char*, mode_t)>("mkdirat")(dirfd, path, mode);
}

int rmdir(const char* path) {
  const std::string full = Inside == 0 ? Absolute(AtCwd, path) : std::string();
  const TCall call(Below(full), "rmdir", full);
  return Next<int (*)(const char*)>("rmdir")(path);
}

int ftruncate(int fd, off_t length) {
  const bool below = Inside == 0 && FdBelow(fd);
  const TCall call(below, "ftruncate", below ? FdPath(fd) : std::string());
  return Next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int fchmod(int fd, mode_t mode) {
  const bool below = Inside == 0 && FdBelow(fd);
  const TCall call(below, "fchmod", below ? FdPath(fd) : std::string());
  return Next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

} // extern "C"
