// Streams over zlib: a compressor that deflates what is written into it and passes it on, and a decompressor
// that inflates what it reads from another stream.
#pragma once

#include "platform/io/Classes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

// Writes one zlib stream (RFC 1950) of everything written into it to dest, compressing as it goes.
class TZCompressionStream : public TStream {
public:
  // deflateInit2 with these settings. Raises TStreamError with zlib's reason when zlib cannot be set up.
  explicit TZCompressionStream(TStream& dest, int level = 9, int windowBits = 15, int memLevel = 8, int strategy = 0);
  // Frees the compressor. Does not finish the stream: call Finish for a complete one.
  ~TZCompressionStream() override;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return -1; }

  // Ends the stream: the rest of the compressed data and the Adler-32 trailer go to dest.
  void Finish();

private:
  struct TState;
  void Pump(int flush);
  TStream& FDest;
  std::unique_ptr<TState> FState;
  std::uint64_t FIn = 0;
  bool FFinished = false;
};

// Writes one zlib stream (RFC 1950) of everything written into it to dest, deflating blocks of it on several
// threads at once. Each block is deflated on its own, primed with the 32 KiB of data before it, and ends on a byte
// boundary (a sync flush), so the blocks join into one deflate stream that any inflater reads as one; the header
// and the Adler-32 of the whole data frame it as zlib frames a stream deflated in one piece.
class TZParallelCompressionStream : public TStream {
public:
  // threads 0: as many as the machine has cores. Raises TStreamError with zlib's reason when zlib cannot be set up.
  explicit TZParallelCompressionStream(TStream& dest, int level = 9, int memLevel = 8, int strategy = 0,
                                       unsigned threads = 0, std::size_t blockSize = std::size_t{1} << 20);
  // Waits for the blocks in work; does not finish the stream.
  ~TZParallelCompressionStream() override;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return -1; }

  // Ends the stream: the last block and the Adler-32 trailer go to dest.
  void Finish();

private:
  struct TState;
  void Submit(bool last);
  void WriteOldest();
  TStream& FDest;
  std::unique_ptr<TState> FState;
};

// Reads the data of one zlib stream from source, which must hold nothing after it.
class TZDecompressionStream : public TStream {
public:
  // sourceName names the source in error messages; inflating more than maxOutput bytes is an error, so that a
  // small file cannot make the reader exhaust the machine.
  TZDecompressionStream(TStream& source, std::string_view sourceName, std::uint64_t maxOutput);
  ~TZDecompressionStream() override;

  // Raises TDataPacketError for damaged compressed data, data after the end of the stream, or output beyond
  // the bound.
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return -1; }

private:
  struct TState;
  [[noreturn]] void Fail(const std::string& what) const;
  TStream& FSource;
  std::string FSourceName;
  std::uint64_t FMaxOutput;
  std::unique_ptr<TState> FState;
  std::uint64_t FOut = 0;
  bool FEnded = false;
};

// True when the first two bytes are a zlib stream header with the deflate method.
bool LooksLikeZlib(const unsigned char* bytes, std::size_t size) noexcept;

} // namespace plat
