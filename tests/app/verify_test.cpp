// update --verify's read-back: besides size, XXH64 and record count, it compares the digest of the values read
// back with that of the values the update wrote, which catches a writer that wrote a wrong value with a right
// checksum.
#include "app/UpdateSteps.h"
#include "dataset/QVHeaderU.h"
#include "dataset/QVStreamUpdate.h"
#include "platform/packet/PacketFormat.h"
#include "platform/runtime/SysUtils.h"

#include "DataFiles.h"
#include "PacketFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using namespace qv3;

std::vector<char> ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& file, const std::vector<char>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(VerifyOutput, CatchesAChangedValueWhoseChecksumsAreRight) {
  qv3test::TTempDir dir;
  const auto source = dir.Path() / "Pump.QV3";
  qv3test::WriteDataFile(source, {3530, false, 5, false});
  const auto output = dir.Path() / "Pump-1.qv3";
  TUpdateResult result;
  result.Output = output;
  {
    plat::TFileStream out(output, plat::TFileMode::fmCreate);
    result.Stream = StreamUpdateFile(
        source, UpdateThresholdVersion, [&]() -> plat::TStream& { return out; }, false, true);
  }
  const auto written = [&](const std::vector<char>& bytes) -> TUpdateResult& {
    result.Checksum = plat::Xxh64(bytes.data(), bytes.size());
    result.Verified = false;
    return result;
  };
  std::vector<char> bytes = ReadAll(output);
  EXPECT_NO_THROW(VerifyOutput(written(bytes)));
  EXPECT_TRUE(result.Verified);

  // A writer's fault: one byte of a value (the maker's name in the header parameter) differs, and both the
  // packet's checksum and the XXH64 of the bytes written agree with it.
  const auto maker = std::search(bytes.begin(), bytes.end(), HeaderMaker.begin(), HeaderMaker.end());
  ASSERT_NE(maker, bytes.end());
  *maker ^= 0x01;
  plat::test::FixCrc(bytes);
  WriteAll(output, bytes);
  try {
    VerifyOutput(written(bytes));
    ADD_FAILURE() << "a changed value passed the read-back";
  } catch (const TVerifyError& e) {
    EXPECT_NE(std::string(e.what()).find("the values read back differ from the values written"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_FALSE(result.Verified);
}

} // namespace
