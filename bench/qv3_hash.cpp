// The CPU time of the checksums the update computes beside its reading and writing: XXH64 (what reports name sources
// and outputs by) and Adler-32 (what they named outputs by before), over each file's bytes held in memory, best of
// runs. Prints one line per file and checksum: "xxh64 SECONDS BYTES FILE".
//
//   qv3-hash [--runs N] FILE...
#include "platform/packet/PacketFormat.h"
#include "platform/runtime/Xxh64.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

template <typename F> double Best(int runs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

} // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty() || runs < 1) {
    std::fprintf(stderr, "usage: qv3-hash [--runs N] FILE...\n");
    return 2;
  }
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
      std::fprintf(stderr, "qv3-hash: cannot read %s\n", file.c_str());
      return 2;
    }
    // In the pieces the update hands them over in.
    constexpr std::size_t Piece = std::size_t{1} << 16;
    volatile std::uint64_t sink = 0;
    const double xxh = Best(runs, [&] {
      plat::TXxh64 hash;
      for (std::size_t at = 0; at < bytes.size(); at += Piece)
        hash.Update(bytes.data() + at, std::min(Piece, bytes.size() - at));
      sink = hash.Digest();
    });
    const double adler = Best(runs, [&] {
      std::uint32_t a = 1;
      for (std::size_t at = 0; at < bytes.size(); at += Piece)
        a = plat::BytesAdler32(a, bytes.data() + at, std::min(Piece, bytes.size() - at));
      sink = a;
    });
    std::printf("xxh64 %.6f %zu %s\nadler32 %.6f %zu %s\n", xxh, bytes.size(), file.c_str(), adler, bytes.size(),
                file.c_str());
  }
  return 0;
}
