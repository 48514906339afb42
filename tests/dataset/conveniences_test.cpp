/*
 * Exercises the additions a TQVClientDataSet offers on top of a plain client dataset: blanking
 * null text, filling string lists from records, and creating a dataset from a structure supplied
 * by an override. The two fixtures each open an in-memory dataset in SetUp, so a test starts with
 * fields but no records. Blanking is followed through the record states, since it may start a new
 * record or open an existing one for editing. The list tests fix order, duplicates, nulls and
 * unknown field names, and the structure tests fix where the fields come from.
 */
#include "dataset/QVClientDataSetU.h"
#include "platform/runtime/Errors.h"

#include "DataFiles.h"
#include "TempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace qv3;
using namespace plat;

// One field of every kind the blanking must tell apart.
void AddMixedDefs(TFieldDefs& defs) {
  defs.Add("S", TFieldType::ftString, 10);
  defs.Add("W", TFieldType::ftWideString, 10);
  defs.Add("M", TFieldType::ftMemo);
  defs.Add("WM", TFieldType::ftWideMemo);
  defs.Add("FC", TFieldType::ftFixedChar, 3);
  defs.Add("FW", TFieldType::ftFixedWideChar, 3);
  defs.Add("FM", TFieldType::ftFmtMemo);
  defs.Add("N", TFieldType::ftInteger);
  defs.Add("D", TFieldType::ftDate);
}

// Together the two lists name the nine fields of AddMixedDefs, so a field added there is only
// checked once it is listed here too. Fixed-width and formatted text belong to the second list:
// they hold characters, yet blanking must leave them null.
const char* const TextFields[] = {"S", "W", "M", "WM"};
const char* const OtherFields[] = {"FC", "FW", "FM", "N", "D"};

class Conveniences : public ::testing::Test {
protected:
  void SetUp() override {
    AddMixedDefs(FData.FieldDefs());
    FData.CreateDataSet();
  }
  TQVClientDataSet FData;
};

TEST_F(Conveniences, NewRecordsStartBlankOnlyInTextFieldsWhenAskedTo) {
  // Both settings run through both ways of starting a record, on the same dataset. The setting is
  // read when a record starts, so changing it between rounds is enough and the dataset need not be
  // created again.
  for (const bool blanks : {false, true}) {
    FData.SetInitialiseStringsAsBlanks(blanks);
    for (void (TDataSet::*start)() : {&TDataSet::Insert, &TDataSet::Append}) {
      (FData.*start)();
      for (const char* name : TextFields) {
        EXPECT_EQ(FData.FieldByName(name).IsNull(), !blanks) << name;
        if (blanks) {
          // The variant must be text of length zero; a null that merely reads as an empty string
          // would not do.
          EXPECT_TRUE(FData.FieldByName(name).AsVariant().IsText()) << name;
          EXPECT_EQ(FData.FieldByName(name).AsString(), "") << name;
        }
      }
      for (const char* name : OtherFields) EXPECT_TRUE(FData.FieldByName(name).IsNull()) << name;
      EXPECT_EQ(FData.State(), TDataSetState::dsInsert);
      // Cancel drops the unposted record, so the next round starts from an empty dataset in browse
      // state again.
      FData.Cancel();
    }
  }
}

// Fixes the order inside Append: blanks first, then the event. Were it the other way round,
// sawBlank would stay false and the handler's "set" could be lost. W, which the handler leaves
// alone, keeps its blank.
TEST_F(Conveniences, OnNewRecordSeesTheBlanksAndMayOverwriteThem) {
  FData.SetInitialiseStringsAsBlanks(true);
  bool sawBlank = false;
  FData.OnNewRecord = [&](TDataSet& ds) {
    sawBlank = !ds.FieldByName("S").IsNull() && ds.FieldByName("S").AsString().empty();
    ds.FieldByName("S").SetAsString("set");
  };
  FData.Append();
  EXPECT_TRUE(sawBlank);
  EXPECT_EQ(FData.FieldByName("S").AsString(), "set");
  EXPECT_EQ(FData.FieldByName("W").AsString(), "");
}

// LoadFromFileEx is given 3531 as its threshold, and the file carries an older version, so both
// datasets are rebuilt. The rebuild blanks null text by its own rule, so the property must not
// alter a single byte of the result.
TEST(ConveniencesRebuild, SameRecordsWithAndWithoutBlanks) {
  qv3test::TTempDir dir;
  qv3test::WriteDataFile(dir / "Pump.QV3", {});
  auto packetOf = [](TClientDataSet& ds) {
    TMemoryStream stream;
    ds.SaveToStream(stream);
    return stream.TakeBytes();
  };
  TQVClientDataSet plain, blanked;
  blanked.SetInitialiseStringsAsBlanks(true);
  std::int32_t version = 0;
  ASSERT_TRUE(plain.LoadFromFileEx(dir / "Pump.QV3", version, false, 3531));
  ASSERT_TRUE(blanked.LoadFromFileEx(dir / "Pump.QV3", version, false, 3531));
  EXPECT_EQ(packetOf(blanked), packetOf(plain));
}

// One dataset passes through the states in turn, and each block relies on the record the block
// before it left behind.
TEST_F(Conveniences, SetNullStringFieldsToBlanksStates) {
  // Without records: a new record is started.
  FData.SetNullStringFieldsToBlanks();
  EXPECT_EQ(FData.State(), TDataSetState::dsInsert);
  for (const char* name : TextFields) EXPECT_FALSE(FData.FieldByName(name).IsNull()) << name;
  for (const char* name : OtherFields) EXPECT_TRUE(FData.FieldByName(name).IsNull()) << name;
  FData.FieldByName("N").SetAsInteger(1);
  FData.Post();

  // Every text field holds a value: the state stays browse.
  FData.SetNullStringFieldsToBlanks();
  EXPECT_EQ(FData.State(), TDataSetState::dsBrowse);

  // One null text field: edit state, that field empty, nothing posted.
  FData.Edit();
  // Posting the cleared W gives the stored record exactly one null text field, which is what makes
  // the next call enter edit state.
  FData.FieldByName("W").Clear();
  FData.Post();
  FData.SetNullStringFieldsToBlanks();
  EXPECT_EQ(FData.State(), TDataSetState::dsEdit);
  EXPECT_FALSE(FData.FieldByName("W").IsNull());
  EXPECT_EQ(FData.FieldByName("W").AsWideString(), u"");
  FData.Cancel();
  // The null is back after Cancel, which shows that the blank lived only in the edit buffer and
  // had not been posted.
  EXPECT_TRUE(FData.FieldByName("W").IsNull());

  // In insert state it stays in insert state.
  FData.Insert();
  FData.SetNullStringFieldsToBlanks();
  EXPECT_EQ(FData.State(), TDataSetState::dsInsert);
  EXPECT_FALSE(FData.FieldByName("M").IsNull());
}

// Two fields are enough here: Id goes to the object slot of a list entry and Text becomes the
// entry itself.
class FillStrings : public ::testing::Test {
protected:
  void SetUp() override {
    FData.FieldDefs().Add("Id", TFieldType::ftInteger);
    FData.FieldDefs().Add("Text", TFieldType::ftString, 10);
    FData.CreateDataSet();
  }
  // Posts one record. An argument of nullopt leaves its field null, which differs from passing 0
  // or an empty string.
  void Add(std::optional<int> id, std::optional<std::string> text) {
    FData.Append();
    if (id) FData.FieldByName("Id").SetAsInteger(*id);
    if (text) FData.FieldByName("Text").SetAsString(*text);
    FData.Post();
  }
  TQVClientDataSet FData;
};

TEST_F(FillStrings, AppendsInOrderBehindExistingEntries) {
  Add(1, "x");
  Add(2, "a");
  Add(3, "x");
  Add(4, std::nullopt);
  FData.First();
  TStringList list;
  list.Add("a");
  FData.FillStrings("Text", list);
  ASSERT_EQ(list.Count(), 5u);
  // The leading "a" was in the list beforehand. The records then add x, a, x and an empty entry
  // for the null text, so nothing is sorted, merged or skipped: 1 + 4 = 5 entries.
  const std::vector<std::string> expected{"a", "x", "a", "x", ""};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]) << i;
  // The walk leaves the cursor behind the last record and does not return to the first, where it
  // stood before the call.
  EXPECT_TRUE(FData.Eof());
  EXPECT_EQ(FData.RecNo(), 4);
}

TEST_F(FillStrings, PutsTheIdentifierInTheObjectSlot) {
  Add(7, "a");
  Add(std::nullopt, "b");
  TStringList list;
  FData.FillStrings("Id", "Text", list);
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(list.Objects(0), 7);
  EXPECT_EQ(list[1], "b");
  // A null identifier is stored as 0, so a reader of the list cannot tell it from a record whose
  // Id is 0.
  EXPECT_EQ(list.Objects(1), 0);
}

// Either name may be the unknown one. Both are resolved before the first entry is added, so the
// caller's list still holds just "kept" after three failed calls.
TEST_F(FillStrings, MissingFieldRaisesBeforeAnythingIsAppended) {
  Add(1, "a");
  TStringList list;
  list.Add("kept");
  EXPECT_THROW(FData.FillStrings("Nope", list), TDatabaseError);
  EXPECT_THROW(FData.FillStrings("Nope", "Text", list), TDatabaseError);
  EXPECT_THROW(FData.FillStrings("Id", "Nope", list), TDatabaseError);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_THROW(FData.AsStringList("Nope"), TDatabaseError);
}

// With no records the names are not looked up, so "Nope" raises nothing here, while the same name
// raises as soon as there is a record. The result is an empty list, not a null pointer.
TEST_F(FillStrings, AsStringListOnAnEmptyDatasetIsEmptyForAnyName) {
  for (const auto& list : {FData.AsStringList("Text"), FData.AsStringList("Nope"), FData.AsStringList("Id", "Text"),
                           FData.AsStringList("Nope", "Nope")}) {
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count(), 0u);
    EXPECT_FALSE(list->Sorted());
  }
}

TEST_F(FillStrings, AsStringListHandsOverAFilledList) {
  Add(5, "b");
  Add(6, "b");
  const auto plain = FData.AsStringList("Text");
  ASSERT_EQ(plain->Count(), 2u);
  EXPECT_EQ((*plain)[1], "b");
  const auto withIds = FData.AsStringList("Id", "Text");
  ASSERT_EQ(withIds->Count(), 2u);
  // Equal texts stay separate entries, each with its own identifier: the second "b" carries 6, not
  // the 5 of the first.
  EXPECT_EQ(withIds->Objects(1), 6);
}

class TWithStructure : public TQVClientDataSet {
public:
  void AddFieldDefs() override {
    // The inherited method clears the definitions, so it has to run first. Called last it would
    // drop Code and Value, and left out it would let a second CreateDataSetStructure add them
    // twice.
    TQVClientDataSet::AddFieldDefs();
    FieldDefs().Add("Code", TFieldType::ftString, 8);
    FieldDefs().Add("Value", TFieldType::ftFloat);
  }
};

TEST(CreateDataSetStructure, OverrideSuppliesTheStructure) {
  TWithStructure ds;
  ds.CreateDataSetStructure();
  EXPECT_TRUE(ds.Active());
  EXPECT_EQ(ds.Fields().Count(), 2u);
  ds.Append();
  ds.FieldByName("Code").SetAsString("c");
  ds.Post();
  // On an open dataset with records: open again, and empty.
  ds.CreateDataSetStructure();
  EXPECT_TRUE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
}

// The definition added by hand does not survive, which leaves nothing to create fields from. The
// call must then raise and leave the dataset closed.
TEST(CreateDataSetStructure, WithoutOverrideOrPersistentFieldsThereAreNoFields) {
  TQVClientDataSet ds;
  ds.FieldDefs().Add("Dropped", TFieldType::ftInteger); // cleared by AddFieldDefs
  try {
    ds.CreateDataSetStructure();
    FAIL() << "a dataset without fields was created";
  } catch (const TDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("no fields defined"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(ds.Active());
}

TEST(CreateDataSetStructure, PersistentFieldsServeWhenThereAreNoDefinitions) {
  TQVClientDataSet ds;
  auto* field = new TIntegerField(&ds);
  field->SetFieldName("Persistent");
  field->SetDataSet(&ds);
  ds.CreateDataSetStructure();
  EXPECT_TRUE(ds.Active());
  // Comparing addresses shows that the dataset adopted this very field object and did not make
  // another of the same name.
  EXPECT_EQ(&ds.FieldByName("Persistent"), field);
}

} // namespace
