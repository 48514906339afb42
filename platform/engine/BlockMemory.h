// Memory for the engine's large blocks (record and value storage, the record list), taken from the system in
// zero-filled blocks. Internal to platform/.
//
// Filling fresh memory costs a page fault per page; on a large load those faults cost more than the parsing. Blocks
// of HugePageSize and more are therefore aligned to a huge page, rounded up to whole huge pages and marked as worth
// huge pages, so that filling them pays one fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace plat {

inline constexpr std::size_t HugePageSize = std::size_t{2} << 20;

// size rounded up to whole huge pages: what AllocateHugeBlock takes for it. REQUIRES: size >= 1.
constexpr std::size_t HugeBlockSize(std::size_t size) noexcept {
  return (size + HugePageSize - 1) / HugePageSize * HugePageSize;
}

// HugeBlockSize(size) bytes, all zero, aligned to HugePageSize; raises std::bad_alloc when the system has no
// memory for them. Give them back with FreeHugeBlock and the same size.
std::byte* AllocateHugeBlock(std::size_t size);
void FreeHugeBlock(std::byte* block, std::size_t size) noexcept;

// size bytes (at least 1), all zero, aligned for any type; raises std::bad_alloc. Give them back with FreeSmallBlock.
std::byte* AllocateSmallBlock(std::size_t size);
void FreeSmallBlock(std::byte* block) noexcept;

// One zero-filled block, owned: a huge one (AllocateHugeBlock) or a small one.
class TZeroedBlock {
public:
  TZeroedBlock() = default;
  // size bytes, huge-page sized and aligned when huge. REQUIRES: size >= 1.
  TZeroedBlock(std::size_t size, bool huge)
      : FData(huge ? AllocateHugeBlock(size) : AllocateSmallBlock(size)), FSize(huge ? HugeBlockSize(size) : size),
        FHuge(huge) {}
  TZeroedBlock(TZeroedBlock&& other) noexcept
      : FData(std::exchange(other.FData, nullptr)), FSize(other.FSize), FHuge(other.FHuge) {}
  TZeroedBlock& operator=(TZeroedBlock&& other) noexcept {
    if (this != &other) {
      Release();
      FData = std::exchange(other.FData, nullptr);
      FSize = other.FSize;
      FHuge = other.FHuge;
    }
    return *this;
  }
  TZeroedBlock(const TZeroedBlock&) = delete;
  TZeroedBlock& operator=(const TZeroedBlock&) = delete;
  ~TZeroedBlock() { Release(); }

  std::byte* Data() const noexcept { return FData; }
  // Bytes usable from Data(): for a huge block, the size asked for rounded up to whole huge pages.
  std::size_t Size() const noexcept { return FSize; }

private:
  void Release() noexcept {
    if (!FData) return;
    if (FHuge)
      FreeHugeBlock(FData, FSize);
    else
      FreeSmallBlock(FData);
    FData = nullptr;
  }

  std::byte* FData = nullptr;
  std::size_t FSize = 0;
  bool FHuge = false;
};

// An allocator for containers that grow large (the record list): storage of HugePageSize and more comes in huge
// blocks, smaller storage from the ordinary heap.
template <class T> class THugeBlockAllocator {
public:
  using value_type = T;
  THugeBlockAllocator() noexcept = default;
  template <class U> THugeBlockAllocator(const THugeBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < HugePageSize) return std::allocator<T>().allocate(n);
    return reinterpret_cast<T*>(AllocateHugeBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < HugePageSize)
      std::allocator<T>().deallocate(p, n);
    else
      FreeHugeBlock(reinterpret_cast<std::byte*>(p), n * sizeof(T));
  }
  template <class U> bool operator==(const THugeBlockAllocator<U>&) const noexcept { return true; }
};

} // namespace plat
