/*
 * Keeps a one-line progress display for a batch. FileDone counts files and bytes even when drawing
 * is off, and now and then calls Draw, which formats the counters through Line and writes them
 * over the old line after a carriage return. FShown holds the length of the line on the terminal,
 * so that Draw and Clear know how much to blank. Finish, which the destructor calls too, clears
 * the line and turns drawing off.
 */
#include "cli/Progress.h"

#include <cmath>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qv3 {

namespace {

std::string Bytes(double bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // Units are decimal and stop at TB: 999 gives "999 B", 1500 gives "1.5 KB".
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
  return buffer;
}

std::string Duration(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  char buffer[32];
  // 65 seconds give "1:05", 3725 give "1:02:05".
  if (s >= 3600)
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", s / 60, s % 60);
  return buffer;
}

} // namespace

bool IsTerminal(int stream) noexcept {
#ifdef _WIN32
  return _isatty(stream) != 0;
#else
  return isatty(stream) != 0;
#endif
}

TProgress::TProgress(std::ostream& out, bool enabled, std::uint64_t totalFiles, std::uint64_t totalBytes)
    : FOut(out), FEnabled(enabled), FTotalFiles(totalFiles), FTotalBytes(totalBytes) {}

TProgress::~TProgress() {
  try {
    // An exception from the stream must not leave a destructor, which would end the program.
    Finish();
  } catch (...) {
  }
}

std::string TProgress::Line(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                            std::uint64_t totalBytes, double seconds) {
  std::string line = std::to_string(files) + "/" + std::to_string(totalFiles) + " files, " +
                     Bytes(static_cast<double>(bytes)) + " of " + Bytes(static_cast<double>(totalBytes));
  if (seconds > 0 && bytes > 0) {
    const double rate = static_cast<double>(bytes) / seconds;
    line += ", " + Bytes(rate) + "/s";
    // The counts are unsigned, so more bytes done than expected would wrap round; that case counts
    // as nothing left.
    const double left = static_cast<double>(totalBytes > bytes ? totalBytes - bytes : 0) / rate;
    line += ", " + Duration(left) + " left";
  }
  return line;
}

void TProgress::FileDone(std::uint64_t bytes) {
  ++FFiles;
  FBytes += bytes;
  if (!FEnabled) return;
  const TClock::time_point now = TClock::now();
  // With nothing on the line, at the start or after Clear, the time limit does not apply.
  if (FShown && FFiles < FTotalFiles && now - FLastDraw < std::chrono::milliseconds(100)) return;
  FLastDraw = now;
  Draw();
}

void TProgress::Draw() {
  const double seconds = std::chrono::duration<double>(TClock::now() - FStart).count();
  const std::string line = Line(FFiles, FTotalFiles, FBytes, FTotalBytes, seconds);
  // Spaces rub out what a longer line left; no terminal control sequences needed.
  const std::size_t pad = FShown > line.size() ? FShown - line.size() : 0;
  FOut << '\r' << line << std::string(pad, ' ') << std::flush;
  FShown = line.size();
}

void TProgress::Clear() {
  if (!FEnabled || !FShown) return;
  FOut << '\r' << std::string(FShown, ' ') << '\r' << std::flush;
  FShown = 0;
}

void TProgress::Finish() {
  Clear();
  FEnabled = false;
}

} // namespace qv3
