// Faults for tests of real qv3 processes, loaded with LD_PRELOAD. Each is switched on by an environment variable:
//   QV3_FAULT_NO_TMPFILE  open() with O_TMPFILE fails with EOPNOTSUPP, as on a file system without unnamed files
//   QV3_FAULT_UNLINK      unlink() fails with EACCES
//   QV3_FAULT_FSYNC       fsync() fails with EIO
//   QV3_FAULT_FSYNC_ONCE  the first fsync() fails with EIO, later ones succeed, as when the system reports a failed
//                         write-back to one sync only
//   QV3_FAULT_NO_SYNC     fsync() returns at once without syncing (a reference for the cost of syncing)
//   QV3_FAULT_SYNCFS      syncfs() fails with EIO, as when the write-back of a file on that file system failed
// <fcntl.h> is left out on purpose: its declarations of open() would clash with the ones defined here.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

constexpr int TmpFileFlag = 020000000; // __O_TMPFILE on Linux
constexpr int CreateFlag = 0100;       // O_CREAT

bool On(const char* name) { return std::getenv(name) != nullptr; }

template <class F> F Next(const char* name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

int OpenWith(const char* symbol, const char* path, int flags, va_list args) {
  using TOpen = int (*)(const char*, int, ...);
  unsigned mode = 0;
  if (flags & (CreateFlag | TmpFileFlag)) mode = va_arg(args, unsigned);
  if ((flags & TmpFileFlag) && On("QV3_FAULT_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return Next<TOpen>(symbol)(path, flags, mode);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenWith("open", path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenWith("open64", path, flags, args);
  va_end(args);
  return fd;
}

int unlink(const char* path) {
  if (On("QV3_FAULT_UNLINK")) {
    errno = EACCES;
    return -1;
  }
  return Next<int (*)(const char*)>("unlink")(path);
}

int fsync(int fd) {
  static std::atomic<bool> failedOnce{false};
  if (On("QV3_FAULT_FSYNC") || (On("QV3_FAULT_FSYNC_ONCE") && !failedOnce.exchange(true))) {
    errno = EIO;
    return -1;
  }
  if (On("QV3_FAULT_NO_SYNC")) return 0;
  return Next<int (*)(int)>("fsync")(fd);
}

int syncfs(int fd) {
  if (On("QV3_FAULT_SYNCFS")) {
    errno = EIO;
    return -1;
  }
  return Next<int (*)(int)>("syncfs")(fd);
}

} // extern "C"
