#include "cli/DumpCommand.h"

#include "cli/DataFileInput.h"
#include "cli/Json.h"
#include "cli/ValueText.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/packet/PacketReader.h"
#include "platform/runtime/Utf.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qv3 {

using namespace plat;

namespace {

// How dump shows the values of a column, worked out once from its type. A column without value is left empty in
// CSV and is null in JSON.
enum class TShow : std::uint8_t {
  Number,   // integer, floating point and currency types: as they are (in JSON only when finite, else quoted)
  Boolean,  // "True" or "False" in CSV, true or false in JSON
  Date,     // the date and time types: quoted
  Text,     // single-byte text: its bytes, quoted
  WideText, // UTF-16 text: its UTF-8, quoted
  Binary,   // the other types kept as bytes: hex, quoted
};

TShow ShowOf(const TFieldLayout& field) {
  switch (TextKindOf(field.Type)) {
  case TTextKind::SingleByte:
    return TShow::Text;
  case TTextKind::Wide:
    return TShow::WideText;
  case TTextKind::None:
    break;
  }
  switch (field.Kind) {
  case TStorageKind::Bytes:
    return TShow::Binary;
  case TStorageKind::Boolean:
    return TShow::Boolean;
  case TStorageKind::Double:
    return IsDateTimeType(field.Type) ? TShow::Date : TShow::Number;
  default:
    return TShow::Number;
  }
}

char* Copy(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

// Writes text as it stands between CSV quotes, each quote doubled, to out, which has room for twice the text;
// returns the end of what it wrote.
char* WriteCsvDoubled(char* out, std::string_view text) {
  for (;;) {
    const std::size_t quote = text.find('"');
    if (quote == std::string_view::npos) return Copy(out, text);
    out = Copy(out, text.substr(0, quote + 1));
    *out++ = '"';
    text.remove_prefix(quote + 1);
  }
}

// The dump's output: values are written straight into one buffer, which goes out in writes of about FlushSize
// bytes. A failed write raises TOutputLost: the rest would be lost too.
class TOutBuffer {
public:
  explicit TOutBuffer(std::ostream& out) : FOut(out) { Allocate(FlushSize + (64u << 10)); }

  // Room for n bytes at the position returned; Commit(end) keeps what was written there, up to end.
  char* Room(std::size_t n) {
    if (n > static_cast<std::size_t>(FLimit - FEnd)) MakeRoom(n);
    return FEnd;
  }
  void Commit(char* end) noexcept { FEnd = end; }
  void Put(std::string_view text) { Commit(Copy(Room(text.size()), text)); }
  void Put(char c) {
    char* p = Room(1);
    *p = c;
    Commit(p + 1);
  }
  void FlushIfFull() {
    if (static_cast<std::size_t>(FEnd - FData.data()) >= FlushSize) Flush();
  }
  void Flush() {
    FOut.write(FData.data(), FEnd - FData.data());
    FEnd = FData.data();
    if (!FOut) throw TOutputLost{};
  }

private:
  static constexpr std::size_t FlushSize = 256u << 10;

  void MakeRoom(std::size_t n) {
    Flush();
    if (n > FData.size()) Allocate(n);
  }
  void Allocate(std::size_t size) {
    FData.resize(size);
    FEnd = FData.data();
    FLimit = FData.data() + size;
  }

  std::ostream& FOut;
  std::vector<char> FData;
  char* FEnd = nullptr;   // of what the buffer holds
  char* FLimit = nullptr; // of the buffer
};

// Bytes at the end of text that may begin a UTF-8 sequence the next piece completes: from the last lead byte
// among the last three, when the continuation bytes after it are fewer than it asks for. Decoding stops short of
// them, so that pieces decode as the whole value does.
std::size_t OpenUtf8Tail(std::string_view text) {
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, text.size()); ++k) {
    const auto byte = static_cast<unsigned char>(text[text.size() - k]);
    if (byte >= 0x80 && byte < 0xC0) continue; // a continuation byte
    if (byte < 0xC0) return 0;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return k < length ? k : 0;
  }
  return 0;
}

// The UTF-8 of wide text, in a buffer kept from value to value.
class TUtf8Scratch {
public:
  std::string_view Of(std::string_view utf16le) {
    if (FText.size() < plat::Utf8Room(utf16le.size())) FText.resize(plat::Utf8Room(utf16le.size()));
    const char* end = plat::Utf16LeToUtf8(FText.data(), utf16le);
    return std::string_view(FText.data(), static_cast<std::size_t>(end - FText.data()));
  }

private:
  std::string FText;
};

// A text or binary value that comes in pieces, formatted as dump formats the whole value: pieces are cut where
// the packet's bound falls, so a piece may end inside a UTF-16 code unit, a surrogate pair or a UTF-8 sequence;
// such an open end waits for the next piece.
class TPieceFormat {
public:
  enum class TKind { Hex, CsvBytes, CsvWide, JsonBytes, JsonWide };

  void Begin(TKind kind) {
    FKind = kind;
    FWide.clear();
    FUtf8.clear();
  }
  void Piece(std::string_view piece, TOutBuffer& out) {
    switch (FKind) {
    case TKind::Hex:
      return out.Commit(WriteHex(out.Room(2 * piece.size()), piece));
    case TKind::CsvBytes:
      return Csv(piece, out);
    case TKind::CsvWide:
      return Csv(WidePiece(piece, false), out);
    case TKind::JsonBytes:
      return Json(piece, false, out);
    case TKind::JsonWide:
      return Json(WidePiece(piece, false), false, out);
    }
  }
  void End(TOutBuffer& out) {
    if (FKind == TKind::CsvWide) Csv(WidePiece({}, true), out);
    if (FKind == TKind::JsonWide) Json(WidePiece({}, true), true, out);
    if (FKind == TKind::JsonBytes) Json({}, true, out);
  }

private:
  // UTF-8 of the UTF-16 code units completed so far; a high surrogate at the end waits for its partner.
  std::string_view WidePiece(std::string_view piece, bool last) {
    FWide.append(piece);
    std::size_t units = FWide.size() / 2;
    if (!last && units) {
      const unsigned lastUnit =
          static_cast<unsigned char>(FWide[units * 2 - 2]) | static_cast<unsigned char>(FWide[units * 2 - 1]) << 8;
      if (lastUnit >= 0xD800 && lastUnit <= 0xDBFF) --units;
    }
    const std::string_view utf8 = FDecoded.Of(std::string_view(FWide).substr(0, units * 2));
    FWide.erase(0, units * 2);
    return utf8;
  }
  static void Csv(std::string_view text, TOutBuffer& out) {
    out.Commit(WriteCsvDoubled(out.Room(2 * text.size()), text));
  }
  void Json(std::string_view piece, bool last, TOutBuffer& out) {
    FUtf8.append(piece);
    const std::size_t open = last ? 0 : OpenUtf8Tail(FUtf8);
    const std::string_view closed = std::string_view(FUtf8).substr(0, FUtf8.size() - open);
    out.Commit(WriteJsonEscaped(out.Room(JsonEscapedRoom(closed.size())), closed));
    FUtf8.erase(0, closed.size());
  }

  TKind FKind = TKind::Hex;
  std::string FWide;     // bytes of UTF-16 not yet decoded
  std::string FUtf8;     // UTF-8 not yet escaped
  TUtf8Scratch FDecoded; // the UTF-8 of the code units decoded last
};

// What dump shows, written as each record arrives, straight from the record the reader fills in: each value as
// the engine's field gives its text (cli/ValueText.h), quoted and escaped for CSV or JSON.
class TDumpSink final : public TStreamingSink {
public:
  TDumpSink(bool json, std::ostream& out) : FJson(json), FOut(out) {}

  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    TStreamingSink::Definitions(defs, layout);
    FLayout = layout;
    for (const TFieldLayout& field : FLayout.Fields) FShow.push_back(ShowOf(field));
    const std::size_t n = defs.Count();
    if (FJson) {
      for (std::size_t i = 0; i < n; ++i) FJsonKeys.push_back((i ? ", " : "") + JsonQuote(defs[i].Name) + ": ");
      FOut.Put('[');
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i) FOut.Put(',');
      PutCsvQuoted(defs[i].Name);
    }
    FOut.Put("\r\n");
  }
  std::byte* RecordRoom() override {
    FNext = 0;
    return TStreamingSink::RecordRoom();
  }
  void Record(std::byte* record, std::uint64_t) override {
    if (TRecordLayout::Status(record) == rsDeleted) return;
    Fields(record, FNext, FShow.size());
    FOut.Put(FJson ? "}" : "\r\n");
    FOut.FlushIfFull();
  }

  // A value in pieces: the fields before it now, then the value as it comes.
  void ValueBegin(const TLargeValue& value) override {
    FInValue = value.Record && TRecordLayout::Status(value.Record) != rsDeleted;
    if (!FInValue) return;
    Fields(value.Record, FNext, value.Field);
    FNext = value.Field + 1;
    Separate(value.Field);
    FOut.Put('"');
    const TShow show = FShow[value.Field];
    using TKind = TPieceFormat::TKind;
    FPieces.Begin(show == TShow::Binary ? TKind::Hex
                  : FJson               ? (show == TShow::WideText ? TKind::JsonWide : TKind::JsonBytes)
                                        : (show == TShow::WideText ? TKind::CsvWide : TKind::CsvBytes));
  }
  void ValuePiece(const std::byte* data, std::size_t size) override {
    if (!FInValue) return;
    FPieces.Piece(std::string_view(reinterpret_cast<const char*>(data), size), FOut);
    FOut.FlushIfFull();
  }
  void ValueEnd() override {
    if (!FInValue) return;
    FPieces.End(FOut);
    FOut.Put('"');
    FInValue = false;
  }
  void End(std::uint64_t) override {
    if (FJson) FOut.Put(FFirst ? "]\n" : "\n]\n");
    FOut.Flush();
  }

private:
  // What comes before field i of a record: the record's opening for the first field, a separator otherwise.
  void Separate(std::size_t i) {
    if (FJson) {
      if (i == 0) {
        FOut.Put(FFirst ? "\n  {" : ",\n  {");
        FFirst = false;
      }
      FOut.Put(FJsonKeys[i]);
    } else if (i) {
      FOut.Put(',');
    }
  }
  // Fields from to to of record. CSV: a field without value is left empty; empty text is "".
  void Fields(const std::byte* record, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Separate(i);
      if (FJson)
        JsonValue(record, i);
      else
        CsvValue(record, i);
    }
  }
  void CsvValue(const std::byte* record, std::size_t i) {
    if (TRecordLayout::IsNull(record, i)) return;
    switch (FShow[i]) {
    case TShow::Number:
      return PutFixed(record, i);
    case TShow::Boolean:
    case TShow::Date:
      return PutQuotedFixed(record, i); // nothing in them to double
    case TShow::Text:
      return PutCsvQuoted(Bytes(record, i));
    case TShow::WideText:
      return PutCsvQuoted(FUtf8.Of(Bytes(record, i)));
    case TShow::Binary:
      return PutQuotedHex(Bytes(record, i)); // nothing in it to double
    }
  }
  void JsonValue(const std::byte* record, std::size_t i) {
    if (TRecordLayout::IsNull(record, i)) return FOut.Put("null");
    switch (FShow[i]) {
    case TShow::Number:
      if (IsFinite(record, i)) return PutFixed(record, i);
      return PutQuotedFixed(record, i); // nan or inf: nothing in it to escape
    case TShow::Boolean:
      return FOut.Put(FixedValue<std::uint8_t>(record, i) != 0 ? "true" : "false");
    case TShow::Date:
      return PutQuotedFixed(record, i); // nothing in it to escape
    case TShow::Text:
      return PutJsonQuoted(Bytes(record, i));
    case TShow::WideText:
      return PutJsonQuotedWide(Bytes(record, i));
    case TShow::Binary:
      return PutQuotedHex(Bytes(record, i));
    }
  }

  template <class T> T FixedValue(const std::byte* record, std::size_t i) const {
    T value;
    std::memcpy(&value, record + FLayout.Fields[i].Offset, sizeof value);
    return value;
  }
  bool IsFinite(const std::byte* record, std::size_t i) const {
    switch (FLayout.Fields[i].Kind) {
    case TStorageKind::Single:
      return std::isfinite(FixedValue<float>(record, i));
    case TStorageKind::Double:
      return std::isfinite(FixedValue<double>(record, i));
    default:
      return true;
    }
  }
  std::string_view Bytes(const std::byte* record, std::size_t i) const {
    const TVarSlot slot = FLayout.Var(record, i);
    return std::string_view(reinterpret_cast<const char*>(slot.Data), slot.Length);
  }

  void PutFixed(const std::byte* record, std::size_t i) {
    FOut.Commit(WriteFixedValue(FOut.Room(FixedTextRoom), FLayout.Fields[i], record));
  }
  void PutQuotedFixed(const std::byte* record, std::size_t i) {
    char* p = FOut.Room(FixedTextRoom + 2);
    *p++ = '"';
    p = WriteFixedValue(p, FLayout.Fields[i], record);
    *p++ = '"';
    FOut.Commit(p);
  }
  void PutCsvQuoted(std::string_view text) {
    char* p = FOut.Room(2 * text.size() + 2);
    *p++ = '"';
    p = WriteCsvDoubled(p, text);
    *p++ = '"';
    FOut.Commit(p);
  }
  void PutJsonQuoted(std::string_view text) {
    char* p = FOut.Room(JsonEscapedRoom(text.size()) + 2);
    *p++ = '"';
    p = WriteJsonEscaped(p, text);
    *p++ = '"';
    FOut.Commit(p);
  }
  // Wide text without a lone surrogate in one pass; with one, through its UTF-8, escaped as single-byte text is
  // (nothing of the first attempt is kept).
  void PutJsonQuotedWide(std::string_view utf16le) {
    char* p = FOut.Room(JsonEscapedUtf16Room(utf16le.size()) + 2);
    *p = '"';
    if (char* end = WriteJsonEscapedUtf16(p + 1, utf16le)) {
      *end++ = '"';
      FOut.Commit(end);
    } else {
      PutJsonQuoted(FUtf8.Of(utf16le));
    }
  }
  void PutQuotedHex(std::string_view bytes) {
    char* p = FOut.Room(2 * bytes.size() + 2);
    *p++ = '"';
    p = WriteHex(p, bytes);
    *p++ = '"';
    FOut.Commit(p);
  }

  bool FJson;
  TOutBuffer FOut;
  TRecordLayout FLayout;
  std::vector<TShow> FShow;           // for each field of FLayout
  std::vector<std::string> FJsonKeys; // what comes before each field's value in a JSON record
  TUtf8Scratch FUtf8;
  bool FFirst = true;
  std::size_t FNext = 0; // the first field of the record not yet written
  bool FInValue = false;
  TPieceFormat FPieces;
};

} // namespace

void DumpPacket(TStream& in, std::string_view name, bool json, std::ostream& out) {
  TDumpSink sink(json, out);
  TPacketSource packet(in, name, true);
  ReadPacket(packet.Stream(), name, sink);
}

void Dump(const std::string& file, const std::string& format, std::ostream& out) {
  TDumpSink sink(format == "json", out);
  ReadDataFile(file, sink);
}

} // namespace qv3
