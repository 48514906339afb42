/*
 * Prints a summary of one data file: its header, field definitions, record count and parameters.
 * Info hands a TInfoSink to ReadDataFile, which fills it through callbacks while the file is read,
 * and only then writes the report from what the sink kept. A parameter arrives either whole,
 * through Parameter, or in pieces, through ValueBegin, ValuePiece and ValueEnd in that order; both
 * ways feed the header collector and add a line to Params. Records are counted without being
 * stored.
 */
#include "cli/InfoCommand.h"

#include "cli/DataFileInput.h"
#include "dataset/QVHeaderU.h"
#include "platform/packet/PacketReader.h"
#include "platform/runtime/SysUtils.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace qv3 {

using namespace plat;

namespace {

// The stored length is capped at the places the field has, so a length of 200 in a field of 25
// gives 25 characters.
std::string ShortString(std::uint8_t length, const char* chars, std::size_t places) {
  return std::string(chars, std::min<std::size_t>(length, places));
}

std::string DescribeValue(const TVariant& v) {
  if (v.IsEmpty()) return "unassigned";
  if (v.IsNull()) return "null";
  if (v.IsArray()) {
    const TVarArray& a = v.ArrayRef();
    std::string text = "array of " + std::to_string(a.Count()) + " elements [" + std::to_string(a.LowBound()) + ".." +
                       std::to_string(a.HighBound()) + "]";
    // The mask leaves the element type without its flags. Byte arrays of up to 32 elements are
    // also shown in hex; longer ones get only their count and bounds.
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
    Header.Take(param);
    Params.push_back({param.Name, DescribeValue(param.Value)});
  }
  void ValueBegin(const TLargeValue& value) override {
    // A value without a Param is not a parameter; the flag makes ValuePiece and ValueEnd pass over
    // it too.
    FParam = value.Param != nullptr;
    if (!FParam) return;
    FHeaderPieces = Header.Begin(value);
    std::string text;
    // The upper bound is worked out in 64 bits: a low bound of 1 and a count of 5 give [1..5].
    if (value.Type & varArray)
      text = "array of " + std::to_string(value.Count) + " elements [" + std::to_string(value.LowBound) + ".." +
             std::to_string(static_cast<std::int64_t>(value.LowBound) + value.Count - 1) + "], ";
    else
      text = value.Type == varOleStr ? "wide text of " + std::to_string(value.Count) + " characters, " : "text, ";
    // The description is left open here; ValueEnd appends the hex to the last entry of Params, so
    // nothing else may be added in between.
    Params.push_back({value.Param->Name, text + std::to_string(value.Bytes) + " bytes, first bytes "});
    FFirst.clear();
  }
  void ValuePiece(const std::byte* data, std::size_t size) override {
    if (!FParam) return;
    if (FHeaderPieces) Header.Piece(data, size);
    // FFirst never grows past ShownBytes, so the subtraction cannot wrap: two pieces of 20 bytes
    // add 20, then 12.
    FFirst.append(reinterpret_cast<const char*>(data), std::min(size, ShownBytes - FFirst.size()));
  }
  void ValueEnd() override {
    if (!FParam) return;
    if (FHeaderPieces) Header.End();
    Params.back().second += Hex(FFirst);
    FParam = FHeaderPieces = false;
  }
  void Record(std::byte* record, std::uint64_t) override {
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

} // namespace

void Info(const std::string& file, std::ostream& out) {
  TInfoSink ds;
  ReadDataFile(file, ds);
  const TVariant& header = ds.Header.Value();
  // Runs before the first output, so an exception from it or from the reading leaves out
  // untouched.
  CheckHeaderSavedAt(header, file);
  out << "File: " << file << '\n';
  std::int32_t version = 0;
  const bool valid = ReadHeaderFromVariant(header, version);
  // The size is tested before the bytes are copied into a TQVHeader. A bad signature alone still
  // gets the full header block, with the signature quoted.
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
    // A size or precision of zero is left out.
    if (def.Size) out << "  size " << def.Size;
    if (def.Precision) out << "  precision " << def.Precision;
    if (def.Required()) out << "  required";
    out << '\n';
  }
  out << "Records: " << ds.Records << '\n';
  out << "Parameters (" << ds.Params.size() << "):\n";
  for (const auto& [name, description] : ds.Params) out << "  " << name << "  " << description << '\n';
}

} // namespace qv3
