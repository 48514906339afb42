// The writer of the binary data packet (docs/packet-format.md), piece by piece: header, definitions, parameters,
// records, trailer. One pass, no seeking, through a large buffer, so the same writer feeds a file, a memory stream
// or a compressor, and a streaming copy writes a record as soon as it has read it.
#pragma once

#include "platform/engine/DSData.h"
#include "platform/engine/FieldDefs.h"
#include "platform/io/BufferPool.h"
#include "platform/io/Classes.h"
#include "platform/packet/PacketFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace plat {

// How a writer hands its bytes to the stream. Behind: each full buffer goes to a thread of the writer's own, which
// computes the checksum over it and writes it to the stream while the caller fills the next, when a core is free
// for that thread (plat::TCoreClaim); the stream is then used by that thread only, until End returns or the writer
// is destroyed. A failure of the stream is raised by the writer's next call. Inline: on the calling thread.
// Either way the writer calls the stream's Checkpoint every 16 MiB.
enum class TWriteMode { Inline, Behind };

class TPacketWriter {
public:
  explicit TPacketWriter(TStream& out, TWriteMode mode = TWriteMode::Inline);
  ~TPacketWriter();
  TPacketWriter(const TPacketWriter&) = delete;
  TPacketWriter& operator=(const TPacketWriter&) = delete;

  // The calls of a whole packet, in this order: Header, Definitions, Parameters (or ParameterCount and each
  // Parameter), Record for each record, End. Raises TDatabaseError for what the format cannot hold.
  void Header();
  void Definitions(const TFieldDefs& defs);
  void ParameterCount(std::uint32_t count);
  void Parameter(const TOptionalParam& param);
  void Record(const TRecordLayout& layout, const std::byte* record);
  // The end mark, the trailer with recordCount and the checksum; everything reaches the stream.
  void End(std::uint64_t recordCount);

  // A parameter or a record with a value that comes in pieces is written in parts. A parameter: ParameterBegin
  // with its name and include-in-delta mark, the value's type and, for an array, its low bound and element count
  // (for a text: its length), then the value's bytes in the packet's form through Piece. A record: RecordHead
  // with its status and null marks as the packet is to hold them, then for each field with a value, in field
  // order, RecordField for a value in the record, or ValueLength and Piece for one that comes in pieces.
  void ParameterBegin(const TOptionalParam& param, TVarType type, std::int32_t lowBound, std::uint32_t count);
  void RecordHead(const TRecordLayout& layout, const std::byte* head);
  void RecordField(const TRecordLayout& layout, const std::byte* record, std::size_t field);
  void ValueLength(std::uint32_t length) { Value(length); }
  void Piece(const void* data, std::size_t size) { Bytes(data, size); }

  // Bytes written elsewhere in the packet's own form (records encoded by another writer), counted in the checksum.
  void Raw(const void* data, std::size_t size) { Bytes(data, size); }
  // A record in the packet's form (packed: its status first), written with status instead of its own.
  // REQUIRES: packed is not empty.
  void PackedRecord(const std::byte* packed, std::size_t size, std::byte status);
  // Hands what is buffered to the stream (without a trailer: for a writer of loose records).
  void Flush();
  // Bytes handed to the writer so far.
  std::uint64_t Written() const noexcept { return FWritten + FUsed; }

private:
  // Into the buffer where they fit, which is nearly always: a copy of a known size for a value of a known type.
  void Bytes(const void* data, std::size_t size) {
    if (size <= BufferSize - FUsed) {
      if (size) std::memcpy(FBuffer + FUsed, data, size);
      FUsed += size;
      return;
    }
    BytesPastTheBuffer(data, size);
  }
  void BytesPastTheBuffer(const void* data, std::size_t size);
  template <class T> void Value(T v) { Bytes(&v, sizeof v); }
  void HandOver();
  void ShortText(std::string_view text, const char* what);
  void Definitions(const TFieldDefs& defs, int depth);
  void Variant(const TVariant& v);

  // The writer hands the stream pieces of this size, which a file stream writes from here without a copy.
  static constexpr std::size_t BufferSize = std::size_t{1} << 20;

  class TBehind;

  TStream& FOut;
  TPooledBuffer<BufferSize> FOwnBuffer;
  std::byte* FBuffer; // the buffer being filled: the writer's own, or one of the thread behind it
  std::size_t FUsed = 0;
  std::uint64_t FWritten = 0;
  std::uint32_t FCrc = 0;
  std::uint64_t FSinceCheckpoint = 0; // written on this thread
  bool FMayWriteBehind;
  std::unique_ptr<TBehind> FBehind;
};

} // namespace plat
