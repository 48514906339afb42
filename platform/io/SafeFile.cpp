#include "platform/io/SafeFile.h"

#include "platform/io/BackgroundSync.h"
#include "platform/io/NativeFile.h"
#include "platform/io/TempFiles.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#include "platform/runtime/SysUtils.h" // SystemPath

#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plat {

namespace {

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

#ifndef _WIN32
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

// Refuses a replacing save over anything but a regular file (or nothing, or a folder, which the naming refuses):
// renaming over a device or a FIFO would turn it into a file. file is where the links of target lead.
void RefuseSpecialFile(const std::filesystem::path& target, const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status) ||
      std::filesystem::is_directory(status) || std::filesystem::is_symlink(status))
    return;
  if (file == target) FileError("Cannot replace file", target, "it is not a regular file");
  FileError("Cannot replace file", target, "\"" + PathToUtf8(file) + "\", where it leads, is not a regular file");
}

[[noreturn]] void ExistsError(const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec))
    FileError("Cannot create file", target, "a folder of that name exists");
  FileExistsError(target);
}

} // namespace

void RemoveLeftoverTemporaries(const std::filesystem::path& folder) noexcept {
  tempfile::RemoveStaleTemporaries(folder);
}

int SyncFolder(const std::filesystem::path& folder) noexcept {
#ifdef _WIN32
  (void)folder;
  return 0;
#else
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Some file systems cannot sync a folder; they keep names by other means.
  const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return error;
#endif
}

void DeferFirstStopSignal(std::atomic<int>* flag) noexcept { tempfile::DeferFirstStopSignal(flag); }

TSafeFileStream::TSafeFileStream(const std::filesystem::path& target, TPublishMode mode)
    : FTarget(target), FReplaced(target) {
  int error = 0;
#ifndef _WIN32
  // A new file is written where it will be named: a link there is a taken name, wherever it leads.
  if (mode == TPublishMode::ReplaceExisting) FReplaced = FollowLinks(target);
#endif
  if (mode == TPublishMode::ReplaceExisting) RefuseSpecialFile(FTarget, FReplaced);
  // What dead streams left where this one writes goes first, whatever kind of file this one uses.
  tempfile::RemoveStaleTemporaries(FolderOf(FReplaced));
#ifndef _WIN32
  // Beside the file that a replacing save renames over; beside the name itself when that folder cannot take it
  // (a link that leads nowhere: a new file is then refused at Commit, the name being taken).
  for (const std::filesystem::path& beside : {FReplaced, FTarget}) {
    FHandle = tempfile::CreateUnnamed(FolderOf(beside), error);
    if (FHandle != NoHandle || error == 0 || beside == FTarget) break;
  }
  if (FHandle == NoHandle && error) FileError("Cannot create file", FTarget, error);
#endif
  for (const std::filesystem::path& beside : {FReplaced, FTarget}) {
    if (FHandle != NoHandle) break;
    tempfile::RemoveStaleTemporaries(FolderOf(beside));
    for (unsigned attempt = 0; attempt < 100 && FHandle == NoHandle; ++attempt) {
      const std::filesystem::path name = tempfile::TemporaryName(beside);
      tempfile::TCleanupSignalsHeld held;
      FHandle = tempfile::CreateExclusive(name, error);
      if (FHandle != NoHandle) {
        FTemporary = name;
        FSlot = tempfile::RegisterTemporary(name);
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
  const int error = tempfile::RemoveFile(FTemporary);
  if (error && error != ENOENT) tempfile::ReportCleanupFailure(FTemporary, error);
  tempfile::ForgetTemporary(FSlot);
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
  WriteOut(FBuffer->Get(), FUsed);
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
    if (!FBuffer) FBuffer.emplace();
    if (count) std::memcpy(FBuffer->Get() + FUsed, bytes, count);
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
  tempfile::RemoveStaleTemporaries(FolderOf(FReplaced));
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::filesystem::path name = tempfile::TemporaryName(FReplaced);
    tempfile::TCleanupSignalsHeld held;
    error = tempfile::LinkUnnamed(static_cast<int>(FHandle), name);
    if (!error) {
      FTemporary = name;
      FSlot = tempfile::RegisterTemporary(name);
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
    try {
      RefuseSpecialFile(FTarget, FReplaced); // it may have come since the stream was created
    } catch (...) {
      CloseFile();
      RemoveTemporary();
      throw;
    }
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

void TSafeFileStream::SetModificationTime(std::int64_t unixNanoseconds) {
  if (FHandle == NoHandle) StreamError("The file is already committed");
  FlushBuffer();
#ifdef _WIN32
  // FILETIME counts 100 ns from 1601-01-01.
  const std::int64_t ticks = unixNanoseconds / 100 + 116444736000000000LL;
  FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  if (!SetFileTime(reinterpret_cast<HANDLE>(FHandle), nullptr, nullptr, &time))
    Fail("Cannot set the time of file", static_cast<int>(GetLastError()));
#else
  std::int64_t seconds = unixNanoseconds / 1000000000, nanoseconds = unixNanoseconds % 1000000000;
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    --seconds;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (::futimens(static_cast<int>(FHandle), times) != 0) Fail("Cannot set the time of file", errno);
#endif
}

bool TSafeFileStream::TryCommitNew(const std::filesystem::path& target) {
  if (FCommitted || (FHandle == NoHandle && FTemporary.empty())) StreamError("The file is already committed");
  if (!FSynced) Sync();
  FTarget = target;
  if (!PublishNew(true)) return false;
  FCommitted = true;
  return true;
}

void TSafeFileStream::FlushToSystem() {
  if (FHandle == NoHandle) StreamError("The file is already committed");
  FlushBuffer();
  FBuffer.reset();
}

int TSafeFileStream::SyncFileSystem() noexcept {
  if (FHandle == NoHandle) return EBADF;
#if defined(__linux__)
  return ::syncfs(static_cast<int>(FHandle)) == 0 ? 0 : errno;
#else
  return ENOSYS;
#endif
}

std::uint64_t TSafeFileStream::FileSystemId() const noexcept {
#ifdef _WIN32
  return 0;
#else
  struct stat info {};
  if (FHandle == NoHandle || ::fstat(static_cast<int>(FHandle), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_dev);
#endif
}

void TSafeFileStream::MarkSynced() {
  if (FHandle == NoHandle) StreamError("The file is already committed");
  if (FUsed != 0) StreamError("Bytes written after the file system was synced are not durable");
  SettleBackground();
  FSynced = true;
}

bool TSafeFileStream::TryNameNew(const std::filesystem::path& target) {
  if (FCommitted || (FHandle == NoHandle && FTemporary.empty())) StreamError("The file is already committed");
  if (!FSynced) Sync();
  FTarget = target;
  if (!PublishNew(false)) return false;
  FCommitted = true;
  return true;
}

// Names the synced file FTarget unless something exists there (False: the file stays as it was). A folder under
// the name is an error, as it is for Commit.
bool TSafeFileStream::PublishNew(bool syncFolder) {
  std::error_code ec;
#ifdef _WIN32
  (void)syncFolder; // every naming is written through
  // A file open for writing cannot be renamed; once closed it stays named by FTemporary until this succeeds.
  CloseFile();
  if (!MoveFileExW(SystemPath(FTemporary).c_str(), SystemPath(FTarget).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    const bool folder = std::filesystem::is_directory(FTarget, ec);
    if (!folder && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) return false;
    RemoveTemporary();
    if (folder) ExistsError(FTarget);
    FileError("Cannot create file", FTarget, EACCES);
  }
  tempfile::ForgetTemporary(FSlot);
  FTemporary.clear();
#else
  int error = 0;
  if (FTemporary.empty()) {
    error = tempfile::LinkUnnamed(static_cast<int>(FHandle), FTarget);
  } else {
    error = ::renameat2(AT_FDCWD, FTemporary.c_str(), AT_FDCWD, FTarget.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
      error = ::link(FTemporary.c_str(), FTarget.c_str()) == 0 ? 0 : errno;
      if (!error) RemoveTemporary();
    }
  }
  if (error == EEXIST) {
    // A link that loops is refused as a folder is: no number after it would make a sounder name.
    const auto status = std::filesystem::status(FTarget, ec);
    if (ec.value() == ELOOP) {
      CloseFile();
      RemoveTemporary();
      FileError("Cannot create file", FTarget, ELOOP);
    }
    if (!std::filesystem::is_directory(status)) return false;
  }
  if (error == EEXIST || error == EISDIR) {
    CloseFile();
    RemoveTemporary();
    ExistsError(FTarget);
  }
  if (error) Fail("Cannot create file", error);
  tempfile::ForgetTemporary(FSlot);
  FTemporary.clear();
  CloseFile();
  if (syncFolder && (error = SyncFolder(FolderOf(FTarget))) != 0) {
    // A new file that may not survive is taken back.
    tempfile::RemoveFile(FTarget);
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
  if (!MoveFileExW(SystemPath(FTemporary).c_str(), SystemPath(name).c_str(), flags)) {
    const DWORD error = GetLastError();
    RemoveTemporary();
    if (mode == TPublishMode::CreateNew && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
      ExistsError(FTarget);
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) ExistsError(FTarget);
    FileError(mode == TPublishMode::CreateNew ? "Cannot create file" : "Cannot replace file", FTarget, EACCES);
  }
  tempfile::ForgetTemporary(FSlot);
  FTemporary.clear();
#else
  const bool unnamed = FTemporary.empty();
  int error = 0;
  if (unnamed) {
    // linkat refuses an existing name, which is what a new file needs, and a replacing save whose target does not
    // exist yet is spared the temporary name.
    error = tempfile::LinkUnnamed(static_cast<int>(FHandle), name);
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
    tempfile::ForgetTemporary(FSlot);
    FTemporary.clear();
  }
  const int closed = ::close(static_cast<int>(FHandle)) == 0 ? 0 : errno;
  FHandle = NoHandle;
  error = closed == 0 ? SyncFolder(FolderOf(name)) : closed;
  if (error) {
    // A new file that may not survive is taken back; a replaced one cannot be, and stays.
    if (mode == TPublishMode::CreateNew) tempfile::RemoveFile(name);
    FileError("Cannot write file", FTarget, error);
  }
#endif
}

} // namespace plat
