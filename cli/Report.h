// The batch's report: JSON Lines, one object per handled file, written and flushed file by file so that an
// interrupted batch leaves a true report; and the reading of such a report to resume a batch.
#pragma once

#include "app/MainF.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qv3 {

struct TReportEntry {
  std::string Source;
  TUpdateResult Result; // Action is Failed when Error is set
  double Seconds = 0;
  std::string Error;
};

// One line of the report, without its line end: {"source": ..., "output": ..., "action": ..., "version": ...,
// "records": ..., "bytes_read": ..., "bytes_written": ..., "seconds": ..., "error": ...}. Values that do not
// apply are null.
std::string ReportLine(const TReportEntry& entry);

// What a report says: the action of each source (the last line of a source winning) and the outputs written.
struct TReportContents {
  std::unordered_map<std::string, TUpdateAction> Actions;
  std::unordered_set<std::string> Outputs;
};

// Reads a report. Lines that do not parse (the end of an interrupted write) are passed over. A missing file is an
// empty report; one that cannot be read raises TFileError.
TReportContents ReadReport(const std::string& file);

// True for the actions a resumed batch need not repeat: every one but a failure.
inline bool IsDone(TUpdateAction action) noexcept { return action != TUpdateAction::Failed; }

class TReportWriter {
public:
  // Opens file to append to it (creating it when missing). A report whose last line was cut short gets a line
  // end first, so the next entry starts on a line of its own. Raises TFileError naming the file.
  explicit TReportWriter(const std::string& file);
  // Writes one entry as one line and flushes it to the system; raises TFileError when that fails.
  void Write(const TReportEntry& entry);

private:
  struct TCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::string FName;
  std::unique_ptr<std::FILE, TCloser> FFile;
};

} // namespace qv3
