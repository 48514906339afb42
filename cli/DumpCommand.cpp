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

// How dump shows the values of a column, worked out once from its type.
enum class TShow : std::uint8_t {
  Number,   // integer, floating point and currency types: their digits
  Boolean,  // in the format's words for true and false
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

// The UTF-8 of wide text that comes in pieces, decoded as the whole value is: pieces are cut where the packet's
// bound falls, so a piece may end inside a UTF-16 code unit or a surrogate pair; such an open end waits for the
// next piece.
class TWidePieces {
public:
  void Begin() { FWide.clear(); }
  // The UTF-8 of the code units piece completes; all that is left when last.
  std::string_view Of(std::string_view piece, bool last) {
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

private:
  std::string FWide;     // bytes of UTF-16 not yet decoded
  TUtf8Scratch FDecoded; // the UTF-8 of the code units decoded last
};

// Dump's record walker: what dump shows, written as each record arrives, straight from the record the reader fills
// in, each value as the engine's field gives its text (cli/ValueText.h). The sink of each format, TFormat, derives
// from TDumpSink<TFormat> and says what is written of the values and around them; the walker says when, calling
//   Header(defs)           before the first record,
//   FieldStart(i)          before field i of a record,
//   Value(record, i)       for the value of field i of record, or for what stands for no value,
//   TextPiece(text, last)  for each piece of a text value in pieces (in UTF-8 for wide text), between the quotes,
//                          and last with an empty piece, at the end of the value,
//   RecordEnd()            after the last field of a record,
//   Footer()               after the last record.
template <class TFormat> class TDumpSink : public TStreamingSink {
public:
  explicit TDumpSink(std::ostream& out) : FOut(out) {}

  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) final {
    TStreamingSink::Definitions(defs, layout);
    FLayout = layout;
    for (const TFieldLayout& field : FLayout.Fields) FShow.push_back(ShowOf(field));
    Format().Header(defs);
  }
  std::byte* RecordRoom() final {
    FNext = 0;
    return TStreamingSink::RecordRoom();
  }
  void Record(std::byte* record, std::uint64_t) final {
    if (TRecordLayout::Status(record) == rsDeleted) return;
    Fields(record, FNext, FShow.size());
    Format().RecordEnd();
    FOut.FlushIfFull();
  }

  // A value in pieces: the fields before it now, then the value as it comes, quoted: text as the format escapes
  // it, anything else in hex.
  void ValueBegin(const TLargeValue& value) final {
    FInValue = value.Record && TRecordLayout::Status(value.Record) != rsDeleted;
    if (!FInValue) return;
    Fields(value.Record, FNext, value.Field);
    FNext = value.Field + 1;
    Format().FieldStart(value.Field);
    FOut.Put('"');
    FValueShow = FShow[value.Field];
    FWidePieces.Begin();
  }
  void ValuePiece(const std::byte* data, std::size_t size) final {
    if (!FInValue) return;
    const std::string_view piece(reinterpret_cast<const char*>(data), size);
    if (FValueShow == TShow::Binary)
      FOut.Commit(WriteHex(FOut.Room(2 * size), piece));
    else if (FValueShow == TShow::WideText)
      Format().TextPiece(FWidePieces.Of(piece, false), false);
    else
      Format().TextPiece(piece, false);
    FOut.FlushIfFull();
  }
  void ValueEnd() final {
    if (!FInValue) return;
    if (FValueShow == TShow::WideText)
      Format().TextPiece(FWidePieces.Of({}, true), true);
    else if (FValueShow != TShow::Binary)
      Format().TextPiece({}, true);
    FOut.Put('"');
    FInValue = false;
  }
  void End(std::uint64_t) final {
    Format().Footer();
    FOut.Flush();
  }

protected:
  TShow Show(std::size_t i) const { return FShow[i]; }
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
  std::string_view Utf8Of(std::string_view utf16le) { return FUtf8.Of(utf16le); }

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
  void PutQuotedHex(std::string_view bytes) {
    char* p = FOut.Room(2 * bytes.size() + 2);
    *p++ = '"';
    p = WriteHex(p, bytes);
    *p++ = '"';
    FOut.Commit(p);
  }

  TOutBuffer FOut;

private:
  TFormat& Format() { return static_cast<TFormat&>(*this); }
  // Fields from to to of record.
  void Fields(const std::byte* record, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Format().FieldStart(i);
      Format().Value(record, i);
    }
  }

  TRecordLayout FLayout;
  std::vector<TShow> FShow; // for each field of FLayout
  TUtf8Scratch FUtf8;
  std::size_t FNext = 0; // the first field of the record not yet written
  bool FInValue = false;
  TShow FValueShow = TShow::Binary; // of the value in pieces
  TWidePieces FWidePieces;
};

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

// CSV: the field names quoted on the first line. A field without value is left empty; empty text is "". A
// boolean is True or False.
class TCsvSink final : public TDumpSink<TCsvSink> {
public:
  using TDumpSink::TDumpSink;

private:
  friend TDumpSink;
  void Header(const TFieldDefs& defs) {
    for (std::size_t i = 0; i < defs.Count(); ++i) {
      if (i) FOut.Put(',');
      PutQuoted(defs[i].Name);
    }
    FOut.Put("\r\n");
  }
  void FieldStart(std::size_t i) {
    if (i) FOut.Put(',');
  }
  void Value(const std::byte* record, std::size_t i) {
    if (TRecordLayout::IsNull(record, i)) return;
    switch (Show(i)) {
    case TShow::Number:
      return PutFixed(record, i);
    case TShow::Boolean:
    case TShow::Date:
      return PutQuotedFixed(record, i); // nothing in them to double
    case TShow::Text:
      return PutQuoted(Bytes(record, i));
    case TShow::WideText:
      return PutQuoted(Utf8Of(Bytes(record, i)));
    case TShow::Binary:
      return PutQuotedHex(Bytes(record, i)); // nothing in it to double
    }
  }
  void TextPiece(std::string_view text, bool) { FOut.Commit(WriteCsvDoubled(FOut.Room(2 * text.size()), text)); }
  void RecordEnd() { FOut.Put("\r\n"); }
  void Footer() {}

  void PutQuoted(std::string_view text) {
    char* p = FOut.Room(2 * text.size() + 2);
    *p++ = '"';
    p = WriteCsvDoubled(p, text);
    *p++ = '"';
    FOut.Commit(p);
  }
};

// Bytes at the end of text that may begin a UTF-8 sequence the next piece completes: from the last lead byte
// among the last three, when the continuation bytes after it are fewer than it asks for. Escaping stops short of
// them, so that pieces are escaped as the whole value is.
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

// JSON: an array of the records, each an object of the fields by name, on a line of its own. A field without value
// is null; a number that is not finite (nan, inf) is quoted; a boolean is true or false.
class TJsonSink final : public TDumpSink<TJsonSink> {
public:
  using TDumpSink::TDumpSink;

private:
  friend TDumpSink;
  void Header(const TFieldDefs& defs) {
    for (std::size_t i = 0; i < defs.Count(); ++i) FKeys.push_back((i ? ", " : "") + JsonQuote(defs[i].Name) + ": ");
    FOut.Put('[');
  }
  void FieldStart(std::size_t i) {
    if (i == 0) {
      FOut.Put(FFirst ? "\n  {" : ",\n  {");
      FFirst = false;
    }
    FOut.Put(FKeys[i]);
  }
  void Value(const std::byte* record, std::size_t i) {
    if (TRecordLayout::IsNull(record, i)) return FOut.Put("null");
    switch (Show(i)) {
    case TShow::Number:
      if (IsFinite(record, i)) return PutFixed(record, i);
      return PutQuotedFixed(record, i); // nan or inf: nothing in it to escape
    case TShow::Boolean:
      return FOut.Put(FixedValue<std::uint8_t>(record, i) != 0 ? "true" : "false");
    case TShow::Date:
      return PutQuotedFixed(record, i); // nothing in it to escape
    case TShow::Text:
      return PutQuoted(Bytes(record, i));
    case TShow::WideText:
      return PutQuotedWide(Bytes(record, i));
    case TShow::Binary:
      return PutQuotedHex(Bytes(record, i));
    }
  }
  void TextPiece(std::string_view text, bool last) {
    FPending.append(text);
    const std::size_t open = last ? 0 : OpenUtf8Tail(FPending);
    const std::string_view closed = std::string_view(FPending).substr(0, FPending.size() - open);
    FOut.Commit(WriteJsonEscaped(FOut.Room(JsonEscapedRoom(closed.size())), closed));
    FPending.erase(0, closed.size());
  }
  void RecordEnd() { FOut.Put('}'); }
  void Footer() { FOut.Put(FFirst ? "]\n" : "\n]\n"); }

  void PutQuoted(std::string_view text) {
    char* p = FOut.Room(JsonEscapedRoom(text.size()) + 2);
    *p++ = '"';
    p = WriteJsonEscaped(p, text);
    *p++ = '"';
    FOut.Commit(p);
  }
  // Wide text without a lone surrogate in one pass; with one, through its UTF-8, escaped as single-byte text is
  // (nothing of the first attempt is kept).
  void PutQuotedWide(std::string_view utf16le) {
    char* p = FOut.Room(JsonEscapedUtf16Room(utf16le.size()) + 2);
    *p = '"';
    if (char* end = WriteJsonEscapedUtf16(p + 1, utf16le)) {
      *end++ = '"';
      FOut.Commit(end);
    } else {
      PutQuoted(Utf8Of(utf16le));
    }
  }

  std::vector<std::string> FKeys; // what comes before each field's value in a record
  bool FFirst = true;             // no record written yet
  std::string FPending;           // UTF-8 of the value in pieces not yet escaped
};

// Hands read the sink of format: the one switch over the formats.
template <class TRead> void WithSink(TDumpFormat format, std::ostream& out, TRead read) {
  switch (format) {
  case TDumpFormat::Csv: {
    TCsvSink sink(out);
    return read(sink);
  }
  case TDumpFormat::Json: {
    TJsonSink sink(out);
    return read(sink);
  }
  }
}

} // namespace

void DumpPacket(TStream& in, std::string_view name, TDumpFormat format, std::ostream& out) {
  WithSink(format, out, [&](TStreamingSink& sink) {
    TPacketSource packet(in, name, true);
    ReadPacket(packet.Stream(), name, sink);
  });
}

void Dump(const std::string& file, TDumpFormat format, std::ostream& out) {
  WithSink(format, out, [&](TStreamingSink& sink) { ReadDataFile(file, sink); });
}

} // namespace qv3
