/*
 * Compresses and inflates zlib data as it streams through, with one class for each direction.
 * Written bytes pass through deflate into a fixed buffer that is forwarded to the destination,
 * while reads pull compressed chunks from the source and inflate straight into the caller's
 * buffer. Finish must follow the last Write, because the compressor's destructor frees zlib's
 * state but emits nothing.
 */
#include "platform/ZStreams.h"

#include "platform/Errors.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace plat {

namespace {
constexpr std::size_t ChunkSize = 256u << 10;
}

struct TZCompressionStream::TState {
  // zlib's internal state points back to Z, so Z must keep one address once initialised. Zeroing
  // it selects zlib's default allocators.
  z_stream Z{};
  std::unique_ptr<unsigned char[]> Out = std::make_unique_for_overwrite<unsigned char[]>(ChunkSize);
};

TZCompressionStream::TZCompressionStream(TStream& dest, int level, int windowBits, int memLevel, int strategy)
    : FDest(dest), FState(std::make_unique<TState>()) {
  const int rc = deflateInit2(&FState->Z, level, Z_DEFLATED, windowBits, memLevel, strategy);
  if (rc != Z_OK) {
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
  // Only position queries are answered, in uncompressed bytes: after 10 bytes written, offset 0
  // from soCurrent and offset 10 from soBeginning both give 10.
  if ((origin == TSeekOrigin::soCurrent && offset == 0) ||
      (origin == TSeekOrigin::soBeginning && static_cast<std::uint64_t>(offset) == FIn))
    return static_cast<std::int64_t>(FIn);
  StreamError("A compression stream cannot seek");
}

void TZCompressionStream::Pump(int flush) {
  z_stream& z = FState->Z;
  for (;;) {
    z.next_out = FState->Out.get();
    z.avail_out = static_cast<uInt>(ChunkSize);
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) StreamError("The compressor failed");
    const std::size_t produced = ChunkSize - z.avail_out;
    if (produced) FDest.WriteBuffer(FState->Out.get(), produced);
    // A full Out may mean that zlib holds more output, so an ordinary write ends only when the
    // input is used up and room is left over. Z_BUF_ERROR merely reports no progress and is let
    // through.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return;
  }
}

std::size_t TZCompressionStream::Write(const void* buffer, std::size_t count) {
  if (FFinished) StreamError("Write to a finished compression stream");
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::size_t left = count;
  while (left) {
    // avail_in is a uInt, so large writes are split: 3 GiB takes three passes.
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
  FState->Z.next_in = nullptr;
  FState->Z.avail_in = 0;
  Pump(Z_FINISH);
  FFinished = true;
}

struct TZDecompressionStream::TState {
  z_stream Z{};
  std::unique_ptr<unsigned char[]> In = std::make_unique_for_overwrite<unsigned char[]>(ChunkSize);
  std::uint64_t Consumed = 0; // compressed bytes handed to zlib
};

TZDecompressionStream::TZDecompressionStream(TStream& source, std::string_view sourceName, std::uint64_t maxOutput)
    : FSource(source), FSourceName(sourceName), FMaxOutput(maxOutput), FState(std::make_unique<TState>()) {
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
  // The last avail_in bytes are still unused: with 262144 handed over and 1000 left, the offset is
  // 261144.
  const std::uint64_t offset = FState->Consumed - FState->Z.avail_in;
  DataPacketError(FSourceName, "compressed data file", what, offset, "compressed byte offset");
}

std::size_t TZDecompressionStream::Read(void* buffer, std::size_t count) {
  if (FEnded || count == 0) return 0;
  z_stream& z = FState->Z;
  z.next_out = static_cast<unsigned char*>(buffer);
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(count, 1u << 30));
  const uInt wanted = z.avail_out;
  // inflate can consume input without producing output, so this repeats until a byte comes out or
  // the data ends. The result may be shorter than count.
  while (z.avail_out == wanted) {
    if (z.avail_in == 0) {
      const std::size_t got = FSource.Read(FState->In.get(), ChunkSize);
      if (got == 0) Fail("the compressed data ends early");
      z.next_in = FState->In.get();
      z.avail_in = static_cast<uInt>(got);
      FState->Consumed += got;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      FEnded = true;
      unsigned char extra;
      // Surplus bytes may already sit in In or still be in the source. Neither case moves the
      // reported offset past the end of the compressed data.
      if (z.avail_in != 0 || FSource.Read(&extra, 1) != 0) Fail("there are bytes after the compressed data");
      break;
    }
    if (rc == Z_NEED_DICT) Fail("the data asks for a preset dictionary");
    if (rc != Z_OK && rc != Z_BUF_ERROR) Fail(z.msg ? z.msg : zError(rc));
  }
  const std::size_t produced = wanted - z.avail_out;
  FOut += produced;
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
  // The low four bits must name deflate, the high four a window of at most 32 KiB, and both bytes
  // as a big-endian number must divide by 31: 0x78 0x9C is 30876, or 31 * 996.
  return size >= 2 && (bytes[0] & 0x0F) == Z_DEFLATED && (bytes[0] >> 4) <= 7 && ((bytes[0] << 8) | bytes[1]) % 31 == 0;
}

} // namespace plat
