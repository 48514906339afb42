// The two ways of updating a data file, side by side: the library's in-memory path (LoadFromStreamEx with the
// update threshold, then the save) and the tool's streaming update. For any input both must fail, or both find
// no header, or both give the same bytes.
#pragma once

#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/QVStreamUpdate.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/Classes.h"
#include "platform/Errors.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv3test {

struct TUpdateOutcome {
  enum TKind { Failed, NotRecognised, Written } Kind = Failed;
  std::vector<std::byte> Bytes; // when Written
  std::string Error;            // when Failed
};

class TByteView final : public plat::TStream {
public:
  TByteView(const void* data, std::size_t size) : FData(static_cast<const std::byte*>(data)), FSize(size) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t n = std::min(count, FSize - FPos);
    if (n) std::memcpy(buffer, FData + FPos, n);
    FPos += n;
    return n;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, plat::TSeekOrigin origin) override {
    if (offset != 0 || origin != plat::TSeekOrigin::soCurrent) plat::StreamError("no seeking here");
    return static_cast<std::int64_t>(FPos);
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(FSize); }

private:
  const std::byte* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

inline TUpdateOutcome UpdateInMemory(const void* data, std::size_t size, bool compressed = false,
                                     std::int32_t threshold = qv3::UpdateThresholdVersion) {
  TUpdateOutcome outcome;
  try {
    TByteView in(data, size);
    qv3::TQVClientDataSet ds;
    std::int32_t version = 0;
    if (!ds.LoadFromStreamEx(in, "input", version, compressed, threshold)) {
      outcome.Kind = TUpdateOutcome::NotRecognised;
      return outcome;
    }
    plat::TMemoryStream out;
    ds.SaveToStream(out);
    outcome.Bytes = out.TakeBytes();
    outcome.Kind = TUpdateOutcome::Written;
  } catch (const plat::TPlatformError& e) {
    outcome.Error = e.what();
  }
  return outcome;
}

inline TUpdateOutcome UpdateStreamed(const void* data, std::size_t size, bool compressed = false,
                                     std::int32_t threshold = qv3::UpdateThresholdVersion) {
  TUpdateOutcome outcome;
  try {
    TByteView in(data, size);
    qv3::TPacketSource source(in, "input", compressed);
    plat::TMemoryStream out;
    const qv3::TStreamUpdateResult result =
        qv3::StreamUpdate(source.Stream(), "input", threshold, [&]() -> plat::TStream& { return out; });
    if (result.Action == qv3::TUpdateAction::NotRecognised) {
      outcome.Kind = TUpdateOutcome::NotRecognised;
      return outcome;
    }
    outcome.Bytes = out.TakeBytes();
    outcome.Kind = TUpdateOutcome::Written;
  } catch (const plat::TPlatformError& e) {
    outcome.Error = e.what();
  }
  return outcome;
}

inline bool SameOutcome(const TUpdateOutcome& a, const TUpdateOutcome& b) {
  return a.Kind == b.Kind && a.Bytes == b.Bytes;
}

} // namespace qv3test
