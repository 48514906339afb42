#include "platform/packet/PacketFormat.h"

// Both sums come from libdeflate, which uses the processor's carry-less multiply and vector units where there are.
#include <libdeflate.h>

namespace plat {

std::uint32_t PacketCrc(std::uint32_t crc, const void* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

std::uint32_t BytesAdler32(std::uint32_t adler, const void* data, std::size_t size) noexcept {
  return libdeflate_adler32(adler, data, size);
}

} // namespace plat
