// make_corpus: writes the seed corpus of fuzz_packet, one small valid data packet per feature of the format.
//
//   make_corpus fuzz/corpus/packet
//
// The files are committed; run this again after a change of the packet layout and commit what it writes.
// Exit status: 0 written, 1 a packet could not be built or written, 2 wrong arguments.
#include "platform/db/ClientDataSet.h"
#include "platform/db/Fields.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/Variant.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using plat::TClientDataSet;
using plat::TField;
using plat::TFieldType;
using plat::TVariant;

namespace {

// Seeds stay small so that the fuzzer mutates the structure, not bulk.
constexpr std::uintmax_t MaxSeedBytes = 4096;

// The length is given by hand because the literal starts with a zero byte: a view measured up to
// the first zero would be empty. The seven bytes fit the size of 8 that SizeFor gives the byte
// fields.
constexpr std::string_view BinaryValue{"\x00\x01\x7F\x80\xFF\r\n", 7};

// Sizes for the types that have one.
std::int32_t SizeFor(TFieldType type) {
  // These sizes must hold what SetValue writes. The typical narrow text takes 10 bytes in UTF-8,
  // because two of its letters need two bytes each, and the typical wide text takes 11 UTF-16
  // units, because the emoji is a surrogate pair. Both stay within 12.
  switch (type) {
  case TFieldType::ftString:
  case TFieldType::ftFixedChar:
  case TFieldType::ftWideString:
  case TFieldType::ftFixedWideChar:
    return 12;
  case TFieldType::ftGuid:
    // The text form of a GUID has 36 characters, and the two braces make 38.
    return 38;
  case TFieldType::ftBytes:
  case TFieldType::ftVarBytes:
    return 8;
  default:
    return 0;
  }
}

enum class TValueKind { Typical, Extreme };

// Sets field to a value of its type: a typical one, or one at the edge of what the type holds (empty text,
// the smallest integers, negative zero, ...).
void SetValue(TField& field, TValueKind kind) {
  const bool typical = kind == TValueKind::Typical;
  // A type without a case of its own ends in the default branch and gets raw bytes, so a new field
  // type that is not binary needs a case here.
  switch (field.DataType()) {
  case TFieldType::ftString:
  case TFieldType::ftFixedChar:
    field.SetAsString(typical ? "Größe ok" : "");
    break;
  case TFieldType::ftMemo:
  case TFieldType::ftFmtMemo:
  case TFieldType::ftOraClob:
    // Bytes that are not UTF-8 must come back as they were.
    field.SetAsString(typical ? "line 1\r\nline 2 \xC3\xA9" : "\xFF\xFE bad \xC3");
    break;
  case TFieldType::ftGuid:
    field.SetAsString(typical ? "{6F9619FF-8B86-D011-B42D-00C04FC964FF}" : "{00000000-0000-0000-0000-000000000000}");
    break;
  case TFieldType::ftWideString:
  case TFieldType::ftFixedWideChar:
    field.SetAsWideString(typical ? u"Ωμέγα 東京 😀" : u"");
    break;
  case TFieldType::ftWideMemo:
    // A lone surrogate is still a valid UTF-16 code unit sequence to store.
    field.SetAsWideString(typical ? std::u16string_view(u"Ελλάδα\r\n🚀") : std::u16string_view(u"\xD800x", 2));
    break;
  case TFieldType::ftSmallint:
    field.SetAsInteger(typical ? -1234 : std::numeric_limits<std::int16_t>::min());
    break;
  case TFieldType::ftInteger:
  case TFieldType::ftAutoInc:
    field.SetAsInteger(typical ? 123456 : std::numeric_limits<std::int32_t>::min());
    break;
  case TFieldType::ftWord:
    field.SetAsInteger(typical ? 4321 : std::numeric_limits<std::uint16_t>::max());
    break;
  case TFieldType::ftShortint:
    field.SetAsInteger(typical ? -5 : std::numeric_limits<std::int8_t>::min());
    break;
  case TFieldType::ftByte:
    field.SetAsInteger(typical ? 200 : std::numeric_limits<std::uint8_t>::max());
    break;
  case TFieldType::ftLongWord:
    // 3000000000 is above the largest signed 32-bit integer, 2147483647, so an unsigned 32-bit
    // field is set through the 64-bit setter.
    field.SetAsLargeInt(typical ? 3000000000LL : std::numeric_limits<std::uint32_t>::max());
    break;
  case TFieldType::ftLargeint:
    field.SetAsLargeInt(typical ? -9876543210LL : std::numeric_limits<std::int64_t>::min());
    break;
  case TFieldType::ftBoolean:
    field.SetAsBoolean(typical);
    break;
  case TFieldType::ftFloat:
  case TFieldType::ftExtended:
    // Negative zero compares equal to zero and differs only in its sign bit, so only a bitwise
    // comparison shows whether it was kept.
    field.SetAsFloat(typical ? 3.141592653589793 : -0.0);
    break;
  case TFieldType::ftSingle:
    field.SetAsVariant(TVariant::FromSingle(typical ? 1.5f : std::numeric_limits<float>::denorm_min()));
    break;
  case TFieldType::ftCurrency:
  case TFieldType::ftBCD:
    field.SetAsVariant(TVariant(plat::TCurrency{typical ? 123456789 : std::numeric_limits<std::int64_t>::min()}));
    break;
  case TFieldType::ftDate:
    field.SetAsVariant(TVariant::FromDate(typical ? 45292.0 : -693593.0)); // 2024-01-01; 0001-01-01
    break;
  case TFieldType::ftTime:
    // The time is the fraction of a day: 0.75 is 18:00 and 0.0 is midnight.
    field.SetAsVariant(TVariant::FromDate(typical ? 0.75 : 0.0));
    break;
  case TFieldType::ftDateTime:
  case TFieldType::ftTimeStamp:
    // 45292.5 is noon on 2024-01-01. The fraction .99999 is about 23:59:59, just short of the next
    // whole day, which would already be in the year 10000.
    field.SetAsVariant(TVariant::FromDate(typical ? 45292.5 : 2958465.99999)); // ... ; 9999-12-31
    break;
  default: // the binary kinds
    field.SetRawBytes(typical ? BinaryValue : std::string_view());
    break;
  }
}

// Every field type the engine stores, each with a value, without one, and with an extreme value.
void AllFieldTypes(TClientDataSet& dataSet) {
  // The loop goes over the type codes themselves, so raising MaxFieldType brings a new type into
  // the seed without a change here. Each field is named after its type without the first two
  // characters; the names must differ even when case is ignored, because TRecordLayout::Build
  // refuses duplicates.
  for (std::uint16_t code = 1; code <= plat::MaxFieldType; ++code) {
    const auto type = static_cast<TFieldType>(code);
    dataSet.FieldDefs().Add(std::string(plat::FieldTypeName(type)).substr(2), type, SizeFor(type));
  }
  dataSet.CreateDataSet();
  dataSet.SetLogChanges(false);
  // Appends one record and offers each of its fields to set before posting. A callback that does
  // nothing therefore posts a record in which no field was assigned.
  const auto fill = [&](const std::function<void(TField&)>& set) {
    dataSet.Append();
    for (std::size_t i = 0; i < dataSet.Fields().Count(); ++i) set(*dataSet.Fields()[i]);
    dataSet.Post();
  };
  fill([](TField& field) { SetValue(field, TValueKind::Typical); });
  fill([](TField&) {}); // no values (the engine numbers the AutoInc field)
  fill([](TField& field) { SetValue(field, TValueKind::Extreme); });
}

// Definitions without a single record, so a reader goes from the field list straight to the end of
// the data. The three fields cover a fixed-size number, a text with a length limit and a blob
// without one.
void EmptyDataSet(TClientDataSet& dataSet) {
  dataSet.FieldDefs().Add("ID", TFieldType::ftInteger, 0, true);
  dataSet.FieldDefs().Add("Name", TFieldType::ftWideString, 20);
  dataSet.FieldDefs().Add("Data", TFieldType::ftBlob);
  dataSet.CreateDataSet();
}

// One small record plus optional parameters of many variant types, including empty text and
// arrays, so that the parameter part of the packet is what varies.
void OptionalParams(TClientDataSet& dataSet) {
  dataSet.FieldDefs().Add("ID", TFieldType::ftInteger);
  dataSet.CreateDataSet();
  dataSet.SetLogChanges(false);
  dataSet.Append();
  dataSet.Fields()[0]->SetAsInteger(1);
  dataSet.Post();

  // The bounds are inclusive, hence the minus one: 0 to 6 gives seven elements.
  TVariant bytes = plat::VarArrayCreate(0, static_cast<std::int32_t>(BinaryValue.size()) - 1, plat::varByte);
  {
    // The inner block ends the lock right after the copy, before the variant is copied into the
    // table below.
    plat::TVarArrayLock lock(bytes);
    std::memcpy(lock.Data(), BinaryValue.data(), BinaryValue.size());
  }
  // The lower bound is 1 here, unlike in the byte array, so the seed also holds an array that does
  // not start at zero. 1 to 2 is two elements, the 16 bytes copied below.
  TVariant doubles = plat::VarArrayCreate(1, 2, plat::varDouble);
  {
    plat::TVarArrayLock lock(doubles);
    const double values[2] = {-0.5, 1e300};
    std::memcpy(lock.Data(), values, sizeof values);
  }
  // The names must differ by more than case: TDSData::SetParam replaces the value of a name it
  // already has, which would silently drop an entry. The Int64 value, 2 to the power of 40, does
  // not fit in 32 bits.
  const std::pair<const char*, TVariant> params[] = {
      {"Int32", TVariant(-42)},
      {"Int64", TVariant(std::int64_t{1} << 40)},
      {"Word", TVariant::FromInteger(plat::varWord, 65535)},
      {"UInt64", TVariant::FromUInt64(UINT64_MAX)},
      {"Double", TVariant(2.5)},
      {"Single", TVariant::FromSingle(-0.25f)},
      {"Currency", TVariant(plat::TCurrency{-15000})},
      {"Date", TVariant::FromDate(45292.25)},
      {"Bool", TVariant(true)},
      {"Text", TVariant("caf\xC3\xA9")},
      {"EmptyText", TVariant(std::string())},
      {"Wide", TVariant(std::u16string(u"Ωμέγα 😀"))},
      {"ByteArray", bytes},
      {"DoubleArray", doubles},
  };
  // The flag flips after each parameter, so both settings occur: Int32 is stored with false, Int64
  // with true, Word with false, and so on.
  bool includeInDelta = false;
  for (const auto& [name, value] : params) {
    dataSet.SetOptionalParam(name, value, includeInDelta);
    includeInDelta = !includeInDelta;
  }
}

// Unmodified, modified, deleted and inserted records in the change log.
void ChangeLog(TClientDataSet& dataSet) {
  dataSet.FieldDefs().Add("ID", TFieldType::ftInteger);
  dataSet.FieldDefs().Add("Name", TFieldType::ftString, 20);
  dataSet.FieldDefs().Add("Note", TFieldType::ftWideMemo);
  dataSet.CreateDataSet();
  // Leaves Note without a value, so that the edit below takes it from no value to some text.
  const auto add = [&](int id, std::string_view name) {
    dataSet.Append();
    dataSet.FieldByName("ID").SetAsInteger(id);
    dataSet.FieldByName("Name").SetAsString(name);
    dataSet.Post();
  };
  add(1, "kept");
  add(2, "to change");
  add(3, "to delete");
  // Makes the three records the unmodified base. Without this step they would still count as
  // insertions, and the seed would hold no plain modification or deletion of an existing record.
  dataSet.MergeChangeLog();

  // First and Next lead to record 2, which is edited; the Next after its Post leads to record 3,
  // which is deleted. The order of the add calls above decides which record meets which fate.
  dataSet.First();
  dataSet.Next();
  dataSet.Edit();
  dataSet.FieldByName("Name").SetAsString("changed");
  dataSet.FieldByName("Note").SetAsWideString(u"edited ✓");
  dataSet.Post();
  dataSet.Next();
  dataSet.Delete();
  add(4, "inserted");
}

// Build gets a new, still closed dataset and must define its fields and create it. A plain
// function pointer is enough, as the builders capture nothing, and it lets the table be constexpr.
struct TSeed {
  const char* FileName;
  void (*Build)(TClientDataSet&);
};

// A new seed needs a builder and a line here. Renaming an entry leaves the file with the old name
// in the folder, since main only writes and does not remove files.
constexpr TSeed Seeds[] = {
    {"empty_dataset.pkt", EmptyDataSet},
    {"all_field_types.pkt", AllFieldTypes},
    {"optional_params.pkt", OptionalParams},
    {"change_log.pkt", ChangeLog},
};

} // namespace

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists. Inside the branch, argc ==
  // 2 can only mean a request for help, which prints to stdout and returns 0; a wrong count prints
  // to stderr and returns 2.
  if (argc != 2 || std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") {
    std::fputs("usage: make_corpus FOLDER\n\nWrites the seed packets of fuzz_packet into FOLDER.\n",
               argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  const fs::path folder = argv[1];
  int status = 0;
  for (const TSeed& seed : Seeds) {
    const fs::path file = folder / seed.FileName;
    // Each seed has its own try block and dataset, so one that fails is reported and the others
    // are still written. A later success does not reset status.
    try {
      fs::create_directories(folder);
      TClientDataSet dataSet;
      seed.Build(dataSet);
      dataSet.SaveToFile(file);
      const std::uintmax_t size = fs::file_size(file);
      std::printf("wrote %s (%ju bytes)\n", plat::PathToUtf8(file).c_str(), size);
      // The size is known only after saving, so a seed that is too large stays on disk and is
      // reported through the exit status.
      if (size > MaxSeedBytes) {
        std::fprintf(stderr, "make_corpus: %s is larger than %ju bytes\n", seed.FileName, MaxSeedBytes);
        status = 1;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make_corpus: %s: %s\n", seed.FileName, e.what());
      status = 1;
    }
  }
  return status;
}
