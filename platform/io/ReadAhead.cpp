#include "platform/io/ReadAhead.h"

#include "platform/io/BufferRelay.h"
#include "platform/runtime/Errors.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace plat {

class TReadAhead::TThread {
public:
  // Two pieces for the reader (the one it works in and the next), the others for the thread.
  static constexpr std::size_t Pieces = 4;

  explicit TThread(TStream& source)
      : FSource(source), FRelay(Pieces, PieceHeadroom + PieceSize), FThread([this] { Run(); }) {}
  ~TThread() {
    FRelay.Close();
    FThread.join();
  }

  // Copies up to count bytes of what was read ahead; 0 at the end of the source.
  std::size_t Read(std::byte* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      if (FAt == FCurrent.Size) {
        if (!Next()) break;
        continue;
      }
      const std::size_t part = std::min(count - done, FCurrent.Size - FAt);
      std::memcpy(buffer + done, FCurrent.Data + PieceHeadroom + FAt, part);
      FAt += part;
      done += part;
    }
    return done;
  }

  // What Read has not copied of the piece it is in, else the next piece.
  TPiece Borrow() {
    if (FAt == FCurrent.Size && !Next()) return {};
    const TPiece piece{FCurrent.Data + PieceHeadroom + FAt, FCurrent.Size - FAt, FCurrent.Data};
    FCurrent = {}; // the borrower gives it back
    FAt = 0;
    return piece;
  }
  void GiveBack(const TPiece& piece) { FRelay.GiveBack(static_cast<std::byte*>(piece.Buffer)); }

private:
  // The next piece read; false at the end.
  bool Next() {
    if (FCurrent.Data) FRelay.GiveBack(FCurrent.Data);
    FCurrent = {}; // given back, also when taking the next raises
    FAt = 0;
    FCurrent = FRelay.TakeFilled();
    return FCurrent.Data != nullptr;
  }

  void Run() {
    for (;;) {
      std::byte* buffer = FRelay.TakeFree();
      if (!buffer) return;
      std::byte* piece = buffer + PieceHeadroom;
      std::size_t got = 0;
      try {
        // A stream may hand out less than asked before its end, as a pipe or an inflater does.
        while (got < PieceSize) {
          const std::size_t step = FSource.Read(piece + got, PieceSize - got);
          if (step == 0) break;
          got += step;
        }
      } catch (...) {
        if (got) FRelay.Hand(buffer, got);
        FRelay.FailFilling(std::current_exception());
        return;
      }
      if (got) FRelay.Hand(buffer, got);
      if (got < PieceSize) return FRelay.EndFilling();
    }
  }

  TStream& FSource;
  TBufferRelay FRelay;
  // The reader's side: the piece Read copies from (Data is the buffer, the piece's bytes follow its headroom).
  TBufferRelay::TFilled FCurrent;
  std::size_t FAt = 0;
  std::thread FThread; // last: starts once the rest is there
};

TReadAhead::TReadAhead(TStream& source) : FStart(source.Position()), FSize(source.Size()) {
  FThread = std::make_unique<TThread>(source);
}

TReadAhead::~TReadAhead() = default;

std::size_t TReadAhead::Read(void* buffer, std::size_t count) {
  const std::size_t read = FThread->Read(static_cast<std::byte*>(buffer), count);
  FHanded += static_cast<std::int64_t>(read);
  return read;
}

TPieceLender::TPiece TReadAhead::Borrow() {
  const TPiece piece = FThread->Borrow();
  FHanded += static_cast<std::int64_t>(piece.Size);
  return piece;
}

void TReadAhead::GiveBack(const TPiece& piece) { FThread->GiveBack(piece); }

std::size_t TReadAhead::Write(const void*, std::size_t) { StreamError("A stream read ahead cannot be written"); }

std::int64_t TReadAhead::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (offset != 0 || origin != TSeekOrigin::soCurrent) StreamError("A stream read ahead cannot seek");
  return FStart + FHanded;
}

} // namespace plat
