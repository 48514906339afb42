// The one reader of the binary data packet (docs/packet-format.md): a streaming parser that hands what a packet
// holds to a sink, definitions first, then the parameters, then the records one at a time. The engine's load, the
// update tool's streaming writer and the file inspector are its sinks.
#pragma once

#include "platform/engine/DSData.h"
#include "platform/engine/FieldDefs.h"
#include "platform/io/Classes.h"
#include "platform/packet/PacketFormat.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace plat {

// Values larger than this reach a sink that lets records go (TStreamingSink) in pieces of at most this size, so
// that such a sink never holds a whole large value, whatever a file claims.
inline constexpr std::size_t LargeValueBound = std::size_t{4} << 20;
// The bound TStreamingSink uses: LargeValueBound unless a test lowered it.
std::size_t StreamingPieceBound() noexcept;
// A test seam: sets the bound for every sink created after the call, in any thread; 0 restores LargeValueBound.
void SetStreamingPieceBound(std::size_t bytes) noexcept;

// A value that arrives in pieces (TPacketSink::ValueBegin): a record's value or a parameter's.
struct TLargeValue {
  std::uint64_t Bytes = 0; // all pieces together, in the packet's form
  // A record's value: the record being read, with its status, its null marks and the values of the fields before
  // Field in place; the slot of Field itself is left empty ({nullptr, 0}) once the value is over.
  std::byte* Record = nullptr;
  std::size_t Field = 0;
  // A parameter's value (Record null): its name and include-in-delta mark (Value unassigned), its variant type,
  // and for an array its low bound and element count, for a text its length (bytes, or UTF-16 code units).
  const TOptionalParam* Param = nullptr;
  TVarType Type = 0;
  std::int32_t LowBound = 0;
  std::uint32_t Count = 0;
};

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

  // True for a sink that uses a record's text and binary values only until Record (or PackedRecord) returns: their
  // slots may then point into the reader's own buffer instead of room from ValueRoom, which saves a copy of each.
  virtual bool ValuesInPlace() const { return false; }
  // For such a sink, instead of Record when the whole record lay in the reader's buffer: packed holds its bytes in
  // the packet's form, status and null marks first, as read (valid during the call only).
  virtual void PackedRecord(std::byte* record, std::uint64_t index, std::span<const std::byte> packed) {
    (void)packed;
    Record(record, index);
  }

  // The trailer's count and the checksum matched and nothing follows: the packet is whole.
  virtual void End(std::uint64_t recordCount) { (void)recordCount; }

  // Values of more than PieceBound() bytes come in pieces instead of through Claim and ValueRoom (a record's) or
  // Parameter (a parameter's), and so do values that would take the bytes of the values of one record handed
  // whole, or of all parameters handed whole, past PieceBound(): ValueBegin, ValuePiece for each piece of at most
  // PieceBound() bytes, in order, in the packet's form (a boolean array's elements one byte each, wide text as
  // UTF-16LE), then ValueEnd. A piece is valid only during its call. A sink that keeps whole values keeps the default:
  // no value is too large.
  virtual std::size_t PieceBound() const { return SIZE_MAX; }
  virtual void ValueBegin(const TLargeValue& value) { (void)value; }
  virtual void ValuePiece(const std::byte* data, std::size_t size) {
    (void)data;
    (void)size;
  }
  virtual void ValueEnd() {}
};

// Room for the values of one record at a time, for sinks that pass records on instead of keeping them: Reset
// before each record keeps the memory, so a long run of records allocates nothing after the first few.
class TValueScratch {
public:
  // Forgets the values of the last record. Values of a record that spilled past the first block are gathered
  // into one block large enough for them next time.
  void Reset() {
    if (FBlocks.size() > 1) Gather();
    FUsed = 0;
    FTotal = 0;
  }
  std::byte* Allocate(std::size_t size);

private:
  void Gather();

  struct TBlock {
    std::unique_ptr<std::byte[]> Data;
    std::size_t Size;
  };
  std::vector<TBlock> FBlocks;
  std::size_t FUsed = 0; // in the last block
  std::size_t FTotal = 0;
};

// The base of the sinks that let records go (the update, the inspector, the read-back): room for one record at a
// time and for its values, large values in pieces, values in place where the reader can leave them. Definitions of a
// derived sink must call this one's.
class TStreamingSink : public TPacketSink {
public:
  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override;
  void Parameter(TOptionalParam& param) override { (void)param; }
  std::byte* RecordRoom() override {
    FValues.Reset();
    return reinterpret_cast<std::byte*>(FRecord.get());
  }
  std::byte* ValueRoom(std::size_t size) override { return FValues.Allocate(size); }
  void Record(std::byte* record, std::uint64_t index) override {
    (void)record;
    (void)index;
  }
  std::size_t PieceBound() const override { return FPieceBound; }
  bool ValuesInPlace() const override { return true; }

private:
  std::unique_ptr<std::uint64_t[]> FRecord; // 8-aligned
  TValueScratch FValues;
  std::size_t FPieceBound = StreamingPieceBound();
};

// Reads one packet from in, which must hold nothing after it, and hands it to sink. Every count and length is
// checked against the bytes that remain before anything is allocated; in may be a file, a pipe or an inflater
// (a stream that cannot tell its size). Raises TDataPacketError naming sourceName for anything that is not a valid
// packet, and TMemoryLimitError naming it when memory runs out; other exceptions of the sink propagate. Returns the
// bytes of the packet.
std::uint64_t ReadPacket(TStream& in, std::string_view sourceName, TPacketSink& sink);

} // namespace plat
