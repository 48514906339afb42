// `qv3 dump`: data files' records as CSV, TSV, JSON or JSON Lines, written record by record as the files are read.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {
class TStream;
}
namespace CLI {
class App;
}

namespace qv3 {

// What dump writes the records as.
enum class TDumpFormat : std::uint8_t {
  Csv,   // RFC 4180: a header line of the field names, then a line for each record, each line ended by CRLF
  Tsv,   // a header line, then a line for each record, values between tabs, tab, line ends and \ escaped, LF ends
  Json,  // an array of objects, one for each record, on a line of its own
  Jsonl, // an object for each record, each on a line of its own (JSON Lines)
};
// Each format by the name --format takes, in the order help lists them.
inline constexpr std::array<std::pair<std::string_view, TDumpFormat>, 4> DumpFormats = {{
    {"csv", TDumpFormat::Csv},
    {"tsv", TDumpFormat::Tsv},
    {"json", TDumpFormat::Json},
    {"jsonl", TDumpFormat::Jsonl},
}};

// What dump shows and how.
struct TDumpOptions {
  TDumpFormat Format = TDumpFormat::Csv;
  // The fields shown, by name, in this order; every field, in the file's order, when empty. A name no field has
  // is an error.
  std::vector<std::string> Columns = {};
  // Records passed over first, then the most shown (all when unset); counted over the files together, deleted
  // records not counted. Once the last is shown, the files are read no further.
  std::uint64_t Offset = 0;
  std::optional<std::uint64_t> Limit = {};
  // CSV and TSV: what stands for a value that is null (CSV: nothing; TSV: \N when unset).
  std::optional<std::string> Null = {};
  bool Header = true; // CSV and TSV: the line of field names first
  // JSON: the values of 64-bit integer fields as strings, so that readers that hold numbers as doubles keep
  // every digit.
  bool Int64AsString = false;
  // A file damaged inside its records or after them: the records before the damaged one are shown whole, the
  // output is ended as its format ends, and a TDataPacketError names the record (or the trailer, or the
  // checksum) and the reader's complaint. Without it, nothing is taken back: the output stops wherever the
  // damage was found, or earlier (it goes out in blocks).
  bool Salvage = false;
};

// The options that only some formats take, and the values that no format can write, are refused with a message
// for the user; nullopt when options hold together.
std::optional<std::string> CheckDumpOptions(const TDumpOptions& options);

// Raised when standard output fails: the run ends, and the failure is reported once, as the run finishes.
struct TOutputLost {};

// What `qv3 dump` writes for the data file in `in` (plain or compressed; name names it in messages), written
// record by record as the file is read.
void DumpPacket(plat::TStream& in, std::string_view name, const TDumpOptions& options, std::ostream& out);
inline void DumpPacket(plat::TStream& in, std::string_view name, TDumpFormat format, std::ostream& out) {
  DumpPacket(in, name, TDumpOptions{.Format = format}, out);
}

// The same for FILEs ("-": standard input) one after the other, as one dump: CSV and TSV with one header, which
// needs the fields shown to agree in name and type from file to file (an error names the file where they do not);
// JSON and JSON Lines with each record as {"file": FILE, "record": {...}} when there are several files. Stops at
// the first file that fails.
void Dump(const std::vector<std::string>& files, const TDumpOptions& options, std::ostream& out);
inline void Dump(const std::string& file, TDumpFormat format, std::ostream& out) {
  Dump(std::vector<std::string>{file}, TDumpOptions{.Format = format}, out);
}

// `qv3 dump` on the command line: what it is given, its options, and the run.
struct TDumpCommand {
  std::vector<std::string> Files;
  TDumpOptions Options;
};
CLI::App* AddDumpCommand(CLI::App& app, TDumpCommand& command);
// Dumps command's files to out; a failure is reported on err. Returns the exit status; raises TOutputLost when out
// fails.
int RunDump(const TDumpCommand& command, std::ostream& out, std::ostream& err);

} // namespace qv3
