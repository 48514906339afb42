// Field definitions and field objects: one class per data type, typed reads and writes, refusals, blobs.
#include "platform/db/ClientDataSet.h"
#include "platform/db/Fields.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include "DataSetTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace plat {
namespace {

using enum TFieldType;
using test::CreateWith;

constexpr TFieldType AllTypes[] = {ftString,     ftSmallint,  ftInteger,       ftWord,      ftBoolean,    ftFloat,
                                   ftCurrency,   ftBCD,       ftDate,          ftTime,      ftDateTime,   ftBytes,
                                   ftVarBytes,   ftAutoInc,   ftBlob,          ftMemo,      ftGraphic,    ftFmtMemo,
                                   ftParadoxOle, ftDBaseOle,  ftTypedBinary,   ftFixedChar, ftWideString, ftLargeint,
                                   ftGuid,       ftTimeStamp, ftFixedWideChar, ftWideMemo,  ftOraBlob,    ftOraClob,
                                   ftLongWord,   ftShortint,  ftByte,          ftExtended,  ftSingle};
static_assert(std::size(AllTypes) == MaxFieldType);

std::string TypeName(TFieldType type) { return std::string(FieldTypeName(type)); }

std::string_view AsText(const std::u16string& text) {
  return std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

TVariant ByteArray(std::string_view bytes) {
  TVariant array = VarArrayCreate(0, static_cast<std::int32_t>(bytes.size()) - 1, varByte);
  if (!bytes.empty()) std::memcpy(array.ArrayRef().Data().data(), bytes.data(), bytes.size());
  return array;
}

// ---------------------------------------------------------------------------------------------------------------
// Field definitions

TEST(FieldDefsTest, AddAppendsInOrderAndIndexOfIgnoresCase) {
  TFieldDefs defs;
  TFieldDef& name = defs.Add("Name", ftString, 20, true);
  defs.Add("Qty", ftInteger);
  ASSERT_EQ(defs.Count(), 2u);
  EXPECT_EQ(&defs[0], &name);
  EXPECT_EQ(name.Name, "Name");
  EXPECT_EQ(name.DataType, ftString);
  EXPECT_EQ(name.Size, 20);
  EXPECT_TRUE(name.Required());
  EXPECT_EQ(name.Attributes, faRequired);
  EXPECT_FALSE(defs[1].Required());
  EXPECT_EQ(defs[1].Size, 0);

  const std::vector<std::pair<const char*, std::ptrdiff_t>> lookups = {
      {"Name", 0}, {"NAME", 0}, {"name", 0}, {"qty", 1}, {"QTY", 1}, {"Nam", -1}, {"Names", -1}, {"", -1}};
  for (const auto& [lookup, index] : lookups) EXPECT_EQ(defs.IndexOf(lookup), index) << lookup;

  defs.Clear();
  EXPECT_EQ(defs.Count(), 0u);
  EXPECT_EQ(defs.IndexOf("Name"), -1);
}

// Definitions with children two levels deep, every property set, so that a shallow copy would show.
TFieldDefs NestedDefs() {
  TFieldDefs defs;
  TFieldDef& address = defs.Add("Address", ftString, 0, true);
  address.Precision = 3;
  address.Attributes |= faHiddenCol | faFixed;
  TFieldDef& street = address.ChildDefs().Add("Street", ftWideString, 40);
  street.ChildDefs().Add("Number", ftSmallint);
  address.ChildDefs().Add("Town", ftString, 30, true);
  defs.Add("Qty", ftInteger);
  return defs;
}

TEST(FieldDefsTest, AssignCopiesDeeplyAndTheCopiesStayIndependent) {
  TFieldDefs source = NestedDefs();
  TFieldDefs target;
  target.Add("Old", ftBoolean);
  target.Assign(source);

  ASSERT_EQ(target.Count(), 2u);
  EXPECT_EQ(target, source);
  EXPECT_EQ(target.IndexOf("Old"), -1);
  const TFieldDef& address = target[0];
  EXPECT_EQ(address.Precision, 3);
  EXPECT_EQ(address.Attributes, faRequired | faHiddenCol | faFixed);
  ASSERT_TRUE(address.HasChildDefs());
  ASSERT_EQ(address.ChildDefs().Count(), 2u);
  EXPECT_EQ(address.ChildDefs()[0].Name, "Street");
  EXPECT_EQ(address.ChildDefs()[0].DataType, ftWideString);
  EXPECT_EQ(address.ChildDefs()[0].ChildDefs()[0].Name, "Number");
  EXPECT_TRUE(address.ChildDefs()[1].Required());
  EXPECT_NE(&address.ChildDefs(), &source[0].ChildDefs());

  // Changing the source at any depth leaves the copy as it was, and the other way round.
  source[0].ChildDefs()[0].ChildDefs()[0].Name = "Changed";
  source[0].ChildDefs().Add("Extra", ftMemo);
  source[1].Size = 99;
  EXPECT_EQ(target, NestedDefs());
  target[0].ChildDefs().Clear();
  EXPECT_EQ(source[0].ChildDefs().Count(), 3u);
  source.Clear();
  EXPECT_EQ(target.Count(), 2u);
  EXPECT_EQ(target[1].Name, "Qty");
}

TEST(FieldDefsTest, CopyAndSelfAssignKeepEverything) {
  const TFieldDefs source = NestedDefs();
  TFieldDefs copy(source);
  EXPECT_EQ(copy, source);
  copy.Assign(copy);
  EXPECT_EQ(copy, source);
  TFieldDefs assigned;
  assigned = source;
  EXPECT_EQ(assigned, source);
}

TEST(FieldDefsTest, EqualityNoticesEveryProperty) {
  const TFieldDefs base = NestedDefs();
  const std::vector<std::pair<const char*, std::function<void(TFieldDefs&)>>> changes = {
      {"name", [](TFieldDefs& d) { d[1].Name = "qty"; }},
      {"type", [](TFieldDefs& d) { d[1].DataType = ftLargeint; }},
      {"size", [](TFieldDefs& d) { d[1].Size = 1; }},
      {"precision", [](TFieldDefs& d) { d[1].Precision = 1; }},
      {"attributes", [](TFieldDefs& d) { d[1].Attributes = faReadonly; }},
      {"child", [](TFieldDefs& d) { d[0].ChildDefs()[1].Size = 31; }},
      {"grandchild", [](TFieldDefs& d) { d[0].ChildDefs()[0].ChildDefs()[0].DataType = ftWord; }},
      {"one more", [](TFieldDefs& d) { d.Add("More", ftString); }},
  };
  for (const auto& [what, change] : changes) {
    TFieldDefs changed = base;
    change(changed);
    EXPECT_FALSE(changed == base) << what;
  }
}

// The text types and their encoding, checked against every type: single-byte text is kept as bytes, wide text as
// UTF-16, and a field holds text exactly when its type is a text type.
TEST(FieldDefsTest, TextKindOfNamesTheTextTypesAndTheirEncoding) {
  using enum TTextKind;
  struct TCase {
    TFieldType Type;
    TTextKind Kind;
  };
  constexpr TCase TextTypes[] = {
      {ftString, SingleByte}, {ftFixedChar, SingleByte}, {ftGuid, SingleByte},
      {ftMemo, SingleByte},   {ftFmtMemo, SingleByte},   {ftOraClob, SingleByte},
      {ftWideString, Wide},   {ftFixedWideChar, Wide},   {ftWideMemo, Wide},
  };
  for (const TFieldType type : AllTypes) {
    SCOPED_TRACE(TypeName(type));
    const auto text = std::ranges::find(TextTypes, type, &TCase::Type);
    const TTextKind expected = text == std::end(TextTypes) ? None : text->Kind;
    EXPECT_EQ(TextKindOf(type), expected);
    if (expected != None) {
      EXPECT_EQ(StorageKindOf(type), expected == Wide ? TStorageKind::WideBytes : TStorageKind::Bytes);
    }
    const std::unique_ptr<TField> field(CreateField(type, nullptr));
    EXPECT_EQ(field->IsTextType(), expected != None);
  }
  EXPECT_EQ(TextKindOf(ftUnknown), None);
  EXPECT_EQ(TextKindOf(static_cast<TFieldType>(99)), None);
}

// ---------------------------------------------------------------------------------------------------------------
// Field classes

template <class T> bool Is(const TField* field) { return dynamic_cast<const T*>(field) != nullptr; }

TEST(FieldClassTest, EachTypeHasItsClassAndOnlyBlobKindsAreBlobs) {
  struct TCase {
    TFieldType Type;
    bool (*IsOfClass)(const TField*);
    bool Blob;
  };
  const TCase cases[] = {
      {ftString, Is<TStringField>, false},
      {ftFixedChar, Is<TStringField>, false},
      {ftGuid, Is<TGuidField>, false},
      {ftWideString, Is<TWideStringField>, false},
      {ftFixedWideChar, Is<TWideStringField>, false},
      {ftSmallint, Is<TSmallintField>, false},
      {ftInteger, Is<TIntegerField>, false},
      {ftWord, Is<TWordField>, false},
      {ftShortint, Is<TShortintField>, false},
      {ftByte, Is<TByteField>, false},
      {ftLongWord, Is<TLongWordField>, false},
      {ftAutoInc, Is<TAutoIncField>, false},
      {ftLargeint, Is<TLargeintField>, false},
      {ftBoolean, Is<TBooleanField>, false},
      {ftFloat, Is<TFloatField>, false},
      {ftCurrency, Is<TCurrencyField>, false},
      {ftExtended, Is<TExtendedField>, false},
      {ftSingle, Is<TSingleField>, false},
      {ftBCD, Is<TBCDField>, false},
      {ftDate, Is<TDateField>, false},
      {ftTime, Is<TTimeField>, false},
      {ftDateTime, Is<TDateTimeField>, false},
      {ftTimeStamp, Is<TSQLTimeStampField>, false},
      {ftBytes, Is<TBytesField>, false},
      {ftVarBytes, Is<TVarBytesField>, false},
      {ftBlob, Is<TBlobField>, true},
      {ftMemo, Is<TMemoField>, true},
      {ftGraphic, Is<TGraphicField>, true},
      {ftFmtMemo, Is<TMemoField>, true},
      {ftParadoxOle, Is<TBlobField>, true},
      {ftDBaseOle, Is<TBlobField>, true},
      {ftTypedBinary, Is<TBlobField>, true},
      {ftOraBlob, Is<TBlobField>, true},
      {ftOraClob, Is<TMemoField>, true},
      {ftWideMemo, Is<TWideMemoField>, true},
  };
  ASSERT_EQ(std::size(cases), std::size(AllTypes));

  TComponent owner;
  for (const TCase& c : cases) {
    SCOPED_TRACE(TypeName(c.Type));
    TField* field = CreateField(c.Type, &owner);
    EXPECT_TRUE(c.IsOfClass(field));
    EXPECT_EQ(field->DataType(), c.Type);
    EXPECT_EQ(field->IsBlob(), c.Blob);
    EXPECT_EQ(Is<TBlobField>(field), c.Blob);
    EXPECT_EQ(field->Owner(), &owner);
    EXPECT_EQ(field->DataSet(), nullptr);
  }
  EXPECT_EQ(owner.ComponentCount(), std::size(cases));

  // The narrower classes are not mistaken for one another.
  TField* memo = CreateField(ftMemo, &owner);
  EXPECT_FALSE(Is<TWideMemoField>(memo));
  EXPECT_FALSE(Is<TGraphicField>(memo));
  EXPECT_FALSE(Is<TMemoField>(CreateField(ftWideMemo, &owner)));
  EXPECT_FALSE(Is<TMemoField>(CreateField(ftGraphic, &owner)));
}

TEST(FieldClassTest, UnknownTypeHasNoClass) {
  TComponent owner;
  EXPECT_ERROR(TDatabaseError, CreateField(ftUnknown, &owner), "type 0");
  EXPECT_ERROR(TDatabaseError, CreateField(static_cast<TFieldType>(99), &owner), "99");
  EXPECT_EQ(owner.ComponentCount(), 0u);
}

TEST(FieldClassTest, DataSetBuildsFieldsOfTheClassOfEachDefinition) {
  TClientDataSet ds;
  for (const TFieldType type : AllTypes) ds.FieldDefs().Add("F" + TypeName(type), type, 8);
  ds.CreateDataSet();
  ASSERT_EQ(ds.Fields().Count(), std::size(AllTypes));
  TComponent owner;
  for (std::size_t i = 0; i < ds.Fields().Count(); ++i) {
    const TField* field = ds.Fields()[i];
    const TField* expected = CreateField(AllTypes[i], &owner);
    EXPECT_EQ(typeid(*field), typeid(*expected)) << TypeName(AllTypes[i]);
    EXPECT_EQ(field->IsBlob(), expected->IsBlob()) << TypeName(AllTypes[i]);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Values

// A dataset with one field "Pump" of the given type, on a new record.
class FieldValueTest : public ::testing::Test {
protected:
  TField& NewRecordWith(TFieldType type, std::int32_t size = 0) {
    ds.SetName("Stock");
    CreateWith(ds, {{"Pump", type, size, false}});
    ds.Append();
    return ds.FieldByName("Pump");
  }
  // Posts, moves away and back, so that what is read comes from the stored record.
  TField& PostAndReread() {
    ds.Post();
    ds.Append();
    ds.Cancel();
    ds.First();
    return ds.FieldByName("Pump");
  }
  TClientDataSet ds;
};

TEST_F(FieldValueTest, EveryTypeStartsNullAndReadsAsNoValue) {
  for (const TFieldType type : AllTypes) ds.FieldDefs().Add("F" + TypeName(type), type, 8);
  ds.CreateDataSet();
  const auto check = [&](const char* when) {
    for (std::size_t i = 0; i < ds.Fields().Count(); ++i) {
      const TField& field = *ds.Fields()[i];
      if (field.DataType() == ftAutoInc) continue; // numbered on Post
      SCOPED_TRACE(std::string(when) + " " + field.FieldName());
      EXPECT_TRUE(field.IsNull());
      EXPECT_EQ(field.AsVariant().VarType(), varNull);
      EXPECT_EQ(field.AsString(), "");
      EXPECT_EQ(field.AsWideString(), u"");
      EXPECT_EQ(field.RawBytes(), "");
    }
  };
  check("no current record");
  ds.Append();
  check("new record");
  ds.Post();
  ds.First();
  check("stored record");
}

TEST_F(FieldValueTest, IntegerKindsReadZeroForNoValue) {
  for (const TFieldType type : {ftSmallint, ftInteger, ftWord, ftShortint, ftByte, ftLongWord, ftLargeint}) {
    SCOPED_TRACE(TypeName(type));
    TField& field = NewRecordWith(type);
    EXPECT_EQ(field.AsInteger(), 0);
    EXPECT_EQ(PostAndReread().AsInteger(), 0);
  }
}

// What is written as a variant reads back as the variant of the field's own type, and as text.
TEST_F(FieldValueTest, VariantRoundTripPerType) {
  const double leapDay = EncodeDateTime(2024, 2, 29, 0, 0, 0, 0);
  const double leapAfternoon = EncodeDateTime(2024, 2, 29, 13, 45, 30, 250);
  struct TCase {
    TFieldType Type;
    std::int32_t Size;
    TVariant Written;
    TVariant Read;
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {ftString, 10, TVariant("pump 1"), TVariant("pump 1"), "pump 1"},
      {ftFixedChar, 4, TVariant("ab"), TVariant("ab"), "ab"},
      {ftGuid, 38, TVariant("{01234567-89AB-CDEF-0123-456789ABCDEF}"),
       TVariant("{01234567-89AB-CDEF-0123-456789ABCDEF}"), "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {ftWideString, 10, TVariant(std::u16string(u"\u00e9t\u00e9")), TVariant(std::u16string(u"\u00e9t\u00e9")),
       "\xc3\xa9t\xc3\xa9"},
      {ftWideString, 10, TVariant("\xc3\xa9t\xc3\xa9"), TVariant(std::u16string(u"\u00e9t\u00e9")),
       "\xc3\xa9t\xc3\xa9"},
      {ftFixedWideChar, 3, TVariant(std::u16string(u"ab")), TVariant(std::u16string(u"ab")), "ab"},
      {ftSmallint, 0, TVariant(-32768), TVariant::FromInteger(varSmallint, -32768), "-32768"},
      {ftInteger, 0, TVariant(std::numeric_limits<int>::min()), TVariant(std::numeric_limits<int>::min()),
       "-2147483648"},
      {ftInteger, 0, TVariant("42"), TVariant(42), "42"},
      {ftWord, 0, TVariant(65535), TVariant::FromInteger(varWord, 65535), "65535"},
      {ftShortint, 0, TVariant(-128), TVariant::FromInteger(varShortInt, -128), "-128"},
      {ftByte, 0, TVariant(255), TVariant::FromInteger(varByte, 255), "255"},
      {ftLongWord, 0, TVariant(std::int64_t{4294967295}), TVariant::FromInteger(varLongWord, 4294967295), "4294967295"},
      {ftAutoInc, 0, TVariant(17), TVariant(17), "17"},
      {ftLargeint, 0, TVariant(std::numeric_limits<std::int64_t>::min()),
       TVariant(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {ftBoolean, 0, TVariant(true), TVariant(true), "True"},
      {ftBoolean, 0, TVariant(false), TVariant(false), "False"},
      {ftFloat, 0, TVariant(2.5), TVariant(2.5), "2.5"},
      {ftExtended, 0, TVariant(1e300), TVariant(1e300), "1e+300"},
      {ftSingle, 0, TVariant(0.1), TVariant::FromSingle(0.1f), "0.1"},
      {ftCurrency, 0, TVariant(TCurrency{-12345}), TVariant(TCurrency{-12345}), "-1.2345"},
      {ftBCD, 0, TVariant(2.5), TVariant(TCurrency{25000}), "2.5"},
      {ftDate, 0, TVariant::FromDate(leapDay), TVariant::FromDate(leapDay), "2024-02-29"},
      {ftTime, 0, TVariant::FromDate(0.5), TVariant::FromDate(0.5), "12:00:00"},
      {ftDateTime, 0, TVariant::FromDate(leapAfternoon), TVariant::FromDate(leapAfternoon), "2024-02-29 13:45:30.250"},
      {ftTimeStamp, 0, TVariant::FromDate(leapAfternoon), TVariant::FromDate(leapAfternoon), "2024-02-29 13:45:30.250"},
      {ftBytes, 4, ByteArray(std::string_view("\x00\xff\x01", 3)), ByteArray(std::string_view("\x00\xff\x01", 3)),
       std::string("\x00\xff\x01", 3)},
      {ftVarBytes, 4, ByteArray("ab"), ByteArray("ab"), "ab"},
      {ftBlob, 0, ByteArray(std::string_view("\x00zz", 3)), ByteArray(std::string_view("\x00zz", 3)),
       std::string("\x00zz", 3)},
      {ftGraphic, 0, ByteArray("GIF89a"), ByteArray("GIF89a"), "GIF89a"},
      {ftMemo, 0, TVariant("line 1\r\nline 2"), TVariant("line 1\r\nline 2"), "line 1\r\nline 2"},
      {ftFmtMemo, 0, TVariant("{\\rtf1}"), TVariant("{\\rtf1}"), "{\\rtf1}"},
      {ftOraClob, 0, TVariant("clob"), TVariant("clob"), "clob"},
      {ftWideMemo, 0, TVariant(std::u16string(u"\u20ac\U0001F600")), TVariant(std::u16string(u"\u20ac\U0001F600")),
       "\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(TypeName(c.Type) + ", case " + std::to_string(i));
    TField& field = NewRecordWith(c.Type, c.Size);
    field.SetAsVariant(c.Written);
    EXPECT_FALSE(field.IsNull());
    EXPECT_EQ(field.AsVariant(), c.Read) << field.AsVariant().ToString();
    TField& stored = PostAndReread();
    EXPECT_FALSE(stored.IsNull());
    EXPECT_EQ(stored.AsVariant().VarType(), c.Read.VarType());
    EXPECT_EQ(stored.AsVariant(), c.Read) << stored.AsVariant().ToString();
    EXPECT_EQ(stored.AsString(), c.Text);
    EXPECT_EQ(stored.AsWideString(), Utf8ToUtf16(c.Text));
  }
}

TEST_F(FieldValueTest, TextWrittenAsStringOrWideStringReadsBackEitherWay) {
  struct TCase {
    TFieldType Type;
    bool Wide;
  };
  const std::string utf8 = "Gr\xc3\xbc\xc3\x9f"
                           "e \xe2\x82\xac";
  const std::u16string utf16 = u"Gr\u00fc\u00dfe \u20ac";
  for (const TCase c :
       {TCase{ftString, false}, TCase{ftMemo, false}, TCase{ftWideString, true}, TCase{ftWideMemo, true}}) {
    for (const bool writeWide : {false, true}) {
      SCOPED_TRACE(TypeName(c.Type) + (writeWide ? " written wide" : " written as string"));
      TField& field = NewRecordWith(c.Type);
      writeWide ? field.SetAsWideString(utf16) : field.SetAsString(utf8);
      TField& stored = PostAndReread();
      EXPECT_EQ(stored.AsString(), utf8);
      EXPECT_EQ(stored.AsWideString(), utf16);
      // Single-byte kinds keep UTF-8 bytes, wide kinds UTF-16 code units.
      EXPECT_EQ(stored.RawBytes(), c.Wide ? AsText(utf16) : std::string_view(utf8));
      EXPECT_EQ(stored.AsVariant().VarType(), c.Wide ? varOleStr : varString);
    }
  }
}

TEST_F(FieldValueTest, IntegerReadsAndWritesPerType) {
  struct TCase {
    TFieldType Type;
    std::int32_t Written;
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {ftSmallint, -32768, "-32768"},
      {ftWord, 65535, "65535"},
      {ftShortint, 127, "127"},
      {ftByte, 0, "0"},
      {ftInteger, -1, "-1"},
      {ftLongWord, 2147483647, "2147483647"},
      {ftLargeint, -5, "-5"},
      {ftAutoInc, 3, "3"},
      {ftFloat, 7, "7"},
      {ftCurrency, -2, "-2"},
      {ftString, 12, "12"},
      {ftWideString, -12, "-12"},
      {ftMemo, 0, "0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(TypeName(c.Type));
    TField& field = NewRecordWith(c.Type);
    field.SetAsInteger(c.Written);
    TField& stored = PostAndReread();
    EXPECT_EQ(stored.AsInteger(), c.Written);
    EXPECT_EQ(stored.AsString(), c.Text);
  }
}

TEST_F(FieldValueTest, IntegerReadOfAValueThatIsNoIntegerRaisesNamingTheField) {
  struct TCase {
    TFieldType Type;
    TVariant Stored;
    std::string_view Detail;
  };
  const std::vector<TCase> cases = {
      {ftString, TVariant("abc"), "abc"},
      {ftFloat, TVariant(2.5), "2.5"},
      {ftLongWord, TVariant(std::int64_t{4294967295}), "4294967295"},
      {ftLargeint, TVariant(std::int64_t{1} << 40), "1099511627776"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(TypeName(c.Type));
    NewRecordWith(c.Type).SetAsVariant(c.Stored);
    TField& stored = PostAndReread();
    EXPECT_ERROR(TDatabaseError, (void)stored.AsInteger(), "'Pump'", c.Detail);
  }
}

// Empty text is a value in the text kinds; only null or unassigned clears.
TEST_F(FieldValueTest, EmptyTextIsNotNullAndNullClears) {
  for (const TFieldType type :
       {ftString, ftFixedChar, ftWideString, ftFixedWideChar, ftMemo, ftFmtMemo, ftWideMemo, ftOraClob}) {
    for (const bool viaVariant : {true, false}) {
      SCOPED_TRACE(TypeName(type) + (viaVariant ? " via AsVariant" : " via AsString"));
      TField& field = NewRecordWith(type, 10);
      viaVariant ? field.SetAsVariant(TVariant("")) : field.SetAsString("");
      EXPECT_FALSE(field.IsNull());
      TField& stored = PostAndReread();
      EXPECT_FALSE(stored.IsNull());
      const TVariant value = stored.AsVariant();
      ASSERT_TRUE(value.IsText());
      EXPECT_EQ(value.ToString(), "");

      for (const TVariant& none : {TVariant::Null(), TVariant()}) {
        ds.Edit();
        stored.SetAsString("x");
        stored.SetAsVariant(none);
        EXPECT_TRUE(stored.IsNull());
        ds.Post();
        EXPECT_TRUE(stored.IsNull());
        EXPECT_TRUE(stored.AsVariant().IsNull());
      }
    }
  }
}

TEST_F(FieldValueTest, NullClearsFixedSizeValuesToo) {
  for (const TFieldType type : {ftInteger, ftFloat, ftBoolean, ftDateTime, ftCurrency, ftLargeint}) {
    SCOPED_TRACE(TypeName(type));
    TField& field = NewRecordWith(type);
    field.SetAsInteger(1);
    TField& stored = PostAndReread();
    ds.Edit();
    stored.SetAsVariant(TVariant::Null());
    ds.Post();
    EXPECT_TRUE(stored.IsNull());
    EXPECT_TRUE(stored.AsVariant().IsNull());
  }
}

// A refused value raises naming the field and leaves what the field held.
TEST_F(FieldValueTest, RefusedValuesRaiseNamingTheFieldAndChangeNothing) {
  struct TCase {
    const char* Name;
    TFieldType Type;
    std::int32_t Size;
    std::function<void(TField&)> Write;
    std::string_view Detail;
  };
  const std::vector<TCase> cases = {
      {"text into an integer", ftInteger, 0, [](TField& f) { f.SetAsString("abc"); }, "abc"},
      {"text into a float", ftFloat, 0, [](TField& f) { f.SetAsString("1,5"); }, "1,5"},
      {"text into a boolean", ftBoolean, 0, [](TField& f) { f.SetAsString("maybe"); }, "maybe"},
      {"fraction into an integer", ftInteger, 0, [](TField& f) { f.SetAsFloat(2.5); }, "2.5"},
      {"70000 into a smallint", ftSmallint, 0, [](TField& f) { f.SetAsInteger(70000); }, "70000"},
      {"-32769 into a smallint", ftSmallint, 0, [](TField& f) { f.SetAsInteger(-32769); }, "-32769"},
      {"negative into a word", ftWord, 0, [](TField& f) { f.SetAsInteger(-1); }, "-1"},
      {"65536 into a word", ftWord, 0, [](TField& f) { f.SetAsInteger(65536); }, "65536"},
      {"256 into a byte", ftByte, 0, [](TField& f) { f.SetAsInteger(256); }, "256"},
      {"-129 into a shortint", ftShortint, 0, [](TField& f) { f.SetAsInteger(-129); }, "-129"},
      {"negative into a longword", ftLongWord, 0, [](TField& f) { f.SetAsInteger(-1); }, "-1"},
      {"int64 into an integer", ftInteger, 0, [](TField& f) { f.SetAsLargeInt(std::int64_t{1} << 31); }, "2147483648"},
      {"uint64 into a largeint", ftLargeint, 0,
       [](TField& f) { f.SetAsVariant(TVariant::FromUInt64(std::numeric_limits<std::uint64_t>::max())); },
       "18446744073709551615"},
      {"too large for a single", ftSingle, 0, [](TField& f) { f.SetAsFloat(1e39); }, "1e+39"},
      {"6 bytes into a string of 5", ftString, 5, [](TField& f) { f.SetAsString("abcdef"); }, "5"},
      {"long wide text", ftWideString, 3, [](TField& f) { f.SetAsWideString(u"abcd"); }, "3"},
      {"long text into a wide string", ftWideString, 3, [](TField& f) { f.SetAsString("abcd"); }, "3"},
      {"long variant into fixed char", ftFixedChar, 2, [](TField& f) { f.SetAsVariant(TVariant("abc")); }, "2"},
      {"3 bytes into bytes of 2", ftBytes, 2, [](TField& f) { f.SetAsVariant(ByteArray("abc")); }, "2"},
      {"odd bytes into a wide memo", ftWideMemo, 0, [](TField& f) { f.SetRawBytes("abc"); }, "odd"},
      {"array into an integer", ftInteger, 0, [](TField& f) { f.SetAsVariant(ByteArray("ab")); }, "ftInteger"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TField& field = NewRecordWith(c.Type, c.Size);
    EXPECT_ERROR(TDatabaseError, c.Write(field), "'Pump'", c.Detail);
    EXPECT_TRUE(field.IsNull());
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  }
}

TEST_F(FieldValueTest, RefusalKeepsThePreviousValue) {
  TField& field = NewRecordWith(ftSmallint);
  field.SetAsInteger(12);
  EXPECT_THROW(field.SetAsInteger(70000), TDatabaseError);
  EXPECT_EQ(field.AsInteger(), 12);
  TField& text = NewRecordWith(ftString, 3);
  text.SetAsString("abc");
  EXPECT_THROW(text.SetAsString("abcd"), TDatabaseError);
  EXPECT_EQ(PostAndReread().AsString(), "abc");
}

TEST_F(FieldValueTest, SizeZeroMeansNoLimit) {
  const std::string longText(100000, 'x');
  for (const TFieldType type : {ftString, ftWideString, ftMemo}) {
    SCOPED_TRACE(TypeName(type));
    NewRecordWith(type, 0).SetAsString(longText);
    EXPECT_EQ(PostAndReread().AsString(), longText);
  }
}

// Memo text handed over as UTF-16 by the rebuild must arrive as the very bytes it came from, valid UTF-8 or not.
TEST_F(FieldValueTest, MemoTextSurvivesAWideRoundTripByteForByte) {
  const std::vector<std::string> texts = {
      "plain",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xff\xfe",
      "a\x80"
      "b",
      "\xc3",             // cut short
      "\xe2\x82",         // cut short
      "\xc0\xaf",         // overlong
      "\xed\xa0\x80",     // encoded surrogate
      "\xed\xb2\x80",     // encodes the very code unit a stray 0x80 maps to
      "\xf4\x90\x80\x80", // above U+10FFFF
      std::string("nul\0inside", 10),
      "",
  };
  for (const TFieldType type : {ftMemo, ftWideMemo, ftString}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(TypeName(type) + " " + ::testing::PrintToString(text));
      TField& field = NewRecordWith(type);
      field.SetAsWideString(Utf8ToUtf16(text));
      TField& stored = PostAndReread();
      EXPECT_EQ(stored.AsString(), text);
      EXPECT_FALSE(stored.IsNull());
      if (type == ftMemo) {
        EXPECT_EQ(stored.RawBytes(), text);
      }
    }
  }
}

// A field without an open dataset reads as no value and refuses writes with an error, never a crash.
TEST(FieldUnboundTest, ReadsAsNoValueAndRefusesWrites) {
  TComponent form;
  TClientDataSet closed;
  closed.SetName("Stock");
  for (const bool attached : {false, true}) {
    for (const TFieldType type : {ftString, ftInteger, ftWideString, ftMemo, ftBlob, ftBoolean}) {
      SCOPED_TRACE(TypeName(type) + (attached ? " on a closed dataset" : " without dataset"));
      TField* field = CreateField(type, &form);
      field->SetFieldName("Loose" + TypeName(type));
      if (attached) field->SetDataSet(&closed);
      EXPECT_TRUE(field->IsNull());
      EXPECT_TRUE(field->AsVariant().IsNull());
      EXPECT_EQ(field->AsString(), "");
      EXPECT_EQ(field->AsInteger(), 0);
      EXPECT_EQ(field->RawBytes(), "");

      const std::string name = "'" + field->FieldName() + "'";
      EXPECT_ERROR(TDatabaseError, field->SetAsString("1"), name);
      EXPECT_ERROR(TDatabaseError, field->SetAsWideString(u"1"), name);
      EXPECT_ERROR(TDatabaseError, field->SetAsInteger(1), name);
      EXPECT_ERROR(TDatabaseError, field->SetAsVariant(TVariant("1")), name);
      EXPECT_ERROR(TDatabaseError, field->SetAsVariant(TVariant::Null()), name);
      EXPECT_ERROR(TDatabaseError, field->Clear(), name);
      if (auto* blob = dynamic_cast<TBlobField*>(field)) {
        TMemoryStream stream;
        stream.WriteBuffer("ab", 2);
        EXPECT_ERROR(TDatabaseError, blob->LoadFromStream(stream), name);
        blob->SaveToStream(stream);
        EXPECT_EQ(stream.Size(), 2);
      }
    }
  }
}

TEST_F(FieldValueTest, WritesOutsideEditModeNameFieldAndDataSet) {
  TField& field = NewRecordWith(ftMemo);
  field.SetAsString("kept");
  ds.Post();
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"SetAsString", [&] { field.SetAsString("x"); }},
      {"SetAsWideString", [&] { field.SetAsWideString(u"x"); }},
      {"SetAsVariant", [&] { field.SetAsVariant(TVariant("x")); }},
      {"SetAsVariant null", [&] { field.SetAsVariant(TVariant::Null()); }},
      {"SetRawBytes", [&] { field.SetRawBytes("x"); }},
      {"Clear", [&] { field.Clear(); }},
      {"LoadFromStream",
       [&] {
         TMemoryStream stream;
         stream.WriteBuffer("x", 1);
         dynamic_cast<TBlobField&>(field).LoadFromStream(stream);
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    test::ExpectError<TDatabaseError>(write, {"'Pump'", "Stock", "not in edit or insert mode"});
    EXPECT_EQ(field.AsString(), "kept");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Blobs and streams

std::string AllBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

std::string StreamText(const TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Bytes().size());
}

class FieldBlobTest : public FieldValueTest {
protected:
  TBlobField& NewBlob(TFieldType type) {
    auto* blob = dynamic_cast<TBlobField*>(&NewRecordWith(type));
    EXPECT_NE(blob, nullptr);
    return *blob;
  }
};

TEST_F(FieldBlobTest, EveryBlobKindCopiesItsBytesThroughStreams) {
  const std::string bytes = AllBytes(1000);
  for (const TFieldType type : AllTypes) {
    const std::unique_ptr<TField> probe(CreateField(type, nullptr));
    if (!probe->IsBlob()) continue;
    SCOPED_TRACE(TypeName(type));
    TMemoryStream in;
    in.WriteBuffer(bytes.data(), bytes.size());
    NewBlob(type).LoadFromStream(in);
    auto& stored = dynamic_cast<TBlobField&>(PostAndReread());
    TMemoryStream out;
    stored.SaveToStream(out);
    EXPECT_EQ(StreamText(out), bytes);
    EXPECT_EQ(stored.RawBytes(), bytes);
  }
}

TEST_F(FieldBlobTest, LoadReadsFromTheStreamsStartWherEverItsPositionIs) {
  const std::string bytes = AllBytes(200000); // more than one read's worth
  for (const std::int64_t position : {std::int64_t{0}, std::int64_t{1}, std::int64_t{100000}, std::int64_t{200000}}) {
    SCOPED_TRACE(position);
    TMemoryStream in;
    in.WriteBuffer(bytes.data(), bytes.size());
    in.SetPosition(position);
    NewBlob(ftBlob).LoadFromStream(in);
    EXPECT_EQ(PostAndReread().RawBytes(), bytes);
  }
}

TEST_F(FieldBlobTest, LoadFromAnEmptyStreamGivesAnEmptyBlob) {
  TBlobField& blob = NewBlob(ftBlob);
  TMemoryStream empty;
  blob.LoadFromStream(empty);
  TField& stored = PostAndReread();
  EXPECT_FALSE(stored.IsNull());
  EXPECT_EQ(stored.RawBytes(), "");
}

TEST_F(FieldBlobTest, LoadReplacesWhatWasThere) {
  TBlobField& blob = NewBlob(ftMemo);
  blob.SetAsString("a much longer text than the next");
  TMemoryStream in;
  in.WriteBuffer("short", 5);
  blob.LoadFromStream(in);
  EXPECT_EQ(PostAndReread().AsString(), "short");
}

TEST_F(FieldBlobTest, SaveWritesAtTheStreamsPosition) {
  TBlobField& blob = NewBlob(ftBlob);
  blob.SetRawBytes("BLOB");
  TMemoryStream out;
  out.WriteBuffer("head", 4);
  blob.SaveToStream(out);
  EXPECT_EQ(StreamText(out), "headBLOB");
  EXPECT_EQ(out.Position(), 8);
  out.SetPosition(1);
  blob.SaveToStream(out);
  EXPECT_EQ(StreamText(out), "hBLOBLOB");
}

TEST_F(FieldBlobTest, NullBlobSavesNothing) {
  TBlobField& blob = NewBlob(ftGraphic);
  TMemoryStream out;
  blob.SaveToStream(out);
  EXPECT_EQ(out.Size(), 0);
}

TEST_F(FieldBlobTest, WideMemoRefusesAnOddNumberOfBytes) {
  TBlobField& blob = NewBlob(ftWideMemo);
  TMemoryStream in;
  in.WriteBuffer("abc", 3);
  EXPECT_ERROR(TDatabaseError, blob.LoadFromStream(in), "'Pump'", "odd");
  EXPECT_TRUE(blob.IsNull());
}

// The rebuild copies a blob from one dataset's field to another's through a rewound memory stream.
TEST(FieldBlobCopyTest, BlobCopiedBetweenDataSetsArrivesUnchanged) {
  const std::string bytes = AllBytes(5000);
  TClientDataSet source, target;
  CreateWith(source, {{"Data", ftBlob, 0, false}, {"Memo", ftFmtMemo, 0, false}});
  target.FieldDefs().Assign(source.FieldDefs());
  target.CreateDataSet();
  source.Append();
  source.FieldByName("Data").SetRawBytes(bytes);
  source.FieldByName("Memo").SetAsString("\xff memo \x80");
  source.Post();

  target.Append();
  for (const char* name : {"Data", "Memo"}) {
    TMemoryStream stream;
    dynamic_cast<TBlobField&>(source.FieldByName(name)).SaveToStream(stream);
    stream.SetPosition(0);
    dynamic_cast<TBlobField&>(*target.FindField(name)).LoadFromStream(stream);
  }
  target.Post();
  EXPECT_EQ(target.FieldByName("Data").RawBytes(), bytes);
  EXPECT_EQ(target.FieldByName("Memo").AsString(), "\xff memo \x80");
}

} // namespace
} // namespace plat
