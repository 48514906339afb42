/*
 * Checks the JSON string escaping in three layers, each resting on the one before. A table of
 * fixed examples pins down what JsonQuote writes, including for bytes that are not valid UTF-8. A
 * slow, plain reimplementation that goes through UTF-16 is then compared with JsonQuote on random
 * byte strings, short and mixed or longer and mostly plain. Last, the one-pass writer for UTF-16
 * input is compared with JsonQuote itself. The generators have fixed seeds, so a failing round
 * number leads to the same text on the next run.
 */
#include "cli/Json.h"
#include "platform/runtime/Utf.h"
#include "platform/runtime/Variant.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>

namespace {

using qv3::JsonQuote;

// Quoting as the definition says it: through the engine's UTF-16 form of the text, each code unit on its own,
// a stray byte (a lone surrogate there) escaped, every other character as UTF-8.
std::string QuotedThroughUtf16(const std::string& text) {
  const std::u16string wide = plat::Utf8ToUtf16(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    char escape[8];
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == u'\n') {
      out += "\\n";
    } else if (c == u'\r') {
      out += "\\r";
    } else if (c == u'\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0xDC80 && c <= 0xDCFF)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      // A high surrogate here is the first half of a pair, since stray bytes only become units
      // from 0xDC80 to 0xDCFF. Both halves are converted together and the second is skipped;
      // otherwise the low half of U+10080, which is 0xDC80, would be taken for a stray byte.
      const std::size_t units = c >= 0xD800 && c <= 0xDBFF ? 2 : 1;
      out += plat::Utf16ToUtf8(std::u16string_view(wide).substr(i, units));
      i += units - 1;
    }
  }
  return out + '"';
}

TEST(JsonQuote, EscapesWhatJsonRequiresAndKeepsEveryByte) {
  // Invalid sequences are escaped byte by byte, never replaced as a whole: the encoded surrogate
  // ED A0 80 gives three escapes. 0x7F is no control character to JSON and stays as it is.
  const struct {
    std::string Text, Quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x\x1f\x7f", 7), "\"nul\\u0000x\\u001f\x7f\""},
      {"Gr\xc3\xb6\xc3\x9f"
       "e \xe5\x8c\x97 \xf0\x9f\x99\x82",
       "\"Gr\xc3\xb6\xc3\x9f"
       "e \xe5\x8c\x97 \xf0\x9f\x99\x82\""},
      {"stray \xff and \x80", "\"stray \\udcff and \\udc80\""},
      {"overlong \xc0\xaf", "\"overlong \\udcc0\\udcaf\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\udced\\udca0\\udc80\""},
      {"cut \xe5\x8c", "\"cut \\udce5\\udc8c\""},
      {"beyond \xf4\x90\x80\x80", "\"beyond \\udcf4\\udc90\\udc80\\udc80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.Text), c.Quoted) << c.Text;
}

TEST(JsonQuote, AgreesWithTheUtf16FormOnRandomBytes) {
  std::mt19937 random(20261215);
  // Bytes weighted towards the interesting ones: controls, quotes, leads and continuations of every length.
  const unsigned char pool[] = {'a',  ' ',  '"',  '\\', '\n', 0x01, 0x7f, 0x80, 0xbf, 0xc2, 0xc0, 0xdf,
                                0xe0, 0xa0, 0xed, 0x9f, 0xef, 0xf0, 0x90, 0xf4, 0x8f, 0xf5, 0xff};
  for (int round = 0; round < 20000; ++round) {
    // Lengths 0 to 11 include the empty text and sequences cut off at the end.
    std::string text(random() % 12, '\0');
    for (char& c : text) c = static_cast<char>(pool[random() % sizeof pool]);
    ASSERT_EQ(JsonQuote(text), QuotedThroughUtf16(text)) << "round " << round;
  }
}

// Longer text, mostly plain ASCII, so that runs of plain bytes of every length and alignment meet every kind of
// byte that stops them.
TEST(JsonQuote, AgreesWithTheUtf16FormOnLongMostlyPlainText) {
  std::mt19937 random(20261216);
  const unsigned char others[] = {'"',  '\\', '\n', 0x01, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xc3, 0xa9, 0xe2,
                                  0x82, 0xac, 0xed, 0xa0, 0xf0, 0x9f, 0x98, 0x80, 0xf4, 0x90, 0xff};
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 48, '\0');
    // About seven in eight bytes come from the printable range, space to tilde, which itself
    // includes the quote and the backslash.
    for (char& c : text)
      c = random() % 8 ? static_cast<char>(' ' + random() % 95) : static_cast<char>(others[random() % sizeof others]);
    ASSERT_EQ(JsonQuote(text), QuotedThroughUtf16(text)) << "round " << round;
  }
}

// Wide text in one pass gives what escaping its UTF-8 gives, or declines when a lone surrogate makes that UTF-8
// ill-formed.
TEST(JsonQuote, WideTextInOnePassAgreesWithItsUtf8) {
  std::mt19937 random(20261217);
  // Holds the values on both sides of the UTF-8 length steps (0x7F and 0x80, 0x7FF and 0x800) and
  // at the edges of the surrogate range.
  const char16_t pool[] = {u'a',   u' ',   u'"',   u'\\',  u'\n',  u'\t',  0x01,   0x1F,   0x7F,
                           0x80,   0x7FF,  0x800,  0xE9,   0x20AC, 0xFFFF, 0xD7FF, 0xE000, 0xD800,
                           0xDBFF, 0xDC00, 0xDC80, 0xDCFF, 0xDFFF, 0xD83D, 0xDE00};
  for (int round = 0; round < 20000; ++round) {
    std::u16string text(random() % 16, u'\0');
    for (char16_t& unit : text) unit = pool[random() % std::size(pool)];
    bool lone = false;
    // A high surrogate directly followed by a low one is a pair and is stepped over; any other
    // surrogate is lone. D800 DC00 is thus fine, while DC00 D800 holds two lone ones.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF, low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
      if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        ++i;
      else if (high || low)
        lone = true;
    }
    std::string bytes;
    for (const char16_t unit : text) {
      // The writer takes its text as bytes, low byte of each unit first.
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    // The buffer must be sized before the call, from the count of input bytes, not units. The
    // writer returns the end of what it wrote, and the comparison uses only that much of the
    // buffer.
    std::string escaped(qv3::JsonEscapedUtf16Room(bytes.size()), '\0');
    const char* end = qv3::WriteJsonEscapedUtf16(escaped.data(), bytes);
    if (lone) {
      ASSERT_EQ(end, nullptr) << "round " << round;
      continue;
    }
    ASSERT_NE(end, nullptr) << "round " << round;
    // JsonQuote adds the surrounding quotes and the one-pass writer does not, so the first and
    // last characters are cut off before comparing.
    const std::string quoted = JsonQuote(plat::Utf16ToUtf8(text));
    ASSERT_EQ(std::string_view(escaped.data(), static_cast<std::size_t>(end - escaped.data())),
              quoted.substr(1, quoted.size() - 2))
        << "round " << round;
  }
}

} // namespace
