#include "platform/packet/PacketWriter.h"

#include "platform/io/BufferRelay.h"
#include "platform/runtime/Cores.h"
#include "platform/runtime/Errors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace plat {

static_assert(std::endian::native == std::endian::little, "the packet is written little-endian straight from memory");

namespace {

constexpr std::uint64_t CheckpointStep = std::uint64_t{16} << 20;

// Writes to out and, every CheckpointStep bytes, asks it to make what it holds durable: a file then syncs in the
// background while more is written, and the sync before it is named waits for the last part only.
void WriteCounted(TStream& out, const void* data, std::size_t size, std::uint64_t& sinceCheckpoint) {
  out.WriteBuffer(data, size);
  sinceCheckpoint += size;
  if (sinceCheckpoint >= CheckpointStep) {
    sinceCheckpoint = 0;
    out.Checkpoint();
  }
}

} // namespace

// The thread behind a writer: the caller fills one buffer while the thread writes the others, in the order they
// were filled.
class TPacketWriter::TBehind {
public:
  // Room for the caller to go on while the thread waits for the disk.
  static constexpr std::size_t Buffers = 8;

  // Starts the thread only when a core is free for it: Held tells.
  TBehind(TStream& out, std::uint32_t crc) : FOut(out), FCrc(crc) {
    if (!FCore.Held()) return;
    FRelay.emplace(Buffers, BufferSize);
    FThread = std::thread([this] { Run(); });
  }
  ~TBehind() {
    if (!FThread.joinable()) return;
    FRelay->Close(); // a writer that finishes waits first: closing now means given up
    FThread.join();
  }

  bool Held() const noexcept { return FCore.Held(); }

  // A buffer to fill.
  std::byte* Take() { return FRelay->TakeFree(); }
  // A filled buffer, to be written after those handed before it.
  void Hand(std::byte* buffer, std::size_t size) { FRelay->Hand(buffer, size); }
  // Waits until every buffer handed is written; the checksum over them all.
  std::uint32_t Finish() {
    FRelay->WaitEmptied();
    return FCrc;
  }

private:
  void Run() {
    for (;;) {
      const TBufferRelay::TFilled next = FRelay->TakeFilled();
      if (!next.Data) return;
      try {
        FCrc = PacketCrc(FCrc, next.Data, next.Size);
        WriteCounted(FOut, next.Data, next.Size, FSinceCheckpoint);
      } catch (...) {
        FRelay->FailEmptying(std::current_exception());
        return;
      }
      FRelay->GiveBack(next.Data);
    }
  }

  TStream& FOut;
  std::uint32_t FCrc; // the thread's while it runs
  std::uint64_t FSinceCheckpoint = 0;
  TCoreClaim FCore{TCoreClaim::IfFree};
  std::optional<TBufferRelay> FRelay;
  std::thread FThread;
};

TPacketWriter::TPacketWriter(TStream& out, TWriteMode mode)
    : FOut(out), FBuffer(FOwnBuffer.Get()), FMayWriteBehind(mode == TWriteMode::Behind) {}

TPacketWriter::~TPacketWriter() = default;

void TPacketWriter::BytesPastTheBuffer(const void* data, std::size_t size) {
  if (FBehind || FMayWriteBehind) { // whole buffers only, in order
    const auto* p = static_cast<const std::byte*>(data);
    while (size) {
      const std::size_t part = std::min(size, BufferSize - FUsed);
      std::memcpy(FBuffer + FUsed, p, part);
      FUsed += part;
      p += part;
      size -= part;
      if (FUsed == BufferSize) HandOver();
    }
    return;
  }
  Flush();
  if (size >= BufferSize / 2) {
    FCrc = PacketCrc(FCrc, data, size);
    WriteCounted(FOut, data, size, FSinceCheckpoint);
    FWritten += size;
  } else {
    std::memcpy(FBuffer, data, size);
    FUsed = size;
  }
}

// A full buffer goes to the thread behind, which starts with the first one when a core is free for it.
void TPacketWriter::HandOver() {
  if (!FBehind && FMayWriteBehind) {
    FMayWriteBehind = false;
    // The thread takes over the checksum and the stream from here.
    auto behind = std::make_unique<TBehind>(FOut, FCrc);
    if (behind->Held()) FBehind = std::move(behind);
  }
  if (!FBehind) return Flush();
  FBehind->Hand(FBuffer, FUsed);
  FWritten += FUsed;
  FUsed = 0;
  FBuffer = FBehind->Take();
}

void TPacketWriter::PackedRecord(const std::byte* packed, std::size_t size, std::byte status) {
  if (size <= BufferSize - FUsed) {
    std::memcpy(FBuffer + FUsed, packed, size);
    FBuffer[FUsed] = status;
    FUsed += size;
    return;
  }
  Bytes(&status, 1);
  Bytes(packed + 1, size - 1);
}

void TPacketWriter::Flush() {
  if (FBehind) {
    // Everything so far reaches the stream before the caller goes on.
    if (FUsed) HandOver();
    FCrc = FBehind->Finish();
    return;
  }
  if (!FUsed) return;
  FCrc = PacketCrc(FCrc, FBuffer, FUsed);
  WriteCounted(FOut, FBuffer, FUsed, FSinceCheckpoint);
  FWritten += FUsed;
  FUsed = 0;
}

void TPacketWriter::ShortText(std::string_view text, const char* what) {
  if (text.size() > UINT16_MAX) DatabaseError(std::string(what) + " is longer than 65,535 bytes");
  Value(static_cast<std::uint16_t>(text.size()));
  Bytes(text.data(), text.size());
}

void TPacketWriter::Header() {
  Bytes(PacketMagic, sizeof PacketMagic);
  Value(PacketFormatVersion);
  Value(std::uint16_t{0}); // flags
}

void TPacketWriter::Definitions(const TFieldDefs& defs) { Definitions(defs, 0); }

void TPacketWriter::Definitions(const TFieldDefs& defs, int depth) {
  if (depth > PacketMaxDefDepth) DatabaseError("Field definitions are nested too deeply to be written");
  Value(static_cast<std::uint32_t>(defs.Count()));
  for (std::size_t i = 0; i < defs.Count(); ++i) {
    const TFieldDef& def = defs[i];
    ShortText(def.Name, "A field name");
    Value(static_cast<std::uint16_t>(def.DataType));
    Value(def.Size);
    Value(def.Precision);
    Value(def.Attributes);
    Definitions(def.ChildDefs(), depth + 1);
  }
}

void TPacketWriter::ParameterCount(std::uint32_t count) { Value(count); }

void TPacketWriter::Parameter(const TOptionalParam& param) {
  ShortText(param.Name, "An optional parameter name");
  Value(static_cast<std::uint8_t>(param.IncludeInDelta ? 1 : 0));
  Variant(param.Value);
}

void TPacketWriter::Variant(const TVariant& v) {
  const TVarType type = v.VarType();
  Value(type);
  if (v.IsArray()) {
    const TVarArray& array = v.ArrayRef();
    Value(array.LowBound());
    Value(static_cast<std::uint32_t>(array.Count()));
    if (array.ElementType() == varBoolean) {
      // In memory an OLE boolean of two bytes; in the packet one byte, 0 or 1, as a boolean value is.
      for (std::size_t i = 0; i < array.Data().size(); i += 2)
        Value(
            static_cast<std::uint8_t>(array.Data()[i] != std::byte{0} || array.Data()[i + 1] != std::byte{0} ? 1 : 0));
      return;
    }
    return Bytes(array.Data().data(), array.Data().size());
  }
  switch (type) {
  case varEmpty:
  case varNull:
    return;
  case varString: {
    const std::string& text = v.StringRef();
    if (text.size() > UINT32_MAX) DatabaseError("A value larger than 4 GiB cannot be written");
    Value(static_cast<std::uint32_t>(text.size()));
    return Bytes(text.data(), text.size());
  }
  case varOleStr: {
    const auto& text = v.WideStringRef();
    if (text.size() > UINT32_MAX) DatabaseError("A text larger than 4 Gi characters cannot be written");
    Value(static_cast<std::uint32_t>(text.size()));
    return Bytes(text.data(), text.size() * 2);
  }
  case varShortInt:
    return Value(static_cast<std::int8_t>(v.RawInt()));
  case varByte:
    return Value(static_cast<std::uint8_t>(v.RawUInt()));
  case varBoolean:
    return Value(static_cast<std::uint8_t>(v.ToBoolean() ? 1 : 0));
  case varSmallint:
    return Value(static_cast<std::int16_t>(v.RawInt()));
  case varWord:
    return Value(static_cast<std::uint16_t>(v.RawUInt()));
  case varInteger:
    return Value(static_cast<std::int32_t>(v.RawInt()));
  case varLongWord:
    return Value(static_cast<std::uint32_t>(v.RawUInt()));
  case varInt64:
  case varCurrency:
    return Value(v.RawInt());
  case varUInt64:
    return Value(v.RawUInt());
  case varSingle:
    return Value(static_cast<float>(v.RawDouble()));
  case varDouble:
  case varDate:
    return Value(v.RawDouble());
  default:
    DatabaseError("A value of variant type " + std::to_string(type) + " cannot be written to a data packet");
  }
}

void TPacketWriter::ParameterBegin(const TOptionalParam& param, TVarType type, std::int32_t lowBound,
                                   std::uint32_t count) {
  ShortText(param.Name, "An optional parameter name");
  Value(static_cast<std::uint8_t>(param.IncludeInDelta ? 1 : 0));
  Value(type);
  if (type & varArray) Value(lowBound);
  Value(count);
}

void TPacketWriter::RecordHead(const TRecordLayout& layout, const std::byte* head) {
  Bytes(head, 1 + layout.NullBytes);
}

void TPacketWriter::RecordField(const TRecordLayout& layout, const std::byte* record, std::size_t field) {
  const TFieldLayout& f = layout.Fields[field];
  if (IsVarKind(f.Kind)) {
    const TVarSlot slot = layout.Var(record, field);
    Value(slot.Length);
    Bytes(slot.Data, slot.Length);
  } else {
    Bytes(record + f.Offset, FixedValueSize(f.Kind));
  }
}

namespace {

// A text or binary value, most often of a few bytes, where a call to memcpy would cost more than the copy: up to 16
// bytes in two copies of a known size that overlap as much as needed.
inline void CopyValue(std::byte* to, const std::byte* from, std::size_t size) noexcept {
  if (size > 16) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  }
}

} // namespace

void TPacketWriter::Record(const TRecordLayout& layout, const std::byte* record) {
  const std::size_t n = layout.Fields.size();
  const std::size_t head = 1 + layout.NullBytes; // status and null marks
  std::size_t i = 0;
  // Straight into the buffer while the values fit in it, with one test of the room left per value.
  std::byte* out = FBuffer + FUsed;
  std::byte* const end = FBuffer + BufferSize;
  if (static_cast<std::size_t>(end - out) >= head) {
    std::memcpy(out, record, head);
    out += head;
    for (; i < n; ++i) {
      if (TRecordLayout::IsNull(record, i)) continue;
      const TFieldLayout& f = layout.Fields[i];
      const std::size_t room = static_cast<std::size_t>(end - out);
      if (IsVarKind(f.Kind)) {
        const TVarSlot slot = layout.Var(record, i);
        if (room < sizeof slot.Length || room - sizeof slot.Length < slot.Length) break;
        std::memcpy(out, &slot.Length, sizeof slot.Length);
        out += sizeof slot.Length;
        CopyValue(out, slot.Data, slot.Length);
        out += slot.Length;
      } else {
        const std::size_t size = FixedValueSize(f.Kind);
        if (room < size) break;
        const std::byte* value = record + f.Offset;
        switch (size) { // copies of a known size, which need no call
        case 1:
          *out = *value;
          break;
        case 2:
          std::memcpy(out, value, 2);
          break;
        case 4:
          std::memcpy(out, value, 4);
          break;
        default:
          std::memcpy(out, value, 8);
          break;
        }
        out += size;
      }
    }
    FUsed = static_cast<std::size_t>(out - FBuffer);
  } else {
    RecordHead(layout, record);
  }
  // The rest, at the end of the buffer: value by value.
  for (; i < n; ++i)
    if (!TRecordLayout::IsNull(record, i)) RecordField(layout, record, i);
}

void TPacketWriter::End(std::uint64_t recordCount) {
  Value(PacketEndOfRecords);
  Value(recordCount);
  Flush();
  FBehind.reset(); // the stream is the caller's again
  FBuffer = FOwnBuffer.Get();
  const std::uint32_t crc = FCrc;
  FOut.WriteBuffer(&crc, sizeof crc);
  FWritten += sizeof crc;
}

} // namespace plat
