// The one reader of the binary data packet (docs/packet-format.md): a streaming parser that hands what a packet
// holds to a sink, definitions first, then the parameters, then the records one at a time. The engine's load, the
// update tool's streaming writer and the file inspector are its sinks.
#pragma once

#include "platform/Classes.h"
#include "platform/DSData.h"
#include "platform/FieldDefs.h"
#include "platform/PacketFormat.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace plat {

// What a packet holds, in the order the packet holds it. Everything handed on has passed the reader's checks;
// the checksum, though, is known only at the end: a sink must not treat anything as final before End.
class TPacketSink {
public:
  virtual ~TPacketSink() = default;

  // Once, first: the field definitions and the layout of the records (TRecordLayout::Build of defs).
  virtual void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) = 0;
  // Once, before the first Parameter: how many follow.
  virtual void ParameterCount(std::uint32_t count) { (void)count; }
  // Each parameter in turn; names are unique regardless of ASCII case. The sink may move from param.
  virtual void Parameter(TOptionalParam& param) = 0;
  // After the last parameter, before the first record.
  virtual void ParametersDone() {}

  // Announces bytes of a value (a parameter's text or array, a record's text or binary value) before the reader
  // takes room for them or reads them, so that a sink that keeps what it reads can refuse in time.
  virtual void Claim(std::uint64_t bytes) { (void)bytes; }
  // Room for the next record: layout.RecordSize bytes, aligned to 8. The reader fills in the status, the null
  // marks, each fixed-size value in its slot and a TVarSlot for each text or binary value.
  virtual std::byte* RecordRoom() = 0;
  // Room for size bytes of a value of the record being read; must stay valid at least until Record returns.
  virtual std::byte* ValueRoom(std::size_t size) = 0;
  // The record from the last RecordRoom, complete. index counts records from 0 in the packet's order.
  virtual void Record(std::byte* record, std::uint64_t index) = 0;

  // The trailer's count and the checksum matched and nothing follows: the packet is whole.
  virtual void End(std::uint64_t recordCount) { (void)recordCount; }
};

// Room for the values of one record at a time, for sinks that pass records on instead of keeping them: Reset
// before each record keeps the memory, so a long run of records allocates nothing after the first few.
class TValueScratch {
public:
  // Forgets the values of the last record. Values of a record that spilled past the first block are gathered
  // into one block large enough for them next time.
  void Reset();
  std::byte* Allocate(std::size_t size);

private:
  struct TBlock {
    std::unique_ptr<std::byte[]> Data;
    std::size_t Size;
  };
  std::vector<TBlock> FBlocks;
  std::size_t FUsed = 0; // in the last block
  std::size_t FTotal = 0;
};

// Reads one packet from in, which must hold nothing after it, and hands it to sink. Every count and length is
// checked against the bytes that remain before anything is allocated; in may be a file, a pipe or an inflater
// (a stream that cannot tell its size). Raises TDataPacketError naming sourceName for anything that is not a valid
// packet; exceptions of the sink propagate. Returns the bytes of the packet.
std::uint64_t ReadPacket(TStream& in, std::string_view sourceName, TPacketSink& sink);

} // namespace plat
