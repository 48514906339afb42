// `qv3 dump`: a data file's records as CSV or JSON, written record by record as the file is read.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace plat {
class TStream;
}

namespace qv3 {

// Raised when standard output fails: the run ends, and the failure is reported once, as the run finishes.
struct TOutputLost {};

// What `qv3 dump` writes for the data file in `in` (plain or compressed; name names it in messages), as CSV or
// JSON, written record by record as the file is read.
void DumpPacket(plat::TStream& in, std::string_view name, bool json, std::ostream& out);

// The same for FILE ("-": standard input); format is "csv" or "json".
void Dump(const std::string& file, const std::string& format, std::ostream& out);

} // namespace qv3
