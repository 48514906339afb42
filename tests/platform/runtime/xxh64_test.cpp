// XXH64 against the values the algorithm's published examples give, whole and fed in pieces of every size.
#include "platform/runtime/Xxh64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(Xxh64, GivesThePublishedValuesWholeAndInPieces) {
  struct TCase {
    std::string Text;
    std::uint64_t Hash;
  };
  const std::vector<TCase> cases = {
      {"", 0xEF46DB3751D8E999ULL},
      {"a", 0xD24EC4F1A98C6E5BULL},
      {"abc", 0x44BC2CF5AD770999ULL},
      {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ULL}, // a stripe and a tail of 8, 4 and 3 bytes
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(plat::Xxh64(c.Text.data(), c.Text.size()), c.Hash);
    for (std::size_t piece = 1; piece <= c.Text.size(); ++piece) {
      plat::TXxh64 hash;
      for (std::size_t at = 0; at < c.Text.size(); at += piece)
        hash.Update(c.Text.data() + at, std::min(piece, c.Text.size() - at));
      EXPECT_EQ(hash.Digest(), c.Hash) << piece;
      EXPECT_EQ(hash.Bytes(), c.Text.size());
    }
  }
  // Long input, in pieces that cross the 32-byte stripes unevenly, gives what it gives whole.
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 7));
  plat::TXxh64 hash;
  for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 7 % 97 + 1)
    hash.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
  EXPECT_EQ(hash.Digest(), plat::Xxh64(bytes.data(), bytes.size()));
  bytes[51234] ^= 1;
  EXPECT_NE(hash.Digest(), plat::Xxh64(bytes.data(), bytes.size()));
}

TEST(Xxh64, TextIsSixteenLowerCaseDigitsBothWays) {
  EXPECT_EQ(plat::Xxh64Text(0x0123456789ABCDEFULL), "0123456789abcdef");
  std::uint64_t hash = 0;
  EXPECT_TRUE(plat::ParseXxh64Text("0123456789abcdef", hash));
  EXPECT_EQ(hash, 0x0123456789ABCDEFULL);
  for (const char* bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "0123456789abcdeg",
                          " 123456789abcdef", "-123456789abcdef"})
    EXPECT_FALSE(plat::ParseXxh64Text(bad, hash)) << bad;
}

} // namespace
