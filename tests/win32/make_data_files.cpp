// make_data_files FOLDER: writes FOLDER\Valid.QV3, a data file with a header of version 3530 that the batch
// rebuilds, and FOLDER\NoHeader.QV3, a data packet without a header that the batch does not recognise.
// Exit status: 0 written, 1 a file could not be written, 2 wrong arguments.
#include "DataFiles.h"

#include <cstdio>
#include <exception>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: make_data_files FOLDER\n", stderr);
    return 2;
  }
  try {
    const std::filesystem::path folder(argv[1]);
    std::filesystem::create_directories(folder);
    qv3test::WriteDataFile(folder / "Valid.QV3", {.Version = 3530});
    qv3test::WriteDataFile(folder / "NoHeader.QV3", {.Version = std::nullopt});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_data_files: %s\n", error.what());
    return 1;
  }
  return 0;
}
