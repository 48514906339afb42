// The compressed save's deflater: blocks deflated on several threads join into one zlib stream that inflates to
// exactly what was written, with the header of level 9 and a size close to deflating in one piece.
#include "platform/io/Classes.h"
#include "platform/io/ZStreams.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace plat;

// Text-like data: words from a small vocabulary with some random bytes, so that matches cross block boundaries.
std::string SampleData(std::size_t size, unsigned seed) {
  static const char* words[] = {"record ", "value ", "0123456789", "Name=", "\xE4\xB8\xAD ", "\x00\x01\x02"};
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) {
    data += words[random() % 6];
    if (random() % 8 == 0) data += static_cast<char>(random());
  }
  // The loop overshoots by up to a word and a byte; cutting back gives the exact size, on which
  // the block boundary cases depend.
  data.resize(size);
  return data;
}

std::string Inflate(const TMemoryStream& stream, std::size_t expected) {
  // One spare byte lets a stream that inflates to one byte too many show as a wrong size, and
  // keeps the buffer from being empty for size 0.
  std::string out(expected + 1, '\0');
  // Goes in as the room available and comes back as the length inflated.
  uLongf size = static_cast<uLongf>(out.size());
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                            reinterpret_cast<const Bytef*>(stream.Memory()), static_cast<uLong>(stream.Bytes().size()));
  EXPECT_EQ(rc, Z_OK);
  out.resize(size);
  return out;
}

TEST(ParallelDeflate, InflatesToExactlyWhatWasWritten) {
  struct TCase {
    std::size_t Size, BlockSize, WriteSize;
    unsigned Threads;
  };
  // Sizes lie one below, on and one above a block, and 300000 bytes make seven and a half blocks
  // of 40000. Writes range from single bytes to one call that spans all the blocks, and one case
  // has a single thread.
  const TCase cases[] = {
      {0, 1 << 20, 1, 2},         {1, 1 << 20, 1, 2},       {32767, 32768, 1000, 2},
      {32768, 32768, 32768, 2},   {32769, 32768, 7, 3},     {300000, 40000, 4096, 2},
      {300000, 40000, 300000, 1}, {1 << 20, 65536, 999, 4}, {(1 << 20) + 5, 1 << 20, 1 << 16, 2},
  };
  for (const TCase& c : cases) {
    const std::string data = SampleData(c.Size, static_cast<unsigned>(c.Size));
    TMemoryStream out;
    {
      TZParallelCompressionStream z(out, 9, 8, Z_DEFAULT_STRATEGY, c.Threads, c.BlockSize);
      // Size 0 never enters the loop, so Finish alone must still produce a valid empty stream.
      for (std::size_t at = 0; at < data.size(); at += c.WriteSize)
        z.WriteBuffer(data.data() + at, std::min(c.WriteSize, data.size() - at));
      z.Finish();
    }
    ASSERT_GE(out.Bytes().size(), 2u);
    // 0x78 declares deflate with a 32 KiB window and 0xDA the strongest compression; together,
    // 30938, they are a multiple of 31 as zlib requires.
    EXPECT_EQ(std::to_integer<unsigned>(out.Bytes()[0]), 0x78u) << c.Size;
    EXPECT_EQ(std::to_integer<unsigned>(out.Bytes()[1]), 0xDAu) << c.Size;
    EXPECT_EQ(Inflate(out, data.size()), data) << c.Size << " in blocks of " << c.BlockSize;
  }
}

TEST(ParallelDeflate, IsWithinOnePercentOfDeflatingInOnePiece) {
  const std::string data = SampleData(std::size_t{4} << 20, 7);
  TMemoryStream out;
  TZParallelCompressionStream z(out, 9, 8, Z_DEFAULT_STRATEGY, 2);
  z.WriteBuffer(data.data(), data.size());
  z.Finish();
  // The worst-case size, so compress2 cannot run out of room; the call then replaces it with the
  // real size used below.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<Bytef> whole(size);
  ASSERT_EQ(
      compress2(whole.data(), &size, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9),
      Z_OK);
  EXPECT_LE(static_cast<double>(out.Bytes().size()), static_cast<double>(size) * 1.01);
}

} // namespace
