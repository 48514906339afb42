// A digest of what a data packet holds, computed from the values themselves rather than from the bytes that hold
// them: the update computes it from what it hands its writer, the read-back of --verify from what the reader finds
// in the output, so a writer that writes a wrong value with a right checksum is caught.
#pragma once

#include "platform/engine/DSData.h"
#include "platform/engine/FieldDefs.h"
#include "platform/packet/PacketReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plat {

// The definitions, the parameters and the records in the order they are added, each in a form of the digest's
// own. A value may be added whole or in pieces: either gives the same digest. Records deleted in the change log
// are digested apart, so that the digest does not depend on where among the records they stand.
class TPacketDigest {
public:
  void Definitions(const TFieldDefs& defs);
  void Parameter(const TOptionalParam& param);
  // A parameter whose value follows in Piece calls (TLargeValue's Type, LowBound and Count).
  void ParameterBegin(const TOptionalParam& param, TVarType type, std::int32_t lowBound, std::uint32_t count);
  void Record(const TRecordLayout& layout, const std::byte* record);
  // A record in parts, as TPacketWriter writes one: its head, then each field with a value in field order, by
  // RecordField, or ValueLength and Piece.
  void RecordHead(const TRecordLayout& layout, const std::byte* head);
  void RecordField(const TRecordLayout& layout, const std::byte* record, std::size_t field);
  void ValueLength(std::uint32_t length) { Add(&length, sizeof length); }
  void Piece(const void* data, std::size_t size) { Add(data, size); }
  void End(std::uint64_t recordCount);

  std::uint64_t Value() const noexcept;

private:
  void Add(const void* data, std::size_t size) noexcept;
  template <class T> void Put(T v) noexcept { Add(&v, sizeof v); }
  void Defs(const TFieldDefs& defs);

  // Small items are gathered before they go into the CRC, which is fast only over longer runs.
  struct TSum {
    std::uint32_t Crc = 0;
    std::uint64_t Bytes = 0;
    std::size_t Used = 0;
    std::byte Buffer[8192];
    std::uint32_t Flushed() const noexcept;
  };
  TSum FMain, FDeleted;
  TSum* FTo = &FMain;
};

struct TPacketDigestResult {
  std::uint64_t Digest = 0;
  std::uint64_t Records = 0; // the trailer's count
};

// The digest of the packet in in (sourceName names it in messages), as TPacketDigest computes it, read one record
// at a time with values above the streaming bound in pieces. Raises what ReadPacket raises.
TPacketDigestResult DigestPacket(TStream& in, std::string_view sourceName);

} // namespace plat
