// The update batch: one data file after another, each read, checked, upgraded when old, and written to a new
// file beside it. No toolkit here: the windows and the command line reach it through two seams.
#pragma once

#include "platform/Classes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qv3 {

// Files whose header version is below this are rebuilt on load.
inline constexpr std::int32_t UpdateThresholdVersion = 3531;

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

struct TUpdateResult {
  bool Updated = false; // False: no file under the path, or no valid header
  std::string Output;   // the file written, when Updated
};

class TUpdateBatch {
public:
  // memo receives the status lines; owner is kept for the windows, which pass their form.
  TUpdateBatch(plat::TComponent* owner, TStatusMemo& memo) : FOwner(owner), FMemo(memo) {}

  // The Update command: asks chooser for files and updates each in turn. Returns at once when the user cancels.
  // An error ends the batch and propagates; the lines of the files before it stay.
  void Run(TFileChooser& chooser);

  // One file: load with the update threshold, write the result under a new name beside the source, add the
  // status line. The source is only read. The output is created exclusively: a file that appears under the chosen
  // name before the save is never replaced, the next number is taken instead. A failed save leaves no output.
  TUpdateResult UpdateFile(const std::string& path);

private:
  [[maybe_unused]] plat::TComponent* FOwner; // the streamed update keeps no dataset to own
  TStatusMemo& FMemo;
};

} // namespace qv3
