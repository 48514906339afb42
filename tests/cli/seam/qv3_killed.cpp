// qv3 that kills itself with SIGKILL at one step of naming an output: the step numbered by QV3_KILL_AT_STEP
// (from 1, counting every "before-naming", "after-naming" and "after-report" of the batch). Lets the tests stop a
// batch at every moment that matters to its report, and resume it.
#include "cli/Qv3Cli.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  const char* at = std::getenv("QV3_KILL_AT_STEP");
  const long killAt = at ? std::atol(at) : 0;
  static std::atomic<long> steps{0};
  qv3::TQv3Seams seams;
  seams.BatchStep = [killAt](const char*, const std::filesystem::path&) {
    if (++steps == killAt) std::raise(SIGKILL);
  };
  return qv3::RunQv3(argc, argv, std::cout, std::cerr, seams);
}
