// The dataset engine as the layers above use it: ownership of components and fields, dataset states, navigation,
// editing, persistent fields, the change log, optional parameters and the engine interface.
#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Errors.h"

#include "DataSetTestUtil.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {
namespace {

using enum TFieldType;
using test::AppendTexts;
using test::CreateWith;
using test::Locate;
using test::Texts;
using TTexts = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------------------------
// Ownership

// Records its own destruction, so that a test can tell who freed what, and how often.
class TProbe : public TComponent {
public:
  // FFreed is a reference, so the list must outlive the probe. The tests declare it before the
  // form, and locals die in reverse order of declaration. The name is set in the body because the
  // destructor reports it.
  TProbe(TComponent* owner, std::string name, TTexts& freed) : TComponent(owner), FFreed(freed) {
    SetName(std::move(name));
  }
  // Runs before the destructor of TComponent, so Name() can still be read here. Each destruction
  // adds one entry, which is why a component freed twice would show as a repeated name and one
  // that leaked as a missing name.
  ~TProbe() override { FFreed.push_back(Name()); }

private:
  TTexts& FFreed;
};

// A string field that reports its own destruction. Field name and size are set in the constructor,
// so a test needs no more than SetDataSet to make it a persistent field from which CreateDataSet
// can build a column.
class TProbeField : public TStringField {
public:
  TProbeField(TComponent* owner, std::string name, TTexts& freed) : TStringField(owner), FFreed(freed) {
    SetFieldName(std::move(name));
    SetSize(20);
  }
  ~TProbeField() override { FFreed.push_back(FieldName()); }

private:
  TTexts& FFreed;
};

// Reports a fixed word instead of a component name, so the tests can leave the dataset unnamed.
// The entry is written before the base class destructor starts, hence before that destructor frees
// fields the dataset owns.
class TProbeDataSet : public TClientDataSet {
public:
  TProbeDataSet(TComponent* owner, TTexts& freed) : TClientDataSet(owner), FFreed(freed) {}
  ~TProbeDataSet() override { FFreed.push_back("dataset"); }

private:
  TTexts& FFreed;
};

// Works on a copy and puts the entries in byte order, in which capitals come before small letters:
// Name, Town, dataset, form. Comparing sorted lists checks that each object was freed exactly once
// while leaving the order of destruction open.
TTexts Sorted(TTexts items) {
  std::sort(items.begin(), items.end());
  return items;
}

TEST(ComponentOwnershipTest, FieldsMadeByOpeningBelongToTheDataSetAndGoWhenItCloses) {
  TClientDataSet ds;
  CreateWith(ds, {{"A", ftInteger, 0, false}, {"B", ftString, 5, false}});
  ASSERT_EQ(ds.Fields().Count(), 2u);
  EXPECT_EQ(ds.Fields()[0]->Owner(), &ds);
  EXPECT_EQ(ds.Fields()[0]->DataSet(), &ds);
  // The two fields are the only components the dataset owns, so this count doubles as a check that
  // opening created nothing else under its ownership.
  EXPECT_EQ(ds.ComponentCount(), 2u);

  // Close frees these fields, so a TField pointer taken while the dataset was open dangles from
  // here on. Only the two counts are read afterwards.
  ds.Close();
  EXPECT_EQ(ds.Fields().Count(), 0u);
  EXPECT_EQ(ds.ComponentCount(), 0u);
}

TEST(ComponentOwnershipTest, DataSetOwnedByAFormGoesWithTheForm) {
  TTexts freed;
  auto form = std::make_unique<TProbe>(nullptr, "form", freed);
  // Kept as a raw pointer because the form owns the dataset and deletes it. A smart pointer here
  // would delete it a second time.
  auto* ds = new TProbeDataSet(form.get(), freed);
  CreateWith(*ds, {{"Name", ftString, 10, false}});
  AppendTexts(*ds, {"a"});
  form.reset();
  EXPECT_EQ(Sorted(freed), (TTexts{"dataset", "form"}));
}

TEST(ComponentOwnershipTest, DataSetFreedBeforeItsOwnerLeavesTheOwnersList) {
  TTexts freed;
  auto form = std::make_unique<TProbe>(nullptr, "form", freed);
  auto* ds = new TProbeDataSet(form.get(), freed);
  CreateWith(*ds, {{"Name", ftString, 10, false}});
  // Deleting an owned component by hand is allowed only because its destructor takes it off the
  // owner's list. If the entry stayed, form.reset() would delete the same object again.
  delete ds;
  EXPECT_EQ(form->ComponentCount(), 0u);
  form.reset();
  EXPECT_EQ(Sorted(freed), (TTexts{"dataset", "form"}));
}

// A persistent field owned by a form outlives or predeceases its dataset; neither order may touch freed memory.
struct TFieldLifetimeCase {
  // Becomes the last part of the generated test name, so it must be unique among the cases and
  // made of letters, digits and underscores, as GoogleTest requires.
  const char* Name;
  bool Open;
  // Chooses which half of the test runs: true frees the dataset while both fields are attached,
  // false deletes one field while the dataset lives on.
  bool DataSetGoesFirst;
};

class PersistentFieldLifetimeTest : public ::testing::TestWithParam<TFieldLifetimeCase> {};

// The fields belong to the form, the dataset to the test itself, so either side can be destroyed
// first. The two branches share the setup, and both must end with four entries in the list, one
// for each object.
TEST_P(PersistentFieldLifetimeTest, EitherMayGoFirst) {
  const TFieldLifetimeCase& c = GetParam();
  TTexts freed;
  auto form = std::make_unique<TProbe>(nullptr, "form", freed);
  auto ds = std::make_unique<TProbeDataSet>(nullptr, freed);
  auto* name = new TProbeField(form.get(), "Name", freed);
  auto* town = new TProbeField(form.get(), "Town", freed);
  // Attaching comes before CreateDataSet because an open dataset refuses new fields. With no field
  // definitions added, these two fields are also what the columns are made from.
  name->SetDataSet(ds.get());
  town->SetDataSet(ds.get());
  if (c.Open) {
    ds->CreateDataSet();
    ds->Append();
    name->SetAsString("Ann");
    town->SetAsString("Bern");
    ds->Post();
  }

  if (c.DataSetGoesFirst) {
    ds.reset();
    // A dying dataset must clear the back pointer in fields it does not own. The field then reads
    // as null instead of reaching for a record buffer that is gone, even if a record was current a
    // moment ago.
    EXPECT_EQ(name->DataSet(), nullptr);
    EXPECT_TRUE(name->IsNull());
    // The dataset let go of the fields without deleting them, so the form still counts two and
    // frees both in the next step.
    EXPECT_EQ(form->ComponentCount(), 2u);
    form.reset();
    EXPECT_EQ(Sorted(freed), (TTexts{"Name", "Town", "dataset", "form"}));
    return;
  }

  // The field stands in two lists, the form's components and the dataset's fields, and its
  // destructor must leave both. The checks below look at each list, and at lookup by name, which
  // must not find the dead field either.
  delete name;
  EXPECT_EQ(form->ComponentCount(), 1u);
  ASSERT_EQ(ds->Fields().Count(), 1u);
  EXPECT_EQ(ds->Fields()[0], town);
  EXPECT_EQ(ds->FindField("Name"), nullptr);
  // Losing a field on an open dataset must not shift the remaining one onto another column: the
  // posted record is still there and Town still reads its own value.
  if (c.Open) {
    EXPECT_EQ(ds->RecordCount(), 1);
    EXPECT_EQ(town->AsString(), "Bern");
  }
  // In the case that starts closed, this Close meets a dataset that is not open and has to accept
  // that quietly.
  ds->Close();
  // The field that is left still takes part in a new dataset.
  ds->CreateDataSet();
  EXPECT_EQ(ds->Fields().Count(), 1u);
  ds->Append();
  town->SetAsString("Chur");
  ds->Post();
  EXPECT_EQ(Texts(*ds, "Town"), TTexts{"Chur"});
  // Now the dataset goes while one field is still attached, so this branch too ends by checking
  // that the back pointer is cleared before the form frees the field.
  ds.reset();
  EXPECT_EQ(town->DataSet(), nullptr);
  form.reset();
  EXPECT_EQ(Sorted(freed), (TTexts{"Name", "Town", "dataset", "form"}));
}

// The lambda replaces GoogleTest's default numbering of the cases with their Name, so a failure
// shows which order of destruction broke.
INSTANTIATE_TEST_SUITE_P(ComponentOwnershipTest, PersistentFieldLifetimeTest,
                         ::testing::Values(TFieldLifetimeCase{"ClosedDataSetFirst", false, true},
                                           TFieldLifetimeCase{"OpenDataSetFirst", true, true},
                                           TFieldLifetimeCase{"FieldFirstWhileClosed", false, false},
                                           TFieldLifetimeCase{"FieldFirstWhileOpen", true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Fields and dataset owned by one form, built in either order: the form frees each exactly once.
TEST(ComponentOwnershipTest, FormFreesDataSetAndItsPersistentFieldsInAnyBuildOrder) {
  // Two build orders times two states give four runs. Should the form free its components in list
  // order or in reverse, building them both ways makes the dataset die first in one run and the
  // field first in the other.
  for (const bool fieldsFirst : {true, false}) {
    for (const bool open : {false, true}) {
      SCOPED_TRACE(std::string(fieldsFirst ? "fields first" : "dataset first") + (open ? ", open" : ", closed"));
      TTexts freed;
      auto form = std::make_unique<TProbe>(nullptr, "form", freed);
      // The conditional and the line after next create exactly one dataset, either before or after
      // the field. The position in the form's component list is what differs between the runs.
      TProbeDataSet* ds = fieldsFirst ? nullptr : new TProbeDataSet(form.get(), freed);
      auto* field = new TProbeField(form.get(), "Name", freed);
      if (!ds) ds = new TProbeDataSet(form.get(), freed);
      field->SetDataSet(ds);
      if (open) {
        ds->CreateDataSet();
        AppendTexts(*ds, {"x"});
      }
      form.reset();
      EXPECT_EQ(Sorted(freed), (TTexts{"Name", "dataset", "form"}));
    }
  }
}

TEST(ComponentOwnershipTest, PersistentFieldOwnedByItsDataSetGoesWithIt) {
  TTexts freed;
  {
    TProbeDataSet ds(nullptr, freed);
    // Here the dataset is both the owner of the field and the dataset it is attached to, so the
    // field is in two lists of the same object. Its destruction must still be reported once. The
    // inner block ends the dataset's life before the check.
    auto* field = new TProbeField(&ds, "Name", freed);
    field->SetDataSet(&ds);
    ds.CreateDataSet();
    AppendTexts(ds, {"x"});
  }
  EXPECT_EQ(Sorted(freed), (TTexts{"Name", "dataset"}));
}

// ---------------------------------------------------------------------------------------------------------------
// States, opening and closing

TEST(DataSetStateTest, ClosedDataSetRefusesWorkAndSaysSo) {
  TClientDataSet ds;
  ds.SetName("Orders");
  // Defining a field does not open the dataset; the state stays inactive until data is created or
  // loaded.
  ds.FieldDefs().Add("Name", ftString, 10);
  EXPECT_EQ(ds.State(), TDataSetState::dsInactive);
  EXPECT_FALSE(ds.Active());

  // Each entry is run on the closed dataset and must raise with the dataset's name in the message.
  // The cast to void discards the count, as only the exception matters. State is checked after
  // every call, since a refused operation must not leave the dataset half open.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"First", [&] { ds.First(); }},
      {"Next", [&] { ds.Next(); }},
      {"Prior", [&] { ds.Prior(); }},
      {"Last", [&] { ds.Last(); }},
      {"RecordCount", [&] { (void)ds.RecordCount(); }},
      {"Insert", [&] { ds.Insert(); }},
      {"Append", [&] { ds.Append(); }},
      {"Edit", [&] { ds.Edit(); }},
      {"Post", [&] { ds.Post(); }},
      {"Delete", [&] { ds.Delete(); }},
      {"MergeChangeLog", [&] { ds.MergeChangeLog(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    test::ExpectError<TDatabaseError>(operation, {"Orders", "closed dataset"});
    EXPECT_EQ(ds.State(), TDataSetState::dsInactive);
  }
}

TEST(DataSetStateTest, OpenWithoutDataRaisesAndStaysClosed) {
  TClientDataSet ds;
  ds.SetName("Orders");
  // Definitions or data have to come from CreateDataSet, a load or OpenOnData before Open can
  // succeed. SetActive(true) is held to the same refusal, so that neither way in bypasses the
  // check.
  EXPECT_ERROR(TDatabaseError, ds.Open(), "Orders", "no data");
  EXPECT_EQ(ds.State(), TDataSetState::dsInactive);
  EXPECT_ERROR(TDatabaseError, ds.SetActive(true), "Orders");
}

TEST(DataSetStateTest, CreateOpensInBrowseAndCloseMakesInactive) {
  TClientDataSet ds;
  CreateWith(ds, {{"Name", ftString, 10, false}});
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(ds.Active());
  AppendTexts(ds, {"a", "b"});

  ds.Close();
  EXPECT_EQ(ds.State(), TDataSetState::dsInactive);
  // RecNo answers 0 on a closed dataset, whereas RecordCount raises there. Callers may therefore
  // ask for the position without testing Active first.
  EXPECT_EQ(ds.RecNo(), 0);
  // The data went with Close: there is nothing to reopen on.
  EXPECT_ERROR(TDatabaseError, ds.Open(), "no data");
}

TEST(DataSetStateTest, CloseDropsAPendingRecord) {
  TClientDataSet ds;
  CreateWith(ds, {{"Name", ftString, 10, false}});
  AppendTexts(ds, {"a"});
  // This extra reference keeps the data alive across Close. Reopening on the same data with
  // OpenOnData then shows what had really been stored, as opposed to what was only in the edit
  // buffer.
  const TDSDataPtr data = ds.SharedData();
  ds.First();
  ds.Edit();
  ds.FieldByName("Name").SetAsString("changed");
  // Close in the middle of an edit discards the change, unlike navigation, which posts it. The
  // first part shows this for a changed record, the second for a new one: the count stays at 1.
  ds.Close();
  ds.OpenOnData(data);
  EXPECT_EQ(Texts(ds), TTexts{"a"});

  ds.Insert();
  ds.FieldByName("Name").SetAsString("new");
  ds.Close();
  ds.OpenOnData(data);
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(DataSetStateTest, CreateWithoutDefinitionsOrPersistentFieldsRaises) {
  TClientDataSet ds;
  ds.SetName("Orders");
  EXPECT_ERROR(TDatabaseError, ds.CreateDataSet(), "Orders", "no fields defined");
  EXPECT_FALSE(ds.Active());
}

TEST(DataSetStateTest, CreateOnAnOpenDataSetStartsEmpty) {
  TClientDataSet ds;
  CreateWith(ds, {{"Name", ftString, 10, false}});
  AppendTexts(ds, {"a", "b"});
  // Creating again replaces the data without an explicit Close. The two appended records go, and
  // so do the two logged changes, hence both counts are 0.
  ds.CreateDataSet();
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_EQ(ds.ChangeCount(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Navigation

class DataSetNavigationTest : public ::testing::Test {
protected:
  void SetUp() override { CreateWith(ds, {{"Name", ftString, 10, false}}); }
  TClientDataSet ds;
};

TEST_F(DataSetNavigationTest, EmptyDataSetIsAtEofAtOnce) {
  // With no records, Bof and Eof are true together and RecNo is 0. Field reads give null instead
  // of raising, and moves in either direction are harmless, so a loop that tests Eof first simply
  // does not run.
  ds.First();
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.RecNo(), 0);
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_TRUE(ds.FieldByName("Name").IsNull());
  EXPECT_TRUE(ds.FieldByName("Name").AsVariant().IsNull());
  ds.Next();
  EXPECT_TRUE(ds.Eof());
  ds.Prior();
  EXPECT_TRUE(ds.Bof());
  ds.Last();
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 0);
  EXPECT_EQ(Texts(ds), TTexts{});
}

TEST_F(DataSetNavigationTest, WalksForwardAndBack) {
  AppendTexts(ds, {"a", "b", "c"});
  EXPECT_EQ(ds.RecordCount(), 3);

  // One move and the position expected after it. The steps depend on each other: every row starts
  // from where the row before left the cursor, so a row cannot be moved or dropped alone.
  struct TStep {
    const char* Move;
    std::function<void()> Do;
    std::int64_t RecNo;
    bool Bof;
    bool Eof;
    const char* Name;
  };
  // Reaching the last record with Next leaves Eof false; only the Next that fails sets it, and
  // RecNo stays 3. Last sets Eof at once. Prior after the failed Next goes to 2, because the
  // cursor was still on record 3. Bof mirrors this: arriving at record 1 by Prior leaves it false,
  // First sets it.
  const std::vector<TStep> steps = {
      {"First", [&] { ds.First(); }, 1, true, false, "a"},
      {"Next", [&] { ds.Next(); }, 2, false, false, "b"},
      {"Next", [&] { ds.Next(); }, 3, false, false, "c"},
      {"Next past the end", [&] { ds.Next(); }, 3, false, true, "c"},
      {"Prior", [&] { ds.Prior(); }, 2, false, false, "b"},
      {"Prior", [&] { ds.Prior(); }, 1, false, false, "a"},
      {"Prior before the start", [&] { ds.Prior(); }, 1, true, false, "a"},
      {"Last", [&] { ds.Last(); }, 3, false, true, "c"},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Move);
    step.Do();
    EXPECT_EQ(ds.RecNo(), step.RecNo);
    EXPECT_EQ(ds.Bof(), step.Bof);
    EXPECT_EQ(ds.Eof(), step.Eof);
    EXPECT_EQ(ds.FieldByName("Name").AsString(), step.Name);
  }
  EXPECT_EQ(Texts(ds), (TTexts{"a", "b", "c"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Editing

class DataSetEditTest : public ::testing::Test {
protected:
  // The dataset is named because several tests look for Stock in error messages.
  void SetUp() override {
    ds.SetName("Stock");
    CreateWith(ds, {{"Name", ftString, 10, false}, {"Qty", ftInteger, 0, false}});
  }
  // Looked up on each call instead of kept, because fields made by opening are freed by Close and
  // a stored pointer could dangle once a test recreates the dataset.
  TField& Name() { return ds.FieldByName("Name"); }
  TField& Qty() { return ds.FieldByName("Qty"); }
  TClientDataSet ds;
};

// Whatever record is current and whichever way it starts, a posted new record comes after all others.
TEST_F(DataSetEditTest, PostedNewRecordGoesAfterAllOthers) {
  struct TCase {
    const char* Name;
    // Moves the cursor before the new record is started. If the place of the insert depended on
    // the current record, the first three cases would give different orders.
    std::function<void(TDataSet&)> Position;
    bool Append;
  };
  const std::vector<TCase> cases = {
      {"Insert on the first", [](TDataSet& d) { d.First(); }, false},
      {"Insert on the second", [](TDataSet& d) { d.First(), d.Next(); }, false},
      {"Insert on the last", [](TDataSet& d) { d.Last(); }, false},
      {"Append on the first", [](TDataSet& d) { d.First(); }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts each case from an empty dataset, so the records of the previous case do not add to
    // the count of 4 expected below.
    ds.CreateDataSet();
    AppendTexts(ds, {"a", "b", "c"});
    c.Position(ds);
    c.Append ? ds.Append() : ds.Insert();
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    EXPECT_TRUE(Name().IsNull());
    EXPECT_TRUE(Qty().IsNull());
    Name().SetAsString("new");
    ds.Post();
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    // After Post the new record is the current one. Three records existed, so it stands at
    // position 4 even when the cursor was on the first before.
    EXPECT_EQ(Name().AsString(), "new");
    EXPECT_EQ(ds.RecNo(), 4);
    EXPECT_EQ(Texts(ds), (TTexts{"a", "b", "c", "new"}));
  }
}

TEST_F(DataSetEditTest, EditPostsOrCancels) {
  AppendTexts(ds, {"a", "b"});
  Locate(ds, "b");
  ds.Edit();
  EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
  Name().SetAsString("B");
  // Written values can be read back before Post, through the same field. AppendTexts filled in
  // nothing but Name, so after Cancel Qty must be null again and not 7.
  Qty().SetAsInteger(7);
  EXPECT_EQ(Name().AsString(), "B");
  ds.Cancel();
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Name().AsString(), "b");
  EXPECT_TRUE(Qty().IsNull());

  // No new Locate is needed: Cancel left the cursor on the record being edited. An edited record
  // also keeps its place, so the order stays a, B.
  ds.Edit();
  Name().SetAsString("B");
  Qty().SetAsInteger(7);
  ds.Post();
  EXPECT_EQ(Texts(ds), (TTexts{"a", "B"}));
  // Texts has walked through the records, so the edited one is located again before Qty is read.
  Locate(ds, "B");
  EXPECT_EQ(Qty().AsInteger(), 7);
  EXPECT_EQ(ds.RecordCount(), 2);
}

TEST_F(DataSetEditTest, CancelledInsertLeavesNoRecord) {
  AppendTexts(ds, {"a", "b"});
  ds.First();
  ds.Insert();
  Name().SetAsString("gone");
  ds.Cancel();
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ds.RecordCount(), 2);
  // Cancelling an insert returns to the record that was current before it, here the first one.
  EXPECT_EQ(Name().AsString(), "a");
}

TEST_F(DataSetEditTest, EditOnAnEmptyDataSetStartsAnInsert) {
  int started = 0;
  ds.OnNewRecord = [&](TDataSet&) { ++started; };
  // With no record to edit, Edit takes the path of Insert, hook included. The counter shows that
  // OnNewRecord runs once and is not skipped on this route.
  ds.Edit();
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  EXPECT_EQ(started, 1);
  Name().SetAsString("first");
  ds.Post();
  EXPECT_EQ(Texts(ds), TTexts{"first"});
}

// A second Edit must neither restart the record nor lose what was already written to it.
TEST_F(DataSetEditTest, EditWhileEditingChangesNothing) {
  AppendTexts(ds, {"a"});
  for (const bool inserting : {true, false}) {
    SCOPED_TRACE(inserting ? "in dsInsert" : "in dsEdit");
    int started = 0;
    ds.OnNewRecord = [&](TDataSet&) { ++started; };
    // The hook counter tells a restarted record from an untouched one: Insert has already run it
    // once, Edit on an existing record not at all, and the second Edit must add nothing to either
    // figure. Cancel at the end leaves the single record for the next round.
    inserting ? ds.Insert() : ds.Edit();
    Name().SetAsString("kept");
    ds.Edit();
    EXPECT_EQ(ds.State(), inserting ? TDataSetState::dsInsert : TDataSetState::dsEdit);
    EXPECT_EQ(Name().AsString(), "kept");
    EXPECT_EQ(started, inserting ? 1 : 0);
    ds.Cancel();
  }
}

TEST_F(DataSetEditTest, NavigationPostsThePendingRecord) {
  const std::vector<std::pair<const char*, std::function<void()>>> moves = {
      {"First", [&] { ds.First(); }},
      {"Next", [&] { ds.Next(); }},
      {"Prior", [&] { ds.Prior(); }},
      {"Last", [&] { ds.Last(); }},
  };
  for (const auto& [move, doMove] : moves) {
    SCOPED_TRACE(move);
    ds.CreateDataSet();
    AppendTexts(ds, {"a", "b", "c"});
    Locate(ds, "b");
    // Each move is tried on a changed record and then on a new one. Both must be stored and the
    // state must return to browse, also when the move itself has nowhere to go, as with Next after
    // an insert at the end. The edited record keeps its place and the inserted one comes last.
    ds.Edit();
    Name().SetAsString("edited");
    doMove();
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    ds.Insert();
    Name().SetAsString("inserted");
    doMove();
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(Texts(ds), (TTexts{"a", "edited", "c", "inserted"}));
  }
}

TEST_F(DataSetEditTest, PostInBrowseStateDoesNothing) {
  AppendTexts(ds, {"a"});
  // One append has already been logged, so the count is compared with its value before the call
  // and not with zero. On an open dataset with nothing pending Post is a no-op; on a closed one it
  // raises.
  const std::int64_t changes = ds.ChangeCount();
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);
  EXPECT_EQ(ds.ChangeCount(), changes);
}

TEST_F(DataSetEditTest, DeleteRemovesTheCurrentRecord) {
  AppendTexts(ds, {"a", "b", "c"});
  Locate(ds, "b");
  // Deleting from the middle makes the following record current. Deleting the last one has no
  // follower, so the cursor falls back to the record before it: from a, c at position 2 to a at
  // position 1.
  ds.Delete();
  EXPECT_EQ(ds.RecordCount(), 2);
  EXPECT_EQ(Name().AsString(), "c");

  ds.Last();
  ds.Delete();
  EXPECT_EQ(Name().AsString(), "a");
  EXPECT_EQ(ds.RecNo(), 1);

  ds.Delete();
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(Name().IsNull());
  // Deleting the last remaining record is fine, but a further Delete has no current record and
  // raises instead of being ignored.
  EXPECT_ERROR(TDatabaseError, ds.Delete(), "empty");
}

TEST_F(DataSetEditTest, DeleteWhileInsertingDropsOnlyTheNewRecord) {
  AppendTexts(ds, {"a", "b"});
  ds.Insert();
  Name().SetAsString("new");
  // During an insert there is no stored record to delete yet, so Delete acts like Cancel. The
  // record that was current before the insert must survive.
  ds.Delete();
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Texts(ds), (TTexts{"a", "b"}));
}

TEST_F(DataSetEditTest, WritingOutsideEditModeRaisesNamingFieldAndDataSet) {
  AppendTexts(ds, {"a"});
  ds.First();
  // Fields can be written in edit or insert state only, and the message names both the field and
  // the dataset. Clear counts as a write too, since it would change the value to null.
  EXPECT_ERROR(TDatabaseError, Name().SetAsString("x"), "'Name'", "Stock", "edit");
  EXPECT_ERROR(TDatabaseError, Qty().SetAsInteger(1), "'Qty'", "Stock", "edit");
  EXPECT_ERROR(TDatabaseError, Qty().Clear(), "'Qty'", "Stock", "edit");
  EXPECT_EQ(Name().AsString(), "a");
}

TEST(DataSetRequiredTest, PostRefusesARequiredFieldWithoutValueAndKeepsEditing) {
  TClientDataSet ds;
  CreateWith(ds, {{"Code", ftString, 10, true}, {"Note", ftString, 10, false}});
  ds.Append();
  ds.FieldByName("Note").SetAsString("n");
  // Required fields are checked before anything is stored. A refusal keeps the state and the
  // values already entered, so the user can fill in the missing one and post again, as the next
  // lines do.
  EXPECT_ERROR(TDatabaseError, ds.Post(), "Record refused", "'Code'");
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_EQ(ds.FieldByName("Note").AsString(), "n");

  ds.FieldByName("Code").SetAsString("c1");
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);

  ds.Edit();
  // The check applies to edits as well: taking away a required value is refused in the same way as
  // leaving it out. Cancel then brings back the stored c1.
  ds.FieldByName("Code").Clear();
  EXPECT_ERROR(TDatabaseError, ds.Post(), "Record refused", "'Code'");
  EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("Code").AsString(), "c1");
}

// The flag is the field's own: set on an open dataset's field, Post must honour it as well.
TEST(DataSetRequiredTest, RequiredSetOnAFieldOfAnOpenDataSetIsEnforced) {
  TClientDataSet ds;
  CreateWith(ds, {{"Code", ftString, 10, false}, {"Qty", ftInteger, 0, false}});
  ds.FieldByName("Qty").SetRequired(true);
  ds.Append();
  ds.FieldByName("Code").SetAsString("c1");
  EXPECT_ERROR(TDatabaseError, ds.Post(), "Record refused", "'Qty'");
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  // Zero satisfies the requirement. What Post refuses is null, not a value that happens to be
  // zero.
  ds.FieldByName("Qty").SetAsInteger(0);
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(DataSetRequiredTest, EmptyTextIsAValue) {
  TClientDataSet ds;
  CreateWith(ds, {{"Code", ftString, 10, true}});
  ds.Append();
  // An empty string set through a variant is stored as a value of length zero and must not be
  // taken for null, or this Post would be refused.
  ds.FieldByName("Code").SetAsVariant(TVariant(""));
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(DataSetAutoIncTest, NumbersNewRecordsAfterTheHighestSeen) {
  TClientDataSet ds;
  CreateWith(ds, {{"Id", ftAutoInc, 0, false}, {"Name", ftString, 10, false}});
  // Worked through: a and b get 1 and 2, the explicit 10 raises the highest number seen, c gets 11
  // and is deleted, and d gets 12. Taking the highest number among the existing records instead
  // would hand out 11 a second time.
  AppendTexts(ds, {"a", "b"});
  ds.Append();
  ds.FieldByName("Id").SetAsInteger(10);
  ds.FieldByName("Name").SetAsString("ten");
  ds.Post();
  AppendTexts(ds, {"c"});
  // A number once given is not given again, even after its record went.
  ds.Last();
  ds.Delete();
  AppendTexts(ds, {"d"});

  std::vector<std::int32_t> ids;
  for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("Id").AsInteger());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 10, 12}));
  EXPECT_EQ(Texts(ds), (TTexts{"a", "b", "ten", "d"}));
}

// ---------------------------------------------------------------------------------------------------------------
// The new-record hook

TEST(DataSetNewRecordTest, OnNewRecordRunsInInsertStateAndItsValuesArePosted) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "Append" : "Insert");
    TClientDataSet ds;
    CreateWith(ds, {{"Name", ftString, 10, false}, {"Qty", ftInteger, 0, false}});
    int calls = 0;
    // The state is already dsInsert when the handler runs, otherwise writing Qty in it would
    // raise. The address check shows that the handler is given the dataset itself and not a copy.
    ds.OnNewRecord = [&](TDataSet& d) {
      ++calls;
      EXPECT_EQ(&d, &ds);
      EXPECT_EQ(d.State(), TDataSetState::dsInsert);
      d.FieldByName("Qty").SetAsInteger(5);
    };
    append ? ds.Append() : ds.Insert();
    EXPECT_EQ(calls, 1);
    ds.FieldByName("Name").SetAsString("x");
    ds.Post();
    EXPECT_EQ(ds.FieldByName("Qty").AsInteger(), 5);
    // Still one call after Post: the hook belongs to the start of a record, not to storing it.
    EXPECT_EQ(calls, 1);
  }
}

// Sets a default through the virtual hook, and logs that it ran, so that the order of override and
// event can be checked.
class TBlankingDataSet : public TClientDataSet {
public:
  explicit TBlankingDataSet(TTexts& log) : FLog(log) {}

protected:
  void NewRecordStarted() override {
    FLog.push_back("override");
    FieldByName("Name").SetAsString("blank");
    // The base method is what fires OnNewRecord. Calling it last lets the handler see and replace
    // the value set here; leaving the call out would silence the event.
    TClientDataSet::NewRecordStarted();
  }

private:
  TTexts& FLog;
};

TEST(DataSetNewRecordTest, OverrideRunsBeforeTheEventWhenItCallsTheBaseLast) {
  TTexts log;
  TBlankingDataSet ds(log);
  CreateWith(ds, {{"Name", ftString, 10, false}});
  // The handler logs the value it finds, which proves that the override came first, and then
  // overwrites it. Since both new records are posted as event, the later writer wins.
  ds.OnNewRecord = [&](TDataSet& d) {
    log.push_back("event saw " + d.FieldByName("Name").AsString());
    d.FieldByName("Name").SetAsString("event");
  };
  ds.Insert();
  ds.Post();
  ds.Append();
  ds.Post();
  EXPECT_EQ(log, (TTexts{"override", "event saw blank", "override", "event saw blank"}));
  EXPECT_EQ(Texts(ds), (TTexts{"event", "event"}));
}

TEST(DataSetNewRecordTest, FailingHookLeavesNoHalfRecord) {
  TClientDataSet ds;
  CreateWith(ds, {{"Name", ftString, 10, false}});
  // An exception from the hook passes through Insert to the caller. By then the dataset had
  // entered insert state, so it has to return to browse on the way out; otherwise the next move
  // would post a record nobody finished.
  ds.OnNewRecord = [](TDataSet&) { DatabaseError("hook failed"); };
  EXPECT_ERROR(TDatabaseError, ds.Insert(), "hook failed");
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ds.RecordCount(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Fields by name and persistent fields

TEST(DataSetFieldsTest, FieldsComeInDefinitionOrderAndAreFoundByAnyCase) {
  const std::string longName = "A_Field_Name_Longer_Than_Sixty_Four_Characters_To_Leave_The_Short_Path_X";
  TClientDataSet ds;
  ds.SetName("Stock");
  CreateWith(ds, {{"Name", ftString, 10, false}, {"Qty", ftInteger, 0, false}, {longName, ftFloat, 0, false}});
  ASSERT_EQ(ds.Fields().Count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ds.Fields()[i]->FieldName(), ds.FieldDefs()[i].Name);
    EXPECT_EQ(ds.Fields()[i]->DataType(), ds.FieldDefs()[i].DataType);
    // FieldNo counts from 1 while the Fields index counts from 0, so the field at index 0 has
    // number 1.
    EXPECT_EQ(ds.Fields()[i]->FieldNo(), static_cast<std::int32_t>(i + 1));
  }

  // Pairs a spelling with the index of the field it must find. The long name is tried as written
  // and in small letters, so that case is ignored for names of that length too.
  const std::vector<std::pair<std::string, std::size_t>> lookups = {
      {"Name", 0}, {"NAME", 0}, {"name", 0}, {"qTY", 1}, {longName, 2}, {LowerCaseAscii(longName), 2}};
  for (const auto& [name, index] : lookups) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ds.FindField(name), ds.Fields()[index]);
    EXPECT_EQ(&ds.FieldByName(name), ds.Fields()[index]);
  }

  // Near misses: a prefix, a longer name, an empty name and a blank inside. A match must cover the
  // whole name. FindField reports a miss with a null pointer, FieldByName by raising, so the
  // reference it returns needs no check.
  for (const std::string missing : {"Nam", "Names", "", "Q ty"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(ds.FindField(missing), nullptr);
    EXPECT_ERROR(TDatabaseError, (void)ds.FieldByName(missing), "'" + missing + "'", "not found", "Stock");
  }
}

// Two persistent fields owned by a form and attached to a dataset that is still closed. No field
// definitions are added, so CreateDataSet has to derive the columns from the fields themselves.
class DataSetPersistentFieldTest : public ::testing::Test {
protected:
  void SetUp() override {
    name = CreateField(ftString, &form);
    name->SetFieldName("Name");
    name->SetSize(10);
    name->SetRequired(true);
    qty = CreateField(ftInteger, &form);
    qty->SetFieldName("Qty");
    name->SetDataSet(&ds);
    qty->SetDataSet(&ds);
  }
  // Members are destroyed in reverse order of declaration, so the dataset goes before the form.
  // The form then deletes both fields, and the raw pointers below own nothing.
  TComponent form;
  TClientDataSet ds;
  TField* name = nullptr;
  TField* qty = nullptr;
};

TEST_F(DataSetPersistentFieldTest, BuildTheDataSetAndSurviveClose) {
  EXPECT_EQ(ds.Fields().Count(), 2u);
  EXPECT_EQ(ds.FindField("name"), name);
  ds.CreateDataSet();
  ASSERT_EQ(ds.FieldDefs().Count(), 2u);
  // Name, type, size and the required flag all pass from the field into the definition, in the
  // order in which the fields were attached.
  EXPECT_EQ(ds.FieldDefs()[0], TFieldDef("Name", ftString, 10, true));
  EXPECT_EQ(ds.FieldDefs()[1], TFieldDef("Qty", ftInteger, 0, false));
  ASSERT_EQ(ds.Fields().Count(), 2u);
  EXPECT_EQ(ds.Fields()[0], name);
  EXPECT_EQ(ds.Fields()[1], qty);
  // The existing fields are used as they are. Had opening made fields of its own, the dataset
  // would own them and this count would be 2.
  EXPECT_EQ(ds.ComponentCount(), 0u);

  ds.Append();
  name->SetAsString("a");
  qty->SetAsInteger(3);
  ds.Post();

  ds.Close();
  ASSERT_EQ(ds.Fields().Count(), 2u);
  EXPECT_EQ(ds.Fields()[0], name);
  EXPECT_EQ(&ds.FieldByName("QTY"), qty);
  EXPECT_EQ(name->DataSet(), &ds);
  // FieldNo 0 marks a field that is not bound to a column. After Close the fields keep their
  // place, name and dataset but lose number and value, whereas fields made by opening are freed at
  // this point.
  EXPECT_EQ(name->FieldNo(), 0);
  EXPECT_TRUE(name->IsNull());
  EXPECT_EQ(form.ComponentCount(), 2u);

  // The definitions derived by the first creation are still present here. They have to fit the
  // same fields, which are bound again and get numbers 1 and 2 back.
  ds.CreateDataSet();
  EXPECT_EQ(name->FieldNo(), 1);
  EXPECT_EQ(qty->FieldNo(), 2);
  ds.Append();
  name->SetAsString("b");
  qty->SetAsInteger(4);
  ds.Post();
  EXPECT_EQ(Texts(ds), TTexts{"b"});
  EXPECT_EQ(qty->AsInteger(), 4);
}

TEST_F(DataSetPersistentFieldTest, RequiredFlagOfAPersistentFieldIsEnforced) {
  ds.CreateDataSet();
  ds.Append();
  qty->SetAsInteger(1);
  // The flag was set on the field in SetUp and no definition was written by hand, so this shows
  // that it reaches the check in Post.
  EXPECT_ERROR(TDatabaseError, ds.Post(), "Record refused", "'Name'");
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
}

// Naming a field after attaching it is as good as naming it before.
TEST_F(DataSetPersistentFieldTest, RenamedWhileAttachedIsFoundByItsNewName) {
  name->SetFieldName("Title");
  EXPECT_EQ(ds.FindField("Title"), name);
  EXPECT_EQ(ds.FindField("Name"), nullptr);
  // The new name must also be the one the column is created under, not just the one the lookup
  // knows.
  ds.CreateDataSet();
  EXPECT_EQ(ds.FindField("title"), name);
  EXPECT_EQ(ds.FieldDefs()[0].Name, "Title");
}

TEST_F(DataSetPersistentFieldTest, MovesBetweenClosedDataSets) {
  TClientDataSet other;
  // Attaching to another dataset detaches from the first in the same call; no SetDataSet(nullptr)
  // is needed in between. Both lists are checked, since a field left in both would be bound twice
  // when the two datasets are created.
  qty->SetDataSet(&other);
  EXPECT_EQ(qty->DataSet(), &other);
  EXPECT_EQ(ds.FindField("Qty"), nullptr);
  ASSERT_EQ(ds.Fields().Count(), 1u);
  EXPECT_EQ(other.FindField("qty"), qty);
  other.CreateDataSet();
  ds.CreateDataSet();
  EXPECT_EQ(ds.FieldDefs().Count(), 1u);
  EXPECT_EQ(other.FieldDefs().Count(), 1u);
  // Both datasets are closed before the field is detached, because an open dataset refuses to let
  // a field go.
  ds.Close();
  other.Close();
  qty->SetDataSet(nullptr);
  EXPECT_EQ(qty->DataSet(), nullptr);
  EXPECT_EQ(other.Fields().Count(), 0u);
}

TEST_F(DataSetPersistentFieldTest, CannotBeMovedOrRenamedWhileOpen) {
  ds.CreateDataSet();
  // An open dataset has its fields bound to columns, so detaching, renaming and attaching are all
  // refused. The final count shows that the rejected field did not slip into the list before the
  // exception.
  EXPECT_ERROR(TDatabaseError, name->SetDataSet(nullptr), "'Name'", "open");
  EXPECT_ERROR(TDatabaseError, name->SetFieldName("Other"), "'Name'", "open");
  TField* extra = CreateField(ftString, &form);
  extra->SetFieldName("Extra");
  EXPECT_ERROR(TDatabaseError, extra->SetDataSet(&ds), "'Extra'", "open");
  EXPECT_EQ(ds.Fields().Count(), 2u);
}

TEST_F(DataSetPersistentFieldTest, DefinitionsWinAndMustMatchThePersistentFields) {
  struct TCase {
    const char* Name;
    // Stands beside a fitting Qty definition, so in both cases Name is the field at fault: once it
    // has no definition at all, once its definition has another type.
    TFieldDef Def;
    std::vector<std::string_view> Parts;
  };
  const std::vector<TCase> cases = {
      {"missing field", TFieldDef("Other", ftInteger, 0, false), {"'Name'", "not found"}},
      {"other type", TFieldDef("Name", ftWideString, 10, false), {"'Name'", "ftString", "ftWideString"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removes the definitions of the previous case. Once definitions exist they decide the
    // columns, and the persistent fields have to fit them instead of supplying them.
    ds.FieldDefs().Clear();
    ds.FieldDefs().Add("Qty", ftInteger);
    ds.FieldDefs().Add(c.Def.Name, c.Def.DataType, c.Def.Size);
    const std::string message = test::MessageOf<TDatabaseError>([&] { ds.CreateDataSet(); });
    for (const std::string_view part : c.Parts) EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_FALSE(ds.Active());
    // A failed creation leaves nothing behind: the dataset is closed, the field unbound, and both
    // fields are still attached for another attempt.
    EXPECT_EQ(name->FieldNo(), 0);
    EXPECT_EQ(ds.Fields().Count(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The change log

class ClientDataSetChangeLogTest : public ::testing::Test {
public:
  // Public so that the table of cases below can drive them.
  void SetUp() override {
    CreateWith(ds, {{"Name", ftString, 10, false}});
    AppendTexts(ds, {"a", "b", "c"});
    // The three appends were logged as inserts. Merging makes them the base state, so the tests
    // start at a change count of 0 with a, b and c as unchanged records.
    ds.MergeChangeLog();
  }
  // Needs a record with the old name. Locating first makes the helper independent of where the
  // cursor was left, so that steps can be chained, as in b to B and then B to bb.
  void EditName(std::string_view from, std::string_view to) {
    Locate(ds, from);
    ds.Edit();
    ds.FieldByName("Name").SetAsString(to);
    ds.Post();
  }
  void DeleteName(std::string_view name) {
    Locate(ds, name);
    ds.Delete();
  }
  TClientDataSet ds;
};

TEST(ClientDataSetChangeLogDefaultsTest, LoggingIsOnAndEveryInsertCounts) {
  TClientDataSet ds;
  EXPECT_TRUE(ds.LogChanges());
  // Unlike RecordCount, ChangeCount can be asked of a closed dataset and gives 0. The creation
  // that follows logs nothing either; each append then counts one.
  EXPECT_EQ(ds.ChangeCount(), 0);
  CreateWith(ds, {{"Name", ftString, 10, false}});
  EXPECT_EQ(ds.ChangeCount(), 0);
  AppendTexts(ds, {"a", "b", "c"});
  EXPECT_EQ(ds.ChangeCount(), 3);
}

TEST_F(ClientDataSetChangeLogTest, CountsEachChangedRecordOnce) {
  struct TCase {
    const char* Name;
    std::function<void(ClientDataSetChangeLogTest&)> Steps;
    std::int64_t Changes;
    TTexts Records;
  };
  using TFixture = ClientDataSetChangeLogTest;
  // The count is the net difference from the merged state, per record. Two edits of b count 1, and
  // so does an edit followed by its deletion. An insert that is deleted again counts 0, since the
  // base state never had it, and an insert that is edited stays one insert.
  const std::vector<TCase> cases = {
      {"nothing", [](TFixture&) {}, 0, {"a", "b", "c"}},
      {"insert", [](TFixture& t) { AppendTexts(t.ds, {"d"}); }, 1, {"a", "b", "c", "d"}},
      {"two inserts",
       [](TFixture& t) {
         AppendTexts(t.ds, {"d", "e"});
       },
       2,
       {"a", "b", "c", "d", "e"}},
      {"edit", [](TFixture& t) { t.EditName("b", "B"); }, 1, {"a", "B", "c"}},
      {"same record edited twice",
       [](TFixture& t) { t.EditName("b", "B"), t.EditName("B", "bb"); },
       1,
       {"a", "bb", "c"}},
      {"two records edited", [](TFixture& t) { t.EditName("a", "A"), t.EditName("c", "C"); }, 2, {"A", "b", "C"}},
      {"delete", [](TFixture& t) { t.DeleteName("b"); }, 1, {"a", "c"}},
      {"edit, then delete it", [](TFixture& t) { t.EditName("b", "B"), t.DeleteName("B"); }, 1, {"a", "c"}},
      {"insert, then delete it", [](TFixture& t) { AppendTexts(t.ds, {"d"}), t.DeleteName("d"); }, 0, {"a", "b", "c"}},
      {"insert, edit, delete it",
       [](TFixture& t) { AppendTexts(t.ds, {"d"}), t.EditName("d", "D"), t.DeleteName("D"); },
       0,
       {"a", "b", "c"}},
      {"insert edited", [](TFixture& t) { AppendTexts(t.ds, {"d"}), t.EditName("d", "D"); }, 1, {"a", "b", "c", "D"}},
      {"cancelled edit",
       [](TFixture& t) {
         t.ds.First();
         t.ds.Edit();
         t.ds.FieldByName("Name").SetAsString("x");
         t.ds.Cancel();
       },
       0,
       {"a", "b", "c"}},
      {"cancelled insert",
       [](TFixture& t) {
         t.ds.Insert();
         t.ds.FieldByName("Name").SetAsString("x");
         t.ds.Cancel();
       },
       0,
       {"a", "b", "c"}},
      {"logging off",
       [](TFixture& t) {
         // Without logging the changes still take effect, as the expected records show; they are
         // just not counted.
         t.ds.SetLogChanges(false);
         AppendTexts(t.ds, {"d"});
         t.EditName("a", "A");
         t.DeleteName("b");
       },
       0,
       {"A", "c", "d"}},
      {"logging off, then on again",
       [](TFixture& t) {
         t.ds.SetLogChanges(false);
         t.EditName("a", "A");
         // Turning logging back on does not catch up on what happened meanwhile: the edit of a
         // stays uncounted and the edit of c gives 1.
         t.ds.SetLogChanges(true);
         t.EditName("c", "C");
       },
       1,
       {"A", "b", "C"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Called again by hand because all cases share one fixture object. It rebuilds the three
    // records and merges them, and the next line switches logging back on in case an earlier case
    // left it off.
    SetUp();
    ds.SetLogChanges(true);
    c.Steps(*this);
    EXPECT_EQ(ds.ChangeCount(), c.Changes);
    EXPECT_EQ(Texts(ds), c.Records);
  }
}

TEST_F(ClientDataSetChangeLogTest, MergePostsPendingEditAndKeepsTheRecords) {
  AppendTexts(ds, {"d"});
  EditName("a", "A");
  DeleteName("b");
  // One insert, one edit and one deletion on three different records make 3.
  EXPECT_EQ(ds.ChangeCount(), 3);
  Locate(ds, "c");
  ds.Edit();
  ds.FieldByName("Name").SetAsString("C");
  // The edit of c is still pending here. Merging posts it first, so it is neither lost nor left
  // over as a change: the count is 0 although C was stored by this very call.
  ds.MergeChangeLog();
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ds.ChangeCount(), 0);
  EXPECT_EQ(Texts(ds), (TTexts{"A", "C", "d"}));
  // Merged records are plain records again: an edit after the merge counts anew.
  EditName("d", "D");
  EXPECT_EQ(ds.ChangeCount(), 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Optional parameters, saving a closed dataset

TVariant ByteArray(std::initializer_list<std::uint8_t> bytes) {
  // Array bounds are inclusive, so four bytes need the range 0 to 3.
  TVariant array = VarArrayCreate(0, static_cast<std::int32_t>(bytes.size()) - 1, varByte);
  std::memcpy(array.ArrayRef().Data().data(), bytes.begin(), bytes.size());
  return array;
}

class ClientDataSetParamTest : public ::testing::Test {
protected:
  void SetUp() override {
    ds.SetName("Orders");
    CreateWith(ds, {{"Name", ftString, 10, false}});
  }
  // The engine's parameter count, read from the raw bytes of the properties record as a caller of the interface
  // does.
  std::int32_t ParamCountFromProps() {
    const TInterfacePtr<IDSBase> engine = ds.DSBase();
    // Garbage rather than zeros beforehand, so that a count the engine leaves unwritten shows.
    std::array<unsigned char, 325> raw;
    raw.fill(0xCD);
    TDSProps props;
    // Copying through a byte buffer needs TDSProps to be at least as large as the 325 bytes moved
    // here and back.
    std::memcpy(&props, raw.data(), raw.size());
    EXPECT_EQ(engine->GetProps(props), DBERR_NONE);
    std::memcpy(raw.data(), &props, raw.size());
    // Puts the count together from bytes 281 to 284, lowest byte first, so 2 arrives as 02 00 00
    // 00. The top byte is made unsigned before its shift by 24, which could otherwise overflow a
    // signed int.
    return static_cast<std::int32_t>(raw[281] | raw[282] << 8 | raw[283] << 16 | std::uint32_t(raw[284]) << 24);
  }
  std::vector<std::string> ParamNames() {
    const TInterfacePtr<IDSBase> engine = ds.DSBase();
    std::vector<std::string> names;
    // Parameters are numbered from 1, and 0 as second argument asks for those of the dataset as a
    // whole. There is no count to loop over: the first number that is refused ends the list.
    for (std::uint32_t k = 1;; ++k) {
      const char* name = nullptr;
      std::uint32_t type = 0, length = 0;
      const void* value = nullptr;
      if (engine->GetOptParameter(k, 0, &name, &type, &length, &value) != DBERR_NONE) break;
      // The engine returns a pointer to its own text, so the name is copied into a string before
      // the next call.
      names.emplace_back(name);
    }
    return names;
  }
  TClientDataSet ds;
};

TEST_F(ClientDataSetParamTest, MissingParameterIsUnassigned) {
  const TVariant value = ds.GetOptionalParam("QV");
  // A missing parameter gives an empty variant and not null, because null can itself be stored as
  // a value. Callers can thus tell the two apart.
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_FALSE(value.IsNull());
}

TEST_F(ClientDataSetParamTest, ValuesComeBackAsTheyWereSetUnderAnyCase) {
  const std::vector<std::pair<const char*, TVariant>> values = {
      {"text", TVariant("abc")},
      {"empty text", TVariant("")},
      {"wide text", TVariant(std::u16string(u"\u00e9t\u00e9"))},
      {"integer", TVariant(-7)},
      {"int64", TVariant(std::int64_t{1} << 40)},
      {"double", TVariant(0.1)},
      {"boolean", TVariant(false)},
      {"null", TVariant::Null()},
      {"byte array", ByteArray({0, 1, 0xFE, 0xFF})},
  };
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    // The same name is used for all kinds, so each round also replaces a value of a different
    // type. The type is compared besides the value, so that an integer coming back as a wider one,
    // say, would show.
    ds.SetOptionalParam("Header", value);
    EXPECT_EQ(ds.GetOptionalParam("Header"), value);
    EXPECT_EQ(ds.GetOptionalParam("HEADER"), value);
    EXPECT_EQ(ds.GetOptionalParam("header").VarType(), value.VarType());
  }
}

TEST_F(ClientDataSetParamTest, SettingAgainReplacesUnderAnyCase) {
  ds.SetOptionalParam("QV", TVariant("first"));
  ds.SetOptionalParam("Other", TVariant(1));
  ds.SetOptionalParam("qv", TVariant("second"), true);
  EXPECT_EQ(ds.GetOptionalParam("QV"), TVariant("second"));
  // Three calls, two parameters: the differently cased name replaced the first entry and kept its
  // place ahead of Other. SameText is used below because the test leaves open which of the two
  // spellings is kept.
  EXPECT_EQ(ParamCountFromProps(), 2);
  ASSERT_EQ(ParamNames().size(), 2u);
  EXPECT_TRUE(SameText(ParamNames()[0], "QV"));
  EXPECT_EQ(ParamNames()[1], "Other");
}

TEST(ClientDataSetClosedTest, ParametersAndSavesRaiseOnAClosedDataSet) {
  qv3test::TTempDir folder;
  TClientDataSet ds;
  ds.SetName("Orders");
  EXPECT_ERROR(TDatabaseError, (void)ds.GetOptionalParam("QV"), "Orders", "closed dataset");
  EXPECT_ERROR(TDatabaseError, ds.SetOptionalParam("QV", TVariant(1)), "Orders", "closed dataset");

  const auto file = folder / "out.dpk";
  EXPECT_ERROR(TDatabaseError, ds.SaveToFile(file), "Orders", "closed dataset");
  // The closed state has to be noticed before the target is opened, or a failed save would leave
  // an empty file behind, or truncate an existing one. The stream is checked for the same reason:
  // its size must still be 0.
  EXPECT_FALSE(std::filesystem::exists(file));
  TMemoryStream stream;
  EXPECT_ERROR(TDatabaseError, ds.SaveToStream(stream), "Orders", "closed dataset");
  EXPECT_EQ(stream.Size(), 0);

  // Closing after use is the same as never opening.
  CreateWith(ds, {{"Name", ftString, 10, false}});
  ds.SetOptionalParam("QV", TVariant(1));
  ds.Close();
  EXPECT_ERROR(TDatabaseError, (void)ds.GetOptionalParam("QV"), "closed dataset");
  EXPECT_ERROR(TDatabaseError, ds.SaveToFile(file), "closed dataset");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ClientDataSetSaveTest, PendingEditIsPostedBeforeSaving) {
  TClientDataSet ds;
  CreateWith(ds, {{"Name", ftString, 10, false}});
  AppendTexts(ds, {"a"});
  ds.First();
  ds.Edit();
  ds.FieldByName("Name").SetAsString("saved");
  TMemoryStream stream;
  // Saving posts the pending edit, so the stream holds what the user sees. Reading it into a
  // second dataset checks the stored bytes and not the first dataset's memory.
  ds.SaveToStream(stream);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);

  TClientDataSet copy;
  // Writing left the position at the end of the stream, so it is set back before loading.
  stream.SetPosition(0);
  copy.LoadFromStream(stream);
  EXPECT_EQ(Texts(copy), TTexts{"saved"});
}

// ---------------------------------------------------------------------------------------------------------------
// The engine interface

TEST(ClientDataSetEngineTest, NoInterfaceWhileClosed) {
  TClientDataSet ds;
  EXPECT_FALSE(ds.DSBase());
  // The interface belongs to the data, not to the dataset: it appears with creation and is gone
  // after Close, so callers have to test the pointer.
  CreateWith(ds, {{"Name", ftString, 10, false}});
  EXPECT_TRUE(ds.DSBase());
  ds.Close();
  EXPECT_FALSE(ds.DSBase());
}

TEST_F(ClientDataSetParamTest, PropertiesRecordCountsParametersAtOffset281) {
  for (const int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    // Creates fresh data for each round. Parameters of the round before must not carry over, or
    // the third round would rest on what the second had set.
    CreateWith(ds, {{"Name", ftString, 10, false}});
    for (int k = 1; k <= n; ++k) ds.SetOptionalParam("P" + std::to_string(k), TVariant(k));
    EXPECT_EQ(ParamCountFromProps(), n);
  }
}

TEST_F(ClientDataSetParamTest, PropertiesRecordDescribesTheData) {
  AppendTexts(ds, {"a", "b"});
  TDSProps props;
  // Filled with a pattern so that a member the engine fails to write cannot pass as a plausible
  // value. This matters most for Reserved, which has to be set to zero by the engine itself.
  std::memset(&props, 0xCD, sizeof props);
  ASSERT_EQ(ds.DSBase()->GetProps(props), DBERR_NONE);
  EXPECT_STREQ(props.Name, "Orders");
  // The casts hand copies to EXPECT_EQ, which takes its arguments by reference. The record does
  // not follow natural alignment, as its parameter count at byte 281 shows, so references into it
  // are best avoided.
  EXPECT_EQ(std::int32_t(props.FieldCount), 1);
  EXPECT_EQ(std::int32_t(props.RecordCount), 2);
  // Both records were appended with logging on and not merged, so the change count equals the
  // record count.
  EXPECT_EQ(std::int32_t(props.ChangeCount), 2);
  const std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(std::memcmp(props.Reserved, zeros.data(), zeros.size()), 0);
}

TEST_F(ClientDataSetParamTest, NumberedParameterQueryCountsFromOneAtDatasetLevel) {
  const TTexts names = {"QV", "Second", "Third"};
  // Each parameter's value is its own name, so the expected length follows from the name: 2 for
  // QV, 6 for Second.
  for (const std::string& name : names) ds.SetOptionalParam(name, TVariant(name));
  const TInterfacePtr<IDSBase> engine = ds.DSBase();

  for (std::uint32_t k = 1; k <= names.size(); ++k) {
    SCOPED_TRACE(k);
    const char* name = nullptr;
    std::uint32_t type = 0, length = 0;
    const void* value = nullptr;
    ASSERT_EQ(engine->GetOptParameter(k, 0, &name, &type, &length, &value), DBERR_NONE);
    ASSERT_NE(name, nullptr);
    // Parameters come in the order in which they were set. Number k belongs to index k - 1 of the
    // list.
    EXPECT_EQ(std::string(name), names[k - 1]);
    EXPECT_EQ(type, varString);
    EXPECT_EQ(length, names[k - 1].size());
  }

  struct TMiss {
    std::uint32_t Number;
    std::uint32_t FieldNo;
  };
  // Misses on every side: zero, one past the three that exist, a valid number asked of a field
  // instead of the dataset, and the largest number, which would wrap to 0 if the engine added 1
  // before comparing.
  for (const TMiss miss : {TMiss{0, 0}, TMiss{4, 0}, TMiss{1, 1}, TMiss{0xFFFFFFFFu, 0}}) {
    SCOPED_TRACE(std::to_string(miss.Number) + " of field " + std::to_string(miss.FieldNo));
    const char* name = "untouched";
    // Null may be passed for results the caller does not want. On failure the name pointer must
    // stay as it was, so a caller may preset a default.
    EXPECT_NE(engine->GetOptParameter(miss.Number, miss.FieldNo, &name, nullptr, nullptr, nullptr), DBERR_NONE);
    EXPECT_STREQ(name, "untouched");
  }
}

TEST(ClientDataSetEngineTest, HeldReferenceKeepsTheDataAfterTheDataSetCloses) {
  auto ds = std::make_unique<TClientDataSet>();
  ds->SetName("Orders");
  CreateWith(*ds, {{"Name", ftString, 10, false}});
  ds->SetOptionalParam("QV", TVariant("header"));
  AppendTexts(*ds, {"a", "b", "c"});
  TInterfacePtr<IDSBase> engine = ds->DSBase();

  // Close gives up the dataset's own reference, and the one held here is what keeps records and
  // parameters. The numbers below must be those of the first data: one parameter and three
  // records.
  ds->Close();
  // New data on the same dataset must not disturb what the reference sees.
  CreateWith(*ds, {{"Other", ftInteger, 0, false}});
  ds.reset();

  TDSProps props;
  std::memset(&props, 0, sizeof props);
  ASSERT_EQ(engine->GetProps(props), DBERR_NONE);
  EXPECT_EQ(std::int32_t(props.OptionalParamCount), 1);
  EXPECT_EQ(std::int32_t(props.RecordCount), 3);
  const char* name = nullptr;
  ASSERT_EQ(engine->GetOptParameter(1, 0, &name, nullptr, nullptr, nullptr), DBERR_NONE);
  EXPECT_STREQ(name, "QV");
  // Gives up the last reference within the test body, so the data is freed here, after its dataset
  // has already gone.
  engine.Reset();
}

TEST(ClientDataSetEngineTest, ReferencesAreCounted) {
  TClientDataSet ds;
  CreateWith(ds, {{"Name", ftString, 10, false}});
  const TDSDataPtr shared = ds.SharedData();
  // The dataset and shared hold one each; the probe's AddRef and Release show the count around them.
  EXPECT_EQ(shared->AddRef(), 3u);
  EXPECT_EQ(shared->Release(), 2u);
  {
    const TInterfacePtr<IDSBase> engine = ds.DSBase();
    // The interface pointer from DSBase is a third holder, so the pair now reads 4 and 3. The end
    // of the block releases it.
    EXPECT_EQ(shared->AddRef(), 4u);
    EXPECT_EQ(shared->Release(), 3u);
  }
  ds.Close();
  // The dataset's reference went with Close and the block's pointer with its scope. Only shared is
  // left, hence 2 and then 1.
  EXPECT_EQ(shared->AddRef(), 2u);
  EXPECT_EQ(shared->Release(), 1u);
}

} // namespace
} // namespace plat
