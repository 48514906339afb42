#include "cli/Qv3Cli.h"

#include "app/MainF.h"
#include "cli/Json.h"
#include "cli/UpdateCommand.h"
#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/ClientDataSet.h"
#include "platform/Errors.h"
#include "platform/SafeFile.h"
#include "platform/SysUtils.h"
#include "qv3/Version.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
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

std::string ShortString(std::uint8_t length, const char* chars, std::size_t places) {
  return std::string(chars, std::min<std::size_t>(length, places));
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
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

void Info(const std::string& file, std::ostream& out) {
  TClientDataSet ds;
  LoadDataSetMaybeCompressed(ds, Utf8ToPath(file));
  const TVariant header = ds.GetOptionalParam(HeaderParamName);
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
  out << "Fields (" << ds.FieldDefs().Count() << "):\n";
  for (std::size_t i = 0; i < ds.FieldDefs().Count(); ++i) {
    const TFieldDef& def = ds.FieldDefs()[i];
    out << "  " << def.Name << "  " << FieldTypeName(def.DataType);
    if (def.Size) out << "  size " << def.Size;
    if (def.Precision) out << "  precision " << def.Precision;
    if (def.Required()) out << "  required";
    out << '\n';
  }
  out << "Records: " << ds.RecordCount() << '\n';
  const std::vector<std::string> params = OptionalParamNames(ds);
  out << "Parameters (" << params.size() << "):\n";
  for (const std::string& name : params)
    out << "  " << name << "  " << DescribeValue(ds.GetOptionalParam(name)) << '\n';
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

std::string CsvQuote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string FieldText(const TField& field) { return IsBinary(field) ? Hex(field.RawBytes()) : field.AsString(); }

void Dump(const std::string& file, const std::string& format, std::ostream& out) {
  TClientDataSet ds;
  LoadDataSetMaybeCompressed(ds, Utf8ToPath(file));
  const std::size_t n = ds.Fields().Count();
  if (format == "csv") {
    for (std::size_t i = 0; i < n; ++i) out << (i ? "," : "") << CsvQuote(ds.Fields()[i]->FieldName());
    out << "\r\n";
    // A field without value is left empty; empty text is "".
    for (ds.First(); !ds.Eof() && out; ds.Next()) {
      for (std::size_t i = 0; i < n; ++i) {
        const TField& field = *ds.Fields()[i];
        if (i) out << ',';
        if (field.IsNull()) continue;
        out << (IsNumeric(field) ? field.AsString() : CsvQuote(FieldText(field)));
      }
      out << "\r\n";
    }
    return;
  }
  out << "[";
  bool firstRecord = true;
  for (ds.First(); !ds.Eof() && out; ds.Next()) {
    out << (firstRecord ? "\n  {" : ",\n  {");
    firstRecord = false;
    for (std::size_t i = 0; i < n; ++i) {
      const TField& field = *ds.Fields()[i];
      out << (i ? ", " : "") << JsonQuote(field.FieldName()) << ": ";
      if (field.IsNull())
        out << "null";
      else if (field.StorageKind() == TStorageKind::Boolean)
        out << (field.AsBoolean() ? "true" : "false");
      else if (IsNumeric(field) && std::isfinite(field.AsFloat()))
        out << field.AsString();
      else
        out << JsonQuote(FieldText(field));
    }
    out << "}";
  }
  out << (firstRecord ? "]\n" : "\n]\n");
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
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }
}

} // namespace

} // namespace qv3
