/*
 * Checks the text conversions of a variant type, its numeric and boolean conversions, its equality
 * and its arrays with lock counting. Many tests walk a table of rows holding an input and the
 * expected result; a row marked invalid must raise TVariantError instead of giving a value, and
 * the scoped trace names the row that failed. Random tests complement the tables by sending
 * generated bytes, code points, doubles and currency values to the other form and back. The
 * generators start from fixed seeds and no test shares state with another, so the tests can run
 * alone or in any order.
 */
#include "platform/runtime/Variant.h"

#include "platform/runtime/Errors.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace plat {
namespace {

using test::MessageOf;

// ---------------------------------------------------------------------------------------------------------------
// UTF-8 <-> UTF-16

std::string Utf8Of(char32_t code) {
  // Builds the expected bytes without calling the converters under test. The lead byte takes the
  // top bits and each following byte takes six more: U+20AC gives 0xE0 | 2, 0x80 | 2 and 0x80 |
  // 0x2C, so E2 82 AC. Surrogates and values above U+10FFFF are not checked here, so the caller
  // must not pass them.
  std::string bytes;
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
  return bytes;
}

std::u16string Utf16Of(char32_t code) {
  if (code < 0x10000) return std::u16string(1, static_cast<char16_t>(code));
  // After subtracting 0x10000 twenty bits remain, ten for each half of the pair. U+1F600 leaves
  // 0xF600, whose high bits 0x3D give D83D and whose low bits 0x200 give DE00.
  code -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (code >> 10)), static_cast<char16_t>(0xDC00 + (code & 0x3FF))};
}

// One text in both encodings. The fields are string objects with their own length, so a row can
// hold a zero character, provided it is built with an explicit length; a plain literal would end
// at the first zero.
struct TTextCase {
  const char* Name;
  std::string Utf8;
  std::u16string Utf16;
};

TEST(Utf8Utf16Test, ValidTextConvertsBothWays) {
  // The rows sit on both sides of each change of length: U+007F is followed by two-byte forms,
  // U+07FF by three-byte and U+FFFF by four-byte forms, with the surrogate gap in between. Some
  // literals are split because a hexadecimal escape takes as many digits as follow, so "\x9f"
  // joined to "e" would be read as one escape.
  const TTextCase cases[] = {
      {"empty", "", u""},
      {"ascii", "Pump 7", u"Pump 7"},
      {"two-byte",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       u"Gr\u00fc\u00dfe"},
      {"three-byte", "\xe2\x82\xac 5 \xe6\x97\xa5\xe6\x9c\xac", u"\u20ac 5 \u65e5\u672c"},
      {"surrogate pair", "a\xf0\x9f\x98\x80z", u"a\U0001F600z"},
      {"lowest two-byte", "\xc2\x80", u"\u0080"},
      {"highest two-byte", "\xdf\xbf", u"\u07ff"},
      {"lowest three-byte", "\xe0\xa0\x80", u"\u0800"},
      {"just below surrogates", "\xed\x9f\xbf", u"\ud7ff"},
      {"just above surrogates", "\xee\x80\x80", u"\ue000"},
      {"highest three-byte", "\xef\xbf\xbf", u"\uffff"},
      {"lowest four-byte", "\xf0\x90\x80\x80", u"\U00010000"},
      {"highest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Utf8ToUtf16(c.Utf8), c.Utf16);
    EXPECT_EQ(Utf16ToUtf8(c.Utf16), c.Utf8);
  }
}

TEST(Utf8Utf16Test, InvalidBytesBecomeLoneSurrogatesAndComeBack) {
  // A byte that is not part of a valid sequence becomes the single unit 0xDC00 + byte, so FF
  // becomes DCFF and nothing is lost on the way back. A broken sequence is escaped byte by byte:
  // E2 82 at the end gives DCE2 DC82. Decoding resumes at the next possible lead byte, so C3 C3 A9
  // gives DCC3 for the first byte and then a normal U+00E9.
  const TTextCase cases[] = {
      {"stray continuation", "\x80", u"\xdc80"},
      {"byte FF", "a\xff", u"a\xdcff"},
      {"overlong two-byte NUL", "\xc0\x80", u"\xdcc0\xdc80"},
      {"overlong two-byte", "\xc1\xbf", u"\xdcc1\xdcbf"},
      {"overlong three-byte", "\xe0\x80\xaf", u"\xdce0\xdc80\xdcaf"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", u"\xdcf0\xdc8f\xdcbf\xdcbf"},
      {"encoded high surrogate", "\xed\xa0\x80", u"\xdced\xdca0\xdc80"},
      {"encoded low surrogate", "\xed\xbf\xbf", u"\xdced\xdcbf\xdcbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},
      {"lead byte F5", "\xf5\x80\x80\x80", u"\xdcf5\xdc80\xdc80\xdc80"},
      {"truncated at the end", "x\xe2\x82", u"x\xdce2\xdc82"},
      {"truncated before ASCII",
       "\xe2\x82"
       "A",
       u"\xdce2\xdc82"
       "A"},
      {"truncated before a valid sequence", "\xc3\xc3\xa9", u"\xdcc3\u00e9"},
      {"four-byte cut short", "\xf0\x9f\x98", u"\xdcf0\xdc9f\xdc98"},
      {"valid after stray", "\xff\xf0\x9f\x98\x80", u"\xdcff\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Utf8ToUtf16(c.Utf8), c.Utf16);
    EXPECT_EQ(Utf16ToUtf8(c.Utf16), c.Utf8);
  }
}

TEST(Utf8Utf16Test, LoneSurrogatesWithoutAByteMeaningTakeTheThreeByteForm) {
  // Only the direction to UTF-8 is checked, because these bytes need not lead back to the same
  // units. D800 is written as ED A0 80, but that is invalid UTF-8 and reads back as DCED DCA0
  // DC80. Units DC00 to DC7F take this form too, since bytes below 0x80 are plain ASCII and need
  // no escape.
  const TTextCase cases[] = {
      {"lone high", "\xed\xa0\x80", u"\xd800"},
      {"high before ASCII",
       "\xed\xa0\xbd"
       "a",
       u"\xd83d"
       "a"},
      {"low below the byte range", "\xed\xb1\xbf", u"\xdc7f"},
      {"low above the byte range", "\xed\xb4\x80", u"\xdd00"},
      {"pair in the wrong order", "\xed\xb8\x80\xed\xa0\xbd", u"\xde00\xd83d"},
      {"high at the end", "x\xed\xaf\xbf", u"x\xdbff"},
      // A high surrogate before DC80..DCFF is a pair, not a byte.
      {"high before byte range", "\xf0\x90\x82\x80", u"\xd800\xdc80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Utf16ToUtf8(c.Utf16), c.Utf8);
  }
}

// No unpaired high surrogate, and low surrogates alone only where they stand for a byte.
void ExpectWellFormedForRoundTrip(const std::u16string& text) {
  // The assertions are fatal but leave only this helper, so the caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Must come before the next line reads text[i + 1], since a high surrogate may be the last
      // unit.
      ASSERT_LT(i + 1, text.size());
      ASSERT_TRUE(text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) << "at " << i;
      // Steps over the low half, which would otherwise be judged as a lone surrogate and fail for
      // pairs outside DC80 to DCFF.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      ASSERT_TRUE(unit >= 0xDC80 && unit <= 0xDCFF) << "at " << i;
    }
  }
}

TEST(Utf8Utf16Test, RandomBytesSurviveTheRoundTrip) {
  // The fixed seed repeats the same input on each run with the same standard library, so the round
  // number in a failure message is enough to find the bytes again.
  std::mt19937 random(20240517);
  std::uniform_int_distribution<int> length(0, 48);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::uniform_int_distribution<int> highByte(0x80, 0xFF);
  std::uniform_int_distribution<int> continuation(0x80, 0xBF);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      // Mostly bytes that matter to UTF-8, with runs of continuation bytes so that lead bytes meet them.
      switch (random() % 4) {
      case 0:
        bytes += static_cast<char>(anyByte(random));
        break;
      case 1:
        bytes += static_cast<char>(highByte(random));
        break;
      default:
        // Two of the four outcomes land here, so at least half of the bytes are continuation bytes
        // and multi-byte sequences, whole or cut short, come up often.
        bytes += static_cast<char>(continuation(random));
        break;
      }
    }
    const std::u16string wide = Utf8ToUtf16(bytes);
    // Checks the shape of the wide text first. A converter that passed odd units through in both
    // directions could satisfy the byte comparison below and still produce UTF-16 of the wrong
    // form.
    ASSERT_NO_FATAL_FAILURE(ExpectWellFormedForRoundTrip(wide));
    ASSERT_EQ(Utf16ToUtf8(wide), bytes) << "round " << round;
  }
}

TEST(Utf8Utf16Test, RandomCodePointsMixedWithStrayBytes) {
  std::mt19937 random(77);
  std::uniform_int_distribution<std::uint32_t> plane(0, 3);
  std::uniform_int_distribution<int> stray(0x80, 0xFF);
  for (int round = 0; round < 5000; ++round) {
    std::string utf8;
    std::u16string utf16;
    for (int i = 0; i < 12; ++i) {
      if (random() % 5 == 0) {
        const int byte = stray(random);
        // A stray byte right before continuation bytes could complete a valid sequence; a space keeps it stray.
        utf8 += static_cast<char>(byte);
        utf8 += ' ';
        // The escape for the stray byte, for example 0x9F as DC9F. It cannot merge with the unit
        // before it, because Utf16Of gives high surrogates only together with their low half.
        utf16 += static_cast<char16_t>(0xDC00 + byte);
        utf16 += u' ';
        continue;
      }
      char32_t code = 0;
      switch (plane(random)) {
      case 0:
        code = random() % 0x80;
        break;
      case 1:
        code = 0x80 + random() % (0x800 - 0x80);
        break;
      case 2:
        // The range is shortened by the 0x800 surrogates, so the draw gives 0x800 to 0xF7FF.
        // Values from 0xD800 on are then moved up to 0xE000 to 0xFFFF, which keeps each valid code
        // point equally represented in the range.
        code = 0x800 + random() % (0x10000 - 0x800 - 0x800);
        if (code >= 0xD800) code += 0x800; // past the surrogates
        break;
      default:
        code = 0x10000 + random() % (0x110000 - 0x10000);
        break;
      }
      utf8 += Utf8Of(code);
      utf16 += Utf16Of(code);
    }
    // Both expected strings were built side by side, so each direction is compared with an
    // independent result and two errors that cancel out cannot hide.
    ASSERT_EQ(Utf8ToUtf16(utf8), utf16) << "round " << round;
    ASSERT_EQ(Utf16ToUtf8(utf16), utf8) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Conversions

struct TStringCase {
  const char* Name;
  TVariant Value;
  std::string Expected;
};

TEST(VariantConversionTest, ToString) {
  // Currency holds ten-thousandths in an integer, so 12345 prints as 1.2345 and trailing zeros of
  // the fraction are dropped, as in -15000 giving -1.5. The smallest currency value needs care
  // because its magnitude does not fit in a signed 64-bit integer. A single prints with the digits
  // a float needs, 0.1, and not those of its widened double. Byte strings come back unchanged even
  // where they are not valid UTF-8.
  const TStringCase cases[] = {
      {"unassigned", TVariant(), ""},
      {"integer", TVariant(-42), "-42"},
      {"int64 min", TVariant(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", TVariant::FromUInt64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"byte", TVariant::FromInteger(varByte, 200), "200"},
      {"double", TVariant(0.1), "0.1"},
      {"double whole", TVariant(100.0), "100"},
      {"double large", TVariant(1e21), "1e+21"},
      {"double negative zero", TVariant(-0.0), "-0"},
      {"double third", TVariant(1.0 / 3), "0.3333333333333333"},
      {"single", TVariant::FromSingle(0.1f), "0.1"},
      {"currency", TVariant(TCurrency{12345}), "1.2345"},
      {"currency whole", TVariant(TCurrency{20000}), "2"},
      {"currency trimmed", TVariant(TCurrency{-15000}), "-1.5"},
      {"currency small", TVariant(TCurrency{-1}), "-0.0001"},
      {"currency inner zero", TVariant(TCurrency{10010}), "1.001"},
      {"currency min", TVariant(TCurrency{std::numeric_limits<std::int64_t>::min()}), "-922337203685477.5808"},
      {"date", TVariant::FromDate(45000.5), "2023-03-15 12:00:00"},
      {"true", TVariant(true), "True"},
      {"false", TVariant(false), "False"},
      {"bytes kept", TVariant(std::string("a\xff\xc3")), "a\xff\xc3"},
      {"wide", TVariant(std::u16string(u"\u20ac\U0001F600")), "\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Value.ToString(), c.Expected);
  }
}

TEST(VariantConversionTest, ToStringRefusesNullAndArrays) {
  // Null raises, while an unassigned value gives an empty string in the table above; the two must
  // not be treated alike.
  EXPECT_THROW(TVariant::Null().ToString(), TVariantError);
  EXPECT_THROW(VarArrayCreate(0, 1, varByte).ToString(), TVariantError);
}

TEST(VariantConversionTest, DoubleTextRoundTripsBitForBit) {
  std::mt19937_64 random(4242);
  for (int round = 0; round < 20000; ++round) {
    // Takes random bits rather than a random number, so that the full span of exponents and very
    // small values are reached.
    const double value = std::bit_cast<double>(random());
    // NaN has many bit patterns and its text does not say which one it was, so a bitwise
    // comparison could not hold.
    if (std::isnan(value)) continue;
    const std::string text = TVariant(value).ToString();
    // Wrapped in variants because their equality compares bits; a comparison of plain doubles
    // would accept 0.0 for -0.0.
    ASSERT_EQ(TVariant(TVariant(text).ToDouble()), TVariant(value)) << text;
  }
}

TEST(VariantConversionTest, CurrencyTextRoundTrips) {
  std::mt19937_64 random(99);
  for (int round = 0; round < 20000; ++round) {
    // Shifted so that short values with few digits come up as often as long ones.
    const auto scaled = static_cast<std::int64_t>(random()) >> (random() % 64);
    // The right shift keeps the sign, so negative amounts are covered too; a shift by 63 leaves
    // only 0 or -1.
    const std::string text = TVariant(TCurrency{scaled}).ToString();
    ASSERT_EQ(TVariant(text).ToCurrency().Scaled, scaled) << text;
  }
}

// Expected is ignored when Valid is false. The row type serves three tests: for ToUInt64 the field
// holds the bits of the unsigned result, and for ToCurrency the scaled integer.
struct TInt64Case {
  const char* Name;
  TVariant Value;
  bool Valid;
  std::int64_t Expected;
};

TEST(VariantConversionTest, ToInt64) {
  // Values are converted only when nothing is lost, so 3.5 and a currency of 1.5 raise instead of
  // being rounded. The double limits are uneven: -2^63 fits exactly, while 2^63 is one above the
  // largest integer. Text must be a plain decimal number from end to end with at most one sign;
  // spaces, a decimal point or a hexadecimal prefix make it fail. True converts to -1, not 1.
  const TInt64Case cases[] = {
      {"integer", TVariant(-7), true, -7},
      {"uint64 in range", TVariant::FromUInt64(9223372036854775807u), true, std::numeric_limits<std::int64_t>::max()},
      {"uint64 above range", TVariant::FromUInt64(9223372036854775808u), false, 0},
      {"text", TVariant("123"), true, 123},
      {"text plus", TVariant("+123"), true, 123},
      {"text int64 min", TVariant("-9223372036854775808"), true, std::numeric_limits<std::int64_t>::min()},
      {"wide text", TVariant(std::u16string(u"-5")), true, -5},
      {"text too large", TVariant("9223372036854775808"), false, 0},
      {"text leading space", TVariant(" 1"), false, 0},
      {"text trailing space", TVariant("1 "), false, 0},
      {"text empty", TVariant(""), false, 0},
      {"text letters", TVariant("12a"), false, 0},
      {"text decimal point", TVariant("1.0"), false, 0},
      {"text hexadecimal", TVariant("0x10"), false, 0},
      {"text two signs", TVariant("+-1"), false, 0},
      {"text sign only", TVariant("-"), false, 0},
      {"double whole", TVariant(-3.0), true, -3},
      {"double fraction", TVariant(3.5), false, 0},
      {"double lowest", TVariant(-9223372036854775808.0), true, std::numeric_limits<std::int64_t>::min()},
      {"double 2^63", TVariant(9223372036854775808.0), false, 0},
      {"double NaN", TVariant(std::nan("")), false, 0},
      {"double infinity", TVariant(std::numeric_limits<double>::infinity()), false, 0},
      {"currency whole", TVariant(TCurrency{-20000}), true, -2},
      {"currency fraction", TVariant(TCurrency{15000}), false, 0},
      {"true", TVariant(true), true, -1},
      {"false", TVariant(false), true, 0},
      {"unassigned", TVariant(), false, 0},
      {"null", TVariant::Null(), false, 0},
      {"array", VarArrayCreate(0, 0, varInteger), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Valid)
      EXPECT_EQ(c.Value.ToInt64(), c.Expected);
    else
      EXPECT_THROW(c.Value.ToInt64(), TVariantError);
  }
}

TEST(VariantConversionTest, ToUInt64) {
  // Large results are written as the signed number with the same bits: -1 stands for
  // 18446744073709551615 and the int64 minimum for 2^63. The cast in the loop turns them back.
  const TInt64Case cases[] = {
      {"integer", TVariant(7), true, 7},
      {"negative integer", TVariant(-1), false, 0},
      {"text max", TVariant("18446744073709551615"), true, -1},
      {"text too large", TVariant("18446744073709551616"), false, 0},
      {"text negative", TVariant("-1"), false, 0},
      {"double 2^63", TVariant(9223372036854775808.0), true, std::numeric_limits<std::int64_t>::min()},
      {"double 2^64", TVariant(18446744073709551616.0), false, 0},
      {"double negative", TVariant(-1.0), false, 0},
      {"currency negative", TVariant(TCurrency{-10000}), false, 0},
      {"null", TVariant::Null(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Valid)
      EXPECT_EQ(c.Value.ToUInt64(), static_cast<std::uint64_t>(c.Expected));
    else
      EXPECT_THROW(c.Value.ToUInt64(), TVariantError);
  }
}

TEST(VariantConversionTest, ConversionErrorsQuoteTheText) {
  // The message must carry the refused text in double quotes. Wide text is quoted as UTF-8, so
  // U+00E9 has to appear as the bytes C3 A9.
  EXPECT_NE(MessageOf<TVariantError>([] { TVariant("12a").ToInt64(); }).find("\"12a\""), std::string::npos);
  EXPECT_NE(MessageOf<TVariantError>([] { TVariant(u"x\u00e9").ToDouble(); }).find("\"x\xc3\xa9\""), std::string::npos);
  EXPECT_NE(MessageOf<TVariantError>([] { TVariant("maybe").ToBoolean(); }).find("\"maybe\""), std::string::npos);
  EXPECT_NE(MessageOf<TVariantError>([] { TVariant("1,5").ToCurrency(); }).find("\"1,5\""), std::string::npos);
}

struct TDoubleCase {
  const char* Name;
  TVariant Value;
  bool Valid;
  double Expected;
};

TEST(VariantConversionTest, ToDouble) {
  // Results are compared exactly. The largest uint64 has no double of its own and rounds up to
  // 2^64, and a single keeps its float value, which differs from the double 0.1. Text beyond the
  // range of a double, such as 1e400, raises instead of giving infinity.
  const TDoubleCase cases[] = {
      {"integer", TVariant(-7), true, -7.0},
      {"uint64 max", TVariant::FromUInt64(std::numeric_limits<std::uint64_t>::max()), true, 18446744073709551616.0},
      {"currency", TVariant(TCurrency{-12345}), true, -1.2345},
      {"single", TVariant::FromSingle(0.1f), true, static_cast<double>(0.1f)},
      {"date", TVariant::FromDate(-1.25), true, -1.25},
      {"true", TVariant(true), true, -1.0},
      {"text", TVariant("1.5e3"), true, 1500.0},
      {"text plus", TVariant("+0.25"), true, 0.25},
      {"text out of range", TVariant("1e400"), false, 0},
      {"text comma", TVariant("1,5"), false, 0},
      {"text space", TVariant("1.5 "), false, 0},
      {"text empty", TVariant(""), false, 0},
      {"unassigned", TVariant(), false, 0},
      {"null", TVariant::Null(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Valid)
      EXPECT_EQ(c.Value.ToDouble(), c.Expected);
    else
      EXPECT_THROW(c.Value.ToDouble(), TVariantError);
  }
}

TEST(VariantConversionTest, ToCurrency) {
  // Digits past the fourth decimal are rounded, with ties going to the even neighbour: 1.23455 is
  // 12345.5 scaled and gives 12346, 1.23445 gives 12344, but 1.234450001 lies past the tie and
  // gives 12345. The range applies to the rounded result, so 922337203685477.58074 still fits,
  // whereas the tie at .58075 rounds up to .5808 and raises. Leading zeros do not count towards
  // overflow.
  const TInt64Case cases[] = {
      {"integer", TVariant(5), true, 50000},
      {"integer too large", TVariant(std::int64_t{922337203685478}), false, 0},
      {"integer largest", TVariant(std::int64_t{-922337203685477}), true, -9223372036854770000},
      {"uint64 too large", TVariant::FromUInt64(1'000'000'000'000'000), false, 0},
      {"double", TVariant(1.2345), true, 12345},
      {"double rounds", TVariant(1.23456), true, 12346},
      {"double rounds half to even", TVariant(0.00025), true, 2},
      {"double too large", TVariant(1e15), false, 0},
      {"double NaN", TVariant(std::nan("")), false, 0},
      {"true", TVariant(true), true, -10000},
      {"text", TVariant("-0.5"), true, -5000},
      {"text no fraction", TVariant("12"), true, 120000},
      {"text no whole part", TVariant(".75"), true, 7500},
      {"text max", TVariant("922337203685477.5807"), true, std::numeric_limits<std::int64_t>::max()},
      {"text above max", TVariant("922337203685477.5808"), false, 0},
      {"text min", TVariant("-922337203685477.5808"), true, std::numeric_limits<std::int64_t>::min()},
      {"text tie to even up", TVariant("1.23455"), true, 12346},
      {"text tie to even down", TVariant("1.23445"), true, 12344},
      {"text past tie", TVariant("1.234450001"), true, 12345},
      {"text rounds into range", TVariant("922337203685477.58074"), true, std::numeric_limits<std::int64_t>::max()},
      {"text rounds out of range", TVariant("922337203685477.58075"), false, 0},
      {"text many leading zeros", TVariant("0000000000000000000000001.5"), true, 15000},
      {"text exponent", TVariant("1e3"), false, 0},
      {"text dot only", TVariant("."), false, 0},
      {"text two dots", TVariant("1.2.3"), false, 0},
      {"null", TVariant::Null(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Valid)
      EXPECT_EQ(c.Value.ToCurrency().Scaled, c.Expected);
    else
      EXPECT_THROW(c.Value.ToCurrency(), TVariantError);
  }
}

struct TBooleanCase {
  const char* Name;
  TVariant Value;
  bool Valid;
  bool Expected;
};

TEST(VariantConversionTest, ToBoolean) {
  // A number is true when it is not zero, even 0.5 or a currency of one ten-thousandth. Text
  // follows a different rule: only the words true and false are accepted, in upper or lower case,
  // so the text "1" raises although the number 1 would be true.
  const TBooleanCase cases[] = {
      {"true", TVariant(true), true, true},
      {"false", TVariant(false), true, false},
      {"zero", TVariant(0), true, false},
      {"two", TVariant(2), true, true},
      {"uint64", TVariant::FromUInt64(std::uint64_t{1} << 63), true, true},
      {"half", TVariant(0.5), true, true},
      {"negative zero", TVariant(-0.0), true, false},
      {"currency", TVariant(TCurrency{1}), true, true},
      {"text True", TVariant("True"), true, true},
      {"text lower", TVariant("false"), true, false},
      {"text mixed case", TVariant("tRuE"), true, true},
      {"wide text", TVariant(std::u16string(u"FALSE")), true, false},
      {"text padded", TVariant(" True"), false, false},
      {"text number", TVariant("1"), false, false},
      {"text other", TVariant("yes"), false, false},
      {"text empty", TVariant(""), false, false},
      {"unassigned", TVariant(), false, false},
      {"null", TVariant::Null(), false, false},
      {"array", VarArrayCreate(0, 0, varBoolean), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Valid)
      EXPECT_EQ(c.Value.ToBoolean(), c.Expected);
    else
      EXPECT_THROW(c.Value.ToBoolean(), TVariantError);
  }
}

TEST(VariantConversionTest, SingleByteTextSurvivesTheWideForm) {
  // Mixes a stray byte, a lead byte without its continuation, an encoded surrogate and a valid
  // euro sign, so escaped bytes and real characters must survive next to each other.
  const std::string bytes = "ok \xff\xc3\x28 \xed\xa0\x80 \xe2\x82\xac";
  const TVariant wide(TVariant(bytes).ToWideString());
  EXPECT_EQ(wide.VarType(), varOleStr);
  EXPECT_EQ(wide.ToString(), bytes);
  EXPECT_EQ(TVariant(12).ToWideString(), u"12");
}

struct TFromIntegerCase {
  TVarType Type;
  std::int64_t Value;
  bool Valid;
};

TEST(VariantTest, FromIntegerChecksTheRangeOfTheExactType) {
  // Each integer type is tried at or just past its limits. The argument is a signed 64-bit number,
  // so INT64_MAX is the most that can be passed for varUInt64. Types that are not integers raise
  // even for the value 1, which they could represent.
  const TFromIntegerCase cases[] = {
      {varShortInt, -128, true},
      {varShortInt, 127, true},
      {varShortInt, -129, false},
      {varShortInt, 128, false},
      {varByte, 0, true},
      {varByte, 255, true},
      {varByte, -1, false},
      {varByte, 256, false},
      {varSmallint, -32768, true},
      {varSmallint, 32768, false},
      {varWord, 65535, true},
      {varWord, 65536, false},
      {varInteger, -2147483648LL, true},
      {varInteger, 2147483648LL, false},
      {varLongWord, 4294967295LL, true},
      {varLongWord, 4294967296LL, false},
      {varLongWord, -1, false},
      {varInt64, INT64_MIN, true},
      {varUInt64, INT64_MAX, true},
      {varUInt64, -1, false},
      {varDouble, 1, false},
      {varBoolean, 1, false},
      {varCurrency, 1, false},
      {varString, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.Type << ", value " << c.Value);
    if (c.Valid) {
      const TVariant value = TVariant::FromInteger(c.Type, c.Value);
      // The requested type must be kept as it is; a small value may not end up in a narrower or
      // wider type.
      EXPECT_EQ(value.VarType(), c.Type);
      EXPECT_EQ(value.ToInt64(), c.Value);
    } else {
      EXPECT_THROW(TVariant::FromInteger(c.Type, c.Value), TVariantError);
    }
  }
}

TEST(VariantTest, EqualityNeedsTheSameTypeAndTheSameBits) {
  EXPECT_EQ(TVariant(1.5), TVariant(1.5));
  // Comparing bits makes a NaN equal to an identical NaN, which the == of plain doubles would
  // deny. By the same rule 0.0 and -0.0 differ.
  EXPECT_EQ(TVariant(std::nan("")), TVariant(std::nan("")));
  EXPECT_NE(TVariant(0.0), TVariant(-0.0));
  // No numeric conversion takes place before comparing, so equal numbers held as different types
  // are unequal. Code that wants to compare by value has to convert both sides first.
  EXPECT_NE(TVariant(1), TVariant(std::int64_t{1}));
  EXPECT_NE(TVariant(1.0), TVariant::FromDate(1.0));
  EXPECT_NE(TVariant(1), TVariant(true));
  EXPECT_NE(TVariant("a"), TVariant(std::u16string(u"a")));
  EXPECT_EQ(TVariant("a"), TVariant(std::string_view("a")));
  EXPECT_NE(TVariant("a"), TVariant("b"));
  EXPECT_EQ(TVariant(), TVariant());
  EXPECT_NE(TVariant(), TVariant::Null());
  EXPECT_EQ(TVariant::FromInteger(varByte, 3), TVariant::FromInteger(varByte, 3));
  EXPECT_NE(TVariant::FromInteger(varByte, 3), TVariant::FromInteger(varWord, 3));
  EXPECT_NE(TVariant(TCurrency{1}), TVariant(std::int64_t{1}));
}

// ---------------------------------------------------------------------------------------------------------------
// Arrays

TEST(VarArrayTest, CreateZeroesElementsOfTheRightSize) {
  // Size is the width of one element in bytes. A boolean element takes two bytes, not one.
  struct {
    TVarType Type;
    std::size_t Size;
  } const elements[] = {{varByte, 1},    {varShortInt, 1}, {varSmallint, 2}, {varWord, 2},   {varBoolean, 2},
                        {varInteger, 4}, {varLongWord, 4}, {varSingle, 4},   {varDouble, 8}, {varCurrency, 8},
                        {varDate, 8},    {varInt64, 8},    {varUInt64, 8}};
  for (const auto& e : elements) {
    SCOPED_TRACE(testing::Message() << "type " << e.Type);
    // Both bounds are inclusive and may be negative: -2 to 2 gives 2 - (-2) + 1 = 5 elements, so
    // 20 bytes for varInteger.
    const TVariant value = VarArrayCreate(-2, 2, e.Type);
    EXPECT_EQ(value.VarType(), varArray | e.Type);
    EXPECT_TRUE(VarIsArray(value));
    EXPECT_EQ(VarArrayLowBound(value), -2);
    EXPECT_EQ(VarArrayHighBound(value), 2);
    EXPECT_EQ(value.ArrayRef().Count(), 5u);
    // A vector of bytes made from a count starts out as zeros, so this one comparison checks both
    // the length of the data and its contents.
    EXPECT_EQ(value.ArrayRef().Data(), std::vector<std::byte>(5 * e.Size));
  }
}

TEST(VarArrayTest, CreateChecksBoundsAndElementType) {
  // A high bound exactly one below the low bound means an empty array; anything lower raises. The
  // rows with INT32_MAX guard the arithmetic: from INT32_MAX to INT32_MIN, high - low + 1 would
  // wrap to 2 in 32 bits and look like a valid count.
  EXPECT_EQ(VarArrayCreate(1, 0, varByte).ArrayRef().Count(), 0u);
  EXPECT_EQ(VarArrayCreate(INT32_MAX, INT32_MAX, varByte).ArrayRef().Count(), 1u);
  EXPECT_THROW(VarArrayCreate(1, -1, varByte), TVariantError);
  EXPECT_THROW(VarArrayCreate(INT32_MAX, INT32_MIN, varByte), TVariantError);
  // Arrays hold fixed-size elements only, so both string types are refused, as are the empty
  // types, an array type as element and an unknown code.
  for (TVarType type : {varEmpty, varNull, varString, varOleStr, TVarType(varArray | varByte), TVarType(0x00FF)}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    EXPECT_THROW(VarArrayCreate(0, 3, type), TVariantError);
  }
}

TEST(VarArrayTest, BoundsOfAValueThatIsNoArrayRaise) {
  EXPECT_THROW(VarArrayLowBound(TVariant(1)), TVariantError);
  EXPECT_THROW(VarArrayHighBound(TVariant()), TVariantError);
}

TEST(VarArrayTest, LockGivesTheDataAndCountsNestedLocks) {
  TVariant value = VarArrayCreate(0, 3, varByte);
  void* data = VarArrayLock(value);
  // The lock hands out the array's own buffer, not a copy, which is why the bytes written below
  // are visible before unlocking.
  EXPECT_EQ(data, value.ArrayRef().Data().data());
  std::memcpy(data, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(value.ArrayRef().Data()[3], std::byte{4});
  // The const reference selects the const overload of VarArrayLock. It returns the same address
  // and adds to the same count, so two unlocks are needed.
  const TVariant& constant = value;
  EXPECT_EQ(VarArrayLock(constant), data);
  EXPECT_EQ(value.ArrayRef().LockCount(), 2);
  VarArrayUnlock(value);
  VarArrayUnlock(value);
  EXPECT_EQ(value.ArrayRef().LockCount(), 0);
  // One unlock too many raises instead of taking the count below zero.
  EXPECT_THROW(VarArrayUnlock(value), TVariantError);
}

TEST(VarArrayTest, LockAndUnlockOfAValueThatIsNoArrayRaise) {
  TVariant value("bytes");
  EXPECT_THROW(VarArrayLock(value), TVariantError);
  EXPECT_THROW(VarArrayLock(static_cast<const TVariant&>(value)), TVariantError);
  EXPECT_THROW(VarArrayUnlock(value), TVariantError);
}

TEST(VarArrayTest, GuardUnlocksOnEveryWayOut) {
  TVariant value = VarArrayCreate(1, 8, varByte);
  try {
    TVarArrayLock lock(value);
    EXPECT_EQ(lock.Size(), 8u);
    EXPECT_EQ(value.ArrayRef().LockCount(), 1);
    // The guard is destroyed while the exception leaves the block, so the count must be back at
    // zero once the handler has run.
    throw std::runtime_error("leave early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(value.ArrayRef().LockCount(), 0);
  {
    const TVariant& constant = value;
    TConstVarArrayLock lock(constant);
    EXPECT_EQ(value.ArrayRef().LockCount(), 1);
  }
  EXPECT_EQ(value.ArrayRef().LockCount(), 0);
}

TEST(VarArrayTest, ACopyIsUnlockedAndEqualInContent) {
  TVariant value = VarArrayCreate(0, 1, varWord);
  // Stays locked until the end of the test, so the copies below are taken from an array whose
  // count is one.
  TVarArrayLock lock(value);
  static_cast<std::byte*>(lock.Data())[0] = std::byte{9};
  // The copy takes bounds, type and bytes but not the lock count, so unlocking it raises although
  // the source is still locked.
  TVariant copy = value;
  EXPECT_EQ(copy, value);
  EXPECT_EQ(copy.ArrayRef().LockCount(), 0);
  EXPECT_THROW(VarArrayUnlock(copy), TVariantError);
  // Changes the copy alone; if both shared one buffer they would still compare equal on the next
  // line.
  copy.ArrayRef().Data()[1] = std::byte{1};
  EXPECT_NE(copy, value);
  // Assigned over a locked array, the copy is still a new array that nobody has locked.
  TVariant target = VarArrayCreate(0, 0, varWord);
  VarArrayLock(target);
  target = value;
  EXPECT_EQ(target, value);
  EXPECT_EQ(target.ArrayRef().LockCount(), 0);
  // These arrays hold the same four zero bytes, so only the bounds, and in the next line the
  // element type, make them unequal.
  EXPECT_NE(VarArrayCreate(0, 1, varWord), VarArrayCreate(1, 2, varWord));
  EXPECT_NE(VarArrayCreate(0, 1, varWord), VarArrayCreate(0, 1, varSmallint));
}

} // namespace
} // namespace plat
