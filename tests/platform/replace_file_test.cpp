// Replacing a file keeps what the user set on it.
#include "platform/ClientDataSet.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace plat;
namespace fs = std::filesystem;

#ifndef _WIN32
TEST(ReplaceFile, KeepsThePermissionsOfTheFileItReplaces) {
  qv3test::TTempDir dir;
  TClientDataSet ds;
  ds.FieldDefs().Add("Text", TFieldType::ftString, 8);
  ds.CreateDataSet();
  ds.Append();
  ds.FieldByName("Text").SetAsString("new");
  ds.Post();
  // Modes that no umask gives a new file, each with a bit that a new file would have or lack.
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                               fs::perms::owner_all | fs::perms::others_read}) {
    const fs::path file = dir / "target.dpk";
    fs::remove(file);
    ds.SaveToFile(file);
    fs::permissions(file, mode);
    ds.SaveToFile(file, TDataPacketFormat::dfBinary, TPublishMode::ReplaceExisting);
    EXPECT_EQ(fs::status(file).permissions(), mode);
    TClientDataSet loaded;
    loaded.LoadFromFile(file);
    EXPECT_EQ(loaded.FieldByName("Text").AsString(), "new") << "the file was replaced";
  }
}
#endif

} // namespace
