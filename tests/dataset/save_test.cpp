/*
 * Saves a client dataset to a file, plain or compressed, and checks the file, the copy loaded from
 * it and the dataset that was saved. A save also stores a header parameter, with a version and a
 * time, in the dataset itself, so tests read that header from FData after saving as well as from
 * the file. The fixture fills a dataset of its own for each test. Later tests make loading,
 * inflating or saving fail and check what is left behind.
 */
#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/db/DataPacket.h"
#include "platform/engine/DSBase.h"
#include "platform/io/ZStreams.h"
#include "platform/runtime/Errors.h"

#include "TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using namespace qv3;
using namespace plat;

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The source is rewound after the write so that the inflater starts at the first byte. Its bound
// of 2^32 bytes is far above what these tests store, and the shift needs a 64-bit operand to hold
// that value. A Read that returns 0 ends the loop.
std::string Inflate(const std::string& compressed) {
  TMemoryStream source;
  source.WriteBuffer(compressed.data(), compressed.size());
  source.SetPosition(0);
  TZDecompressionStream inflater(source, "test", std::uint64_t{1} << 32);
  std::string out;
  char chunk[65536];
  while (const std::size_t got = inflater.Read(chunk, sizeof chunk)) out.append(chunk, got);
  return out;
}

// An unrecognised header fails the test here without stopping it; the caller then compares
// whatever is in version, which starts as 0.
std::int32_t StoredVersion(const TCustomClientDataSet& ds) {
  std::int32_t version = 0;
  EXPECT_TRUE(ReadHeaderFromVariant(ds.GetOptionalParam(HeaderParamName), version));
  return version;
}

// Precondition: the dataset holds a header parameter that is a byte array of at least sizeof
// header bytes, as after SaveToFileEx.
double StoredSavedAt(const TCustomClientDataSet& ds) {
  TQVHeader header;
  const TVariant value = ds.GetOptionalParam(HeaderParamName);
  std::memcpy(&header, value.ArrayRef().Data().data(), sizeof header);
  return header.SavedAt;
}

// Asks the engine below the dataset for its parameter count, because a lookup by name cannot show
// a second header beside the first.
std::int32_t ParamCount(const TClientDataSet& ds) {
  TDSProps props;
  GetDSBase(ds)->GetProps(props);
  return props.OptionalParamCount;
}

class SaveToFileEx : public ::testing::Test {
protected:
  void SetUp() override {
    FData.FieldDefs().Add("ID", TFieldType::ftInteger);
    FData.FieldDefs().Add("Name", TFieldType::ftWideString, 30);
    FData.FieldDefs().Add("Notes", TFieldType::ftMemo);
    FData.CreateDataSet();
    // Record i gets a memo of i * 40 characters: none for record 0, 1960 for record 49. Other
    // tests rely on the count of 50 and on that last length.
    for (int i = 0; i < 50; ++i) {
      FData.Append();
      FData.FieldByName("ID").SetAsInteger(i);
      FData.FieldByName("Name").SetAsWideString(u"\u00C5ngstr\u00F6m");
      FData.FieldByName("Notes").SetAsString(std::string(static_cast<std::size_t>(i) * 40, 'n'));
      FData.Post();
    }
    FData.SetOptionalParam("Other", TVariant("kept"), true);
  }
  qv3test::TTempDir FDir;
  TQVClientDataSet FData;
};

TEST_F(SaveToFileEx, VersionRule) {
  struct TCase {
    std::int32_t Requested, DatasetVersion, Stamped;
  };
  // A request of -1 takes the dataset's own version, or 3540 when that is -1 too. Another request
  // wins over the dataset's version and is stamped as given, even -5.
  const TCase cases[] = {{-1, 3540, 3540}, {-1, 3600, 3600}, {-1, -1, 3540}, {3531, 3600, 3531}, {-5, 3540, -5}};
  for (const TCase& c : cases) {
    FData.SetDatasetVersionNo(c.DatasetVersion);
    const auto file = FDir / "Versioned.QV3";
    FData.SaveToFileEx(file, c.Requested, false);
    // All cases share one dataset and one file name, so each save has to replace the stamp of the
    // save before it, in memory as well as on disk.
    EXPECT_EQ(StoredVersion(FData), c.Stamped) << c.Requested << "/" << c.DatasetVersion;

    TQVClientDataSet loaded;
    std::int32_t version = 0;
    ASSERT_TRUE(loaded.LoadFromFileEx(file, version, false, 0));
    EXPECT_EQ(version, c.Stamped) << c.Requested << "/" << c.DatasetVersion;
  }
}

TEST_F(SaveToFileEx, SecondSaveLeavesOneHeaderWithTheLaterTime) {
  FData.SaveToFileEx(FDir / "First.QV3", 3000, false);
  const double first = StoredSavedAt(FData);
  const std::int32_t params = ParamCount(FData);
  FData.SaveToFileEx(FDir / "Second.QV3", 3100, false);
  EXPECT_EQ(ParamCount(FData), params);
  // Equal times pass, as both saves may fall within one step of the clock.
  EXPECT_GE(StoredSavedAt(FData), first);
  EXPECT_EQ(StoredVersion(FData), 3100);

  TClientDataSet second;
  second.LoadFromFile(FDir / "Second.QV3");
  EXPECT_EQ(ParamCount(second), params);
  std::int32_t version = 0;
  EXPECT_TRUE(ReadHeaderFromVariant(second.GetOptionalParam(HeaderParamName), version));
  EXPECT_EQ(version, 3100);
}

TEST_F(SaveToFileEx, CompressedFileIsOneZlibStreamOfThePacket) {
  const auto file = FDir / "Packed.QV3";
  FData.SaveToFileEx(file, -1, true);
  const std::string bytes = ReadAll(file);
  ASSERT_GT(bytes.size(), 6u);
  // These two bytes are a zlib header: deflate with a 32 KiB window, marked as compressed at the
  // highest level. The size check above leaves room for them and for the four checksum bytes at
  // the end.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xDA);

  const std::string packet = Inflate(bytes);
  TMemoryStream expected;
  // This must follow SaveToFileEx, which puts the header into the dataset: a packet taken earlier
  // would lack it and differ from the inflated one.
  FData.SaveToStream(expected);
  EXPECT_EQ(packet, std::string(reinterpret_cast<const char*>(expected.Memory()), expected.Bytes().size()));

  // The inner call with a null buffer gives the checksum's starting value, 1. The file stores it
  // high byte first, so 01 02 03 04 reads as 0x01020304. Finding it in the last four bytes shows
  // that nothing follows the stream.
  const auto adler = static_cast<std::uint32_t>(
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(packet.data()), static_cast<uInt>(packet.size())));
  const auto* tail = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
  EXPECT_EQ((std::uint32_t{tail[0]} << 24) | (std::uint32_t{tail[1]} << 16) | (std::uint32_t{tail[2]} << 8) | tail[3],
            adler);

  TClientDataSet loaded;
  TMemoryStream stream;
  stream.WriteBuffer(packet.data(), packet.size());
  stream.SetPosition(0);
  loaded.LoadFromStream(stream);
  EXPECT_EQ(loaded.FieldDefs(), FData.FieldDefs());
  EXPECT_EQ(loaded.RecordCount(), 50);
  EXPECT_EQ(loaded.GetOptionalParam("Other"), TVariant("kept"));
  EXPECT_EQ(loaded.GetOptionalParam(HeaderParamName), FData.GetOptionalParam(HeaderParamName));
}

TEST_F(SaveToFileEx, CompressedFileIsReadWhenAskedFor) {
  const auto file = FDir / "Packed.QV3";
  FData.SaveToFileEx(file, 3530, true);

  TQVClientDataSet ds;
  std::int32_t version = 0;
  ASSERT_TRUE(ds.LoadFromFileEx(file, version, true, 3531));
  EXPECT_EQ(version, 3530);
  EXPECT_EQ(ds.RecordCount(), 50);
  ds.Last();
  EXPECT_EQ(ds.FieldByName("Notes").AsString(), std::string(49 * 40, 'n'));

  // Without the flag only plain packets are read.
  TQVClientDataSet plain;
  EXPECT_THROW(plain.LoadFromFileEx(file, version, false, 3531), TDataPacketError);
}

TEST_F(SaveToFileEx, DamagedCompressedFileIsAnError) {
  const auto file = FDir / "Packed.QV3";
  FData.SaveToFileEx(file, 3540, true);
  const std::string bytes = ReadAll(file);
  // The three damages are a file cut in half, one that lacks only the last byte of its checksum,
  // and a complete stream with bytes after it. The second inflates to the whole packet, so only a
  // check of the stream's end can refuse it.
  const std::string damaged[] = {bytes.substr(0, bytes.size() / 2), bytes.substr(0, bytes.size() - 1), bytes + "extra"};
  for (const std::string& content : damaged) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    TQVClientDataSet ds;
    std::int32_t version = 77;
    try {
      ds.LoadFromFileEx(file, version, true, 3531);
      ADD_FAILURE() << "a damaged compressed file was read";
    } catch (const TDataPacketError& e) {
      EXPECT_NE(std::string(e.what()).find("Packed.QV3"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ds.Active());
  }
}

TEST(ZDecompressionStream, StopsPastItsBound) {
  // 8 MiB of zeros deflate to a few kilobytes: a small file that would grow without end is refused.
  const std::string zeros(8u << 20, '\0');
  // compress2 reads size as the room in the buffer and overwrites it with the length it used, so
  // compressBound supplies the worst case first and the string is cut to the real length
  // afterwards.
  uLongf size = compressBound(static_cast<uLong>(zeros.size()));
  std::string compressed(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(zeros.data()),
                      static_cast<uLong>(zeros.size()), 9),
            Z_OK);
  compressed.resize(size);
  TMemoryStream source;
  source.WriteBuffer(compressed.data(), compressed.size());
  source.SetPosition(0);
  TZDecompressionStream inflater(source, "bomb.QV3", 1u << 20);
  char chunk[65536];
  try {
    // Reaching the end of the stream means that all 8388608 bytes came out although the bound is
    // 1048576, so falling out of the loop is the failure.
    while (inflater.Read(chunk, sizeof chunk)) {
    }
    FAIL() << "the bound was not enforced";
  } catch (const TDataPacketError& e) {
    EXPECT_NE(std::string(e.what()).find("bomb.QV3"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("more than 1048576 bytes"), std::string::npos) << e.what();
  }
}

TEST_F(SaveToFileEx, ExistingFileIsReplacedNotAppended) {
  for (const bool compressed : {false, true}) {
    const auto file = FDir / "Existing.QV3";
    // The old content is longer than the file saved over it. Writing over it without truncating
    // would leave a tail of x, and appending would leave them in front; the search finds either.
    std::ofstream(file, std::ios::binary) << std::string(1u << 20, 'x');
    FData.SaveToFileEx(file, -1, compressed);
    const std::string bytes = ReadAll(file);
    EXPECT_EQ(bytes.find("xxxx"), std::string::npos);
    TQVClientDataSet loaded;
    std::int32_t version = 0;
    // The flag allows the compressed form but does not demand it: the plain file of the first
    // round loads with it too.
    ASSERT_TRUE(loaded.LoadFromFileEx(file, version, true, 0));
    EXPECT_EQ(loaded.RecordCount(), 50);
  }
}

TEST_F(SaveToFileEx, ClosedDatasetFailsAndTouchesNoFile) {
  const auto existing = FDir / "Existing.QV3";
  std::ofstream(existing, std::ios::binary) << "old content";
  TQVClientDataSet closed;
  for (const bool compressed : {false, true}) {
    try {
      closed.SaveToFileEx(existing, -1, compressed);
      FAIL() << "a closed dataset was saved";
    } catch (const TDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("closed dataset"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadAll(existing), "old content");
    EXPECT_THROW(closed.SaveToFileEx(FDir / "New.QV3", -1, compressed), TDatabaseError);
    EXPECT_FALSE(std::filesystem::exists(FDir / "New.QV3"));
  }
}

#ifndef _WIN32
// A file size limit makes the write fail part-way, as a full disk would.
class TFileSizeLimit {
public:
  // The signal is ignored before the limit drops, because its default action ends the process;
  // once ignored, a write past the limit just fails. Only the soft limit changes, so the
  // destructor may raise it again without privileges. Both settings hold for the whole process.
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &FOld);
    FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = FOld;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FOld);
    std::signal(SIGXFSZ, FOldHandler);
  }

private:
  rlimit FOld{};
  void (*FOldHandler)(int);
};

TEST_F(SaveToFileEx, FailedWriteLeavesTheOldFileAndNoTemporary) {
  // Enough incompressible text that neither form fits under the limit.
  FData.Append();
  std::string noise(1u << 20, '\0');
  std::uint32_t x = 12345;
  // The multiplication wraps at 32 bits. The top byte is taken because the low bits of such a
  // generator repeat after a short cycle and would compress.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  FData.FieldByName("Notes").SetAsString(noise);
  FData.Post();

  const auto file = FDir / "Existing.QV3";
  for (const bool compressed : {false, true}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "old content";
    {
      // The inner block ends the limit before the checks and before the next round writes its
      // file.
      TFileSizeLimit limit(64u << 10);
      EXPECT_THROW(FData.SaveToFileEx(file, -1, compressed), TFileError) << compressed;
    }
    EXPECT_EQ(ReadAll(file), "old content");
    // The directory may hold nothing but the old file, so a temporary left by the failed save
    // shows up as a second entry.
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(FDir.Path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::filesystem::path>{file});
    // The header was stored before the write began.
    EXPECT_TRUE(FData.GetOptionalParam(HeaderParamName).IsArray());
  }
}
#endif

} // namespace
