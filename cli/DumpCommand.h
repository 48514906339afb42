// `qv3 dump`: a data file's records as CSV or JSON, written record by record as the file is read.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace plat {
class TStream;
}

namespace qv3 {

// What dump writes the records as.
enum class TDumpFormat : std::uint8_t {
  Csv,  // a header line of the field names, then a line for each record, each line ended by CRLF
  Json, // an array of objects, one for each record, on a line of its own
};
// Each format by the name --format takes, in the order help lists them.
inline constexpr std::array<std::pair<std::string_view, TDumpFormat>, 2> DumpFormats = {{
    {"csv", TDumpFormat::Csv},
    {"json", TDumpFormat::Json},
}};

// Raised when standard output fails: the run ends, and the failure is reported once, as the run finishes.
struct TOutputLost {};

// What `qv3 dump` writes for the data file in `in` (plain or compressed; name names it in messages), in format,
// written record by record as the file is read.
void DumpPacket(plat::TStream& in, std::string_view name, TDumpFormat format, std::ostream& out);

// The same for FILE ("-": standard input).
void Dump(const std::string& file, TDumpFormat format, std::ostream& out);

} // namespace qv3
