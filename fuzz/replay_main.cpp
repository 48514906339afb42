// Runs a fuzz target without libFuzzer on saved inputs: each file named, and every file in each folder named
// (not recursing). For the seed corpus in ctest, and for replaying a finding under a debugger or valgrind.
//
//   fuzz_packet_replay [--expect-valid] PATH...
//
// --expect-valid fails unless the target accepted every input as valid (for seed corpora).
// Exit status: 0 all replayed, 1 an input could not be read, no input found, or --expect-valid not met,
// 2 wrong arguments. A finding aborts, as it would under libFuzzer.
#include "fuzz/fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool ReadWholeFile(const fs::path& file, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

} // namespace

int main(int argc, char** argv) {
  bool expectValid = false;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--expect-valid") {
      expectValid = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::printf("usage: %s [--expect-valid] FILE-OR-FOLDER...\n", argv[0]);
      return 0;
    }
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> inFolder;
      for (const fs::directory_entry& entry : fs::directory_iterator(arg, ec))
        if (entry.is_regular_file(ec)) inFolder.push_back(entry.path());
      if (ec) {
        std::fprintf(stderr, "%s: cannot list %s: %s\n", argv[0], argv[i], ec.message().c_str());
        return 1;
      }
      std::sort(inFolder.begin(), inFolder.end());
      files.insert(files.end(), inFolder.begin(), inFolder.end());
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s: no input to replay\n", argv[0]);
    return argc > 1 ? 1 : 2;
  }

  std::vector<std::uint8_t> bytes;
  std::size_t rejected = 0;
  for (const fs::path& file : files) {
    if (!ReadWholeFile(file, bytes)) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.string().c_str());
      return 1;
    }
    const std::size_t acceptedBefore = qv3::fuzz::AcceptedInputs;
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    const bool accepted = qv3::fuzz::AcceptedInputs != acceptedBefore;
    if (!accepted) ++rejected;
    std::printf("%s %s (%zu bytes)\n", accepted ? "accepted" : "rejected", file.string().c_str(), bytes.size());
  }
  std::printf("replayed %zu inputs: %zu accepted, %zu rejected\n", files.size(), files.size() - rejected, rejected);
  if (expectValid && rejected != 0) {
    std::fprintf(stderr, "%s: --expect-valid: %zu inputs were rejected\n", argv[0], rejected);
    return 1;
  }
  return 0;
}
