/*
 * Names and checks field types, and implements field definitions that can nest as a tree. A
 * definition owns an optional child list and a list owns its definitions, so copying and comparing
 * recurse between the two classes down to the leaves. Adding a definition checks nothing; empty or
 * repeated names are refused when TRecordLayout::Build reads the list.
 */
#include "platform/engine/FieldDefs.h"

#include <array>

namespace plat {

namespace {
// Indexed by the numeric type code, so the order must match TFieldType. A name missing at the end
// would still compile and leave an empty entry.
constexpr std::array<std::string_view, MaxFieldType + 1> TypeNames = {
    "ftUnknown",  "ftString",     "ftSmallint",  "ftInteger",       "ftWord",      "ftBoolean",
    "ftFloat",    "ftCurrency",   "ftBCD",       "ftDate",          "ftTime",      "ftDateTime",
    "ftBytes",    "ftVarBytes",   "ftAutoInc",   "ftBlob",          "ftMemo",      "ftGraphic",
    "ftFmtMemo",  "ftParadoxOle", "ftDBaseOle",  "ftTypedBinary",   "ftFixedChar", "ftWideString",
    "ftLargeint", "ftGuid",       "ftTimeStamp", "ftFixedWideChar", "ftWideMemo",  "ftOraBlob",
    "ftOraClob",  "ftLongWord",   "ftShortint",  "ftByte",          "ftExtended",  "ftSingle"};
} // namespace

std::string_view FieldTypeName(TFieldType type) noexcept {
  const auto code = static_cast<std::uint16_t>(type);
  return code <= MaxFieldType ? TypeNames[code] : TypeNames[0];
}

bool IsKnownFieldType(std::uint16_t code) noexcept { return code >= 1 && code <= MaxFieldType; }

bool IsUsableName(std::string_view name) noexcept { return !name.empty() && name.find('\0') == std::string_view::npos; }

TFieldDef::TFieldDef() = default;
TFieldDef::TFieldDef(std::string name, TFieldType type, std::int32_t size, bool required)
    : Name(std::move(name)), DataType(type), Size(size), Attributes(required ? faRequired : 0) {}
TFieldDef::TFieldDef(const TFieldDef& other)
    : Name(other.Name), DataType(other.DataType), Size(other.Size), Precision(other.Precision),
      Attributes(other.Attributes) {
  // An empty child list is not copied; the copy still compares equal, because the const
  // ChildDefs() reads a missing list as an empty one.
  if (other.HasChildDefs()) FChildDefs = std::make_unique<TFieldDefs>(*other.FChildDefs);
}
TFieldDef& TFieldDef::operator=(const TFieldDef& other) {
  if (this != &other) {
    // The copy is finished before anything here is replaced, so a failed allocation leaves this
    // definition as it was, and other may even be one of its own descendants.
    TFieldDef copy(other);
    *this = std::move(copy);
  }
  return *this;
}
TFieldDef::TFieldDef(TFieldDef&&) noexcept = default;
TFieldDef& TFieldDef::operator=(TFieldDef&&) noexcept = default;
TFieldDef::~TFieldDef() = default;

TFieldDefs& TFieldDef::ChildDefs() {
  if (!FChildDefs) FChildDefs = std::make_unique<TFieldDefs>();
  return *FChildDefs;
}

const TFieldDefs& TFieldDef::ChildDefs() const {
  static const TFieldDefs none;
  return FChildDefs ? *FChildDefs : none;
}

bool TFieldDef::HasChildDefs() const noexcept { return FChildDefs && FChildDefs->Count() > 0; }

bool TFieldDef::operator==(const TFieldDef& other) const {
  return Name == other.Name && DataType == other.DataType && Size == other.Size && Precision == other.Precision &&
         Attributes == other.Attributes && ChildDefs() == other.ChildDefs();
}

TFieldDef& TFieldDefs::Add(std::string name, TFieldType type, std::int32_t size, bool required) {
  // Each definition has its own allocation, so references handed out earlier survive growth of the
  // vector.
  FItems.push_back(std::make_unique<TFieldDef>(std::move(name), type, size, required));
  return *FItems.back();
}

TFieldDef& TFieldDefs::AddFieldDef() {
  FItems.push_back(std::make_unique<TFieldDef>());
  return *FItems.back();
}

void TFieldDefs::Assign(const TFieldDefs& source) {
  if (this == &source) return;
  std::vector<std::unique_ptr<TFieldDef>> items;
  items.reserve(source.FItems.size());
  for (const auto& def : source.FItems) items.push_back(std::make_unique<TFieldDef>(*def));
  FItems = std::move(items);
}

TFieldDefs::TFieldDefs(const TFieldDefs& other) { Assign(other); }

// Returns the first match when names repeat. Unlike this lookup, operator== takes "ID" and "id" as
// different names.
std::ptrdiff_t TFieldDefs::IndexOf(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (SameText(FItems[i]->Name, name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

bool TFieldDefs::operator==(const TFieldDefs& other) const {
  if (FItems.size() != other.FItems.size()) return false;
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (!(*FItems[i] == *other.FItems[i])) return false;
  return true;
}

} // namespace plat
