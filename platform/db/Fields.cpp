/*
 * Converts between the bytes of a dataset's record and variants, strings and numbers. A field
 * holds no value itself: it reads from the dataset's active record and writes to the edit buffer,
 * which the dataset hands out only while editing. Fixed-size values are copied at FOffset; text
 * and binary ones pass through RawBytes and StoreBytes. Conversions and range checks for variants
 * are gathered in SetVariantValue, where the numeric and Boolean setters end up. Values can be
 * reached only after Bind, which the dataset calls as it opens. CreateField picks the class for a
 * data type, and TFields finds fields by name.
 */
#include "platform/db/Fields.h"

#include "platform/db/DataSet.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

namespace plat {

// Fixed values and UTF-16 text are moved with plain memory copies and no byte swapping, so a build
// for the other byte order would misread them.
static_assert(std::endian::native == std::endian::little, "values are kept little-endian in memory");

namespace {
// UTF-16 text as the bytes a wide field stores.
std::string_view WideAsBytes(std::u16string_view text) noexcept {
  // The result refers to the caller's text, two bytes per code unit, and lasts no longer than that
  // text.
  return std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}
} // namespace

TField::TField(TComponent* AOwner, TFieldType type) : TComponent(AOwner), FDataType(type), FKind(StorageKindOf(type)) {
  // For a field made by the dataset, AttachMade later replaces this with the definition's size.
  if (type == TFieldType::ftGuid) FSize = 38;
}

TField::~TField() {
  // After Detach there is no dataset to tell, which is how a closing or dying dataset avoids being
  // called back.
  if (FDataSet) FDataSet->UnregisterField(this);
}

// Numbers start at 1 so that 0 can mean unbound, which ActiveRecord and SetAsVariant test for.
// FMaxLength is in bytes, also for wide text.
void TField::Bind(std::size_t index, const TFieldLayout& layout) noexcept {
  FFieldNo = static_cast<std::int32_t>(index + 1);
  FOffset = layout.Offset;
  FMaxLength = layout.MaxLength;
}

// Sets the members directly instead of using SetDataSet, which would register the field as
// persistent and refuse an active dataset. With FPersistent false, the dataset deletes the field
// when it closes.
void TField::AttachMade(TDataSet* dataSet, const TFieldDef& def) {
  FPersistent = false;
  FFieldName = def.Name;
  FSize = def.Size;
  FRequired = def.Required();
  FDataSet = dataSet;
}

void TField::SetFieldName(std::string name) {
  if (FDataSet && FDataSet->Active()) DatabaseError("Cannot rename field '" + FFieldName + "' of an open dataset");
  FFieldName = std::move(name);
  // A closed dataset finds its persistent fields by name: its lookup must follow the rename.
  if (FDataSet) FDataSet->FieldRenamed();
}

// The size appears in messages, but the limit StoreBytes enforces is FMaxLength, taken from the
// data's layout when the dataset opens.
void TField::SetSize(std::int32_t size) {
  if (FDataSet && FDataSet->Active()) DatabaseError("Cannot resize field '" + FFieldName + "' of an open dataset");
  if (size < 0) DatabaseError("Field '" + FFieldName + "': size cannot be negative");
  FSize = size;
}

// Allowed while the dataset is open: its list of columns that need a value is rebuilt at once, so
// the next Post follows the change.
void TField::SetRequired(bool value) {
  FRequired = value;
  if (FDataSet) FDataSet->FieldRequiredChanged();
}

void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet == FDataSet) return;
  // Both datasets are tested before anything changes, so a refused move leaves the field where it
  // was. A null dataset just detaches the field.
  if ((FDataSet && FDataSet->Active()) || (dataSet && dataSet->Active()))
    DatabaseError("Cannot move field '" + FFieldName + "' while its dataset is open");
  if (FDataSet) {
    FDataSet->UnregisterField(this);
    Detach();
  }
  if (dataSet) {
    FDataSet = dataSet;
    FPersistent = true;
    dataSet->RegisterPersistent(this);
  }
}

// Null when the field has no dataset or is unbound, and when the dataset has no record to show.
// IsNull turns each of these into a null value.
const std::byte* TField::ActiveRecord() const { return FDataSet && FFieldNo ? FDataSet->ActiveRecord() : nullptr; }

bool TField::IsNull() const {
  const std::byte* r = ActiveRecord();
  return !r || TRecordLayout::IsNull(r, Index());
}

// REQUIRES: the field is not null, as the record pointer is not tested here, and T has the size of
// the field's storage kind. The copy avoids any demand on the alignment of FOffset.
template <class T> T TField::ReadFixed() const {
  T value;
  std::memcpy(&value, ActiveRecord() + FOffset, sizeof value);
  return value;
}

// REQUIRES: a dataset; SetAsVariant checks that. Resetting the null flag is part of the write, as
// a value under a set flag would still read as null.
template <class T> void TField::WriteFixed(T value) {
  std::byte* r = FDataSet->EditRecordFor(*this);
  std::memcpy(r + FOffset, &value, sizeof value);
  TRecordLayout::SetNull(r, Index(), false);
}

void TField::Clear() {
  if (!FDataSet) DatabaseError("Field '" + FFieldName + "' has no dataset");
  // Called for its check only: ClearValue would change the edit buffer in any state.
  FDataSet->EditRecordFor(*this);
  FDataSet->ClearValue(Index());
}

void TField::NotAccepted(std::string_view what) const {
  DatabaseError("Field '" + FFieldName + "' (" + std::string(FieldTypeName(FDataType)) +
                ") does not accept the value: " + std::string(what));
}

// Empty for a null value, an empty value and a fixed-size type alike; IsNull tells the first two
// apart. The view is good only until the value or the current record changes.
std::string_view TField::RawBytes() const {
  if (!IsVarKind(FKind) || IsNull()) return {};
  return FDataSet->ReadVar(Index());
}

void TField::StoreBytes(std::string_view bytes) {
  if (!FDataSet) DatabaseError("Field '" + FFieldName + "' is not bound to an open dataset");
  FDataSet->EditRecordFor(*this);
  // A limit of 0 means no limit. Lengths are compared in bytes but reported in the field's own
  // units: with FMaxLength 20, a wide value of 22 bytes is refused as 11 characters.
  if (FMaxLength && bytes.size() > FMaxLength) {
    const std::size_t unit = FKind == TStorageKind::WideBytes ? 2 : 1;
    NotAccepted("a value of " + std::to_string(bytes.size() / unit) + (unit == 2 ? " characters" : " bytes") +
                " is longer than the field's size of " + std::to_string(FSize));
  }
  if (bytes.size() > UINT32_MAX) NotAccepted("the value is larger than 4 GiB");
  FDataSet->WriteVar(Index(), bytes);
}

void TField::SetRawBytes(std::string_view bytes) {
  if (!IsVarKind(FKind)) NotAccepted("raw bytes for a fixed-size type");
  // Wide text is stored in units of two bytes, so 5 bytes would end in half a unit, while 6 make
  // three units.
  if (FKind == TStorageKind::WideBytes && bytes.size() % 2) NotAccepted("an odd number of bytes of UTF-16 text");
  StoreBytes(bytes);
}

// Nulls are handled here so that GetAsVariant can read the record without testing.
TVariant TField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return GetAsVariant();
}

TVariant TField::GetAsVariant() const {
  switch (FKind) {
  case TStorageKind::Int8:
    return TVariant::FromInteger(varShortInt, ReadFixed<std::int8_t>());
  case TStorageKind::UInt8:
    return TVariant::FromInteger(varByte, ReadFixed<std::uint8_t>());
  case TStorageKind::Int16:
    return TVariant::FromInteger(varSmallint, ReadFixed<std::int16_t>());
  case TStorageKind::UInt16:
    return TVariant::FromInteger(varWord, ReadFixed<std::uint16_t>());
  case TStorageKind::Int32:
    return TVariant(static_cast<int>(ReadFixed<std::int32_t>()));
  case TStorageKind::UInt32:
    return TVariant::FromInteger(varLongWord, ReadFixed<std::uint32_t>());
  case TStorageKind::Int64:
    return TVariant(ReadFixed<std::int64_t>());
  case TStorageKind::Single:
    return TVariant::FromSingle(ReadFixed<float>());
  case TStorageKind::Double: {
    const double d = ReadFixed<double>();
    using enum TFieldType;
    // Dates and times share the storage of plain floating-point numbers; only the data type tells
    // them apart, so it decides between a date variant and a number.
    const bool isDate =
        FDataType == ftDate || FDataType == ftTime || FDataType == ftDateTime || FDataType == ftTimeStamp;
    return isDate ? TVariant::FromDate(d) : TVariant(d);
  }
  case TStorageKind::Boolean:
    return TVariant(ReadFixed<std::uint8_t>() != 0);
  case TStorageKind::Currency:
    // The scaled integer is passed on as it is, never through a double, so no digits are lost.
    return TVariant(TCurrency{ReadFixed<std::int64_t>()});
  case TStorageKind::Bytes: {
    const std::string_view bytes = RawBytes();
    if (IsTextType()) return TVariant(bytes);
    // The upper bound is inclusive: 3 bytes give 0..2, and an empty value gives 0..-1, an array
    // without elements.
    TVariant array = VarArrayCreate(0, static_cast<std::int32_t>(bytes.size()) - 1, varByte);
    if (!bytes.empty()) std::memcpy(array.ArrayRef().Data().data(), bytes.data(), bytes.size());
    return array;
  }
  case TStorageKind::WideBytes:
    return TVariant(AsWideString());
  }
  return TVariant::Null();
}

// Both a null and an unassigned variant clear the field, so SetVariantValue only sees real values.
void TField::SetAsVariant(const TVariant& value) {
  if (!FDataSet || !FFieldNo) DatabaseError("Field '" + FFieldName + "' is not bound to an open dataset");
  if (value.IsNull() || value.IsEmpty()) {
    Clear();
    return;
  }
  SetVariantValue(value);
}

void TField::SetVariantValue(const TVariant& value) {
  // Converts to 64 bits first and then tests the range, so a value too big for the field is
  // refused instead of being cut off: 300 for a UInt8 field is reported as outside 0..255. Int64
  // fields need no such test and skip this.
  const auto integer = [&](std::int64_t lo, std::int64_t hi) {
    std::int64_t v = 0;
    try {
      v = value.ToInt64();
    } catch (const TVariantError& e) {
      NotAccepted(e.what());
    }
    if (v < lo || v > hi)
      NotAccepted(std::to_string(v) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return v;
  };
  try {
    switch (FKind) {
    case TStorageKind::Int8:
      return WriteFixed(static_cast<std::int8_t>(integer(INT8_MIN, INT8_MAX)));
    case TStorageKind::UInt8:
      return WriteFixed(static_cast<std::uint8_t>(integer(0, UINT8_MAX)));
    case TStorageKind::Int16:
      return WriteFixed(static_cast<std::int16_t>(integer(INT16_MIN, INT16_MAX)));
    case TStorageKind::UInt16:
      return WriteFixed(static_cast<std::uint16_t>(integer(0, UINT16_MAX)));
    case TStorageKind::Int32:
      return WriteFixed(static_cast<std::int32_t>(integer(INT32_MIN, INT32_MAX)));
    case TStorageKind::UInt32:
      return WriteFixed(static_cast<std::uint32_t>(integer(0, UINT32_MAX)));
    case TStorageKind::Int64:
      return WriteFixed(value.ToInt64());
    case TStorageKind::Single: {
      const double d = value.ToDouble();
      // 1e39 is finite but above FLT_MAX, about 3.4e38, and converting it would be undefined.
      // Infinities and NaN pass, since a float can hold them.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) NotAccepted(value.ToString() + " is too large for a single");
      return WriteFixed(static_cast<float>(d));
    }
    case TStorageKind::Double: {
      const double d = value.ToDouble();
      if (IsDateTimeType(FDataType) && !IsValidOleDate(d))
        NotAccepted(value.ToString() + " is not a date in the years 1 to 9999");
      return WriteFixed(d);
    }
    case TStorageKind::Boolean:
      return WriteFixed(static_cast<std::uint8_t>(value.ToBoolean() ? 1 : 0));
    case TStorageKind::Currency:
      return WriteFixed(value.ToCurrency().Scaled);
    case TStorageKind::Bytes:
      if (value.IsArray()) {
        // The lock must last until StoreBytes returns, as the view refers to the array's own
        // memory; WriteVar has copied the bytes by then.
        TConstVarArrayLock lock(value);
        return StoreBytes(std::string_view(static_cast<const char*>(lock.Data()), lock.Size()));
      }
      // A string is stored byte for byte. Other values are stored as their text, also in a binary
      // field: the integer 12 becomes the two characters 12.
      if (value.VarType() == varString) return StoreBytes(value.StringRef());
      return StoreBytes(value.ToString());
    case TStorageKind::WideBytes:
      if (value.VarType() == varOleStr) return StoreBytes(WideAsBytes(value.WideStringRef()));
      return StoreBytes(WideAsBytes(value.ToWideString()));
    }
  } catch (const TVariantError& e) {
    NotAccepted(e.what());
  }
}

// Fields of the same storage kind copy bytes without a conversion. Text and binary share the kind
// Bytes but differ as variants, so a mix of the two goes through a variant. So does a source
// without a record, which yields null and clears this field.
void TField::AssignValue(const TField& source) {
  if (FKind != source.FKind || (FKind == TStorageKind::Bytes && IsTextType() != source.IsTextType()) ||
      !source.ActiveRecord())
    return SetAsVariant(source.AsVariant());
  if (source.IsNull()) return SetAsVariant(TVariant::Null());
  if (!FDataSet || !FFieldNo) DatabaseError("Field '" + FFieldName + "' is not bound to an open dataset");
  if (IsVarKind(FKind)) {
    const std::string_view bytes = source.RawBytes();
    if (FMaxLength && bytes.size() > FMaxLength) return StoreBytes(bytes); // refused there, with the reason
    FDataSet->EditRecordFor(*this);
    // Sharing avoids copying a large value. It fails when the source value is still pending in an
    // edit, and the bytes are then copied.
    if (!FDataSet->ShareStoredValue(Index(), *source.FDataSet, source.Index())) StoreBytes(bytes);
    return;
  }
  std::byte* record = FDataSet->EditRecordFor(*this);
  // FOffset is taken from each field separately, since the two records may have different layouts.
  std::memcpy(record + FOffset, source.ActiveRecord() + source.FOffset, FixedValueSize(FKind));
  TRecordLayout::SetNull(record, Index(), false);
}

std::string TField::AsString() const {
  if (IsNull()) return {};
  switch (FKind) {
  case TStorageKind::Bytes:
    return std::string(RawBytes());
  case TStorageKind::WideBytes:
    return Utf16ToUtf8(AsWideString());
  case TStorageKind::Double: {
    const double d = ReadFixed<double>();
    using enum TFieldType;
    // The date is the first 10 characters of the ISO text and the time starts at 11, after one
    // separator: 2024-03-05 fills positions 0 to 9 and 14:30:00 begins at 11.
    if (FDataType == ftDate) return DateTimeToIsoString(d).substr(0, 10);
    if (FDataType == ftTime) return DateTimeToIsoString(d).substr(11);
    if (FDataType == ftDateTime || FDataType == ftTimeStamp) return DateTimeToIsoString(d);
    return TVariant(d).ToString();
  }
  default:
    return GetAsVariant().ToString();
  }
}

// In text and binary fields an empty string is stored as an empty value, not as null; use Clear
// for null. For the remaining kinds the text is parsed by SetVariantValue, which refuses what it
// cannot convert.
void TField::SetAsString(std::string_view value) {
  if (FKind == TStorageKind::Bytes) return StoreBytes(value);
  if (FKind == TStorageKind::WideBytes) return SetAsWideString(Utf8ToUtf16(value));
  // Empty text means no value for every other kind.
  if (value.empty()) return Clear();
  SetAsVariant(TVariant(value));
}

std::u16string TField::AsWideString() const {
  if (IsNull()) return {};
  // This test also ends the recursion: AsString calls this method for wide fields, and this method
  // calls AsString only for the others. The two string setters divide the work the same way.
  if (FKind == TStorageKind::WideBytes) {
    const std::string_view bytes = RawBytes();
    std::u16string text(bytes.size() / 2, u'\0');
    if (!bytes.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
  }
  return Utf8ToUtf16(AsString());
}

void TField::SetAsWideString(std::u16string_view value) {
  if (FKind == TStorageKind::WideBytes) return StoreBytes(WideAsBytes(value));
  SetAsString(Utf16ToUtf8(value));
}

// Null reads as 0. Integer kinds are read directly, without a variant in between; the rest are
// converted, and a failed conversion is reported with the field's name.
std::int64_t TField::AsLargeInt() const {
  if (IsNull()) return 0;
  switch (FKind) {
  case TStorageKind::Int8:
    return ReadFixed<std::int8_t>();
  case TStorageKind::UInt8:
    return ReadFixed<std::uint8_t>();
  case TStorageKind::Int16:
    return ReadFixed<std::int16_t>();
  case TStorageKind::UInt16:
    return ReadFixed<std::uint16_t>();
  case TStorageKind::Int32:
    return ReadFixed<std::int32_t>();
  case TStorageKind::UInt32:
    return ReadFixed<std::uint32_t>();
  case TStorageKind::Int64:
    return ReadFixed<std::int64_t>();
  default:
    try {
      return GetAsVariant().ToInt64();
    } catch (const TVariantError& e) {
      DatabaseError("Field '" + FFieldName + "': " + e.what());
    }
  }
}

void TField::SetAsLargeInt(std::int64_t value) { SetAsVariant(TVariant(value)); }

std::int32_t TField::AsInteger() const {
  const std::int64_t v = AsLargeInt();
  // The value arrives in 64 bits, so 3000000000 from an unsigned 32-bit field raises an error
  // instead of turning negative.
  if (v < INT32_MIN || v > INT32_MAX)
    DatabaseError("Field '" + FFieldName + "': " + std::to_string(v) + " is outside the range of an integer");
  return static_cast<std::int32_t>(v);
}

void TField::SetAsInteger(std::int32_t value) { SetAsVariant(TVariant(static_cast<int>(value))); }

double TField::AsFloat() const {
  if (IsNull()) return 0;
  // A date or time field gives its stored number here, unconverted.
  if (FKind == TStorageKind::Double) return ReadFixed<double>();
  try {
    return GetAsVariant().ToDouble();
  } catch (const TVariantError& e) {
    DatabaseError("Field '" + FFieldName + "': " + e.what());
  }
}

void TField::SetAsFloat(double value) { SetAsVariant(TVariant(value)); }

// Null reads as false, so only IsNull can tell it from a stored false.
bool TField::AsBoolean() const {
  if (IsNull()) return false;
  try {
    return GetAsVariant().ToBoolean();
  } catch (const TVariantError& e) {
    DatabaseError("Field '" + FFieldName + "': " + e.what());
  }
}

void TField::SetAsBoolean(bool value) { SetAsVariant(TVariant(value)); }

// Writes the bytes alone, without a length; null and empty values both write none.
void TBlobField::SaveToStream(TStream& stream) const {
  const std::string_view bytes = RawBytes();
  stream.WriteBuffer(bytes.data(), bytes.size());
}

// Reads the stream from its start, wherever it stood. The field is changed only after the last
// read, so a stream that fails midway leaves the old value in place.
void TBlobField::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  std::string bytes;
  const std::int64_t size = stream.Size();
  if (size > 0) {
    bytes.resize(static_cast<std::size_t>(size));
    // Cuts the buffer to what was really read, as a read may return less than asked for.
    bytes.resize(stream.Read(bytes.data(), bytes.size()));
  }
  // Picks up whatever the first read left, and the whole content when the reported size is 0,
  // until a read returns nothing.
  char chunk[65536];
  while (const std::size_t got = stream.Read(chunk, sizeof chunk)) bytes.append(chunk, got);
  SetRawBytes(bytes);
}

// The new field belongs to owner but is not yet tied to a dataset or column; BindFields does that
// with AttachMade and Bind. Classes that serve several data types are told which one they stand
// for.
TField* CreateField(TFieldType type, TComponent* owner) {
  using enum TFieldType;
  switch (type) {
  case ftString:
  case ftFixedChar:
    return new TStringField(owner, type);
  case ftGuid:
    return new TGuidField(owner);
  case ftWideString:
  case ftFixedWideChar:
    return new TWideStringField(owner, type);
  case ftSmallint:
    return new TSmallintField(owner);
  case ftInteger:
    return new TIntegerField(owner);
  case ftWord:
    return new TWordField(owner);
  case ftShortint:
    return new TShortintField(owner);
  case ftByte:
    return new TByteField(owner);
  case ftLongWord:
    return new TLongWordField(owner);
  case ftAutoInc:
    return new TAutoIncField(owner);
  case ftLargeint:
    return new TLargeintField(owner);
  case ftBoolean:
    return new TBooleanField(owner);
  case ftFloat:
    return new TFloatField(owner);
  case ftCurrency:
    return new TCurrencyField(owner);
  case ftExtended:
    return new TExtendedField(owner);
  case ftSingle:
    return new TSingleField(owner);
  case ftBCD:
    return new TBCDField(owner);
  case ftDate:
    return new TDateField(owner);
  case ftTime:
    return new TTimeField(owner);
  case ftDateTime:
    return new TDateTimeField(owner);
  case ftTimeStamp:
    return new TSQLTimeStampField(owner);
  case ftBytes:
    return new TBytesField(owner);
  case ftVarBytes:
    return new TVarBytesField(owner);
  case ftBlob:
  case ftParadoxOle:
  case ftDBaseOle:
  case ftTypedBinary:
  case ftOraBlob:
    return new TBlobField(owner, type);
  case ftMemo:
  case ftFmtMemo:
  case ftOraClob:
    return new TMemoField(owner, type);
  case ftWideMemo:
    return new TWideMemoField(owner);
  case ftGraphic:
    return new TGraphicField(owner);
  case ftUnknown:
    break;
  }
  // Reached for ftUnknown and for any number outside the enumeration.
  DatabaseError("No field class for type " + std::to_string(static_cast<unsigned>(type)));
}

// Only ASCII letters are folded, so names that differ in the case of other letters are different
// names. Both branches look up the lower-case form, the one Add and Reindex store; names over 64
// bytes just take the slower way.
TField* TFields::FindField(std::string_view name) const {
  // Names are short: fold into a small buffer to avoid building a string for the common case.
  char buffer[64];
  if (name.size() <= sizeof buffer) {
    for (std::size_t i = 0; i < name.size(); ++i) buffer[i] = LowerCaseAscii(name[i]);
    const auto it = FIndex.find(std::string_view(buffer, name.size()));
    return it == FIndex.end() ? nullptr : it->second;
  }
  const auto it = FIndex.find(LowerCaseAscii(name));
  return it == FIndex.end() ? nullptr : it->second;
}

void TFields::Add(TField* field) {
  FList.push_back(field);
  // The first field of a name keeps it: after ID and id are added, both are in the list, but a
  // lookup finds ID.
  FIndex.emplace(LowerCaseAscii(field->FieldName()), field);
}

void TFields::Remove(TField* field) noexcept {
  std::erase(FList, field);
  // Searches by pointer, because a field that lost its name to an earlier one has no entry, and
  // erasing by name would drop the other field's. A field has at most one entry.
  for (auto it = FIndex.begin(); it != FIndex.end(); ++it) {
    if (it->second == field) {
      FIndex.erase(it);
      break;
    }
  }
}

// The index holds copies of the names, so a rename needs a rebuild. Going in list order again lets
// the first of equal names win.
void TFields::Reindex() {
  FIndex.clear();
  for (TField* field : FList) FIndex.emplace(LowerCaseAscii(field->FieldName()), field);
}

// Forgets the fields without deleting them; the dataset does that as it closes, for those it made.
void TFields::Clear() noexcept {
  FList.clear();
  FIndex.clear();
}

} // namespace plat
