/*
 * Reads a data file through a sink and prints a summary of it, as text or as one JSON object. The
 * reader drives TInfoSink by callbacks; the sink keeps definitions and descriptions of parameters,
 * but of the records only a count. ReadInfo then takes the header out of the finished sink, and
 * Info and InfoJson format the resulting TInfo in memory before they touch the output stream.
 * RunInfo repeats this for each file and turns an exception into an error status, so that one bad
 * file does not stop the others. AddInfoCommand ties the options to the TInfoCommand that RunInfo
 * reads, so the command line has to be parsed in between.
 */
#include "cli/InfoCommand.h"

#include "cli/DataFileInput.h"
#include "cli/DumpCommand.h"
#include "cli/ExitCodes.h"
#include "cli/Json.h"
#include "dataset/QVHeaderU.h"
#include "platform/packet/PacketReader.h"
#include "platform/runtime/SysUtils.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace qv3 {

using namespace plat;

namespace {

// The length byte comes from the file and may claim more than the field holds, so it is capped at
// places: a length of 200 with 25 places gives 25 characters.
std::string ShortString(std::uint8_t length, const char* chars, std::size_t places) {
  return std::string(chars, std::min<std::size_t>(length, places));
}

std::string DescribeValue(const TVariant& v) {
  if (v.IsEmpty()) return "unassigned";
  if (v.IsNull()) return "null";
  // An array is described by its count and bounds, not its contents: 12 elements from 0 read
  // "array of 12 elements [0..11]".
  if (v.IsArray()) {
    const TVarArray& a = v.ArrayRef();
    std::string text = "array of " + std::to_string(a.Count()) + " elements [" + std::to_string(a.LowBound()) + ".." +
                       std::to_string(a.HighBound()) + "]";
    // The mask strips the array flag and leaves the element type. Only byte arrays of at most 32
    // elements are also shown in hex, which keeps the line short.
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
  // Position 10 is the one just after "2024-08-28". A text of the date alone has 10 characters and
  // is left as it is.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  return text;
}

// How much of a value in pieces info shows.
constexpr std::size_t ShownBytes = 32;

// What info shows: the definitions and parameters as they come, the records counted and let go. A parameter is
// kept as its description only; of one in pieces, its size and first bytes.
class TInfoSink final : public TStreamingSink {
public:
  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    TStreamingSink::Definitions(defs, layout);
    Defs.Assign(defs);
  }
  void Parameter(TOptionalParam& param) override {
    // The header is itself a parameter, so Header is offered each one here; ReadInfo asks it for
    // the value afterwards.
    Header.Take(param);
    Params.push_back({param.Name, DescribeValue(param.Value)});
  }
  void ValueBegin(const TLargeValue& value) override {
    // A value without a Param does not belong to a parameter. The flag makes ValuePiece and
    // ValueEnd pass over it, since they are not told whose value they handle.
    FParam = value.Param != nullptr;
    if (!FParam) return;
    FHeaderPieces = Header.Begin(value);
    std::string text;
    // The high bound is the low bound plus the count less one, so a low bound of 1 and a count of
    // 100 give [1..100].
    if (value.Type & varArray)
      text = "array of " + std::to_string(value.Count) + " elements [" + std::to_string(value.LowBound) + ".." +
             std::to_string(static_cast<std::int64_t>(value.LowBound) + value.Count - 1) + "], ";
    else
      text = value.Type == varOleStr ? "wide text of " + std::to_string(value.Count) + " characters, " : "text, ";
    // The description is left open at its end; ValueEnd completes it through Params.back(), so no
    // other parameter may be added before then.
    Params.push_back({value.Param->Name, text + std::to_string(value.Bytes) + " bytes, first bytes "});
    FFirst.clear();
  }
  void ValuePiece(const std::byte* data, std::size_t size) override {
    if (!FParam) return;
    if (FHeaderPieces) Header.Piece(data, size);
    // FFirst never grows past ShownBytes, so the subtraction cannot wrap below zero. Of two pieces
    // of 20 bytes the first gives 20, the second 12, and later ones nothing.
    FFirst.append(reinterpret_cast<const char*>(data), std::min(size, ShownBytes - FFirst.size()));
  }
  void ValueEnd() override {
    if (!FParam) return;
    if (FHeaderPieces) Header.End();
    Params.back().second += Hex(FFirst);
    FParam = FHeaderPieces = false;
  }
  void Record(std::byte* record, std::uint64_t) override {
    // Deleted records are still delivered here, but they are left out of the count.
    if (TRecordLayout::Status(record) != rsDeleted) ++Records;
  }

  TFieldDefs Defs;
  THeaderParam Header;
  std::vector<std::pair<std::string, std::string>> Params; // name, description
  std::uint64_t Records = 0;

private:
  bool FParam = false;
  bool FHeaderPieces = false;
  std::string FFirst;
};

// What info shows of a file, read whole before anything is written.
struct TInfo {
  TInfoSink Sink;
  bool Compressed = false;
  bool HasHeader = false; // a header of the size of one, valid or not
  bool Valid = false;
  std::int32_t Version = 0;
  TQVHeader Header{};
};

void ReadInfo(const std::string& file, TInfo& info) {
  info.Compressed = ReadDataFile(file, info.Sink);
  const TVariant& header = info.Sink.Header.Value();
  CheckHeaderSavedAt(header, file);
  info.Valid = ReadHeaderFromVariant(header, info.Version);
  // The array test has to come first, because ArrayRef is meant for arrays only. A longer array
  // passes too; its extra bytes are ignored. Validity is judged separately, so a header with a
  // wrong signature can still be shown.
  info.HasHeader = VarIsArray(header) && header.ArrayRef().Data().size() >= static_cast<std::size_t>(HeaderSize);
  if (info.HasHeader) std::memcpy(&info.Header, header.ArrayRef().Data().data(), sizeof info.Header);
}

// ", \"key\": " and the JSON of value.
void AppendKey(std::string& out, std::string_view key) {
  // The comma comes first, so the object must already hold a member; the first key of each object
  // is therefore written out by hand.
  out += ", ";
  AppendJsonQuoted(out, key);
  out += ": ";
}

} // namespace

void Info(const std::string& file, std::ostream& out) {
  TInfo info;
  ReadInfo(file, info);
  const TInfoSink& ds = info.Sink;
  std::ostringstream text;
  text << "File: " << file << '\n';
  text << "Compressed: " << (info.Compressed ? "yes" : "no") << '\n';
  if (!info.HasHeader) {
    text << "Header: none\n";
  } else {
    const TQVHeader& h = info.Header;
    // A wrong signature is quoted as found, and the other header fields are still listed after it.
    text << "Header: "
         << (info.Valid ? "valid signature"
                        : "invalid signature \"" + ShortString(h.SignatureLength, h.Signature, 25) + "\"")
         << '\n';
    text << "Version: " << info.Version << '\n';
    // The date is tested before it is converted, so IsoDateTime sees only values that
    // HasValidSavedAt accepts.
    text << "Saved at: " << (HasValidSavedAt(h) ? IsoDateTime(h.SavedAt) : std::string("(not a date)"))
         << " (local time)\n";
    text << "Maker: " << ShortString(h.MakerLength, h.Maker, 80) << '\n';
  }
  text << "Fields (" << ds.Defs.Count() << "):\n";
  for (std::size_t i = 0; i < ds.Defs.Count(); ++i) {
    const TFieldDef& def = ds.Defs[i];
    text << "  " << def.Name << "  " << FieldTypeName(def.DataType);
    // A size or precision of zero is left out here, whereas the JSON form writes both for every
    // field.
    if (def.Size) text << "  size " << def.Size;
    if (def.Precision) text << "  precision " << def.Precision;
    if (def.Required()) text << "  required";
    text << '\n';
  }
  text << "Records: " << ds.Records << '\n';
  text << "Parameters (" << ds.Params.size() << "):\n";
  for (const auto& [name, description] : ds.Params) text << "  " << name << "  " << description << '\n';
  out << text.str();
}

void InfoJson(const std::string& file, std::ostream& out) {
  TInfo info;
  ReadInfo(file, info);
  const TInfoSink& ds = info.Sink;
  std::string json = "{\"file\": ";
  AppendJsonQuoted(json, file);
  json += info.Compressed ? ", \"compressed\": true" : ", \"compressed\": false";
  AppendKey(json, "header");
  // A missing header becomes null, while one with a bad signature stays an object with "valid":
  // false, so a script can tell the two apart.
  if (!info.HasHeader) {
    json += "null";
  } else {
    const TQVHeader& h = info.Header;
    json += info.Valid ? "{\"valid\": true" : "{\"valid\": false";
    AppendKey(json, "signature");
    AppendJsonQuoted(json, ShortString(h.SignatureLength, h.Signature, 25));
    AppendKey(json, "version");
    json += std::to_string(info.Version);
    AppendKey(json, "savedAt");
    if (HasValidSavedAt(h))
      AppendJsonQuoted(json, IsoDateTime(h.SavedAt));
    else
      json += "null";
    AppendKey(json, "maker");
    AppendJsonQuoted(json, ShortString(h.MakerLength, h.Maker, 80));
    json += '}';
  }
  json += ", \"fields\": [";
  for (std::size_t i = 0; i < ds.Defs.Count(); ++i) {
    const TFieldDef& def = ds.Defs[i];
    // The comma goes before every element but the first, so an empty list comes out as [].
    json += i ? ", {\"name\": " : "{\"name\": ";
    AppendJsonQuoted(json, def.Name);
    AppendKey(json, "type");
    AppendJsonQuoted(json, FieldTypeName(def.DataType));
    json += ", \"size\": " + std::to_string(def.Size) + ", \"precision\": " + std::to_string(def.Precision) +
            ", \"required\": " + (def.Required() ? "true" : "false") + "}";
  }
  json += "], \"records\": " + std::to_string(ds.Records) + ", \"parameters\": [";
  for (std::size_t i = 0; i < ds.Params.size(); ++i) {
    json += i ? ", {\"name\": " : "{\"name\": ";
    AppendJsonQuoted(json, ds.Params[i].first);
    AppendKey(json, "description");
    AppendJsonQuoted(json, ds.Params[i].second);
    json += '}';
  }
  // This is the only raw line feed in the text: those inside names or descriptions are escaped by
  // AppendJsonQuoted, which keeps one object to a line.
  json += "]}\n";
  out << json;
}

// The options hold references to command, so it must outlive the parsing of app. The returned
// subcommand belongs to app.
CLI::App* AddInfoCommand(CLI::App& app, TInfoCommand& command) {
  CLI::App* info = app.add_subcommand(
      "info", "Show data files' headers, fields, record counts, parameters and whether they are compressed.");
  info->footer("Example: qv3 info --format json Pump-1.qv3 | jq '.fields[].name'");
  info->add_option("FILE", command.Files, "data files; - reads standard input")->required();
  // The callback runs only when the option is given; otherwise Json keeps its default of false,
  // which means text.
  info->add_option_function<std::string>(
          "--format", [&command](const std::string& name) { command.Json = name == "json"; },
          "text (the default) or json (an object a line, one for each file)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"text", "json"}));
  return info;
}

int RunInfo(const TInfoCommand& command, std::ostream& out, std::ostream& err) {
  int status = 0;
  bool shown = false;
  for (const std::string& file : command.Files) {
    // Each file gets a buffer of its own, so a failure halfway leaves nothing of that file on out.
    std::ostringstream one;
    try {
      if (command.Json)
        InfoJson(file, one);
      else
        Info(file, one);
    } catch (const std::exception& e) {
      err << "qv3: " << e.what() << '\n' << std::flush;
      // The status stays at ExitError once set, even when later files succeed.
      status = ExitError;
      continue;
    }
    // The blank line depends on what was shown, not on the position in the list: if the first of
    // three files fails, none precedes the second and one precedes the third.
    if (shown && !command.Json) out << '\n';
    out << one.str() << std::flush;
    shown = true;
    // Tested after the flush, so that a failure held back by buffering shows up now. It stands
    // outside the try block, so losing the output ends the run and is not reported as a fault of
    // this file.
    if (!out) throw TOutputLost{};
  }
  return status;
}

} // namespace qv3
