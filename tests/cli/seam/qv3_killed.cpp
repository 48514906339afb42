// qv3 that kills itself with SIGKILL at one step of naming an output: the step numbered by QV3_KILL_AT_STEP
// (from 1, counting every "before-naming", "after-naming" and "after-report" of the batch). Lets the tests stop a
// batch at every moment that matters to its report, and resume it. QV3_KILL_SIGNAL names another signal to raise
// (a number), and QV3_KILL_AT_STEP may list several steps ("5,6"): the signal is raised at each.
#include "cli/Qv3Cli.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::set<long> killAt;
  if (const char* at = std::getenv("QV3_KILL_AT_STEP")) {
    std::istringstream steps(at);
    for (std::string step; std::getline(steps, step, ',');) killAt.insert(std::atol(step.c_str()));
  }
  const char* signal = std::getenv("QV3_KILL_SIGNAL");
  const int raised = signal ? std::atoi(signal) : SIGKILL;
  static std::atomic<long> steps{0};
  qv3::TQv3Seams seams;
  seams.BatchStep = [killAt, raised](const char*, const std::filesystem::path&) {
    if (killAt.count(++steps)) std::raise(raised);
  };
  return qv3::RunQv3(argc, argv, std::cout, std::cerr, seams);
}
