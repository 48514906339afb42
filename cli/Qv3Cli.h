// qv3: the update batch and a data-file inspector for terminals and scripts.
#pragma once

#include <iosfwd>
#include <string_view>

namespace plat {
class TStream;
}

namespace qv3 {

// Exit statuses of `qv3 update`.
inline constexpr int ExitAllUpdated = 0;
inline constexpr int ExitSomeNotRecognised = 1;
inline constexpr int ExitError = 2;

// Runs qv3 with its command line; normal output goes to out, errors to err. Returns the exit status.
int RunQv3(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// What `qv3 dump` writes for the data file in `in` (plain or compressed; name names it in messages), as CSV or
// JSON, written record by record as the file is read.
void DumpPacket(plat::TStream& in, std::string_view name, bool json, std::ostream& out);

} // namespace qv3
