// qv3: the update batch and a data-file inspector for terminals and scripts.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace plat {
class TStream;
}

namespace qv3 {

// Exit statuses of `qv3 update`.
inline constexpr int ExitAllUpdated = 0;
inline constexpr int ExitSomeNotRecognised = 1;
inline constexpr int ExitError = 2;

// Ways for tests to reach inside a run.
struct TQv3Seams {
  // Called with an output's path between its write and its read-back by `update --verify`.
  std::function<void(const std::string&)> AfterWrite;
  // Called by `update` at each step of naming an output, with the step's name and the output's path:
  // "before-naming" (its naming line is in the report), "after-naming", "after-report" (its outcome's line too).
  std::function<void(const char* step, const std::string& output)> BatchStep;
};

// Runs qv3 with its command line; normal output goes to out, errors to err. Returns the exit status.
int RunQv3(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const TQv3Seams& seams = {});

// What `qv3 dump` writes for the data file in `in` (plain or compressed; name names it in messages), as CSV or
// JSON, written record by record as the file is read.
void DumpPacket(plat::TStream& in, std::string_view name, bool json, std::ostream& out);

} // namespace qv3
