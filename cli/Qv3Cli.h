// qv3: the update batch and a data-file inspector for terminals and scripts.
#pragma once

#include "cli/ExitCodes.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

namespace qv3 {

// Ways for tests to reach inside a run.
struct TQv3Seams {
  // Called with an output's path between its write and its read-back by `update --verify`.
  std::function<void(const std::filesystem::path&)> AfterWrite;
  // Called by `update` at each step of naming an output, with the step's name and the output's path:
  // "before-naming" (its naming line is in the report), "after-naming", "after-report" (its outcome's line too).
  std::function<void(const char* step, const std::filesystem::path& output)> BatchStep;
};

// Runs qv3 with its command line; normal output goes to out, errors to err. Returns the exit status.
int RunQv3(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const TQv3Seams& seams = {});

} // namespace qv3
