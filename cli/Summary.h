// What `qv3 update` says about a batch as a whole, on standard error once it ends: the counts of its outcomes and
// the time it took; and why each file that was not recognised was not.
#pragma once

#include "app/Update.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace qv3 {

struct TBatchCounts {
  std::uint64_t Updated = 0;
  std::uint64_t NotRecognised = 0;
  std::uint64_t Skipped = 0; // done by an earlier run (--resume)
  std::uint64_t Failed = 0;
  std::uint64_t NotHandled = 0; // left when an error ended the batch
  std::uint64_t Total() const noexcept { return Updated + NotRecognised + Skipped + Failed + NotHandled; }
};

// "12.3 s", "4 min 05 s", "2 h 03 min": a duration as a person reads it.
std::string FormatDuration(double seconds);

// The summary: "qv3: 5 files in 1.20 s: 3 updated, 1 not recognised, 0 skipped, 1 failed" (and ", 2 not handled"
// when an error ended the batch early). dryRun says "would be updated" instead.
std::string SummaryLine(const TBatchCounts& counts, double seconds, bool dryRun);

// Counts a batch's outcomes from the moment it is made and writes the summary at the end.
class TBatchSummary {
public:
  using TClock = std::chrono::steady_clock;

  // Files that an earlier run did (and that this run skips).
  void Skipped(std::uint64_t files) noexcept { FCounts.Skipped += files; }
  // One file's outcome: updated or not recognised, or failed with an error.
  void Add(const TUpdateResult& result, bool failed) noexcept;

  // Writes the summary on err unless quiet, when the batch had more than one file: total is the number of files
  // the batch was to handle (the skipped ones not among them); those without an outcome were not handled.
  void Write(std::ostream& err, std::uint64_t total, bool quiet, bool dryRun) const;

private:
  TBatchCounts FCounts;
  TClock::time_point FStart = TClock::now();
};

// The line on standard error that says why source was not recognised ("qv3: "source": no such file"), with a hint
// for a folder named without recursive. Empty when result was recognised.
std::string NotRecognisedMessage(const std::filesystem::path& source, const TUpdateResult& result, bool recursive);

} // namespace qv3
