#include "cli/Json.h"

#include "platform/Variant.h"

#include <cstdio>
#include <cstdlib>

namespace qv3 {

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  const std::u16string wide = plat::Utf8ToUtf16(text);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    char buffer[8];
    if (c == u'"')
      out += "\\\"";
    else if (c == u'\\')
      out += "\\\\";
    else if (c == u'\n')
      out += "\\n";
    else if (c == u'\r')
      out += "\\r";
    else if (c == u'\t')
      out += "\\t";
    else if (c < 0x20 || (c >= 0xDC80 && c <= 0xDCFF && (i == 0 || wide[i - 1] < 0xD800 || wide[i - 1] > 0xDBFF))) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      const std::size_t start = i;
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) ++i;
      out += plat::Utf16ToUtf8(std::u16string_view(wide).substr(start, i - start + 1));
    }
  }
  return out + "\"";
}

namespace {

class TParser {
public:
  explicit TParser(std::string_view text) : FText(text) {}

  std::optional<TJsonObject> Object() {
    TJsonObject object;
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    if (Take('}')) return End(std::move(object));
    for (;;) {
      SkipSpace();
      std::optional<std::string> name = String();
      if (!name) return std::nullopt;
      SkipSpace();
      if (!Take(':')) return std::nullopt;
      SkipSpace();
      std::optional<TJsonValue> value = Value();
      if (!value) return std::nullopt;
      object.insert_or_assign(std::move(*name), std::move(*value));
      SkipSpace();
      if (Take('}')) return End(std::move(object));
      if (!Take(',')) return std::nullopt;
    }
  }

private:
  std::optional<TJsonObject> End(TJsonObject object) {
    SkipSpace();
    if (FPos != FText.size()) return std::nullopt;
    return object;
  }
  void SkipSpace() {
    while (FPos < FText.size() &&
           (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\r' || FText[FPos] == '\n'))
      ++FPos;
  }
  bool Take(char c) {
    if (FPos < FText.size() && FText[FPos] == c) {
      ++FPos;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    if (FText.substr(FPos, word.size()) != word) return false;
    FPos += word.size();
    return true;
  }
  std::optional<TJsonValue> Value() {
    if (FPos >= FText.size()) return std::nullopt;
    if (FText[FPos] == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      return TJsonValue(std::move(*text));
    }
    if (Word("null")) return TJsonValue(nullptr);
    if (Word("true")) return TJsonValue(true);
    if (Word("false")) return TJsonValue(false);
    const std::size_t start = FPos;
    while (FPos < FText.size() && std::string_view("+-0123456789.eE").find(FText[FPos]) != std::string_view::npos)
      ++FPos;
    if (FPos == start) return std::nullopt;
    const std::string number(FText.substr(start, FPos - start));
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return std::nullopt;
    return TJsonValue(value);
  }
  // A string; its text is gathered as UTF-16 so that escaped lone surrogates turn back into the bytes they stand for.
  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::u16string wide;
    std::size_t plain = FPos;
    auto flush = [&] { wide += plat::Utf8ToUtf16(FText.substr(plain, FPos - plain)); };
    while (FPos < FText.size()) {
      const char c = FText[FPos];
      if (c == '"') {
        flush();
        ++FPos;
        return plat::Utf16ToUtf8(wide);
      }
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        ++FPos;
        continue;
      }
      flush();
      if (++FPos >= FText.size()) return std::nullopt;
      const char e = FText[FPos++];
      switch (e) {
      case '"':
      case '\\':
      case '/':
        wide += static_cast<char16_t>(e);
        break;
      case 'b':
        wide += u'\b';
        break;
      case 'f':
        wide += u'\f';
        break;
      case 'n':
        wide += u'\n';
        break;
      case 'r':
        wide += u'\r';
        break;
      case 't':
        wide += u'\t';
        break;
      case 'u': {
        if (FPos + 4 > FText.size()) return std::nullopt;
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
          const char h = FText[FPos++];
          code <<= 4;
          if (h >= '0' && h <= '9')
            code |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f')
            code |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            code |= static_cast<unsigned>(h - 'A' + 10);
          else
            return std::nullopt;
        }
        wide += static_cast<char16_t>(code);
        break;
      }
      default:
        return std::nullopt;
      }
      plain = FPos;
    }
    return std::nullopt;
  }

  std::string_view FText;
  std::size_t FPos = 0;
};

} // namespace

std::optional<TJsonObject> ParseFlatJsonObject(std::string_view line) { return TParser(line).Object(); }

} // namespace qv3
