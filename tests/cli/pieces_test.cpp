// qv3 info and qv3 dump on values that come in pieces: with the bound lowered, dump must write what it writes
// for the whole values, wherever the pieces end; info shows a large parameter's size and first bytes.
#include "cli/DumpCommand.h"
#include "cli/InfoCommand.h"
#include "dataset/QVHeaderU.h"
#include "platform/runtime/Errors.h"

#include "PacketFixture.h"
#include "TempDir.h"
#include "UpdatePaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qv3;
using namespace plat;
using plat::test::TPacket;
using plat::test::TPacketBuilder;
using plat::test::TRecordFiller;

// Text that a cut may split: multi-byte UTF-8 (two, three and four bytes), bytes that are no UTF-8, quotes,
// a line break; wide text with surrogate pairs and a lone surrogate; binary bytes.
TPacket Packet(const std::vector<TOptionalParam>& params) {
  TFieldDefs defs;
  defs.Add("Id", TFieldType::ftInteger);
  defs.Add("Name", TFieldType::ftString);
  defs.Add("Wide", TFieldType::ftWideMemo);
  defs.Add("Data", TFieldType::ftBlob);
  defs.Add("Memo", TFieldType::ftMemo);
  const std::string name = "a\xC3\xA9"
                           "b\"c\xE2\x82\xAC"
                           "d\xF0\x9F\x98\x80"
                           "e\xE2\x82"
                           "f\xFF\r\n\xF0\x9F\x98\x80";
  const std::u16string wide = u"x\u20AC\U0001F600\"y\U0001F600" + std::u16string(1, u'\xD800') + u"z\xDCE2\xDC82\xDCAC";
  constexpr char binary[] = "\x00\x01\xFE\xFF binary \"\x80";
  const std::string_view data(binary, sizeof binary - 1);
  const std::string memo = "\xE4\xB8\xAD\xE6\x96\x87 memo";
  TPacketBuilder packet;
  packet.Header().Definitions(defs).Parameters(params);
  TRecordFiller record(TRecordLayout::Build(defs));
  for (std::int32_t id = 1; id <= 3; ++id) {
    record.Clear(id == 2 ? rsDeleted : rsUnmodified).Set(0, id).Set(1, name);
    if (id != 2) record.Set(2, wide.data(), wide.size() * 2);
    record.Set(3, data);
    if (id != 3) record.Set(4, memo);
    packet.Record(record);
  }
  return packet.Finish(3);
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  while (times-- > 0) out += text;
  return out;
}

std::string Dump(const TPacket& packet, TDumpFormat format) {
  qv3test::TByteView in(packet.data(), packet.size());
  std::ostringstream out;
  DumpPacket(in, "input", format, out);
  return out.str();
}

TEST(Qv3Pieces, DumpWritesTheSameWhereverThePiecesEnd) {
  const TPacket packet = Packet({TOptionalParam{"QV", BuildHeaderVariant(3530), false}});
  for (const auto& [name, format] : DumpFormats) {
    const std::string whole = Dump(packet, format);
    ASSERT_NE(whole.find("\xF0\x9F\x98\x80"), std::string::npos) << whole;
    ASSERT_NE(whole.find("0001feff2062696e6172792022"), std::string::npos) << whole; // the binary value, as hex
    for (const std::size_t bound : {1, 2, 3, 5, 7, 9, 13}) {
      const qv3test::TPieceBound lowered(bound);
      EXPECT_EQ(Dump(packet, format), whole) << name << ", pieces of " << bound << " bytes";
    }
  }
}

std::string Dump(const TPacket& packet, const TDumpOptions& options) {
  qv3test::TByteView in(packet.data(), packet.size());
  std::ostringstream out;
  DumpPacket(in, "input", options, out);
  return out.str();
}

std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == at)
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

// Columns in another order than the file's: a value in pieces read before a column shown ahead of it waits for its
// turn, and the record is the file's order rearranged, wherever the pieces end.
TEST(Qv3Pieces, ColumnsInAnotherOrderShowTheValuesOfTheirFields) {
  const TPacket packet = Packet({});
  const std::vector<std::string> order = {"Memo", "Data", "Wide", "Id", "Name"};
  const std::vector<std::size_t> from = {4, 3, 2, 0, 1}; // the place of each in the file
  const std::vector<std::string> lines = Split(Dump(packet, TDumpFormat::Tsv), '\n');
  for (const auto& [name, format] : DumpFormats) {
    const std::string whole = Dump(packet, {.Format = format, .Columns = order});
    for (const std::size_t bound : {1, 2, 3, 7, 13}) {
      const qv3test::TPieceBound lowered(bound);
      EXPECT_EQ(Dump(packet, {.Format = format, .Columns = order}), whole) << name << ", pieces of " << bound;
    }
  }
  const qv3test::TPieceBound lowered(3);
  const std::vector<std::string> shown = Split(Dump(packet, {.Format = TDumpFormat::Tsv, .Columns = order}), '\n');
  ASSERT_EQ(shown.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> values = Split(lines[i], '\t');
    if (values.size() < 5) continue; // the end
    std::string expected;
    for (const std::size_t f : from) expected += (expected.empty() ? "" : "\t") + values[f];
    EXPECT_EQ(shown[i], expected) << "line " << i;
  }
}

// Damage inside a value in pieces: salvaged, the record it is in is dropped whole, however much of it was read.
TEST(Qv3Pieces, SalvageDropsTheRecordTheDamageIsIn) {
  TPacket packet = Packet({});
  packet.resize(packet.size() - 20); // inside the third record's blob
  for (const TDumpFormat format : {TDumpFormat::Csv, TDumpFormat::Jsonl, TDumpFormat::Json}) {
    const std::string first = Dump(Packet({}), {.Format = format, .Limit = 1});
    for (const std::size_t bound : {0, 1, 3, 13}) {
      const qv3test::TPieceBound lowered(bound);
      qv3test::TByteView in(packet.data(), packet.size());
      std::ostringstream out;
      try {
        DumpPacket(in, "input", {.Format = format, .Salvage = true}, out);
        ADD_FAILURE() << "a damaged packet salvaged without an error";
      } catch (const TDataPacketError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the dump of \"input\" stops before record 2 (counting from 0)", 0), 0u)
            << e.what();
      }
      EXPECT_EQ(out.str(), first) << "pieces of " << bound;
    }
  }
}

TEST(Qv3Pieces, InfoShowsALargeParameterBySizeAndFirstBytes) {
  qv3test::TTempDir dir;
  const auto file = dir.Path() / "Large.QV3";
  {
    const TPacket packet =
        Packet({TOptionalParam{"Big", TVariant(std::string(300, 'x')), false},
                TOptionalParam{"QV", BuildHeaderVariant(3530), false}, TOptionalParam{"Small", TVariant(7), false}});
    std::ofstream(file, std::ios::binary).write(packet.data(), static_cast<std::streamsize>(packet.size()));
  }
  std::ostringstream whole;
  Info(PathToUtf8(file), whole);
  EXPECT_NE(whole.str().find("  Big  \"" + std::string(300, 'x') + "\"\n"), std::string::npos) << whole.str();

  const qv3test::TPieceBound lowered(64); // the header of 119 bytes comes in pieces too
  std::ostringstream pieces;
  Info(PathToUtf8(file), pieces);
  const std::string text = pieces.str();
  EXPECT_NE(text.find("Header: valid signature\nVersion: 3530\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Records: 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Big  text, 300 bytes, first bytes " + Repeat("78", 32) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  QV  array of 119 elements [0..118], 119 bytes, first bytes 18566f64657a6f"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  Small  7\n"), std::string::npos) << text;
}

} // namespace
