/*
 * Reads a source stream on a background thread while the caller consumes what has already arrived.
 * Buffers circulate from FFree through FFilled to FCurrent and back, under one mutex and one
 * condition variable. From construction on, the thread reads the source, which must outlive this
 * object and be left alone meanwhile.
 */
#include "platform/ReadAhead.h"

#include "platform/Errors.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace plat {

class TReadAhead::TThread {
public:
  static constexpr std::size_t PieceSize = std::size_t{1} << 20;
  // Four pieces of 1 MiB bound the memory: once none is free, the thread waits for the reader.
  static constexpr std::size_t Pieces = 4;

  explicit TThread(TStream& source) : FSource(source) {
    for (auto& piece : FStorage) {
      piece = std::make_unique_for_overwrite<std::byte[]>(PieceSize);
      FFree.push_back(piece.get());
    }
    // Started last, when the buffers and the state that Run uses are ready.
    FThread = std::thread([this] { Run(); });
  }
  ~TThread() {
    {
      const std::lock_guard lock(FMutex);
      FClosing = true;
    }
    FChanged.notify_all();
    // Waits for a source read in progress, so a blocked source delays destruction.
    FThread.join();
  }

  // Copies up to count bytes of what was read ahead; 0 at the end of the source.
  std::size_t Read(std::byte* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      // Also true before the first piece, when both are 0.
      if (FAt == FCurrent.Size) {
        if (!Next()) break;
        continue;
      }
      const std::size_t part = std::min(count - done, FCurrent.Size - FAt);
      std::memcpy(buffer + done, FCurrent.Data + FAt, part);
      FAt += part;
      done += part;
    }
    return done;
  }

private:
  struct TPiece {
    std::byte* Data = nullptr;
    std::size_t Size = 0;
  };

  // The next piece read; false at the end.
  bool Next() {
    std::unique_lock lock(FMutex);
    if (FCurrent.Data) FFree.push_back(FCurrent.Data);
    FCurrent = {};
    FAt = 0;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return !FFilled.empty() || FError || FEnded; });
    // Filled pieces go first, so data read before a failure is handed out before the exception.
    // The end and error marks stay set, and later calls get the same answer.
    if (!FFilled.empty()) {
      FCurrent = FFilled.front();
      FFilled.pop_front();
      return true;
    }
    if (FError) std::rethrow_exception(FError);
    return false;
  }

  void Run() {
    std::unique_lock lock(FMutex);
    for (;;) {
      FChanged.wait(lock, [&] { return !FFree.empty() || FClosing; });
      if (FClosing) return;
      std::byte* piece = FFree.back();
      FFree.pop_back();
      // The source is read without the lock, so the reader can go on taking filled pieces.
      lock.unlock();
      std::size_t got = 0;
      std::exception_ptr error;
      try {
        // A stream may hand out less than asked before its end, as a pipe or an inflater does.
        while (got < PieceSize) {
          const std::size_t step = FSource.Read(piece + got, PieceSize - got);
          if (step == 0) break;
          got += step;
        }
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (got)
        FFilled.push_back({piece, got});
      else
        FFree.push_back(piece);
      FError = error;
      // A short piece marks the end. A source of exactly 2 MiB fills two pieces, then a third read
      // gets 0 bytes and its buffer returns to the free list.
      FEnded = got < PieceSize;
      FChanged.notify_all();
      if (FEnded || FError) return;
    }
  }

  TStream& FSource;
  std::array<std::unique_ptr<std::byte[]>, Pieces> FStorage;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<std::byte*> FFree;
  std::deque<TPiece> FFilled;
  bool FEnded = false;
  bool FClosing = false;
  std::exception_ptr FError;
  // The reader's side.
  TPiece FCurrent;
  std::size_t FAt = 0;
  std::thread FThread;
};

// Position and size are asked for before the thread starts to move the source.
TReadAhead::TReadAhead(TStream& source) : FStart(source.Position()), FSize(source.Size()) {
  FThread = std::make_unique<TThread>(source);
}

TReadAhead::~TReadAhead() = default;

std::size_t TReadAhead::Read(void* buffer, std::size_t count) {
  const std::size_t read = FThread->Read(static_cast<std::byte*>(buffer), count);
  FHanded += static_cast<std::int64_t>(read);
  return read;
}

std::size_t TReadAhead::Write(const void*, std::size_t) { StreamError("A stream read ahead cannot be written"); }

std::int64_t TReadAhead::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (offset != 0 || origin != TSeekOrigin::soCurrent) StreamError("A stream read ahead cannot seek");
  // Counts the bytes handed to the caller, not those read ahead.
  return FStart + FHanded;
}

} // namespace plat
