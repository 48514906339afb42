// The temporary files behind TSafeFileStream: the registry of named ones that a clean-up signal removes, their names
// with a check, the system calls that create and name them, and the removal of those a killed run left behind.
// Internal to platform/io. Failures come back as errno values, Windows errors mapped to the nearest one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#ifndef _WIN32
#include <signal.h>
#endif

namespace plat::tempfile {

// Hands "Cannot remove temporary file "<file>": <reason>" to the report SetCleanupFailureReport installed, if any.
void ReportCleanupFailure(const std::filesystem::path& file, int error) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// The registry: named temporary files that SIGINT, SIGTERM and SIGHUP remove before the process ends.

// Registers path and returns its slot, or -1 when the path is too long or no memory is left for more slots: the file
// is then still removed on errors, not on signals. There are as many slots as files registered at once. Installs the
// signal handlers the first time.
int RegisterTemporary(const std::filesystem::path& path) noexcept;
// Takes the file in slot out of the registry, if it is in it, and sets slot to -1.
void ForgetTemporary(int& slot) noexcept;

// See plat::DeferFirstStopSignal: while flag is set, the first SIGINT or SIGTERM (Windows: also SIGBREAK) only
// stores its number there; the next one removes the registered files and ends the process. Installs the handlers.
void DeferFirstStopSignal(std::atomic<int>* flag) noexcept;

// Holds back the clean-up signals while a temporary file is created and registered, so that none can end the
// process between the two.
class TCleanupSignalsHeld {
public:
  TCleanupSignalsHeld();
  ~TCleanupSignalsHeld();
  TCleanupSignalsHeld(const TCleanupSignalsHeld&) = delete;
  TCleanupSignalsHeld& operator=(const TCleanupSignalsHeld&) = delete;

#ifndef _WIN32
private:
  sigset_t FPrevious;
#endif
};

// ---------------------------------------------------------------------------------------------------------------
// Names

// A new temporary name in target's folder, exactly as long as target's name, with a check that IsTemporaryName
// recognises.
std::filesystem::path TemporaryName(const std::filesystem::path& target);
// True when name (a file name without its folder) is one that TemporaryName gives.
bool IsTemporaryName(const std::filesystem::path::string_type& name);

// ---------------------------------------------------------------------------------------------------------------
// System calls

// 0 or an errno value.
int RemoveFile(const std::filesystem::path& path) noexcept;
// Creates path for writing only when nothing exists under it, marked as held by a live stream for as long as it is
// open (locked; on Windows, shared with nobody but for its removal). The handle, or -1 with error set; EEXIST also
// when a sweep of another process removed the file before it was locked.
std::intptr_t CreateExclusive(const std::filesystem::path& path, int& error);
#ifndef _WIN32
// A file without a name in folder, for writing; -1 with error 0 when the file system cannot make one (or the tests
// refuse it, see RefuseUnnamedFilesForTests), -1 with error set when it fails otherwise.
std::intptr_t CreateUnnamed(const std::filesystem::path& folder, int& error);
// Gives the unnamed file behind fd the name path; refuses an existing name with EEXIST. 0 or an errno value.
int LinkUnnamed(int fd, const std::filesystem::path& path) noexcept;
#endif

// ---------------------------------------------------------------------------------------------------------------
// Leftovers

// Removes, once per process and folder, the temporary files left there by runs that ended before their clean-up.
// Best effort: a file that cannot be removed is left as it is, without a word, since it is no business of this save.
void RemoveStaleTemporaries(const std::filesystem::path& folder) noexcept;

} // namespace plat::tempfile
