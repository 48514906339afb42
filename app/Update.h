// The update of one data file, from its path to its named output: read, checked, upgraded when old, written to an
// output without a name, then named. The window's batch and `qv3 update` both run every file through here.
#pragma once

#include "dataset/QVHeaderU.h"      // UpdateThresholdVersion
#include "dataset/QVStreamUpdate.h" // TUpdateAction, TStreamUpdateResult
#include "platform/io/SafeFile.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv3 {

// One file to update, with what is known of it before it is read.
struct TSource {
  std::filesystem::path Path;         // as given, or the given folder joined with the names below it
  std::filesystem::path OutputFolder; // where its output goes; empty: beside the source. Created when missing.
  std::uint64_t Size = 0;             // bytes, asked once when the source was found; 0 when not a file
  std::string Error;                  // set when the entry cannot be handled (a folder that cannot be read)
  std::size_t Arg = 0;                // the argument of the batch that gave it (its index among the names given)
};

// The source at path, beside which its output goes, with its size asked.
TSource SourceAt(const std::filesystem::path& path);

// How a file is handled beyond where its output goes. The defaults are the window's behaviour.
struct TUpdateOptions {
  // Read and classify the file, choose the output's name, write nothing.
  bool DryRun = false;
  // Read each output back from disk through the packet reader and compare it with what was written; a mismatch
  // removes the output and raises TVerifyError.
  bool Verify = false;
  // Also take sources written by the compressed save (a zlib stream of the packet); outputs are plain.
  bool CompressedSources = false;
  // A test seam: called with the output's path between the write and the read-back of a verified update.
  std::function<void(const std::filesystem::path&)> AfterWrite;
  // A test seam: called with the source's path once it has been read to its end, before it is looked at again to
  // see whether it changed meanwhile.
  std::function<void(const std::filesystem::path&)> AfterRead;
  // An output smaller than SyncDeferredBelow bytes is handed to the system unsynced by PrepareUpdate: the caller
  // makes it durable before it is named (several at once, see TSafeFileStream::SyncFileSystem). 0: every output is
  // synced by PrepareUpdate.
  std::uint64_t SyncDeferredBelow = 0;
  // When set, asked before each write of an output: true stops the update being prepared, which raises
  // TUpdateStopped, and the output goes without a name.
  std::function<bool()> Stop;
};

// Raised by PrepareUpdate when TUpdateOptions::Stop asked it to stop.
class TUpdateStopped : public std::runtime_error {
public:
  TUpdateStopped() : std::runtime_error("stopped") {}
};

// What a file was when it was looked at: enough to tell, later, whether it is still the same file with the same
// bytes.
struct TFileStamp {
  bool Known = false;                 // false: the file could not be looked at
  std::uint64_t Size = 0;             // bytes
  std::int64_t ModifiedNs = 0;        // modification time, nanoseconds since 1970-01-01 UTC
  std::uint64_t Device = 0, Node = 0; // which file it is, where the system says so (0 otherwise)
  std::int64_t ChangedNs = 0;         // the time of its last change of any kind, where the system keeps one
  // What is under the path: regular, a folder, another kind (a pipe, a device); not_found when it could not be
  // looked at.
  std::filesystem::file_type Type = std::filesystem::file_type::not_found;
  bool operator==(const TFileStamp&) const = default;
};

// The stamp of the file under path (links followed); Known false when there is none.
TFileStamp StampOf(const std::filesystem::path& path);

// Why a file was not recognised.
enum class TNotRecognised {
  None,             // it was
  NoSuchFile,       // nothing under the path (TUpdateResult::WhyDetail may give the system's reason)
  Folder,           // a folder, not a file
  NoHeader,         // a data packet without the parameter "QV"
  NotAHeader,       // "QV" holds no 119-byte header record
  ForeignSignature, // a header record of another maker's signature
};

// What happened to one file, from its reading to its report: the streamed update's own result and what the batch
// adds around it. A report read back gives the same.
struct TUpdateResult {
  // Action, header version, records and bytes written (0 on a dry run), the digest of the values with Verify.
  TStreamUpdateResult Stream;
  bool Updated = false; // False: no file under the path, or no valid header
  TNotRecognised Why = TNotRecognised::None;
  std::string WhyDetail;       // with NoSuchFile: the system's reason when it is not simply that nothing is there
  std::uint64_t BytesRead = 0; // size of the source
  std::uint64_t Checksum = 0;  // XXH64 of the output's bytes
  // Read back from a report written before outputs had their XXH64: the Adler-32 that report gives instead.
  std::optional<std::uint32_t> Adler32;
  // The source as it was read: size and time when the update began, the XXH64 of its bytes (SourceHashed) as
  // read; a source whose stamp changed while it was read fails.
  TFileStamp SourceStamp;
  std::uint64_t SourceChecksum = 0;
  bool SourceHashed = false;
  bool Verified = false;        // the output was read back and matched what was written
  std::filesystem::path Output; // the file written, when Updated; on a dry run, the name it would get
  double Seconds = 0;           // time taken, for reports
  std::string Error;            // set by callers that go on after an error: the file failed
};

// The first half of an update: the file read, checked, and written to an output that has no name yet (synced to
// disk), so that several files can be prepared at once and named one after the other in their order.
struct TPreparedUpdate {
  TUpdateResult Result;                        // Output is empty until NameOutput
  std::filesystem::path Base;                  // of the output's name
  std::unique_ptr<plat::TSafeFileStream> File; // the unnamed output; null when not recognised or on a dry run
  bool Synced = false;                         // File's bytes are on disk; else only handed to the system
};
// Safe to call on several threads at once for different files: nothing is shared.
TPreparedUpdate PrepareUpdate(const TSource& source, const TUpdateOptions& options = {});

// The second half: gives a recognised file's output the name MakeUniqueFileName(base, 1) gives at this moment,
// then verifies it when asked. A name that someone takes between the test and the naming moves the output to the
// next free number; the file is not read again. beforeNaming, when set, is called with each name about to be
// given (in Result.Output), before it is given. On a dry run, only sets the name the output would get.
void NameOutput(TPreparedUpdate& prepared, const TUpdateOptions& options,
                const std::function<void(const TUpdateResult&)>& beforeNaming = {});

// Both halves, one file after the other. Streamed: memory does not grow with the file.
TUpdateResult UpdateDataFile(const TSource& source, const TUpdateOptions& options = {});

// The two status lines: "\"<source>\" updated to \"<output>\"" and "Unable to update \"<source>\"".
std::string UpdatedLine(const std::filesystem::path& source, const std::filesystem::path& output);
std::string NotRecognisedLine(const std::filesystem::path& source);
// The status line of a handled file: UpdatedLine or NotRecognisedLine. On a dry run, what would happen instead.
std::string StatusLine(const std::filesystem::path& source, const TUpdateResult& result, bool dryRun = false);

// The word for an action in reports: "rebuilt", "copied", "not-recognised", "failed".
const char* ActionName(TUpdateAction action) noexcept;

// Why a file was not recognised, in a few words to follow its name ("no such file", "a folder", ...); empty when
// it was recognised.
std::string NotRecognisedReason(const TUpdateResult& result);

// The message of an error that ended the update of source, naming source once: an error of the packet reader, or
// one about the source file itself, names it already; any other (about the output, a record, memory) gets
// "cannot update "source": " in front.
std::string UpdateErrorMessage(const std::filesystem::path& source, const std::exception& error);

} // namespace qv3
