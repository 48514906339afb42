// The binary data packet: the byte layout of a client dataset's data on disk and in streams.
// docs/packet-format.md describes it byte for byte; its constants are in PacketFormat.h.
#pragma once

#include "platform/engine/DSData.h"
#include "platform/io/Classes.h"
#include "platform/packet/PacketFormat.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat {

// Writes data as one packet to out in a single pass (no seeking), through a large buffer.
void WriteDataPacket(const TDSData& data, TStream& out);

// Reads one packet from in, which must hold nothing after it. Every count and length is checked against the
// bytes that remain before anything is allocated. sourceName (a file name) names the input in the messages of
// the TDataPacketError raised for anything that is not a valid packet.
//
// The data in memory may take at most LoadMemoryLimit() bytes: a packet that would need more is refused with a
// TMemoryLimitError naming sourceName before the memory is taken. The streaming readers (PacketReader.h) need no
// such memory.
TDSDataPtr ReadDataPacket(TStream& in, std::string_view sourceName);
TDSDataPtr ReadDataPacket(const void* data, std::size_t size, std::string_view sourceName);

// The most memory, in bytes, that the engine's data of one loaded packet may take (records, values, parameters).
// By default half the machine's physical memory (4 GiB when that cannot be found out).
std::uint64_t LoadMemoryLimit() noexcept;
// Sets the limit for every load that starts after the call, in any thread; 0 restores the default.
void SetLoadMemoryLimit(std::uint64_t bytes) noexcept;

} // namespace plat
