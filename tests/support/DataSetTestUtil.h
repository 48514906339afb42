// Helpers for the dataset and field tests: building small client datasets in code and checking raised errors.
#pragma once

#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Errors.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::test {

// Fails the test unless f raises E whose message holds every one of parts.
template <class E, class F> void ExpectError(F&& f, std::initializer_list<std::string_view> parts) {
  const std::string message = MessageOf<E>(std::forward<F>(f));
  for (const std::string_view part : parts)
    EXPECT_NE(message.find(part), std::string::npos) << "\"" << part << "\" is missing from: " << message;
}

// EXPECT_ERROR(TDatabaseError, statement, "part", ...): the failure points at the caller's line.
#define EXPECT_ERROR(E, statement, ...)                                                                                \
  do {                                                                                                                 \
    SCOPED_TRACE(#statement);                                                                                          \
    ::plat::test::ExpectError<E>([&] { statement; }, {__VA_ARGS__});                                                   \
  } while (false)

// Replaces the definitions of ds by defs and creates it: open, empty, in browse state.
inline void CreateWith(TCustomClientDataSet& ds, std::initializer_list<TFieldDef> defs) {
  ds.FieldDefs().Clear();
  for (const TFieldDef& def : defs) ds.FieldDefs().Add(def.Name, def.DataType, def.Size, def.Required());
  ds.CreateDataSet();
}

// Appends and posts one record per text, the text in field.
inline void AppendTexts(TDataSet& ds, std::initializer_list<std::string_view> texts, std::string_view field = "Name") {
  for (const std::string_view text : texts) {
    ds.Append();
    ds.FieldByName(field).SetAsString(text);
    ds.Post();
  }
}

// The text of field in every record, visited from the first.
inline std::vector<std::string> Texts(TDataSet& ds, std::string_view field = "Name") {
  std::vector<std::string> texts;
  for (ds.First(); !ds.Eof(); ds.Next()) texts.push_back(ds.FieldByName(field).AsString());
  return texts;
}

// Moves to the record whose field holds text; fails the test when there is none.
inline void Locate(TDataSet& ds, std::string_view text, std::string_view field = "Name") {
  for (ds.First(); !ds.Eof(); ds.Next())
    if (ds.FieldByName(field).AsString() == text) return;
  ADD_FAILURE() << "no record holds " << text;
}

} // namespace plat::test
