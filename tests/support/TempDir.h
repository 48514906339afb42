// A fresh folder per test, removed with everything in it when the test ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace qv3test {

// Ties a uniquely named directory under the system's temporary path to the object's lifetime, from
// constructor to destructor.
class TTempDir {
public:
  // create_directory returns false for an existing directory, so a taken name leads to another
  // try; other errors throw.
  TTempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      FPath = base / ("qv3-test-" + std::to_string(seed()) + "-" + std::to_string(counter++));
      if (std::filesystem::create_directory(FPath)) break;
    }
  }
  // The error_code overload reports failure without throwing, so a folder that cannot be removed
  // stays behind silently.
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  // A copy's destructor would delete the folder while the other object still uses it.
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const noexcept { return FPath; }
  // An absolute name replaces FPath and so points outside the folder.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return FPath / name; }

private:
  std::filesystem::path FPath;
};

} // namespace qv3test
