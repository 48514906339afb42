/*
 * Turns a whole dataset into one self-contained byte packet and rebuilds a dataset from such a
 * packet. The order is fixed: mark, version, flags, field definitions, optional parameters,
 * records, an end tag, the record count and last a CRC-32 of everything before it. Writing and
 * reading go through mirrored pairs of functions, so a change to one side needs the same change on
 * the other. The reader takes bytes through a sliding window, checks each count or length against
 * the input left when that is known, and raises an error with the input's name and an offset at
 * the first thing that does not fit. A dataset is returned only after the record count, the
 * checksum and the end of the input have been looked at.
 */
#include "platform/DataPacket.h"

#include "platform/Errors.h"
#include "platform/SysUtils.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// Numbers and record slots are copied as they lie in memory, with no byte swapping in either
// direction, so another byte order would give a different format.
static_assert(std::endian::native == std::endian::little, "the packet is written little-endian straight from memory");

namespace {

// The reader's window: large enough for the longest name (65,535 bytes) and a record head; as large as the input
// or ReadBufferSize, whichever is less, so that small inputs cost little.
constexpr std::size_t ReadBufferSize = 1u << 20;
// 72 KiB is 73,728 bytes, 8,193 more than the longest name. A request larger than the window fails
// in Refill.
constexpr std::size_t MinReadBufferSize = 72u << 10;
// The writer hands the stream pieces of this size; a file stream buffers again behind it.
constexpr std::size_t WriteBufferSize = 64u << 10;
constexpr std::size_t PacketHeaderSize = sizeof PacketMagic + 2 + 2;
// The smallest possible definition: name length, type, size, precision, attributes, child count.
constexpr std::size_t MinDefBytes = 2 + 2 + 4 + 4 + 2 + 4;
// The smallest possible parameter: name length, flags, value type.
constexpr std::size_t MinParamBytes = 2 + 1 + 2;

// zlib takes the length as a uInt, so larger data goes in pieces of at most 1 GiB: 2.5 GiB takes
// three calls. Each result is the start value of the next, which gives the same sum as one pass
// over the joined bytes. With size 0 the sum comes back unchanged.
std::uint32_t Crc(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, p, chunk));
    p += chunk;
    size -= chunk;
  }
  return crc;
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

class TPacketWriter {
public:
  // The buffer starts uninitialised and only its first FUsed bytes are ever sent. There is no
  // flush on destruction, so the packet is complete only after Finish. The stream is held by
  // reference and must outlive the writer.
  explicit TPacketWriter(TStream& out)
      : FOut(out), FBuffer(std::make_unique_for_overwrite<std::byte[]>(WriteBufferSize)) {}

  // Appends to the buffer, or empties it first when the piece does not fit. With 60,000 bytes
  // used, 5,536 are free: a piece of 10,000 causes a flush and then starts the buffer anew, while
  // one of 40,000 is at least half the buffer and goes straight to the stream.
  void Bytes(const void* data, std::size_t size) {
    if (size <= WriteBufferSize - FUsed) {
      // An empty value may come with a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (size) std::memcpy(FBuffer.get() + FUsed, data, size);
      FUsed += size;
      return;
    }
    // Buffered bytes must leave before a direct write, or both the stream and the checksum would
    // see them out of order.
    Flush();
    if (size >= WriteBufferSize / 2) {
      // Flush never sees these bytes, so they have to be summed here.
      FCrc = Crc(FCrc, data, size);
      FOut.WriteBuffer(data, size);
    } else {
      std::memcpy(FBuffer.get(), data, size);
      FUsed = size;
    }
  }
  // The width in the packet is the width of T, so callers cast to the exact type first.
  template <class T> void Value(T v) { Bytes(&v, sizeof v); }
  void U8(std::uint8_t v) { Value(v); }
  void U16(std::uint16_t v) { Value(v); }
  void U32(std::uint32_t v) { Value(v); }
  void I32(std::int32_t v) { Value(v); }
  void U64(std::uint64_t v) { Value(v); }

  // The length is checked before the cast to 16 bits, which would turn 65,536 into 0 and leave the
  // text to be read as something else.
  void ShortText(std::string_view text, const char* what) {
    if (text.size() > UINT16_MAX) DatabaseError(std::string(what) + " is longer than 65,535 bytes");
    U16(static_cast<std::uint16_t>(text.size()));
    Bytes(text.data(), text.size());
  }
  void LongBytes(const void* data, std::size_t size) {
    if (size > UINT32_MAX) DatabaseError("A value larger than 4 GiB cannot be written");
    U32(static_cast<std::uint32_t>(size));
    Bytes(data, size);
  }

  // Must be the last call. The flush comes first so that FCrc covers every byte; the checksum
  // itself goes directly to the stream and is not part of the sum.
  void Finish() {
    Flush();
    const std::uint32_t crc = FCrc;
    FOut.WriteBuffer(&crc, sizeof crc);
  }

private:
  void Flush() {
    if (!FUsed) return;
    FCrc = Crc(FCrc, FBuffer.get(), FUsed);
    FOut.WriteBuffer(FBuffer.get(), FUsed);
    FUsed = 0;
  }

  TStream& FOut;
  std::unique_ptr<std::byte[]> FBuffer;
  std::size_t FUsed = 0;
  std::uint32_t FCrc = 0;
};

// Writes the list depth first: a count, then each definition followed at once by its own child
// list, which for a leaf is just a count of 0. That empty list counts as a level too, so a
// definition can sit at depths 0 to PacketMaxDefDepth - 1; ReadDefs applies the same limit.
void WriteDefs(TPacketWriter& w, const TFieldDefs& defs, int depth) {
  if (depth > PacketMaxDefDepth) DatabaseError("Field definitions are nested too deeply to be written");
  w.U32(static_cast<std::uint32_t>(defs.Count()));
  for (std::size_t i = 0; i < defs.Count(); ++i) {
    const TFieldDef& def = defs[i];
    w.ShortText(def.Name, "A field name");
    w.U16(static_cast<std::uint16_t>(def.DataType));
    w.I32(def.Size);
    w.I32(def.Precision);
    w.U16(def.Attributes);
    WriteDefs(w, def.ChildDefs(), depth + 1);
  }
}

// Writes the type code and then a body whose form depends on it, with nothing after varEmpty and
// varNull. ReadVariant switches on the same code, so a type added here needs a matching case
// there.
void WriteVariant(TPacketWriter& w, const TVariant& v) {
  const TVarType type = v.VarType();
  w.U16(type);
  if (v.IsArray()) {
    // An array is its lower bound, its element count and the elements without gaps. The upper
    // bound is not stored; the reader derives it.
    const TVarArray& array = v.ArrayRef();
    w.I32(array.LowBound());
    w.U32(static_cast<std::uint32_t>(array.Count()));
    // An element counts as true when either of its two bytes is non-zero. The reader turns 1 back
    // into -1, so the exact non-zero value is not kept.
    if (array.ElementType() == varBoolean) {
      // In memory an OLE boolean of two bytes; in the packet one byte, 0 or 1, as a boolean value is.
      for (std::size_t i = 0; i < array.Data().size(); i += 2)
        w.U8(array.Data()[i] != std::byte{0} || array.Data()[i + 1] != std::byte{0} ? 1 : 0);
      return;
    }
    w.Bytes(array.Data().data(), array.Data().size());
    return;
  }
  switch (type) {
  case varEmpty:
  case varNull:
    return;
  case varString:
    return w.LongBytes(v.StringRef().data(), v.StringRef().size());
  // The length counts UTF-16 units, not bytes: three characters of two bytes write a 3 and then 6
  // bytes. Wide field values in WriteRecord differ, as their length is in bytes.
  case varOleStr: {
    const auto& text = v.WideStringRef();
    if (text.size() > UINT32_MAX) DatabaseError("A text larger than 4 Gi characters cannot be written");
    w.U32(static_cast<std::uint32_t>(text.size()));
    return w.Bytes(text.data(), text.size() * 2);
  }
  case varShortInt:
    return w.Value(static_cast<std::int8_t>(v.RawInt()));
  case varByte:
    return w.Value(static_cast<std::uint8_t>(v.RawUInt()));
  case varBoolean:
    return w.U8(v.ToBoolean() ? 1 : 0);
  case varSmallint:
    return w.Value(static_cast<std::int16_t>(v.RawInt()));
  case varWord:
    return w.Value(static_cast<std::uint16_t>(v.RawUInt()));
  case varInteger:
    return w.Value(static_cast<std::int32_t>(v.RawInt()));
  case varLongWord:
    return w.Value(static_cast<std::uint32_t>(v.RawUInt()));
  // Both types go out as their raw 64-bit integer, so a currency takes no detour through floating
  // point.
  case varInt64:
  case varCurrency:
    return w.Value(v.RawInt());
  case varUInt64:
    return w.Value(v.RawUInt());
  case varSingle:
    return w.Value(static_cast<float>(v.RawDouble()));
  case varDouble:
  case varDate:
    return w.Value(v.RawDouble());
  default:
    DatabaseError("A value of variant type " + std::to_string(type) + " cannot be written to a data packet");
  }
}

// A record starts with the same bytes as in memory, followed by the values of its non-null fields
// in field order. Null fields write nothing, so records vary in size: an Int32 with a value beside
// a null Double takes 1 + 1 + 4 = 6 bytes. The reader needs the bitmap to know which values
// follow.
void WriteRecord(TPacketWriter& w, const TRecordLayout& layout, const std::byte* record) {
  w.Bytes(record, 1 + layout.NullBytes); // status and null bitmap
  for (std::size_t i = 0; i < layout.Fields.size(); ++i) {
    if (TRecordLayout::IsNull(record, i)) continue;
    const TFieldLayout& field = layout.Fields[i];
    if (IsVarKind(field.Kind)) {
      const TVarSlot slot = layout.Var(record, i);
      w.LongBytes(slot.Data, slot.Length);
    } else {
      w.Bytes(record + field.Offset, FixedValueSize(field.Kind));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

// A read-only view of memory as a stream, so that both entry points share one reader.
class TMemoryView : public TStream {
public:
  // Keeps the pointer without copying, so the memory must stay valid while the view is in use.
  TMemoryView(const void* data, std::size_t size) : FData(static_cast<const std::byte*>(data)), FSize(size) {}
  // Near the end it returns fewer bytes than asked, and 0 once everything is read, which the
  // packet reader takes as the end of the input.
  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t n = std::min(count, FSize - FPos);
    if (n) std::memcpy(buffer, FData + FPos, n);
    FPos += n;
    return n;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  // A target equal to the size is allowed and means the end. The position changes only after the
  // check, so a refused seek leaves it as it was.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    const std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                              : origin == TSeekOrigin::soCurrent ? static_cast<std::int64_t>(FPos)
                                                                 : static_cast<std::int64_t>(FSize);
    const std::int64_t target = base + offset;
    if (target < 0 || target > static_cast<std::int64_t>(FSize)) StreamError("Seek outside a memory view");
    FPos = static_cast<std::size_t>(target);
    return target;
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(FSize); }

private:
  const std::byte* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// Reads through a window over the stream in which FCrcMark <= FPos <= FEnd. Bytes from FCrcMark to
// FPos are consumed but not yet summed; those from FPos to FEnd are read ahead and not yet
// consumed. Because only consumed bytes enter the checksum, reading ahead over the stored checksum
// does no harm.
class TPacketReader {
public:
  // The total is measured from the stream's current position, so a packet may start in the middle
  // of a stream. A negative size means unknown and leaves FTotal at its largest value.
  TPacketReader(TStream& in, std::string_view source) : FIn(in), FSource(source) {
    const std::int64_t size = in.Size();
    if (size >= 0) {
      const std::int64_t pos = in.Position();
      FTotal = size > pos ? static_cast<std::uint64_t>(size - pos) : 0;
    }
    // An input of 100,000 bytes gets a window of 100,001, one of 10 bytes gets 73,728, and one of
    // unknown size keeps the full 1 MiB.
    if (FTotal < ReadBufferSize)
      FBufferSize = std::max<std::size_t>(MinReadBufferSize, static_cast<std::size_t>(FTotal) + 1);
    FBuffer = std::make_unique_for_overwrite<std::byte[]>(FBufferSize);
    // The member initialisers ran while FBuffer was still null, so the pointers have to be set
    // again here.
    FPos = FEnd = FCrcMark = FBuffer.get();
  }

  // Reports the next unconsumed byte. Callers that have already read past the faulty item pass the
  // offset they noted before it.
  [[noreturn]] void Fail(const std::string& what) const { Fail(what, Offset()); }
  [[noreturn]] void Fail(const std::string& what, std::uint64_t offset) const {
    DataPacketError(FSource, "data packet", what, offset);
  }

  std::uint64_t Offset() const noexcept { return FBase + static_cast<std::uint64_t>(FPos - FBuffer.get()); }
  // Bytes left in the input; the largest value when the stream cannot tell its size.
  std::uint64_t Remaining() const noexcept {
    // The minimum keeps the difference from wrapping below zero if the stream delivers more than
    // the size it announced.
    return FTotal == UINT64_MAX ? UINT64_MAX : FTotal - std::min(FTotal, Offset());
  }

  // Makes n bytes available at FPos, or fails naming what was being read.
  const std::byte* Need(std::size_t n, const char* what) {
    // Refill may move the window's contents, so a pointer from an earlier call is stale after this
    // one. Nothing is consumed here; the caller advances FPos itself or through Skip.
    if (static_cast<std::size_t>(FEnd - FPos) < n) Refill(n, what);
    return FPos;
  }
  // Does no check of its own: n must lie within what the preceding Need made available.
  void Skip(std::size_t n) noexcept { FPos += n; }

  // Copies by memcpy because a value can start at any address in the window, aligned or not.
  template <class T> T Value(const char* what) {
    T v;
    std::memcpy(&v, Need(sizeof v, what), sizeof v);
    FPos += sizeof v;
    return v;
  }
  std::uint8_t U8(const char* what) { return Value<std::uint8_t>(what); }
  std::uint16_t U16(const char* what) { return Value<std::uint16_t>(what); }
  std::uint32_t U32(const char* what) { return Value<std::uint32_t>(what); }
  std::int32_t I32(const char* what) { return Value<std::int32_t>(what); }
  std::uint64_t U64(const char* what) { return Value<std::uint64_t>(what); }

  std::string ShortText(const char* what) {
    const std::uint16_t n = U16(what);
    const std::byte* p = Need(n, what);
    std::string text(reinterpret_cast<const char*>(p), n);
    FPos += n;
    return text;
  }

  // Checks a count of items of at least minBytes each, read at countAt, against what remains.
  void CheckCount(std::uint64_t count, std::uint64_t minBytes, const std::string& what, std::uint64_t countAt) const {
    // Dividing avoids the overflow that count * minBytes could have. With 100 bytes left and 18
    // per entry, 5 entries pass and 6 fail. An input of unknown size passes unchecked, which is
    // why large values go through ReadAllocated.
    const std::uint64_t left = Remaining();
    if (left != UINT64_MAX && count > left / std::max<std::uint64_t>(minBytes, 1))
      Fail(what + " claims " + std::to_string(count) + " entries but only " + std::to_string(left) + " bytes remain",
           countAt);
  }

  // Copies n bytes to dest. Checked against what remains before the caller allocates dest.
  void ReadInto(std::byte* dest, std::size_t n, const char* what) {
    // Takes what the window already holds; often that is everything and the stream is not touched.
    std::size_t have = std::min(n, static_cast<std::size_t>(FEnd - FPos));
    if (have) std::memcpy(dest, FPos, have);
    FPos += have;
    if (have == n) return;
    // The rest goes straight from the stream into dest, past the window.
    Checksum();
    const std::size_t rest = n - have;
    // A stream may hand out less than asked before its end, as a decompressor or a pipe does.
    std::size_t got = 0;
    while (got < rest) {
      const std::size_t step = FIn.Read(dest + have + got, rest - got);
      if (step == 0) break;
      got += step;
    }
    // The sum and FBase are brought up to date before the failure below, so that the offset
    // reported is where the data ended. If the window ended at offset 100 and 50 more bytes came
    // directly, FBase becomes 150 and the window is empty.
    FCrc = Crc(FCrc, dest + have, got);
    FBase += static_cast<std::uint64_t>(FEnd - FBuffer.get()) + got;
    FPos = FEnd = FCrcMark = FBuffer.get();
    if (got != rest) Fail(std::string("the data ends inside ") + what);
  }

  // Reads n bytes into the room that allocate() returns. From an input of unknown size (a decompressor, say) a
  // large value is first read into a buffer that grows with what actually arrives, so that a length promising
  // more than the input holds fails before room for it is taken.
  template <class Allocate> void ReadAllocated(std::size_t n, const char* what, Allocate allocate) {
    // With a known size the callers have already compared n with what remains, and a small n costs
    // little, so the final room can be taken at once.
    if (FTotal != UINT64_MAX || n <= FBufferSize) return ReadInto(allocate(), n, what);
    std::vector<std::byte> staged;
    while (staged.size() < n) {
      const std::size_t at = staged.size();
      // Each step adds 1 MiB or as much as has already arrived, whichever is more, and stops at n:
      // 10 MiB is read in steps of 1, 1, 2, 4 and 2.
      staged.resize(at + std::min(n - at, std::max(ReadBufferSize, at)));
      ReadInto(staged.data() + at, staged.size() - at, what);
    }
    std::memcpy(allocate(), staged.data(), n);
  }

  // Bytes of the stream consumed so far go into the checksum.
  void Checksum() {
    // Summing is put off until the window is about to change or the sum is asked for, so that
    // small reads do not each cost a call.
    FCrc = Crc(FCrc, FCrcMark, static_cast<std::size_t>(FPos - FCrcMark));
    FCrcMark = FPos;
  }
  std::uint32_t CrcSoFar() {
    Checksum();
    return FCrc;
  }

  // An empty window does not prove the end, so one more read is tried. Refill(0) still attempts to
  // get a byte but does not fail when none comes.
  bool AtEnd() {
    if (FPos != FEnd) return false;
    Refill(0, "");
    return FPos == FEnd;
  }

private:
  // Moves the unread bytes to the front of the window and reads behind them until at least n are
  // there. If FBase is 1,000 and 200 bytes are consumed with 50 unread, FBase becomes 1,200 and
  // the 50 move to the front.
  void Refill(std::size_t n, const char* what) {
    if (n > FBufferSize)
      Fail(std::string(what) + " of " + std::to_string(n) + " bytes is larger than a reader can hold");
    // Has to come before the move, which overwrites consumed bytes that are not summed yet.
    Checksum();
    const std::size_t kept = static_cast<std::size_t>(FEnd - FPos);
    FBase += static_cast<std::uint64_t>(FPos - FBuffer.get());
    if (kept) std::memmove(FBuffer.get(), FPos, kept);
    FPos = FCrcMark = FBuffer.get();
    FEnd = FBuffer.get() + kept;
    // Loops because a stream may return less than asked. Each read offers all the free room, so
    // many small values share one call to the stream.
    while (static_cast<std::size_t>(FEnd - FBuffer.get()) < std::max<std::size_t>(n, 1)) {
      const std::size_t got = FIn.Read(FEnd, FBufferSize - static_cast<std::size_t>(FEnd - FBuffer.get()));
      if (got == 0) break;
      FEnd += got;
    }
    if (static_cast<std::size_t>(FEnd - FPos) < n)
      Fail(std::string("the data ends inside ") + what + " (" + std::to_string(n - (FEnd - FPos)) +
           " more bytes needed)");
  }

  TStream& FIn;
  std::string FSource;
  std::size_t FBufferSize = ReadBufferSize;
  std::unique_ptr<std::byte[]> FBuffer;
  std::byte* FPos = FBuffer.get();
  std::byte* FEnd = FBuffer.get();
  std::byte* FCrcMark = FBuffer.get();
  std::uint64_t FBase = 0; // stream offset of FBuffer[0]
  std::uint64_t FTotal = UINT64_MAX;
  std::uint32_t FCrc = 0;
};

// Mirrors WriteDefs. The depth check comes before anything is read and so bounds the recursion.
void ReadDefs(TPacketReader& r, TFieldDefs& defs, int depth) {
  if (depth > PacketMaxDefDepth)
    r.Fail("field definitions are nested more than " + std::to_string(PacketMaxDefDepth) + " levels deep");
  const std::uint64_t offset = r.Offset();
  const std::uint32_t count = r.U32("the field definition count");
  r.CheckCount(count, MinDefBytes, "the field definition list", offset);
  // An empty list is normal below the top level, where it marks a field without children.
  if (depth == 0 && count == 0) r.Fail("the packet defines no fields", offset);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = r.Offset();
    // The recursion below adds to this definition's own child list and not to defs, so the
    // reference stays usable through the loop body.
    TFieldDef& def = defs.AddFieldDef();
    def.Name = r.ShortText("a field name");
    if (!IsUsableName(def.Name)) r.Fail("field definition " + std::to_string(i) + " has an unusable name", at);
    const std::uint16_t type = r.U16("a field type");
    if (!IsKnownFieldType(type)) r.Fail("field '" + def.Name + "' has unknown type " + std::to_string(type), at);
    def.DataType = static_cast<TFieldType>(type);
    // The size is not judged here; the TDSData constructor refuses a negative one, and
    // ReadDataPacket reports that as a packet error.
    def.Size = r.I32("a field size");
    def.Precision = r.I32("a field precision");
    def.Attributes = r.U16("field attributes");
    ReadDefs(r, def.ChildDefs(), depth + 1);
  }
}

// Mirrors WriteVariant. The name serves only for messages, and most of those point at the type
// code, where the value begins.
TVariant ReadVariant(TPacketReader& r, const std::string& name) {
  const std::uint64_t at = r.Offset();
  const TVarType type = r.U16("a parameter type");
  if (type & varArray) {
    const TVarType element = type & varTypeMask;
    const std::size_t size = VarElementSize(element);
    // Refuses element types without a known size and any bit besides the array flag and the type
    // itself.
    if (size == 0 || (type & ~(varArray | varTypeMask)) != 0)
      r.Fail("parameter '" + name + "' has an array of unknown type " + std::to_string(type), at);
    const std::int32_t low = r.I32("an array bound");
    const std::uint64_t countAt = r.Offset();
    const std::uint32_t count = r.U32("an array length");
    const bool booleans = element == varBoolean;
    // A boolean takes one byte here although it takes two in memory, so the count is checked
    // against one byte each.
    r.CheckCount(count, booleans ? 1 : size, "the array of parameter '" + name + "'", countAt);
    // An empty array from the lowest bound would end below it.
    const std::int64_t high = static_cast<std::int64_t>(low) + count - 1;
    // Computed in 64 bits so that the sum cannot wrap. A lower bound of 1 with 3 elements ends at
    // 3, and an empty array ends one below its lower bound; a lower bound of 2,147,483,647 with 2
    // elements is refused.
    if (high > INT32_MAX || high < INT32_MIN)
      r.Fail("parameter '" + name + "' has array bounds beyond the integer range", at);
    TVariant v;
    // Passed on as a function so that ReadAllocated decides when the array is made: for a large
    // array from an input of unknown size, only after its bytes have arrived.
    const auto create = [&] {
      v = VarArrayCreate(low, static_cast<std::int32_t>(high), element);
      return v.ArrayRef().Data().data();
    };
    if (!booleans) {
      r.ReadAllocated(static_cast<std::size_t>(count) * size, "an array", create);
      return v;
    }
    // Booleans change width between packet and memory, so they are read into a byte buffer first
    // and widened below.
    std::vector<std::byte> bytes;
    r.ReadAllocated(count, "an array", [&] {
      bytes.resize(count);
      return bytes.data();
    });
    std::byte* data = create();
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto b = std::to_integer<std::uint8_t>(bytes[i]);
      if (b > 1) r.Fail("parameter '" + name + "' has a boolean of value " + std::to_string(b), at);
      // An OLE boolean holds true as -1, all bits set.
      const std::int16_t ole = b ? -1 : 0;
      std::memcpy(data + i * size, &ole, size);
    }
    return v;
  }
  switch (type) {
  case varEmpty:
    return TVariant();
  case varNull:
    return TVariant::Null();
  case varString: {
    const std::uint64_t lengthAt = r.Offset();
    const std::uint32_t n = r.U32("a text length");
    r.CheckCount(n, 1, "the text of parameter '" + name + "'", lengthAt);
    std::string text;
    r.ReadAllocated(n, "a text", [&] {
      text.resize(n);
      return reinterpret_cast<std::byte*>(text.data());
    });
    return TVariant(std::move(text));
  }
  case varOleStr: {
    const std::uint64_t lengthAt = r.Offset();
    const std::uint32_t n = r.U32("a text length");
    r.CheckCount(n, 2, "the text of parameter '" + name + "'", lengthAt);
    std::u16string text;
    // Widened before doubling, as 3,000,000,000 characters would overflow a 32-bit product.
    r.ReadAllocated(std::size_t{n} * 2, "a text", [&] {
      text.resize(n);
      return reinterpret_cast<std::byte*>(text.data());
    });
    return TVariant(std::move(text));
  }
  case varShortInt:
    return TVariant::FromInteger(type, r.Value<std::int8_t>("a parameter value"));
  case varByte:
    return TVariant::FromInteger(type, r.Value<std::uint8_t>("a parameter value"));
  case varSmallint:
    return TVariant::FromInteger(type, r.Value<std::int16_t>("a parameter value"));
  case varWord:
    return TVariant::FromInteger(type, r.Value<std::uint16_t>("a parameter value"));
  case varInteger:
    return TVariant::FromInteger(type, r.Value<std::int32_t>("a parameter value"));
  case varLongWord:
    return TVariant::FromInteger(type, r.Value<std::uint32_t>("a parameter value"));
  case varInt64:
    return TVariant(r.Value<std::int64_t>("a parameter value"));
  case varUInt64:
    return TVariant::FromUInt64(r.Value<std::uint64_t>("a parameter value"));
  case varCurrency:
    return TVariant(TCurrency{r.Value<std::int64_t>("a parameter value")});
  case varSingle:
    return TVariant::FromSingle(r.Value<float>("a parameter value"));
  case varDouble:
    return TVariant(r.Value<double>("a parameter value"));
  case varDate:
    return TVariant::FromDate(r.Value<double>("a parameter value"));
  case varBoolean: {
    const std::uint8_t b = r.U8("a parameter value");
    // Only 0 and 1 are accepted, so a boolean has a single spelling in a packet.
    if (b > 1) r.Fail("parameter '" + name + "' has a boolean of value " + std::to_string(b), at);
    return TVariant(b == 1);
  }
  default:
    r.Fail("parameter '" + name + "' has unknown value type " + std::to_string(type), at);
  }
}

// The engine stores only dates of the years 1 to 9999 in a date or time field, and reads no other from a packet.
void CheckDateValue(const TPacketReader& r, const std::byte* value, const std::string& field, std::uint64_t record) {
  // The value still lies in the reader's window, possibly unaligned, and is not yet skipped, so a
  // failure reports the offset where it starts.
  double d;
  std::memcpy(&d, value, sizeof d);
  if (IsValidOleDate(d)) return;
  char text[32];
  // 17 significant digits identify a double exactly, and the longest such text, 24 characters,
  // fits the buffer.
  std::snprintf(text, sizeof text, "%.17g", d);
  r.Fail("field '" + field + "' of record " + std::to_string(record) + " holds " + text +
         ", which is not a date in the years 1 to 9999");
}

// Reads records until the end tag stands where a status byte would be. The tag therefore has to
// differ from all record statuses, 0 to 3.
void ReadRecords(TPacketReader& r, TDSData& data) {
  const TRecordLayout& layout = data.Layout();
  const std::size_t fieldCount = layout.Fields.size();
  const std::size_t head = 1 + layout.NullBytes;
  // Bits past the last field must be clear so that a packet has one spelling only.
  const unsigned spareBits = fieldCount % 8 ? 0xFFu << (fieldCount % 8) : 0;
  std::uint64_t index = 0;
  for (;; ++index) {
    const std::uint64_t at = r.Offset();
    // Asks for one byte only, since after the end tag just 12 bytes follow, the count and the
    // checksum. With a wide null bitmap, asking for a whole record head here could run past the
    // end of a good packet.
    const std::byte* p = r.Need(1, "a record");
    const auto tag = std::to_integer<std::uint8_t>(p[0]);
    if (tag == PacketEndOfRecords) {
      r.Skip(1);
      break;
    }
    if (tag > rsDeleted) r.Fail("record " + std::to_string(index) + " has unknown status " + std::to_string(tag), at);
    // The pointer is fetched again because this call may move the window.
    p = r.Need(head, "a record's null marks");
    // The last byte of the head holds the marks of the last fields. With 10 fields it carries two
    // of them, and the mask 0xFF << 2 covers its upper six bits.
    if (spareBits && (std::to_integer<unsigned>(p[head - 1]) & spareBits))
      r.Fail("record " + std::to_string(index) + " marks fields that do not exist", at);
    std::byte* record = data.NewRecord();
    // Replaces the blank status and null marks of the new record, so the loop below can ask the
    // record itself which values follow.
    std::memcpy(record, p, head);
    r.Skip(head);
    for (std::size_t i = 0; i < fieldCount; ++i) {
      if (TRecordLayout::IsNull(record, i)) continue;
      const TFieldLayout& field = layout.Fields[i];
      if (IsVarKind(field.Kind)) {
        const std::uint64_t valueAt = r.Offset();
        const std::uint32_t n = r.U32("a value length");
        // Done before room is taken in the arena, which cannot give back single values.
        if (n > r.Remaining())
          r.Fail("a value of field '" + data.Defs()[i].Name + "' in record " + std::to_string(index) + " claims " +
                     std::to_string(n) + " bytes but only " + std::to_string(r.Remaining()) + " remain",
                 valueAt);
        if (field.MaxLength && n > field.MaxLength)
          r.Fail("a value of field '" + data.Defs()[i].Name + "' in record " + std::to_string(index) +
                     " is longer than the field's size",
                 valueAt);
        if (field.Kind == TStorageKind::WideBytes && n % 2)
          r.Fail("a value of field '" + data.Defs()[i].Name + "' has an odd number of bytes of UTF-16 text", valueAt);
        std::byte* dest = nullptr;
        // The bytes land in the dataset's own arena, where they stay put, so the slot needs only
        // the pointer and length.
        r.ReadAllocated(n, "a value", [&] { return dest = data.AllocateValue(n); });
        layout.SetVar(record, i, TVarSlot{dest, n});
      } else {
        const std::size_t size = FixedValueSize(field.Kind);
        const std::byte* v = r.Need(size, "a value");
        // Checked while still in the window, so an unacceptable value never reaches the record.
        if (field.Kind == TStorageKind::Boolean && std::to_integer<unsigned>(v[0]) > 1)
          r.Fail("a boolean of field '" + data.Defs()[i].Name + "' holds " +
                 std::to_string(std::to_integer<unsigned>(v[0])));
        if (field.Kind == TStorageKind::Double && IsDateTimeType(data.Defs()[i].DataType))
          CheckDateValue(r, v, data.Defs()[i].Name, index);
        std::memcpy(record + field.Offset, v, size);
        r.Skip(size);
      }
    }
    // Handed over only once all its values are in. Visible and deleted records follow each other
    // without a divider, so the status byte is all that tells them apart.
    data.AppendLoadedRecord(record);
  }
  const std::uint64_t at = r.Offset();
  // The loop leaves at the end tag without another increment, so index is exactly the number of
  // records read.
  const std::uint64_t count = r.U64("the record count");
  if (count != index)
    r.Fail("the trailer counts " + std::to_string(count) + " records but the packet holds " + std::to_string(index),
           at);
}

} // namespace

// Writes to the stream as it goes, so an error raised midway can leave part of a packet there.
void WriteDataPacket(const TDSData& data, TStream& out) {
  TPacketWriter w(out);
  w.Bytes(PacketMagic, sizeof PacketMagic);
  w.U16(PacketFormatVersion);
  w.U16(0); // flags
  WriteDefs(w, data.Defs(), 0);
  w.U32(static_cast<std::uint32_t>(data.Params().size()));
  for (const TOptionalParam& p : data.Params()) {
    w.ShortText(p.Name, "An optional parameter name");
    w.U8(p.IncludeInDelta ? 1 : 0);
    WriteVariant(w, p.Value);
  }
  const TRecordLayout& layout = data.Layout();
  data.Records().ForEach([&](const std::byte* record) { WriteRecord(w, layout, record); });
  // Deleted records follow the visible ones in the same form, and the count in the trailer covers
  // both.
  for (const std::byte* record : data.Deleted()) WriteRecord(w, layout, record);
  w.U8(PacketEndOfRecords);
  w.U64(data.Records().size() + data.Deleted().size());
  w.Finish();
}

// Raises on the first problem and never returns a partly filled dataset.
TDSDataPtr ReadDataPacket(TStream& in, std::string_view sourceName) {
  TPacketReader r(in, sourceName);
  // Gives a very short input a clear message; when the size is unknown, the request for the header
  // below catches it instead.
  if (r.Remaining() != UINT64_MAX && r.Remaining() < sizeof PacketMagic)
    r.Fail("the input is too short to be a data packet (" + std::to_string(r.Remaining()) + " bytes)");
  const std::byte* head = r.Need(PacketHeaderSize, "the packet header");
  // Tested before the version, so that an unrelated file is reported as such and not as an
  // unsupported version.
  if (std::memcmp(head, PacketMagic, sizeof PacketMagic) != 0) r.Fail("the input does not begin with a packet mark");
  r.Skip(sizeof PacketMagic);
  const std::uint16_t version = r.U16("the format version");
  if (version != PacketFormatVersion)
    r.Fail("format version " + std::to_string(version) + " is not supported (expected " +
               std::to_string(PacketFormatVersion) + ")",
           sizeof PacketMagic);
  const std::uint16_t flags = r.U16("the packet flags");
  if (flags != 0) r.Fail("unknown packet flags " + std::to_string(flags), sizeof PacketMagic + 2);

  TFieldDefs defs;
  ReadDefs(r, defs, 0);
  TDSDataPtr data;
  // Definitions can each be well formed and still not work together, for example when a name is
  // repeated. The error is raised again as a packet error, which adds the source and an offset.
  try {
    data = TDSDataPtr(new TDSData(defs));
  } catch (const TDatabaseError& e) {
    r.Fail(std::string("its field definitions are not usable (") + e.what() + ")");
  }

  const std::uint64_t paramCountAt = r.Offset();
  const std::uint32_t paramCount = r.U32("the parameter count");
  r.CheckCount(paramCount, MinParamBytes, "the parameter list", paramCountAt);
  for (std::uint32_t i = 0; i < paramCount; ++i) {
    const std::uint64_t at = r.Offset();
    std::string name = r.ShortText("a parameter name");
    if (!IsUsableName(name)) r.Fail("a parameter has an unusable name", at);
    // FindParam ignores case, so "Owner" and "OWNER" count as the same parameter.
    if (data->FindParam(name)) r.Fail("parameter '" + name + "' appears twice", at);
    const std::uint8_t flags8 = r.U8("parameter flags");
    if (flags8 > 1) r.Fail("parameter '" + name + "' has unknown flags " + std::to_string(flags8), at);
    TVariant value = ReadVariant(r, name);
    data->AddParam(TOptionalParam{std::move(name), std::move(value), flags8 == 1});
  }

  ReadRecords(r, *data);

  const std::uint64_t crcAt = r.Offset();
  // Must be taken before the stored checksum is read, or that would become part of the sum.
  const std::uint32_t computed = r.CrcSoFar();
  const std::uint32_t stored = r.U32("the checksum");
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Compared only after everything has been parsed, so the checks above cannot rely on it. A
  // fuzzing build leaves the comparison out, as altered inputs would hardly ever match.
  if (stored != computed) r.Fail("the checksum does not match; the data is damaged", crcAt);
#else
  (void)stored;
  (void)computed;
  (void)crcAt;
#endif
  // Tries a further read when the window is empty, so extra bytes are noticed even if the stream
  // cannot tell its size.
  if (!r.AtEnd()) r.Fail("there are bytes after the end of the packet");
  return data;
}

// Names and values are copied into the dataset, so the caller's memory is needed only until this
// returns.
TDSDataPtr ReadDataPacket(const void* data, std::size_t size, std::string_view sourceName) {
  TMemoryView view(data, size);
  return ReadDataPacket(view, sourceName);
}

} // namespace plat
