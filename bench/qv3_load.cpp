// qv3-load: loads a data file into a client dataset and prints its record count. A whole load and nothing else,
// for measuring peak memory from outside (bench/run_bench.sh runs it under /usr/bin/time -v).
//
// Exit status: 0 loaded, 1 the file could not be loaded, 2 wrong arguments.
#include "platform/ClientDataSet.h"
#include "platform/Errors.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::puts("usage: qv3-load FILE\n\nLoads the data file FILE and prints how many records it holds.");
    return 0;
  }
  if (argc != 2) {
    std::fputs("usage: qv3-load FILE\n", stderr);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  try {
    plat::TClientDataSet dataSet;
    dataSet.LoadFromFile(file);
    std::printf("%s: %lld records\n", plat::PathToUtf8(file).c_str(), static_cast<long long>(dataSet.RecordCount()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv3-load: %s\n", e.what());
    return 1;
  }
}
