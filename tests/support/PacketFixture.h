// Data packets as bytes, for the tests: saving and loading through memory, a map of where each part of a packet
// starts, byte editing, the one builder of packets by hand (for packets that no dataset saves or no writer
// produces), and the check of a refusal.
#pragma once

#include "platform/db/ClientDataSet.h"
#include "platform/engine/FieldDefs.h"
#include "platform/engine/RecordLayout.h"
#include "platform/packet/PacketWriter.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/Variant.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace plat::test {

static_assert(std::endian::native == std::endian::little, "the helpers read and patch packets in place");

// A packet's bytes. A string rather than a byte vector so that searching and slicing stay short.
using TPacket = std::string;

inline TPacket SaveToBytes(TCustomClientDataSet& dataSet) {
  TMemoryStream stream;
  dataSet.SaveToStream(stream);
  return TPacket(reinterpret_cast<const char*>(stream.Memory()), stream.Bytes().size());
}

inline void LoadFromBytes(TCustomClientDataSet& dataSet, std::string_view bytes) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), bytes.size());
  stream.SetPosition(0);
  dataSet.LoadFromStream(stream);
}

inline TPacket ReadFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return TPacket(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write test file " + file.string());
}

template <class T> T Get(std::string_view bytes, std::size_t at) {
  if (at + sizeof(T) > bytes.size()) throw std::out_of_range("read past the end of a test packet");
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <class T> void Put(TPacket& bytes, std::size_t at, T value) {
  if (at + sizeof(T) > bytes.size()) throw std::out_of_range("patch past the end of a test packet");
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A packet's bytes as a byte vector, the form the update's tests hand around.
inline std::vector<std::byte> ByteVector(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  return std::vector<std::byte>(data, data + bytes.size());
}

// The checksum a packet's trailer must hold: zlib's CRC-32 of every byte before it.
inline std::uint32_t PacketCrc(std::string_view bytesBeforeCrc) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytesBeforeCrc.data()), static_cast<uInt>(bytesBeforeCrc.size())));
}

// Rewrites the trailer's checksum after an edit (of a TPacket or a byte vector), so that the reader's structural
// checks, not the checksum, are what a damaged packet meets.
template <class TBytes> void FixCrc(TBytes& packet) {
  static_assert(sizeof *packet.data() == 1);
  if (packet.size() < 4) throw std::out_of_range("a test packet too short for a checksum");
  const std::size_t crcAt = packet.size() - 4;
  const std::uint32_t crc = PacketCrc(std::string_view(reinterpret_cast<const char*>(packet.data()), crcAt));
  std::memcpy(packet.data() + crcAt, &crc, sizeof crc);
}

// Bytes of one value of a field type in a record; 0 for the types stored with a length.
inline std::size_t FieldValueWidth(std::uint16_t code) {
  using enum TFieldType;
  switch (static_cast<TFieldType>(code)) {
  case ftShortint:
  case ftByte:
  case ftBoolean:
    return 1;
  case ftSmallint:
  case ftWord:
    return 2;
  case ftInteger:
  case ftAutoInc:
  case ftLongWord:
  case ftSingle:
    return 4;
  case ftLargeint:
  case ftFloat:
  case ftExtended:
  case ftDate:
  case ftTime:
  case ftDateTime:
  case ftTimeStamp:
  case ftCurrency:
  case ftBCD:
    return 8;
  default:
    return 0;
  }
}

// Bytes of one element of a parameter array, or of a fixed-size parameter value.
inline std::size_t VariantValueWidth(std::uint16_t type) {
  switch (type) {
  case varShortInt:
  case varByte:
  case varBoolean:
    return 1;
  case varSmallint:
  case varWord:
    return 2;
  case varInteger:
  case varSingle:
  case varLongWord:
    return 4;
  case varDouble:
  case varCurrency:
  case varDate:
  case varInt64:
  case varUInt64:
    return 8;
  default:
    return 0;
  }
}

// Where each part of a well-formed packet starts, found by walking it the way the format lays it out.
struct TPacketMap {
  struct TDef {
    std::size_t At, TypeAt, SizeAt, ChildCountAt;
    std::string Name;
    std::uint16_t Type;
    int Depth;
  };
  struct TParam {
    std::size_t At, FlagsAt, TypeAt, PayloadAt;
    std::string Name;
    std::uint16_t Type;
  };
  struct TRecord {
    std::size_t At;
    std::uint8_t Status;
    std::vector<std::optional<std::size_t>> ValueAt; // by top-level field; empty when the field holds no value
  };
  std::size_t DefCountAt = 12;
  std::vector<TDef> Defs; // depth first, children after their parent
  std::size_t ParamCountAt = 0;
  std::vector<TParam> Params;
  std::vector<TRecord> Records;
  std::size_t EndMarkAt = 0;
  std::size_t RecordCountAt = 0;
  std::size_t CrcAt = 0;
  std::size_t Size = 0;

  const TDef& Def(std::string_view name) const {
    for (const TDef& def : Defs)
      if (def.Name == name) return def;
    throw std::invalid_argument("no definition " + std::string(name) + " in the test packet");
  }
  const TParam& Param(std::string_view name) const {
    for (const TParam& param : Params)
      if (param.Name == name) return param;
    throw std::invalid_argument("no parameter " + std::string(name) + " in the test packet");
  }
};

// Raises std::out_of_range or std::invalid_argument for a packet it cannot walk.
inline TPacketMap MapPacket(std::string_view p) {
  TPacketMap map;
  std::size_t at = map.DefCountAt;
  std::vector<std::uint16_t> topTypes;
  const auto defs = [&](auto& self, int depth) -> void {
    const auto count = Get<std::uint32_t>(p, at);
    at += 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      TPacketMap::TDef def{};
      def.At = at;
      const auto nameLength = Get<std::uint16_t>(p, at);
      def.Name = std::string(p.substr(at + 2, nameLength));
      at += 2 + nameLength;
      def.TypeAt = at;
      def.Type = Get<std::uint16_t>(p, at);
      def.SizeAt = at + 2;
      def.ChildCountAt = at + 2 + 4 + 4 + 2;
      def.Depth = depth;
      at = def.ChildCountAt;
      map.Defs.push_back(def);
      if (depth == 0) topTypes.push_back(def.Type);
      self(self, depth + 1);
    }
  };
  defs(defs, 0);

  map.ParamCountAt = at;
  const auto paramCount = Get<std::uint32_t>(p, at);
  at += 4;
  for (std::uint32_t i = 0; i < paramCount; ++i) {
    TPacketMap::TParam param{};
    param.At = at;
    const auto nameLength = Get<std::uint16_t>(p, at);
    param.Name = std::string(p.substr(at + 2, nameLength));
    param.FlagsAt = at + 2 + nameLength;
    param.TypeAt = param.FlagsAt + 1;
    param.Type = Get<std::uint16_t>(p, param.TypeAt);
    param.PayloadAt = at = param.TypeAt + 2;
    if (param.Type & varArray) {
      const std::size_t width = VariantValueWidth(param.Type & varTypeMask);
      if (width == 0) throw std::invalid_argument("unknown array type in the test packet");
      at += 8 + std::size_t{Get<std::uint32_t>(p, at + 4)} * width;
    } else if (param.Type == varString) {
      at += 4 + std::size_t{Get<std::uint32_t>(p, at)};
    } else if (param.Type == varOleStr) {
      at += 4 + std::size_t{Get<std::uint32_t>(p, at)} * 2;
    } else if (param.Type != varEmpty && param.Type != varNull) {
      const std::size_t width = VariantValueWidth(param.Type);
      if (width == 0) throw std::invalid_argument("unknown parameter type in the test packet");
      at += width;
    }
    map.Params.push_back(param);
  }

  const std::size_t nullBytes = (topTypes.size() + 7) / 8;
  while (Get<std::uint8_t>(p, at) != 0xFF) {
    TPacketMap::TRecord record{at, Get<std::uint8_t>(p, at), {}};
    const std::size_t nulls = at + 1;
    at = nulls + nullBytes;
    for (std::size_t i = 0; i < topTypes.size(); ++i) {
      if ((Get<std::uint8_t>(p, nulls + i / 8) >> (i % 8)) & 1) {
        record.ValueAt.emplace_back();
        continue;
      }
      record.ValueAt.emplace_back(at);
      const std::size_t width = FieldValueWidth(topTypes[i]);
      at += width ? width : 4 + std::size_t{Get<std::uint32_t>(p, at)};
    }
    map.Records.push_back(std::move(record));
  }
  map.EndMarkAt = at;
  map.RecordCountAt = at + 1;
  map.CrcAt = at + 9;
  map.Size = at + 13;
  if (map.Size != p.size()) throw std::invalid_argument("the test packet does not end after its trailer");
  return map;
}

// A record of a layout filled by hand, for TPacketBuilder::Record or a writer: any status, and any field with a
// value or without, whatever the definitions ask (a required field without one, an auto-increment field with or
// without one).
class TRecordFiller {
public:
  explicit TRecordFiller(TRecordLayout layout) : FLayout(std::move(layout)), FRecord(FLayout.RecordSize) { Clear(); }

  // Every field without a value, and status.
  TRecordFiller& Clear(TRecordStatus status = rsUnmodified) {
    FLayout.Blank(FRecord.data());
    TRecordLayout::SetStatus(FRecord.data(), status);
    return *this;
  }
  // field holds the value whose bytes are at data: copied into the record for a field of fixed size, which takes
  // exactly that many; pointed at for a text or binary field, whose bytes must then live until the record is
  // written.
  TRecordFiller& Set(std::size_t field, const void* data, std::size_t size) {
    const TFieldLayout& f = FLayout.Fields.at(field);
    if (IsVarKind(f.Kind)) {
      FLayout.SetVar(FRecord.data(), field,
                     TVarSlot{static_cast<const std::byte*>(data), static_cast<std::uint32_t>(size)});
    } else {
      if (size != FixedValueSize(f.Kind)) throw std::invalid_argument("a value of the wrong size for its field");
      std::memcpy(FRecord.data() + f.Offset, data, size);
    }
    TRecordLayout::SetNull(FRecord.data(), field, false);
    return *this;
  }
  TRecordFiller& Set(std::size_t field, std::string_view bytes) { return Set(field, bytes.data(), bytes.size()); }
  // An integer for a field of fixed size, as the record stores it.
  TRecordFiller& Set(std::size_t field, std::integral auto value) {
    if (IsVarKind(FLayout.Fields.at(field).Kind)) throw std::invalid_argument("an integer for a text or binary field");
    return Set(field, &value, sizeof value);
  }

  const TRecordLayout& Layout() const noexcept { return FLayout; }
  const std::byte* Data() const noexcept { return FRecord.data(); }

private:
  TRecordLayout FLayout;
  std::vector<std::byte> FRecord;
};

// Appends the pieces of a packet in the format's order; Finish adds the checksum. The pieces are given byte by byte
// for packets no writer produces, or, where a test needs only to choose what the packet holds, as the engine's
// writer writes them (Definitions, Parameters, Record).
class TPacketBuilder {
public:
  TPacketBuilder& Header(std::uint16_t version = 1, std::uint16_t flags = 0) {
    FBytes.append("\x89"
                  "DPKT\r\n\x1A",
                  8);
    return U16(version).U16(flags);
  }
  template <class T> TPacketBuilder& Value(T value) {
    FBytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    return *this;
  }
  TPacketBuilder& U8(std::uint8_t v) { return Value(v); }
  TPacketBuilder& U16(std::uint16_t v) { return Value(v); }
  TPacketBuilder& U32(std::uint32_t v) { return Value(v); }
  TPacketBuilder& I32(std::int32_t v) { return Value(v); }
  TPacketBuilder& U64(std::uint64_t v) { return Value(v); }
  TPacketBuilder& Raw(std::string_view bytes) {
    FBytes.append(bytes);
    return *this;
  }
  TPacketBuilder& ShortText(std::string_view text) { return U16(static_cast<std::uint16_t>(text.size())).Raw(text); }
  TPacketBuilder& LongText(std::string_view text) { return U32(static_cast<std::uint32_t>(text.size())).Raw(text); }
  // One field definition up to its child count, which the caller appends.
  TPacketBuilder& Def(std::string_view name, std::uint16_t type, std::int32_t size = 0, std::int32_t precision = 0,
                      std::uint16_t attributes = 0) {
    return ShortText(name).U16(type).I32(size).I32(precision).U16(attributes);
  }
  // The count of defs and the definitions, as the writer writes them.
  TPacketBuilder& Definitions(const TFieldDefs& defs) {
    return Written([&](TPacketWriter& writer) { writer.Definitions(defs); });
  }
  // The count of params and the parameters, as the writer writes them.
  TPacketBuilder& Parameters(const std::vector<TOptionalParam>& params) {
    return Written([&](TPacketWriter& writer) {
      writer.ParameterCount(static_cast<std::uint32_t>(params.size()));
      for (const TOptionalParam& param : params) writer.Parameter(param);
    });
  }
  // One record, as the writer writes it.
  TPacketBuilder& Record(const TRecordFiller& record) {
    return Written([&](TPacketWriter& writer) { writer.Record(record.Layout(), record.Data()); });
  }
  // The end mark and the trailer.
  TPacket Finish(std::uint64_t recordCount) {
    U8(0xFF).U64(recordCount);
    TPacket packet = FBytes + std::string(4, '\0');
    FixCrc(packet);
    return packet;
  }
  std::size_t Size() const noexcept { return FBytes.size(); }

private:
  template <class F> TPacketBuilder& Written(F&& write) {
    TMemoryStream piece;
    {
      TPacketWriter writer(piece);
      write(writer);
      writer.Flush();
    }
    return Raw(std::string_view(reinterpret_cast<const char*>(piece.Memory()), piece.Bytes().size()));
  }

  TPacket FBytes;
};

// Success when load raises TDataPacketError whose message names source and holds phrase, and, when offset is
// given, whose message and Offset() both give that offset.
template <class F>
::testing::AssertionResult RaisesPacketError(F&& load, std::string_view source, std::string_view phrase,
                                             std::optional<std::uint64_t> offset) {
  try {
    load();
  } catch (const TDataPacketError& error) {
    const std::string message = error.what();
    const std::string head = "\"" + std::string(source) + "\" is not a valid data packet: ";
    if (!message.starts_with(head))
      return ::testing::AssertionFailure() << "the message does not begin with [" << head << "]: " << message;
    if (message.find(phrase) == std::string::npos)
      return ::testing::AssertionFailure() << "the message lacks [" << phrase << "]: " << message;
    if (offset) {
      const std::string tail = " at byte offset " + std::to_string(*offset);
      if (!message.ends_with(tail))
        return ::testing::AssertionFailure() << "the message does not end with [" << tail << "]: " << message;
      if (error.Offset() != *offset)
        return ::testing::AssertionFailure() << "Offset() is " << error.Offset() << ", expected " << *offset;
    }
    return ::testing::AssertionSuccess();
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "raised " << typeid(error).name() << " instead: " << error.what();
  } catch (...) {
    return ::testing::AssertionFailure() << "raised something that is no std::exception";
  }
  return ::testing::AssertionFailure() << "nothing was raised";
}

// A byte array variant from 0, the form a binary field gives its value in.
inline TVariant ByteArray(std::string_view bytes) {
  TVariant array = VarArrayCreate(0, static_cast<std::int32_t>(bytes.size()) - 1, varByte);
  if (!bytes.empty()) std::memcpy(array.ArrayRef().Data().data(), bytes.data(), bytes.size());
  return array;
}

// Short text of a variant for failure messages; large values must not flood the log.
inline std::string Describe(const TVariant& value) {
  std::string text = "type 0x";
  constexpr char digits[] = "0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) text += digits[(value.VarType() >> shift) & 0xF];
  if (value.IsArray()) return text + ", " + std::to_string(value.ArrayRef().Data().size()) + " bytes";
  if (value.VarType() == varDouble || value.VarType() == varDate || value.VarType() == varSingle) {
    text += ", bits 0x";
    const auto bits = std::bit_cast<std::uint64_t>(value.RawDouble());
    for (int shift = 60; shift >= 0; shift -= 4) text += digits[(bits >> shift) & 0xF];
    return text;
  }
  try {
    const std::string shown = value.ToString();
    return text + ", \"" + shown.substr(0, 60) + (shown.size() > 60 ? "...\"" : "\"") + " (" +
           std::to_string(shown.size()) + " bytes)";
  } catch (const TPlatformError&) {
    return text;
  }
}

// Success when two packets hold the same bytes; else names the first difference, without dumping megabytes.
inline ::testing::AssertionResult SameBytes(std::string_view expected, std::string_view actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(expected.size(), actual.size());
  std::size_t at = 0;
  while (at < common && expected[at] == actual[at]) ++at;
  auto failure = ::testing::AssertionFailure()
                 << "sizes " << expected.size() << " and " << actual.size() << ", first difference at byte " << at;
  if (at < common)
    failure << ": " << int(static_cast<unsigned char>(expected[at])) << " vs "
            << int(static_cast<unsigned char>(actual[at]));
  return failure;
}

} // namespace plat::test
