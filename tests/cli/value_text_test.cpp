// What dump writes of a value, taken straight from the record, against the engine's own text of the same record:
// a field's AsString, the UTF-16 conversion, and a field's judgement of text and binary data.
#include "cli/DumpCommand.h"
#include "cli/ValueText.h"
#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Utf.h"

#include "PacketFixture.h"
#include "UpdatePaths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace plat;
using plat::test::TPacket;
using plat::test::TPacketBuilder;
using plat::test::TRecordFiller;

using TRaw = std::vector<std::byte>;

template <class T> std::vector<TRaw> Raw(std::initializer_list<T> values) {
  std::vector<TRaw> raw;
  for (const T value : values) {
    raw.emplace_back(sizeof value);
    std::memcpy(raw.back().data(), &value, sizeof value);
  }
  return raw;
}

// A record of layout's one field holding value (the stored bytes of a fixed-size value; the bytes of a text or
// binary one, which must live as long as the record).
TRecordFiller Record(const TRecordLayout& layout, const TRaw& value) {
  TRecordFiller record(layout);
  record.Set(0, value.data(), value.size());
  return record;
}

TRecordLayout Layout(TFieldType type) {
  TFieldDefs defs;
  defs.Add("Value", type);
  return TRecordLayout::Build(defs);
}

// A packet of one field of type, one record for each value.
TPacket Packet(TFieldType type, const std::vector<TRaw>& values) {
  TFieldDefs defs;
  defs.Add("Value", type);
  const TRecordLayout layout = TRecordLayout::Build(defs);
  TPacketBuilder packet;
  packet.Header().Definitions(defs).Parameters({});
  for (const TRaw& value : values) packet.Record(Record(layout, value));
  return packet.Finish(values.size());
}

TEST(DumpValueText, FixedSizeValuesReadAsTheFieldsWriteThem) {
  constexpr double Inf = std::numeric_limits<double>::infinity(), NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr float InfF = std::numeric_limits<float>::infinity(), NaNF = std::numeric_limits<float>::quiet_NaN();
  using enum TFieldType;
  const std::vector<TRaw> currencies = Raw<std::int64_t>(
      {0, 1, -1, 5, 500, 9999, 10000, -10000, 12345678, -12345670, INT64_MAX, INT64_MIN, INT64_MIN + 1});
  // The engine's first and last dates, times of day on both sides of 1899-12-30, milliseconds and their rounding.
  const std::vector<TRaw> dates = Raw<double>({-693593.0, -1.25, -0.5, 0.0, 1.0 / 86400, 0.5 / 86400000, 1.5 / 86400000,
                                               45000.123456, 2958465.0 + 86399999.0 / 86400000.0, 36525.999999999});
  const struct {
    TFieldType Type;
    std::vector<TRaw> Values;
  } cases[] = {
      {ftShortint, Raw<std::int8_t>({0, -1, INT8_MIN, INT8_MAX})},
      {ftByte, Raw<std::uint8_t>({0, 9, 10, UINT8_MAX})},
      {ftSmallint, Raw<std::int16_t>({0, -10, INT16_MIN, INT16_MAX})},
      {ftWord, Raw<std::uint16_t>({0, 99, 100, UINT16_MAX})},
      {ftInteger, Raw<std::int32_t>({0, -999, 1000, INT32_MIN, INT32_MAX})},
      {ftAutoInc, Raw<std::int32_t>({1, INT32_MAX})},
      {ftLongWord, Raw<std::uint32_t>({0, 4294967295u})},
      {ftLargeint, Raw<std::int64_t>({0, -1, 9999999999, INT64_MIN, INT64_MAX})},
      {ftSingle, Raw<float>({0.0f, -0.0f, 0.1f, -1.5f, 16777217.0f, 3.4028235e38f, 1e-45f, InfF, -InfF, NaNF, -NaNF})},
      {ftFloat, Raw<double>({0.0, -0.0, 0.1, 1e21, 1e22, 123456789012345678.0, 1e-7, 5e-324, Inf, -Inf, NaN, -NaN})},
      {ftExtended, Raw<double>({2.5, -1e300})},
      {ftCurrency, currencies},
      {ftBCD, currencies},
      {ftBoolean, Raw<std::uint8_t>({0, 1})},
      {ftDate, dates},
      {ftTime, dates},
      {ftDateTime, dates},
      {ftTimeStamp, dates},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FieldTypeName(c.Type)));
    const TPacket packet = Packet(c.Type, c.Values);
    qv3test::TByteView in(packet.data(), packet.size());
    TClientDataSet ds;
    ds.LoadFromStream(in);
    const TRecordLayout layout = Layout(c.Type);
    std::size_t records = 0;
    for (ds.First(); !ds.Eof() && records < c.Values.size(); ds.Next(), ++records) {
      // The record as the packet holds it, and as the dataset read it back.
      const TRecordFiller record = Record(layout, c.Values[records]);
      char text[qv3::FixedTextRoom];
      const char* end = qv3::WriteFixedValue(text, layout.Fields[0], record.Data());
      // A date and time as ISO 8601 joins the two with a T where the field's text has a space.
      std::string expected = ds.Fields()[0]->AsString();
      if ((c.Type == ftDateTime || c.Type == ftTimeStamp) && expected.size() > 10 && expected[10] == ' ')
        expected[10] = 'T';
      EXPECT_EQ(std::string(text, static_cast<std::size_t>(end - text)), expected) << "record " << records;
    }
    EXPECT_EQ(records, c.Values.size());
  }
}

TEST(DumpValueText, WideTextConvertsAsTheEngineConvertsIt) {
  std::mt19937 random(20261216);
  // Code units weighted towards the edges: ASCII, the two- and three-byte limits, both halves of surrogate pairs,
  // and the lone surrogates that stand for stray bytes.
  const char16_t pool[] = {u'a',   u'"',   0x00,   0x7F,   0x80,   0x7FF,  0x800,  0xD7FF, 0xD800,
                           0xDBFF, 0xDC00, 0xDC7F, 0xDC80, 0xDCC3, 0xDCFF, 0xDD00, 0xDFFF, 0xE000,
                           0xFFFD, 0xFFFF, 0x20AC, 0x00E9, 0xAC00, 0xD83D, 0xDE00};
  for (int round = 0; round < 20000; ++round) {
    std::u16string text(random() % 16, u'\0');
    for (char16_t& unit : text) unit = pool[random() % std::size(pool)];
    std::string bytes;
    for (const char16_t unit : text) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    if (round % 2) bytes += 'x'; // an odd last byte is no code unit
    std::string utf8(plat::Utf8Room(bytes.size()), '\0');
    utf8.resize(static_cast<std::size_t>(plat::Utf16LeToUtf8(utf8.data(), bytes) - utf8.data()));
    ASSERT_EQ(utf8, Utf16ToUtf8(text)) << "round " << round;
  }
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

// Every type kept as bytes: text as text, the rest as hex, as a field of the type tells them apart.
TEST(DumpValueText, BytesShowAsTextOrHexAsTheFieldsTellThem) {
  using enum TFieldType;
  const std::string value = "a\"b";
  for (const TFieldType type : {ftString, ftFixedChar, ftGuid, ftMemo, ftFmtMemo, ftOraClob, ftBytes, ftVarBytes,
                                ftBlob, ftGraphic, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftOraBlob}) {
    SCOPED_TRACE(std::string(FieldTypeName(type)));
    TRaw raw(value.size());
    std::memcpy(raw.data(), value.data(), value.size());
    const TPacket packet = Packet(type, {raw});
    TClientDataSet ds;
    qv3test::TByteView in(packet.data(), packet.size());
    ds.LoadFromStream(in);
    const bool text = ds.Fields()[0]->IsTextType();
    for (const bool json : {false, true}) {
      qv3test::TByteView again(packet.data(), packet.size());
      std::ostringstream out;
      qv3::DumpPacket(again, "input", json ? qv3::TDumpFormat::Json : qv3::TDumpFormat::Csv, out);
      const std::string shown = text ? (json ? "\"a\\\"b\"" : "\"a\"\"b\"") : "\"" + Hex(value) + "\"";
      EXPECT_NE(out.str().find(shown), std::string::npos) << out.str();
    }
  }
}

} // namespace
