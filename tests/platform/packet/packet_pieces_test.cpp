// The reader's side of large values: above a streaming sink's bound a value comes in pieces, never whole; the
// engine's load keeps whole values whatever the bound; memory that runs out is an error naming the input.
#include "platform/db/DataPacket.h"
#include "platform/packet/PacketReader.h"
#include "platform/runtime/Errors.h"

#include "PacketFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace plat;
using test::TPacket;
using test::TPacketBuilder;
using test::TRecordFiller;

// One record and three parameters sized for a small bound: Small is 3 bytes, Big 40, Flags 30
// elements and Text 25, with an integer on each side of Text. At a bound of 7 only Small fits
// whole, and the integers show whether the record is still aligned after a value was split.
TPacket Packet() {
  TFieldDefs defs;
  defs.Add("Id", TFieldType::ftInteger);
  defs.Add("Text", TFieldType::ftString);
  defs.Add("After", TFieldType::ftInteger);
  // Both bounds are inclusive, so 5 to 34 gives 30 elements. The low bound is not 0, so a reader
  // that drops it is noticed.
  TVariant flags = VarArrayCreate(5, 5 + 29, varBoolean);
  for (int i = 0; i < 30; ++i) {
    // In memory a boolean element is a 16-bit OLE boolean, -1 for true, hence the stride of 2.
    // Every third element, from index 0 on, is false.
    const std::int16_t ole = i % 3 ? -1 : 0;
    std::memcpy(flags.ArrayRef().Data().data() + i * 2, &ole, 2);
  }
  const std::string text(25, 't');
  TRecordFiller record(TRecordLayout::Build(defs));
  record.Set(0, std::int32_t{7}).Set(1, text).Set(2, std::int32_t{9});
  return TPacketBuilder()
      .Header()
      .Definitions(defs)
      .Parameters({{"Small", TVariant(std::string("abc")), false},
                   {"Big", TVariant(std::string(40, 'p')), true},
                   {"Flags", flags, false}})
      .Record(record)
      .Finish(1);
}

// Keeps what the reader hands over so that a test can look at it afterwards. ValueBegin adds one
// entry to Begun, Names, Deltas and Values, and ValuePiece appends to the last of Values, so an
// index means the same value in all four.
class TPieceRecorder final : public TStreamingSink {
public:
  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    TStreamingSink::Definitions(defs, layout);
    FLayout = layout;
  }
  void Parameter(TOptionalParam& param) override { Whole.push_back(param.Name); }
  // The parameter TLargeValue points at lives only during the call.
  void ValueBegin(const TLargeValue& value) override {
    // The copy still holds the Param pointer, which is stale once the call returns. Name and delta
    // flag are therefore copied out here, and tests read those and never Begun[i].Param.
    Begun.push_back(value);
    Names.push_back(value.Param ? value.Param->Name : "");
    Deltas.push_back(value.Param && value.Param->IncludeInDelta);
    Values.emplace_back();
    // Only the three-field packet has the Id to look at; the two-field packet of another test is
    // passed over. The read takes the record as it stands, before the large value has come.
    if (value.Record && FLayout.Fields.size() == 3) {
      std::int32_t id;
      std::memcpy(&id, value.Record + FLayout.Fields[0].Offset, 4);
      IdBeforeValue = id;
    }
  }
  void ValuePiece(const std::byte* data, std::size_t size) override {
    LargestPiece = std::max(LargestPiece, size);
    Values.back().append(reinterpret_cast<const char*>(data), size);
  }
  void Record(std::byte* record, std::uint64_t) override {
    if (FLayout.Fields.size() != 3) return;
    // A text that went out in pieces must not be in the record as well: its slot is expected to
    // have no data and length 0.
    const TVarSlot slot = FLayout.Var(record, 1);
    TextSlotEmpty = slot.Data == nullptr && slot.Length == 0;
    std::memcpy(&After, record + FLayout.Fields[2].Offset, 4);
  }

  std::vector<std::string> Whole;
  std::vector<TLargeValue> Begun;
  std::vector<std::string> Names;
  std::vector<bool> Deltas;
  std::vector<std::string> Values;
  std::size_t LargestPiece = 0;
  std::int32_t IdBeforeValue = 0, After = 0;
  bool TextSlotEmpty = false;

private:
  TRecordLayout FLayout;
};

// Sets the bound for one scope. The destructor passes 0 also when a failed ASSERT leaves the test
// early, so the small bound does not reach the tests that follow.
struct TBound {
  explicit TBound(std::size_t bytes) { SetStreamingPieceBound(bytes); }
  ~TBound() { SetStreamingPieceBound(0); }
};

// With a bound of 7, Small goes to Parameter whole, while Big, Flags and the record's Text arrive
// through ValueBegin and ValuePiece, in packet order.
TEST(PacketPieces, ValuesAboveTheBoundComeInPiecesOfAtMostTheBound) {
  const TPacket packet = Packet();
  const TBound bound(7);
  TMemoryStream in;
  in.WriteBuffer(packet.data(), packet.size());
  in.SetPosition(0);
  TPieceRecorder sink;
  ReadPacket(in, "input", sink);
  EXPECT_EQ(sink.Whole, std::vector<std::string>{"Small"});
  ASSERT_EQ(sink.Begun.size(), 3u);
  EXPECT_EQ(sink.Names[0], "Big");
  EXPECT_TRUE(sink.Deltas[0]);
  EXPECT_EQ(sink.Begun[0].Type, varString);
  EXPECT_EQ(sink.Begun[0].Count, 40u);
  EXPECT_EQ(sink.Values[0], std::string(40, 'p'));
  EXPECT_EQ(sink.Names[1], "Flags");
  EXPECT_FALSE(sink.Deltas[1]);
  EXPECT_EQ(sink.Begun[1].Type, varArray | varBoolean);
  EXPECT_EQ(sink.Begun[1].LowBound, 5);
  EXPECT_EQ(sink.Begun[1].Count, 30u);
  EXPECT_EQ(sink.Begun[1].Bytes, 30u); // a boolean element is one byte in the packet
  // The pieces carry the packet's bytes, not the 16-bit elements in memory: 0, 1, 1, repeated ten
  // times.
  std::string flags;
  for (int i = 0; i < 30; ++i) flags += static_cast<char>(i % 3 ? 1 : 0);
  EXPECT_EQ(sink.Values[1], flags);
  EXPECT_EQ(sink.Begun[2].Record != nullptr, true);
  EXPECT_EQ(sink.Begun[2].Field, 1u);
  EXPECT_EQ(sink.Begun[2].Bytes, 25u);
  EXPECT_EQ(sink.Values[2], std::string(25, 't'));
  EXPECT_EQ(sink.IdBeforeValue, 7); // the fields before the value are in place when it begins
  EXPECT_EQ(sink.After, 9);
  EXPECT_TRUE(sink.TextSlotEmpty);
  EXPECT_LE(sink.LargestPiece, 7u);
}

// Values just below the bound must not add up: of the parameters together, and of each record's values, a sink
// is handed at most the bound whole; what would go past it comes in pieces.
TEST(PacketPieces, ValuesBelowTheBoundDoNotAddUpPastIt) {
  TFieldDefs defs;
  defs.Add("A", TFieldType::ftString);
  defs.Add("B", TFieldType::ftString);
  std::vector<TOptionalParam> params;
  for (const char* name : {"P1", "P2", "P3"}) params.push_back({name, TVariant(std::string(6, 'v')), false});
  const std::string six(6, 'r');
  TRecordFiller record(TRecordLayout::Build(defs));
  record.Set(0, six).Set(1, six);
  const TPacket packet =
      TPacketBuilder().Header().Definitions(defs).Parameters(params).Record(record).Record(record).Finish(2);
  // P1 takes 6 of the 8 bytes and leaves 2, so P2 and P3 do not fit whole. In a record, A takes 6
  // and B comes in pieces. The second record gives the same result, so the count starts again with
  // each record.
  const TBound bound(8);
  TMemoryView in(packet.data(), packet.size());
  TPieceRecorder sink;
  ReadPacket(in, "input", sink);
  EXPECT_EQ(sink.Whole, std::vector<std::string>{"P1"});
  ASSERT_EQ(sink.Begun.size(), 4u); // P2, P3, and field B of each record
  EXPECT_EQ(sink.Names[0], "P2");
  EXPECT_EQ(sink.Names[1], "P3");
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(sink.Begun[i].Field, 1u);
    EXPECT_EQ(sink.Values[i], six);
  }
}

TEST(PacketPieces, TheEngineKeepsWholeValuesWhateverTheBound) {
  const TPacket packet = Packet();
  // A bound of 1 would split each of the larger values for a streaming sink; the engine's own load
  // has to ignore it.
  const TBound bound(1);
  const TDSDataPtr data = ReadDataPacket(packet.data(), packet.size(), "input");
  ASSERT_EQ(data->Params().size(), 3u);
  EXPECT_EQ(data->Params()[1].Value.StringRef(), std::string(40, 'p'));
  const TVarSlot slot = data->Layout().Var(data->Records()[0], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.Data), slot.Length), std::string(25, 't'));
}

TEST(PacketPieces, MemoryThatRunsOutIsAnErrorNamingTheInput) {
  // Runs out of memory at the first parameter it is handed. The reader must turn the
  // std::bad_alloc into a TMemoryLimitError that carries the input's name.
  class TStarved final : public TStreamingSink {
    void Parameter(TOptionalParam&) override { throw std::bad_alloc(); }
  } sink;
  const TPacket packet = Packet();
  TMemoryStream in;
  in.WriteBuffer(packet.data(), packet.size());
  in.SetPosition(0);
  try {
    ReadPacket(in, "Pump.QV3", sink);
    FAIL() << "no error";
  } catch (const TMemoryLimitError& e) {
    EXPECT_NE(std::string(e.what()).find("\"Pump.QV3\""), std::string::npos) << e.what();
  }
}

} // namespace
