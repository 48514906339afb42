#include "cli/DumpCommand.h"

#include "cli/DataFileInput.h"
#include "cli/Json.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/ClientDataSet.h"
#include "platform/PacketReader.h"

#include <cmath>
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

std::string FieldText(const TField& field) { return IsBinary(field) ? Hex(field.RawBytes()) : field.AsString(); }

// What dump shows, written as each record arrives: the record is put before the fields of a dataset opened on
// the file's definitions, which format it as they format any record.
class TDumpSink final : public TPacketSink {
public:
  TDumpSink(bool json, std::ostream& out) : FJson(json), FOut(out) {}

  void Definitions(const TFieldDefs& defs, const TRecordLayout&) override {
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
  void Parameter(TOptionalParam&) override {}
  std::byte* RecordRoom() override {
    FValues.Reset();
    return FRecord;
  }
  std::byte* ValueRoom(std::size_t size) override { return FValues.Allocate(size); }
  void Record(std::byte* record, std::uint64_t) override {
    if (TRecordLayout::Status(record) == rsDeleted) return;
    FView.First(); // the one record, just filled in
    FJson ? Json() : Csv();
    if (FText.size() >= FlushSize) Flush();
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
  // A field without value is left empty; empty text is "".
  void Csv() {
    const std::size_t n = FView.Fields().Count();
    for (std::size_t i = 0; i < n; ++i) {
      const TField& field = *FView.Fields()[i];
      if (i) FText += ',';
      if (field.IsNull()) continue;
      if (IsNumeric(field))
        FText += field.AsString();
      else if (IsBinary(field))
        AppendCsvQuoted(FText, Hex(field.RawBytes()));
      else if (field.StorageKind() == TStorageKind::Bytes)
        AppendCsvQuoted(FText, field.RawBytes());
      else
        AppendCsvQuoted(FText, field.AsString());
    }
    FText += "\r\n";
  }
  void Json() {
    FText += FFirst ? "\n  {" : ",\n  {";
    FFirst = false;
    const std::size_t n = FView.Fields().Count();
    for (std::size_t i = 0; i < n; ++i) {
      const TField& field = *FView.Fields()[i];
      if (i) FText += ", ";
      FText += FJsonNames[i];
      if (field.IsNull())
        FText += "null";
      else if (field.StorageKind() == TStorageKind::Boolean)
        FText += field.AsBoolean() ? "true" : "false";
      else if (IsNumeric(field) && std::isfinite(field.AsFloat()))
        FText += field.AsString();
      else
        FText += JsonQuote(FieldText(field));
    }
    FText += '}';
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
