// How many of the machine's cores this process keeps busy, so that work which can use a second thread (a writer
// behind its reader) takes one only when a core is left: a batch that already runs a file per core runs no more
// threads than cores.
#pragma once

#include <atomic>

namespace plat {

// The cores this process may run on: on Linux those of its affinity mask (taskset, a container's cpuset), which
// may be fewer than the machine has; at least 1.
unsigned UsableCores() noexcept;

class TCoreClaim {
public:
  enum TIfFree { IfFree };

  // Counts the calling thread as busy for the life of the claim, even past the number of cores.
  TCoreClaim() noexcept : FHeld(true) { Busy().fetch_add(1, std::memory_order_relaxed); }
  // Counts a further thread only when a core is left; Held tells whether it was.
  explicit TCoreClaim(TIfFree) noexcept {
    unsigned busy = Busy().load(std::memory_order_relaxed);
    while (busy < Cores())
      if (Busy().compare_exchange_weak(busy, busy + 1, std::memory_order_relaxed)) {
        FHeld = true;
        return;
      }
  }
  ~TCoreClaim() {
    if (FHeld) Busy().fetch_sub(1, std::memory_order_relaxed);
  }
  TCoreClaim(const TCoreClaim&) = delete;
  TCoreClaim& operator=(const TCoreClaim&) = delete;

  bool Held() const noexcept { return FHeld; }
  // True when a claim IfFree would be held now (a hint: another thread may take the core first).
  static bool AnyFree() noexcept { return Busy().load(std::memory_order_relaxed) < Cores(); }
  // UsableCores, as it was when first asked.
  static unsigned Cores() noexcept {
    static const unsigned cores = UsableCores();
    return cores;
  }

private:
  static std::atomic<unsigned>& Busy() noexcept {
    static std::atomic<unsigned> busy{0};
    return busy;
  }
  bool FHeld = false;
};

} // namespace plat
