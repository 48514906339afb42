// Sample data for benchmarks and manual trials: a client dataset with a mixed schema filled with pseudo-random
// records. The same record count and seed give the same records, byte for byte, on every platform and library.
#pragma once

#include <cstdint>
#include <filesystem>

namespace plat {
class TClientDataSet;
class TFieldDefs;
} // namespace plat

namespace qv3::bench {

// Most records a sample can hold: ID is an ftInteger numbered from 1.
inline constexpr std::uint64_t MaxSampleRecords = 2147483647;

// The sample schema:
//   ID ftInteger (1, 2, 3, ...; never null)     Code ftString(20)        Amount ftFloat
//   Price ftCurrency                             Big ftLargeint           Flag ftBoolean
//   Stamp ftDateTime                             Name ftWideString(40): Latin, Greek, Cyrillic, CJK, emoji
//   Notes ftMemo: UTF-8 text, at most 2,000 bytes, mostly short                Data ftBlob: at most 512 bytes
// Every column but ID is null in 5 to 10 % of the records.
void DefineSampleFields(plat::TFieldDefs& defs);

// Appends records records to dataSet, numbering IDs from 1. Raises what the dataset raises.
// REQUIRES: dataSet is open in browse state on the sample schema; records <= MaxSampleRecords.
void AppendSampleRecords(plat::TClientDataSet& dataSet, std::uint64_t records, std::uint64_t seed);

// What the file carries in its "QV" parameter.
enum class THeaderKind { Valid, None, BadSignature };

struct TSampleFileOptions {
  THeaderKind Header = THeaderKind::Valid;
  std::int32_t Version = 3540; // stamped in the header; its time of saving is fixed so that files are repeatable
  bool Compress = false;       // one zlib stream of the packet, as the compressed versioned save writes it
};

// Creates the sample with records records, change log off, and saves it to file (created or replaced). Returns
// the size of the file written. REQUIRES: records <= MaxSampleRecords.
std::uintmax_t WriteSampleFile(const std::filesystem::path& file, std::uint64_t records, std::uint64_t seed,
                               const TSampleFileOptions& options = {});

} // namespace qv3::bench
