// The two ways of updating a data file, side by side: the library's in-memory path (LoadFromStreamEx with the
// update threshold, then the save) and the tool's streaming update. For any input both must fail, or both find
// no header, or both give the same bytes.
#pragma once

#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/QVStreamUpdate.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/io/Classes.h"
#include "platform/packet/PacketReader.h"
#include "platform/runtime/Errors.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qv3test {

struct TUpdateOutcome {
  enum TKind { Failed, NotRecognised, Written } Kind = Failed;
  std::vector<std::byte> Bytes; // when Written
  std::string Error;            // when Failed
};

// Bytes read once from the start, as from a pipe: the streamed paths must not rely on seeking back.
class TByteView final : public plat::TMemoryView {
public:
  using TMemoryView::TMemoryView;
  // A pipe's stream: it tells where it is and goes nowhere else.
  std::int64_t Seek(std::int64_t offset, plat::TSeekOrigin origin) override {
    if (offset != 0 || origin != plat::TSeekOrigin::soCurrent) plat::StreamError("no seeking here");
    return TMemoryView::Seek(0, origin);
  }
};

// Bytes to be read from their start as often as asked, inflated first when compressed.
class TBytesOrigin final : public qv3::TPacketOrigin {
public:
  TBytesOrigin(const void* data, std::size_t size, bool compressed)
      : FData(data), FSize(size), FCompressed(compressed) {}
  plat::TStream& Open() override {
    FPacket.reset();
    FView.emplace(FData, FSize);
    FPacket.emplace(*FView, "input", FCompressed);
    return FPacket->Stream();
  }

private:
  const void* FData;
  std::size_t FSize;
  bool FCompressed;
  std::optional<TByteView> FView;
  std::optional<qv3::TPacketSource> FPacket;
};

// Lowers the bound above which values go to streaming sinks in pieces, for as long as it lives.
class TPieceBound {
public:
  explicit TPieceBound(std::size_t bytes) { plat::SetStreamingPieceBound(bytes); }
  ~TPieceBound() { plat::SetStreamingPieceBound(0); }
  TPieceBound(const TPieceBound&) = delete;
  TPieceBound& operator=(const TPieceBound&) = delete;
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
    TBytesOrigin source(data, size, compressed);
    plat::TMemoryStream out;
    const qv3::TStreamUpdateResult result =
        qv3::StreamUpdate(source, "input", threshold, [&]() -> plat::TStream& { return out; });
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
