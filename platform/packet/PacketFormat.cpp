#include "platform/packet/PacketFormat.h"

// Both sums come from libdeflate, which uses the processor's carry-less multiply and vector units where there are;
// long runs of the CRC-32 go through 512-bit carry-less multiplies where the processor has them.
#include <libdeflate.h>

#include <array>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32) // mingw-w64 misaligns spilled 512-bit vectors
#define QV3_CRC_VPCLMUL 1
#include <immintrin.h>
#endif

namespace plat {

namespace {

// The CRC-32's polynomial, without its x^32 term; and the same in the bit order the sum is kept in (reflected).
constexpr std::uint32_t CrcPolynomial = 0x04C11DB7;

// x^n mod P(x), reflected and shifted left once: the 33-bit constant that, multiplied carry-less with 64 bits of
// the sum, moves them n - 64 bits on (the shift makes up for the product of two reflected numbers lacking a bit).
constexpr std::uint64_t FoldConstant(unsigned n) {
  std::uint32_t r = 1; // x^0
  for (unsigned i = 0; i < n; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? CrcPolynomial : 0);
  std::uint64_t reflected = 0;
  for (unsigned i = 0; i < 32; ++i)
    if (r & (1u << i)) reflected |= std::uint64_t{1} << (31 - i);
  return reflected << 1;
}

// floor(x^64 / P(x)), 33 bits, reflected: the Barrett constant of the last reduction.
constexpr std::uint64_t BarrettConstant() {
  // Long division of x^64 by x^32 + CrcPolynomial: the dividend's bits go into a window of 33 from x^64 down; a
  // window with its top bit set takes the divisor off and gives the quotient that bit.
  constexpr std::uint64_t divisor = (std::uint64_t{1} << 32) | CrcPolynomial;
  std::uint64_t window = 0;
  std::uint64_t quotient = 0;
  for (int bit = 64; bit >= 0; --bit) {
    window = (window << 1) | (bit == 64 ? 1 : 0);
    if (window & (std::uint64_t{1} << 32)) {
      window ^= divisor;
      quotient |= std::uint64_t{1} << bit;
    }
  }
  std::uint64_t reflected = 0;
  for (unsigned i = 0; i < 33; ++i)
    if (quotient & (std::uint64_t{1} << i)) reflected |= std::uint64_t{1} << (32 - i);
  return reflected;
}

// The polynomial with its x^32 term, reflected (33 bits).
constexpr std::uint64_t ReflectedPolynomial() {
  std::uint64_t reflected = 0;
  for (unsigned i = 0; i < 32; ++i)
    if (CrcPolynomial & (1u << i)) reflected |= std::uint64_t{1} << (32 - i);
  return reflected | 1; // x^32 lands on bit 0
}

#ifdef QV3_CRC_VPCLMUL

#define QV3_CRC_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))
// GCC 12's own intrinsics start some results from an undefined vector, which its warning then takes for a fault.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

QV3_CRC_TARGET inline __m512i Load64(const unsigned char* at) {
  return _mm512_loadu_si512(reinterpret_cast<const void*>(at));
}
// a moved on by the distance k stands for, with b added: the one step of every fold.
QV3_CRC_TARGET inline __m512i Fold(__m512i a, __m512i k, __m512i b) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00), _mm512_clmulepi64_epi128(a, k, 0x11), b, 0x96);
}
QV3_CRC_TARGET inline __m128i Fold(__m128i a, __m128i k, __m128i b) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The sum kept inverted (as the CRC-32 keeps it between bytes) over size bytes, size a multiple of 64 and at least
// 256: four 512-bit registers of four 128-bit lanes folded on 256 bytes at a time, then into one register, into
// one lane, and reduced.
QV3_CRC_TARGET std::uint32_t CrcVector(std::uint32_t crc, const unsigned char* p, std::size_t size) {
  alignas(64) static constexpr std::array<std::uint64_t, 8> by2048 = {
      FoldConstant(2048 + 32), FoldConstant(2048 - 32), FoldConstant(2048 + 32), FoldConstant(2048 - 32),
      FoldConstant(2048 + 32), FoldConstant(2048 - 32), FoldConstant(2048 + 32), FoldConstant(2048 - 32)};
  alignas(64) static constexpr std::array<std::uint64_t, 8> by512 = {
      FoldConstant(512 + 32), FoldConstant(512 - 32), FoldConstant(512 + 32), FoldConstant(512 - 32),
      FoldConstant(512 + 32), FoldConstant(512 - 32), FoldConstant(512 + 32), FoldConstant(512 - 32)};
  alignas(16) static constexpr std::array<std::uint64_t, 2> by128 = {FoldConstant(128 + 32), FoldConstant(128 - 32)};
  alignas(16) static constexpr std::array<std::uint64_t, 2> by64 = {FoldConstant(64), 0};
  alignas(16) static constexpr std::array<std::uint64_t, 2> barrett = {ReflectedPolynomial(), BarrettConstant()};

  __m512i x1 = _mm512_xor_si512(Load64(p), _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i x2 = Load64(p + 64);
  __m512i x3 = Load64(p + 128);
  __m512i x4 = Load64(p + 192);
  p += 256;
  size -= 256;
  const __m512i k2048 = _mm512_load_si512(by2048.data());
  for (; size >= 256; p += 256, size -= 256) {
    x1 = Fold(x1, k2048, Load64(p));
    x2 = Fold(x2, k2048, Load64(p + 64));
    x3 = Fold(x3, k2048, Load64(p + 128));
    x4 = Fold(x4, k2048, Load64(p + 192));
  }
  const __m512i k512 = _mm512_load_si512(by512.data());
  x1 = Fold(x1, k512, x2);
  x1 = Fold(x1, k512, x3);
  x1 = Fold(x1, k512, x4);
  for (; size >= 64; p += 64, size -= 64) x1 = Fold(x1, k512, Load64(p));

  // The four lanes into one, 128 bits on at a time.
  const __m128i k128 = _mm_load_si128(reinterpret_cast<const __m128i*>(by128.data()));
  __m128i a = _mm512_castsi512_si128(x1);
  a = Fold(a, k128, _mm512_extracti32x4_epi32(x1, 1));
  a = Fold(a, k128, _mm512_extracti32x4_epi32(x1, 2));
  a = Fold(a, k128, _mm512_extracti32x4_epi32(x1, 3));

  // 128 bits to 64, then to 32 with Barrett's reduction.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  a = _mm_xor_si128(_mm_clmulepi64_si128(a, k128, 0x10), _mm_srli_si128(a, 8));
  const __m128i k64 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(by64.data()));
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), k64, 0x00), _mm_srli_si128(a, 4));
  const __m128i poly = _mm_load_si128(reinterpret_cast<const __m128i*>(barrett.data()));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  a = _mm_xor_si128(a, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(a, 1));
}

#pragma GCC diagnostic pop

const bool GVectorCrc = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") &&
                        __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

#endif

} // namespace

std::uint32_t PacketCrc(std::uint32_t crc, const void* data, std::size_t size) {
#ifdef QV3_CRC_VPCLMUL
  // Below a few hundred bytes the setting up would cost more than it saves.
  if (size >= 1024 && GVectorCrc) {
    const std::size_t whole = size & ~std::size_t{63};
    crc = ~CrcVector(~crc, static_cast<const unsigned char*>(data), whole);
    return libdeflate_crc32(crc, static_cast<const unsigned char*>(data) + whole, size - whole);
  }
#endif
  return libdeflate_crc32(crc, data, size);
}

std::uint32_t BytesAdler32(std::uint32_t adler, const void* data, std::size_t size) noexcept {
  return libdeflate_adler32(adler, data, size);
}

} // namespace plat
