// The update batch: one data file after another, each read, checked, upgraded when old, and written to a new
// file beside it. No toolkit here: the windows reach it through two seams, the file chooser and the status memo.
#pragma once

#include "app/OutputName.h" // MakeUniqueFileName
#include "app/Update.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qv3 {

// The file dialog of a batch.
class TFileChooser {
public:
  virtual ~TFileChooser() = default;
  // Shows the dialog; True when the user confirmed a choice.
  virtual bool Execute() = 0;
  // The full paths chosen by the last confirmed Execute, in the dialog's order.
  virtual std::vector<std::filesystem::path> Files() const = 0;
};

// The status memo: one line per handled file.
class TStatusMemo {
public:
  virtual ~TStatusMemo() = default;
  virtual void Add(const std::string& line) = 0;
};

// What a batch does with a folder among its paths.
enum class TFolders {
  NotWalked, // a name like any other that is no data file: its "Unable to update" line (the dialog's names)
  Walked,    // the data files below it, in sorted order, outputs of this tool left out (files dropped on the window)
};

class TUpdateBatch {
public:
  // memo receives the status lines.
  explicit TUpdateBatch(TStatusMemo& memo) : FMemo(memo) {}

  // The Update command over the files the dialog gave or that were dropped onto the window, in their order; folders
  // tells what a folder among them gives. An error ends the batch and propagates; the lines of the files before it
  // stay.
  void Run(const std::vector<std::filesystem::path>& files, TFolders folders);

  // One file: load with the update threshold, write the result under a new name beside the source, add the
  // status line. The source is only read. The output is created exclusively: a file that appears under the chosen
  // name before the save is never replaced, the next number is taken instead. A failed save leaves no output.
  TUpdateResult UpdateFile(const std::filesystem::path& path);

private:
  TUpdateResult UpdateSource(const TSource& source);

  TStatusMemo& FMemo;
};

} // namespace qv3
