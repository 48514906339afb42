// Reading a stream ahead of its reader on a thread of its own, so that the system's copy from a file into memory
// runs while the reader works on what came before.
#pragma once

#include "platform/io/Classes.h"

#include <cstdint>
#include <memory>

namespace plat {

// Reads source ahead in pieces of a megabyte, a few pieces at most, and hands them on in order: copied by Read, or
// lent as they are (Lender), each with PieceHeadroom bytes of room before it. Worth it for a source slow to read
// (an inflater, a pipe): a file read ahead costs more CPU than one read where it is parsed, since another core
// fills the pieces. The source is used by that thread only, from construction to destruction. A failure of the
// source is raised by the Read or Borrow that reaches it. Reads only: asking for the position and the size works,
// other seeks and writes raise TStreamError.
class TReadAhead final : public TStream, private TPieceLender {
public:
  static constexpr std::size_t PieceSize = std::size_t{1} << 20;
  // More than a reader's window keeps of one piece when it moves to the next, and a page more, so that the first
  // bytes a stream lent after its own first bytes were peeked at still have room for a whole window before them.
  static constexpr std::size_t PieceHeadroom = (std::size_t{1} << 20) + 4096;

  explicit TReadAhead(TStream& source);
  ~TReadAhead() override;
  TReadAhead(const TReadAhead&) = delete;
  TReadAhead& operator=(const TReadAhead&) = delete;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return FSize; }
  TPieceLender* Lender() noexcept override { return this; }

private:
  TPiece Borrow() override;
  void GiveBack(const TPiece& piece) override;
  std::size_t Headroom() const noexcept override { return PieceHeadroom; }

  class TThread;
  std::int64_t FStart; // the source's position at construction
  std::int64_t FSize;
  std::int64_t FHanded = 0;
  std::unique_ptr<TThread> FThread;
};

} // namespace plat
