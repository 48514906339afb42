// The update batch: one data file after another, each read, checked, upgraded when old, and written to a new
// file beside it. No toolkit here: the windows and the command line reach it through two seams.
#pragma once

#include "app/UpdateSteps.h"        // TVerifyError
#include "dataset/QVHeaderU.h"      // UpdateThresholdVersion
#include "dataset/QVStreamUpdate.h" // TUpdateAction
#include "platform/io/Classes.h"
#include "platform/io/SafeFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv3 {

// The file dialog of a batch.
class TFileChooser {
public:
  virtual ~TFileChooser() = default;
  // Shows the dialog; True when the user confirmed a choice.
  virtual bool Execute() = 0;
  // The full paths (UTF-8) chosen by the last confirmed Execute, in the dialog's order.
  virtual std::vector<std::string> Files() const = 0;
};

// The status memo: one line per handled file.
class TStatusMemo {
public:
  virtual ~TStatusMemo() = default;
  virtual void Add(const std::string& line) = 0;
};

// base + "-" + n + ".qv3" for the smallest n >= first under which no file exists (a folder does not count).
std::string MakeUniqueFileName(const std::string& base, std::int32_t first);

std::string UpdatedLine(const std::string& source, const std::string& output);
std::string NotRecognisedLine(const std::string& source);

// The word for an action in reports: "rebuilt", "copied", "not-recognised", "failed".
const char* ActionName(TUpdateAction action) noexcept;

// How the batch handles one file. The defaults are the window's behaviour.
struct TUpdateOptions {
  // Folder of the output; empty: beside the source. Created when missing. The output is named by the same rule
  // there: the source's name without its extension, "-n", ".qv3".
  std::string OutputFolder;
  // Read and classify the file, choose the output's name, write nothing.
  bool DryRun = false;
  // Read each output back from disk through the packet reader and compare it with what was written; a mismatch
  // removes the output and raises TVerifyError.
  bool Verify = false;
  // Also take sources written by the compressed save (a zlib stream of the packet); outputs are plain.
  bool CompressedSources = false;
  // A test seam: called with the output's path between the write and the read-back of a verified update.
  std::function<void(const std::string&)> AfterWrite;
};

// Why a file was not recognised.
enum class TNotRecognised {
  None,             // it was
  NoSuchFile,       // nothing under the path (TUpdateResult::WhyDetail may give the system's reason)
  Folder,           // a folder, not a file
  NoHeader,         // a data packet without the parameter "QV"
  NotAHeader,       // "QV" holds no 119-byte header record
  ForeignSignature, // a header record of another maker's signature
};

// What happened to one file, from its reading to its report.
struct TUpdateResult {
  bool Updated = false; // False: no file under the path, or no valid header
  TNotRecognised Why = TNotRecognised::None;
  std::string WhyDetail; // with NoSuchFile: the system's reason when it is not simply that nothing is there
  TUpdateAction Action = TUpdateAction::NotRecognised;
  std::int32_t VersionNo = 0;     // the header's version; 0 when there is no header
  std::int64_t Records = 0;       // records written (or that would be, on a dry run)
  std::uint64_t BytesRead = 0;    // size of the source
  std::uint64_t BytesWritten = 0; // size of the output; 0 on a dry run
  std::uint32_t Adler32 = 0;      // Adler-32 of the output's bytes
  std::string Output;             // the file written, when Updated; on a dry run, the name it would get
  double Seconds = 0;             // time taken, for reports
  std::string Error;              // set by callers that go on after an error: the file failed
};

// One file, as TUpdateBatch::UpdateFile handles it, without a status line. Streamed: memory does not grow with
// the file. Safe to call on several threads at once for different files: nothing is shared.
TUpdateResult UpdateDataFile(const std::string& path, const TUpdateOptions& options = {});

// Why a file was not recognised, in a few words to follow its name ("no such file", "a folder", ...); empty when
// it was recognised.
std::string NotRecognisedReason(const TUpdateResult& result);

// The message of an error that ended the update of source, naming source once: an error of the packet reader, or
// one about the source file itself, names it already; any other (about the output, a record, memory) gets
// "cannot update "source": " in front.
std::string UpdateErrorMessage(const std::string& source, const std::exception& error);

// The first half of UpdateDataFile: the file read, checked, and written to an output that has no name yet (synced
// to disk), so that several files can be prepared at once and named one after the other in their order. Safe to
// call on several threads at once for different files.
struct TPreparedUpdate {
  TUpdateResult Result;                        // Output is empty until NameOutput
  std::string Base;                            // of the output's name
  std::unique_ptr<plat::TSafeFileStream> File; // the unnamed output; null when not recognised or on a dry run
  std::optional<std::uint64_t> Digest;         // of the values written, for VerifyOutput
};
TPreparedUpdate PrepareUpdate(const std::string& path, const TUpdateOptions& options = {});

// The second half: gives a recognised file's output the name MakeUniqueFileName(base, 1) gives at this moment,
// then verifies it when asked. A name that someone takes between the test and the naming moves the output to the
// next free number; the file is not read again. beforeNaming, when set, is called with each name about to be
// given (in Result.Output), before it is given. On a dry run, only sets the name the output would get.
void NameOutput(TPreparedUpdate& prepared, const TUpdateOptions& options,
                const std::function<void(const TUpdateResult&)>& beforeNaming = {});

// The status line of a handled file: UpdatedLine or NotRecognisedLine. On a dry run, what would happen instead.
std::string StatusLine(const std::string& source, const TUpdateResult& result, bool dryRun = false);

class TUpdateBatch {
public:
  // memo receives the status lines; owner is kept for the windows, which pass their form.
  TUpdateBatch(plat::TComponent* owner, TStatusMemo& memo) : FOwner(owner), FMemo(memo) {}

  // The Update command: asks chooser for files and updates each in turn. Returns at once when the user cancels.
  // An error ends the batch and propagates; the lines of the files before it stay.
  void Run(TFileChooser& chooser);
  // The same batch over files handed over without the dialog (dropped onto the window), in their order; a folder
  // among them gives the data files below it, in sorted order, outputs of this tool left out.
  void Run(const std::vector<std::string>& files);

  // One file: load with the update threshold, write the result under a new name beside the source, add the
  // status line. The source is only read. The output is created exclusively: a file that appears under the chosen
  // name before the save is never replaced, the next number is taken instead. A failed save leaves no output.
  // options change where the output goes and what else is done (see TUpdateOptions); the window uses the
  // defaults.
  TUpdateResult UpdateFile(const std::string& path, const TUpdateOptions& options = {});

private:
  [[maybe_unused]] plat::TComponent* FOwner; // the streamed update keeps no dataset to own
  TStatusMemo& FMemo;
};

} // namespace qv3
