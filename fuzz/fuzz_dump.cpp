// Fuzz target of qv3 dump's formatting: the input is a data file, plain or compressed, dumped as CSV and as JSON
// while it is read. Refusing the input with a TPlatformError is fine; anything else that escapes, a crash or a
// sanitizer report is a finding, and so is a JSON dump of an accepted input that does not end as JSON ends, or a
// dump that changes when the values come in pieces of a few bytes.
#include "fuzz/fuzz_target.h"

#include "cli/DumpCommand.h"
#include "platform/runtime/Errors.h"

#include "UpdatePaths.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

std::size_t qv3::fuzz::AcceptedInputs = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    std::ostringstream csv, json;
    qv3test::TByteView forCsv(data, size);
    qv3::DumpPacket(forCsv, "fuzz input", qv3::TDumpFormat::Csv, csv);
    qv3test::TByteView forJson(data, size);
    qv3::DumpPacket(forJson, "fuzz input", qv3::TDumpFormat::Json, json);
    {
      const qv3test::TPieceBound lowered(3);
      std::ostringstream csvPieces, jsonPieces;
      qv3test::TByteView again(data, size);
      qv3::DumpPacket(again, "fuzz input", qv3::TDumpFormat::Csv, csvPieces);
      qv3test::TByteView againJson(data, size);
      qv3::DumpPacket(againJson, "fuzz input", qv3::TDumpFormat::Json, jsonPieces);
      if (csvPieces.str() != csv.str() || jsonPieces.str() != json.str()) {
        std::fputs("fuzz_dump: values in pieces change the dump\n", stderr);
        std::abort();
      }
    }
    const std::string text = json.str();
    if (text.empty() || text.front() != '[' || text.substr(text.size() - 2) != "]\n") {
      std::fputs("fuzz_dump: an accepted input gave an unfinished JSON dump\n", stderr);
      std::abort();
    }
    ++qv3::fuzz::AcceptedInputs;
  } catch (const plat::TPlatformError&) {
  }
  return 0;
}
