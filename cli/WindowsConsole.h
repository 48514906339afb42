// qv3 on Windows: arguments from UTF-16 to UTF-8, and UTF-8 output that a console shows as written.
#pragma once

#ifdef _WIN32

#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace qv3 {

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);

// While it lives, std::cout and std::cerr write their UTF-8 to a console as UTF-16 (WriteConsoleW), which shows
// every character whatever the console's code page; output to a file or a pipe passes as the UTF-8 bytes it is.
class TUtf8Console {
public:
  TUtf8Console();
  ~TUtf8Console();
  TUtf8Console(const TUtf8Console&) = delete;
  TUtf8Console& operator=(const TUtf8Console&) = delete;

private:
  std::unique_ptr<std::streambuf> FOut, FErr;
  std::streambuf* FOldOut = nullptr;
  std::streambuf* FOldErr = nullptr;
};

} // namespace qv3

#endif
