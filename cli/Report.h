// The batch's report: JSON Lines, one object per line. It is written ahead of the disk: before an output gets its
// name, a "naming" line with the name, the size and the Adler-32 of the output is on disk, and the line of the
// outcome follows. So whenever the process dies, the report knows every output that may exist, and a resumed batch
// can tell an output of its own (same size, same Adler-32) from someone else's file under that name.
#pragma once

#include "app/Update.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qv3 {

// The longest line a report may hold. Longer lines are no report's: ReadReport refuses the file.
inline constexpr std::size_t MaxReportLine = std::size_t{1} << 16;

// The word of a naming line's action.
inline constexpr const char* NamingAction = "naming";

// One line of the report, without its line end: {"source": ..., "output": ..., "action": ..., "version": ...,
// "records": ..., "bytes_read": ..., "bytes_written": ..., "adler32": ..., "seconds": ..., "error": ...}. Values
// that do not apply are null. With naming, the line says that result.Output is about to be given to the output.
std::string ReportLine(const std::filesystem::path& source, const TUpdateResult& result, bool naming = false);

// The last line of a source in a report: the result as the batch wrote it. A failed file's result carries its
// error; a naming line's result is that of the update whose output was about to get its name, its action told by
// the version.
struct TReportedFile {
  bool Naming = false; // the line announced a name: the run stopped before the outcome, maybe before the name
  TUpdateResult Result;
};

struct TReportContents {
  std::unordered_map<std::string, TReportedFile> Files; // by source (UTF-8, as written), the last line winning
  std::unordered_set<std::string> Outputs;              // every output named, or about to be, by the batch
};

// Reads a report. A missing or empty file is an empty report. Refuses, with TFileError naming the file, what is
// not a report: anything but a regular file (a FIFO or a device is never opened for long enough to block), a line
// longer than MaxReportLine, a line that does not begin with "{" or holds a NUL byte (a data file, for example).
// A line that begins as a report line but does not parse is the end of a write cut short, and is passed over. A
// UTF-8 byte-order mark at the start is skipped.
TReportContents ReadReport(const std::string& file);

// True when the output of result is on disk as the batch wrote it: a regular file of the size and Adler-32 the
// result gives.
bool OutputMatches(const TUpdateResult& result);

class TReportWriter {
public:
  // Opens file to append to it (creating it when missing), after ReadReport has accepted what it holds. A report
  // whose last line was cut short gets a line end first, so the next entry starts on a line of its own. Raises
  // TFileError naming the file.
  explicit TReportWriter(const std::string& file);
  // Writes the naming line of result.Output and syncs it to disk: it must outlast the output's name, a power loss
  // included. Raises TFileError when that fails. Without sync, the line is kept as Write keeps it, and the output
  // may not be named before a Sync.
  void WriteNaming(const std::filesystem::path& source, const TUpdateResult& result, bool sync = true);
  // Syncs to disk every line handed to the system so far. Raises TFileError when that fails. May run on another
  // thread than the one that writes the lines.
  void Sync();
  // Writes the outcome's line and hands it to the system (without flush: keeps it until the next line that is
  // handed to the system, or Flush); raises TFileError when that fails.
  void Write(const std::filesystem::path& source, const TUpdateResult& result, bool flush = true);
  // Hands every line written so far to the system. Raises TFileError when that fails.
  void Flush();

private:
  void Append(const std::string& line, bool sync, bool flush = true);

  struct TCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::string FName;
  std::unique_ptr<std::FILE, TCloser> FFile;
  int FDescriptor = -1; // FFile's, for a sync from another thread
};

} // namespace qv3
