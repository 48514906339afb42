/*
 * Compresses and decompresses zlib data on its way between a caller and another stream. The serial
 * compressor pushes each Write through Pump, which hands the output on a chunk at a time. The
 * parallel one gathers blocks on the calling thread, has DeflateBlock compress them on threads of
 * their own, and writes the results in data order from the calling thread again. Both compressors
 * need Finish as their last call, since without it the output has no end, and a Write after it
 * raises. The decompressor works by pulling: Read refills its input from the source whenever zlib
 * has used it up.
 */
#include "platform/io/ZStreams.h"

#include "platform/io/BufferPool.h"

#include "platform/runtime/Cores.h"
#include "platform/runtime/Errors.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <vector>

namespace plat {

namespace {
constexpr std::size_t ChunkSize = 256u << 10;
}

// Kept on the heap because zlib's internal state points back to its z_stream, which therefore must
// not move. The zeroed Z also selects zlib's default allocators, which deflateInit2 looks at.
struct TZCompressionStream::TState {
  z_stream Z{};
  TPooledBuffer<ChunkSize> OutBuffer; // from the spares: a batch of small files does not fault in one per file
  unsigned char* Out() const noexcept { return reinterpret_cast<unsigned char*>(OutBuffer.Get()); }
};

TZCompressionStream::TZCompressionStream(TStream& dest, int level, int windowBits, int memLevel, int strategy)
    : FDest(dest), FState(std::make_unique<TState>()) {
  const int rc = deflateInit2(&FState->Z, level, Z_DEFLATED, windowBits, memLevel, strategy);
  if (rc != Z_OK) {
    // The reason is copied out first, as Z goes away with FState in the next step.
    const std::string reason = FState->Z.msg ? FState->Z.msg : zError(rc);
    FState.reset();
    StreamError("Cannot set up the compressor: " + reason);
  }
}

TZCompressionStream::~TZCompressionStream() {
  if (FState) deflateEnd(&FState->Z);
}

std::size_t TZCompressionStream::Read(void*, std::size_t) { StreamError("A compression stream cannot be read"); }

std::int64_t TZCompressionStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Asking for the position works, and so does a seek to where the stream already stands; both
  // return the count of uncompressed bytes taken in, not of compressed bytes written.
  if ((origin == TSeekOrigin::soCurrent && offset == 0) ||
      (origin == TSeekOrigin::soBeginning && static_cast<std::uint64_t>(offset) == FIn))
    return static_cast<std::int64_t>(FIn);
  StreamError("A compression stream cannot seek");
}

void TZCompressionStream::Pump(int flush) {
  z_stream& z = FState->Z;
  for (;;) {
    z.next_out = FState->Out();
    z.avail_out = static_cast<uInt>(ChunkSize);
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) StreamError("The compressor failed");
    const std::size_t produced = ChunkSize - z.avail_out;
    if (produced) FDest.WriteBuffer(FState->Out(), produced);
    // A full output buffer may mean that zlib holds more, so without a flush the loop ends only
    // when the input is used up and room is left over. With Z_FINISH only Z_STREAM_END counts.
    // Z_BUF_ERROR just says that a pass had nothing to do, so it is not a failure.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return;
  }
}

std::size_t TZCompressionStream::Write(const void* buffer, std::size_t count) {
  if (FFinished) StreamError("Write to a finished compression stream");
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::size_t left = count;
  while (left) {
    // avail_in is a uInt, narrower than size_t on 64-bit systems, so a large write goes in pieces:
    // 2.5 GiB takes passes of 1, 1 and 0.5 GiB.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    FState->Z.next_in = const_cast<unsigned char*>(p);
    FState->Z.avail_in = chunk;
    Pump(Z_NO_FLUSH);
    p += chunk;
    left -= chunk;
  }
  FIn += count;
  return count;
}

void TZCompressionStream::Finish() {
  if (FFinished) return;
  // No new input: Pump only drains what zlib still holds. With nothing written before, this still
  // gives a complete, empty stream.
  FState->Z.next_in = nullptr;
  FState->Z.avail_in = 0;
  Pump(Z_FINISH);
  FFinished = true;
}

struct TZDecompressionStream::TState {
  z_stream Z{};
  TPooledBuffer<ChunkSize> InBuffer; // as the compressor's
  unsigned char* In() const noexcept { return reinterpret_cast<unsigned char*>(InBuffer.Get()); }
  std::uint64_t Consumed = 0; // compressed bytes handed to zlib
};

TZDecompressionStream::TZDecompressionStream(TStream& source, std::string_view sourceName, std::uint64_t maxOutput)
    : FSource(source), FSourceName(sourceName), FMaxOutput(maxOutput), FState(std::make_unique<TState>()) {
  // 15 accepts windows up to 32 KiB and expects the zlib header and trailer, not raw deflate or
  // gzip.
  const int rc = inflateInit2(&FState->Z, 15);
  if (rc != Z_OK) {
    FState.reset();
    StreamError(std::string("Cannot set up the decompressor: ") + zError(rc));
  }
}

TZDecompressionStream::~TZDecompressionStream() {
  if (FState) inflateEnd(&FState->Z);
}

void TZDecompressionStream::Fail(const std::string& what) const {
  // Bytes read from the source but not yet used by zlib are taken off: with 262144 handed over and
  // 100 left in the buffer, the offset is 262044.
  const std::uint64_t offset = FState->Consumed - FState->Z.avail_in;
  DataPacketError(FSourceName, "compressed data file", what, offset, "compressed byte offset");
}

std::size_t TZDecompressionStream::Read(void* buffer, std::size_t count) {
  if (FEnded || count == 0) return 0;
  z_stream& z = FState->Z;
  z.next_out = static_cast<unsigned char*>(buffer);
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(count, 1u << 30));
  const uInt wanted = z.avail_out;
  // Goes on until at least one byte comes out, because a return of 0 tells the caller that the
  // data has ended. Input that yields nothing yet, such as a header, just leads to another round;
  // otherwise Read may return less than count.
  while (z.avail_out == wanted) {
    if (z.avail_in == 0) {
      const std::size_t got = FSource.Read(FState->In(), ChunkSize);
      if (got == 0) Fail("the compressed data ends early");
      z.next_in = FState->In();
      z.avail_in = static_cast<uInt>(got);
      FState->Consumed += got;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      FEnded = true;
      unsigned char extra;
      // zlib reports the end only after the Adler-32 has matched. What follows may already be in
      // the buffer or still in the source, hence both tests. The probed byte is not added to
      // Consumed, so Fail names the offset of the first extra byte either way.
      if (z.avail_in != 0 || FSource.Read(&extra, 1) != 0) Fail("there are bytes after the compressed data");
      break;
    }
    if (rc == Z_NEED_DICT) Fail("the data asks for a preset dictionary");
    if (rc != Z_OK && rc != Z_BUF_ERROR) Fail(z.msg ? z.msg : zError(rc));
  }
  const std::size_t produced = wanted - z.avail_out;
  FOut += produced;
  // Exactly FMaxOutput bytes are still accepted; the first byte beyond raises, before the caller
  // is told of the data.
  if (FOut > FMaxOutput)
    Fail("it inflates to more than " + std::to_string(FMaxOutput) + " bytes, past what a data file may hold");
  return produced;
}

std::size_t TZDecompressionStream::Write(const void*, std::size_t) {
  StreamError("A decompression stream cannot be written");
}

std::int64_t TZDecompressionStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (origin == TSeekOrigin::soCurrent && offset == 0) return static_cast<std::int64_t>(FOut);
  StreamError("A decompression stream cannot seek");
}

bool LooksLikeZlib(const unsigned char* bytes, std::size_t size) noexcept {
  // The size test comes first, so shorter input is not read. 78 9C passes: method 8, window class
  // 7, and 0x789C = 30876 = 31 * 996. Other data can match by chance, and a header asking for a
  // preset dictionary passes too, which Read then refuses.
  return size >= 2 && (bytes[0] & 0x0F) == Z_DEFLATED && (bytes[0] >> 4) <= 7 && ((bytes[0] << 8) | bytes[1]) % 31 == 0;
}

// ---------------------------------------------------------------------------------------------------------------
// TZParallelCompressionStream

namespace {

// The farthest back a deflate match can reach, so a longer dictionary would gain nothing.
constexpr std::size_t DictionarySize = 32u << 10;

// One block as raw deflate data: primed with dictionary, ended by a sync flush, or by the final block's end.
std::vector<unsigned char> DeflateBlock(const std::vector<unsigned char>& block,
                                        const std::vector<unsigned char>& dictionary, bool last, int level,
                                        int memLevel, int strategy) {
  z_stream z{};
  // Negative window bits give raw deflate without header or trailer, which is what lets the blocks
  // be joined.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy) != Z_OK)
    StreamError("Cannot set up the compressor: " + std::string(z.msg ? z.msg : "zlib refused the settings"));
  // Frees zlib's state on every way out, the raising ones included; declared only once the setup
  // has succeeded.
  struct TEnd {
    z_stream& Z;
    ~TEnd() { deflateEnd(&Z); }
  } end{z};
  if (!dictionary.empty() && deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
    StreamError("Cannot prime the compressor with the data before a block");
  std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(block.size())) + 64);
  z.next_in = const_cast<unsigned char*>(block.data());
  z.avail_in = static_cast<uInt>(block.size());
  std::size_t used = 0;
  for (;;) {
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    used = out.size() - z.avail_out;
    if (rc == Z_STREAM_ERROR) StreamError("The compressor failed");
    // After a sync flush, output that fills the buffer exactly may be incomplete, so room must be
    // left over before the block counts as done. Otherwise the buffer doubles and deflate carries
    // on at used.
    if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

} // namespace

struct TZParallelCompressionStream::TState {
  int Level, MemLevel, Strategy;
  unsigned Threads;
  std::size_t BlockSize;
  std::vector<unsigned char> Block;      // being filled
  std::vector<unsigned char> Dictionary; // the last 32 KiB before Block
  // In data order, whichever job ends first.
  std::deque<std::future<std::vector<unsigned char>>> Pending;
  uLong Adler = adler32(0, nullptr, 0);
  bool Finished = false;
};

TZParallelCompressionStream::TZParallelCompressionStream(TStream& dest, int level, int memLevel, int strategy,
                                                         unsigned threads, std::size_t blockSize)
    : FDest(dest), FState(std::make_unique<TState>()) {
  // Checked here because deflateInit2 runs later, inside the jobs, when the header has already
  // gone to dest. zlib's default level of -1 is refused as well.
  if (level < 0 || level > 9 || memLevel < 1 || memLevel > 9) StreamError("Cannot set up the compressor: bad settings");
  FState->Level = level;
  FState->MemLevel = memLevel;
  FState->Strategy = strategy;
  FState->Threads = threads ? threads : TCoreClaim::Cores();
  // At least 32 KiB, so that one full block supplies the whole dictionary of the next.
  FState->BlockSize = std::max(blockSize, DictionarySize);
  FState->Block.reserve(FState->BlockSize);
  // The zlib header of a 32 KiB window and the level's class; FCHECK makes the pair a multiple of 31.
  const unsigned cmf = 0x78;
  const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned flg = levelClass << 6;
  // Adds 1 to 31, which fits the low five bits and leaves the preset dictionary flag above them
  // clear. Level 9: flg 0xC0, 30912 % 31 = 5, plus 26 gives 0xDA, the header 78 DA.
  flg += 31 - (cmf * 256 + flg) % 31;
  const unsigned char header[2] = {static_cast<unsigned char>(cmf), static_cast<unsigned char>(flg)};
  FDest.WriteBuffer(header, sizeof header);
}

TZParallelCompressionStream::~TZParallelCompressionStream() {
  // wait does not rethrow what a job raised, so nothing escapes the destructor; the results are
  // dropped.
  for (auto& pending : FState->Pending)
    if (pending.valid()) pending.wait();
}

std::size_t TZParallelCompressionStream::Read(void*, std::size_t) {
  StreamError("A compression stream cannot be read");
}

std::int64_t TZParallelCompressionStream::Seek(std::int64_t, TSeekOrigin) {
  StreamError("A compression stream cannot seek");
}

std::size_t TZParallelCompressionStream::Write(const void* buffer, std::size_t count) {
  if (FState->Finished) StreamError("Write to a finished compression stream");
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::size_t left = count;
  while (left > 0) {
    // Block is never full here, since a full one is submitted at once, so n is at least 1 and the
    // loop moves on.
    const std::size_t n = std::min(left, FState->BlockSize - FState->Block.size());
    FState->Block.insert(FState->Block.end(), p, p + n);
    FState->Adler = adler32_z(FState->Adler, p, n);
    p += n;
    left -= n;
    if (FState->Block.size() == FState->BlockSize) Submit(false);
  }
  return count;
}

void TZParallelCompressionStream::Submit(bool last) {
  // Bounds the jobs and the memory they hold: with 4 threads, the fifth block waits until the
  // first is written.
  if (FState->Pending.size() >= FState->Threads) WriteOldest();
  std::vector<unsigned char> block;
  block.swap(FState->Block);
  // Copied before the update below, because the job needs the data ahead of its own block. Each
  // job owns its block and dictionary, so the threads share nothing.
  std::vector<unsigned char> dictionary = FState->Dictionary;
  // The next block's dictionary: the last 32 KiB of the data so far.
  if (block.size() >= DictionarySize) {
    FState->Dictionary.assign(block.end() - DictionarySize, block.end());
  } else {
    FState->Dictionary.insert(FState->Dictionary.end(), block.begin(), block.end());
    if (FState->Dictionary.size() > DictionarySize)
      FState->Dictionary.erase(FState->Dictionary.begin(),
                               FState->Dictionary.end() - static_cast<std::ptrdiff_t>(DictionarySize));
  }
  FState->Block.reserve(FState->BlockSize);
  FState->Pending.push_back(
      std::async(std::launch::async, [block = std::move(block), dictionary = std::move(dictionary), last,
                                      level = FState->Level, memLevel = FState->MemLevel, strategy = FState->Strategy] {
        return DeflateBlock(block, dictionary, last, level, memLevel, strategy);
      }));
}

void TZParallelCompressionStream::WriteOldest() {
  auto future = std::move(FState->Pending.front());
  FState->Pending.pop_front();
  // An exception from DeflateBlock surfaces here, on the calling thread.
  const std::vector<unsigned char> deflated = future.get();
  FDest.WriteBuffer(deflated.data(), deflated.size());
}

void TZParallelCompressionStream::Finish() {
  if (FState->Finished) return;
  // Submitted even when Block is empty, as after data that fills its blocks exactly: the earlier
  // blocks ended in a sync flush, and only this one carries deflate's final mark.
  Submit(true);
  while (!FState->Pending.empty()) WriteOldest();
  FState->Finished = true;
  const auto adler = static_cast<std::uint32_t>(FState->Adler);
  // Highest byte first, as zlib stores it; with no data the sum is 1 and the trailer 00 00 00 01.
  const unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                    static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
  FDest.WriteBuffer(trailer, sizeof trailer);
}

} // namespace plat
