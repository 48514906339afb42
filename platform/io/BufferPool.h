// Large scratch buffers handed from one reader or writer to the next, so that a batch of small files does not
// allocate, fault in and give back a megabyte per file. Internal to platform/.
//
// The spares are shared by all threads behind a mutex, taken and given back once per reader, writer or file, not
// per record. They are not kept per thread: with mingw-w64, a thread_local object's destructor can run after the
// thread's thread_local storage was freed, and it then frees whatever another thread has written there since.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

// A buffer of Size bytes (uninitialised), taken from the spares when there is one and left there again when done.
// Users at the same time (a file stream, the reader behind it, a writer) each get their own.
template <std::size_t Size> class TPooledBuffer {
public:
  static constexpr std::size_t Capacity = Size;
  TPooledBuffer() {
    if (!(FData = Pool().Take())) FData = std::make_unique_for_overwrite<std::byte[]>(Size);
  }
  ~TPooledBuffer() { Pool().Give(std::move(FData)); }
  TPooledBuffer(const TPooledBuffer&) = delete;
  TPooledBuffer& operator=(const TPooledBuffer&) = delete;

  std::byte* Get() const noexcept { return FData.get(); }

private:
  // Enough for a few files at once on each of several cores; more are given back to the system.
  static constexpr std::size_t MaxSpares = 16;

  class TSpares {
  public:
    std::unique_ptr<std::byte[]> Take() {
      const std::lock_guard lock(FMutex);
      if (FFree.empty()) return nullptr;
      std::unique_ptr<std::byte[]> buffer = std::move(FFree.back());
      FFree.pop_back();
      return buffer;
    }
    void Give(std::unique_ptr<std::byte[]> buffer) noexcept {
      const std::lock_guard lock(FMutex);
      if (FFree.size() < MaxSpares) FFree.push_back(std::move(buffer));
    }
    TSpares() { FFree.reserve(MaxSpares); } // so that Give never allocates

  private:
    std::mutex FMutex;
    std::vector<std::unique_ptr<std::byte[]>> FFree;
  };
  // Never destroyed, so that a buffer given back while the program ends still finds it.
  static TSpares& Pool() {
    static TSpares* const spares = new TSpares;
    return *spares;
  }

  std::unique_ptr<std::byte[]> FData;
};

} // namespace plat
