#include "platform/engine/BlockMemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace plat {

#ifndef _WIN32

// Straight from the system: anonymous memory comes zero-filled and is given back whole when freed.
std::byte* AllocateHugeBlock(std::size_t size) {
  if (size > SIZE_MAX / 2) throw std::bad_alloc();
  const std::size_t rounded = HugeBlockSize(size);
  // Enough to cut an aligned block out of; the ends cut off go back at once.
  const std::size_t mapped = rounded + HugePageSize;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HugePageSize - 1) / HugePageSize * HugePageSize;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::size_t tail = start + mapped - (aligned + rounded);
  if (tail) ::munmap(reinterpret_cast<void*>(aligned + rounded), tail);
  auto* block = reinterpret_cast<std::byte*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(block, rounded, MADV_HUGEPAGE); // a hint: failure changes nothing
#endif
  return block;
}

void FreeHugeBlock(std::byte* block, std::size_t size) noexcept { ::munmap(block, HugeBlockSize(size)); }

#else

// No transparent huge pages to ask for here; the alignment is kept so that blocks look alike everywhere.
std::byte* AllocateHugeBlock(std::size_t size) {
  if (size > SIZE_MAX / 2) throw std::bad_alloc();
  const std::size_t rounded = HugeBlockSize(size);
  auto* block = static_cast<std::byte*>(::operator new(rounded, std::align_val_t(HugePageSize)));
  std::memset(block, 0, rounded);
  return block;
}

void FreeHugeBlock(std::byte* block, std::size_t) noexcept { ::operator delete(block, std::align_val_t(HugePageSize)); }

#endif

// calloc knows when the memory it hands out is fresh from the system and need not be cleared again.
std::byte* AllocateSmallBlock(std::size_t size) {
  void* block = std::calloc(size ? size : 1, 1);
  if (!block) throw std::bad_alloc();
  return static_cast<std::byte*>(block);
}

void FreeSmallBlock(std::byte* block) noexcept { std::free(block); }

} // namespace plat
