// Writing a file so that it appears whole or not at all.
//
// The bytes go to a file without a name where the system offers one (Linux: O_TMPFILE in the target's folder), or
// else to a temporary file in the target's folder whose name is never longer than the target's. Commit flushes the
// bytes to disk, only then gives them the target's name, and then syncs the folder, so that a name never stands for
// bytes that a power loss could take back. Until then the target is untouched. A stream destroyed without Commit
// leaves nothing behind: an unnamed file vanishes with its descriptor, a named one is removed, and also when the
// process is ended by SIGINT, SIGTERM or SIGHUP while it exists.
//
// A named temporary file that a harder end left behind (SIGKILL, a power loss) is known by its name, which carries
// a check, and by its lock: the stream holds the file locked (flock; on Windows, opened without sharing) for as
// long as it lives. The first stream of a process that needs a named temporary file in a folder, and
// RemoveLeftoverTemporaries, remove from it every such file that nobody holds (on Windows, that has also not been
// written for a few seconds).
//
// A replacing save writes only over a regular file: a device, a FIFO or a socket under the name is an error. On
// POSIX systems a target that is a symbolic link stays one: a replacing save writes beside the file the link leads
// to and renames over that file. A new file (TPublishMode::CreateNew) is written beside its name and never takes a
// name held by a link, even one that leads nowhere or into another file system.
#pragma once

#include "platform/io/BufferPool.h"
#include "platform/io/Classes.h"
#include "platform/runtime/Errors.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace plat {

enum class TPublishMode {
  ReplaceExisting, // an existing target is replaced in one step and its permissions are kept
  CreateNew,       // an existing target is never replaced: Commit raises TFileExistsError instead
};

// Receives "Cannot remove temporary file "<name>": <reason>" whenever a temporary file could not be removed, so
// that a program can tell its user what was left behind, with the Context it was installed with. The library
// prints nothing by itself, except from the signal handler, which writes the same message to standard error.
// Called from whichever thread failed, one call at a time; Report must not install another report.
struct TCleanupFailureReport {
  void (*Report)(void* context, const std::string& message) = nullptr;
  void* Context = nullptr;
};
// Installs report (Report nullptr: none) and returns the one it replaces. Once it returns, the report it replaced
// is no longer called.
TCleanupFailureReport SetCleanupFailureReport(TCleanupFailureReport report) noexcept;

class TBackgroundSync;

class TSafeFileStream : public TStream {
public:
  // Creates the temporary file, for the commit that mode tells. Raises TFileError naming target when its folder
  // cannot take it, and for a replacing save when target, or the file its links lead to, is not a regular file.
  explicit TSafeFileStream(const std::filesystem::path& target, TPublishMode mode = TPublishMode::ReplaceExisting);
  ~TSafeFileStream() override;
  TSafeFileStream(const TSafeFileStream&) = delete;
  TSafeFileStream& operator=(const TSafeFileStream&) = delete;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return FWritten; }
  // Starts syncing what is written so far on a thread of the stream's own and returns without waiting. A failure
  // there is raised by the next Checkpoint, Sync or commit.
  void Checkpoint() override;

  // Flushes and syncs the file, gives it the target's name and syncs the folder.
  void Commit(TPublishMode mode = TPublishMode::ReplaceExisting);
  // Flushes the bytes written so far and syncs them to disk, so that a later naming has only the name to write.
  // Writing more afterwards is allowed; the next Sync or commit syncs again.
  void Sync();
  // Flushes the bytes written so far and gives the file the modification time unixNanoseconds (since 1970-01-01
  // UTC): what it keeps from the file it was made from. Writing more afterwards sets the time anew.
  void SetModificationTime(std::int64_t unixNanoseconds);
  // Gives the bytes the name target, a file in the folder of the target given at construction, unless something
  // exists under target: False then, and the stream stays as it was, so another name can be tried. On True the
  // stream is committed as by Commit(CreateNew). Raises TFileError for every other failure, as Commit does, and
  // when target is a folder, a link to one, or a link that loops.
  bool TryCommitNew(const std::filesystem::path& target);
  const std::filesystem::path& Target() const noexcept { return FTarget; }

  // For a batch that pays the disk's flushes per group of files (see TryNameNew): hands the bytes written so far to
  // the system without syncing them.
  void FlushToSystem();
  // Makes durable everything written to the file system that holds this file, this file's bytes among them, in one
  // call where the system has one (Linux: syncfs); cheaper than one sync per file when many files wait. 0 or an
  // errno value (ENOSYS where there is no such call: sync each file instead). Every other file on that file
  // system that was handed to the system before the call is durable after it too.
  int SyncFileSystem() noexcept;
  // The file system of the file: the same number for two files on one. 0 when it cannot be told.
  std::uint64_t FileSystemId() const noexcept;
  // Tells the stream that its bytes were made durable by SyncFileSystem after the last write (see FlushToSystem):
  // the naming that follows syncs no more.
  void MarkSynced();
  // As TryCommitNew, but the folder is not synced: the name is not durable until the caller syncs the folder
  // (SyncFolder), and the output may not count as done before. The bytes are synced first unless they were.
  bool TryNameNew(const std::filesystem::path& target);
  // True while the bytes are in a file without a name.
  bool Unnamed() const noexcept { return FHandle != NoHandle && FTemporary.empty(); }

private:
  static constexpr std::intptr_t NoHandle = -1;
  static constexpr std::size_t BufferSize = std::size_t{1} << 20;

  [[noreturn]] void Fail(const char* action, int error);
  void WriteOut(const std::byte* data, std::size_t size);
  void FlushBuffer();
  void CloseFile() noexcept;
  void SettleBackground();
  void RemoveTemporary() noexcept;
  void NameTemporary();
  void Publish(TPublishMode mode);
  bool PublishNew(bool syncFolder);

  std::filesystem::path FTarget;
  std::filesystem::path FReplaced;  // what a replacing save renames over: FTarget, or the file a link there leads to
  std::filesystem::path FTemporary; // empty while the file has no name
  std::intptr_t FHandle = NoHandle; // a descriptor; on Windows a HANDLE
  // Small writes gather here; large ones go straight to the file. Given back by FlushToSystem, so that outputs
  // waiting for their names hold none; taken again by a later small write.
  std::optional<TPooledBuffer<BufferSize>> FBuffer{std::in_place};
  std::size_t FUsed = 0;
  std::int64_t FWritten = 0;
  int FSlot = -1; // the signal handler's entry for FTemporary
  bool FCommitted = false;
  bool FSynced = false;                         // nothing written since the last Sync
  std::unique_ptr<TBackgroundSync> FBackground; // from the first checkpoint until the file is closed
};

// Removes from folder, once per process, the temporary files of streams that ended without their clean-up (a
// process killed, a power loss), and nothing else: not the files of live streams, of this process or another,
// nor a user's file. Best effort, silent. A program that writes into folder calls it before it relies on the
// folder holding only what it expects.
void RemoveLeftoverTemporaries(const std::filesystem::path& folder) noexcept;

// Makes the names in folder durable (fsync of the folder). 0 or an errno value; 0 where names need no sync of their
// own (Windows: every naming is written through).
int SyncFolder(const std::filesystem::path& folder) noexcept;

// A program that stops gracefully: while flag is set, the first SIGINT or SIGTERM (on Windows SIGINT, SIGBREAK or
// SIGTERM) only stores its number in *flag, and the process goes on; any later one removes the named temporary
// files and ends the process as without it. nullptr: every such signal ends the process again. Installs the
// handlers.
void DeferFirstStopSignal(std::atomic<int>* flag) noexcept;

// For tests: makes every TSafeFileStream created after it use a named temporary file, as on a file system without
// unnamed files (refuse true), or the system's choice again (false).
void RefuseUnnamedFilesForTests(bool refuse) noexcept;

} // namespace plat
