// XXH64, the 64-bit hash of the xxHash family (seed 0), computed as bytes arrive: what the update's report names
// a source's and an output's bytes by. Fast enough to run beside every read and write, and 64 bits wide, so that
// an accidental change of a file is missed with a chance of about one in 2^64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

class TXxh64 {
public:
  TXxh64() noexcept;
  void Update(const void* data, std::size_t size) noexcept;
  // The hash of every byte given so far; more bytes may follow.
  std::uint64_t Digest() const noexcept;
  std::uint64_t Bytes() const noexcept { return FTotal; }

private:
  std::uint64_t FLanes[4];
  unsigned char FStripe[32]; // bytes of a stripe not yet taken
  std::size_t FBuffered = 0;
  std::uint64_t FTotal = 0;
};

// The hash of size bytes at data.
std::uint64_t Xxh64(const void* data, std::size_t size) noexcept;

// The 16 lower-case hexadecimal digits of a hash, as reports write it; and back: false unless text is exactly
// 16 such digits.
std::string Xxh64Text(std::uint64_t hash);
bool ParseXxh64Text(std::string_view text, std::uint64_t& hash) noexcept;

} // namespace plat
