#include "dataset/ZLibCompressionUtilsU.h"

#include "platform/io/SafeFile.h"
#include "platform/io/ZStreams.h"
#include "platform/runtime/Errors.h"

#include <zlib.h>

#include <memory>
#include <string>

namespace qv3 {

void SaveDataSetCompressed(plat::TCustomClientDataSet& DataSet, const std::filesystem::path& FileName) {
  plat::TSafeFileStream file(FileName);
  {
    // Deflated in blocks on every core; still one zlib stream with the settings above (docs/compressed-save.md).
    static_assert(CompressionWindowBits == 15, "the blocks are primed with a window of 32 KiB");
    plat::TZParallelCompressionStream compressor(file, CompressionLevel, CompressionMemLevel, Z_DEFAULT_STRATEGY);
    DataSet.SaveToStream(compressor);
    compressor.Finish();
  }
  file.Commit();
}

void LoadDataSetMaybeCompressed(plat::TCustomClientDataSet& DataSet, const std::filesystem::path& FileName) {
  plat::TFileStream file(FileName, plat::TFileMode::fmOpenRead);
  unsigned char head[2] = {0, 0};
  const std::size_t got = file.Read(head, sizeof head);
  file.SetPosition(0);
  const std::string name = plat::PathToUtf8(FileName);
  if (!plat::LooksLikeZlib(head, got)) return DataSet.LoadFromStream(file, name);
  plat::TZDecompressionStream inflated(file, name, MaxInflatedSize);
  DataSet.LoadFromStream(inflated, name);
}

// The source with its first bytes, already read to tell its kind, put back in front of what Read gives.
class TPacketSource::TPeeked final : public plat::TStream {
public:
  explicit TPeeked(plat::TStream& source) : FSource(source) {
    while (FLength < sizeof FHead) {
      const std::size_t got = FSource.Read(FHead + FLength, sizeof FHead - FLength);
      if (got == 0) break;
      FLength += got;
    }
  }
  const unsigned char* Head() const noexcept { return FHead; }
  std::size_t Length() const noexcept { return FLength; }

  std::size_t Read(void* buffer, std::size_t count) override {
    std::size_t n = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (FPos < FLength && n < count) out[n++] = FHead[FPos++];
    return n < count ? n + FSource.Read(out + n, count - n) : n;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  // Only the position can be asked for, and only of a source that can tell it.
  std::int64_t Seek(std::int64_t offset, plat::TSeekOrigin origin) override {
    if (offset != 0 || origin != plat::TSeekOrigin::soCurrent) plat::StreamError("A peeked stream cannot seek");
    return FSource.Position() - static_cast<std::int64_t>(FLength - FPos);
  }
  std::int64_t Size() override { return FSource.Size(); }

private:
  plat::TStream& FSource;
  unsigned char FHead[2] = {0, 0};
  std::size_t FLength = 0;
  std::size_t FPos = 0;
};

TPacketSource::TPacketSource(plat::TStream& source, std::string_view name, bool allowCompressed)
    : FPeeked(std::make_unique<TPeeked>(source)) {
  if (!plat::LooksLikeZlib(FPeeked->Head(), FPeeked->Length())) return;
  // No plain packet begins like a zlib stream: say what the file is rather than that its packet mark is wrong.
  if (!allowCompressed)
    plat::DataPacketError(name, "is a compressed data file (a zlib stream), not a plain data packet");
  FInflater = std::make_unique<plat::TZDecompressionStream>(*FPeeked, name, MaxInflatedSize);
}

TPacketSource::~TPacketSource() = default;

plat::TStream& TPacketSource::Stream() noexcept { return FInflater ? *FInflater : *FPeeked; }

} // namespace qv3
