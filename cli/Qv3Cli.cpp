#include "cli/Qv3Cli.h"

#include "app/MainF.h"
#include "cli/Json.h"
#include "cli/UpdateCommand.h"
#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/ClientDataSet.h"
#include "platform/Errors.h"
#include "platform/PacketReader.h"
#include "platform/SafeFile.h"
#include "platform/SysUtils.h"
#include "qv3/Version.h"

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace qv3 {

namespace {

using namespace plat;

constexpr const char* Version = QV3_VERSION;

// Standard input as a stream, in binary mode.
class TStdInStream final : public TStream {
public:
  TStdInStream() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
  }
  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t got = std::fread(buffer, 1, count, stdin);
    if (got < count && std::ferror(stdin)) FileError("Cannot read", "standard input", errno);
    return got;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { StreamError("Standard input cannot seek"); }
};

std::string ShortString(std::uint8_t length, const char* chars, std::size_t places) {
  return std::string(chars, std::min<std::size_t>(length, places));
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *p++ = digits[b >> 4];
    *p++ = digits[b & 15];
  }
  return out;
}

std::string DescribeValue(const TVariant& v) {
  if (v.IsEmpty()) return "unassigned";
  if (v.IsNull()) return "null";
  if (v.IsArray()) {
    const TVarArray& a = v.ArrayRef();
    std::string text = "array of " + std::to_string(a.Count()) + " elements [" + std::to_string(a.LowBound()) + ".." +
                       std::to_string(a.HighBound()) + "]";
    if ((v.VarType() & varTypeMask) == varByte && a.Count() <= 32)
      text += " " + Hex(std::string_view(reinterpret_cast<const char*>(a.Data().data()), a.Data().size()));
    return text;
  }
  if (v.IsText()) return "\"" + v.ToString() + "\"";
  return v.ToString();
}

// ISO 8601 form, "2024-08-28T12:00:00".
std::string IsoDateTime(double oleDate) {
  std::string text = DateTimeToIsoString(oleDate);
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  return text;
}

// The packet of FILE, or of standard input for "-"; compressed or not. Needs no seeking and keeps nothing but
// what the sink keeps, so that memory does not grow with the file.
void ReadDataFile(const std::string& file, TPacketSink& sink) {
  if (file == "-") {
    TStdInStream in;
    TPacketSource packet(in, "standard input", true);
    ReadPacket(packet.Stream(), "standard input", sink);
    return;
  }
  TFileStream in(Utf8ToPath(file), TFileMode::fmOpenRead);
  TPacketSource packet(in, file, true);
  ReadPacket(packet.Stream(), file, sink);
}

// What info shows: the definitions and parameters as they come, the records counted and let go.
class TInfoSink final : public TPacketSink {
public:
  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    Defs.Assign(defs);
    FRecord.assign((layout.RecordSize + 7) / 8, 0);
  }
  void Parameter(TOptionalParam& param) override { Params.push_back(std::move(param)); }
  std::byte* RecordRoom() override {
    FValues.Reset();
    return reinterpret_cast<std::byte*>(FRecord.data());
  }
  std::byte* ValueRoom(std::size_t size) override { return FValues.Allocate(size); }
  void Record(std::byte* record, std::uint64_t) override {
    if (TRecordLayout::Status(record) != rsDeleted) ++Records;
  }

  TFieldDefs Defs;
  std::vector<TOptionalParam> Params;
  std::uint64_t Records = 0;

private:
  std::vector<std::uint64_t> FRecord;
  TValueScratch FValues;
};

void Info(const std::string& file, std::ostream& out) {
  TInfoSink ds;
  ReadDataFile(file, ds);
  TVariant header;
  for (const TOptionalParam& p : ds.Params)
    if (SameText(p.Name, HeaderParamName)) header = p.Value;
  CheckHeaderSavedAt(header, file);
  out << "File: " << file << '\n';
  std::int32_t version = 0;
  const bool valid = ReadHeaderFromVariant(header, version);
  if (!VarIsArray(header) || header.ArrayRef().Data().size() < static_cast<std::size_t>(HeaderSize)) {
    out << "Header: none\n";
  } else {
    TQVHeader h;
    std::memcpy(&h, header.ArrayRef().Data().data(), sizeof h);
    out << "Header: "
        << (valid ? "valid signature" : "invalid signature \"" + ShortString(h.SignatureLength, h.Signature, 25) + "\"")
        << '\n';
    out << "Version: " << version << '\n';
    out << "Saved at: " << (HasValidSavedAt(h) ? IsoDateTime(h.SavedAt) : std::string("(not a date)"))
        << " (local time)\n";
    out << "Maker: " << ShortString(h.MakerLength, h.Maker, 80) << '\n';
  }
  out << "Fields (" << ds.Defs.Count() << "):\n";
  for (std::size_t i = 0; i < ds.Defs.Count(); ++i) {
    const TFieldDef& def = ds.Defs[i];
    out << "  " << def.Name << "  " << FieldTypeName(def.DataType);
    if (def.Size) out << "  size " << def.Size;
    if (def.Precision) out << "  precision " << def.Precision;
    if (def.Required()) out << "  required";
    out << '\n';
  }
  out << "Records: " << ds.Records << '\n';
  out << "Parameters (" << ds.Params.size() << "):\n";
  for (const TOptionalParam& p : ds.Params) out << "  " << p.Name << "  " << DescribeValue(p.Value) << '\n';
}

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

// Raised when standard output fails: the run ends, and the failure is reported once, as the run finishes.
struct TOutputLost {};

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

void Dump(const std::string& file, const std::string& format, std::ostream& out) {
  TDumpSink sink(format == "json", out);
  ReadDataFile(file, sink);
}

int RunCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const TQv3Seams& seams);

// Temporary files that could not be removed are named on the error stream of the run that left them, and make
// it fail.
class TCleanupReporting {
public:
  explicit TCleanupReporting(std::ostream& err) {
    const std::lock_guard lock(FMutex);
    FErr = &err;
    FFailures = 0;
    FPrevious = SetCleanupFailureReport(&Report);
  }
  ~TCleanupReporting() {
    SetCleanupFailureReport(FPrevious);
    const std::lock_guard lock(FMutex);
    FErr = nullptr;
  }
  TCleanupReporting(const TCleanupReporting&) = delete;
  TCleanupReporting& operator=(const TCleanupReporting&) = delete;

  int Failures() const {
    const std::lock_guard lock(FMutex);
    return FFailures;
  }

private:
  static void Report(const std::string& message) {
    const std::lock_guard lock(FMutex);
    ++FFailures;
    if (FErr) *FErr << "qv3: " << message << '\n' << std::flush;
  }
  static inline std::mutex FMutex;
  static inline std::ostream* FErr = nullptr;
  static inline int FFailures = 0;
  TCleanupFailureReport FPrevious = nullptr;
};

// Output that did not reach its destination is an error, as any failed write is: the status becomes ExitError.
int FinishOutput(int status, std::ostream& out, std::ostream& err) {
  errno = 0;
  if (out.good()) out.flush();
  if (out.good()) return status;
  const int error = errno;
  err << "qv3: cannot write the output" << (error ? ": " + std::generic_category().message(error) : std::string())
      << '\n';
  return ExitError;
}

} // namespace

void DumpPacket(TStream& in, std::string_view name, bool json, std::ostream& out) {
  TDumpSink sink(json, out);
  TPacketSource packet(in, name, true);
  ReadPacket(packet.Stream(), name, sink);
}

int RunQv3(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const TQv3Seams& seams) {
  TCleanupReporting cleanup(err);
  const int status = RunCommand(argc, argv, out, err, seams);
  return FinishOutput(cleanup.Failures() ? ExitError : status, out, err);
}

namespace {

int RunCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const TQv3Seams& seams) {
  CLI::App app{"Upgrades and inspects QV3 data files.", "qv3"};
  app.set_version_flag("--version", std::string("qv3 ") + Version);
  app.require_subcommand(1);
  app.footer("Examples:\n"
             "  qv3 update Pump.QV3                          writes Pump-1.qv3 beside it\n"
             "  qv3 update -r /archive --report run.jsonl    every *.QV3 below /archive\n"
             "  qv3 info Pump-1.qv3                          header, fields, records, parameters\n"
             "  qv3 dump --format json Pump-1.qv3            the records\n"
             "See 'qv3 update --help' for the batch's options.");

  TUpdateCommand updateCommand;
  updateCommand.AfterWrite = seams.AfterWrite;
  updateCommand.BatchStep = seams.BatchStep;
  CLI::App* update = AddUpdateCommand(app, updateCommand);

  std::string infoFile;
  CLI::App* info = app.add_subcommand("info", "Show a data file's header, fields, record count and parameters.");
  info->add_option("FILE", infoFile, "data file")->required();

  std::string dumpFile, format = "csv";
  CLI::App* dump = app.add_subcommand("dump", "Print a data file's records.");
  dump->add_option("FILE", dumpFile, "data file")->required();
  dump->add_option("--format", format, "csv or json")->check(CLI::IsMember({"csv", "json"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, out, err);
    return status == 0 ? 0 : ExitError;
  }

  try {
    if (*update) return RunUpdate(updateCommand, out, err);
    if (*info) Info(infoFile, out);
    if (*dump) Dump(dumpFile, format, out);
    return 0;
  } catch (const TOutputLost&) {
    return ExitError;
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
}

} // namespace

} // namespace qv3
