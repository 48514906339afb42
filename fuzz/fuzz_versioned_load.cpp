// Fuzz target of the versioned load: the input is a data file, plain or compressed, handed to the versioned load
// as the update tool and the compressed save's readers would (the update threshold, compressed form allowed). The input
// is read from memory, as a file would be read: no file per input.
//
// A file may be refused with a TPlatformError or with the result False. Anything else that escapes, a crash or a
// sanitizer report is a finding. An accepted file must leave an open dataset whose records can all be read, and
// which saves and loads again.
#include "fuzz/fuzz_target.h"

#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "platform/db/Fields.h"
#include "platform/runtime/Errors.h"

#include "UpdatePaths.h"

#include <cstdio>
#include <cstdlib>

std::size_t qv3::fuzz::AcceptedInputs = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    qv3test::TByteView input(data, size);
    qv3::TQVClientDataSet dataSet;
    std::int32_t version = 0;
    if (!dataSet.LoadFromStreamEx(input, "fuzz input", version, true, qv3::UpdateThresholdVersion)) return 0;
    if (!dataSet.Active()) {
      std::fputs("fuzz_versioned_load: True but the dataset is closed\n", stderr);
      std::abort();
    }
    for (dataSet.First(); !dataSet.Eof(); dataSet.Next())
      for (std::size_t i = 0; i < dataSet.Fields().Count(); ++i) (void)dataSet.Fields()[i]->AsString();
    plat::TMemoryStream stream;
    dataSet.SaveToStream(stream);
    stream.SetPosition(0);
    plat::TClientDataSet again;
    again.LoadFromStream(stream);
    ++qv3::fuzz::AcceptedInputs;
  } catch (const plat::TPlatformError&) {
  }
  return 0;
}
