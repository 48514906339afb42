#include "platform/SafeFile.h"

#include <cerrno>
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
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plat {

namespace {

constexpr std::size_t BufferSize = 1u << 20;

std::filesystem::path TemporaryName(const std::filesystem::path& target, unsigned attempt) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path name = target;
  name += "." + std::to_string(random() % 1000000000ull) + "-" + std::to_string(attempt) + ".tmp";
  return name;
}

// Opens path for writing only when nothing exists under it.
std::FILE* CreateExclusive(const std::filesystem::path& path, int& error) {
#ifdef _WIN32
  int fd = -1;
  error = _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE);
  if (error) return nullptr;
  std::FILE* file = _wfdopen(fd, L"wb");
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb");
#endif
  if (!file) {
    error = errno;
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
  }
  return file;
}

} // namespace

TSafeFileStream::TSafeFileStream(const std::filesystem::path& target)
    : FTarget(target), FBuffer(std::make_unique<char[]>(BufferSize)) {
  int error = 0;
  for (unsigned attempt = 0; attempt < 100 && !FFile; ++attempt) {
    FTemporary = TemporaryName(target, attempt);
    FFile = CreateExclusive(FTemporary, error);
    if (!FFile && error != EEXIST) break;
  }
  if (!FFile) FileError("Cannot create file", FTarget, error);
  std::setvbuf(FFile, FBuffer.get(), _IOFBF, BufferSize);
}

TSafeFileStream::~TSafeFileStream() {
  if (FFile) std::fclose(FFile);
  if (!FCommitted) {
    std::error_code ignored;
    std::filesystem::remove(FTemporary, ignored);
  }
}

void TSafeFileStream::Fail(const char* action, int error) {
  if (FFile) {
    std::fclose(FFile);
    FFile = nullptr;
  }
  std::error_code ignored;
  std::filesystem::remove(FTemporary, ignored);
  FileError(action, FTarget, error);
}

std::size_t TSafeFileStream::Read(void*, std::size_t) { return 0; }

std::size_t TSafeFileStream::Write(const void* buffer, std::size_t count) {
  if (!FFile) StreamError("Write to a file that is already committed");
  const std::size_t written = std::fwrite(buffer, 1, count, FFile);
  if (written != count) Fail("Cannot write file", errno);
  FWritten += static_cast<std::int64_t>(written);
  return written;
}

std::int64_t TSafeFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Written front to back only: the position can be asked for, not changed.
  const std::int64_t target = origin == TSeekOrigin::soBeginning ? offset : FWritten + offset;
  if (target != FWritten) StreamError("A file being written in one pass cannot seek");
  return FWritten;
}

void TSafeFileStream::Commit(TPublishMode mode) {
  if (!FFile) StreamError("The file is already committed");
  if (std::fflush(FFile) != 0) Fail("Cannot write file", errno);
  // The bytes must be on disk before they take the place of an existing file, or a crash could leave neither the
  // old nor the new content. A file with a new name puts nothing at risk and is spared the wait.
  std::error_code exists;
  if (mode == TPublishMode::ReplaceExisting && std::filesystem::exists(FTarget, exists)) {
#ifdef _WIN32
    if (_commit(_fileno(FFile)) != 0) Fail("Cannot write file", errno);
#else
    if (::fsync(::fileno(FFile)) != 0) Fail("Cannot write file", errno);
#endif
  }
  const int closed = std::fclose(FFile);
  FFile = nullptr;
  if (closed != 0) Fail("Cannot write file", errno);

  std::error_code ec;
  if (mode == TPublishMode::ReplaceExisting) {
    // Keep the permissions of the file being replaced.
    const auto status = std::filesystem::status(FTarget, ec);
    if (!ec && std::filesystem::is_regular_file(status)) {
      std::filesystem::permissions(FTemporary, status.permissions(), ec);
      if (ec) Fail("Cannot keep the permissions of file", ec.value()); // else the file would lose them unnoticed
    }
    std::filesystem::rename(FTemporary, FTarget, ec);
    if (ec) Fail("Cannot replace file", ec.value());
  } else {
#ifdef _WIN32
    if (!MoveFileExW(FTemporary.c_str(), FTarget.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD error = GetLastError();
      std::filesystem::remove(FTemporary, ec);
      if (std::filesystem::is_directory(FTarget, ec))
        FileError("Cannot create file", FTarget, "a folder of that name exists");
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) FileExistsError(FTarget);
      FileError("Cannot create file", FTarget, EACCES);
    }
#else
    // Both refuse an existing name, where rename() would replace it; link() serves file systems that do not
    // know the no-replace flag.
    int result = ::renameat2(AT_FDCWD, FTemporary.c_str(), AT_FDCWD, FTarget.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
      result = ::link(FTemporary.c_str(), FTarget.c_str());
      if (result == 0) std::filesystem::remove(FTemporary, ec);
    }
    if (result != 0) {
      const int error = errno;
      std::filesystem::remove(FTemporary, ec);
      if (error == EEXIST) {
        if (std::filesystem::is_directory(FTarget, ec))
          FileError("Cannot create file", FTarget, "a folder of that name exists");
        FileExistsError(FTarget);
      }
      FileError("Cannot create file", FTarget, error);
    }
#endif
  }
  FCommitted = true;
}

} // namespace plat
