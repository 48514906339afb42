/*
 * Condenses the contents of a packet into a 64-bit value built from CRCs and byte counts.
 * Definitions, parameters, records and the end mark each start with a tag letter and feed one of
 * two running sums: deleted records go to their own, everything else to the main one. How deleted
 * records are interleaved with the others therefore does not change the result, while the order
 * within each sum does. FTo selects the sum, so each section's opening call must come before its
 * values. DigestPacket drives all this from a stream through a sink that also takes large values
 * in pieces.
 */
#include "platform/packet/PacketDigest.h"

#include "platform/packet/PacketFormat.h"

#include <cstring>
#include <string>

namespace plat {

// Gathers small pieces in the buffer to save CRC calls. A piece that does not fit sends the buffer
// and then itself through the CRC, in that order, so the result depends on the bytes alone and not
// on how they were split.
void TPacketDigest::Add(const void* data, std::size_t size) noexcept {
  TSum& sum = *FTo;
  sum.Bytes += size;
  if (size <= sizeof sum.Buffer - sum.Used) {
    if (size) std::memcpy(sum.Buffer + sum.Used, data, size); // an empty value may come without an address
    sum.Used += size;
    return;
  }
  sum.Crc = PacketCrc(PacketCrc(sum.Crc, sum.Buffer, sum.Used), data, size);
  sum.Used = 0;
}

// Includes the buffered bytes without changing the sum, so Value can be const and more data can
// still follow.
std::uint32_t TPacketDigest::TSum::Flushed() const noexcept { return PacketCrc(Crc, Buffer, Used); }

// Counts and lengths precede what they measure, so that names such as "AB", "C" and "A", "BC" give
// different bytes. Child definitions follow their parent recursively, each list with its own
// count.
void TPacketDigest::Defs(const TFieldDefs& defs) {
  Put(static_cast<std::uint64_t>(defs.Count()));
  for (std::size_t i = 0; i < defs.Count(); ++i) {
    const TFieldDef& def = defs[i];
    Put(static_cast<std::uint64_t>(def.Name.size()));
    Add(def.Name.data(), def.Name.size());
    Put(static_cast<std::int32_t>(def.DataType));
    Put(def.Size);
    Put(def.Precision);
    Put(static_cast<std::uint32_t>(def.Attributes));
    Defs(def.ChildDefs());
  }
}

void TPacketDigest::Definitions(const TFieldDefs& defs) {
  FTo = &FMain;
  Add("D", 1);
  Defs(defs);
}

// The value's bytes must follow. Parameter passes the number of elements for an array, of
// characters for a string, and 0 for a single value.
void TPacketDigest::ParameterBegin(const TOptionalParam& param, TVarType type, std::int32_t lowBound,
                                   std::uint32_t count) {
  FTo = &FMain;
  Add("P", 1);
  Put(static_cast<std::uint64_t>(param.Name.size()));
  Add(param.Name.data(), param.Name.size());
  Put(static_cast<std::uint8_t>(param.IncludeInDelta));
  Put(static_cast<std::uint32_t>(type));
  if (type & varArray) Put(lowBound);
  Put(count);
}

void TPacketDigest::Parameter(const TOptionalParam& param) {
  const TVariant& v = param.Value;
  const TVarType type = v.VarType();
  if (v.IsArray()) {
    const TVarArray& array = v.ArrayRef();
    ParameterBegin(param, type, array.LowBound(), static_cast<std::uint32_t>(array.Count()));
    // Booleans in an array take two bytes each and are reduced to one byte of 0 or 1, so that 01
    // 00 and FF FF, both true, digest alike.
    if (array.ElementType() != varBoolean) return Add(array.Data().data(), array.Data().size());
    for (std::size_t i = 0; i + 1 < array.Data().size(); i += 2)
      Put(static_cast<std::uint8_t>(array.Data()[i] != std::byte{0} || array.Data()[i + 1] != std::byte{0}));
    return;
  }
  if (type == varString) {
    ParameterBegin(param, type, 0, static_cast<std::uint32_t>(v.StringRef().size()));
    return Add(v.StringRef().data(), v.StringRef().size());
  }
  if (type == varOleStr) {
    ParameterBegin(param, type, 0, static_cast<std::uint32_t>(v.WideStringRef().size()));
    // The count given above is in 16-bit units, the size here in bytes: 3 units are 6 bytes.
    return Add(v.WideStringRef().data(), v.WideStringRef().size() * 2);
  }
  ParameterBegin(param, type, 0, 0);
  switch (type) {
  case varEmpty:
  case varNull:
    return;
  case varBoolean:
    return Put(static_cast<std::uint8_t>(v.ToBoolean()));
  case varSingle:
    return Put(static_cast<float>(v.RawDouble()));
  case varDouble:
  case varDate:
    return Put(v.RawDouble());
  case varShortInt:
  case varSmallint:
  case varInteger:
  case varInt64:
  case varCurrency:
    // The integer types share this form; the type code already put by ParameterBegin keeps equal
    // numbers of different types apart.
    return Put(v.RawInt());
  default:
    return Put(v.RawUInt());
  }
}

// Chooses the sum by the record's status, and that choice holds for the RecordField calls that
// follow. The null flags go in with the status byte, so a field skipped as null still leaves its
// mark.
void TPacketDigest::RecordHead(const TRecordLayout& layout, const std::byte* head) {
  FTo = TRecordLayout::Status(head) == rsDeleted ? &FDeleted : &FMain;
  Add("R", 1);
  Add(head, 1 + layout.NullBytes);
}

// For fields that are not null only; the caller checks. A variable value is preceded by its
// length, a fixed one needs none.
void TPacketDigest::RecordField(const TRecordLayout& layout, const std::byte* record, std::size_t field) {
  const TFieldLayout& f = layout.Fields[field];
  if (!IsVarKind(f.Kind)) return Add(record + f.Offset, FixedValueSize(f.Kind));
  const TVarSlot slot = layout.Var(record, field);
  ValueLength(slot.Length);
  Add(slot.Data, slot.Length);
}

void TPacketDigest::Record(const TRecordLayout& layout, const std::byte* record) {
  RecordHead(layout, record);
  for (std::size_t i = 0; i < layout.Fields.size(); ++i)
    if (!TRecordLayout::IsNull(record, i)) RecordField(layout, record, i);
}

void TPacketDigest::End(std::uint64_t recordCount) {
  // The last record may have been a deleted one, which leaves FTo on the other sum.
  FTo = &FMain;
  Add("E", 1);
  Put(recordCount);
}

std::uint64_t TPacketDigest::Value() const noexcept {
  // The deleted records' CRC and byte count are run through the main CRC to give the high half.
  // The low half is the total byte count modulo 2^32: 300 main and 44 deleted bytes give 344.
  const std::uint32_t deleted[2] = {FDeleted.Flushed(), static_cast<std::uint32_t>(FDeleted.Bytes)};
  const std::uint32_t crc = PacketCrc(FMain.Flushed(), deleted, sizeof deleted);
  return (std::uint64_t{crc} << 32) | static_cast<std::uint32_t>(FMain.Bytes + FDeleted.Bytes);
}

namespace {

// Reads a packet into a digest, one record at a time; records with a value in pieces in parts.
class TDigestSink final : public TStreamingSink {
public:
  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    TStreamingSink::Definitions(defs, layout);
    FLayout = layout;
    Digest.Definitions(defs);
  }
  void Parameter(TOptionalParam& param) override { Digest.Parameter(param); }
  // Starts a new record, so the progress of the one before is cleared here.
  std::byte* RecordRoom() override {
    FInParts = false;
    FNext = 0;
    return TStreamingSink::RecordRoom();
  }
  void Record(std::byte* record, std::uint64_t) override {
    if (!FInParts) return Digest.Record(FLayout, record);
    Fields(record, FNext, FLayout.Fields.size());
  }
  // Digests what precedes the large value, in the same order as TPacketDigest::Record. With five
  // fields and a large value in field 2, this adds the head, fields 0 and 1 and the length; the
  // pieces follow, and Record adds fields 3 and 4. A second large value continues from FNext
  // without repeating the head.
  void ValueBegin(const TLargeValue& value) override {
    if (value.Param) return Digest.ParameterBegin(*value.Param, value.Type, value.LowBound, value.Count);
    if (!FInParts) Digest.RecordHead(FLayout, value.Record);
    FInParts = true;
    Fields(value.Record, FNext, value.Field);
    Digest.ValueLength(static_cast<std::uint32_t>(value.Bytes));
    FNext = value.Field + 1;
  }
  void ValuePiece(const std::byte* data, std::size_t size) override { Digest.Piece(data, size); }
  void End(std::uint64_t recordCount) override {
    Digest.End(recordCount);
    Records = recordCount;
  }

  TPacketDigest Digest;
  std::uint64_t Records = 0;

private:
  void Fields(const std::byte* record, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (!TRecordLayout::IsNull(record, i)) Digest.RecordField(FLayout, record, i);
  }

  TRecordLayout FLayout;
  bool FInParts = false;
  // First field of the current record not yet digested; used only when the record comes in parts.
  std::size_t FNext = 0;
};

} // namespace

TPacketDigestResult DigestPacket(TStream& in, std::string_view sourceName) {
  TDigestSink sink;
  ReadPacket(in, sourceName, sink);
  return {sink.Digest.Value(), sink.Records};
}

} // namespace plat
