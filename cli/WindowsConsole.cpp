/*
 * Converts between the program's UTF-8 and the UTF-16 of Windows, for arguments coming in and
 * console text going out. TUtf8Console puts a TConsoleBuffer under std::cout and std::cerr where
 * the handle is a console, and its destructor puts the old buffers back. Text gathers in FPending
 * until 4096 bytes are reached or the stream is flushed; sync then converts and writes it.
 */
#include "cli/WindowsConsole.h"

#ifdef _WIN32

#include "platform/runtime/Variant.h"

#include <iostream>

#include <windows.h>

namespace qv3 {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Windows API's wide text is UTF-16");

// Gathers UTF-8 and writes it to a console handle as UTF-16 on every flush, holding back the bytes of a character
// that is not complete yet.
class TConsoleBuffer : public std::streambuf {
public:
  explicit TConsoleBuffer(HANDLE console) : FConsole(console) {}
  ~TConsoleBuffer() override { sync(); }

protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) FPending += static_cast<char>(c);
    if (FPending.size() >= 4096) sync();
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    FPending.append(text, static_cast<std::size_t>(count));
    if (FPending.size() >= 4096) sync();
    return count;
  }
  int sync() override {
    std::size_t complete = FPending.size();
    // Leave a character cut short by the buffer for the next flush.
    for (std::size_t back = 1; back <= 3 && back <= FPending.size(); ++back) {
      const auto byte = static_cast<unsigned char>(FPending[FPending.size() - back]);
      if ((byte & 0xC0) != 0x80) {
        // The lead byte tells the character's length. If only E2 82 of E2 82 AC has arrived, back
        // is 2 and length 3, so both bytes wait; with all three, 3 > 3 fails and everything goes
        // out. A complete four-byte character shows only trailing bytes in three steps back, which
        // leaves complete at the full size.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > back) complete = FPending.size() - back;
        break;
      }
    }
    const std::u16string wide = plat::Utf8ToUtf16(std::string_view(FPending).substr(0, complete));
    // Removed before the write, so a failed write does not send the same text again on the next
    // flush.
    FPending.erase(0, complete);
    const wchar_t* data = reinterpret_cast<const wchar_t*>(wide.data());
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(left < 16384 ? left : 16384);
      // The console may take less than a chunk, so the loop advances by written; stopping at 0
      // keeps it from spinning forever.
      if (!WriteConsoleW(FConsole, data, chunk, &written, nullptr) || written == 0) return -1;
      data += written;
      left -= written;
    }
    return 0;
  }

private:
  HANDLE FConsole;
  std::string FPending;
};

// A console's handle, or nullptr when the handle is a file or a pipe.
HANDLE Console(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  // GetConsoleMode fails for anything but a console, which makes it the test for redirection.
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

} // namespace

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view arg(argv[i]);
    args.push_back(plat::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(arg.data()), arg.size())));
  }
  return args;
}

TUtf8Console::TUtf8Console() {
  if (const HANDLE out = Console(STD_OUTPUT_HANDLE)) {
    FOut = std::make_unique<TConsoleBuffer>(out);
    FOldOut = std::cout.rdbuf(FOut.get());
  }
  if (const HANDLE err = Console(STD_ERROR_HANDLE)) {
    FErr = std::make_unique<TConsoleBuffer>(err);
    FOldErr = std::cerr.rdbuf(FErr.get());
  }
}

TUtf8Console::~TUtf8Console() {
  // The flush must come while the new buffers are still installed, and the old ones must return
  // before FOut and FErr are destroyed: the streams outlive this object.
  std::cout.flush();
  std::cerr.flush();
  if (FOldOut) std::cout.rdbuf(FOldOut);
  if (FOldErr) std::cerr.rdbuf(FOldErr);
}

} // namespace qv3

#endif
