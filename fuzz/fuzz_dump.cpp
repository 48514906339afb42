// Fuzz target of qv3 dump's formatting: the input is a data file, plain or compressed, dumped while it is read.
// Refusing the input with a TPlatformError is fine; anything else that escapes, a crash or a sanitizer report is a
// finding, and so are:
// - a dump salvaged (--salvage) after a failure in the records that does not end as its format ends;
// - for an accepted input, a dump in a format that does not end as the format ends (JSON, JSON Lines) or whose
//   lines do not hold the header's count of values (TSV), or a dump that changes when the values come in pieces of
//   a few bytes and the dump salvages.
// Every input is dumped in pieces and salvaged first, in one of CSV and TSV and one of JSON and JSON Lines (by the
// input's size), then, when accepted, whole in all four formats.
#include "fuzz/fuzz_target.h"

#include "cli/DumpCommand.h"
#include "platform/runtime/Errors.h"

#include "UpdatePaths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

std::size_t qv3::fuzz::AcceptedInputs = 0;

namespace {

using qv3::TDumpFormat;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_dump: %s\n", what);
  std::abort();
}

void Dump(const std::uint8_t* data, std::size_t size, const qv3::TDumpOptions& options, std::ostringstream& out) {
  qv3test::TByteView in(data, size);
  qv3::DumpPacket(in, "fuzz input", options, out);
}

bool EndsWith(std::string_view text, std::string_view end) { return text.ends_with(end); }

void CheckEnd(TDumpFormat format, std::string_view text) {
  switch (format) {
  case TDumpFormat::Json:
    if (text.empty() || text.front() != '[' || !EndsWith(text, "]\n")) Fail("a JSON dump that does not end as JSON");
    break;
  case TDumpFormat::Jsonl:
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos || text[at] != '{' || text[end - 1] != '}') Fail("a JSON Lines dump's line");
      at = end + 1;
    }
    break;
  case TDumpFormat::Tsv: {
    const std::size_t header = text.find('\n');
    if (header == std::string_view::npos || !EndsWith(text, "\n")) Fail("a TSV dump without its line ends");
    const auto tabs = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(header), '\t');
    for (std::size_t at = header + 1; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      if (std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(end),
                     '\t') != tabs)
        Fail("a TSV line whose values are not the header's");
      at = end + 1;
    }
    break;
  }
  case TDumpFormat::Csv:
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TDumpFormat formats[2] = {size % 2 ? TDumpFormat::Tsv : TDumpFormat::Csv,
                                  size / 2 % 2 ? TDumpFormat::Jsonl : TDumpFormat::Json};
  std::string salvaged[2];
  {
    const qv3test::TPieceBound lowered(3);
    for (int k = 0; k < 2; ++k) {
      std::ostringstream out;
      try {
        Dump(data, size, {.Format = formats[k], .Salvage = true}, out);
      } catch (const plat::TPlatformError& e) {
        // Stopped in the records: the output is ended all the same.
        if (std::string_view(e.what()).starts_with("the dump of ")) CheckEnd(formats[k], out.view());
        return 0;
      }
      salvaged[k] = out.str();
    }
  }
  try {
    for (const auto& [name, format] : qv3::DumpFormats) {
      std::ostringstream out;
      Dump(data, size, {.Format = format}, out);
      const std::string whole = out.str();
      CheckEnd(format, whole);
      for (int k = 0; k < 2; ++k)
        if (format == formats[k] && whole != salvaged[k]) Fail("values in pieces, or salvaging, change the dump");
    }
    ++qv3::fuzz::AcceptedInputs;
  } catch (const plat::TPlatformError&) {
    Fail("an input the dump salvaged whole is refused when dumped whole");
  }
  return 0;
}
