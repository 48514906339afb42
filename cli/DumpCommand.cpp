#include "cli/DumpCommand.h"

#include "cli/DataFileInput.h"
#include "cli/Json.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/ClientDataSet.h"
#include "platform/PacketReader.h"
#include "platform/Utf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace qv3 {

using namespace plat;

namespace {

// Binary data is shown as hex.
bool IsBinary(const TField& field) { return field.StorageKind() == TStorageKind::Bytes && !field.IsTextType(); }

bool IsNumeric(const TField& field) {
  switch (field.StorageKind()) {
  case TStorageKind::Bytes:
  case TStorageKind::WideBytes:
  case TStorageKind::Boolean:
    return false;
  default:
    return field.DataType() != TFieldType::ftDate && field.DataType() != TFieldType::ftTime &&
           field.DataType() != TFieldType::ftDateTime && field.DataType() != TFieldType::ftTimeStamp;
  }
}

void AppendCsvQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t start = 0;;) {
    const std::size_t quote = text.find('"', start);
    if (quote == std::string_view::npos) {
      out.append(text.substr(start));
      break;
    }
    out.append(text.substr(start, quote + 1 - start));
    out += '"'; // doubled
    start = quote + 1;
  }
  out += '"';
}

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
  void Piece(std::string_view piece, std::string& out) {
    switch (FKind) {
    case TKind::Hex:
      out += Hex(piece);
      return;
    case TKind::CsvBytes:
      return AppendCsvBody(out, piece);
    case TKind::CsvWide:
      return AppendCsvBody(out, WidePiece(piece, false));
    case TKind::JsonBytes:
      return AppendJson(out, piece, false);
    case TKind::JsonWide:
      return AppendJson(out, WidePiece(piece, false), false);
    }
  }
  void End(std::string& out) {
    if (FKind == TKind::CsvWide) AppendCsvBody(out, WidePiece({}, true));
    if (FKind == TKind::JsonWide) AppendJson(out, WidePiece({}, true), true);
    if (FKind == TKind::JsonBytes) AppendJson(out, {}, true);
  }

private:
  static void AppendCsvBody(std::string& out, std::string_view text) {
    std::string quoted;
    AppendCsvQuoted(quoted, text);
    out.append(quoted, 1, quoted.size() - 2);
  }
  // UTF-8 of the UTF-16 code units completed so far; a high surrogate at the end waits for its partner.
  std::string WidePiece(std::string_view piece, bool last) {
    FWide.append(piece);
    std::size_t units = FWide.size() / 2;
    if (!last && units) {
      char16_t lastUnit;
      std::memcpy(&lastUnit, FWide.data() + (units - 1) * 2, 2);
      if (lastUnit >= 0xD800 && lastUnit <= 0xDBFF) --units;
    }
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), FWide.data(), units * 2);
    FWide.erase(0, units * 2);
    return Utf16ToUtf8(text);
  }
  void AppendJson(std::string& out, std::string_view piece, bool last) {
    FUtf8.append(piece);
    const std::size_t open = last ? 0 : OpenUtf8Tail(FUtf8);
    const std::string quoted = JsonQuote(FUtf8.substr(0, FUtf8.size() - open));
    out.append(quoted, 1, quoted.size() - 2);
    FUtf8.erase(0, FUtf8.size() - open);
  }

  TKind FKind = TKind::Hex;
  std::string FWide; // bytes of UTF-16 not yet decoded
  std::string FUtf8; // UTF-8 not yet escaped
};

// What dump shows, written as each record arrives: the record is put before the fields of a dataset opened on
// the file's definitions, which format it as they format any record.
class TDumpSink final : public TStreamingSink {
public:
  TDumpSink(bool json, std::ostream& out) : FJson(json), FOut(out) {}

  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    TStreamingSink::Definitions(defs, layout);
    FData = TDSDataPtr(new TDSData(defs));
    // The one record the view shows: each record read is put in its place.
    FRecord = FData->NewRecord();
    FData->AppendLoadedRecord(FRecord);
    FView.OpenOnData(FData);
    const std::size_t n = FView.Fields().Count();
    if (FJson) {
      for (std::size_t i = 0; i < n; ++i) FJsonNames.push_back(JsonQuote(FView.Fields()[i]->FieldName()) + ": ");
      FText += '[';
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i) FText += ',';
      AppendCsvQuoted(FText, FView.Fields()[i]->FieldName());
    }
    FText += "\r\n";
  }
  std::byte* RecordRoom() override {
    FValues.Reset();
    FNext = 0;
    return FRecord;
  }
  std::byte* ValueRoom(std::size_t size) override { return FValues.Allocate(size); }
  void Record(std::byte* record, std::uint64_t) override {
    if (TRecordLayout::Status(record) == rsDeleted) return;
    FView.First(); // the one record, just filled in
    Fields(FNext, FView.Fields().Count());
    FText += FJson ? "}" : "\r\n";
    if (FText.size() >= FlushSize) Flush();
  }

  // A value in pieces: the fields before it now, then the value as it comes.
  void ValueBegin(const TLargeValue& value) override {
    FInValue = value.Record && TRecordLayout::Status(value.Record) != rsDeleted;
    if (!FInValue) return;
    FView.First();
    Fields(FNext, value.Field);
    const TField& field = *FView.Fields()[value.Field];
    FNext = value.Field + 1;
    Separate(value.Field);
    FText += '"';
    const bool wide = field.StorageKind() == TStorageKind::WideBytes;
    using TKind = TPieceFormat::TKind;
    FPieces.Begin(IsBinary(field) ? TKind::Hex
                  : FJson         ? (wide ? TKind::JsonWide : TKind::JsonBytes)
                                  : (wide ? TKind::CsvWide : TKind::CsvBytes));
  }
  void ValuePiece(const std::byte* data, std::size_t size) override {
    if (!FInValue) return;
    FPieces.Piece(std::string_view(reinterpret_cast<const char*>(data), size), FText);
    if (FText.size() >= FlushSize) Flush();
  }
  void ValueEnd() override {
    if (!FInValue) return;
    FPieces.End(FText);
    FText += '"';
    FInValue = false;
  }
  void End(std::uint64_t) override {
    if (FJson) FText += FFirst ? "]\n" : "\n]\n";
    Flush();
  }

private:
  static constexpr std::size_t FlushSize = 64u << 10;

  void Flush() {
    FOut.write(FText.data(), static_cast<std::streamsize>(FText.size()));
    FText.clear();
    if (!FOut) throw TOutputLost{}; // the rest would be lost too
  }
  void AppendQuotedHex(std::string_view bytes) {
    FText += '"';
    AppendHex(FText, bytes);
    FText += '"';
  }
  // What comes before field i of a record: the record's opening for the first field, a separator otherwise.
  void Separate(std::size_t i) {
    if (FJson) {
      if (i == 0) {
        FText += FFirst ? "\n  {" : ",\n  {";
        FFirst = false;
      } else {
        FText += ", ";
      }
      FText += FJsonNames[i];
    } else if (i) {
      FText += ',';
    }
  }
  // Fields from to to of the record in the view. CSV: a field without value is left empty; empty text is "".
  void Fields(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const TField& field = *FView.Fields()[i];
      Separate(i);
      if (FJson) {
        if (field.IsNull())
          FText += "null";
        else if (field.StorageKind() == TStorageKind::Boolean)
          FText += field.AsBoolean() ? "true" : "false";
        else if (IsNumeric(field) && std::isfinite(field.AsFloat()))
          FText += field.AsString();
        else if (IsBinary(field))
          AppendQuotedHex(field.RawBytes());
        else if (field.StorageKind() == TStorageKind::Bytes)
          AppendJsonQuoted(FText, field.RawBytes());
        else
          AppendJsonQuoted(FText, field.AsString());
        continue;
      }
      if (field.IsNull()) continue;
      if (IsNumeric(field))
        FText += field.AsString();
      else if (IsBinary(field))
        AppendQuotedHex(field.RawBytes()); // nothing in it to double
      else if (field.StorageKind() == TStorageKind::Bytes)
        AppendCsvQuoted(FText, field.RawBytes());
      else
        AppendCsvQuoted(FText, field.AsString());
    }
  }

  bool FJson;
  std::ostream& FOut;
  std::string FText; // written out in pieces of about FlushSize
  std::vector<std::string> FJsonNames;
  std::byte* FRecord = nullptr; // the record being read, in FData
  TValueScratch FValues;
  TDSDataPtr FData;
  TClientDataSet FView;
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
