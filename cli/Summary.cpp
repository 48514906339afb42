/*
 * Turns the outcomes of a batch into text for a person to read. Add tallies one result at a time;
 * Write works out on a copy of the tally what was left undone, and SummaryLine and FormatDuration
 * put the counts and the elapsed time into words. NotRecognisedMessage stands apart: it needs no
 * counts and builds its line from a single result.
 */
#include "cli/Summary.h"

#include "platform/runtime/Errors.h"

#include <cmath>
#include <cstdio>
#include <ostream>

namespace qv3 {

std::string FormatDuration(double seconds) {
  // The negated test also catches NaN, which seconds < 0 would let through to the rounding below.
  if (!(seconds >= 0)) seconds = 0;
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.1f s", seconds);
    return text;
  }
  // Rounded before it is split, so 119.6 becomes 120 and reads "2 min 00 s", not "1 min 60 s".
  const auto whole = static_cast<std::uint64_t>(std::llround(seconds));
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%u min %02u s", static_cast<unsigned>(whole / 60),
                  static_cast<unsigned>(whole % 60));
    return text;
  }
  std::snprintf(text, sizeof text, "%llu h %02u min", static_cast<unsigned long long>(whole / 3600),
                static_cast<unsigned>(whole / 60 % 60));
  return text;
}

std::string SummaryLine(const TBatchCounts& counts, double seconds, bool dryRun) {
  const auto n = [](std::uint64_t value) { return std::to_string(value); };
  std::string line = "qv3: " + n(counts.Total()) + (counts.Total() == 1 ? " file" : " files") + " in " +
                     FormatDuration(seconds) + ": " + n(counts.Updated) +
                     (dryRun ? " would be updated, " : " updated, ") + n(counts.NotRecognised) + " not recognised, " +
                     n(counts.Skipped) + " skipped, " + n(counts.Failed) + " failed";
  if (counts.NotHandled) line += ", " + n(counts.NotHandled) + " not handled";
  return line;
}

void TBatchSummary::Add(const TUpdateResult& result, bool failed) noexcept {
  // An error outranks the rest: Updated is not looked at once the file has failed.
  if (failed)
    ++FCounts.Failed;
  else if (result.Updated)
    ++FCounts.Updated;
  else
    ++FCounts.NotRecognised;
}

void TBatchSummary::Write(std::ostream& err, std::uint64_t total, bool quiet, bool dryRun) const {
  TBatchCounts counts = FCounts;
  const std::uint64_t handled = counts.Updated + counts.NotRecognised + counts.Failed;
  // Skipped files are not in total, so they are not in handled either. With total 5, 3 updated and
  // 1 failed, 1 is left; the test keeps the unsigned difference from wrapping.
  counts.NotHandled = total > handled ? total - handled : 0;
  // Total() includes skipped files, so one file handled and one skipped still get a summary.
  if (quiet || counts.Total() <= 1) return;
  const double seconds = std::chrono::duration<double>(TClock::now() - FStart).count();
  err << SummaryLine(counts, seconds, dryRun) << '\n' << std::flush;
}

std::string NotRecognisedMessage(const std::filesystem::path& source, const TUpdateResult& result, bool recursive) {
  if (result.Updated) return {};
  std::string reason = NotRecognisedReason(result);
  if (reason.empty()) reason = "not recognised";
  std::string line = "qv3: \"" + plat::EscapeControlBytes(plat::PathToUtf8(source)) + "\": " + reason;
  if (result.Why == TNotRecognised::Folder && !recursive) line += " (-r takes the data files in it)";
  return line;
}

} // namespace qv3
