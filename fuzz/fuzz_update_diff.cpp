// Differential fuzz target of the update: the library's in-memory path (the versioned load with the update
// threshold, then the save) is the oracle of the tool's streaming update. For any input, plain or compressed, both
// fail, or both find no valid header, or both write the same bytes; anything else is a finding. The streaming update
// runs twice: with values above the usual bound in pieces, and with the bound lowered so that nearly every text,
// binary value and array of the input comes in pieces of a few bytes.
#include "fuzz/fuzz_target.h"

#include "UpdatePaths.h"

#include <cstdio>
#include <cstdlib>

std::size_t qv3::fuzz::AcceptedInputs = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv3test::TUpdateOutcome;
  const TUpdateOutcome memory = qv3test::UpdateInMemory(data, size, true);
  const TUpdateOutcome streamed = qv3test::UpdateStreamed(data, size, true);
  const TUpdateOutcome pieces = [&] {
    const qv3test::TPieceBound bound(3);
    return qv3test::UpdateStreamed(data, size, true);
  }();
  if (!qv3test::SameOutcome(streamed, pieces)) {
    std::fprintf(stderr,
                 "fuzz_update_diff: values in pieces change the update: kind %d, %zu bytes (%s); in pieces "
                 "kind %d, %zu bytes (%s)\n",
                 static_cast<int>(streamed.Kind), streamed.Bytes.size(), streamed.Error.c_str(),
                 static_cast<int>(pieces.Kind), pieces.Bytes.size(), pieces.Error.c_str());
    std::abort();
  }
  if (!qv3test::SameOutcome(memory, streamed)) {
    std::fprintf(stderr,
                 "fuzz_update_diff: the paths disagree: in memory kind %d, %zu bytes (%s); streamed kind %d, %zu "
                 "bytes (%s)\n",
                 static_cast<int>(memory.Kind), memory.Bytes.size(), memory.Error.c_str(),
                 static_cast<int>(streamed.Kind), streamed.Bytes.size(), streamed.Error.c_str());
    std::abort();
  }
  if (memory.Kind == TUpdateOutcome::Written) ++qv3::fuzz::AcceptedInputs;
  return 0;
}
