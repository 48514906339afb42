// The limits of the in-memory load: data whose in-memory form would pass the load limit is refused before the
// memory is taken, with an error naming the source; the engine's own limits on definitions and parameters hold
// for every reader, also where the input cannot tell its size (an inflater).
#include "platform/db/DataPacket.h"
#include "platform/io/ZStreams.h"
#include "platform/packet/PacketReader.h"
#include "platform/runtime/Errors.h"

#include "PacketFixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

using namespace plat;
using namespace plat::test;

// The limit set for one test, the default again after it.
class TLimit {
public:
  explicit TLimit(std::uint64_t bytes) { SetLoadMemoryLimit(bytes); }
  ~TLimit() { SetLoadMemoryLimit(0); }
};

TPacketBuilder OneIntegerField() {
  TPacketBuilder b;
  b.Header().U32(1).Def("N", 3).U32(0);
  return b;
}

// A zlib stream of bytes, read back through the inflater: a source of unknown size.
std::string Deflated(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                      static_cast<uLong>(bytes.size()), 9),
            Z_OK);
  out.resize(size);
  return out;
}

TDSDataPtr LoadInflated(const std::string& deflated, std::string_view name) {
  TMemoryStream file;
  file.WriteBuffer(deflated.data(), deflated.size());
  file.SetPosition(0);
  TZDecompressionStream inflated(file, name, std::uint64_t{8} << 30);
  return ReadDataPacket(inflated, name);
}

TEST(LoadLimit, DefaultComesFromTheMachineAndCanBeSet) {
  const std::uint64_t derived = LoadMemoryLimit();
  EXPECT_GT(derived, std::uint64_t{64} << 20);
  {
    TLimit limit(12345);
    EXPECT_EQ(LoadMemoryLimit(), 12345u);
  }
  EXPECT_EQ(LoadMemoryLimit(), derived);
}

TEST(LoadLimit, RefusesDataBeyondItNamingTheSource) {
  struct TCase {
    const char* Name;
    TPacket Packet;
  };
  // 1,000 records of an integer: 16 bytes of record and a pointer each, 24 KB in all.
  TPacketBuilder records = OneIntegerField();
  records.U32(0);
  for (int i = 0; i < 1000; ++i) records.U8(0).U8(0).I32(i);
  // One text value of 40,000 bytes.
  TPacketBuilder text;
  text.Header().U32(1).Def("T", 1).U32(0).U32(0).U8(0).U8(0).LongText(std::string(40000, 'x'));
  // One text parameter of 40,000 bytes.
  TPacketBuilder param = OneIntegerField();
  param.U32(1).ShortText("P").U8(0).U16(0x0100).LongText(std::string(40000, 'p'));
  const TCase cases[] = {
      {"records", records.Finish(1000)},
      {"a text value", text.Finish(1)},
      {"a text parameter", param.Finish(0)},
  };
  for (const TCase& c : cases) {
    EXPECT_NO_THROW(ReadDataPacket(c.Packet.data(), c.Packet.size(), "small.dat")) << c.Name;
    TLimit limit(20000);
    try {
      ReadDataPacket(c.Packet.data(), c.Packet.size(), "small.dat");
      ADD_FAILURE() << c.Name << ": nothing raised";
    } catch (const TMemoryLimitError& e) {
      EXPECT_NE(std::string(e.what()).find("\"small.dat\" is too large to load into memory"), std::string::npos)
          << c.Name << ": " << e.what();
    }
  }
}

// A compressed input cannot tell its size: a value's claimed length is checked against the limit before a byte of
// it is staged.
TEST(LoadLimit, RefusesAClaimBeforeReadingIt) {
  TPacketBuilder b = OneIntegerField();
  b.U32(1).ShortText("P").U8(0).U16(0x0100).U32(0xFFFFFFFF).Raw(std::string(1000, 'p'));
  const std::string deflated = Deflated(b.Finish(0));
  TLimit limit(std::uint64_t{1} << 30);
  EXPECT_THROW(LoadInflated(deflated, "bomb.QV3"), TMemoryLimitError);
}

TEST(EngineLimits, HoldWhereTheInputCannotTellItsSize) {
  struct TCase {
    const char* Name;
    TPacket Packet;
    const char* Phrase;
  };
  TPacketBuilder defs;
  defs.Header().U32(10000000);
  for (int i = 0; i < 10; ++i) defs.Def("F" + std::to_string(i), 3).U32(0);
  TPacketBuilder children;
  children.Header().U32(1).Def("Parent", 3).U32(4096);
  for (int i = 0; i < 4096; ++i) children.Def("C" + std::to_string(i), 3).U32(0);
  children.U32(0);
  TPacketBuilder params = OneIntegerField();
  params.U32(4000000);
  for (int i = 0; i < 10; ++i) params.ShortText("P" + std::to_string(i)).U8(0).U16(1);
  const TCase cases[] = {
      {"ten million definitions", defs.Finish(0), "defines more than 4096 fields"},
      {"4,097 definitions counting children", children.Finish(0), "defines more than 4096 fields"},
      {"four million parameters", params.Finish(0), "more than the 65536 a dataset holds"},
  };
  for (const TCase& c : cases)
    EXPECT_TRUE(
        RaisesPacketError([&] { LoadInflated(Deflated(c.Packet), "bomb.QV3"); }, "bomb.QV3", c.Phrase, std::nullopt))
        << c.Name;
}

} // namespace
