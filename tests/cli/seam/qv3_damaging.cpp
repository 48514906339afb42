// qv3 with a fault between the write of an output and its read-back: flips the last byte of every output, as a
// disk or a file system that loses a write would. Lets the tests show that `update --verify` notices.
#include "cli/Qv3Cli.h"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  qv3::TQv3Seams seams;
  seams.AfterWrite = [](const std::filesystem::path& output) {
    std::fstream file(output, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(-1, std::ios::end);
    const char last = static_cast<char>(file.get());
    file.seekp(-1, std::ios::end);
    file.put(static_cast<char>(last ^ 0x01));
  };
  return qv3::RunQv3(argc, argv, std::cout, std::cerr, seams);
}
