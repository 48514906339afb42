// The binary data packet's own constants: what every reader and writer of the format agrees on.
// docs/packet-format.md describes the layout byte for byte; every constant here is part of it and never changes
// (a new layout gets a new format version), except the limits, which are the engine's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// First bytes of every packet.
inline constexpr unsigned char PacketMagic[8] = {0x89, 'D', 'P', 'K', 'T', '\r', '\n', 0x1A};
inline constexpr std::uint16_t PacketFormatVersion = 1;
// Tag byte that ends the record section (record tags are TRecordStatus values).
inline constexpr std::uint8_t PacketEndOfRecords = 0xFF;

// Nesting of child field definitions that a reader accepts.
inline constexpr int PacketMaxDefDepth = 16;
// Field definitions a packet may hold in all, children included: an engine limit, so that a small (compressed)
// input cannot make the reader build millions of them.
inline constexpr std::size_t PacketMaxFieldDefs = 4096;
// Dataset-level optional parameters a packet may hold.
inline constexpr std::size_t PacketMaxParams = 65536;

// crc updated with size bytes at data: the CRC-32 (zlib's) that ends a packet, over any number of bytes.
std::uint32_t PacketCrc(std::uint32_t crc, const void* data, std::size_t size);
// Adler-32 of bytes, continuing from adler (1 for the first bytes): tells one packet from another, where the CRC-32 of
// a whole packet cannot (its trailer holds the CRC-32 of the bytes before it, so every intact packet gives the same).
std::uint32_t BytesAdler32(std::uint32_t adler, const void* data, std::size_t size) noexcept;

} // namespace plat
