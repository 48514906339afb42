#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Errors.h"

#include "DataSetTestUtil.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace plat;

void Define(TClientDataSet& ds) {
  ds.FieldDefs().Add("Text", TFieldType::ftString, 8);
  ds.FieldDefs().Add("Wide", TFieldType::ftWideString, 8);
  ds.FieldDefs().Add("Memo", TFieldType::ftMemo);
  ds.FieldDefs().Add("Number", TFieldType::ftInteger);
  ds.FieldDefs().Add("Real", TFieldType::ftFloat);
}

// A record copied field by field with AssignValue must read as SetAsVariant(AsVariant()) would have stored it,
// also once the source is gone: stored values are shared, not copied, and must outlive their first owner.
TEST(AssignValue, CopiesEveryKindAndOutlivesTheSource) {
  auto source = std::make_unique<TClientDataSet>();
  Define(*source);
  source->CreateDataSet();
  source->Append();
  source->FieldByName("Text").SetAsString("abc");
  source->FieldByName("Wide").SetAsWideString(u"\u00E9t\u00E9");
  source->FieldByName("Memo").SetAsString(std::string(5000, 'm'));
  source->FieldByName("Number").SetAsInteger(-7);
  source->Post();
  source->Append(); // every field null
  source->Post();

  TClientDataSet copy;
  Define(copy);
  copy.CreateDataSet();
  std::vector<std::vector<TVariant>> expected;
  for (source->First(); !source->Eof(); source->Next()) {
    copy.Append();
    std::vector<TVariant> values;
    for (std::size_t i = 0; i < source->Fields().Count(); ++i) {
      copy.Fields()[i]->AssignValue(*source->Fields()[i]);
      values.push_back(source->Fields()[i]->AsVariant());
    }
    copy.Post();
    expected.push_back(std::move(values));
  }
  source.reset();

  std::size_t record = 0;
  for (copy.First(); !copy.Eof(); copy.Next(), ++record)
    for (std::size_t i = 0; i < copy.Fields().Count(); ++i)
      EXPECT_EQ(copy.Fields()[i]->AsVariant(), expected[record][i]) << record << "/" << i;
  EXPECT_EQ(record, 2u);
}

// B points at A's stored values, C copied from B points at them too: C must keep A's values alive, not only B's.
// A read of freed memory here shows under the sanitizer build.
TEST(AssignValue, ASharedValueOutlivesTwoHops) {
  const std::string memo(5000, 'a'); // long, so that it sits in the value arena
  auto a = std::make_unique<TClientDataSet>();
  Define(*a);
  a->CreateDataSet();
  a->Append();
  a->FieldByName("Memo").SetAsString(memo);
  a->FieldByName("Text").SetAsString("a");
  a->Post();

  const auto copyCurrent = [](TClientDataSet& from, TClientDataSet& to) {
    to.Append();
    for (std::size_t i = 0; i < from.Fields().Count(); ++i) to.Fields()[i]->AssignValue(*from.Fields()[i]);
    to.Post();
  };
  auto b = std::make_unique<TClientDataSet>();
  Define(*b);
  b->CreateDataSet();
  copyCurrent(*a, *b);
  b->Edit();
  b->FieldByName("Text").SetAsString("b"); // a value of B's own beside the shared one
  b->Post();

  TClientDataSet c;
  Define(c);
  c.CreateDataSet();
  copyCurrent(*b, c);
  a.reset();
  b.reset();

  EXPECT_EQ(c.FieldByName("Memo").AsString(), memo);
  EXPECT_EQ(c.FieldByName("Text").AsString(), "b");
}

TEST(AssignValue, TakesAPendingValueAsItStandsNow) {
  TClientDataSet source, copy;
  Define(source);
  Define(copy);
  source.CreateDataSet();
  copy.CreateDataSet();
  source.Append();
  source.FieldByName("Text").SetAsString("pending");
  copy.Append();
  copy.FieldByName("Text").AssignValue(source.FieldByName("Text"));
  source.FieldByName("Text").SetAsString("changed");
  copy.Post();
  EXPECT_EQ(copy.FieldByName("Text").AsString(), "pending");
}

TEST(AssignValue, RefusesWhatTheFieldWouldRefuse) {
  TClientDataSet source, copy;
  source.FieldDefs().Add("Text", TFieldType::ftString, 20);
  source.CreateDataSet();
  source.Append();
  source.FieldByName("Text").SetAsString("longer than eight");
  source.Post();
  Define(copy);
  copy.CreateDataSet();
  copy.Append();
  EXPECT_ERROR(TDatabaseError, copy.FieldByName("Text").AssignValue(source.FieldByName("Text")), "Text",
               "longer than the field's size");
  copy.Cancel();
  EXPECT_ERROR(TDatabaseError, copy.FieldByName("Text").AssignValue(source.FieldByName("Text")),
               "not in edit or insert mode");
}

} // namespace
