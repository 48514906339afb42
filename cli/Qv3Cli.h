// qv3: the update batch and a data-file inspector for terminals and scripts.
#pragma once

#include <iosfwd>

namespace qv3 {

// Exit statuses of `qv3 update`.
inline constexpr int ExitAllUpdated = 0;
inline constexpr int ExitSomeNotRecognised = 1;
inline constexpr int ExitError = 2;

// Runs qv3 with its command line; normal output goes to out, errors to err. Returns the exit status.
int RunQv3(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace qv3
