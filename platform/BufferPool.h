// Large scratch buffers kept per thread and handed from one reader or writer to the next, so that a batch of small
// files does not allocate, fault in and give back a megabyte per file. Internal to platform/.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace plat {

// A buffer of Size bytes (uninitialised), taken from this thread's spares when there is one and left there again
// when done. Users at the same time (a file stream, the reader behind it, a writer) each get their own.
template <std::size_t Size> class TPooledBuffer {
public:
  static constexpr std::size_t Capacity = Size;
  TPooledBuffer() {
    for (auto& spare : Spares())
      if (spare) {
        FData = std::move(spare);
        return;
      }
    FData = std::make_unique_for_overwrite<std::byte[]>(Size);
  }
  ~TPooledBuffer() {
    for (auto& spare : Spares())
      if (!spare) {
        spare = std::move(FData);
        return;
      }
  }
  TPooledBuffer(const TPooledBuffer&) = delete;
  TPooledBuffer& operator=(const TPooledBuffer&) = delete;

  std::byte* Get() const noexcept { return FData.get(); }

private:
  static constexpr std::size_t MaxSpares = 4;
  static std::array<std::unique_ptr<std::byte[]>, MaxSpares>& Spares() noexcept {
    thread_local std::array<std::unique_ptr<std::byte[]>, MaxSpares> spares;
    return spares;
  }
  std::unique_ptr<std::byte[]> FData;
};

} // namespace plat
