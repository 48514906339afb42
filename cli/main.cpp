#include "cli/Qv3Cli.h"
#include "platform/runtime/SysUtils.h"

#include <iostream>

#ifdef _WIN32

#include "cli/WindowsConsole.h"

// The system hands the arguments over as UTF-16 (wmain, linked with -municode); the program works in UTF-8.
int wmain(int argc, wchar_t** argv) {
  plat::EnsureStandardDescriptors();
  const std::vector<std::string> args = qv3::Utf8Arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  qv3::TUtf8Console console;
  return qv3::RunQv3(argc, pointers.data(), std::cout, std::cerr);
}

#else

int main(int argc, char** argv) {
  // Before anything opens a file: a report must never become standard output.
  plat::EnsureStandardDescriptors();
  return qv3::RunQv3(argc, argv, std::cout, std::cerr);
}

#endif
