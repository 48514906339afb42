/*
 * Wraps the system's file calls twice, once over Win32 handles and once over POSIX descriptors,
 * and the preprocessor picks one set. Open yields a handle as a plain integer, which the caller
 * passes to the other calls and finally to Close; nothing is remembered here between calls. Where
 * the return value carries a result, a failure's errno number goes into the error parameter, which
 * is left untouched on success; WriteAll and Sync return that number themselves.
 */
#include "platform/io/NativeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include "platform/runtime/SysUtils.h" // SystemPath

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plat::native {

namespace {
// The most one system call moves: Windows counts in 32 bits, and Linux moves at most about 2 GiB at once anyway.
constexpr std::size_t MaxStep = std::size_t{1} << 30;
} // namespace

#ifdef _WIN32

namespace {
HANDLE AsHandle(THandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
} // namespace

// Never gives 0, even for a code that means success, because WriteAll and Sync return this value
// and 0 there means that all went well.
int ErrnoOf(unsigned long windowsError) noexcept {
  switch (windowsError) {
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
    return ENOENT;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_WRITE_PROTECT:
    return EACCES;
  case ERROR_NEGATIVE_SEEK:
  case ERROR_INVALID_PARAMETER:
    return EINVAL;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_INVALID_HANDLE:
    return EBADF;
  default:
    return EIO;
  }
}

THandle Open(const std::filesystem::path& file, TOpen how, int& error) noexcept {
  const bool create = how == TOpen::CreateOrEmpty;
  std::wstring name;
  // An exception leaving a noexcept function would end the program, so whatever SystemPath raises
  // becomes an error value.
  try {
    name = SystemPath(file);
  } catch (...) {
    error = ENOMEM;
    return NoHandle;
  }
  // Others may open the file for reading and writing meanwhile, but without FILE_SHARE_DELETE they
  // cannot delete or rename it until the handle is closed.
  const HANDLE handle = CreateFileW(name.c_str(), create ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = ErrnoOf(GetLastError());
    return NoHandle;
  }
  // Emptied here rather than by CREATE_ALWAYS, which refuses a hidden file and resets attributes.
  if (create && !SetEndOfFile(handle)) {
    // Taken before CloseHandle, which may overwrite the last error.
    error = ErrnoOf(GetLastError());
    CloseHandle(handle);
    return NoHandle;
  }
  return reinterpret_cast<THandle>(handle);
}

void Close(THandle handle) noexcept { CloseHandle(AsHandle(handle)); }

std::int64_t Read(THandle handle, void* buffer, std::size_t count, int& error) noexcept {
  DWORD read = 0;
  // The cap keeps the cast to 32 bits exact: a count of 4 GiB would otherwise become 0 and look
  // like the end of the file. With it, such a call reads at most 1 GiB and the caller asks again.
  if (!ReadFile(AsHandle(handle), buffer, static_cast<DWORD>(std::min(count, MaxStep)), &read, nullptr)) {
    const DWORD code = GetLastError();
    // A pipe whose writer has closed reports an error here, where POSIX read gives 0; both count
    // as the end.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    error = ErrnoOf(code);
    return -1;
  }
  return read;
}

int WriteAll(THandle handle, const void* buffer, std::size_t count) noexcept {
  const auto* bytes = static_cast<const std::byte*>(buffer);
  // 2.5 GiB goes out in steps of 1, 1 and 0.5 GiB if each call takes all it is offered; a count of
  // 0 makes no call and succeeds.
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle), bytes, static_cast<DWORD>(std::min(count, MaxStep)), &written, nullptr))
      return ErrnoOf(GetLastError());
    // Success without progress would repeat this loop forever.
    if (written == 0) return EIO;
    bytes += written;
    count -= written;
  }
  return 0;
}

std::int64_t Seek(THandle handle, std::int64_t offset, int whence, int& error) noexcept {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  const DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (!SetFilePointerEx(AsHandle(handle), distance, &position, method)) {
    error = ErrnoOf(GetLastError());
    return -1;
  }
  return position.QuadPart;
}

int Sync(THandle handle) noexcept { return FlushFileBuffers(AsHandle(handle)) ? 0 : ErrnoOf(GetLastError()); }

TStatus StatusOf(THandle handle) noexcept {
  TStatus status;
  BY_HANDLE_FILE_INFORMATION info{};
  // Pipes and consoles keep Known false here, while the POSIX version knows them as neither folder
  // nor regular.
  if (GetFileType(AsHandle(handle)) != FILE_TYPE_DISK || !GetFileInformationByHandle(AsHandle(handle), &info))
    return status;
  status.Known = true;
  status.Folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.Regular = !status.Folder;
  // Widened before the shift, since the halves are 32 bits each: high 1 and low 5 give 4294967301.
  status.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return status;
}

#else

THandle Open(const std::filesystem::path& file, TOpen how, int& error) noexcept {
  // O_CLOEXEC keeps the descriptor from programs started by exec; the process's umask takes its
  // bits off 0666.
  const int fd = how == TOpen::CreateOrEmpty ? ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                                             : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = errno;
  return fd < 0 ? NoHandle : fd;
}

void Close(THandle handle) noexcept { ::close(static_cast<int>(handle)); }

std::int64_t Read(THandle handle, void* buffer, std::size_t count, int& error) noexcept {
  for (;;) {
    const ssize_t read = ::read(static_cast<int>(handle), buffer, std::min(count, MaxStep));
    if (read >= 0) return read;
    if (errno == EINTR) continue;
    error = errno;
    return -1;
  }
}

int WriteAll(THandle handle, const void* buffer, std::size_t count) noexcept {
  const auto* bytes = static_cast<const std::byte*>(buffer);
  while (count > 0) {
    const ssize_t written = ::write(static_cast<int>(handle), bytes, std::min(count, MaxStep));
    // Interrupted before any byte moved, so the same range is offered again; a short write instead
    // advances by what was taken.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}

std::int64_t Seek(THandle handle, std::int64_t offset, int whence, int& error) noexcept {
  const off_t position = ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence);
  if (position < 0) error = errno;
  return position;
}

int Sync(THandle handle) noexcept { return ::fsync(static_cast<int>(handle)) == 0 ? 0 : errno; }

TStatus StatusOf(THandle handle) noexcept {
  TStatus status;
  struct stat info {};
  // On failure Size stays 0 like that of an empty file, so only Known tells the two apart.
  if (::fstat(static_cast<int>(handle), &info) != 0) return status;
  status.Known = true;
  status.Folder = S_ISDIR(info.st_mode);
  status.Regular = S_ISREG(info.st_mode);
  status.Size = static_cast<std::int64_t>(info.st_size);
  return status;
}

#endif

} // namespace plat::native
