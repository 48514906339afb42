// Large scratch buffers kept per thread and handed from one reader or writer to the next, so that a batch of small
// files does not allocate, fault in and give back a megabyte per file. Internal to platform/.
#pragma once

#include <cstddef>
#include <memory>

namespace plat {

// A buffer of Size bytes (uninitialised), taken from this thread's spare one when there is one and left there
// again when done. Nested users each get their own.
template <std::size_t Size> class TPooledBuffer {
public:
  static constexpr std::size_t Capacity = Size;
  TPooledBuffer() : FData(Spare() ? std::move(Spare()) : std::make_unique_for_overwrite<std::byte[]>(Size)) {}
  ~TPooledBuffer() {
    if (!Spare()) Spare() = std::move(FData);
  }
  TPooledBuffer(const TPooledBuffer&) = delete;
  TPooledBuffer& operator=(const TPooledBuffer&) = delete;

  std::byte* Get() const noexcept { return FData.get(); }

private:
  static std::unique_ptr<std::byte[]>& Spare() noexcept {
    thread_local std::unique_ptr<std::byte[]> spare;
    return spare;
  }
  std::unique_ptr<std::byte[]> FData;
};

} // namespace plat
