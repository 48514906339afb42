/*
 * Folds input into four running lanes, 32 bytes at a time, and mixes them into one value on
 * request. Update keeps an unfinished stripe in FStripe, so the result doesn't depend on how the
 * input is cut into calls. Digest works on copies of that state and leaves it unchanged. The text
 * functions turn a hash into fixed-width hex and back.
 */
#include "platform/runtime/Xxh64.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace plat {

namespace {

constexpr std::uint64_t Prime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t Prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t Prime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t Prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t Prime5 = 0x27D4EB2F165667C5ULL;

// r must lie in 1 to 63: with 0, the right shift by 64 would be undefined.
constexpr std::uint64_t Rotl(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }

// Little-endian loads, whatever the machine's order.
inline std::uint64_t Load64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline std::uint32_t Load32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline std::uint64_t Round(std::uint64_t acc, std::uint64_t input) noexcept {
  acc += input * Prime2;
  acc = Rotl(acc, 31);
  return acc * Prime1;
}

inline std::uint64_t Merge(std::uint64_t acc, std::uint64_t lane) noexcept {
  acc ^= Round(0, lane);
  return acc * Prime1 + Prime4;
}

inline void Stripe(std::uint64_t* lanes, const unsigned char* p) noexcept {
  lanes[0] = Round(lanes[0], Load64(p));
  lanes[1] = Round(lanes[1], Load64(p + 8));
  lanes[2] = Round(lanes[2], Load64(p + 16));
  lanes[3] = Round(lanes[3], Load64(p + 24));
}

} // namespace

TXxh64::TXxh64() noexcept : FLanes{Prime1 + Prime2, Prime2, 0, 0 - Prime1}, FStripe{} {}

// For example, 40 bytes fill one stripe and leave 8 buffered; 30 more give 24 to complete that
// stripe and leave 6.
void TXxh64::Update(const void* data, std::size_t size) noexcept {
  auto p = static_cast<const unsigned char*>(data);
  FTotal += size;
  if (FBuffered) {
    const std::size_t take = std::min(size, sizeof FStripe - FBuffered);
    std::memcpy(FStripe + FBuffered, p, take);
    FBuffered += take;
    p += take;
    size -= take;
    // Still short of a stripe: all input is in the buffer, and going on would reset FBuffered to
    // 0.
    if (FBuffered < sizeof FStripe) return;
    Stripe(FLanes, FStripe);
    FBuffered = 0;
  }
  std::uint64_t lanes[4] = {FLanes[0], FLanes[1], FLanes[2], FLanes[3]};
  for (; size >= 32; p += 32, size -= 32) Stripe(lanes, p);
  std::memcpy(FLanes, lanes, sizeof lanes);
  if (size) std::memcpy(FStripe, p, size);
  FBuffered = size;
}

std::uint64_t TXxh64::Digest() const noexcept {
  std::uint64_t h;
  // Below 32 bytes no stripe has reached the lanes, so they hold only their starting values and
  // are left out.
  if (FTotal >= 32) {
    h = Rotl(FLanes[0], 1) + Rotl(FLanes[1], 7) + Rotl(FLanes[2], 12) + Rotl(FLanes[3], 18);
    for (const std::uint64_t lane : FLanes) h = Merge(h, lane);
  } else {
    h = Prime5; // the seed, 0, plus the fifth prime
  }
  h += FTotal;
  const unsigned char* p = FStripe;
  std::size_t rest = FBuffered;
  // The tail of at most 31 bytes goes in as eights, one four, then single bytes: 15 is 8 + 4 + 3.
  for (; rest >= 8; p += 8, rest -= 8) h = Rotl(h ^ Round(0, Load64(p)), 27) * Prime1 + Prime4;
  if (rest >= 4) {
    h = Rotl(h ^ (static_cast<std::uint64_t>(Load32(p)) * Prime1), 23) * Prime2 + Prime3;
    p += 4;
    rest -= 4;
  }
  for (; rest; ++p, --rest) h = Rotl(h ^ (*p * Prime5), 11) * Prime1;
  h ^= h >> 33;
  h *= Prime2;
  h ^= h >> 29;
  h *= Prime3;
  h ^= h >> 32;
  return h;
}

std::uint64_t Xxh64(const void* data, std::size_t size) noexcept {
  TXxh64 hash;
  hash.Update(data, size);
  return hash.Digest();
}

std::string Xxh64Text(std::uint64_t hash) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text(16, '0');
  // Fills from the right, lowest four bits first, so leading zeros stay: 0x1f gives fourteen zeros
  // and "1f".
  for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = Digits[hash & 15];
  return text;
}

bool ParseXxh64Text(std::string_view text, std::uint64_t& hash) noexcept {
  if (text.size() != 16) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  // Assigned only after all 16 digits passed, so a failed parse leaves the caller's hash as it
  // was.
  hash = value;
  return true;
}

} // namespace plat
