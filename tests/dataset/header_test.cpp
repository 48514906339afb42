/*
 * Checks the fixed 119-byte header that a data file carries as a variant byte array, and the two
 * conversions between raw bytes and such an array. Most header tests build a valid carrier with
 * BuildHeaderVariant, unpack it with Bytes, alter the bytes, repack them with Carrier and read the
 * result back. The reader gives two answers, whether the signature is valid and which version is
 * stamped, and the tests keep these apart. Version variables start at values that no case expects
 * where it matters that the reader really wrote them.
 */
#include "dataset/QVHeaderU.h"
#include "dataset/VariantConversions.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using namespace qv3;
using plat::TVariant;

// Copies the array's data out as it lies, whatever its element type, so that a test can edit the
// copy without touching the carrier.
std::vector<std::uint8_t> Bytes(const TVariant& carrier) {
  const auto& data = carrier.ArrayRef().Data();
  std::vector<std::uint8_t> out(data.size());
  std::memcpy(out.data(), data.data(), data.size());
  return out;
}

TVariant Carrier(const std::vector<std::uint8_t>& bytes) {
  return BytesToVariant(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

TEST(Header, BuiltHeaderHasTheDocumentedBytes) {
  const double before = plat::Now();
  const TVariant carrier = BuildHeaderVariant(3540);
  const double after = plat::Now();

  ASSERT_TRUE(plat::VarIsArray(carrier));
  EXPECT_EQ(carrier.VarType(), plat::varArray | plat::varByte);
  EXPECT_EQ(plat::VarArrayLowBound(carrier), 0);
  EXPECT_EQ(plat::VarArrayHighBound(carrier), 118);
  const auto b = Bytes(carrier);
  ASSERT_EQ(b.size(), 119u);
  // Text is stored as a length byte followed by its characters. The signature thus fills offsets 1
  // to 24, and offset 25 is spare room for one more character.
  EXPECT_EQ(b[0], 24);
  EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 25), "Vodezo Zizudud Qelvarion");
  // The version is a little-endian 32-bit integer at offset 26: 0xD4 + 0x0D * 256 = 212 + 3328 =
  // 3540.
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 26, b.begin() + 30)), (std::vector<std::uint8_t>{0xD4, 0x0D, 0, 0}));
  double savedAt;
  std::memcpy(&savedAt, b.data() + 30, sizeof savedAt);
  // The time of saving, a double at offset 30, comes from the clock, so it can only be held
  // between two readings taken around the call.
  EXPECT_GE(savedAt, before);
  EXPECT_LE(savedAt, after);
  EXPECT_EQ(b[38], 5);
  EXPECT_EQ(std::string(b.begin() + 39, b.begin() + 44), "Pelqa");
}

TEST(Header, VersionsReadBackAsStamped) {
  struct TCase {
    std::int32_t Requested, Expected;
  };
  // Only -1 is special: it asks for the current version, 3540. Other negative numbers, zero and
  // both ends of the 32-bit range are stamped as given.
  for (const TCase c : {TCase{3531, 3531}, TCase{-1, 3540}, TCase{-2, -2}, TCase{-5, -5}, TCase{0, 0},
                        TCase{INT32_MAX, INT32_MAX}, TCase{INT32_MIN, INT32_MIN}}) {
    std::int32_t version = 12345;
    EXPECT_TRUE(ReadHeaderFromVariant(BuildHeaderVariant(c.Requested), version)) << c.Requested;
    EXPECT_EQ(version, c.Expected) << c.Requested;
  }
}

// A header edited in place: signature rules, and the places no reader interprets.
TEST(Header, SignatureRules) {
  const auto valid = Bytes(BuildHeaderVariant(3000));
  struct TCase {
    const char* Name;
    void (*Edit)(std::vector<std::uint8_t>&);
    bool Valid;
  };
  // Each case edits its own copy of one valid header. Length and characters of the signature must
  // match exactly, case included, while offset 25, the time and the maker do not count.
  const TCase cases[] = {
      {"unchanged", [](std::vector<std::uint8_t>&) {}, true},
      {"length 23, first 23 characters", [](std::vector<std::uint8_t>& b) { b[0] = 23; }, false},
      {"length 25, one more character",
       [](std::vector<std::uint8_t>& b) {
         b[0] = 25;
         b[25] = 'X';
       },
       false},
      {"lower case",
       [](std::vector<std::uint8_t>& b) {
         for (int i = 1; i <= 24; ++i) b[i] = static_cast<std::uint8_t>(std::tolower(b[i]));
       },
       false},
      {"one character differs", [](std::vector<std::uint8_t>& b) { b[24] = 'N'; }, false},
      {"length 0", [](std::vector<std::uint8_t>& b) { b[0] = 0; }, false},
      {"offset 25 set", [](std::vector<std::uint8_t>& b) { b[25] = 0xEE; }, true},
      {"SavedAt garbage", [](std::vector<std::uint8_t>& b) { std::memset(b.data() + 30, 0xFF, 8); }, true},
      {"empty maker",
       [](std::vector<std::uint8_t>& b) {
         b[38] = 0;
         std::memset(b.data() + 39, 0, 80);
       },
       true},
      {"other maker",
       [](std::vector<std::uint8_t>& b) {
         // The longest maker: 80 characters from offset 39 end at offset 118, the last byte of the
         // header.
         b[38] = 80;
         std::memset(b.data() + 39, 'Z', 80);
       },
       true},
  };
  for (const TCase& c : cases) {
    auto bytes = valid;
    c.Edit(bytes);
    std::int32_t version = -7;
    EXPECT_EQ(ReadHeaderFromVariant(Carrier(bytes), version), c.Valid) << c.Name;
    // The version is reported whatever the signature says.
    EXPECT_EQ(version, 3000) << c.Name;
  }
}

// The zeroed signature has length 0 and is refused, yet the version is still handed over. Callers
// can therefore report the version of a header they reject.
TEST(Header, IsValidHeaderSetsVersionFirst) {
  TQVHeader header;
  std::memset(&header, 0, sizeof header);
  header.VersionNo = 3000;
  std::int32_t version = 0;
  EXPECT_FALSE(IsValidHeader(header, version));
  EXPECT_EQ(version, 3000);
}

TEST(Header, LongerCarrierIgnoresTheRest) {
  auto bytes = Bytes(BuildHeaderVariant(3531));
  bytes.resize(200, 0xAB);
  std::int32_t version = 0;
  EXPECT_TRUE(ReadHeaderFromVariant(Carrier(bytes), version));
  EXPECT_EQ(version, 3531);
}

// A carrier shorter than a header is not one, and nothing past its end is read (the sanitizer build watches).
TEST(Header, ShortCarrierIsNoHeader) {
  // The sizes run up to one byte short of a header. At 30 bytes the version at offsets 26 to 29 is
  // complete, but it must still read as 0, because a short carrier is not interpreted in part.
  for (const std::size_t size : {0u, 1u, 30u, 118u}) {
    auto bytes = Bytes(BuildHeaderVariant(3531));
    bytes.resize(size);
    std::int32_t version = -7;
    EXPECT_FALSE(ReadHeaderFromVariant(Carrier(bytes), version)) << size;
    EXPECT_EQ(version, 0) << size;
  }
}

// Text equal to the signature is no header either: only an array counts. The version is set to 0
// here and not left at -7.
TEST(Header, ValuesThatHoldNoArrayAreNoHeader) {
  const TVariant values[] = {TVariant(),     TVariant::Null(), TVariant("Vodezo Zizudud Qelvarion"),
                             TVariant(3540), TVariant(3540.0), TVariant(std::u16string(u"QV"))};
  for (const TVariant& value : values) {
    std::int32_t version = -7;
    EXPECT_FALSE(ReadHeaderFromVariant(value, version)) << value.VarType();
    EXPECT_EQ(version, 0) << value.VarType();
  }
}

// The element type of the array is not examined: the first 119 bytes of its data are taken as they lie.
TEST(Header, ArrayOfOtherElementTypeIsReadAsBytes) {
  const auto bytes = Bytes(BuildHeaderVariant(3600));
  // 119 is odd, so whole words cannot match a header exactly. Sixty of them leave one spare byte,
  // which the reader ignores as in any longer carrier.
  TVariant words = plat::VarArrayCreate(0, 59, plat::varWord); // 120 bytes
  std::memcpy(words.ArrayRef().Data().data(), bytes.data(), bytes.size());
  std::int32_t version = 0;
  EXPECT_TRUE(ReadHeaderFromVariant(words, version));
  EXPECT_EQ(version, 3600);
}

TEST(VariantConversions, BytesRoundTrip) {
  std::array<std::uint8_t, 119> in;
  // The step 7 is odd, so the 119 values are all different modulo 256 and a shifted or swapped
  // byte cannot go unnoticed.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const TVariant carrier = BytesToVariant(in.data(), 119);
  EXPECT_EQ(plat::VarArrayLowBound(carrier), 0);
  EXPECT_EQ(plat::VarArrayHighBound(carrier), 118);
  // Each conversion must release the lock it takes on the array data, so the count is checked
  // after writing and again after reading.
  EXPECT_EQ(carrier.ArrayRef().LockCount(), 0);
  EXPECT_EQ(Bytes(carrier), std::vector<std::uint8_t>(in.begin(), in.end()));

  std::array<std::uint8_t, 119> out{};
  VariantToBytes(out.data(), 119, carrier);
  EXPECT_EQ(out, in);
  EXPECT_EQ(carrier.ArrayRef().LockCount(), 0);
}

TEST(VariantConversions, EmptyAndNegativeCounts) {
  // With a lower bound of 0, an upper bound of -1 means no elements. A null source is accepted
  // because nothing is copied from it, while a negative count raises.
  const TVariant empty = BytesToVariant(nullptr, 0);
  EXPECT_EQ(plat::VarArrayHighBound(empty), -1);
  EXPECT_THROW(BytesToVariant("x", -1), plat::TVariantError);
}

TEST(VariantConversions, NonArrayLeavesBufferUntouched) {
  std::array<std::uint8_t, 4> buffer{1, 2, 3, 4};
  // The text is exactly as long as the buffer, so copying its characters by mistake would show.
  VariantToBytes(buffer.data(), 4, TVariant("abcd"));
  VariantToBytes(buffer.data(), 4, TVariant());
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

// The tail is cleared, not kept: the old 3 and 4 become 0. This differs from a value that is no
// array, which leaves the whole buffer alone.
TEST(VariantConversions, ShortArrayFillsTheRestWithZeros) {
  const std::uint8_t two[] = {9, 8};
  std::array<std::uint8_t, 4> buffer{1, 2, 3, 4};
  VariantToBytes(buffer.data(), 4, BytesToVariant(two, 2));
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{9, 8, 0, 0}));
}

} // namespace
