/*
 * Tests LoadFromFileEx, which reads a data file, checks its header and then either keeps the
 * packet as loaded or rebuilds the dataset record by record. The version in the header decides:
 * below the threshold passed as the last argument, 3531 throughout, the dataset is rebuilt. Files
 * come from WriteDataFile with options for version, record count, signature and change log, and
 * land in a temporary folder of the fixture. Whole datasets are compared through the packets they
 * save. The remaining tests cover refused files, the defaults of a new dataset, optional
 * parameters and GetDSBase.
 */
#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/VariantConversions.h"
#include "platform/runtime/Errors.h"

#include "DataFiles.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>

namespace {

using namespace qv3;
using namespace plat;
using qv3test::Png;
using qv3test::StrayBytes;
using qv3test::TDataFileOptions;
using qv3test::WriteDataFile;

// The saved packet holds fields, records, parameters and any change log, so comparing two of them
// byte by byte compares the datasets as a whole.
std::vector<std::byte> PacketOf(TClientDataSet& ds) {
  TMemoryStream stream;
  ds.SaveToStream(stream);
  return stream.TakeBytes();
}

class LoadFromFileEx : public ::testing::Test {
protected:
  // Writing under a name already used replaces that file, which lets a loop of cases share the
  // default name.
  std::filesystem::path Write(const TDataFileOptions& options, const std::string& name = "Pump.QV3") {
    const auto file = FDir / name;
    WriteDataFile(file, options);
    return file;
  }
  qv3test::TTempDir FDir;
};

// The default file has version 3530, one below the threshold, so it is rebuilt. The version handed
// back is the one found in the file, not the current one.
TEST_F(LoadFromFileEx, RebuildBlanksNullTextOnlyInTheFourTextKinds) {
  const auto file = Write({});
  TQVClientDataSet ds;
  std::int32_t version = 0;
  ASSERT_TRUE(ds.LoadFromFileEx(file, version, false, 3531));
  EXPECT_EQ(version, 3530);
  ASSERT_EQ(ds.RecordCount(), 3);
  ds.First();
  ds.Next(); // B: nothing but nulls in the file
  // Name, Wide, Notes and WideNotes are the kinds that become empty text. Fixed-width and
  // formatted text stay null like numbers, dates and blobs.
  for (const char* name : {"Name", "Wide", "Notes", "WideNotes"}) {
    EXPECT_FALSE(ds.FieldByName(name).IsNull()) << name;
    EXPECT_EQ(ds.FieldByName(name).AsString(), "") << name;
  }
  for (const char* name : {"Fixed", "FixedWide", "Formatted", "Count", "When", "Data", "Picture"})
    EXPECT_TRUE(ds.FieldByName(name).IsNull()) << name;
}

TEST_F(LoadFromFileEx, RebuildCarriesValuesAndOrder) {
  const auto file = Write({});
  TQVClientDataSet ds;
  std::int32_t version = 0;
  ASSERT_TRUE(ds.LoadFromFileEx(file, version, false, 3531));
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  // The rebuild posts every record anew, which must not leave a trace as changes: logging is off
  // and the count is 0.
  EXPECT_FALSE(ds.LogChanges());
  EXPECT_EQ(ds.ChangeCount(), 0);

  ds.First();
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "A");
  // The last character lies outside the 16-bit range and takes a surrogate pair, so the test also
  // catches a copy that handles code units one by one.
  EXPECT_EQ(ds.FieldByName("Wide").AsWideString(), u"\u0391\u03B2\u03B3 \U0001F600");
  EXPECT_EQ(ds.FieldByName("Notes").AsString(), StrayBytes);
  EXPECT_EQ(ds.FieldByName("WideNotes").AsWideString(), u"\u6F22\u5B57");
  EXPECT_EQ(ds.FieldByName("Fixed").AsString(), "abcd");
  EXPECT_EQ(ds.FieldByName("Formatted").AsString(), "{\\rtf1}");
  EXPECT_EQ(ds.FieldByName("Count").AsInteger(), -42);
  // The whole part counts days and the fraction is the time of day: .75 is 18:00. A copy that kept
  // only the date would lose it.
  EXPECT_EQ(ds.FieldByName("When").AsVariant(), TVariant::FromDate(45532.75));
  // The length is given because the data starts with a zero byte; without it the view would end
  // there and be empty.
  EXPECT_EQ(ds.FieldByName("Data").RawBytes(), std::string_view("\0\1\2\3", 4));
  EXPECT_EQ(ds.FieldByName("Picture").RawBytes(), Png);
  ds.Next();
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "");
  ds.Next();
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "C");
  // An empty blob stays an empty blob, not null; an empty memo stays empty text.
  EXPECT_FALSE(ds.FieldByName("Data").IsNull());
  EXPECT_EQ(ds.FieldByName("Data").RawBytes(), "");
  EXPECT_FALSE(ds.FieldByName("Notes").IsNull());
  ds.Next();
  EXPECT_TRUE(ds.Eof());
}

TEST_F(LoadFromFileEx, RebuildCarriesParametersAndTheHeader) {
  const auto file = Write({});
  // A plain client dataset loads the same file without any rebuild and so supplies the values to
  // compare with.
  TClientDataSet original;
  original.LoadFromFile(file);

  TQVClientDataSet ds;
  std::int32_t version = 0;
  ASSERT_TRUE(ds.LoadFromFileEx(file, version, false, 3531));
  EXPECT_EQ(ds.GetOptionalParam("Number"), TVariant(7));
  EXPECT_EQ(ds.GetOptionalParam("Text"), TVariant("seven"));
  EXPECT_EQ(ds.GetOptionalParam("Bytes"), original.GetOptionalParam("Bytes"));
  // Null and unassigned parameters both arrive as empty text, because that is how they are stored
  // when set again. The two can no longer be told apart after a rebuild.
  EXPECT_EQ(ds.GetOptionalParam("Nothing"), TVariant(std::string()));
  EXPECT_EQ(ds.GetOptionalParam("Unassigned"), TVariant(std::string()));
  // The header, time of saving included, is the file's.
  EXPECT_EQ(ds.GetOptionalParam(HeaderParamName), original.GetOptionalParam(HeaderParamName));
}

// SaveToFile stamps no new header, so the saved copy still says 3530 and is rebuilt once more. The
// second rebuild must change nothing: the blanks of the first are already ordinary empty text.
TEST_F(LoadFromFileEx, PlainSaveOfARebuildRebuildsAgain) {
  const auto file = Write({});
  TQVClientDataSet first;
  std::int32_t version = 0;
  ASSERT_TRUE(first.LoadFromFileEx(file, version, false, 3531));
  const auto saved = FDir / "Pump-1.qv3";
  first.SaveToFile(saved);

  TQVClientDataSet second;
  version = 0;
  ASSERT_TRUE(second.LoadFromFileEx(saved, version, false, 3531));
  EXPECT_EQ(version, 3530);
  EXPECT_EQ(PacketOf(second), PacketOf(first));
}

// Without records there is nothing to copy, but all eleven field definitions and the parameters
// must still be carried over.
TEST_F(LoadFromFileEx, EmptyFileIsRebuiltOpenAndEmpty) {
  const auto file = Write({.Records = 0});
  TQVClientDataSet ds;
  std::int32_t version = 0;
  ASSERT_TRUE(ds.LoadFromFileEx(file, version, false, 3531));
  EXPECT_TRUE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_EQ(ds.FieldDefs().Count(), 11u);
  EXPECT_EQ(ds.GetOptionalParam("Text"), TVariant("seven"));
}

// Rebuilt or not is told by what only the rebuild does: nulls in text fields become empty text, and the change
// log of the file is not carried over.
TEST_F(LoadFromFileEx, ThresholdIsASignedComparison) {
  struct TCase {
    std::int32_t Version;
    bool Rebuilt;
  };
  // The threshold itself is not below the threshold, so 3531 stays as loaded. The negative
  // versions catch an unsigned comparison: -5 would become 4294967291 and wrongly count as newer.
  for (const TCase c :
       {TCase{3530, true}, TCase{3531, false}, TCase{3540, false}, TCase{-5, true}, TCase{INT32_MIN, true}}) {
    const auto file = Write({.Version = c.Version, .LogChanges = true});
    TQVClientDataSet ds;
    std::int32_t version = 0;
    ASSERT_TRUE(ds.LoadFromFileEx(file, version, false, 3531)) << c.Version;
    EXPECT_EQ(version, c.Version);
    EXPECT_FALSE(ds.LogChanges());
    // The file is written with a log of three changes. Loading it unchanged keeps them, while a
    // rebuilt dataset starts without any. Logging is switched off for further edits either way.
    EXPECT_EQ(ds.ChangeCount(), c.Rebuilt ? 0 : 3) << c.Version;
    ds.First();
    ds.Next();
    EXPECT_EQ(ds.FieldByName("Name").IsNull(), !c.Rebuilt) << c.Version;
  }
}

TEST_F(LoadFromFileEx, UnchangedPathHoldsExactlyWhatALoadGives) {
  const auto file = Write({.Version = 3540, .LogChanges = true});
  TQVClientDataSet ds;
  std::int32_t version = 0;
  ASSERT_TRUE(ds.LoadFromFileEx(file, version, false, 3531));
  EXPECT_EQ(version, 3540);
  EXPECT_FALSE(ds.LogChanges());
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);

  TClientDataSet loaded;
  loaded.LoadFromFile(file);
  EXPECT_EQ(PacketOf(ds), PacketOf(loaded));
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as the
  // declaration of a function.
  const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto packet = PacketOf(ds);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data()), packet.size()), onDisk);
}

// The third argument is set for a file that is written the same way as elsewhere, and neither
// version nor content may depend on it.
TEST_F(LoadFromFileEx, CompressedFlagChangesNothing) {
  const auto file = Write({});
  TQVClientDataSet plain, flagged;
  std::int32_t v1 = 0, v2 = 0;
  ASSERT_TRUE(plain.LoadFromFileEx(file, v1, false, 3531));
  ASSERT_TRUE(flagged.LoadFromFileEx(file, v2, true, 3531));
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(PacketOf(plain), PacketOf(flagged));
}

TEST_F(LoadFromFileEx, MissingFileOrFolderIsFalseAndTouchesNothing) {
  // A folder bearing a data file's name does exist, so a mere test for existence would let it
  // through.
  std::filesystem::create_directory(FDir / "Folder.QV3");
  for (const auto& path : {FDir / "Missing.QV3", FDir / "Folder.QV3"}) {
    TQVClientDataSet ds;
    std::int32_t version = 77;
    EXPECT_FALSE(ds.LoadFromFileEx(path, version, false, 3531)) << path;
    // The version keeps the caller's 77, since no header was ever read. A file that loads but has
    // no valid header does overwrite it.
    EXPECT_EQ(version, 77);
    EXPECT_FALSE(ds.Active());
  }
}

TEST_F(LoadFromFileEx, FileWithoutValidHeaderIsFalseAndTouchesNothing) {
  struct TCase {
    TDataFileOptions Options;
    std::int32_t ExpectedVersion;
  };
  // Without a header the version becomes 0; with a damaged signature the stamped 3000 is reported
  // although the result is false.
  for (const TCase& c : {TCase{{.Version = std::nullopt}, 0}, TCase{{.Version = 3000, .BadSignature = true}, 3000}}) {
    const auto file = Write(c.Options);
    // Untouched means: a closed dataset stays closed, an open one keeps its data.
    TQVClientDataSet closed;
    std::int32_t version = 77;
    EXPECT_FALSE(closed.LoadFromFileEx(file, version, false, 3531));
    EXPECT_EQ(version, c.ExpectedVersion);
    EXPECT_FALSE(closed.Active());

    TQVClientDataSet open;
    open.FieldDefs().Add("Keep", TFieldType::ftInteger);
    open.CreateDataSet();
    open.Append();
    open.FieldByName("Keep").SetAsInteger(5);
    open.Post();
    // The packet taken before the call must match the one after it, so a refused file may not
    // replace records, fields or parameters of an open dataset.
    const auto before = PacketOf(open);
    EXPECT_FALSE(open.LoadFromFileEx(file, version, false, 3531));
    EXPECT_EQ(PacketOf(open), before);
  }
}

// A file that cannot be parsed raises instead of returning false, and the message names the file.
// The error comes before the header is looked at, hence the untouched version.
TEST_F(LoadFromFileEx, NotADataPacketRaisesAndLeavesTheDatasetAlone) {
  const auto file = FDir / "Text.QV3";
  std::ofstream(file) << "not a data packet\n";
  TQVClientDataSet ds;
  std::int32_t version = 77;
  try {
    ds.LoadFromFileEx(file, version, false, 3531);
    FAIL() << "expected TDataPacketError";
  } catch (const TDataPacketError& e) {
    EXPECT_NE(std::string(e.what()).find("Text.QV3"), std::string::npos) << e.what();
  }
  EXPECT_EQ(version, 77);
  EXPECT_FALSE(ds.Active());
}

TEST_F(LoadFromFileEx, ReplacesWhatTheDatasetHeld) {
  const auto older = Write({.Version = 3530}, "Old.QV3");
  const auto newer = Write({.Version = 3540, .Records = 1}, "New.QV3");
  TQVClientDataSet ds;
  // The sequence goes from a rebuild to a plain load and back to a rebuild, so each path has to
  // clear what the other left: 3, 1 and again 3 records.
  std::int32_t version = 0;
  ASSERT_TRUE(ds.LoadFromFileEx(older, version, false, 3531));
  ASSERT_TRUE(ds.LoadFromFileEx(newer, version, false, 3531));
  EXPECT_EQ(ds.RecordCount(), 1);
  ASSERT_TRUE(ds.LoadFromFileEx(older, version, false, 3531));
  EXPECT_EQ(ds.RecordCount(), 3);
}

// The default version 3540 is not below the threshold of 3531 used in the tests above.
TEST(QVClientDataSet, NewDatasetDefaults) {
  TQVClientDataSet ds;
  EXPECT_EQ(ds.DatasetVersionNo(), 3540);
  EXPECT_FALSE(ds.InitialiseStringsAsBlanks());
  EXPECT_FALSE(ds.Active());
}

TEST(QVClientDataSet, SetOptionalParamEx) {
  TQVClientDataSet ds;
  ds.FieldDefs().Add("X", TFieldType::ftInteger);
  ds.CreateDataSet();
  struct TCase {
    TVariant Value, Stored;
  };
  // Only null and unassigned values turn into empty text. Zero, false and an empty string are real
  // values and must keep their type. Every case overwrites the same parameter.
  const TCase cases[] = {{TVariant::Null(), TVariant(std::string())},
                         {TVariant(), TVariant(std::string())},
                         {TVariant(0), TVariant(0)},
                         {TVariant(false), TVariant(false)},
                         {TVariant(""), TVariant("")},
                         {TVariant(2.5), TVariant(2.5)}};
  for (const TCase& c : cases) {
    ds.SetOptionalParamEx("P", c.Value, false);
    EXPECT_EQ(ds.GetOptionalParam("P"), c.Stored) << c.Value.VarType();
  }
}

// The base exists only while the dataset is open, so callers have to test the result before they
// use it.
TEST(QVClientDataSet, GetDSBaseIsNilForAClosedDataset) {
  TClientDataSet ds;
  EXPECT_FALSE(GetDSBase(ds));
  ds.FieldDefs().Add("X", TFieldType::ftInteger);
  ds.CreateDataSet();
  EXPECT_TRUE(GetDSBase(ds));
}

} // namespace
