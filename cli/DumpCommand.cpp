#include "cli/DumpCommand.h"

#include "cli/DataFileInput.h"
#include "cli/ExitCodes.h"
#include "cli/Json.h"
#include "cli/ValueText.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/packet/PacketReader.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/Utf.h"

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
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
// bytes. It starts small and grows as the output asks, so that a short dump touches little memory. What follows a
// kept place (Keep) stays in the buffer through flushes until released: the record being written, where a record
// is shown whole or not at all, and a value that is shown later in the record than it is read. A failed write
// raises TOutputLost: the rest would be lost too.
class TOutBuffer {
public:
  static constexpr std::uint64_t NotKept = UINT64_MAX;

  explicit TOutBuffer(std::ostream& out) : FOut(out) { Grow(InitialSize); }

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
  // Where the next byte goes, counted from the first byte of the output.
  std::uint64_t Position() const noexcept { return FWritten + Size(); }
  // What was written from at on, which must be held still (kept); valid until the next write.
  std::string_view Since(std::uint64_t at) const noexcept {
    return {FData.get() + (at - FWritten), static_cast<std::size_t>(Position() - at)};
  }
  // Forgets what was written from at on, which must be held still (kept).
  void Truncate(std::uint64_t at) noexcept { FEnd = FData.get() + (at - FWritten); }
  // Flushes keep what comes from at on (NotKept: nothing); returns the place kept before.
  std::uint64_t Keep(std::uint64_t at) noexcept { return std::exchange(FKept, at); }
  std::uint64_t Kept() const noexcept { return FKept; }

  void FlushIfFull() {
    if (Size() >= FlushSize) Flush();
  }

  // Writes what the buffer holds before the kept place; what is kept moves to the front.
  void Flush() {
    const std::size_t out =
        FKept == NotKept ? Size() : static_cast<std::size_t>(std::min(FKept, Position()) - FWritten);
    FOut.write(FData.get(), static_cast<std::streamsize>(out));
    std::memmove(FData.get(), FData.get() + out, Size() - out);
    FEnd -= out;
    FWritten += out;
    if (!FOut) throw TOutputLost{};
  }

private:
  static constexpr std::size_t InitialSize = 4u << 10;
  static constexpr std::size_t FlushSize = 256u << 10;
  static constexpr std::size_t FullSize = FlushSize + (64u << 10); // the most the buffer grows to between flushes

  std::size_t Size() const noexcept { return static_cast<std::size_t>(FEnd - FData.get()); }
  void MakeRoom(std::size_t n) {
    if (Size() + n > FullSize) Flush();
    if (Size() + n > FCapacity) Grow(std::max(Size() + n, std::min(2 * FCapacity, FullSize)));
  }
  void Grow(std::size_t capacity) {
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    const std::size_t held = FData ? Size() : 0;
    if (held) std::memcpy(data.get(), FData.get(), held);
    FData = std::move(data);
    FCapacity = capacity;
    FEnd = FData.get() + held;
    FLimit = FData.get() + capacity;
  }

  std::ostream& FOut;
  std::unique_ptr<char[]> FData;
  std::size_t FCapacity = 0;
  char* FEnd = nullptr;          // of what the buffer holds
  char* FLimit = nullptr;        // of the buffer
  std::uint64_t FWritten = 0;    // bytes flushed
  std::uint64_t FKept = NotKept; // where what flushes keep begins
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

// A sink's stop once the last record asked for is shown: the reading ends there.
struct TLimitReached {};

// What a file's definitions must match in CSV and TSV, where one header serves every file: each field shown, by
// name and type.
using TShownFields = std::vector<std::pair<std::string, TFieldType>>;

// Dump's record walker: what dump shows, written as each record arrives, straight from the record the reader fills
// in, each value as the engine's field gives its text (cli/ValueText.h). The sink of each format, TFormat, derives
// from TDumpSink<TFormat> and says what is written of the values and around them; the walker says when, calling
//   Header(names)          before the first record of the first file, with the names of the fields shown,
//   FieldStart(column)     before the value of each column shown (a place in the order shown) of a record,
//   Value(record, i)       for the value of field i of record, or for what stands for no value,
//   TextPiece(text, last)  for each piece of a text value in pieces (in UTF-8 for wide text), between the quotes
//                          (where the format quotes), and last with an empty piece, at the end of the value,
//   RecordEnd()            after the last column of a record,
//   Footer()               after the last record of the last file.
// A value in pieces is written as it comes when every column shown before it is read before it; otherwise (columns
// shown in another order than the file's) its text is kept until its column's turn.
template <class TFormat> class TDumpSink : public TStreamingSink {
public:
  TDumpSink(std::ostream& out, const TDumpOptions& options) : FOut(out), FOptions(options) {}

  // Before the first file: how many there are.
  void Files(std::size_t count) { FFileCount = count; }
  // Before each file: its name, as messages and JSON name it.
  void BeginFile(std::string_view name) {
    FFile = name;
    FRecordIndex = 0;
    FRecordsBegun = false;
    ++FFiles;
  }

  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) final {
    TStreamingSink::Definitions(defs, layout);
    FLayout = layout;
    FShow.clear();
    for (const TFieldLayout& field : FLayout.Fields) FShow.push_back(ShowOf(field));
    ChooseColumns(defs);
    TShownFields shown;
    std::vector<std::string> names;
    for (const std::size_t i : FColumns) {
      shown.emplace_back(defs[i].Name, defs[i].DataType);
      names.push_back(defs[i].Name);
    }
    if (FFiles == 1) {
      FFirstFile = FFile;
      FFirstFields = shown;
      Format().Header(names);
    } else if (TFormat::OneHeader && shown != FFirstFields) {
      throw std::runtime_error(FieldsDisagree(shown));
    }
    Format().Names(names);
    FKeptValue.assign(FColumns.size(), std::string());
    FHasKeptValue.assign(FColumns.size(), false);
  }
  void ParametersDone() final {
    FRecordsBegun = true;
    if (FOptions.Limit && FShown >= *FOptions.Limit) throw TLimitReached{};
  }
  std::byte* RecordRoom() final {
    FNext = 0;
    FInRecord = true;
    std::fill(FHasKeptValue.begin(), FHasKeptValue.end(), false);
    if (FOptions.Salvage) FOut.Keep(FOut.Position());
    return TStreamingSink::RecordRoom();
  }
  void Record(std::byte* record, std::uint64_t index) final {
    FRecordIndex = index + 1;
    FInRecord = false;
    if (FOptions.Salvage) FOut.Keep(TOutBuffer::NotKept); // the record is written whole from here on
    if (!Shown(record)) {
      if (TRecordLayout::Status(record) != rsDeleted) ++FSeen;
      return;
    }
    ++FSeen;
    Columns(record, FNext, FColumns.size());
    Format().RecordEnd();
    ++FShown;
    if (FOptions.Limit && FShown >= *FOptions.Limit) throw TLimitReached{};
    FOut.FlushIfFull();
  }

  // A value in pieces: the columns before it now, then the value as it comes, quoted: text as the format escapes
  // it, anything else in hex.
  void ValueBegin(const TLargeValue& value) final {
    FInValue = value.Record && Shown(value.Record) && FColumnOf[value.Field] != NoColumn;
    if (!FInValue) return;
    const std::size_t column = FColumnOf[value.Field];
    FValueKept = false;
    for (std::size_t c = FNext; c < column && !FValueKept; ++c) FValueKept = FColumns[c] > value.Field;
    if (FValueKept) {
      FValueColumn = column;
      FValueStart = FOut.Position();
      FKeptBefore = FOut.Keep(std::min(FOut.Kept(), FValueStart));
    } else {
      Columns(value.Record, FNext, column);
      FNext = column + 1;
      Format().FieldStart(column);
    }
    Format().ValueOpen();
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
    if (!FOptions.Salvage && !FValueKept) FOut.FlushIfFull();
  }
  void ValueEnd() final {
    if (!FInValue) return;
    if (FValueShow == TShow::WideText)
      Format().TextPiece(FWidePieces.Of({}, true), true);
    else if (FValueShow != TShow::Binary)
      Format().TextPiece({}, true);
    Format().ValueClose();
    FInValue = false;
    if (!FValueKept) return;
    FKeptValue[FValueColumn].assign(FOut.Since(FValueStart));
    FHasKeptValue[FValueColumn] = true;
    FOut.Truncate(FValueStart);
    FOut.Keep(FKeptBefore);
  }
  void End(std::uint64_t) final { FOut.Flush(); }

  // After the last file.
  void Finish() {
    FOut.Keep(TOutBuffer::NotKept);
    Format().Footer();
    FOut.Flush();
  }
  // After a failure in the records of the file being read: the record being written is dropped, the dump is
  // ended as the format ends, and what is wrong is said, as a TDataPacketError beginning "the dump of": the
  // record, and the place the reader names.
  [[noreturn]] void Salvaged(const std::exception& e) {
    if (FOut.Kept() != TOutBuffer::NotKept) FOut.Truncate(FOut.Kept());
    Finish();
    // Between two records, the reader reads the next one's head or, after the last, the trailer: the message
    // tells which.
    const std::string_view what = e.what();
    const bool checksum = !FInRecord && what.find("the checksum") != std::string_view::npos;
    const bool trailer = !FInRecord && (what.find("the record count") != std::string_view::npos ||
                                        what.find("the trailer") != std::string_view::npos ||
                                        what.find("after the end of the packet") != std::string_view::npos);
    std::string message = "the dump of \"" + FFile + "\" ";
    if (checksum)
      message += "shows every record, but the checksum does not match, so a value shown may be damaged: ";
    else if (trailer)
      message += "shows every record, but what follows them is damaged: ";
    else
      message += "stops before record " + std::to_string(FRecordIndex) + " (counting from 0), which is damaged: ";
    const auto* packetError = dynamic_cast<const TDataPacketError*>(&e);
    throw TDataPacketError(message + e.what(), packetError ? packetError->Offset() : 0);
  }
  // Whether the file's records were reached: a failure before them shows nothing of the file.
  bool RecordsBegun() const noexcept { return FRecordsBegun; }
  bool Salvage() const noexcept { return FOptions.Salvage; }

protected:
  static constexpr std::size_t NoColumn = SIZE_MAX;

  TShow Show(std::size_t i) const { return FShow[i]; }
  TStorageKind Kind(std::size_t i) const { return FLayout.Fields[i].Kind; }
  bool SeveralFiles() const { return FFileCount > 1; }
  const std::string& FileName() const { return FFile; }
  const TDumpOptions& Options() const { return FOptions; }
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
  void PutHex(std::string_view bytes) { FOut.Commit(WriteHex(FOut.Room(2 * bytes.size()), bytes)); }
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
  bool Shown(const std::byte* record) const {
    return TRecordLayout::Status(record) != rsDeleted && FSeen >= FOptions.Offset;
  }
  // Columns from to to of record.
  void Columns(const std::byte* record, std::size_t from, std::size_t to) {
    for (std::size_t c = from; c < to; ++c) {
      Format().FieldStart(c);
      if (FHasKeptValue[c])
        FOut.Put(FKeptValue[c]);
      else
        Format().Value(record, FColumns[c]);
    }
  }
  // The fields shown, in the order shown: those --columns names, or all.
  void ChooseColumns(const TFieldDefs& defs) {
    FColumns.clear();
    FColumnOf.assign(defs.Count(), NoColumn);
    if (FOptions.Columns.empty()) {
      for (std::size_t i = 0; i < defs.Count(); ++i) FColumns.push_back(i);
    } else {
      for (const std::string& name : FOptions.Columns) FColumns.push_back(FieldNamed(defs, name));
    }
    for (std::size_t c = 0; c < FColumns.size(); ++c) FColumnOf[FColumns[c]] = c;
  }
  std::size_t FieldNamed(const TFieldDefs& defs, const std::string& name) const {
    for (std::size_t i = 0; i < defs.Count(); ++i)
      if (defs[i].Name == name) return i;
    for (std::size_t i = 0; i < defs.Count(); ++i)
      if (SameTextAscii(defs[i].Name, name)) return i;
    std::string names;
    for (std::size_t i = 0; i < defs.Count(); ++i) names += (i ? ", " : "") + defs[i].Name;
    throw std::runtime_error("\"" + FFile + "\" has no field \"" + name + "\" (its fields: " + names + ")");
  }
  std::string FieldsDisagree(const TShownFields& shown) const {
    const auto describe = [](const TShownFields& fields, std::size_t i) {
      return "\"" + fields[i].first + "\" (" + std::string(FieldTypeName(fields[i].second)) + ")";
    };
    std::string message = "\"" + FFile + "\" cannot follow \"" + FFirstFile + "\" under one header: ";
    for (std::size_t i = 0; i < std::min(shown.size(), FFirstFields.size()); ++i)
      if (shown[i] != FFirstFields[i])
        return message + "its field " + std::to_string(i + 1) + " is " + describe(shown, i) +
               " where the first file's is " + describe(FFirstFields, i);
    return message + "it shows " + std::to_string(shown.size()) + " fields, the first file " +
           std::to_string(FFirstFields.size());
  }
  static bool SameTextAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
             return lower(x) == lower(y);
           });
  }

  const TDumpOptions& FOptions;
  TRecordLayout FLayout;
  std::vector<TShow> FShow;            // for each field of FLayout
  std::vector<std::size_t> FColumns;   // the field of each column shown
  std::vector<std::size_t> FColumnOf;  // the column of each field; NoColumn for a field not shown
  std::vector<std::string> FKeptValue; // for each column, the text of a value in pieces kept for its turn
  std::vector<bool> FHasKeptValue;
  TUtf8Scratch FUtf8;
  std::size_t FNext = 0; // the first column of the record not yet written
  bool FInValue = false;
  bool FValueKept = false; // the value in pieces waits for its column's turn
  std::size_t FValueColumn = 0;
  std::uint64_t FValueStart = 0, FKeptBefore = TOutBuffer::NotKept; // places in the output
  TShow FValueShow = TShow::Binary;                                 // of the value in pieces
  TWidePieces FWidePieces;

  std::string FFile, FFirstFile;
  TShownFields FFirstFields;
  std::size_t FFiles = 0; // begun so far
  std::size_t FFileCount = 1;
  std::uint64_t FRecordIndex = 0; // of the record being read, in the file's order, deleted ones counted
  bool FInRecord = false;
  bool FRecordsBegun = false;
  std::uint64_t FSeen = 0;  // records not deleted, shown or passed over, all files together
  std::uint64_t FShown = 0; // records shown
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

// CSV: the field names quoted on the first line. A field without value is left empty (or written as --null
// says); empty text is "". A boolean is "True" or "False".
class TCsvSink final : public TDumpSink<TCsvSink> {
public:
  TCsvSink(std::ostream& out, const TDumpOptions& options)
      : TDumpSink(out, options), FNull(options.Null.value_or(std::string())) {}

private:
  friend TDumpSink;
  static constexpr bool OneHeader = true;
  void Header(const std::vector<std::string>& names) {
    if (!Options().Header) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) FOut.Put(',');
      PutQuoted(names[i]);
    }
    FOut.Put("\r\n");
  }
  void Names(const std::vector<std::string>&) {}
  void FieldStart(std::size_t column) {
    if (column) FOut.Put(',');
  }
  void Value(const std::byte* record, std::size_t i) {
    if (TRecordLayout::IsNull(record, i)) return FOut.Put(FNull);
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
  void ValueOpen() { FOut.Put('"'); }
  void ValueClose() { FOut.Put('"'); }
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

  std::string FNull;
};

// Writes text as a TSV value: a backslash, tab, line feed and carriage return as \\, \t, \n and \r, the rest as it
// is, to out, which has room for twice the text; returns the end of what it wrote.
char* WriteTsvEscaped(char* out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
    case '\\':
      *out++ = '\\';
      *out++ = '\\';
      break;
    case '\t':
      *out++ = '\\';
      *out++ = 't';
      break;
    case '\n':
      *out++ = '\\';
      *out++ = 'n';
      break;
    case '\r':
      *out++ = '\\';
      *out++ = 'r';
      break;
    default:
      *out++ = c;
    }
  }
  return out;
}

// TSV: the field names on the first line, then a line for each record, values between tabs, nothing quoted; text
// escaped (WriteTsvEscaped), so that a record is one line and \N, the null, is never text. A boolean is True or
// False.
class TTsvSink final : public TDumpSink<TTsvSink> {
public:
  TTsvSink(std::ostream& out, const TDumpOptions& options)
      : TDumpSink(out, options), FNull(options.Null.value_or("\\N")) {}

private:
  friend TDumpSink;
  static constexpr bool OneHeader = true;
  void Header(const std::vector<std::string>& names) {
    if (!Options().Header) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) FOut.Put('\t');
      PutEscaped(names[i]);
    }
    FOut.Put('\n');
  }
  void Names(const std::vector<std::string>&) {}
  void FieldStart(std::size_t column) {
    if (column) FOut.Put('\t');
  }
  void Value(const std::byte* record, std::size_t i) {
    if (TRecordLayout::IsNull(record, i)) return FOut.Put(FNull);
    switch (Show(i)) {
    case TShow::Number:
    case TShow::Boolean:
    case TShow::Date:
      return PutFixed(record, i);
    case TShow::Text:
      return PutEscaped(Bytes(record, i));
    case TShow::WideText:
      return PutEscaped(Utf8Of(Bytes(record, i)));
    case TShow::Binary:
      return PutHex(Bytes(record, i));
    }
  }
  void ValueOpen() {}
  void ValueClose() {}
  void TextPiece(std::string_view text, bool) { PutEscaped(text); }
  void RecordEnd() { FOut.Put('\n'); }
  void Footer() {}

  void PutEscaped(std::string_view text) { FOut.Commit(WriteTsvEscaped(FOut.Room(2 * text.size()), text)); }

  std::string FNull;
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

// JSON: an object of the fields by name for each record; in an array with each object on a line of its own, or
// (JSON Lines) each object a line. A field without value is null; a number that is not finite (nan, inf) is
// quoted, and so is a 64-bit integer when asked; a boolean is true or false. With several files, each record is
// {"file": FILE, "record": {...}}.
class TJsonSink final : public TDumpSink<TJsonSink> {
public:
  TJsonSink(std::ostream& out, const TDumpOptions& options)
      : TDumpSink(out, options), FLines(options.Format == TDumpFormat::Jsonl) {}

private:
  friend TDumpSink;
  static constexpr bool OneHeader = false;
  void Header(const std::vector<std::string>&) {
    if (!FLines) FOut.Put('[');
  }
  void FieldStart(std::size_t column) {
    if (column == 0) StartRecord();
    FOut.Put(FKeys[column]);
  }
  void StartRecord() {
    if (!FLines) FOut.Put(FFirst ? "\n  " : ",\n  ");
    FFirst = false;
    FOut.Put(FRecordStart);
  }
  void Value(const std::byte* record, std::size_t i) {
    if (TRecordLayout::IsNull(record, i)) return FOut.Put("null");
    switch (Show(i)) {
    case TShow::Number:
      if (IsFinite(record, i) && !(Options().Int64AsString && Kind(i) == TStorageKind::Int64))
        return PutFixed(record, i);
      return PutQuotedFixed(record, i); // nan, inf or digits: nothing in it to escape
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
  void ValueOpen() { FOut.Put('"'); }
  void ValueClose() { FOut.Put('"'); }
  void TextPiece(std::string_view text, bool last) {
    FPending.append(text);
    const std::size_t open = last ? 0 : OpenUtf8Tail(FPending);
    const std::string_view closed = std::string_view(FPending).substr(0, FPending.size() - open);
    FOut.Commit(WriteJsonEscaped(FOut.Room(JsonEscapedRoom(closed.size())), closed));
    FPending.erase(0, closed.size());
  }
  void RecordEnd() {
    FOut.Put(SeveralFiles() ? "}}" : "}");
    if (FLines) FOut.Put('\n');
  }
  void Footer() {
    if (!FLines) FOut.Put(FFirst ? "]\n" : "\n]\n");
  }

  // What comes before each value, for the file being read, and before the record.
  void Names(const std::vector<std::string>& names) {
    FKeys.clear();
    for (std::size_t c = 0; c < names.size(); ++c) FKeys.push_back((c ? ", " : "") + JsonQuote(names[c]) + ": ");
    FRecordStart = SeveralFiles() ? "{\"file\": " + JsonQuote(FileName()) + ", \"record\": {" : "{";
  }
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

  bool FLines;                    // JSON Lines
  std::vector<std::string> FKeys; // what comes before each column's value in a record
  std::string FRecordStart;       // what comes before a record's first value
  bool FFirst = true;             // no record written yet
  std::string FPending;           // UTF-8 of the value in pieces not yet escaped
};

// Hands read the sink of the format options name: the one switch over the formats.
template <class TRead> void WithSink(const TDumpOptions& options, std::ostream& out, TRead read) {
  switch (options.Format) {
  case TDumpFormat::Csv: {
    TCsvSink sink(out, options);
    return read(sink);
  }
  case TDumpFormat::Tsv: {
    TTsvSink sink(out, options);
    return read(sink);
  }
  case TDumpFormat::Json:
  case TDumpFormat::Jsonl: {
    TJsonSink sink(out, options);
    return read(sink);
  }
  }
}

// Reads each source into sink in turn (read(i) reads source i into it), then ends the dump; a salvaged failure
// ends it as TDumpSink::Salvaged says.
template <class TSink, class TReadSource>
void DumpSources(TSink& sink, const std::vector<std::string_view>& names, TReadSource read) {
  sink.Files(names.size());
  try {
    for (std::size_t i = 0; i < names.size(); ++i) {
      sink.BeginFile(names[i]);
      try {
        read(i);
      } catch (const TPlatformError& e) {
        if (!sink.Salvage() || !sink.RecordsBegun()) throw;
        sink.Salvaged(e);
      }
    }
  } catch (const TLimitReached&) {
  }
  sink.Finish();
}

} // namespace

std::optional<std::string> CheckDumpOptions(const TDumpOptions& options) {
  const bool json = options.Format == TDumpFormat::Json || options.Format == TDumpFormat::Jsonl;
  if (json && options.Null) return "--null applies to --format csv and tsv only";
  if (json && !options.Header) return "--no-header applies to --format csv and tsv only";
  if (!json && options.Int64AsString) return "--int64-as-string applies to --format json and jsonl only";
  if (options.Null) {
    const std::string_view refused = options.Format == TDumpFormat::Csv ? std::string_view(",\"\r\n", 4) : "\t\r\n";
    if (options.Null->find_first_of(refused) != std::string::npos)
      return options.Format == TDumpFormat::Csv ? "the --null text cannot hold a comma, a quote or a line end in CSV"
                                                : "the --null text cannot hold a tab or a line end in TSV";
  }
  for (std::size_t i = 0; i < options.Columns.size(); ++i) {
    if (options.Columns[i].empty()) return "--columns names an empty field name";
    for (std::size_t j = 0; j < i; ++j)
      if (options.Columns[j] == options.Columns[i]) return "--columns names \"" + options.Columns[i] + "\" twice";
  }
  return std::nullopt;
}

void DumpPacket(TStream& in, std::string_view name, const TDumpOptions& options, std::ostream& out) {
  WithSink(options, out, [&](auto& sink) {
    DumpSources(sink, {name}, [&](std::size_t) {
      TPacketSource packet(in, name, true);
      ReadPacket(packet.Stream(), name, sink);
    });
  });
}

void Dump(const std::vector<std::string>& files, const TDumpOptions& options, std::ostream& out) {
  const std::vector<std::string_view> names(files.begin(), files.end());
  WithSink(options, out,
           [&](auto& sink) { DumpSources(sink, names, [&](std::size_t i) { ReadDataFile(files[i], sink); }); });
}

CLI::App* AddDumpCommand(CLI::App& app, TDumpCommand& command) {
  TDumpOptions& options = command.Options;
  CLI::App* dump = app.add_subcommand("dump", "Print data files' records.");
  dump->footer("Example: qv3 dump --format jsonl --columns ID,Name --limit 10 Pump-1.qv3\n"
               "         qv3 dump --null NULL --no-header A.QV3 B.QV3 > rows.csv");
  dump->add_option("FILE", command.Files,
                   "data files, dumped one after the other as one output; - reads standard "
                   "input")
      ->required();
  std::string names;
  for (const auto& [name, format] : DumpFormats) names += (names.empty() ? "" : ", ") + std::string(name);
  dump->add_option_function<std::string>(
          "--format",
          [&options](const std::string& name) {
            for (const auto& [formatName, format] : DumpFormats)
              if (formatName == name) options.Format = format;
          },
          "csv (RFC 4180, the default), tsv, json (one array) or jsonl (JSON Lines: an object a line)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(
          std::vector<std::string>({std::string(DumpFormats[0].first), std::string(DumpFormats[1].first),
                                    std::string(DumpFormats[2].first), std::string(DumpFormats[3].first)})));
  dump->add_option_function<std::string>(
          "--columns",
          [&options](const std::string& names) {
            options.Columns.clear();
            for (std::size_t at = 0;;) {
              const std::size_t comma = names.find(',', at);
              options.Columns.push_back(names.substr(at, comma - at));
              if (comma == std::string::npos) break;
              at = comma + 1;
            }
          },
          "show these fields only, in this order, by name (a name no field has is an error)")
      ->type_name("A,B,...");
  dump->add_option("--offset", options.Offset, "pass over the first N records (of all files together)")->type_name("N");
  dump->add_option_function<std::uint64_t>(
          "--limit", [&options](const std::uint64_t& n) { options.Limit = n; },
          "show at most N records, then read no further")
      ->type_name("N");
  dump->add_option_function<std::string>(
          "--null", [&options](const std::string& text) { options.Null = text; },
          "csv and tsv: write TEXT for a null (default: nothing in csv, \\N in tsv)")
      ->type_name("TEXT");
  dump->add_flag_callback(
      "--no-header", [&options] { options.Header = false; }, "csv and tsv: no line of field names");
  dump->add_flag("--int64-as-string", options.Int64AsString,
                 "json and jsonl: write 64-bit integers as strings, for readers that hold numbers as doubles");
  dump->add_flag("--salvage", options.Salvage,
                 "on a file damaged inside its records, show the records before the damaged one, then fail naming "
                 "it and the byte offset");
  return dump;
}

int RunDump(const TDumpCommand& command, std::ostream& out, std::ostream& err) {
  if (const std::optional<std::string> wrong = CheckDumpOptions(command.Options)) {
    err << "qv3: " << *wrong << "\nTry 'qv3 dump --help' for more information.\n";
    return ExitError;
  }
  std::size_t standardInput = 0;
  for (const std::string& file : command.Files) standardInput += file == "-";
  if (standardInput > 1) {
    err << "qv3: standard input (-) can be dumped once only\n";
    return ExitError;
  }
#ifdef _WIN32
  // The formats' bytes, line ends included, as they are: stdio's text mode would add a CR before each LF of a dump
  // to a file or a pipe (a console is written through its own stream buffer).
  out.flush();
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  try {
    Dump(command.Files, command.Options, out);
  } catch (const TOutputLost&) {
    throw;
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
  return 0;
}

} // namespace qv3
