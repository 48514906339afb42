// qv3-load: loads a data file and prints its record count. A whole load and nothing else, for measuring peak
// memory from outside (bench/run_bench.sh runs it under /usr/bin/time -v).
//
//   qv3-load FILE       the engine's plain load
//   qv3-load --ex FILE  the versioned load with the update threshold (rebuilds an older file)
//
// Exit status: 0 loaded, 1 the file could not be loaded or carries no header (--ex), 2 wrong arguments.
#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Errors.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

int main(int argc, char** argv) {
  const bool versioned = argc == 3 && std::string_view(argv[1]) == "--ex";
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::printf("usage: qv3-load [--ex] FILE\n\nLoads the data file FILE and prints how many records it holds; with "
                "--ex through the\nversioned load that rebuilds files older than version %d.\n",
                static_cast<int>(qv3::UpdateThresholdVersion));
    return 0;
  }
  if (argc != 2 && !versioned) {
    std::fputs("usage: qv3-load [--ex] FILE\n", stderr);
    return 2;
  }
  const std::filesystem::path file = argv[argc - 1];
  try {
    qv3::TQVClientDataSet dataSet;
    if (versioned) {
      std::int32_t version = 0;
      if (!dataSet.LoadFromFileEx(file, version, false, qv3::UpdateThresholdVersion)) {
        std::fprintf(stderr, "qv3-load: %s carries no valid header\n", plat::PathToUtf8(file).c_str());
        return 1;
      }
      std::printf("%s: version %d, ", plat::PathToUtf8(file).c_str(), version);
    } else {
      dataSet.LoadFromFile(file);
      std::printf("%s: ", plat::PathToUtf8(file).c_str());
    }
    std::printf("%lld records\n", static_cast<long long>(dataSet.RecordCount()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv3-load: %s\n", e.what());
    return 1;
  }
}
