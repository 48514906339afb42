#include "cli/Json.h"
#include "platform/Variant.h"

#include <gtest/gtest.h>

#include <cstdio>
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
      const std::size_t units = c >= 0xD800 && c <= 0xDBFF ? 2 : 1;
      out += plat::Utf16ToUtf8(std::u16string_view(wide).substr(i, units));
      i += units - 1;
    }
  }
  return out + '"';
}

TEST(JsonQuote, EscapesWhatJsonRequiresAndKeepsEveryByte) {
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
    for (char& c : text)
      c = random() % 8 ? static_cast<char>(' ' + random() % 95) : static_cast<char>(others[random() % sizeof others]);
    ASSERT_EQ(JsonQuote(text), QuotedThroughUtf16(text)) << "round " << round;
  }
}

} // namespace
