// Replacing a file keeps what the user set on it.
#include "platform/db/ClientDataSet.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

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

TEST(ReplaceFile, ASaveThroughALinkKeepsTheLinkAndReplacesItsFile) {
  qv3test::TTempDir dir, elsewhere;
  TClientDataSet ds;
  ds.FieldDefs().Add("Text", TFieldType::ftString, 8);
  ds.CreateDataSet();
  ds.Append();
  ds.FieldByName("Text").SetAsString("old");
  ds.Post();
  ds.SaveToFile(elsewhere / "R.bin");
  fs::create_symlink(elsewhere / "R.bin", dir / "link.bin");
  ds.Edit();
  ds.FieldByName("Text").SetAsString("new");
  ds.Post();
  // The engine's save, with and without the mode; each replaces the file the link leads to.
  ds.SaveToFile(dir / "link.bin");
  ds.SaveToFile(dir / "link.bin", TDataPacketFormat::dfBinary, TPublishMode::ReplaceExisting);
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(fs::read_symlink(dir / "link.bin"), elsewhere / "R.bin");
  TClientDataSet loaded;
  loaded.LoadFromFile(elsewhere / "R.bin");
  EXPECT_EQ(loaded.FieldByName("Text").AsString(), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.Path()), fs::directory_iterator()), 1);
}
#endif

} // namespace
