// The few system calls on an open file that the file streams make, alike on POSIX systems (a descriptor) and on
// Windows (a HANDLE): no C library buffer in between, so that a large read or write moves the caller's bytes
// once. Internal to platform/. Failures come back as errno values, Windows errors mapped to the nearest one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace plat::native {

using THandle = std::intptr_t; // a descriptor; on Windows a HANDLE
inline constexpr THandle NoHandle = -1;

enum class TOpen {
  Read,          // an existing file, for reading
  CreateOrEmpty, // created, or emptied when it exists; read and write
};

// The handle, or NoHandle with error set.
THandle Open(const std::filesystem::path& file, TOpen how, int& error) noexcept;
void Close(THandle handle) noexcept;

// Bytes read (0 at the end), or -1 with error set. Retries interrupted calls.
std::int64_t Read(THandle handle, void* buffer, std::size_t count, int& error) noexcept;
// Writes all count bytes; 0 or an errno value.
int WriteAll(THandle handle, const void* buffer, std::size_t count) noexcept;
// The new offset from the start, or -1 with error set. whence: SEEK_SET, SEEK_CUR or SEEK_END.
std::int64_t Seek(THandle handle, std::int64_t offset, int whence, int& error) noexcept;
// Flushes the file's data to the disk; 0 or an errno value.
int Sync(THandle handle) noexcept;

struct TStatus {
  bool Known = false;
  bool Folder = false;
  bool Regular = false;
  std::int64_t Size = 0;
};
TStatus StatusOf(THandle handle) noexcept;

#ifdef _WIN32
// errno for a Windows error code: what exists, what is missing, what is refused, a full disk; EIO otherwise.
int ErrnoOf(unsigned long windowsError) noexcept;
#endif

} // namespace plat::native
