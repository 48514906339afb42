#include "bench/sample_data.h"

#include "dataset/QVHeaderU.h"
#include "dataset/ZLibCompressionUtilsU.h"

#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Variant.h"

#include <array>
#include <random>
#include <string>
#include <string_view>

namespace qv3::bench {
namespace {

using plat::TFieldType;

// std::mt19937_64 gives the same sequence everywhere; the std:: distributions do not, so the ones below are ours.
class TSampleRandom {
public:
  explicit TSampleRandom(std::uint64_t seed) : FEngine(seed) {}

  std::uint64_t Next() { return FEngine(); }
  // In [0, bound); bound > 0. The modulo bias is below 2^-30 for the bounds used here (all under 2^34).
  std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }
  // Uniform in [0, 1) with 53 random bits.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  bool Percent(unsigned percent) { return Below(100) < percent; }
  // At most max: mostly short, now and then long, rarely up to max.
  std::size_t SkewedLength(std::size_t max) {
    const auto r = Below(100);
    const std::size_t cap = r < 70 ? max / 20 : r < 95 ? max / 4 : max;
    return static_cast<std::size_t>(Below(cap + 1));
  }

private:
  std::mt19937_64 FEngine;
};

template <class T, std::size_t N> const T& Pick(TSampleRandom& random, const std::array<T, N>& items) {
  return items[random.Below(N)];
}

constexpr std::size_t CodeSize = 20;
constexpr std::size_t NameSize = 40; // UTF-16 code units
constexpr std::size_t NotesMax = 2000;
constexpr std::size_t DataMax = 512;

// Words of the Name column: several scripts, and characters outside the BMP (surrogate pairs).
constexpr std::array<std::u16string_view, 24> NameWords = {
    u"Anna",  u"Jörg",  u"Zoë",     u"Łukasz",  u"Ñandú",   u"François", u"Ødegård",  u"Ελένη",
    u"Νίκος", u"Ωμέγα", u"Алексей", u"Наталья", u"東京",    u"北京",     u"山田太郎", u"김민준",
    u"محمد",  u"דוד",   u"😀",       u"🚀",       u"🌍 Earth", u"𝄞 clef",   u"Smith",    u"O'Brien"};

// Words of the Notes column: mostly ASCII, some UTF-8 of two, three and four bytes.
constexpr std::array<std::string_view, 32> NoteWords = {
    "the",    "order", "was", "shipped", "on",    "time",  "and",     "paid",   "in",      "full",  "customer",
    "asked",  "for",   "a",   "refund",  "after", "naïve", "café",    "Größe",  "déjà vu", "crème", "日本語",
    "Ελλάδα", "🙂",  "see", "note",    "42",    "items", "pending", "review", "urgent!", "OK"};

constexpr std::string_view CodeChars = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";

// The column of each field and its share of nulls in percent (ID: never null).
enum TColumn { colID, colCode, colAmount, colPrice, colBig, colFlag, colStamp, colName, colNotes, colData, colCount };
constexpr std::array<unsigned, colCount> NullPercent = {0, 6, 7, 8, 9, 10, 5, 6, 7, 8};

void BuildCode(TSampleRandom& random, std::string& out) {
  out.clear();
  const std::size_t length = 1 + random.Below(CodeSize);
  for (std::size_t i = 0; i < length; ++i) out.push_back(CodeChars[random.Below(CodeChars.size())]);
}

void BuildName(TSampleRandom& random, std::u16string& out) {
  out.clear();
  const std::size_t words = 1 + random.Below(4);
  for (std::size_t i = 0; i < words; ++i) {
    const std::u16string_view word = Pick(random, NameWords);
    const std::size_t needed = word.size() + (out.empty() ? 0 : 1);
    if (out.size() + needed > NameSize) break;
    if (!out.empty()) out.push_back(u' ');
    out.append(word);
  }
}

// Words until the length drawn is reached, never past NotesMax bytes and never cutting a UTF-8 sequence.
void BuildNotes(TSampleRandom& random, std::string& out) {
  out.clear();
  const std::size_t target = random.SkewedLength(NotesMax);
  while (out.size() < target) {
    std::string_view separator = out.empty() ? "" : " ";
    if (!out.empty() && random.Percent(8)) separator = random.Percent(30) ? ".\r\n" : ". ";
    const std::string_view word = Pick(random, NoteWords);
    if (out.size() + separator.size() + word.size() > NotesMax) break;
    out.append(separator);
    out.append(word);
  }
}

void BuildData(TSampleRandom& random, std::string& out) {
  const std::size_t length = random.SkewedLength(DataMax);
  out.resize(length);
  for (std::size_t i = 0; i < length; i += 8) {
    std::uint64_t bits = random.Next();
    for (std::size_t j = i; j < length && j < i + 8; ++j, bits >>= 8) out[j] = static_cast<char>(bits & 0xFF);
  }
}

} // namespace

void DefineSampleFields(plat::TFieldDefs& defs) {
  defs.Clear();
  defs.Add("ID", TFieldType::ftInteger, 0, true);
  defs.Add("Code", TFieldType::ftString, static_cast<std::int32_t>(CodeSize));
  defs.Add("Amount", TFieldType::ftFloat);
  defs.Add("Price", TFieldType::ftCurrency);
  defs.Add("Big", TFieldType::ftLargeint);
  defs.Add("Flag", TFieldType::ftBoolean);
  defs.Add("Stamp", TFieldType::ftDateTime);
  defs.Add("Name", TFieldType::ftWideString, static_cast<std::int32_t>(NameSize));
  defs.Add("Notes", TFieldType::ftMemo);
  defs.Add("Data", TFieldType::ftBlob);
}

void AppendSampleRecords(plat::TClientDataSet& dataSet, std::uint64_t records, std::uint64_t seed) {
  constexpr std::array<std::string_view, colCount> names = {"ID",   "Code",  "Amount", "Price", "Big",
                                                            "Flag", "Stamp", "Name",   "Notes", "Data"};
  std::array<plat::TField*, colCount> fields{};
  for (std::size_t c = 0; c < colCount; ++c) fields[c] = &dataSet.FieldByName(names[c]);

  TSampleRandom random(seed);
  std::string text;
  std::u16string wide;
  for (std::uint64_t i = 0; i < records; ++i) {
    dataSet.Append();
    for (std::size_t c = 0; c < colCount; ++c) {
      // A field of a new record holds no value until it is set.
      if (random.Percent(NullPercent[c])) continue;
      plat::TField& field = *fields[c];
      switch (c) {
      case colID:
        field.SetAsInteger(static_cast<std::int32_t>(i + 1));
        break;
      case colCode:
        BuildCode(random, text);
        field.SetAsString(text);
        break;
      case colAmount: {
        // Half of them cents, half of them with every mantissa bit in use.
        const double value = (random.Unit() - 0.5) * 2e6;
        field.SetAsFloat(random.Percent(50) ? static_cast<double>(static_cast<std::int64_t>(value * 100)) / 100
                                            : value);
        break;
      }
      case colPrice:
        field.SetAsVariant(plat::TVariant(plat::TCurrency{static_cast<std::int64_t>(random.Below(10'000'000'000))}));
        break;
      case colBig:
        field.SetAsLargeInt(static_cast<std::int64_t>(random.Next()));
        break;
      case colFlag:
        field.SetAsBoolean(random.Percent(50));
        break;
      case colStamp: {
        // 1990-01-01 to 2029-12-31, to the millisecond.
        constexpr double first = 32874;
        const double days = first + static_cast<double>(random.Below(14610));
        const double ms = static_cast<double>(random.Below(86'400'000));
        field.SetAsVariant(plat::TVariant::FromDate(days + ms / 86'400'000.0));
        break;
      }
      case colName:
        BuildName(random, wide);
        field.SetAsWideString(wide);
        break;
      case colNotes:
        BuildNotes(random, text);
        field.SetAsString(text);
        break;
      case colData:
        BuildData(random, text);
        field.SetRawBytes(text);
        break;
      }
    }
    dataSet.Post();
  }
}

std::uintmax_t WriteSampleFile(const std::filesystem::path& file, std::uint64_t records, std::uint64_t seed,
                               const TSampleFileOptions& options) {
  plat::TClientDataSet dataSet;
  DefineSampleFields(dataSet.FieldDefs());
  dataSet.CreateDataSet();
  dataSet.SetLogChanges(false);
  AppendSampleRecords(dataSet, records, seed);
  if (options.Header != THeaderKind::None) {
    plat::TVariant header = qv3::BuildHeaderVariant(options.Version);
    {
      plat::TVarArrayLock lock(header);
      auto* bytes = static_cast<unsigned char*>(lock.Data());
      const double savedAt = 45532.5; // 2024-08-28 12:00, so that the same arguments give the same bytes
      std::memcpy(bytes + offsetof(qv3::TQVHeader, SavedAt), &savedAt, sizeof savedAt);
      if (options.Header == THeaderKind::BadSignature) bytes[1] = 'v'; // "vodezo ...": letter case counts
    }
    dataSet.SetOptionalParam(qv3::HeaderParamName, header, false);
  }
  if (options.Compress)
    qv3::SaveDataSetCompressed(dataSet, file);
  else
    dataSet.SaveToFile(file);
  return std::filesystem::file_size(file);
}

} // namespace qv3::bench
