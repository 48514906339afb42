#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/QVStreamUpdate.h"
#include "dataset/VariantConversions.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/packet/PacketDigest.h"
#include "platform/runtime/Errors.h"

#include "DataFiles.h"
#include "PacketFixture.h"
#include "TempDir.h"
#include "UpdatePaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qv3;
using namespace plat;
using plat::test::ByteVector;
using plat::test::FixCrc;
using plat::test::TPacketBuilder;
using plat::test::TRecordFiller;
using qv3test::SameOutcome;
using qv3test::TUpdateOutcome;
using qv3test::UpdateInMemory;
using qv3test::UpdateStreamed;

// A file that cannot be opened gives an empty vector, not an error. The copy is skipped for no
// bytes, since data() of an empty vector may be null, which memcpy does not accept even for a
// length of zero.
std::vector<std::byte> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

std::string KindName(const TUpdateOutcome& o) {
  return o.Kind == TUpdateOutcome::Failed          ? "failed (" + o.Error + ")"
         : o.Kind == TUpdateOutcome::NotRecognised ? std::string("not recognised")
                                                   : "written, " + std::to_string(o.Bytes.size()) + " bytes";
}

// Both paths on bytes; returns the common outcome.
TUpdateOutcome ExpectSame(const std::vector<std::byte>& input, const std::string& what, bool compressed = false) {
  // The flag goes to both paths alike, so they also have to agree on input that is compressed
  // although only plain packets are allowed.
  const TUpdateOutcome memory = UpdateInMemory(input.data(), input.size(), compressed);
  const TUpdateOutcome streamed = UpdateStreamed(input.data(), input.size(), compressed);
  EXPECT_TRUE(SameOutcome(memory, streamed))
      << what << ": in memory " << KindName(memory) << ", streamed " << KindName(streamed);
  // Either outcome would do when they agree, and when they differ the test has already failed.
  // Callers compare the kind with the one they expect, as two paths that are wrong in the same way
  // would pass the comparison alone.
  return memory;
}

class StreamUpdate : public ::testing::Test {
protected:
  std::vector<std::byte> DataFile(const qv3test::TDataFileOptions& options) {
    const auto file = FDir.Path() / "Pump.QV3";
    // Calls within one test share the file name, so the file of the call before goes first;
    // removing a file that does not exist is no error. The caller gets the bytes and does not
    // depend on the file afterwards.
    std::filesystem::remove(file);
    qv3test::WriteDataFile(file, options);
    return ReadBytes(file);
  }
  qv3test::TTempDir FDir;
};

TEST_F(StreamUpdate, GivesTheBytesOfTheInMemoryPathForEveryKindOfFixture) {
  struct TCase {
    const char* Name;
    qv3test::TDataFileOptions Options;
    TUpdateOutcome::TKind Expected;
  };
  // The options are the version, with nullopt for no header at all, then a bad signature, the
  // number of records and a change log. A file without a valid header counts as not recognised,
  // which is kept apart from a failure.
  const TCase cases[] = {
      {"rebuilt", {3530, false, 3, false}, TUpdateOutcome::Written},
      {"at the threshold", {3531, false, 3, false}, TUpdateOutcome::Written},
      {"unchanged", {3540, false, 3, false}, TUpdateOutcome::Written},
      {"no header", {std::nullopt, false, 3, false}, TUpdateOutcome::NotRecognised},
      {"bad signature", {3530, true, 3, false}, TUpdateOutcome::NotRecognised},
      {"no records, rebuilt", {3530, false, 0, false}, TUpdateOutcome::Written},
      {"no records, unchanged", {3540, false, 0, false}, TUpdateOutcome::Written},
      {"many records, rebuilt", {3530, false, 100, false}, TUpdateOutcome::Written},
      {"change log, rebuilt", {3530, false, 10, true}, TUpdateOutcome::Written},
      {"change log, unchanged", {3540, false, 10, true}, TUpdateOutcome::Written},
  };
  for (const TCase& c : cases) {
    const TUpdateOutcome outcome = ExpectSame(DataFile(c.Options), c.Name);
    EXPECT_EQ(outcome.Kind, c.Expected) << c.Name << ": " << KindName(outcome);
  }
}

// The first bytes, read to tell a compressed source from a plain one, go back in front of what the packet reader
// reads, once, also when nothing follows them and the stream cannot tell its size: the same digest, or the same
// error at the same offset, as the bytes read with no peek before them.
TEST_F(StreamUpdate, ReadsTheFirstBytesOfASourceOnce) {
  class TSizeless final : public TMemoryView {
  public:
    using TMemoryView::TMemoryView;
    std::int64_t Size() override { return -1; }
  };
  const std::vector<std::byte> good = DataFile({3530, false, 3, false});
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, good.size()}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const auto read = [&](bool peeked) {
      TSizeless bytes(good.data(), size);
      std::optional<TPacketSource> packet;
      TStream& in = peeked ? packet.emplace(bytes, "input", true).Stream() : static_cast<TStream&>(bytes);
      try {
        return std::to_string(DigestPacket(in, "input").Digest);
      } catch (const TDataPacketError& e) {
        return std::string(e.what());
      }
    };
    const std::string direct = read(false);
    EXPECT_EQ(read(true), direct);
    if (size == good.size()) {
      EXPECT_EQ(direct.find("not a valid"), std::string::npos) << direct;
    }
  }
}

TEST_F(StreamUpdate, ReadsACompressedSourceThroughTheInflater) {
  for (const std::int32_t version : {3530, 3540}) {
    const auto plain = FDir.Path() / "Plain.QV3";
    const auto packed = FDir.Path() / ("Packed" + std::to_string(version) + ".QV3");
    std::filesystem::remove(plain);
    qv3test::WriteDataFile(plain, {version, false, 5, true});
    // The file is packed through a TClientDataSet, not through SaveToFileEx of TQVClientDataSet,
    // which would stamp a header of its own choosing over the version under test.
    TClientDataSet ds;
    ds.LoadFromFile(plain);
    SaveDataSetCompressed(ds, packed);
    const auto input = ReadBytes(packed);
    const TUpdateOutcome outcome = ExpectSame(input, "compressed " + std::to_string(version), true);
    EXPECT_EQ(outcome.Kind, TUpdateOutcome::Written) << KindName(outcome);
    // Without the compressed form allowed, the same file is no data packet, on both paths.
    EXPECT_EQ(ExpectSame(input, "compressed, not allowed").Kind, TUpdateOutcome::Failed);
  }
}

// A packet as no dataset saves it: deleted records between the others, every change-log status, auto-increment
// fields with and without values, a required field without value.
std::vector<std::byte> CraftedPacket(std::int32_t version, bool requiredNull) {
  TFieldDefs defs;
  defs.Add("Id", TFieldType::ftAutoInc, 0, false);
  defs.Add("Name", TFieldType::ftString, 10, false);
  defs.Add("Wide", TFieldType::ftWideMemo, 0, false);
  defs.Add("Must", TFieldType::ftInteger, 0, true);
  defs.Add("Second", TFieldType::ftAutoInc, 0, false);
  TPacketBuilder packet;
  // The header stands among other parameters, one of them null, so both paths also have to treat a
  // parameter without a value alike.
  packet.Header().Definitions(defs).Parameters(
      {{"QV", BuildHeaderVariant(version), true}, {"Gone", TVariant::Null(), true}, {"Kept", TVariant(2.5), true}});
  TRecordFiller record(TRecordLayout::Build(defs));
  // An id of 0 or a null name leaves that field without a value, whereas an empty name is a value
  // that is set. Wide and Second are never set, so they have no value in any record.
  const auto put = [&](TRecordStatus status, std::int32_t id, bool mustNull, const char* name) {
    // One filler serves all records, so it is cleared first; otherwise a field skipped below could
    // keep the value of the record before.
    record.Clear(status);
    if (id) record.Set(0, id);
    if (name) record.Set(1, name);
    if (!mustNull) record.Set(3, std::int32_t{0});
    packet.Record(record);
  };
  put(rsUnmodified, 7, false, "seven");
  put(rsDeleted, 3, false, "deleted");
  put(rsInserted, 0, false, nullptr);
  put(rsModified, 20, false, "");
  put(rsDeleted, 0, false, nullptr);
  // Only this record can lack its required value. It is not a deleted one, so a rebuild, which
  // leaves deleted records out, still meets it and has to refuse the packet.
  put(rsUnmodified, 0, requiredNull, "last");
  // The count includes the two deleted records: a copy reports all 6, a rebuild the 4 that remain.
  return ByteVector(packet.Finish(6));
}

TEST_F(StreamUpdate, FollowsTheRebuildRulesOnPacketsNoDatasetWrites) {
  struct TCase {
    const char* Name;
    std::int32_t Version;
    bool RequiredNull;
    TUpdateOutcome::TKind Expected;
  };
  // The same missing value is tried under both versions, because only the rebuild applies the rule
  // for required fields; a copy passes the record on as it stands.
  const TCase cases[] = {
      {"rebuilt", 3530, false, TUpdateOutcome::Written},
      {"unchanged: deleted records move to the end", 3540, false, TUpdateOutcome::Written},
      {"rebuilt: a required field without value is refused", 3530, true, TUpdateOutcome::Failed},
      {"unchanged: a required field without value is kept", 3540, true, TUpdateOutcome::Written},
  };
  for (const TCase& c : cases) {
    const TUpdateOutcome outcome = ExpectSame(CraftedPacket(c.Version, c.RequiredNull), c.Name);
    EXPECT_EQ(outcome.Kind, c.Expected) << c.Name << ": " << KindName(outcome);
  }
}

// A required text field without a value gets empty text in the rebuild, and passes: also in a record whose other
// value comes in pieces, which is written in parts as it is read.
TEST_F(StreamUpdate, ARequiredTextWithoutValueIsEmptyTextAlsoBesideAValueInPieces) {
  TFieldDefs defs;
  defs.Add("Name", TFieldType::ftString, 10, true);
  defs.Add("Notes", TFieldType::ftMemo, 0, false);
  for (const std::int32_t version : {3530, 3540}) {
    TPacketBuilder packet;
    packet.Header().Definitions(defs).Parameters({{"QV", BuildHeaderVariant(version), true}});
    TRecordFiller record(TRecordLayout::Build(defs));
    record.Clear(rsUnmodified);
    const std::string notes(40, 'n'); // the filler points at it
    record.Set(1, notes);
    packet.Record(record);
    const std::vector<std::byte> input = ByteVector(packet.Finish(1));
    for (const std::size_t bound : {std::size_t{0}, std::size_t{3}}) {
      const qv3test::TPieceBound lowered(bound);
      const std::string name = std::to_string(version) + (bound ? ", in pieces" : ", whole");
      const TUpdateOutcome outcome = ExpectSame(input, name);
      EXPECT_EQ(outcome.Kind, TUpdateOutcome::Written) << name << ": " << outcome.Error;
    }
  }
}

// Records of every size, from a few bytes to more than the reader's 1 MiB window holds, so that records begin
// and end at every place in it: values left in the window must move with it, or be copied out when a record
// outgrows it, and come out unchanged.
std::vector<std::byte> PacketOfStraddlingRecords(std::int32_t version) {
  TFieldDefs defs;
  defs.Add("Id", TFieldType::ftAutoInc, 0, false);
  defs.Add("Text", TFieldType::ftMemo, 0, false);
  defs.Add("Count", TFieldType::ftInteger, 0, false);
  defs.Add("Data", TFieldType::ftBlob, 0, false);
  defs.Add("Wide", TFieldType::ftWideMemo, 0, false);
  TPacketBuilder packet;
  packet.Header().Definitions(defs).Parameters({{"QV", BuildHeaderVariant(version), true}});
  TRecordFiller record(TRecordLayout::Build(defs));
  std::vector<std::byte> text, data, wide;
  std::uint64_t count = 0;
  for (std::uint32_t i = 0; i < 60; ++i, ++count) {
    // Records 5, 16, 27, 38 and 49 are deleted, so both paths also have to deal with deleted
    // records of very different sizes.
    record.Clear(i % 11 == 5 ? rsDeleted : rsUnmodified);
    // The buffers are declared outside the loop and filled once per record at most, so the pointer
    // given to Set stays valid until packet.Record has run.
    const auto set = [&](std::size_t field, std::vector<std::byte>& bytes, std::size_t size, std::uint8_t fill) {
      bytes.assign(size, std::byte{fill});
      for (std::size_t k = 0; k < size; k += 997) bytes[k] = std::byte(k + i); // not one run of the same byte
      record.Set(field, bytes.data(), size);
    };
    // Records 3, 10, 17 and so on have no Id, which leaves an auto-increment field without a value
    // among those that have one.
    if (i % 7 != 3) record.Set(0, static_cast<std::int32_t>(i + 1));
    if (i % 5 != 2) set(1, text, (i * 104729u) % 700000u, 'a'); // sometimes null: the rebuild writes it anew
    // The sizes are spread by multiplying and taking the remainder. Record 13 gets a text of
    // 1361477 % 700000 = 661477 bytes and data of 900000, together more than the window's 1048576.
    // The wide text is always an even number of bytes, so that it holds whole UTF-16 units.
    record.Set(2, i);
    set(3, data, i % 9 == 4 ? 900000u : (i * 7919u) % 300000u, 0x5A);
    set(4, wide, 2 * ((i * 31337u) % 150000u), 0x41);
    packet.Record(record);
  }
  return ByteVector(packet.Finish(count));
}

TEST_F(StreamUpdate, GivesTheSameBytesForRecordsAcrossTheReadersWindow) {
  for (const std::int32_t version : {3530, 3540}) {
    const std::vector<std::byte> input = PacketOfStraddlingRecords(version);
    // Guards the test itself: with more than 20 MiB of input the window has to move many times,
    // while a smaller packet might pass without reaching the code that moves values.
    ASSERT_GT(input.size(), std::size_t{20} << 20);
    EXPECT_EQ(ExpectSame(input, "version " + std::to_string(version)).Kind, TUpdateOutcome::Written);
  }
}

// Every truncation and every change of a single byte (with the checksum made right again, so that the change
// reaches the code behind it) of a small file: both paths fail, or both give the same bytes.
TEST_F(StreamUpdate, AgreesWithTheInMemoryPathOnDamagedInput) {
  for (const std::int32_t version : {3530, 3540}) {
    const std::vector<std::byte> good = DataFile({version, false, 3, true});
    // The cuts start at 0 bytes, so an empty input is among them, and stop one short of the whole
    // file. Their checksums are not made right, unlike those of the changed copies below.
    for (std::size_t n = 0; n < good.size(); ++n) {
      const std::vector<std::byte> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      ExpectSame(cut, "cut to " + std::to_string(n));
    }
    // The last four bytes are left unchanged. Adding 4 on the left avoids size() - 4, which would
    // wrap round to a huge number for an input shorter than that.
    for (std::size_t at = 0; at + 4 < good.size(); ++at) {
      for (const unsigned change : {0x01u, 0x02u, 0x80u, 0xFFu}) {
        // Each change starts from a fresh copy of the good file, so changes never add up and the
        // message names the one byte that matters.
        std::vector<std::byte> damaged = good;
        damaged[at] ^= std::byte(change);
        FixCrc(damaged);
        ExpectSame(damaged, "byte " + std::to_string(at) + " ^ " + std::to_string(change));
      }
    }
  }
}

TEST_F(StreamUpdate, AgreesWithTheInMemoryPathOnEverySeed) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QV3_FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    const auto input = ReadBytes(entry.path());
    ExpectSame(input, entry.path().string());
    // Each seed runs a second time with the compressed form allowed, which lets the paths differ
    // in how they tell a packed input from a plain one.
    ExpectSame(input, entry.path().string() + ", compressed allowed", true);
    ++seeds;
  }
  // Without this the test would pass on an empty directory, having compared nothing.
  EXPECT_GT(seeds, 0u);
}

// With the bound lowered, the values of every fixture, crafted packet and seed come in pieces of a few bytes (the
// header's 119 bytes among them): the update must still give the in-memory path's bytes, under the rebuild's rules.
TEST_F(StreamUpdate, GivesTheSameBytesWithValuesInPieces) {
  std::vector<std::pair<std::string, std::vector<std::byte>>> inputs;
  for (const std::int32_t version : {3530, 3540}) {
    inputs.emplace_back("fixture " + std::to_string(version), DataFile({version, false, 20, true}));
    for (const bool requiredNull : {false, true})
      inputs.emplace_back("crafted " + std::to_string(version) + (requiredNull ? ", required null" : ""),
                          CraftedPacket(version, requiredNull));
  }
  // Seeds of 1 MiB and more stay out, as each input is updated ten times by both paths, with
  // pieces as small as one byte.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QV3_FUZZ_CORPUS_DIR))
    if (entry.is_regular_file() && entry.file_size() < (1 << 20))
      inputs.emplace_back(entry.path().string(), ReadBytes(entry.path()));
  // The bounds lie on both sides of the header's 119 bytes: it fits within 200 but not within 64
  // or less, so its version is read from a whole value as well as from one that arrives in parts.
  for (const std::size_t bound : {1, 3, 7, 64, 200}) {
    const qv3test::TPieceBound lowered(bound);
    for (const auto& [name, input] : inputs) {
      ExpectSame(input, name + ", pieces of " + std::to_string(bound));
      ExpectSame(input, name + ", compressed allowed, pieces of " + std::to_string(bound), true);
    }
  }
}

TEST_F(StreamUpdate, AgreesOnDamagedInputWithValuesInPieces) {
  const qv3test::TPieceBound lowered(5);
  // Version 3530 sends the damaged packets through the rebuild, which has to look into the values
  // it meets in pieces.
  const std::vector<std::byte> good = CraftedPacket(3530, false);
  for (std::size_t at = 0; at + 4 < good.size(); ++at) {
    std::vector<std::byte> damaged = good;
    damaged[at] ^= std::byte{0x01};
    FixCrc(damaged);
    ExpectSame(damaged, "byte " + std::to_string(at) + " ^ 1");
  }
}

// A packet whose parameters are given; one record.
std::vector<std::byte> PacketWithParams(const std::vector<TOptionalParam>& params) {
  TFieldDefs defs;
  defs.Add("Name", TFieldType::ftString);
  // No field is ever set: the packet needs a record, but the callers are interested only in its
  // parameters and their order.
  const TRecordFiller blank(TRecordLayout::Build(defs));
  return ByteVector(TPacketBuilder().Header().Definitions(defs).Parameters(params).Record(blank).Finish(1));
}

// Counts how often the update reads its source from the start.
class TCountingOrigin final : public TPacketOrigin {
public:
  explicit TCountingOrigin(const std::vector<std::byte>& bytes) : FOrigin(bytes.data(), bytes.size(), false) {}
  // The update calls this each time it wants the source from its first byte, so one call means
  // that a single pass was enough.
  TStream& Open() override {
    ++Opened;
    return FOrigin.Open();
  }
  int Opened = 0;

private:
  qv3test::TBytesOrigin FOrigin;
};

TEST_F(StreamUpdate, ReadsTheSourceAgainOnlyWhenALargeParameterPrecedesTheHeader) {
  // The bound lies between the sizes used below: a header of 119 bytes fits, while the text of 400
  // characters and the header of 1000 bytes do not.
  const qv3test::TPieceBound lowered(150);
  // A valid header of version 3530 followed by filler, so the update has to accept it by its
  // beginning alone and ignore the rest.
  std::vector<std::byte> longHeader(1000, std::byte{0x5A});
  {
    const TVariant header = BuildHeaderVariant(3530);
    std::memcpy(longHeader.data(), header.ArrayRef().Data().data(), HeaderSize);
  }
  const TVariant big(std::string(400, 'b'));
  struct TCase {
    const char* Name;
    std::vector<TOptionalParam> Params;
    TUpdateOutcome::TKind Expected;
    int Reads;
  };
  // A second read is expected when a value too large to hold goes by before the version is known,
  // be it another parameter or the long header itself. Where no header is found there is nothing
  // to write, so one read is enough even with a large parameter.
  const TCase cases[] = {
      {"large parameter after the header",
       {{"QV", BuildHeaderVariant(3530), false}, {"Big", big, true}},
       TUpdateOutcome::Written,
       1},
      {"large parameter before the header",
       {{"Big", big, true}, {"QV", BuildHeaderVariant(3540), false}},
       TUpdateOutcome::Written,
       2},
      {"large parameter, no header", {{"Big", big, true}}, TUpdateOutcome::NotRecognised, 1},
      {"a header of 1,000 elements: its first 119 count",
       {{"QV", BytesToVariant(longHeader.data(), 1000), false}, {"Small", TVariant(1), true}},
       TUpdateOutcome::Written,
       2},
      {"a large text as the header", {{"QV", big, false}}, TUpdateOutcome::NotRecognised, 1},
  };
  for (const TCase& c : cases) {
    const std::vector<std::byte> input = PacketWithParams(c.Params);
    const TUpdateOutcome outcome = ExpectSame(input, c.Name);
    EXPECT_EQ(outcome.Kind, c.Expected) << c.Name << ": " << KindName(outcome);
    // ExpectSame does not report how often it opened its source, so the streamed update runs once
    // more on an origin that counts.
    TCountingOrigin origin(input);
    TMemoryStream out;
    // The qualified name is needed: inside these tests a plain StreamUpdate names the fixture
    // class, not the function.
    qv3::StreamUpdate(origin, "input", UpdateThresholdVersion, [&]() -> TStream& { return out; });
    EXPECT_EQ(origin.Opened, c.Reads) << c.Name;
  }
}

// The digest of what the update hands its writer equals the digest read back from its output, with values whole
// or in pieces; an output whose value was changed and whose checksum was made right again gives another digest.
TEST_F(StreamUpdate, DigestsWhatItWritesAsTheReadBackFindsIt) {
  for (const std::size_t bound : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
    const qv3test::TPieceBound lowered(bound);
    for (const std::int32_t version : {3530, 3540}) {
      for (const std::vector<std::byte>& input :
           {DataFile({version, false, 20, true}), CraftedPacket(version, false)}) {
        const std::string what = "version " + std::to_string(version) + ", bound " + std::to_string(bound);
        qv3test::TBytesOrigin origin(input.data(), input.size(), false);
        TMemoryStream out;
        const TStreamUpdateResult result = qv3::StreamUpdate(
            origin, "input", UpdateThresholdVersion, [&]() -> TStream& { return out; }, true);
        std::vector<std::byte> written = out.TakeBytes();
        qv3test::TByteView back(written.data(), written.size());
        // This digest comes from reading the finished bytes, independently of the one the update
        // gathered while writing, so bytes lost or altered on the way to the output would set the
        // two apart.
        const TPacketDigestResult read = DigestPacket(back, "output");
        EXPECT_EQ(read.Digest, result.Digest) << what;
        EXPECT_EQ(read.Records, result.Records) << what;

        // The last record's last value byte (before the end mark and the trailer), changed.
        written[written.size() - 14] ^= std::byte{0x20};
        // With the old checksum the reader could refuse the packet for that alone, and the digest
        // would not be put to the test.
        FixCrc(written);
        qv3test::TByteView changed(written.data(), written.size());
        bool caught = true; // a change the reader refuses is caught as well
        try {
          // If DigestPacket throws, the assignment does not take place and caught keeps its true.
          caught = DigestPacket(changed, "output").Digest != result.Digest;
        } catch (const TPlatformError&) {
        }
        EXPECT_TRUE(caught) << what;
      }
    }
  }
}

TEST_F(StreamUpdate, OpensNoOutputForAFileWithoutHeader) {
  const std::vector<std::byte> input = DataFile({std::nullopt, false, 3, false});
  qv3test::TByteView in(input.data(), input.size());
  bool opened = false;
  TMemoryStream out;
  // The update gets its output by calling this function, so a caller that creates a file in it
  // leaves no file behind for an input that is not recognised. The flag records whether the call
  // was made.
  const TStreamUpdateResult result = qv3::StreamUpdate(in, "input", 3531, [&]() -> TStream& {
    opened = true;
    return out;
  });
  EXPECT_EQ(result.Action, TUpdateAction::NotRecognised);
  EXPECT_FALSE(opened);
}

TEST_F(StreamUpdate, ReportsWhatItDid) {
  const std::vector<std::byte> input = CraftedPacket(3540, false);
  qv3test::TByteView in(input.data(), input.size());
  TMemoryStream out;
  const TStreamUpdateResult result = qv3::StreamUpdate(in, "input", 3531, [&]() -> TStream& { return out; });
  EXPECT_EQ(result.Action, TUpdateAction::Copied);
  EXPECT_EQ(result.VersionNo, 3540);
  EXPECT_EQ(result.Records, 6u);
  EXPECT_EQ(result.PacketBytesRead, input.size());
  EXPECT_EQ(result.BytesWritten, out.Bytes().size());

  // The same packet is updated again through a new view, since the first update has read the old
  // one to its end. Only the threshold differs: 3540 is not below 3531, so the packet was copied,
  // but it is below 3541, so now it is rebuilt.
  qv3test::TByteView again(input.data(), input.size());
  TMemoryStream rebuilt;
  const TStreamUpdateResult old = qv3::StreamUpdate(again, "input", 3541, [&]() -> TStream& { return rebuilt; });
  EXPECT_EQ(old.Action, TUpdateAction::Rebuilt);
  EXPECT_EQ(old.Records, 4u); // the deleted ones are left out
}

// Deleted records beyond what waits in memory wait in a temporary file; they still come out after the others.
TEST_F(StreamUpdate, KeepsManyDeletedRecordsInOrder) {
  TFieldDefs defs;
  defs.Add("N", TFieldType::ftInteger, 0, false);
  defs.Add("Data", TFieldType::ftBlob, 0, false);
  TPacketBuilder packet;
  packet.Header().Definitions(defs).Parameters({{"QV", BuildHeaderVariant(3540), false}});
  TRecordFiller record(TRecordLayout::Build(defs));
  std::string blob(std::size_t{1} << 20, '\0');
  const int count = 40; // half of them deleted: 20 MiB of deleted records
  // Even records are modified and odd ones deleted, so the deleted ones have to be taken out from
  // between the others. The letters repeat after 26 records, a and z being records 0 and 25, but
  // the number in field 0 still tells records 0 and 26 apart.
  for (std::int32_t i = 0; i < count; ++i) {
    blob.assign(blob.size(), static_cast<char>('a' + i % 26));
    packet.Record(record.Clear(i % 2 ? rsDeleted : rsModified).Set(0, i).Set(1, blob));
  }
  const TUpdateOutcome outcome =
      ExpectSame(ByteVector(packet.Finish(count)), "40 records of 1 MiB, every other one deleted");
  EXPECT_EQ(outcome.Kind, TUpdateOutcome::Written) << KindName(outcome);
}

// The batch may update several files at once: each update keeps its state to itself.
TEST_F(StreamUpdate, RunsInSeveralThreadsAtOnce) {
  // Copies and rebuilds run side by side, on saved files as well as hand-built packets, so state
  // shared between updates would have different values to mix up.
  const std::vector<std::byte> inputs[] = {DataFile({3530, false, 50, true}), CraftedPacket(3540, false),
                                           DataFile({3540, false, 50, false}), CraftedPacket(3530, false)};
  std::vector<TUpdateOutcome> expected;
  for (const auto& input : inputs) expected.push_back(UpdateInMemory(input.data(), input.size()));
  // Each thread appends to its own element, and the outer vector keeps its size while they run, so
  // no lock is needed.
  std::vector<std::vector<TUpdateOutcome>> got(4);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all four threads
    // before their results are read. Each thread captures t by value, because the loop goes on
    // changing it.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round)
          for (const auto& input : inputs) got[t].push_back(UpdateStreamed(input.data(), input.size()));
      });
  }
  // Each thread leaves 5 rounds of 4 outcomes in input order, so outcome i belongs to input i % 4:
  // number 6 is the third input of the second round. Comparing here keeps the expectations out of
  // the threads.
  for (const auto& outcomes : got)
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      EXPECT_TRUE(SameOutcome(outcomes[i], expected[i % 4])) << i << ": " << KindName(outcomes[i]);
}

} // namespace
