// The compressed save: a client dataset's binary data packet as one zlib stream.
#pragma once

#include "platform/db/ClientDataSet.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace qv3 {

// zlib settings of the compressed save; a file written with them begins 0x78 0xDA.
inline constexpr int CompressionLevel = 9;
inline constexpr int CompressionWindowBits = 15;
inline constexpr int CompressionMemLevel = 8;

// The most a compressed data file may inflate to when it is read.
inline constexpr std::uint64_t MaxInflatedSize = std::uint64_t{4} << 30;

// Writes DataSet's binary data packet to FileName as one zlib stream (RFC 1950), compressed while the packet is
// produced; nothing of the system's own is added. The file appears complete or not at all: an existing file is
// replaced only once the new one is fully written.
void SaveDataSetCompressed(plat::TCustomClientDataSet& DataSet, const std::filesystem::path& FileName);

// Loads FileName into DataSet: inflated first when it begins with a zlib header, as a plain data packet
// otherwise. Errors name the file.
void LoadDataSetMaybeCompressed(plat::TCustomClientDataSet& DataSet, const std::filesystem::path& FileName);

// The data packet of a source that may be compressed: the source itself, or its inflated data when compressed
// sources are allowed and it begins with a zlib header. Needs no seeking: standard input will do.
class TPacketSource {
public:
  // Reads the first two bytes of source to tell. name names the source in the inflater's messages. Raises
  // plat::TDataPacketError, saying that the source is compressed, when it is and compressed sources are not allowed.
  TPacketSource(plat::TStream& source, std::string_view name, bool allowCompressed);
  ~TPacketSource();
  TPacketSource(const TPacketSource&) = delete;
  TPacketSource& operator=(const TPacketSource&) = delete;

  plat::TStream& Stream() noexcept;
  bool Compressed() const noexcept { return FInflater != nullptr; }

private:
  class TPeeked;
  std::unique_ptr<TPeeked> FPeeked;
  std::unique_ptr<plat::TStream> FInflater;
};

} // namespace qv3
