// Data files for tests: a dataset with every kind of field that matters to the update, saved with or without a
// header.
#pragma once

#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/VariantConversions.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv3test {

using namespace plat;
using namespace qv3;

// Single-byte text that is not valid UTF-8: it must arrive byte for byte.
inline const std::string StrayBytes = std::string("caf\xE9 \xFF\xFE end", 11);
inline const std::string Png = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

struct TDataFileOptions {
  std::optional<std::int32_t> Version = 3530; // no "QV" when empty
  bool BadSignature = false;
  int Records = 3;
  bool LogChanges = false;
};

// A data file with the four text kinds, the text-like kinds that are not text fields, numbers, a date, blobs and
// parameters of several kinds. Records: A with every value, B with none, C with some.
inline void WriteDataFile(const std::filesystem::path& file, const TDataFileOptions& options) {
  TClientDataSet ds;
  ds.FieldDefs().Add("Name", TFieldType::ftString, 20);
  ds.FieldDefs().Add("Wide", TFieldType::ftWideString, 20);
  ds.FieldDefs().Add("Notes", TFieldType::ftMemo);
  ds.FieldDefs().Add("WideNotes", TFieldType::ftWideMemo);
  ds.FieldDefs().Add("Fixed", TFieldType::ftFixedChar, 4);
  ds.FieldDefs().Add("FixedWide", TFieldType::ftFixedWideChar, 4);
  ds.FieldDefs().Add("Formatted", TFieldType::ftFmtMemo);
  ds.FieldDefs().Add("Count", TFieldType::ftInteger);
  ds.FieldDefs().Add("When", TFieldType::ftDateTime);
  ds.FieldDefs().Add("Data", TFieldType::ftBlob);
  ds.FieldDefs().Add("Picture", TFieldType::ftGraphic);
  ds.CreateDataSet();
  ds.SetLogChanges(options.LogChanges);
  const char* names[] = {"A", "B", "C"};
  for (int i = 0; i < options.Records; ++i) {
    ds.Append();
    if (i % 3 == 0) {
      ds.FieldByName("Name").SetAsString(names[i % 3]);
      ds.FieldByName("Wide").SetAsWideString(u"\u0391\u03B2\u03B3 \U0001F600");
      ds.FieldByName("Notes").SetAsString(StrayBytes);
      ds.FieldByName("WideNotes").SetAsWideString(u"\u6F22\u5B57");
      ds.FieldByName("Fixed").SetAsString("abcd");
      ds.FieldByName("FixedWide").SetAsWideString(u"wxyz");
      ds.FieldByName("Formatted").SetAsString("{\\rtf1}");
      ds.FieldByName("Count").SetAsInteger(-42);
      ds.FieldByName("When").SetAsVariant(TVariant::FromDate(45532.75));
      ds.FieldByName("Data").SetRawBytes(std::string("\0\1\2\3", 4));
      ds.FieldByName("Picture").SetRawBytes(Png);
    } else if (i % 3 == 2) {
      ds.FieldByName("Name").SetAsString(names[i % 3]);
      ds.FieldByName("Notes").SetAsString("");
      ds.FieldByName("Count").SetAsInteger(i);
      ds.FieldByName("Data").SetRawBytes("");
    } else {
      ds.FieldByName("Name").Clear(); // B: every field null
    }
    ds.Post();
  }
  if (options.Version) {
    TVariant header = BuildHeaderVariant(*options.Version);
    if (options.BadSignature) static_cast<char*>(VarArrayLock(header))[1] = 'v', VarArrayUnlock(header);
    ds.SetOptionalParam(HeaderParamName, header, false);
  }
  ds.SetOptionalParam("Number", TVariant(7), true);
  ds.SetOptionalParam("Text", TVariant("seven"));
  const std::uint8_t bytes[] = {1, 2, 3};
  ds.SetOptionalParam("Bytes", BytesToVariant(bytes, 3));
  ds.SetOptionalParam("Nothing", TVariant::Null());
  ds.SetOptionalParam("Unassigned", TVariant());
  ds.SaveToFile(file);
}

} // namespace qv3test
