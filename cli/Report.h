// The batch's report: JSON Lines, one object per line. It is written ahead of the disk: before an output gets its
// name, a "naming" line with the name, the size and the XXH64 of the output is on disk, and the line of the
// outcome follows. So whenever the process dies, the report knows every output that may exist, and a resumed batch
// can tell an output of its own (same size, same XXH64) from someone else's file under that name. Each line also
// records the source as it was read (size, modification time, XXH64 of its bytes) and the tool's version: what
// `qv3 audit` checks again later, and what `qv3 undo` removes by.
#pragma once

#include "app/Update.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qv3 {

// The longest line a report may hold. Longer lines are no report's: ReadReport refuses the file.
inline constexpr std::size_t MaxReportLine = std::size_t{1} << 16;

// The words of a naming line's action and of the line `qv3 undo` writes before it removes an output.
inline constexpr const char* NamingAction = "naming";
inline constexpr const char* RemovedAction = "removed";

// One line of the report, without its line end: {"source": ..., "output": ..., "action": ..., "version": ...,
// "records": ..., "bytes_read": ..., "bytes_written": ..., "xxh64": ..., "source_size": ..., "source_mtime": ...,
// "source_xxh64": ..., "verified": ..., "tool": ..., "seconds": ..., "error": ...}. Values that do not apply are
// null; the checksums are 16 hexadecimal digits, the time is UTC to the nanosecond ("2027-01-03T02:02:52.5Z" style,
// nine digits). With action (NamingAction, RemovedAction), the line says that of result.Output instead of an
// outcome.
std::string ReportLine(const std::filesystem::path& source, const TUpdateResult& result, const char* action = nullptr);

// A time as the report writes it, and back (false unless text is exactly such a time).
std::string ReportTime(std::int64_t unixNanoseconds);
bool ParseReportTime(std::string_view text, std::int64_t& unixNanoseconds) noexcept;

// A line of a report: the result as the batch wrote it. A failed file's result carries its error; a naming
// line's result is that of the update whose output was about to get its name, its action told by the version.
struct TReportedFile {
  std::string Action;   // as written: one of the actions qv3 writes
  bool Naming = false;  // the line announced a name: the run stopped before the outcome, maybe before the name
  bool Removed = false; // `qv3 undo` was about to remove the output, or did
  std::uint64_t Line = 0;
  std::string Source; // UTF-8, as written
  TUpdateResult Result;
};

struct TReportContents {
  std::unordered_map<std::string, TReportedFile> Files; // by source (UTF-8, as written), the last line winning
  std::unordered_set<std::string> Outputs;              // every output named, or about to be, by the batch
  // By output (UTF-8, as written), in order of names: the last line that names the output, whatever its source.
  std::map<std::string, TReportedFile> ByOutput;
};

// Reads a report. A missing or empty file is an empty report. Refuses, with TFileError naming the file, what is
// not a report: anything but a regular file (a FIFO or a device is never opened for long enough to block), a line
// longer than MaxReportLine, a line that does not begin with "{" or holds a NUL byte (a data file, for example).
// A line that begins as a report line but does not parse is the end of a write cut short, and is passed over. A
// UTF-8 byte-order mark at the start is skipped. A line that parses is taken only as qv3 writes it, lines of
// earlier versions included: an action qv3 does not write, a count that is negative, fractional or out of its
// range, a checksum or time not in its form, a name holding a NUL, a done line without its output's name, size or
// checksum: each refuses the report, naming the line and the field.
TReportContents ReadReport(const std::string& file);

// True when the output of result is on disk as the batch wrote it: a regular file of the size and checksum the
// result gives (its XXH64, or the Adler-32 of a line of an earlier version).
bool OutputMatches(const TUpdateResult& result);

// Appends line and a line end to the report file, synced to disk before it returns; for `qv3 undo`.
void AppendSyncedReportLine(const std::string& file, const std::string& line);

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
  // Writes line, synced to disk when sync; raises TFileError when that fails.
  void Append(const std::string& line, bool sync, bool flush = true);

private:
  struct TCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::string FName;
  std::unique_ptr<std::FILE, TCloser> FFile;
  int FDescriptor = -1; // FFile's, for a sync from another thread
};

} // namespace qv3
