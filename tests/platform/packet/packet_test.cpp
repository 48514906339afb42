// The binary data packet: what goes in comes out, and what is damaged is refused with an error that says where.
#include "platform/db/ClientDataSet.h"
#include "platform/db/DataPacket.h"
#include "platform/db/Fields.h"
#include "platform/io/ZStreams.h"
#include "platform/packet/PacketDigest.h"
#include "platform/packet/PacketFormat.h"
#include "platform/packet/PacketWriter.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/Variant.h"

#include "PacketFixture.h"
#include "TempDir.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace plat {
namespace {

using test::ByteArray;
using test::Describe;
using test::FixCrc;
using test::Get;
using test::LoadFromBytes;
using test::MapPacket;
using test::Put;
using test::RaisesPacketError;
using test::ReadFileBytes;
using test::SameBytes;
using test::SaveToBytes;
using test::TPacket;
using test::TPacketBuilder;
using test::TPacketMap;
using test::TRecordFiller;
using test::WriteFileBytes;

// Buffer size of the packet reader and writer: values around it and across it take the paths that refill.
constexpr std::size_t Window = std::size_t{1} << 20;

TVariant Int(TVarType type, std::int64_t value) { return TVariant::FromInteger(type, value); }
// Built from raw bits because no literal spells a chosen NaN payload. A negative zero, the
// smallest denormal and a signalling NaN come out exactly as written here, so a round trip that
// changes one bit of them can show.
TVariant DoubleBits(std::uint64_t bits) { return TVariant(std::bit_cast<double>(bits)); }
TVariant SingleBits(std::uint32_t bits) { return TVariant::FromSingle(std::bit_cast<float>(bits)); }
TVariant Text(std::string text) { return TVariant(std::move(text)); }
TVariant Wide(std::u16string text) { return TVariant(std::move(text)); }
// Takes the scaled integer of the currency as it is, with no double in between. INT64_MAX needs 63
// bits and a double holds 53, so the extreme amounts could not be written as fractions.
TVariant Money(std::int64_t scaled) { return TVariant(TCurrency{scaled}); }

// Bytes that change with every position and every seed, so that a value read from the wrong place shows.
std::string Pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // The bytes depend on size and seed alone, so a test can make the expected value again instead
  // of keeping it. Seed 0 starts from state 1, and its first step gives 1015568748, whose top byte
  // is 60.
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator, counting modulo a power of
    // two, repeat after few steps. The lowest byte would come round every 256 positions and hide a
    // shift by that much.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Gives exactly the asked number of UTF-16 code units, always as well-formed text. The characters
// mix one, two, three and four byte forms of UTF-8, so a conversion that goes wrong for one width
// shows.
std::u16string WidePattern(std::size_t units, std::uint32_t seed) {
  const std::u16string alphabet = u"aZ\u00e9\u03a9\u0416\u6570\u636e\U0001F600\U0001F680";
  std::u16string text;
  std::uint32_t state = seed;
  while (text.size() < units) {
    state = state * 1664525u + 1013904223u;
    // The alphabet has 11 code units: seven single ones at 0 to 6 and two surrogate pairs at 7 and
    // 9. A pick of 8 or 10 is the second half of a pair; neither branch below takes it and the
    // loop draws again.
    const std::size_t pick = (state >> 16) % alphabet.size();
    // A surrogate pair goes in whole or not at all.
    if (alphabet[pick] >= 0xD800 && alphabet[pick] <= 0xDBFF) {
      // With one unit left to fill, a pair does not fit. The generator has already moved on, so
      // drawing again picks something else sooner or later and the loop ends.
      if (text.size() + 2 > units) continue;
      text += alphabet.substr(pick, 2);
    } else if (alphabet[pick] < 0xDC00 || alphabet[pick] > 0xDFFF) {
      text += alphabet[pick];
    }
  }
  return text;
}

// Copies the elements as raw memory, so T must have the width the array keeps for elementType: two
// bytes for varBoolean, eight for varCurrency. Passing bit patterns as integers lets NaN elements
// through without a floating point conversion touching them.
template <class T> TVariant ArrayOf(TVarType elementType, std::int32_t low, std::vector<T> elements) {
  // The sum is made in 64 bits because low plus the count can pass the 32-bit range before the 1
  // is taken off: one element from INT32_MAX ends at INT32_MAX. An empty array from 7 gets the
  // upper bound 6.
  const auto high = static_cast<std::int32_t>(std::int64_t{low} + static_cast<std::int64_t>(elements.size()) - 1);
  TVariant array = VarArrayCreate(low, high, elementType);
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (!elements.empty()) std::memcpy(array.ArrayRef().Data().data(), elements.data(), elements.size() * sizeof(T));
  return array;
}

// ---------------------------------------------------------------------------------------------------------------
// Every field type, through a file and through a stream

struct TFieldTypeCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores.
  std::string Label;
  TFieldType Type;
  std::int32_t Size;
  std::vector<TVariant> Values; // one record each, in the form the field reads back
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it the listing
// would show the raw bytes of the struct.
void PrintTo(const TFieldTypeCase& c, std::ostream* out) { *out << c.Label; }

std::vector<TFieldTypeCase> FieldTypeCases() {
  const TVariant null = TVariant::Null();
  // Malformed in several ways, so that code which validates, replaces or normalises text on the
  // way to the packet or back is caught. A single-byte text field must return these bytes as they
  // are.
  const std::string notUtf8 = "\xff\xfe\x80 \xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf \xe2\x82";
  const std::string greekUtf8 = "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1";
  // Begins with a zero byte, so code that treats the text as zero-terminated would give back an
  // empty value instead of 256 bytes.
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  return {
      {"Shortint",
       TFieldType::ftShortint,
       0,
       {Int(varShortInt, -128), Int(varShortInt, 127), Int(varShortInt, 0), null}},
      {"Byte", TFieldType::ftByte, 0, {Int(varByte, 0), Int(varByte, 255), null}},
      {"Boolean", TFieldType::ftBoolean, 0, {TVariant(true), TVariant(false), null}},
      {"Smallint", TFieldType::ftSmallint, 0, {Int(varSmallint, INT16_MIN), Int(varSmallint, INT16_MAX), null}},
      {"Word", TFieldType::ftWord, 0, {Int(varWord, 0), Int(varWord, UINT16_MAX), null}},
      {"Integer", TFieldType::ftInteger, 0, {TVariant(INT32_MIN), TVariant(INT32_MAX), TVariant(0), null}},
      // No null here: Post numbers an empty auto-increment field.
      {"AutoInc", TFieldType::ftAutoInc, 0, {TVariant(INT32_MIN), TVariant(7), TVariant(INT32_MAX)}},
      {"LongWord", TFieldType::ftLongWord, 0, {Int(varLongWord, 0), Int(varLongWord, UINT32_MAX), null}},
      {"Largeint",
       TFieldType::ftLargeint,
       0,
       {TVariant(std::int64_t{INT64_MIN}), TVariant(std::int64_t{INT64_MAX}), TVariant(std::int64_t{-1}), null}},
      {"Single",
       TFieldType::ftSingle,
       0,
       {SingleBits(0x80000000u), SingleBits(0x7F7FFFFFu), SingleBits(0x00000001u), SingleBits(0xFF800000u),
        SingleBits(0x7FC12345u), SingleBits(0xFFC00001u), null}},
      {"Float",
       TFieldType::ftFloat,
       0,
       {DoubleBits(0x8000000000000000u), DoubleBits(0x7FF0000000000001u), DoubleBits(0xFFF8DEADBEEF0001u),
        DoubleBits(0x7FEFFFFFFFFFFFFFu), DoubleBits(0xFFF0000000000000u), DoubleBits(1), null}},
      {"Extended", TFieldType::ftExtended, 0, {DoubleBits(0x7FF4000000000abcu), TVariant(-1.5e300), null}},
      {"Date", TFieldType::ftDate, 0, {TVariant::FromDate(45000.0), TVariant::FromDate(-693593.0), null}},
      {"Time", TFieldType::ftTime, 0, {TVariant::FromDate(0.5), TVariant::FromDate(0.999988425925926), null}},
      {"DateTime", TFieldType::ftDateTime, 0, {TVariant::FromDate(2958465.99998843), TVariant::FromDate(-1.25), null}},
      {"TimeStamp", TFieldType::ftTimeStamp, 0, {TVariant::FromDate(45000.123456789), null}},
      {"Currency", TFieldType::ftCurrency, 0, {Money(INT64_MAX), Money(INT64_MIN), Money(0), Money(-1), null}},
      {"BCD", TFieldType::ftBCD, 0, {Money(1234567890123), Money(INT64_MAX), null}},
      {"String",
       TFieldType::ftString,
       0,
       {Text(""), Text("plain"), Text(notUtf8), Text(greekUtf8), Text(everyByte), null}},
      {"StringAtItsSize", TFieldType::ftString, 8, {Text("12345678"), Text(""), null}},
      {"FixedChar", TFieldType::ftFixedChar, 6, {Text("ABCDEF"), Text(""), null}},
      {"Guid", TFieldType::ftGuid, 38, {Text("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), Text(""), null}},
      {"Memo", TFieldType::ftMemo, 0, {Text(""), Text(Pattern(200'000, 1)), Text(notUtf8), null}},
      {"FmtMemo", TFieldType::ftFmtMemo, 0, {Text("{\\rtf1 x}"), Text(""), null}},
      {"OraClob", TFieldType::ftOraClob, 0, {Text(notUtf8), Text(""), null}},
      {"WideString",
       TFieldType::ftWideString,
       0,
       {Wide(u""), Wide(u"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1"), Wide(u"\u6570\u636e\u5305"),
        Wide(u"\U0001F600\U0001F680"), Wide(u"\xD800 lone \xDC80"), null}},
      // An emoji takes two of the size's UTF-16 code units.
      {"WideStringAtItsSize", TFieldType::ftWideString, 3, {Wide(u"\U0001F600x"), Wide(u""), null}},
      {"FixedWideChar", TFieldType::ftFixedWideChar, 4, {Wide(u"\u03a9\u6570\U0001F600"), Wide(u""), null}},
      {"WideMemo", TFieldType::ftWideMemo, 0, {Wide(WidePattern(700'000, 2)), Wide(u""), null}},
      {"Bytes", TFieldType::ftBytes, 4, {ByteArray(std::string("\0\1\2\3", 4)), ByteArray(""), null}},
      {"VarBytes", TFieldType::ftVarBytes, 300, {ByteArray(Pattern(300, 3)), ByteArray(""), null}},
      {"Blob", TFieldType::ftBlob, 0, {ByteArray(""), ByteArray(Pattern(5'000'000, 4)), ByteArray(everyByte), null}},
      {"Graphic", TFieldType::ftGraphic, 0, {ByteArray("\x89PNG\r\n\x1a\n"), ByteArray(""), null}},
      {"ParadoxOle", TFieldType::ftParadoxOle, 0, {ByteArray(Pattern(17, 5)), null}},
      {"DBaseOle", TFieldType::ftDBaseOle, 0, {ByteArray(Pattern(18, 6)), null}},
      {"TypedBinary", TFieldType::ftTypedBinary, 0, {ByteArray(Pattern(19, 7)), ByteArray("")}},
      {"OraBlob", TFieldType::ftOraBlob, 0, {ByteArray(Pattern(20, 8)), null}},
  };
}

// Each record carries a second value after the one under test, so that a reader taking the wrong number of bytes
// for the first misreads the second.
std::int32_t TailOf(std::size_t record) { return static_cast<std::int32_t>(record) * -7919 + 13; }

// Expects a dataset just loaded, holding one record for each value of the case in the same order.
// The ASSERT lines leave only this function, so the caller goes on to its next check after a
// failure here.
void ExpectHolds(TClientDataSet& ds, const TFieldTypeCase& c) {
  ASSERT_TRUE(ds.Active());
  // Must stop the check on a mismatch: the loop below uses the record's position as an index into
  // c.Values and has no other bound.
  ASSERT_EQ(ds.RecordCount(), static_cast<std::int64_t>(c.Values.size()));
  EXPECT_EQ(ds.ChangeCount(), static_cast<std::int64_t>(c.Values.size())) << "every record was logged as inserted";
  const TField& value = ds.FieldByName("Value");
  const TField& tail = ds.FieldByName("Tail");
  EXPECT_EQ(value.DataType(), c.Type);
  EXPECT_EQ(value.Size(), c.Size);
  std::size_t i = 0;
  for (ds.First(); !ds.Eof(); ds.Next(), ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const TVariant got = value.AsVariant();
    // A floating point comparison never finds two NaNs equal and takes a negative zero for zero,
    // so the cases made from raw bits rely on the variant's own comparison being stricter than
    // that.
    EXPECT_TRUE(got == c.Values[i]) << "expected " << Describe(c.Values[i]) << ", got " << Describe(got);
    // Asked separately to keep null apart from empty. Text("") and null both look like an empty
    // string when read as text, but they are different values in a packet.
    EXPECT_EQ(value.IsNull(), c.Values[i].IsNull());
    // The expected numbers are 13, -7906 and -15825 for the first three records. They are far
    // apart and change sign, so a value read from shifted bytes or from a neighbouring record
    // hardly matches by chance.
    EXPECT_EQ(tail.AsInteger(), TailOf(i));
  }
}

class PacketFieldTypeTest : public ::testing::TestWithParam<TFieldTypeCase> {};

// Fills a dataset with the case's values, saves it to memory and to a file, loads each copy into a
// dataset of its own, and saves both again. The values are compared through the fields and the
// packets byte by byte.
TEST_P(PacketFieldTypeTest, ValuesNullsAndEmptyValuesRoundTripThroughFileAndStream) {
  const TFieldTypeCase& c = GetParam();
  qv3test::TTempDir folder;
  TClientDataSet source;
  source.FieldDefs().Add("Value", c.Type, c.Size);
  source.FieldDefs().Add("Tail", TFieldType::ftInteger);
  source.CreateDataSet();
  // Each value is posted as a separate insert with the change log on, which is why ExpectHolds
  // finds as many changes as records.
  for (std::size_t i = 0; i < c.Values.size(); ++i) {
    source.Append();
    source.FieldByName("Value").SetAsVariant(c.Values[i]);
    source.FieldByName("Tail").SetAsInteger(TailOf(i));
    source.Post();
  }
  const TPacket packet = SaveToBytes(source);
  source.SaveToFile(folder / "values.dpk");
  EXPECT_TRUE(SameBytes(packet, ReadFileBytes(folder / "values.dpk"))) << "a file and a stream get the same bytes";

  TClientDataSet fromFile;
  fromFile.LoadFromFile(folder / "values.dpk");
  {
    SCOPED_TRACE("from the file");
    ExpectHolds(fromFile, c);
  }
  TClientDataSet fromStream;
  LoadFromBytes(fromStream, packet);
  {
    SCOPED_TRACE("from the stream");
    ExpectHolds(fromStream, c);
  }
  // Saving what was loaded covers what the field comparison does not look at, such as record
  // statuses and definition attributes: a difference in any stored byte fails here.
  EXPECT_TRUE(SameBytes(packet, SaveToBytes(fromFile)));
  EXPECT_TRUE(SameBytes(packet, SaveToBytes(fromStream)));
}

// The generator takes each test's suffix from Label, so a failure names the field type, as in
// .../Shortint, instead of a bare index.
INSTANTIATE_TEST_SUITE_P(PacketFieldTypes, PacketFieldTypeTest, ::testing::ValuesIn(FieldTypeCases()),
                         [](const ::testing::TestParamInfo<TFieldTypeCase>& info) { return info.param.Label; });

// ---------------------------------------------------------------------------------------------------------------
// Round trips of everything else a packet holds

TEST(PacketTest, TextComesBackByteForByteThroughEveryConversion) {
  // Pairs single-byte text with an unrelated wide text. Wide and WideUtf8 are the same characters
  // in two encodings, which gives the wide field an expected value for both of its accessors.
  struct TText {
    std::string Bytes;    // single-byte text, not always valid UTF-8
    std::u16string Wide;  // UTF-16 text
    std::string WideUtf8; // Wide as UTF-8
  };
  const std::vector<TText> texts = {
      {"\xff", u"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1",
       "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1"},
      {"Gr\xfc\xdf"
       "e in Latin-1",
       u"\u6570\u636e\u5305", "\xe6\x95\xb0\xe6\x8d\xae\xe5\x8c\x85"},
      {"\xed\xa0\x80\xed\xb0\x80 encoded surrogates", u"\U0001F600 \U0001F680", "\xf0\x9f\x98\x80 \xf0\x9f\x9a\x80"},
      {"\xc0\xaf overlong, \xf4\x90\x80\x80 too high, cut \xe2\x82", u"mixed \u00e9\U0001F600\u03a9",
       "mixed \xc3\xa9\xf0\x9f\x98\x80\xce\xa9"},
  };
  qv3test::TTempDir folder;
  TClientDataSet source;
  source.FieldDefs().Add("Bytes", TFieldType::ftString);
  source.FieldDefs().Add("Memo", TFieldType::ftMemo);
  source.FieldDefs().Add("Wide", TFieldType::ftWideString);
  // Single-byte text put into a wide field must come back as the same bytes too.
  source.FieldDefs().Add("WideMemo", TFieldType::ftWideMemo);
  source.CreateDataSet();
  for (const TText& text : texts) {
    source.Append();
    source.FieldByName("Bytes").SetAsString(text.Bytes);
    source.FieldByName("Memo").SetAsString(text.Bytes);
    source.FieldByName("Wide").SetAsWideString(text.Wide);
    source.FieldByName("WideMemo").SetAsString(text.Bytes);
    source.Post();
  }
  source.SaveToFile(folder / "text.dpk");
  TClientDataSet fromFile;
  fromFile.LoadFromFile(folder / "text.dpk");
  TClientDataSet fromStream;
  LoadFromBytes(fromStream, SaveToBytes(source));

  for (TClientDataSet* loaded : {&fromFile, &fromStream}) {
    ASSERT_EQ(loaded->RecordCount(), static_cast<std::int64_t>(texts.size()));
    loaded->First();
    for (const TText& text : texts) {
      // The trace uses the UTF-8 form of the wide text because Bytes is not valid UTF-8 in every
      // row and could garble the test's output.
      SCOPED_TRACE(text.WideUtf8);
      for (const char* name : {"Bytes", "Memo", "WideMemo"}) {
        const TField& field = loaded->FieldByName(name);
        // For WideMemo this asks for more than the other two: the bytes were put into a field of
        // UTF-16 text, so they have been widened, stored and narrowed again by the time they are
        // compared.
        EXPECT_EQ(field.AsString(), text.Bytes) << name;
        // Widening must keep malformed bytes in a form that narrowing turns back into the same
        // bytes. A conversion that put a replacement character in their place would pass for plain
        // text and fail here.
        EXPECT_EQ(Utf16ToUtf8(field.AsWideString()), text.Bytes) << name;
      }
      const TField& wide = loaded->FieldByName("Wide");
      EXPECT_EQ(wide.AsWideString(), text.Wide);
      EXPECT_EQ(wide.AsString(), text.WideUtf8);
      loaded->Next();
    }
  }
}

TEST(PacketTest, FieldDefinitionsKeepSizePrecisionAttributesAndChildren) {
  qv3test::TTempDir folder;
  TClientDataSet source;
  // The references returned by Add are each used only until the next Add to the same list, so the
  // test does not depend on whether a growing list moves the definitions it already holds.
  TFieldDef& id = source.FieldDefs().Add("ID", TFieldType::ftAutoInc, 0, true);
  // Adds to the attributes instead of assigning them, since the last argument of Add above has
  // already set the required flag and an assignment would drop it.
  id.Attributes |= faReadonly;
  TFieldDef& price = source.FieldDefs().Add("Price", TFieldType::ftBCD);
  price.Size = 4;
  price.Precision = 18;
  TFieldDef& name = source.FieldDefs().Add("Name", TFieldType::ftString, 40);
  // Sets six flags at once, which together must come back as 0x3F, the low six bits. A flag lost
  // or moved by the writer or the reader changes that number.
  name.Attributes = faHiddenCol | faReadonly | faRequired | faLink | faUnNamed | faFixed;
  // A negative precision means nothing to a text field, but it shows that the number is kept as a
  // signed one.
  name.Precision = -3;
  TFieldDef& address = source.FieldDefs().Add("Address", TFieldType::ftBlob);
  address.ChildDefs().Add("Street", TFieldType::ftString, 60);
  TFieldDef& city = address.ChildDefs().Add("City", TFieldType::ftWideString, 30, true);
  city.ChildDefs().Add("Zip", TFieldType::ftFixedChar, 5).Precision = 7;
  city.ChildDefs().Add("Geo", TFieldType::ftFloat).Attributes = faHiddenCol;
  source.FieldDefs().Add("Notes", TFieldType::ftWideMemo, INT32_MAX);
  source.CreateDataSet();
  // A copy taken after CreateDataSet, so the comparison is with the definitions the dataset really
  // uses when it saves.
  const TFieldDefs written = source.FieldDefs();

  source.SaveToFile(folder / "defs.dpk");
  TClientDataSet loaded;
  loaded.LoadFromFile(folder / "defs.dpk");
  ASSERT_EQ(loaded.FieldDefs().Count(), written.Count());
  EXPECT_TRUE(loaded.FieldDefs() == written);
  // Index 3 is Address and its child 1 is City, which has children of its own. The checks below it
  // therefore reach the third level of the definitions.
  const TFieldDef& loadedCity = loaded.FieldDefs()[3].ChildDefs()[1];
  EXPECT_EQ(loadedCity.Name, "City");
  EXPECT_TRUE(loadedCity.Required());
  ASSERT_EQ(loadedCity.ChildDefs().Count(), 2u);
  EXPECT_EQ(loadedCity.ChildDefs()[0].Precision, 7);
  EXPECT_EQ(loaded.FieldDefs()[2].Attributes, 0x3F);
  EXPECT_EQ(loaded.FieldDefs()[2].Precision, -3);
  EXPECT_EQ(loaded.FieldByName("Notes").Size(), INT32_MAX);
  EXPECT_TRUE(loaded.FieldByName("Name").Required());
  EXPECT_TRUE(SameBytes(SaveToBytes(source), SaveToBytes(loaded)));
}

// A top-level field with a chain of child definitions below it, levels deep in all.
void AddChain(TFieldDefs& defs, int levels) {
  // Counts as level 1, so a call with 3 gives Top, Level2 and Level3, and a call with 1 gives Top
  // alone. After each step def points at the definition just added, which becomes the parent of
  // the next.
  TFieldDef* def = &defs.Add("Top", TFieldType::ftBlob);
  for (int level = 2; level <= levels; ++level)
    def = &def->ChildDefs().Add("Level" + std::to_string(level), TFieldType::ftInteger);
}

// Checks the limit from both sides: a chain of exactly PacketMaxDefDepth levels must load and save
// back to the same bytes, and one level more must be refused by the writer, so that it does not
// produce a packet the reader turns away.
TEST(PacketTest, ChildDefinitionsAsDeepAsTheWriterTakesAreRead) {
  TClientDataSet source;
  AddChain(source.FieldDefs(), PacketMaxDefDepth);
  source.CreateDataSet();
  const TPacket packet = SaveToBytes(source);
  TClientDataSet loaded;
  LoadFromBytes(loaded, packet);
  EXPECT_TRUE(loaded.FieldDefs() == source.FieldDefs());
  EXPECT_TRUE(SameBytes(packet, SaveToBytes(loaded)));

  TClientDataSet tooDeep;
  AddChain(tooDeep.FieldDefs(), PacketMaxDefDepth + 1);
  // The dataset itself accepts the extra level. The error is expected from the save alone, which
  // is why only SaveToStream stands inside the check.
  tooDeep.CreateDataSet();
  TMemoryStream ignored;
  EXPECT_EQ(test::MessageOf<TDatabaseError>([&] { tooDeep.SaveToStream(ignored); }),
            "Field definitions are nested too deeply to be written");
}

// Goes through the value kinds a parameter can have, with their extremes, and checks value, order
// and delta flag after loading. Then it pins the exact bytes of four parameters, since a reader
// and writer that changed together would still agree with each other.
TEST(PacketTest, OptionalParametersOfEveryKindRoundTrip) {
  struct TParam {
    std::string Name;
    TVariant Value;
    bool IncludeInDelta;
  };
  // The bytes 0 to 118. The count 119 is 0x77 and is looked for by that value in the layout check
  // at the end.
  std::string bytes119;
  for (int i = 0; i < 119; ++i) bytes119 += static_cast<char>(i);
  const std::vector<TParam> params = {
      {"Unassigned", TVariant(), false},
      {"Null", TVariant::Null(), true},
      {"Smallint", Int(varSmallint, INT16_MIN), false},
      {"Integer", TVariant(INT32_MIN), true},
      {"Single", SingleBits(0x7FC12345u), false},
      {"SignalingNaN", DoubleBits(0x7FF0000000000001u), false},
      {"NegativeZero", DoubleBits(0x8000000000000000u), true},
      {"Currency", Money(INT64_MAX), false},
      {"Date", TVariant::FromDate(45000.75), false},
      {"OleStr", Wide(u"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u6570\u636e \U0001F600"), true},
      {"OleStrEmpty", Wide(u""), false},
      {"True", TVariant(true), false},
      {"False", TVariant(false), true},
      {"ShortInt", Int(varShortInt, INT8_MIN), false},
      {"Byte", Int(varByte, UINT8_MAX), false},
      {"Word", Int(varWord, UINT16_MAX), true},
      {"LongWord", Int(varLongWord, UINT32_MAX), false},
      {"Int64", TVariant(std::int64_t{INT64_MIN}), false},
      {"UInt64", TVariant::FromUInt64(UINT64_MAX), true},
      {"String", Text("\xff\xfe not UTF-8 \xc3"), false},
      {"StringEmpty", Text(""), false},
      {"Bytes119", ByteArray(bytes119), true},
      {"Integers", ArrayOf<std::int32_t>(varInteger, -5, {INT32_MIN, 0, INT32_MAX}), false},
      {"Doubles", ArrayOf<std::uint64_t>(varDouble, 1, {0x7FF0000000000001u, 0x8000000000000000u}), false},
      {"Singles", ArrayOf<std::uint32_t>(varSingle, 0, {0x7FC12345u}), false},
      {"Currencies", ArrayOf<std::int64_t>(varCurrency, 0, {INT64_MIN, INT64_MAX}), false},
      {"Dates", ArrayOf<double>(varDate, 0, {-1.25, 45000.5}), false},
      // OLE keeps true as -1.
      {"Booleans", ArrayOf<std::int16_t>(varBoolean, 0, {-1, 0, -1}), true},
      {"ShortInts", ArrayOf<std::int8_t>(varShortInt, 0, {INT8_MIN, INT8_MAX}), false},
      {"Smallints", ArrayOf<std::int16_t>(varSmallint, 0, {INT16_MIN}), false},
      {"Words", ArrayOf<std::uint16_t>(varWord, 0, {UINT16_MAX}), false},
      {"LongWords", ArrayOf<std::uint32_t>(varLongWord, 0, {UINT32_MAX}), false},
      {"Int64s", ArrayOf<std::int64_t>(varInt64, 0, {INT64_MIN}), false},
      {"UInt64s", ArrayOf<std::uint64_t>(varUInt64, 0, {UINT64_MAX}), false},
      {"EmptyArray", ArrayOf<std::int32_t>(varInteger, 7, {}), false},
      {"AtTheTopBound", ArrayOf<std::int32_t>(varInteger, INT32_MAX, {1}), false},
      {std::string(UINT16_MAX, 'n'), Text("the longest name there is"), false},
  };
  qv3test::TTempDir folder;
  TClientDataSet source;
  source.FieldDefs().Add("ID", TFieldType::ftInteger);
  source.CreateDataSet();
  for (const TParam& p : params) source.SetOptionalParam(p.Name, p.Value, p.IncludeInDelta);
  source.SaveToFile(folder / "params.dpk");
  const TPacket packet = SaveToBytes(source);

  TClientDataSet fromFile;
  fromFile.LoadFromFile(folder / "params.dpk");
  TClientDataSet fromStream;
  LoadFromBytes(fromStream, packet);
  for (TClientDataSet* loaded : {&fromFile, &fromStream}) {
    // Holds the loaded data for as long as its parameter list is read below.
    const TDSDataPtr data = loaded->SharedData();
    ASSERT_EQ(data->Params().size(), params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const TParam& p = params[i];
      // The last name is 65,535 characters long, so the trace keeps only the first 20.
      SCOPED_TRACE(p.Name.substr(0, 20));
      EXPECT_EQ(data->Params()[i].Name, p.Name) << "parameters keep their order";
      const TVariant got = loaded->GetOptionalParam(p.Name);
      EXPECT_TRUE(got == p.Value) << "expected " << Describe(p.Value) << ", got " << Describe(got);
      EXPECT_EQ(data->Params()[i].IncludeInDelta, p.IncludeInDelta);
    }
    EXPECT_TRUE(SameBytes(packet, SaveToBytes(*loaded)));
  }

  // Spelled out so that another reader of the format can rely on them.
  const TPacketMap map = MapPacket(packet);
  // Ten bytes come before the elements: the type 0x2011 with its low byte first, which is the
  // array bit 0x2000 and the byte type 0x11, then the low bound 0 and the count 119 in four bytes
  // each. The lengths are given to std::string because the literals hold zero bytes.
  EXPECT_EQ(packet.substr(map.Param("Bytes119").TypeAt, 10 + 119),
            std::string("\x11\x20\0\0\0\0\x77\0\0\0", 10) + bytes119);
  // In memory a boolean element takes two bytes and true is -1; in the packet it takes one byte
  // and true is 1. So three elements add 3 bytes to the 10 of type, low bound and count, which
  // makes 13.
  EXPECT_EQ(packet.substr(map.Param("Booleans").TypeAt, 13), std::string("\x0b\x20\0\0\0\0\3\0\0\0\1\0\1", 13));
  // Starts at the flags, one byte before the type: 1 for the delta flag set above, then the type
  // 0x000B and a single byte for false.
  EXPECT_EQ(packet.substr(map.Param("False").FlagsAt, 4), std::string("\x01\x0b\x00\x00", 4));
  // An empty text is still written with its four-byte length of zero, after the flags and the type
  // 0x0008. That is how it differs from a null parameter, which has its own type.
  EXPECT_EQ(packet.substr(map.Param("OleStrEmpty").FlagsAt, 7), std::string("\x00\x08\x00\0\0\0\0", 7));
}

// A name's length takes 16 bits in the packet. 65,535 bytes still fit, as the longest name in the
// test above shows, and 65,536 would wrap to a length of 0, so the save must fail instead of
// writing a wrong length.
TEST(PacketTest, ParameterAndFieldNamesLongerThanTheFormatTakesAreRefusedOnSave) {
  TClientDataSet params;
  params.FieldDefs().Add("ID", TFieldType::ftInteger);
  params.CreateDataSet();
  params.SetOptionalParam(std::string(UINT16_MAX + 1, 'n'), TVariant(1));
  TMemoryStream ignored;
  EXPECT_EQ(test::MessageOf<TDatabaseError>([&] { params.SaveToStream(ignored); }),
            "An optional parameter name is longer than 65,535 bytes");

  TClientDataSet fields;
  fields.FieldDefs().Add(std::string(UINT16_MAX + 1, 'f'), TFieldType::ftInteger);
  // The dataset accepts the long name for use in memory, and only writing it out as a packet
  // fails. The same holds for the long parameter name above.
  fields.CreateDataSet();
  EXPECT_EQ(test::MessageOf<TDatabaseError>([&] { fields.SaveToStream(ignored); }),
            "A field name is longer than 65,535 bytes");
}

TEST(PacketTest, ChangeLogSurvivesWithStatusesDeletedRecordsAndCount) {
  TClientDataSet source;
  source.FieldDefs().Add("ID", TFieldType::ftInteger);
  source.FieldDefs().Add("Name", TFieldType::ftString, 20);
  source.CreateDataSet();
  ASSERT_TRUE(source.LogChanges());
  for (int id = 1; id <= 5; ++id) {
    source.Append();
    source.FieldByName("ID").SetAsInteger(id);
    source.FieldByName("Name").SetAsString("n" + std::to_string(id));
    source.Post();
  }
  // Turns the five inserts into unmodified records. Without this step the changes below would be
  // made to inserted records and the log would hold inserts instead of a modification and two
  // deletions.
  source.MergeChangeLog();
  source.First(); // 1: modified
  source.Edit();
  source.FieldByName("Name").SetAsString("changed");
  source.Post();
  source.Next(); // 2: deleted as it was
  source.Delete();
  // The delete left the cursor on the record that followed, so this edits record 3 without another
  // Next.
  source.Edit(); // 3: modified, then deleted, one change still
  source.FieldByName("Name").SetAsString("gone");
  source.Post();
  source.Delete();
  source.Append(); // 6: inserted
  source.FieldByName("ID").SetAsInteger(6);
  source.Post();
  source.Append(); // 7: inserted, then deleted, which undoes it
  source.FieldByName("ID").SetAsInteger(7);
  source.Post();
  source.Delete();
  // The four are record 1 modified, 2 deleted, 3 deleted and 6 inserted. Record 3 counts once
  // despite its edit, and record 7 leaves no trace.
  ASSERT_EQ(source.ChangeCount(), 4);

  const TPacket packet = SaveToBytes(source);
  const TPacketMap map = MapPacket(packet);
  std::vector<int> statuses, ids;
  for (const auto& record : map.Records) {
    statuses.push_back(record.Status);
    // The ID is set in each of these records, so its position can be taken without asking whether
    // the value is there.
    ids.push_back(Get<std::int32_t>(packet, *record.ValueAt[0]));
  }
  EXPECT_EQ(statuses, (std::vector<int>{rsModified, rsUnmodified, rsUnmodified, rsInserted, rsDeleted, rsDeleted}));
  // The writer puts the records still visible first, in their order, and the deleted ones from the
  // log after them. That is why 2 and 3 come last although they were deleted from the front.
  EXPECT_EQ(ids, (std::vector<int>{1, 4, 5, 6, 2, 3}));
  EXPECT_EQ(Get<std::uint64_t>(packet, map.RecordCountAt), 6u) << "deleted records count in the trailer";

  TClientDataSet loaded;
  LoadFromBytes(loaded, packet);
  EXPECT_EQ(loaded.ChangeCount(), 4);
  // Only 1, 4, 5 and 6 can be seen. The two deleted records come back into the log and not into
  // the dataset's rows.
  EXPECT_EQ(loaded.RecordCount(), 4);
  std::vector<std::string> visible;
  for (loaded.First(); !loaded.Eof(); loaded.Next())
    visible.push_back(loaded.FieldByName("ID").AsString() + ":" + loaded.FieldByName("Name").AsString());
  // Record 6 was posted without a name, and a null reads as empty text, which leaves nothing after
  // the colon.
  EXPECT_EQ(visible, (std::vector<std::string>{"1:changed", "4:n4", "5:n5", "6:"}));
  const TDSDataPtr data = loaded.SharedData();
  ASSERT_EQ(data->Deleted().size(), 2u);
  EXPECT_EQ(TRecordLayout::Status(data->Records()[0]), rsModified);
  EXPECT_EQ(TRecordLayout::Status(data->Records()[3]), rsInserted);
  EXPECT_TRUE(SameBytes(packet, SaveToBytes(loaded))) << "the deleted records' values come back too";

  // The loaded log is a log like any other.
  loaded.MergeChangeLog();
  // Merging drops the two deleted records for good and makes the other four unmodified, so the
  // packet saved next holds 4 records where the first one held 6.
  EXPECT_EQ(loaded.ChangeCount(), 0);
  const TPacketMap merged = MapPacket(SaveToBytes(loaded));
  ASSERT_EQ(merged.Records.size(), 4u);
  for (const auto& record : merged.Records) EXPECT_EQ(record.Status, rsUnmodified);
}

// The next number must come from the highest value stored anywhere in the packet, deleted records
// included. If the loader looked only at visible records it would find 5 and 17 and give out 18.
TEST(PacketTest, AutoIncNumberingGoesOnAfterTheHighestLoadedValue) {
  TClientDataSet source;
  source.FieldDefs().Add("ID", TFieldType::ftAutoInc);
  source.CreateDataSet();
  for (int id : {5, 41, 17}) {
    source.Append();
    source.FieldByName("ID").SetAsInteger(id);
    source.Post();
  }
  // Needed so that the deletion below is logged. Deleting a record that is still a fresh insert
  // just undoes the insert, and 41 would then not be in the packet at all.
  source.MergeChangeLog();
  source.Last();
  source.Prior();
  source.Delete(); // 41 is only in the change log now; its number stays taken.
  TClientDataSet loaded;
  LoadFromBytes(loaded, SaveToBytes(source));
  loaded.Append();
  loaded.Post();
  EXPECT_EQ(loaded.FieldByName("ID").AsInteger(), 42);
}

// The CRC-32 as the format defines it, a byte at a time from a table made bit by bit: what the packet's sum must give
// for every length, alignment and earlier sum, whichever instructions the processor offers it.
std::uint32_t CrcBitByBit(std::uint32_t crc, const unsigned char* p, std::size_t size) {
  // Built once, on the first call. Entry i is what the low byte i becomes after eight shifts, so
  // the loop below can take a byte at a time instead of a bit.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Subtracting the lowest bit from zero gives all ones or all zeros, which applies the
      // polynomial only when a 1 is shifted out. For i = 128 the 1 reaches the bottom after seven
      // shifts, and the eighth leaves exactly 0xEDB88320.
      for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  // Undoes the complement that ended the earlier sum, so a finished checksum can be passed in to
  // go on from. An earlier sum of 0 starts the register at all ones, as the standard CRC-32 does.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFFu];
  return ~crc;
}

TEST(PacketTest, TheChecksumIsTheCrc32OfAnyRun) {
  // The longest run is 3 * Window + 1 bytes starting at offset 63, which ends 64 bytes past 3 *
  // Window. The extra 300 keep that inside the buffer.
  std::vector<unsigned char> bytes(3 * Window + 300);
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  // Sizes on both sides of powers of two and their multiples, where code that sums in blocks
  // changes from one block width to another or to the bytes left over.
  std::vector<std::size_t> sizes = {0,    1,    63,   64,   255,  256,       1023,   1024,
                                    1025, 1087, 1088, 1279, 1280, 4096 + 17, Window, 3 * Window + 1};
  // The step of 37 shares no factor with 16, so the 17 sizes from 1024 to 1616 leave each possible
  // remainder of a 16-byte block at least once.
  for (std::size_t n = 1024; n < 1024 + 600; n += 37) sizes.push_back(n);
  for (const std::size_t size : sizes)
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{63}})
      for (const std::uint32_t before : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        SCOPED_TRACE(std::to_string(size) + " bytes at " + std::to_string(at) + " after a sum of " +
                     std::to_string(before));
        EXPECT_EQ(PacketCrc(before, bytes.data() + at, size), CrcBitByBit(before, bytes.data() + at, size));
      }
  // In two runs, split anywhere, as the reader and the writer sum a packet buffer by buffer.
  const std::uint32_t whole = CrcBitByBit(0, bytes.data(), bytes.size());
  // The first sum is passed on as it was returned, with no step in between: the checksum of a run
  // continued from another must be the checksum of both together.
  for (const std::size_t split : {std::size_t{5}, std::size_t{1500}, Window + 3, 3 * Window})
    EXPECT_EQ(PacketCrc(PacketCrc(0, bytes.data(), split), bytes.data() + split, bytes.size() - split), whole);
}

// Builds one packet in three ways, by hand byte for byte, through a dataset, and from the writer's
// pieces by way of the builder, and wants the same bytes from each. The hand-made one is then
// loaded, so the reader is held to the same layout.
TEST(PacketTest, WriterLaysOutEveryByteAsTheFormatSays) {
  // By hand: two fields, one parameter, two records, the second with no name.
  const TPacket expected = TPacketBuilder()
                               .Header()
                               .U32(2)
                               .Def("ID", 3, 0, 0, faRequired)
                               .U32(0)
                               .Def("Name", 1, 10)
                               .U32(0)
                               .U32(1)
                               .ShortText("Ver")
                               .U8(1)
                               .U16(varInteger)
                               .I32(2)
                               .U8(rsInserted)
                               .U8(0x00)
                               .I32(7)
                               .LongText("abc")
                               .U8(rsInserted)
                               .U8(0x02)
                               .I32(8)
                               .Finish(2);
  TClientDataSet source;
  source.FieldDefs().Add("ID", TFieldType::ftInteger, 0, true);
  source.FieldDefs().Add("Name", TFieldType::ftString, 10);
  source.CreateDataSet();
  source.SetOptionalParam("Ver", TVariant(2), true);
  source.Append();
  source.FieldByName("ID").SetAsInteger(7);
  source.FieldByName("Name").SetAsString("abc");
  source.Post();
  source.Append();
  // Name is left unset here. The packet then has mark 0x02, bit 1 for field 1, and no bytes in
  // place of the value, not even a length.
  source.FieldByName("ID").SetAsInteger(8);
  source.Post();
  EXPECT_TRUE(SameBytes(expected, SaveToBytes(source)));
  // The same packet from the writer's pieces, as the builder takes them for the tests.
  TRecordFiller record(TRecordLayout::Build(source.FieldDefs()));
  TPacketBuilder pieces;
  pieces.Header().Definitions(source.FieldDefs()).Parameters({{"Ver", TVariant(2), true}});
  // The filler is used again for each record, so Clear has to come first. Without it the second
  // record would keep "abc" from this one and its null mark would be missing.
  pieces.Record(record.Clear(rsInserted).Set(0, std::int32_t{7}).Set(1, "abc"));
  pieces.Record(record.Clear(rsInserted).Set(0, std::int32_t{8}));
  EXPECT_TRUE(SameBytes(expected, pieces.Finish(2)));
  // The packet mark and the version, as the builder writes them out by hand, are the format's.
  EXPECT_EQ(expected.substr(0, sizeof PacketMagic),
            std::string(reinterpret_cast<const char*>(PacketMagic), sizeof PacketMagic));
  // The version is two bytes right behind the mark, so the size of the mark is also the version's
  // offset.
  EXPECT_EQ(Get<std::uint16_t>(expected, sizeof PacketMagic), PacketFormatVersion);

  TClientDataSet loaded;
  LoadFromBytes(loaded, expected);
  ASSERT_EQ(loaded.RecordCount(), 2);
  EXPECT_EQ(loaded.FieldByName("Name").AsString(), "abc");
  loaded.Next();
  EXPECT_EQ(loaded.FieldByName("ID").AsInteger(), 8);
  EXPECT_TRUE(loaded.FieldByName("Name").IsNull());
  // The parameter was written as "Ver" and is found as "VER": names are matched without regard to
  // case.
  EXPECT_TRUE(loaded.GetOptionalParam("VER") == TVariant(2));
}

TEST(PacketTest, LargeValuesCrossTheReadWindowAnywhere) {
  // Sizes around the window and its half put value starts, ends and the fixed values between them on every side
  // of a refill.
  const std::vector<std::size_t> blobSizes = {
      0, 1, Window - 20, Window, Window + 1, 5'000'000, Window / 2, Window / 2 - 1, 300'001, 3, Window - 9};
  qv3test::TTempDir folder;
  TClientDataSet source;
  source.FieldDefs().Add("Head", TFieldType::ftInteger);
  source.FieldDefs().Add("Blob", TFieldType::ftBlob);
  source.FieldDefs().Add("Tail", TFieldType::ftLargeint);
  source.FieldDefs().Add("Wide", TFieldType::ftWideMemo);
  source.CreateDataSet();
  for (std::size_t i = 0; i < blobSizes.size(); ++i) {
    source.Append();
    source.FieldByName("Head").SetAsInteger(static_cast<std::int32_t>(i));
    // The record's index is the seed, so two blobs of similar size still differ, and a blob that
    // came from another record does not pass.
    source.FieldByName("Blob").SetRawBytes(Pattern(blobSizes[i], static_cast<std::uint32_t>(i)));
    source.FieldByName("Tail").SetAsLargeInt(-static_cast<std::int64_t>(blobSizes[i]));
    // Records 1, 4, 7 and 10 get a wide text of Window / 2 + i units, which is 1 MiB and 2 * i
    // bytes and so longer than the buffer by a little. The others keep a null, so the reader
    // passes both cases between blobs.
    if (i % 3 == 1)
      source.FieldByName("Wide").SetAsWideString(WidePattern(Window / 2 + i, static_cast<std::uint32_t>(i)));
    source.Post();
  }
  source.SaveToFile(folder / "large.dpk");
  const TPacket packet = SaveToBytes(source);
  // Makes sure the data really fills the buffer several times over. With smaller sizes the test
  // could pass without a single refill in the middle of a value.
  EXPECT_GT(packet.size(), 5 * Window);

  TClientDataSet fromFile;
  fromFile.LoadFromFile(folder / "large.dpk");
  TClientDataSet fromStream;
  LoadFromBytes(fromStream, packet);
  for (TClientDataSet* loaded : {&fromFile, &fromStream}) {
    ASSERT_EQ(loaded->RecordCount(), static_cast<std::int64_t>(blobSizes.size()));
    loaded->First();
    for (std::size_t i = 0; i < blobSizes.size(); ++i, loaded->Next()) {
      SCOPED_TRACE("record " + std::to_string(i));
      EXPECT_EQ(loaded->FieldByName("Head").AsInteger(), static_cast<std::int32_t>(i));
      EXPECT_TRUE(
          SameBytes(Pattern(blobSizes[i], static_cast<std::uint32_t>(i)), loaded->FieldByName("Blob").RawBytes()));
      EXPECT_EQ(loaded->FieldByName("Tail").AsLargeInt(), -static_cast<std::int64_t>(blobSizes[i]));
      const std::u16string wide = loaded->FieldByName("Wide").AsWideString();
      // The records without a wide text hold null, which reads as an empty string, so both kinds
      // go through one comparison.
      EXPECT_TRUE(wide == (i % 3 == 1 ? WidePattern(Window / 2 + i, static_cast<std::uint32_t>(i)) : u""));
    }
    EXPECT_TRUE(SameBytes(packet, SaveToBytes(*loaded)));
  }
}

// Writes a packet of records with values of every size around the writer's 1 MiB buffer through a writer in the
// given mode.
void WriteLargeRecords(TStream& out, TWriteMode mode) {
  TFieldDefs defs;
  defs.Add("ID", TFieldType::ftInteger);
  defs.Add("Blob", TFieldType::ftBlob);
  const TRecordLayout layout = TRecordLayout::Build(defs);
  const std::vector<std::size_t> sizes = {0, 5, Window - 3, Window, Window + 1, 3 * Window + 17, 7, Window / 2, 200};
  TPacketWriter writer(out, mode);
  // The parts of a packet go out in a fixed order: header, definitions, parameter count, records,
  // end. The count of 0 has to be written even without parameters, because a reader expects it
  // before the first record.
  writer.Header();
  writer.Definitions(defs);
  writer.ParameterCount(0);
  TRecordFiller record(layout);
  for (std::size_t round = 0; round < 5; ++round)
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Adding the round to the seed changes the contents from one round to the next. A buffer
      // written twice or in the wrong order then gives different bytes and not the same ones by
      // luck.
      const std::string value = Pattern(sizes[i], static_cast<std::uint32_t>(i + round));
      record.Clear().Set(0, static_cast<std::int32_t>(i)).Set(1, value);
      writer.Record(layout, record.Data());
    }
  // Five rounds of nine sizes make 45 records, and their values come to about 32.5 times Window.
  // The number given here goes into the trailer and must match the records written.
  writer.End(5 * sizes.size());
}

// A stream whose one write that reaches past a number of bytes fails, as a full disk does; a later write, after
// room was made, would go through.
class TFillingStream : public TMemoryStream {
public:
  explicit TFillingStream(std::size_t room) : FRoom(room) {}
  std::size_t Write(const void* buffer, std::size_t count) override {
    // A write that ends exactly at FRoom still goes through, and the first one that would pass it
    // fails as a whole, with nothing stored.
    if (!FFailed && Position() + static_cast<std::int64_t>(count) > static_cast<std::int64_t>(FRoom)) {
      // Set before the throw so that only one write fails. If the writer forgot that error and
      // went on, the later writes would succeed and the packet would have a silent gap, which is
      // what the test using this stream must notice.
      FFailed = true;
      throw TFileError("Cannot write file \"full.QV3\": No space left on device", "full.QV3");
    }
    return TMemoryStream::Write(buffer, count);
  }

private:
  std::size_t FRoom;
  bool FFailed = false;
};

// A writer that hands its buffers to a thread behind it writes the bytes the writer on the caller's thread writes,
// and raises what its stream raises, from a later call, however far the thread got.
TEST(PacketTest, AWriterBehindItsCallerWritesTheSameBytesAndRaisesTheStreamsFailure) {
  TMemoryStream inline_;
  WriteLargeRecords(inline_, TWriteMode::Inline);
  // The thread behind asks its stream now and then to sync what it has (a file: so that the disk works meanwhile).
  class TCheckpoints : public TMemoryStream {
  public:
    // Notes how much had been written at each request. The list is filled by the writer and read
    // only after WriteLargeRecords has returned and its writer is gone.
    void Checkpoint() override { At.push_back(Size()); }
    std::vector<std::int64_t> At;
  } behind;
  WriteLargeRecords(behind, TWriteMode::Behind);
  // Guards the test itself: the values add up to about 32.5 times Window, enough for the writer to
  // fill and hand over many buffers.
  EXPECT_GT(inline_.Size(), static_cast<std::int64_t>(30 * Window));
  if (std::thread::hardware_concurrency() > 1) { // else no core is free for a thread behind
    EXPECT_GE(behind.At.size(), 1u);
    // Each checkpoint must come at least 16 MiB after the one before, so that a sync does not
    // follow every buffer.
    for (std::size_t i = 1; i < behind.At.size(); ++i) EXPECT_GE(behind.At[i] - behind.At[i - 1], 16 * Window);
  }
  EXPECT_TRUE(inline_.TakeBytes() == behind.TakeBytes());

  for (const TWriteMode mode : {TWriteMode::Inline, TWriteMode::Behind})
    for (const std::size_t room : {std::size_t{0}, Window, 5 * Window + 1, 12 * Window}) {
      // The rooms make the first write fail, then one after a full buffer, then later ones. All
      // are far below the size of the packet, so a failure is met in each round.
      SCOPED_TRACE("room for " + std::to_string(room) + " bytes, " +
                   (mode == TWriteMode::Behind ? "behind" : "inline"));
      TFillingStream full(room);
      try {
        WriteLargeRecords(full, mode);
        // Reached only when the whole packet, its end included, was written without an error. In
        // the Behind mode the failure may come up in a later call than the one that caused it, but
        // it must come before WriteLargeRecords returns.
        ADD_FAILURE() << "a full disk went unnoticed";
      } catch (const TFileError& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
      }
    }
}

// A record written whole lays out the bytes of its head and its values one by one, wherever the writer's buffer
// ends: inside the head, before or inside a length, inside a value of each fixed size, or inside a text; and a
// packed record with its status replaced gives the bytes of that status and the rest written apart.
TEST(PacketTest, WholeRecordsGiveTheBytesOfTheirPartsWhereverTheBufferEnds) {
  TFieldDefs defs;
  defs.Add("Flag", TFieldType::ftBoolean);
  defs.Add("Code", TFieldType::ftString, 20);
  defs.Add("Small", TFieldType::ftSmallint);
  defs.Add("ID", TFieldType::ftInteger);
  defs.Add("Empty", TFieldType::ftString, 20);
  defs.Add("Null", TFieldType::ftInteger);
  defs.Add("Amount", TFieldType::ftFloat);
  for (int i = 0; i < 9; ++i) defs.Add("Pad" + std::to_string(i), TFieldType::ftByte); // two bytes of null marks
  // Texts of the lengths around each way a value is copied.
  const std::vector<std::size_t> lengths = {1, 3, 4, 7, 8, 9, 15, 16, 17, 40};
  // Seven named fields and nine pads come first, so the texts start at index 16.
  const std::size_t firstText = defs.Count();
  for (std::size_t i = 0; i < lengths.size(); ++i) defs.Add("Text" + std::to_string(i), TFieldType::ftString, 40);
  const TRecordLayout layout = TRecordLayout::Build(defs);
  TRecordFiller record(layout);
  // Clear marks the fields as null and the calls after it fill some of them. Field 5 is never set,
  // and field 4 gets an empty text below, so the record holds one of each.
  record.Clear(rsInserted).Set(0, std::uint8_t{1}).Set(1, "pump-17").Set(2, std::int16_t{-3}).Set(3, 1234567);
  const double amount = 2.5;
  record.Set(4, "").Set(6, &amount, sizeof amount);
  // Fills pads 7, 9, 11, 13 and 15 and leaves those between them null, which gives the null marks
  // a pattern in which a shifted bit or byte shows.
  for (std::size_t i = 7; i < firstText; i += 2) record.Set(i, static_cast<std::uint8_t>(i));
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  // Takes the last lengths[i] of the 40 letters, so a length of 3 gives "BCD" and 40 gives the
  // whole string. Texts of different lengths thus begin with different letters.
  for (std::size_t i = 0; i < lengths.size(); ++i) record.Set(firstText + i, letters.substr(40 - lengths[i]));
  const std::string packed = [&] {
    TMemoryStream out;
    TPacketWriter writer(out);
    writer.Record(layout, record.Data());
    // The writer keeps bytes in its buffer until it is full, so they must be flushed before the
    // stream is looked at. There is no header and no end here: the stream holds the one record
    // alone.
    writer.Flush();
    return std::string(reinterpret_cast<const char*>(out.Memory()), out.Bytes().size());
  }();
  // The ten texts alone are 120 bytes with 40 bytes of lengths. A shorter record would mean that
  // some of them were left out.
  ASSERT_GT(packed.size(), 150u);
  EXPECT_NE(packed.find(letters), std::string::npos); // the last text, whole
  const std::string filler(Window, 'f');
  // Moves the end of the buffer through the record one byte at a time, from two bytes more than
  // the record needs down to none left at all.
  for (std::size_t before = Window - packed.size() - 2; before <= Window; ++before) {
    SCOPED_TRACE(std::to_string(Window - before) + " bytes left in the buffer");
    // Each way of writing starts with a new writer filled to the same point, so the results can
    // differ only in how the record was written.
    const auto write = [&](auto&& what) {
      TMemoryStream out;
      TPacketWriter writer(out);
      writer.Raw(filler.data(), before);
      what(writer);
      writer.Flush();
      return out.TakeBytes();
    };
    const auto whole = write([&](TPacketWriter& w) { w.Record(layout, record.Data()); });
    const auto parts = write([&](TPacketWriter& w) {
      w.RecordHead(layout, record.Data());
      // A null field has no bytes in the packet, only its mark in the head, so it must be skipped
      // here as the whole record does.
      for (std::size_t i = 0; i < layout.Fields.size(); ++i)
        if (!TRecordLayout::IsNull(record.Data(), i)) w.RecordField(layout, record.Data(), i);
    });
    EXPECT_TRUE(whole == parts);
    ASSERT_EQ(whole.size(), before + packed.size());
    EXPECT_EQ(std::memcmp(whole.data() + before, packed.data(), packed.size()), 0);
    const auto restamped = write([&](TPacketWriter& w) {
      w.PackedRecord(reinterpret_cast<const std::byte*>(packed.data()), packed.size(), std::byte{rsUnmodified});
    });
    const auto apart = write([&](TPacketWriter& w) {
      const auto status = std::byte{rsUnmodified};
      w.Raw(&status, 1);
      // The status is the first byte of a packed record. The rest, from the null marks on, does
      // not depend on it and is taken over as it is.
      w.Raw(packed.data() + 1, packed.size() - 1);
    });
    EXPECT_TRUE(restamped == apart);
    EXPECT_EQ(restamped[before], std::byte{rsUnmodified});
  }
}

// A stream that hands out at most Chunk bytes a call, as pipes and decompressors do, and may not know its size.
class TTrickleStream : public TMemoryStream {
public:
  TTrickleStream(std::string_view bytes, std::size_t chunk, bool sizeKnown) : FChunk(chunk), FSizeKnown(sizeKnown) {
    WriteBuffer(bytes.data(), bytes.size());
    // Writing left the position at the end, and a load reads from the position, so it has to go
    // back to the start.
    SetPosition(0);
  }
  // A short read is allowed and does not mean the end. A reader that takes fewer bytes than it
  // asked for as the end of the data fails with this stream.
  std::size_t Read(void* buffer, std::size_t count) override {
    return TMemoryStream::Read(buffer, std::min(count, FChunk));
  }
  // A size of -1 tells the reader that it is unknown. It then cannot compare counts and lengths
  // with the bytes left and has to find the end by reading.
  std::int64_t Size() override { return FSizeKnown ? TMemoryStream::Size() : -1; }

private:
  std::size_t FChunk;
  bool FSizeKnown;
};

// Large values next to many small records: window refills land inside lengths and fixed values as well as
// inside large values.
TPacket MixedPacket() {
  TClientDataSet ds;
  ds.FieldDefs().Add("ID", TFieldType::ftInteger);
  ds.FieldDefs().Add("Amount", TFieldType::ftCurrency);
  ds.FieldDefs().Add("Blob", TFieldType::ftBlob);
  ds.CreateDataSet();
  const std::vector<std::size_t> large = {Window - 9, 3, Window + 1, 300'001};
  // 20,000 records, most of them a few bytes long, put the ends of the buffer at many different
  // places in a record. The blob is null in those that neither condition below takes.
  for (std::int32_t i = 0; i < 20'000; ++i) {
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(i);
    ds.FieldByName("Amount").SetAsVariant(Money(i * 12345));
    // True for records 1, 5001, 10001 and 15001, for which i / 5'000 picks sizes 0 to 3 of the
    // list above. Every third of the other records gets a blob of 0 to 10 bytes, some of them
    // empty and not null.
    if (i % 5'000 == 1)
      ds.FieldByName("Blob").SetRawBytes(Pattern(large[i / 5'000], i));
    else if (i % 3 == 0)
      ds.FieldByName("Blob").SetRawBytes(Pattern(i % 11, i));
    ds.Post();
  }
  return SaveToBytes(ds);
}

TEST(PacketTest, StreamsThatDeliverInPiecesReadTheSame) {
  const TPacket packet = MixedPacket();
  // One byte at a time is the extreme case, 4096 is a common pipe size, and Window / 2 + 3 fills a
  // buffer in steps that do not divide it evenly.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, Window / 2 + 3}) {
    for (const bool sizeKnown : {true, false}) {
      SCOPED_TRACE(std::to_string(chunk) + "-byte reads, size " + (sizeKnown ? "known" : "unknown"));
      TTrickleStream stream(packet, chunk, sizeKnown);
      TClientDataSet loaded;
      loaded.LoadFromStream(stream);
      EXPECT_TRUE(SameBytes(packet, SaveToBytes(loaded)));
    }
  }
}

TEST(PacketTest, CompressedPacketsReadThroughTheDecompressor) {
  const TPacket packet = MixedPacket();
  TMemoryStream zipped;
  {
    TZCompressionStream compressor(zipped, 1);
    compressor.WriteBuffer(packet.data(), packet.size());
    // The compressor holds data back until it is finished. Without this call the zipped stream
    // would lack its end, and the decompressor would run out of input.
    compressor.Finish();
  }
  zipped.SetPosition(0);
  TZDecompressionStream inflated(zipped, "zipped", packet.size());
  TClientDataSet loaded;
  loaded.LoadFromStream(inflated, "zipped");
  EXPECT_TRUE(SameBytes(packet, SaveToBytes(loaded)));
}

TEST(PacketTest, StreamLoadReadsFromThePositionToTheEnd) {
  TClientDataSet source;
  source.FieldDefs().Add("ID", TFieldType::ftInteger);
  source.CreateDataSet();
  source.Append();
  source.FieldByName("ID").SetAsInteger(31);
  source.Post();
  TMemoryStream stream;
  // Four bytes that are no part of the packet. A loader that began at the start of the stream
  // instead of its position would find them where the packet mark belongs.
  stream.WriteBuffer("junk", 4);
  source.SaveToStream(stream);
  stream.SetPosition(4);
  TClientDataSet loaded;
  loaded.LoadFromStream(stream);
  EXPECT_EQ(loaded.FieldByName("ID").AsInteger(), 31);
}

// ---------------------------------------------------------------------------------------------------------------
// Damage

// A small packet of every section, and helpers that damage it the way disks, transfers and other programs do.
class PacketDamageTest : public ::testing::Test {
protected:
  void SetUp() override {
    TClientDataSet ds;
    ds.FieldDefs().Add("ID", TFieldType::ftInteger);
    ds.FieldDefs().Add("Name", TFieldType::ftString, 20);
    ds.FieldDefs().Add("Active", TFieldType::ftBoolean);
    ds.FieldDefs().Add("Note", TFieldType::ftWideString, 10);
    // Gives the packet a nested definition, so that the tests can also damage a child's type and a
    // child count.
    ds.FieldDefs().Add("Data", TFieldType::ftBlob).ChildDefs().Add("Part", TFieldType::ftInteger);
    ds.CreateDataSet();
    ds.SetOptionalParam("Owner", Text("ops"));
    ds.SetOptionalParam("Limit", TVariant(50), true);
    ds.SetOptionalParam("Checked", TVariant(true));
    ds.SetOptionalParam("Tag", ByteArray("\1\2\3"));
    ds.SetOptionalParam("Empty", ArrayOf<std::int32_t>(varInteger, 5, {}));
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(1);
    ds.FieldByName("Name").SetAsString("pump");
    ds.FieldByName("Active").SetAsBoolean(true);
    ds.FieldByName("Note").SetAsWideString(u"\u03a9");
    ds.FieldByName("Data").SetRawBytes("\1\2");
    ds.Post();
    // Name and Note stay null in this record, and Data is empty but not null. The first record has
    // a value in each field, so the two cover the different forms a value can take.
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(2);
    ds.FieldByName("Active").SetAsBoolean(false);
    ds.FieldByName("Data").SetRawBytes("");
    ds.Post();
    Packet = SaveToBytes(ds);
    Original = Packet;
    Map = MapPacket(Packet);
    // The tests index both records, so a wrong count has to end here. A fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_EQ(Map.Records.size(), 2u);
  }

  void Truncate(std::size_t size) { Packet.resize(size); }
  // Leaves the checksum as it was, as real damage would, so a flip the structure does not notice
  // is still found by the sum.
  void FlipBit(std::size_t at, int bit) { Packet[at] = static_cast<char>(Packet[at] ^ (1 << bit)); }
  // For an edit with more to follow. The checksum stays wrong until the caller fixes it after the
  // last change.
  template <class T> void Patch(std::size_t at, T value) { Put<T>(Packet, at, value); }
  // Patches and fixes the checksum, so that the structure is what is checked.
  template <class T> void PatchStructure(std::size_t at, T value) {
    Put<T>(Packet, at, value);
    FixCrc(Packet);
  }
  // Where the value begins, which for a text or blob is its four-byte length, with the first
  // content byte at + 4. The field must not be null in that record, since a null has no position.
  std::size_t ValueAt(std::size_t record, std::size_t field) const { return *Map.Records[record].ValueAt[field]; }

  // Success when loading Packet from a file and from a stream both fail with phrase at offset, and leave the
  // dataset closed.
  ::testing::AssertionResult Refused(std::string_view phrase, std::optional<std::uint64_t> offset) {
    const auto file = Folder / "damaged.dpk";
    WriteFileBytes(file, Packet);
    // One dataset takes both loads, so the stream load also shows that the failed file load before
    // it left nothing behind that gets in the way.
    TClientDataSet ds;
    auto fromFile = RaisesPacketError([&] { ds.LoadFromFile(file); }, PathToUtf8(file), phrase, offset);
    if (!fromFile) return fromFile << " (loading a file)";
    if (ds.Active()) return ::testing::AssertionFailure() << "the dataset is open after a failed file load";
    auto fromStream = RaisesPacketError([&] { LoadFromBytes(ds, Packet); }, "stream", phrase, offset);
    if (!fromStream) return fromStream << " (loading a stream)";
    if (ds.Active()) return ::testing::AssertionFailure() << "the dataset is open after a failed stream load";
    // A sink that lets records go reads values in place, mostly in one run that leaves the checks it fails to
    // the long way: the same error at the same place.
    auto streamed = RaisesPacketError(
        [&] {
          TMemoryView in(Packet.data(), Packet.size());
          DigestPacket(in, "stream");
        },
        "stream", phrase, offset);
    if (!streamed) return streamed << " (reading record by record)";
    return ::testing::AssertionSuccess();
  }

  qv3test::TTempDir Folder;
  TPacket Packet;
  // Tests that try several kinds of damage set Packet back to this before each one, so that one
  // edit does not carry over into the next.
  TPacket Original;
  // The offsets belong to Original. They hold for Packet as long as an edit keeps the length, and
  // after a change of length only for what lies before it.
  TPacketMap Map;
};

// The starting point for the tests below: if the packet did not load as it is, a refusal after
// damage would prove nothing.
TEST_F(PacketDamageTest, TheUndamagedPacketLoads) {
  TClientDataSet ds;
  LoadFromBytes(ds, Packet);
  EXPECT_EQ(ds.RecordCount(), 2);
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "pump");
  EXPECT_TRUE(ds.GetOptionalParam("Tag") == ByteArray("\1\2\3"));
  EXPECT_TRUE(SameBytes(Packet, SaveToBytes(ds)));
}

TEST_F(PacketDamageTest, TruncationAtEachSectionBoundaryNamesWhatWasCut) {
  struct TCut {
    const char* Where;
    std::size_t Size;
    std::string Phrase;
    std::size_t Offset;
  };
  const std::size_t id0 = ValueAt(0, 0);
  const std::size_t name0 = ValueAt(0, 1);
  // Each cut names the error and the offset it must carry, which is where the cut item begins and
  // not where the data ends. Cutting Name's value at name0 + 6 leaves the length of 4 and the
  // letters "pu", so 4 are claimed, 2 remain, and the offset is name0. The 23 bytes of the second
  // row are the first definition's 20 and 3 of the next.
  const std::vector<TCut> cuts = {
      {"after the header", 12, "the data ends inside the field definition count (4 more bytes needed)", 12},
      // Five definitions cannot fit in what is left, which the count shows before the definitions are read.
      {"inside the field definitions", Map.Def("Name").At + 3,
       "the field definition list claims 5 entries but only 23 bytes remain", Map.DefCountAt},
      {"after the field definitions", Map.ParamCountAt, "the data ends inside the parameter count", Map.ParamCountAt},
      {"inside the last parameter", Map.Param("Empty").PayloadAt + 2,
       "the data ends inside an array bound (2 more bytes needed)", Map.Param("Empty").PayloadAt},
      {"after the parameters", Map.Records[0].At, "the data ends inside a record (1 more bytes needed)",
       Map.Records[0].At},
      {"inside the null marks", Map.Records[0].At + 1, "the data ends inside a record's null marks", Map.Records[0].At},
      {"inside a fixed value", id0 + 2, "the data ends inside a value (2 more bytes needed)", id0},
      {"inside a value length", name0 + 3, "the data ends inside a value length", name0},
      {"inside a text value", name0 + 6, "a value of field 'Name' in record 0 claims 4 bytes but only 2 remain", name0},
      {"between records", Map.Records[1].At, "the data ends inside a record", Map.Records[1].At},
      {"before the end mark", Map.EndMarkAt, "the data ends inside a record", Map.EndMarkAt},
      {"before the record count", Map.RecordCountAt, "the data ends inside the record count (8 more bytes needed)",
       Map.RecordCountAt},
      {"inside the record count", Map.RecordCountAt + 5, "the data ends inside the record count (3 more bytes",
       Map.RecordCountAt},
      {"before the checksum", Map.CrcAt, "the data ends inside the checksum (4 more bytes needed)", Map.CrcAt},
      {"inside the checksum", Map.CrcAt + 3, "the data ends inside the checksum (1 more bytes needed)", Map.CrcAt},
  };
  for (const TCut& cut : cuts) {
    SCOPED_TRACE(cut.Where);
    Packet = Original;
    // The checksum is not fixed, because every cut takes away at least its last byte. The reader
    // has to find the end of the data before it gets to compare a sum.
    Truncate(cut.Size);
    EXPECT_TRUE(Refused(cut.Phrase, cut.Offset));
  }
}

TEST_F(PacketDamageTest, EveryPrefixIsRefused) {
  // Without a known size the reader cannot weigh counts against what is left and must meet the end instead.
  for (const bool sizeKnown : {true, false}) {
    for (std::size_t size = 0; size < Original.size(); ++size) {
      SCOPED_TRACE("the first " + std::to_string(size) + " bytes, size " + (sizeKnown ? "known" : "unknown"));
      TTrickleStream stream(std::string_view(Original).substr(0, size), 64, sizeKnown);
      TClientDataSet ds;
      std::uint64_t offset = 0;
      // The empty phrase and nullopt accept any message and any offset, since the item that is cut
      // differs with the length. The inner try only notes the offset and throws again, so the
      // error still reaches the check around it.
      EXPECT_TRUE(RaisesPacketError(
          [&] {
            try {
              ds.LoadFromStream(stream);
            } catch (const TDataPacketError& error) {
              offset = error.Offset();
              throw;
            }
          },
          "stream", "", std::nullopt));
      EXPECT_LE(offset, size) << "the damage is reported inside the input";
      EXPECT_FALSE(ds.Active());
    }
  }
}

TEST_F(PacketDamageTest, EveryFlippedBitIsRefused) {
  for (std::size_t at = 0; at < Original.size(); ++at) {
    // A different bit at each position, so that every bit of every field is flipped somewhere.
    const int bit = static_cast<int>(at % 8);
    SCOPED_TRACE("bit " + std::to_string(bit) + " of byte " + std::to_string(at));
    Packet = Original;
    // With the checksum left alone, any flip the structural checks let through must fail at the
    // end: a CRC-32 detects every change of a single bit.
    FlipBit(at, bit);
    TClientDataSet ds;
    EXPECT_TRUE(RaisesPacketError([&] { LoadFromBytes(ds, Packet); }, "stream", "", std::nullopt));
    EXPECT_FALSE(ds.Active());
  }
}

TEST_F(PacketDamageTest, EveryByteEditBehindAValidChecksumIsRefusedOrReadsStably) {
  // What the checksum hides from the structural checks: each must refuse cleanly or give data that writes the
  // same packet every time.
  for (std::size_t at = 0; at < Map.CrcAt; ++at) {
    // The loop stops before the checksum because fixing it after the edit would write the right
    // sum over the edited byte.
    const auto byte = static_cast<unsigned char>(Original[at]);
    // The lowest bit makes a neighbouring value, such as a count one too high or low, and the
    // highest bit makes a big jump or a negative number.
    for (const unsigned char edit : {byte ^ 0x01u, byte ^ 0x80u}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(edit));
      Packet = Original;
      PatchStructure<std::uint8_t>(at, edit);
      TClientDataSet ds;
      try {
        LoadFromBytes(ds, Packet);
      } catch (const TDataPacketError& error) {
        EXPECT_TRUE(std::string_view(error.what()).starts_with("\"stream\" is not a valid data packet: "));
        EXPECT_LE(error.Offset(), Packet.size());
        EXPECT_FALSE(ds.Active());
        continue;
      } catch (const std::exception& error) {
        // Only a packet error is a clean refusal. A failed allocation or a dataset error that gets
        // out from deeper down would tell the user neither what is damaged nor where.
        ADD_FAILURE() << "raised " << typeid(error).name() << ": " << error.what();
        continue;
      }
      // An accepted edit, such as another letter in a name or a text, gives different but valid
      // data. It is not compared with Original; it only has to be stable, so saving, loading and
      // saving again must give the same bytes.
      const TPacket once = SaveToBytes(ds);
      TClientDataSet again;
      LoadFromBytes(again, once);
      EXPECT_TRUE(SameBytes(once, SaveToBytes(again)));
    }
  }
}

TEST_F(PacketDamageTest, ForeignFilesAreRefusedAtTheStart) {
  struct TForeign {
    const char* What;
    std::string Bytes;
    std::string Phrase;
  };
  // The size is passed on with the array because the data contains zero bytes, and the last byte
  // is the terminator the compiler adds, hence the sizeof minus 1.
  constexpr char png[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0";
  std::string mangledMagic = Original;
  mangledMagic.erase(5, 1); // a text-mode transfer turned CR LF into LF
  const std::vector<TForeign> foreign = {
      {"an empty file", "", "the input is too short to be a data packet (0 bytes)"},
      {"a short file", Original.substr(0, 5), "the input is too short to be a data packet (5 bytes)"},
      {"text", "ID;Name\n1;pump\n2;valve\n", "the input does not begin with a packet mark"},
      {"a PNG image", std::string(png, sizeof png - 1), "the input does not begin with a packet mark"},
      {"zeros", std::string(4096, '\0'), "the input does not begin with a packet mark"},
      {"a packet sent in text mode", mangledMagic, "the input does not begin with a packet mark"},
  };
  for (const TForeign& f : foreign) {
    SCOPED_TRACE(f.What);
    Packet = f.Bytes;
    EXPECT_TRUE(Refused(f.Phrase, 0));
  }
}

TEST_F(PacketDamageTest, CountsAndLengthsBeyondTheEndAreRefusedBeforeAnyAllocation) {
  struct THuge {
    const char* What;
    std::size_t At;
    std::string Phrase;
  };
  // Each position is that of a 32-bit count or length. For the array this is PayloadAt + 4,
  // because the low bound comes first, and for a text or blob it is the start of the value.
  const std::vector<THuge> huge = {
      {"field definition count", Map.DefCountAt, "the field definition list claims 4294967295 entries"},
      {"child definition count", Map.Def("Data").ChildCountAt, "the field definition list claims 4294967295 entries"},
      {"parameter count", Map.ParamCountAt, "the parameter list claims 4294967295 entries"},
      {"parameter text length", Map.Param("Owner").PayloadAt,
       "the text of parameter 'Owner' claims 4294967295 entries"},
      {"array length", Map.Param("Tag").PayloadAt + 4, "the array of parameter 'Tag' claims 4294967295 entries"},
      {"text value length", ValueAt(0, 1), "a value of field 'Name' in record 0 claims 4294967295 bytes"},
      {"wide text value length", ValueAt(0, 3), "a value of field 'Note' in record 0 claims 4294967295 bytes"},
      {"blob value length", ValueAt(1, 4), "a value of field 'Data' in record 1 claims 4294967295 bytes"},
  };
  for (const THuge& h : huge) {
    SCOPED_TRACE(h.What);
    Packet = Original;
    // The checksum is made right again, so the claim itself has to be refused by comparing it with
    // the bytes that are left. The error points at the count and not at the data after it.
    PatchStructure<std::uint32_t>(h.At, UINT32_MAX);
    EXPECT_TRUE(Refused(h.Phrase, h.At));
  }
}

TEST_F(PacketDamageTest, NameLengthBeyondTheEndIsRefused) {
  // A name's length has 16 bits, so the largest claim is 65,535 bytes, far more than this packet
  // has. The length itself can be read, and the error therefore points at the name two bytes
  // further on.
  PatchStructure<std::uint16_t>(Map.Def("ID").At, UINT16_MAX);
  EXPECT_TRUE(Refused("the data ends inside a field name", Map.Def("ID").At + 2));
  Packet = Original;
  PatchStructure<std::uint16_t>(Map.Param("Owner").At, UINT16_MAX);
  EXPECT_TRUE(Refused("the data ends inside a parameter name", Map.Param("Owner").At + 2));
}

TEST_F(PacketDamageTest, UnknownFieldTypesAreRefused) {
  // Name is a field of the dataset and Part a child of Data, so the check is shown to hold for
  // nested definitions too.
  for (const char* part : {"Name", "Part"}) {
    const std::string name = part;
    for (const std::uint16_t type : {0, MaxFieldType + 1, 0xFFFF}) {
      SCOPED_TRACE(name + " of type " + std::to_string(type));
      Packet = Original;
      PatchStructure<std::uint16_t>(Map.Def(name).TypeAt, type);
      // The offset is the start of the definition and not of its type, though the type is the byte
      // that is wrong.
      EXPECT_TRUE(Refused("field '" + name + "' has unknown type " + std::to_string(type), Map.Def(name).At));
    }
  }
}

TEST_F(PacketDamageTest, UnknownVariantTypesAreRefused) {
  struct TType {
    std::uint16_t Code;
    std::string Phrase;
  };
  // The codes from 0x2000 up carry the array bit and get the other message, with the bit included
  // in the number: 0x2008 is 8192 + 8 = 8200. Text may be a parameter of its own but not the
  // element of an array.
  const std::vector<TType> types = {
      {0x0009, "parameter 'Limit' has unknown value type 9"},
      {0x000C, "parameter 'Limit' has unknown value type 12"},
      {0x000E, "parameter 'Limit' has unknown value type 14"},
      {0x0101, "parameter 'Limit' has unknown value type 257"},
      {0x4003, "parameter 'Limit' has unknown value type 16387"},
      {0x2000, "parameter 'Limit' has an array of unknown type 8192"},
      {0x2008, "parameter 'Limit' has an array of unknown type 8200"},
      {0x2100, "parameter 'Limit' has an array of unknown type 8448"},
      {0x6003, "parameter 'Limit' has an array of unknown type 24579"},
  };
  for (const TType& t : types) {
    SCOPED_TRACE(t.Code);
    Packet = Original;
    PatchStructure<std::uint16_t>(Map.Param("Limit").TypeAt, t.Code);
    EXPECT_TRUE(Refused(t.Phrase, Map.Param("Limit").TypeAt));
  }
}

TEST_F(PacketDamageTest, BooleansOtherThanZeroOrOneAreRefused) {
  for (const std::uint8_t value : {2, 0x80, 0xFF}) {
    SCOPED_TRACE(int(value));
    Packet = Original;
    PatchStructure<std::uint8_t>(Map.Param("Checked").PayloadAt, value);
    // For a parameter the error points at its type, and for a field's value below it points at the
    // value's own byte.
    EXPECT_TRUE(
        Refused("parameter 'Checked' has a boolean of value " + std::to_string(value), Map.Param("Checked").TypeAt));
    Packet = Original;
    PatchStructure<std::uint8_t>(ValueAt(1, 2), value);
    EXPECT_TRUE(Refused("a boolean of field 'Active' holds " + std::to_string(value), ValueAt(1, 2)));
  }
}

TEST_F(PacketDamageTest, BooleanArrayElementsOtherThanZeroOrOneAreRefused) {
  // The common packet has no array of booleans, so this one is built by hand. The builder's size
  // is noted before the type and before the second element, which gives the offsets for the damage
  // and for the expected error.
  TPacketBuilder b;
  b.Header().U32(1).Def("ID", 3).U32(0).U32(1).ShortText("Flags").U8(0);
  const std::size_t typeAt = b.Size();
  b.U16(varArray | varBoolean).I32(0).U32(2).U8(1);
  const std::size_t secondAt = b.Size();
  const TPacket good = b.U8(0).Finish(0);
  Packet = good;
  TClientDataSet ds;
  LoadFromBytes(ds, Packet);
  // Loading turns the packet's bytes 1 and 0 into -1 and 0, the form the array keeps in memory.
  EXPECT_TRUE(ds.GetOptionalParam("Flags") == ArrayOf<std::int16_t>(varBoolean, 0, {-1, 0}));
  for (const std::uint8_t value : {2, 0xFF}) {
    Packet = good;
    PatchStructure<std::uint8_t>(secondAt, value);
    EXPECT_TRUE(Refused("parameter 'Flags' has a boolean of value " + std::to_string(value), typeAt));
  }
}

TEST_F(PacketDamageTest, NullMarksBeyondTheLastFieldAreRefused) {
  // Five fields: bits 5 to 7 of the one null byte belong to no field.
  for (int bit = 5; bit < 8; ++bit) {
    SCOPED_TRACE(bit);
    Packet = Original;
    const std::size_t nulls = Map.Records[1].At + 1;
    // The bits are added to the marks already there, so that only the extra one is wrong. Record 1
    // has Name and Note null, which is 0x0A, and with bit 5 it becomes 0x2A.
    PatchStructure<std::uint8_t>(nulls, static_cast<std::uint8_t>(Get<std::uint8_t>(Packet, nulls) | (1u << bit)));
    EXPECT_TRUE(Refused("record 1 marks fields that do not exist", Map.Records[1].At));
  }
}

TEST_F(PacketDamageTest, UnknownRecordStatusesAreRefused) {
  for (const std::uint8_t status : {4, 0x80, 0xFE}) {
    Packet = Original;
    PatchStructure<std::uint8_t>(Map.Records[1].At, status);
    EXPECT_TRUE(Refused("record 1 has unknown status " + std::to_string(status), Map.Records[1].At));
  }
}

TEST_F(PacketDamageTest, RecordCountMismatchIsRefused) {
  // None, one too few, one too many, and the largest number: the trailer must match exactly, and
  // too small a count is refused like one that is too big.
  for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, UINT64_MAX}) {
    Packet = Original;
    PatchStructure<std::uint64_t>(Map.RecordCountAt, count);
    EXPECT_TRUE(
        Refused("the trailer counts " + std::to_string(count) + " records but the packet holds 2", Map.RecordCountAt));
  }
}

TEST_F(PacketDamageTest, BytesAfterTheTrailerAreRefused) {
  // The checksum is not fixed, because the packet in front of the extra byte is still correct.
  // Fixing it would write the sum over the last bytes of the longer string.
  Packet = Original + '\0';
  EXPECT_TRUE(Refused("there are bytes after the end of the packet", Original.size()));
  // A second complete packet is no exception: one input holds one packet, and the rest is not
  // dropped silently.
  Packet = Original + Original;
  EXPECT_TRUE(Refused("there are bytes after the end of the packet", Original.size()));
}

TEST_F(PacketDamageTest, OtherVersionsAndFlagsAreRefused) {
  // 0x0100 is version 1 with its two bytes swapped, as a writer of the other byte order would
  // leave it.
  for (const std::uint16_t version : {0, 2, 0x0100}) {
    Packet = Original;
    // The mark takes bytes 0 to 7, the version 8 and 9, and the flags 10 and 11, which makes the
    // header 12 bytes long.
    PatchStructure<std::uint16_t>(8, version);
    EXPECT_TRUE(Refused("format version " + std::to_string(version) + " is not supported (expected 1)", 8));
  }
  for (const std::uint16_t flags : {1, 0x8000}) {
    Packet = Original;
    PatchStructure<std::uint16_t>(10, flags);
    EXPECT_TRUE(Refused("unknown packet flags " + std::to_string(flags), 10));
  }
}

TEST_F(PacketDamageTest, ChecksumMismatchIsRefusedAtTheChecksum) {
  FlipBit(ValueAt(0, 1) + 4, 0); // "pump" becomes "qump": nothing but the checksum can tell
  EXPECT_TRUE(Refused("the checksum does not match; the data is damaged", Map.CrcAt));
  Packet = Original;
  // Here the data is good and the stored sum is damaged. The reader cannot tell the two cases
  // apart, so the message and the offset are the same.
  FlipBit(Map.CrcAt + 3, 7);
  EXPECT_TRUE(Refused("the checksum does not match; the data is damaged", Map.CrcAt));
}

TEST_F(PacketDamageTest, ValuesThatBreakTheirFieldDefinitionAreRefused) {
  // The value "pump" has 4 bytes, so a size of 3 makes it one too long. The definition is changed
  // instead of the text because this keeps every offset in place.
  PatchStructure<std::int32_t>(Map.Def("Name").SizeAt, 3);
  EXPECT_TRUE(Refused("a value of field 'Name' in record 0 is longer than the field's size", ValueAt(0, 1)));

  // "Ω" is two bytes of UTF-16; one of them goes.
  Packet = Original;
  // Uses Patch and not PatchStructure because another edit follows: the length is set to 1 and the
  // second content byte, at + 5 behind the length, is taken out. Only then is the sum made to
  // match.
  Patch<std::uint32_t>(ValueAt(0, 3), 1);
  Packet.erase(ValueAt(0, 3) + 5, 1);
  FixCrc(Packet);
  EXPECT_TRUE(Refused("a value of field 'Note' has an odd number of bytes of UTF-16 text", ValueAt(0, 3)));
}

TEST_F(PacketDamageTest, UnusableFieldDefinitionsAreRefusedAfterTheDefinitions) {
  // "NAME" has as many letters as "Note", so the offsets stay valid. It collides with the field
  // Name because field names are compared without regard to case.
  Packet.replace(Map.Def("Note").At + 2, 4, "NAME");
  FixCrc(Packet);
  EXPECT_TRUE(Refused("its field definitions are not usable (Duplicate field name 'NAME')", Map.ParamCountAt));

  Packet = Original;
  PatchStructure<std::int32_t>(Map.Def("ID").SizeAt, -1);
  EXPECT_TRUE(Refused("its field definitions are not usable (Field 'ID' has a negative size)", Map.ParamCountAt));

  Packet = Original;
  // Zero definitions are noticed at the count itself, while the other two errors need the whole
  // list and so point just behind it.
  PatchStructure<std::uint32_t>(Map.DefCountAt, 0);
  EXPECT_TRUE(Refused("the packet defines no fields", Map.DefCountAt));
}

TEST_F(PacketDamageTest, BadParameterNamesAndFlagsAreRefused) {
  // Replaces the five letters of "Limit" behind the two-byte length. The name then repeats "Owner"
  // in another case, and the error quotes it as it stands in the packet.
  Packet.replace(Map.Param("Limit").At + 2, 5, "OWNER");
  FixCrc(Packet);
  EXPECT_TRUE(Refused("parameter 'OWNER' appears twice", Map.Param("Limit").At));

  Packet = Original;
  PatchStructure<char>(Map.Param("Owner").At + 4, '\0');
  EXPECT_TRUE(Refused("a parameter has an unusable name", Map.Param("Owner").At));

  // Bit 0 is the delta flag and is known. The lowest and the highest of the other bits must be
  // refused, not ignored, or a packet with a meaning this reader does not know would load as if it
  // were complete.
  for (const std::uint8_t flags : {2, 0x80}) {
    Packet = Original;
    PatchStructure<std::uint8_t>(Map.Param("Owner").FlagsAt, flags);
    EXPECT_TRUE(Refused("parameter 'Owner' has unknown flags " + std::to_string(flags), Map.Param("Owner").At));
  }
}

TEST_F(PacketDamageTest, ArrayBoundsBeyondTheIntegerRangeAreRefused) {
  // Three elements from the top bound would end past it.
  PatchStructure<std::int32_t>(Map.Param("Tag").PayloadAt, INT32_MAX - 1);
  EXPECT_TRUE(Refused("parameter 'Tag' has array bounds beyond the integer range", Map.Param("Tag").TypeAt));
  // No elements from the bottom bound would end before it.
  Packet = Original;
  PatchStructure<std::int32_t>(Map.Param("Empty").PayloadAt, INT32_MIN);
  EXPECT_TRUE(Refused("parameter 'Empty' has array bounds beyond the integer range", Map.Param("Empty").TypeAt));
}

TEST_F(PacketDamageTest, PacketsNoWriterMakesAreRefused) {
  {
    SCOPED_TRACE("an empty parameter name");
    TPacketBuilder b;
    b.Header().U32(1).Def("ID", 3).U32(0).U32(1);
    const std::size_t paramAt = b.Size();
    Packet = b.ShortText("").U8(0).U16(varNull).Finish(0);
    EXPECT_TRUE(Refused("a parameter has an unusable name", paramAt));
  }
  {
    SCOPED_TRACE("definitions nested too deeply");
    TPacketBuilder b;
    b.Header().U32(1);
    // Each Def is followed by a child count of 1, which makes the next one its child. After
    // PacketMaxDefDepth rounds the list is as deep as is allowed and still expects one more
    // definition.
    for (int level = 1; level <= PacketMaxDefDepth; ++level) b.Def("L" + std::to_string(level), 3).U32(1);
    b.Def("OneTooDeep", 3);
    // Def does not write the child count, so this is where the count of the definition that is too
    // deep begins, and the error has to point there.
    const std::size_t childCountAt = b.Size();
    Packet = b.U32(0).U32(0).Finish(0);
    EXPECT_TRUE(Refused("field definitions are nested more than " + std::to_string(PacketMaxDefDepth) + " levels deep",
                        childCountAt));
  }
}

TEST_F(PacketDamageTest, FailedFileLoadLeavesTheDataSetClosedAndReadyForTheNext) {
  const auto good = Folder / "good.dpk";
  const auto bad = Folder / "bad.dpk";
  WriteFileBytes(good, Original);
  Packet = Original;
  FlipBit(Map.Records[1].At, 2);
  WriteFileBytes(bad, Packet);

  TClientDataSet ds;
  ds.LoadFromFile(good);
  ASSERT_TRUE(ds.Active());
  // The dataset is open with good data when the damaged file is loaded. A failed load does not go
  // back to that data; it leaves the dataset closed, so nobody takes the old records for the new
  // file.
  EXPECT_TRUE(RaisesPacketError([&] { ds.LoadFromFile(bad); }, PathToUtf8(bad), "", std::nullopt));
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(ds.ChangeCount(), 0);
  EXPECT_EQ(ds.Fields().Count(), 0u) << "the fields of the data that was open are gone";
  EXPECT_EQ(test::MessageOf<TDatabaseError>([&] { ds.GetOptionalParam("Owner"); }),
            "Dataset: cannot perform this operation on a closed dataset");

  ds.LoadFromFile(good);
  ASSERT_TRUE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 2);
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "pump");
  EXPECT_TRUE(ds.GetOptionalParam("Owner") == Text("ops"));

  // A file that is not there at all is a file error, not a packet error, and closes the dataset too.
  EXPECT_THROW(ds.LoadFromFile(Folder / "missing.dpk"), TFileError);
  EXPECT_FALSE(ds.Active());
  ds.LoadFromFile(good);
  EXPECT_TRUE(ds.Active());
}

TEST_F(PacketDamageTest, FieldNamesWithAZeroByteAreRefused) {
  // Overwrites the second letter of "Name". The length still says 4, so the zero byte is part of
  // the name and does not end it.
  PatchStructure<char>(Map.Def("Name").At + 3, '\0');
  EXPECT_TRUE(Refused("field definition 1 has an unusable name", Map.Def("Name").At));

  // The engine refuses them too, so that it never writes a packet it would not read back.
  TClientDataSet ds;
  // The length is given because the literal would otherwise stop at its zero byte and make a valid
  // name, "A".
  ds.FieldDefs().Add(std::string("A\0B", 3), TFieldType::ftInteger);
  EXPECT_THROW(ds.CreateDataSet(), TDatabaseError);
}

TEST_F(PacketDamageTest, ControlBytesOfANameReachTheMessageEscaped) {
  // Four bytes in place of "Name": an escape sequence that would recolour a terminal.
  Packet.replace(Map.Def("Name").At + 2, 4, "N\x1b[m");
  // Makes the four-byte value "pump" too long for its field, which brings up an error that quotes
  // the name. It also fixes the checksum for the replaced name.
  PatchStructure<std::int32_t>(Map.Def("Name").SizeAt, 3);
  EXPECT_TRUE(Refused("a value of field 'N\\x1b[m' in record 0 is longer than the field's size", ValueAt(0, 1)));
}

// Date and time fields hold OLE dates of the years 1 to 9999: the engine stores no other value, and the reader
// takes no other from a packet, so that whatever loads can be shown.
TEST(PacketDateTest, DatesOutsideTheYearsOneTo9999AreRefusedNamingFieldAndRecord) {
  // OLE dates count days, with the time of day as the fraction. The highest value is the last
  // millisecond of the last day, the 86,399,999th of 86,400,000.
  const double lowest = -693593.0, highest = 2958465.0 + 86399999.0 / 86400000.0;
  TClientDataSet ds;
  ds.FieldDefs().Add("ID", TFieldType::ftInteger);
  ds.FieldDefs().Add("When", TFieldType::ftDateTime);
  ds.FieldDefs().Add("Day", TFieldType::ftDate);
  ds.CreateDataSet();
  for (const double when : {lowest, highest}) {
    ds.Append();
    ds.FieldByName("When").SetAsVariant(TVariant::FromDate(when));
    ds.FieldByName("Day").SetAsVariant(TVariant::FromDate(45000));
    ds.Post();
  }
  const TPacket original = SaveToBytes(ds);
  const test::TPacketMap map = MapPacket(original);
  {
    TClientDataSet loaded; // the extremes load and show
    LoadFromBytes(loaded, original);
    EXPECT_EQ(loaded.FieldByName("When").AsString(), "0001-01-01 00:00:00");
    loaded.Next();
    EXPECT_EQ(loaded.FieldByName("When").AsString(), "9999-12-31 23:59:59.999");
  }
  struct TCase {
    std::size_t Record, Field;
    double Value;
    const char* Shown;
  };
  // Shown is the number as the message must print it, with up to 17 significant digits, so that
  // different doubles do not look the same. This is why 1e300 ends in a 1 and whole days have no
  // fraction.
  const TCase cases[] = {
      {0, 1, std::nan(""), "nan"},
      {0, 1, INFINITY, "inf"},
      {1, 1, -INFINITY, "-inf"},
      {0, 1, 1e300, "1.0000000000000001e+300"},
      {0, 1, lowest - 1, "-693594"},
      {1, 1, 2958466.0, "2958466"},
      {1, 1, 2958465.9999999999, "2958466"}, // rounds to the millisecond past the last day
      {1, 2, -1e7, "-10000000"},
  };
  const char* names[] = {"ID", "When", "Day"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Shown);
    TPacket packet = original;
    const std::size_t at = *map.Records[c.Record].ValueAt[c.Field];
    Put<double>(packet, at, c.Value);
    // Needed after the value is replaced, or the load would fail on the checksum and the date
    // would not be what is refused.
    FixCrc(packet);
    TClientDataSet loaded;
    EXPECT_TRUE(RaisesPacketError([&] { LoadFromBytes(loaded, packet); }, "stream",
                                  "field '" + std::string(names[c.Field]) + "' of record " + std::to_string(c.Record) +
                                      " holds " + c.Shown + ", which is not a date in the years 1 to 9999",
                                  at));
  }
  // Nor can a program put such a value into a field.
  ds.Edit();
  // The last posted record is in edit state here. Each value must be refused when it is set,
  // before Post, and Cancel then gives up the edit.
  for (const double value : {std::nan(""), 1e300, lowest - 1})
    EXPECT_THROW(ds.FieldByName("When").SetAsFloat(value), TDatabaseError) << value;
  ds.Cancel();
}

TEST_F(PacketDamageTest, MessagesNameFilesWithNonAsciiNames) {
  const auto file = Folder / std::filesystem::path(u8"\u0394\u03b5\u03b4\u03bf\u03bc\u03ad\u03bd\u03b1.dpk");
  // Cutting the packet right before the parameter count is just a simple way to get an error with
  // a known text and offset. What matters is the file name in front of it.
  Truncate(Map.ParamCountAt);
  WriteFileBytes(file, Packet);
  TClientDataSet ds;
  EXPECT_TRUE(
      RaisesPacketError([&] { ds.LoadFromFile(file); }, PathToUtf8(file), "the parameter count", Map.ParamCountAt));
  // Looks at the bytes of the first two letters, since the check above compares the message with
  // the result of the same function. If PathToUtf8 turned the letters into question marks, both
  // sides would agree and only this line would fail.
  EXPECT_NE(PathToUtf8(file).find("\xce\x94\xce\xb5"), std::string::npos);
}

} // namespace
} // namespace plat
