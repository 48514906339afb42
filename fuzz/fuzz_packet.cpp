// Fuzz target of the data packet reader.
//
// Any input may be rejected with a TPlatformError. Anything else that escapes, a crash or a sanitizer report is a
// finding. An accepted input is opened in a client dataset and every value of every record is read, then it must
// survive a write-read-write cycle: the reader accepts what the writer wrote, without a TPlatformError, and the
// second write repeats the first byte for byte.
#include "fuzz/fuzz_target.h"

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataPacket.h"
#include "platform/db/Fields.h"
#include "platform/runtime/Errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::size_t qv3::fuzz::AcceptedInputs = 0;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_packet: %s\n", what);
  std::abort();
}

void ReadEveryValue(plat::TDSDataPtr data) {
  plat::TClientDataSet dataSet;
  dataSet.OpenOnData(std::move(data));
  const plat::TFields& fields = dataSet.Fields();
  std::size_t records = 0;
  for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) {
    ++records;
    for (std::size_t i = 0; i < fields.Count(); ++i) {
      const plat::TField& field = *fields[i];
      const plat::TVariant value = field.AsVariant();
      const std::string text = field.AsString();
      if (value.IsNull() != field.IsNull()) Fail("AsVariant and IsNull disagree");
      if (value.IsNull() && !text.empty()) Fail("a field without a value has text");
    }
  }
  if (static_cast<std::int64_t>(records) != dataSet.RecordCount()) Fail("RecordCount differs from the records walked");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plat::TDSDataPtr packet;
  try {
    packet = plat::ReadDataPacket(data, size, "fuzz input");
  } catch (const plat::TPlatformError&) {
    return 0;
  }
  if (!packet) Fail("ReadDataPacket returned no data and raised nothing");
  ++qv3::fuzz::AcceptedInputs;

  try {
    ReadEveryValue(packet);
  } catch (const plat::TPlatformError&) {
    // A refusal by the dataset; the write-read cycle below must hold all the same.
  }

  plat::TMemoryStream first;
  plat::WriteDataPacket(*packet, first);
  const plat::TDSDataPtr again = plat::ReadDataPacket(first.Memory(), first.Bytes().size(), "rewritten packet");
  plat::TMemoryStream second;
  plat::WriteDataPacket(*again, second);
  if (first.Bytes() != second.Bytes()) Fail("writing a packet read back from a written packet gives other bytes");
  return 0;
}
