#include "platform/packet/PacketReader.h"

#include "platform/io/BufferPool.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace plat {

static_assert(std::endian::native == std::endian::little, "the packet is read little-endian straight into memory");

namespace {

std::atomic<std::size_t> GPieceBound{0}; // 0: LargeValueBound

// The reader's window: large enough for the longest name (65,535 bytes) and a record head.
constexpr std::size_t ReadBufferSize = 1u << 20;
// The first room for a large value read from an input of unknown size (see ReadAllocated).
constexpr std::size_t StagedFirstSize = std::size_t{64} << 10;
constexpr std::size_t PacketHeaderSize = sizeof PacketMagic + 2 + 2;
// The smallest possible definition: name length, type, size, precision, attributes, child count.
constexpr std::size_t MinDefBytes = 2 + 2 + 4 + 4 + 2 + 4;
// The smallest possible parameter: name length, flags, value type.
constexpr std::size_t MinParamBytes = 2 + 1 + 2;

class TReader {
public:
  TReader(TStream& in, std::string_view source) : FIn(in), FSource(source) {
    const std::int64_t size = in.Size();
    if (size >= 0) {
      const std::int64_t pos = in.Position();
      FTotal = size > pos ? static_cast<std::uint64_t>(size - pos) : 0;
    }
    FWindow = FPos = FEnd = FCrcMark = FBuffer.Get();
  }
  TReader(const TReader&) = delete;
  TReader& operator=(const TReader&) = delete;

  [[noreturn]] void Fail(const std::string& what) const { Fail(what, Offset()); }
  [[noreturn]] void Fail(const std::string& what, std::uint64_t offset) const {
    DataPacketError(FSource, "data packet", what, offset);
  }

  std::uint64_t Offset() const noexcept { return FBase + static_cast<std::uint64_t>(FPos - FWindow); }
  // Bytes left in the input; the largest value when the stream cannot tell its size.
  std::uint64_t Remaining() const noexcept {
    return FTotal == UINT64_MAX ? UINT64_MAX : FTotal - std::min(FTotal, Offset());
  }

  // Makes n bytes available at FPos, or fails naming what was being read.
  const std::byte* Need(std::size_t n, const char* what) {
    if (static_cast<std::size_t>(FEnd - FPos) < n) Refill(n, what);
    return FPos;
  }
  void Skip(std::size_t n) noexcept { FPos += n; }
  // Bytes in the window from the read position: there for certain.
  std::size_t Available() const noexcept { return static_cast<std::size_t>(FEnd - FPos); }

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
    const std::uint64_t left = Remaining();
    if (left != UINT64_MAX && count > left / std::max<std::uint64_t>(minBytes, 1))
      Fail(what + " claims " + std::to_string(count) + " entries but only " + std::to_string(left) + " bytes remain",
           countAt);
  }

  // Copies n bytes to dest. Checked against what remains before the caller allocates dest.
  void ReadInto(std::byte* dest, std::size_t n, const char* what) {
    Unpin(); // the window moves or is emptied below
    if (n <= ReadBufferSize) {
      // Through the window: a short read straight from the stream would make a buffered stream read ahead into
      // its own buffer, and the next refill copy it from there a second time.
      const std::byte* p = Need(n, what);
      if (n) std::memcpy(dest, p, n); // an empty value may have no room at all
      FPos += n;
      return;
    }
    const std::size_t have = std::min(n, static_cast<std::size_t>(FEnd - FPos));
    if (have) std::memcpy(dest, FPos, have);
    FPos += have;
    if (have == n) return;
    std::size_t got = 0;
    const std::size_t rest = n - have;
    // The rest goes straight from the stream into dest, past the window.
    Checksum();
    // A stream may hand out less than asked before its end, as a decompressor or a pipe does.
    while (got < rest) {
      const std::size_t step = FIn.Read(dest + have + got, rest - got);
      if (step == 0) break;
      got += step;
    }
    Arrived(dest + have, got);
    FBase += static_cast<std::uint64_t>(FEnd - FWindow) + got;
    FPos = FEnd = FCrcMark = FWindow;
    if (got != rest) Fail(std::string("the data ends inside ") + what);
  }

  // Reads n bytes into the room that allocate() returns. From an input of unknown size (a decompressor, say) a
  // value larger than what is buffered and than StagedFirstSize is first read into a buffer that grows with what
  // actually arrives, so that a length promising more than the input holds fails before room for it is taken.
  template <class Allocate> void ReadAllocated(std::size_t n, const char* what, Allocate allocate) {
    if (FTotal != UINT64_MAX || n <= StagedFirstSize || n <= Available()) return ReadInto(allocate(), n, what);
    // Grown by doubling from a small start and never cleared: a length that lies costs about what arrived, and no
    // room is taken for it (a block of the dataset's own, cleared) before the bytes are there.
    std::unique_ptr<std::byte[]> staged;
    std::size_t have = 0;
    while (have < n) {
      const std::size_t room = std::min(n, std::max(StagedFirstSize, 2 * have));
      auto bigger = std::make_unique_for_overwrite<std::byte[]>(room);
      if (have) std::memcpy(bigger.get(), staged.get(), have);
      staged = std::move(bigger);
      ReadInto(staged.get() + have, room - have, what);
      have = room;
    }
    std::memcpy(allocate(), staged.get(), n);
  }

  // Hands n bytes to piece in pieces of at most bound bytes, each valid only during the call: a value of any size
  // passes through the window without being kept.
  template <class Piece> void Pieces(std::uint64_t n, std::size_t bound, const char* what, Piece piece) {
    const std::size_t most = std::min(bound, ReadBufferSize);
    while (n) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, most));
      piece(Need(k, what), k);
      FPos += k;
      n -= k;
    }
  }

  // A record read in place (TPacketSink::ValuesInPlace): its bytes stay in the window from Pin on, and the slots
  // handed to InPlace point into it; a refill moves them with the window. A record that outgrows the window is
  // unpinned: its values so far are copied to room from the sink, and it is read on as any other.
  // fields: how many slots a record has, the most that can be in place.
  void Pin(TPacketSink& sink, std::size_t fields) {
    FPin = FPos;
    FPinSink = &sink;
    if (FInPlace.size() < fields) FInPlace.resize(fields);
    FInPlaceCount = 0;
  }
  void Unpin() {
    if (!FPin) return;
    FPin = nullptr;
    for (std::size_t i = 0; i < FInPlaceCount; ++i) {
      TVarSlot slot;
      std::memcpy(&slot, FInPlace[i], sizeof slot);
      std::byte* room = FPinSink->ValueRoom(slot.Length);
      if (slot.Length) std::memcpy(room, slot.Data, slot.Length);
      slot.Data = room;
      std::memcpy(FInPlace[i], &slot, sizeof slot);
    }
    FInPlaceCount = 0;
  }
  // Ends a pin without copying: what is in place stays valid until the window next moves.
  void Release() noexcept {
    FPin = nullptr;
    FInPlaceCount = 0;
  }
  bool Pinned() const noexcept { return FPin != nullptr; }
  // The record's bytes so far, while pinned.
  std::span<const std::byte> PinnedBytes() const noexcept { return {FPin, static_cast<std::size_t>(FPos - FPin)}; }
  // n bytes of a value, left in the window; false when they would not fit beside the pinned record (unpinned then).
  bool InPlace(std::byte* slotAt, std::size_t n, const char* what) {
    if (static_cast<std::size_t>(FPos - FPin) + n > ReadBufferSize) {
      Unpin();
      return false;
    }
    const std::byte* p = Need(n, what);
    if (!FPin) return false; // Need refilled and had to unpin
    const TVarSlot slot{p, static_cast<std::uint32_t>(n)};
    std::memcpy(slotAt, &slot, sizeof slot);
    FInPlace[FInPlaceCount++] = slotAt;
    FPos += n;
    return true;
  }

  // A record's values read in place in one run, with the read position in a register rather than in the reader:
  // Run gives where things stand, EndRun takes them back. While pinned only, and no call of the reader between.
  struct TRun {
    const std::byte* Pos;
    const std::byte* End;
    const std::byte* Pin;
    std::byte** Slots; // where the next slot in place is noted
  };
  TRun Run() noexcept { return TRun{FPos, FEnd, FPin, FInPlace.data() + FInPlaceCount}; }
  void EndRun(const TRun& run) noexcept {
    FPos = const_cast<std::byte*>(run.Pos); // inside the window, which the reader owns
    FInPlaceCount = static_cast<std::size_t>(run.Slots - FInPlace.data());
  }

  // Bytes of the stream consumed so far go into the checksum.
  void Checksum() {
    Arrived(FCrcMark, static_cast<std::size_t>(FPos - FCrcMark));
    FCrcMark = FPos;
  }
  // Every byte of the packet passes here once, in order, as it is consumed: through the window (Checksum) or
  // straight into a value (ReadInto).
  void Arrived(const std::byte* data, std::size_t size) {
    if (size) FCrc = PacketCrc(FCrc, data, size);
  }
  std::uint32_t CrcSoFar() {
    Checksum();
    return FCrc;
  }

  bool AtEnd() {
    if (FPos != FEnd) return false;
    Refill(0, "");
    return FPos == FEnd;
  }

private:
  void Refill(std::size_t n, const char* what) {
    if (n > ReadBufferSize)
      Fail(std::string(what) + " of " + std::to_string(n) + " bytes is larger than a reader can hold");
    if (FPin && static_cast<std::size_t>(FPos - FPin) + n > ReadBufferSize) Unpin();
    if (!Fill(n))
      Fail(std::string("the data ends inside ") + what + " (" + std::to_string(n - (FEnd - FPos)) +
           " more bytes needed)");
  }

  // Makes at least max(n, 1) bytes available at FPos, keeping those of the pinned record, unless the stream ends
  // first; false then. REQUIRES: n and the pinned bytes together fit in ReadBufferSize.
  bool Fill(std::size_t n) {
    Checksum();
    const std::size_t want = std::max<std::size_t>(n, 1);
    // What is kept moves to the front of the reader's buffer.
    std::byte* const buffer = FBuffer.Get();
    MoveWindow(buffer, buffer + Kept());
    while (static_cast<std::size_t>(FEnd - FPos) < want) {
      const std::size_t got = FIn.Read(FEnd, ReadBufferSize - static_cast<std::size_t>(FEnd - buffer));
      if (got == 0) break;
      FEnd += got;
    }
    return static_cast<std::size_t>(FEnd - FPos) >= n;
  }

  // What a refill keeps: from the pinned record's start, or from the read position, to the end of the window.
  std::size_t Kept() const noexcept { return static_cast<std::size_t>(FEnd - (FPin ? FPin : FPos)); }
  // Moves what is kept to start, and makes the window end at end (the bytes after those kept, there already).
  void MoveWindow(std::byte* start, std::byte* end) {
    std::byte* const from = FPin ? FPin : FPos;
    const std::size_t kept = static_cast<std::size_t>(FEnd - from);
    if (kept && start != from) std::memmove(start, from, kept);
    FBase += static_cast<std::uint64_t>(from - FWindow);
    FWindow = start;
    FPos = start + (FPos - from);
    FCrcMark = FPos;
    FEnd = end;
    if (!FPin) return;
    FPin = start;
    for (std::size_t i = 0; i < FInPlaceCount; ++i) {
      TVarSlot slot;
      std::memcpy(&slot, FInPlace[i], sizeof slot);
      slot.Data = start + (slot.Data - from);
      std::memcpy(FInPlace[i], &slot, sizeof slot);
    }
  }

  TStream& FIn;
  std::string FSource;
  TPooledBuffer<ReadBufferSize> FBuffer; // the window
  std::byte* FWindow = nullptr;          // the byte at FBase
  std::byte* FPos = nullptr;
  std::byte* FEnd = nullptr;
  std::byte* FCrcMark = nullptr;
  std::uint64_t FBase = 0; // stream offset of FWindow[0]
  std::uint64_t FTotal = UINT64_MAX;
  std::uint32_t FCrc = 0;
  std::byte* FPin = nullptr; // start of the record read in place
  TPacketSink* FPinSink = nullptr;
  std::vector<std::byte*> FInPlace; // where the record holds slots that point into the window
  std::size_t FInPlaceCount = 0;
};

void ReadDefs(TReader& r, TFieldDefs& defs, int depth, std::size_t& total) {
  if (depth > PacketMaxDefDepth)
    r.Fail("field definitions are nested more than " + std::to_string(PacketMaxDefDepth) + " levels deep");
  const std::uint64_t offset = r.Offset();
  const std::uint32_t count = r.U32("the field definition count");
  r.CheckCount(count, MinDefBytes, "the field definition list", offset);
  if (depth == 0 && count == 0) r.Fail("the packet defines no fields", offset);
  if (count > PacketMaxFieldDefs - total)
    r.Fail("the packet defines more than " + std::to_string(PacketMaxFieldDefs) + " fields, the most a dataset holds",
           offset);
  total += count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = r.Offset();
    TFieldDef& def = defs.AddFieldDef();
    def.Name = r.ShortText("a field name");
    if (!IsUsableName(def.Name)) r.Fail("field definition " + std::to_string(i) + " has an unusable name", at);
    const std::uint16_t type = r.U16("a field type");
    if (!IsKnownFieldType(type)) r.Fail("field '" + def.Name + "' has unknown type " + std::to_string(type), at);
    def.DataType = static_cast<TFieldType>(type);
    def.Size = r.I32("a field size");
    def.Precision = r.I32("a field precision");
    def.Attributes = r.U16("field attributes");
    ReadDefs(r, def.ChildDefs(), depth + 1, total);
  }
}

// What a sink may be handed whole: no value above its bound, and of all the parameters together, or of the values
// of one record, no more than the bound either, so that many values just below it do not add up.
class TWholeBudget {
public:
  explicit TWholeBudget(std::size_t bound) : FBound(bound), FLeft(bound) {}
  void Reset() noexcept { FLeft = FBound; }
  // True when bytes may come whole.
  bool Fits(std::uint64_t bytes) const noexcept { return FBound == SIZE_MAX || bytes <= FLeft; }
  // True when bytes may come whole, which takes them from the budget.
  bool Take(std::uint64_t bytes) noexcept {
    if (FBound == SIZE_MAX) return true;
    if (bytes > FLeft) return false;
    FLeft -= bytes;
    return true;
  }
  std::size_t Bound() const noexcept { return FBound; }

private:
  std::size_t FBound;
  std::uint64_t FLeft;
};

// A value that does not fit the budget goes to the sink in pieces; returns true when it did.
template <class Check>
bool InPieces(TReader& r, TPacketSink& sink, TWholeBudget& budget, const TOptionalParam& param, TVarType type,
              std::int32_t low, std::uint32_t count, std::uint64_t bytes, const char* what, Check check) {
  if (budget.Take(bytes)) return false;
  const std::size_t bound = budget.Bound();
  sink.ValueBegin(TLargeValue{bytes, nullptr, 0, &param, type, low, count});
  r.Pieces(bytes, bound, what, [&](const std::byte* p, std::size_t k) {
    check(p, k);
    sink.ValuePiece(p, k);
  });
  sink.ValueEnd();
  return true;
}

constexpr auto NoCheck = [](const std::byte*, std::size_t) {};

// The value of param, into param.Value; false when it went to the sink in pieces instead.
bool ReadVariant(TReader& r, TPacketSink& sink, TWholeBudget& budget, TOptionalParam& param) {
  const std::string& name = param.Name;
  TVariant& v = param.Value;
  const std::uint64_t at = r.Offset();
  const TVarType type = r.U16("a parameter type");
  if (type & varArray) {
    const TVarType element = type & varTypeMask;
    const std::size_t size = VarElementSize(element);
    if (size == 0 || (type & ~(varArray | varTypeMask)) != 0)
      r.Fail("parameter '" + name + "' has an array of unknown type " + std::to_string(type), at);
    const std::int32_t low = r.I32("an array bound");
    const std::uint64_t countAt = r.Offset();
    const std::uint32_t count = r.U32("an array length");
    const bool booleans = element == varBoolean;
    r.CheckCount(count, booleans ? 1 : size, "the array of parameter '" + name + "'", countAt);
    // An empty array from the lowest bound would end below it.
    const std::int64_t high = static_cast<std::int64_t>(low) + count - 1;
    if (high > INT32_MAX || high < INT32_MIN)
      r.Fail("parameter '" + name + "' has array bounds beyond the integer range", at);
    const auto checkBooleans = [&](const std::byte* p, std::size_t k) {
      if (!booleans) return;
      for (std::size_t i = 0; i < k; ++i)
        if (std::to_integer<std::uint8_t>(p[i]) > 1)
          r.Fail("parameter '" + name + "' has a boolean of value " + std::to_string(std::to_integer<int>(p[i])), at);
    };
    if (InPieces(r, sink, budget, param, type, low, count, std::uint64_t{count} * (booleans ? 1 : size), "an array",
                 checkBooleans))
      return false;
    sink.Claim(static_cast<std::uint64_t>(count) * size);
    const auto create = [&] {
      v = VarArrayCreate(low, static_cast<std::int32_t>(high), element);
      return v.ArrayRef().Data().data();
    };
    if (!booleans) {
      r.ReadAllocated(static_cast<std::size_t>(count) * size, "an array", create);
      return true;
    }
    std::vector<std::byte> bytes;
    r.ReadAllocated(count, "an array", [&] {
      bytes.resize(count);
      return bytes.data();
    });
    std::byte* data = create();
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto b = std::to_integer<std::uint8_t>(bytes[i]);
      if (b > 1) r.Fail("parameter '" + name + "' has a boolean of value " + std::to_string(b), at);
      const std::int16_t ole = b ? -1 : 0;
      std::memcpy(data + i * size, &ole, size);
    }
    return true;
  }
  const auto set = [&](TVariant value) {
    v = std::move(value);
    return true;
  };
  switch (type) {
  case varEmpty:
    return set(TVariant());
  case varNull:
    return set(TVariant::Null());
  case varString: {
    const std::uint64_t lengthAt = r.Offset();
    const std::uint32_t n = r.U32("a text length");
    r.CheckCount(n, 1, "the text of parameter '" + name + "'", lengthAt);
    if (InPieces(r, sink, budget, param, type, 0, n, n, "a text", NoCheck)) return false;
    sink.Claim(n);
    std::string text;
    r.ReadAllocated(n, "a text", [&] {
      text.resize(n);
      return reinterpret_cast<std::byte*>(text.data());
    });
    return set(TVariant(std::move(text)));
  }
  case varOleStr: {
    const std::uint64_t lengthAt = r.Offset();
    const std::uint32_t n = r.U32("a text length");
    r.CheckCount(n, 2, "the text of parameter '" + name + "'", lengthAt);
    if (InPieces(r, sink, budget, param, type, 0, n, std::uint64_t{n} * 2, "a text", NoCheck)) return false;
    sink.Claim(std::uint64_t{n} * 2);
    std::u16string text;
    r.ReadAllocated(std::size_t{n} * 2, "a text", [&] {
      text.resize(n);
      return reinterpret_cast<std::byte*>(text.data());
    });
    return set(TVariant(std::move(text)));
  }
  case varShortInt:
    return set(TVariant::FromInteger(type, r.Value<std::int8_t>("a parameter value")));
  case varByte:
    return set(TVariant::FromInteger(type, r.Value<std::uint8_t>("a parameter value")));
  case varSmallint:
    return set(TVariant::FromInteger(type, r.Value<std::int16_t>("a parameter value")));
  case varWord:
    return set(TVariant::FromInteger(type, r.Value<std::uint16_t>("a parameter value")));
  case varInteger:
    return set(TVariant::FromInteger(type, r.Value<std::int32_t>("a parameter value")));
  case varLongWord:
    return set(TVariant::FromInteger(type, r.Value<std::uint32_t>("a parameter value")));
  case varInt64:
    return set(TVariant(r.Value<std::int64_t>("a parameter value")));
  case varUInt64:
    return set(TVariant::FromUInt64(r.Value<std::uint64_t>("a parameter value")));
  case varCurrency:
    return set(TVariant(TCurrency{r.Value<std::int64_t>("a parameter value")}));
  case varSingle:
    return set(TVariant::FromSingle(r.Value<float>("a parameter value")));
  case varDouble:
    return set(TVariant(r.Value<double>("a parameter value")));
  case varDate:
    return set(TVariant::FromDate(r.Value<double>("a parameter value")));
  case varBoolean: {
    const std::uint8_t b = r.U8("a parameter value");
    if (b > 1) r.Fail("parameter '" + name + "' has a boolean of value " + std::to_string(b), at);
    return set(TVariant(b == 1));
  }
  default:
    r.Fail("parameter '" + name + "' has unknown value type " + std::to_string(type), at);
  }
}

void ReadParams(TReader& r, TPacketSink& sink) {
  const std::uint64_t countAt = r.Offset();
  const std::uint32_t count = r.U32("the parameter count");
  r.CheckCount(count, MinParamBytes, "the parameter list", countAt);
  if (count > PacketMaxParams)
    r.Fail("the packet holds " + std::to_string(count) + " parameters, more than the " +
               std::to_string(PacketMaxParams) + " a dataset holds",
           countAt);
  sink.ParameterCount(count);
  TWholeBudget budget(sink.PieceBound());
  std::unordered_set<std::string> names; // folded to lower case, as names compare
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = r.Offset();
    TOptionalParam param;
    param.Name = r.ShortText("a parameter name");
    if (!IsUsableName(param.Name)) r.Fail("a parameter has an unusable name", at);
    if (!names.insert(LowerCaseAscii(param.Name)).second) r.Fail("parameter '" + param.Name + "' appears twice", at);
    const std::uint8_t flags = r.U8("parameter flags");
    if (flags > 1) r.Fail("parameter '" + param.Name + "' has unknown flags " + std::to_string(flags), at);
    param.IncludeInDelta = flags == 1;
    if (ReadVariant(r, sink, budget, param)) sink.Parameter(param);
  }
  sink.ParametersDone();
}

// The engine stores only dates of the years 1 to 9999 in a date or time field, and reads no other from a packet.
void CheckDateValue(const TReader& r, const std::byte* value, const std::string& field, std::uint64_t record) {
  double d;
  std::memcpy(&d, value, sizeof d);
  if (IsValidOleDate(d)) return;
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", d);
  r.Fail("field '" + field + "' of record " + std::to_string(record) + " holds " + text +
         ", which is not a date in the years 1 to 9999");
}

// A record's status and null marks: a few bytes, most often, which a call to memcpy would cost more than. Two
// copies of a known size that overlap as much as needed cover every size up to eight.
inline void CopyHead(std::byte* to, const std::byte* from, std::size_t size) noexcept {
  if (size > 8) {
    std::memcpy(to, from, size);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size >= 2) {
    std::memcpy(to, from, 2);
    std::memcpy(to + size - 2, from + size - 2, 2);
  } else {
    *to = *from;
  }
}

// What reading a field's value takes, worked out once per packet.
struct TFieldRead {
  std::uint32_t Offset;
  std::uint32_t MaxLength;
  std::uint8_t Size; // of a fixed-size value; 0 for a text or binary value
  bool Wide, Boolean, Date;
};

// Copies a fixed-size value of size bytes (1, 2, 4 or 8): copies of a known size, which need no call.
inline void CopyFixed(std::byte* to, const std::byte* from, std::size_t size) noexcept {
  switch (size) {
  case 1:
    *to = *from;
    break;
  case 2:
    std::memcpy(to, from, 2);
    break;
  case 4:
    std::memcpy(to, from, 4);
    break;
  default:
    std::memcpy(to, from, 8);
    break;
  }
}

// The values of a pinned record from its first field on, in place, for as long as each lies whole in the window and
// passes every check: the common case, without the reader's calls. Returns the first field left, which the caller
// reads the long way (and which raises there what is wrong with it).
std::size_t InPlaceRun(TReader& r, std::byte* record, const std::byte* marks, const TFieldRead* plan,
                       std::size_t fields, TWholeBudget& budget) {
  TReader::TRun run = r.Run();
  std::size_t i = 0;
  for (; i < fields; ++i) {
    if (TRecordLayout::IsNull(marks, i)) continue;
    const TFieldRead& field = plan[i];
    const auto left = static_cast<std::size_t>(run.End - run.Pos);
    if (field.Size == 0) {
      std::uint32_t n;
      if (left < sizeof n) break;
      std::memcpy(&n, run.Pos, sizeof n);
      const std::byte* value = run.Pos + sizeof n;
      if (left - sizeof n < n || static_cast<std::size_t>(value - run.Pin) + n > ReadBufferSize) break;
      if ((field.MaxLength && n > field.MaxLength) || (field.Wide && n % 2) || !budget.Fits(n)) break;
      budget.Take(n);
      std::byte* slotAt = record + field.Offset;
      const TVarSlot slot{value, n};
      std::memcpy(slotAt, &slot, sizeof slot);
      *run.Slots++ = slotAt;
      run.Pos = value + n;
    } else {
      if (left < field.Size) break;
      if (field.Boolean && std::to_integer<unsigned>(run.Pos[0]) > 1) break;
      if (field.Date) {
        double d;
        std::memcpy(&d, run.Pos, sizeof d);
        if (!IsValidOleDate(d)) break;
      }
      CopyFixed(record + field.Offset, run.Pos, field.Size);
      run.Pos += field.Size;
    }
  }
  r.EndRun(run);
  return i;
}

std::uint64_t ReadRecords(TReader& r, const TFieldDefs& defs, const TRecordLayout& layout, TPacketSink& sink) {
  const std::size_t fieldCount = layout.Fields.size();
  const std::size_t head = 1 + layout.NullBytes;
  // Bits past the last field must be clear so that a packet has one spelling only.
  const unsigned spareBits = fieldCount % 8 ? 0xFFu << (fieldCount % 8) : 0;
  const std::size_t bound = sink.PieceBound();
  TWholeBudget budget(bound);
  // The reader's own copy of the record's head: a sink handed a value in pieces may rework the record's marks.
  std::vector<std::byte> marks(head);
  const bool inPlace = sink.ValuesInPlace();
  std::vector<TFieldRead> plan;
  for (std::size_t i = 0; i < fieldCount; ++i) {
    const TFieldLayout& f = layout.Fields[i];
    const bool var = IsVarKind(f.Kind);
    plan.push_back(TFieldRead{f.Offset, f.MaxLength, static_cast<std::uint8_t>(var ? 0 : FixedValueSize(f.Kind)),
                              f.Kind == TStorageKind::WideBytes, f.Kind == TStorageKind::Boolean,
                              f.Kind == TStorageKind::Double && IsDateTimeType(defs[i].DataType)});
  }
  std::uint64_t index = 0;
  for (;; ++index) {
    const std::uint64_t at = r.Offset();
    const std::byte* p = r.Need(1, "a record");
    const auto tag = std::to_integer<std::uint8_t>(p[0]);
    if (tag == PacketEndOfRecords) {
      r.Skip(1);
      break;
    }
    if (tag > rsDeleted) r.Fail("record " + std::to_string(index) + " has unknown status " + std::to_string(tag), at);
    p = r.Need(head, "a record's null marks");
    if (spareBits && (std::to_integer<unsigned>(p[head - 1]) & spareBits))
      r.Fail("record " + std::to_string(index) + " marks fields that do not exist", at);
    std::byte* record = sink.RecordRoom();
    CopyHead(record, p, head);
    CopyHead(marks.data(), p, head);
    budget.Reset();
    std::size_t first = 0;
    if (inPlace) {
      r.Pin(sink, fieldCount);
      r.Skip(head);
      first = InPlaceRun(r, record, marks.data(), plan.data(), fieldCount, budget);
    } else {
      r.Skip(head);
    }
    for (std::size_t i = first; i < fieldCount; ++i) {
      if (TRecordLayout::IsNull(marks.data(), i)) continue;
      const TFieldRead& field = plan[i];
      if (field.Size == 0) {
        const std::uint32_t n = r.U32("a value length");
        const std::uint64_t valueAt = r.Offset() - sizeof n; // for messages
        if (n > r.Available() && n > r.Remaining())
          r.Fail("a value of field '" + defs[i].Name + "' in record " + std::to_string(index) + " claims " +
                     std::to_string(n) + " bytes but only " + std::to_string(r.Remaining()) + " remain",
                 valueAt);
        if (field.MaxLength && n > field.MaxLength)
          r.Fail("a value of field '" + defs[i].Name + "' in record " + std::to_string(index) +
                     " is longer than the field's size",
                 valueAt);
        if (field.Wide && n % 2)
          r.Fail("a value of field '" + defs[i].Name + "' has an odd number of bytes of UTF-16 text", valueAt);
        if (!budget.Take(n)) {
          r.Unpin(); // the values before it stay valid while the pieces move the window
          sink.ValueBegin(TLargeValue{n, record, i, nullptr, 0, 0, 0});
          r.Pieces(n, bound, "a value", [&](const std::byte* piece, std::size_t k) { sink.ValuePiece(piece, k); });
          sink.ValueEnd();
          layout.SetVar(record, i, TVarSlot{nullptr, 0});
          continue;
        }
        if (r.Pinned() && r.InPlace(record + field.Offset, n, "a value")) continue;
        sink.Claim(n);
        std::byte* dest = nullptr;
        r.ReadAllocated(n, "a value", [&] { return dest = sink.ValueRoom(n); });
        layout.SetVar(record, i, TVarSlot{dest, n});
      } else {
        const std::byte* v = r.Need(field.Size, "a value");
        if (field.Boolean && std::to_integer<unsigned>(v[0]) > 1)
          r.Fail("a boolean of field '" + defs[i].Name + "' holds " + std::to_string(std::to_integer<unsigned>(v[0])));
        if (field.Date) CheckDateValue(r, v, defs[i].Name, index);
        CopyFixed(record + field.Offset, v, field.Size);
        r.Skip(field.Size);
      }
    }
    if (r.Pinned()) {
      const std::span<const std::byte> packed = r.PinnedBytes();
      r.Release(); // the window does not move before the next record
      sink.PackedRecord(record, index, packed);
    } else {
      sink.Record(record, index);
    }
  }
  const std::uint64_t at = r.Offset();
  const std::uint64_t count = r.U64("the record count");
  if (count != index)
    r.Fail("the trailer counts " + std::to_string(count) + " records but the packet holds " + std::to_string(index),
           at);
  return count;
}

} // namespace

void TValueScratch::Gather() {
  const std::size_t size = FTotal;
  FBlocks.clear();
  FBlocks.push_back(TBlock{std::make_unique_for_overwrite<std::byte[]>(size), size});
}

std::byte* TValueScratch::Allocate(std::size_t size) {
  FTotal += size;
  if (!FBlocks.empty() && FBlocks.back().Size - FUsed >= size) {
    std::byte* p = FBlocks.back().Data.get() + FUsed;
    FUsed += size;
    return p;
  }
  const std::size_t blockSize = std::max<std::size_t>({size, std::size_t{64} << 10, FTotal});
  FBlocks.push_back(TBlock{std::make_unique_for_overwrite<std::byte[]>(blockSize), blockSize});
  FUsed = size;
  return FBlocks.back().Data.get();
}

void TStreamingSink::Definitions(const TFieldDefs&, const TRecordLayout& layout) {
  FRecord.reset(new std::uint64_t[(layout.RecordSize + 7) / 8]);
}

std::size_t StreamingPieceBound() noexcept {
  const std::size_t bound = GPieceBound.load(std::memory_order_relaxed);
  return bound ? bound : LargeValueBound;
}

void SetStreamingPieceBound(std::size_t bytes) noexcept { GPieceBound.store(bytes, std::memory_order_relaxed); }

namespace {

std::uint64_t Read(TStream& in, std::string_view sourceName, TPacketSink& sink) {
  TReader r(in, sourceName);
  if (r.Remaining() != UINT64_MAX && r.Remaining() < sizeof PacketMagic)
    r.Fail("the input is too short to be a data packet (" + std::to_string(r.Remaining()) + " bytes)");
  const std::byte* head = r.Need(PacketHeaderSize, "the packet header");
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
  std::size_t defCount = 0;
  ReadDefs(r, defs, 0, defCount);
  TRecordLayout layout;
  try {
    layout = TRecordLayout::Build(defs);
  } catch (const TDatabaseError& e) {
    r.Fail(std::string("its field definitions are not usable (") + e.what() + ")");
  }
  sink.Definitions(defs, layout);
  ReadParams(r, sink);
  const std::uint64_t count = ReadRecords(r, defs, layout, sink);

  const std::uint64_t crcAt = r.Offset();
  const std::uint32_t computed = r.CrcSoFar();
  const std::uint32_t stored = r.U32("the checksum");
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  if (stored != computed) r.Fail("the checksum does not match; the data is damaged", crcAt);
#else
  (void)stored;
  (void)computed;
  (void)crcAt;
#endif
  if (!r.AtEnd()) r.Fail("there are bytes after the end of the packet");
  const std::uint64_t bytes = r.Offset();
  sink.End(count);
  return bytes;
}

} // namespace

std::uint64_t ReadPacket(TStream& in, std::string_view sourceName, TPacketSink& sink) {
  try {
    return Read(in, sourceName, sink);
  } catch (const std::bad_alloc&) {
    MemoryLimitError(sourceName, "cannot be read: the machine has not enough memory");
  }
}

} // namespace plat
