// Progress of a batch on a terminal: files done of total, bytes, rate and time left, redrawn in place on one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace qv3 {

// True when the C stream (stdout 1, stderr 2) is a terminal.
bool IsTerminal(int stream) noexcept;

class TProgress {
public:
  using TClock = std::chrono::steady_clock;

  // Draws on out when enabled; totals are what the batch will handle.
  TProgress(std::ostream& out, bool enabled, std::uint64_t totalFiles, std::uint64_t totalBytes);
  ~TProgress();
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  // A file is done; redraws at most ten times a second (and for the last file).
  void FileDone(std::uint64_t bytes);
  // Removes the line, so that other text can be written where it was; the next FileDone draws it again.
  void Clear();
  // Removes the line for good.
  void Finish();

  // The line for a state of the batch (exposed for tests).
  static std::string Line(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes, std::uint64_t totalBytes,
                          double seconds);

private:
  void Draw();

  std::ostream& FOut;
  bool FEnabled;
  std::uint64_t FTotalFiles, FTotalBytes;
  std::uint64_t FFiles = 0, FBytes = 0;
  TClock::time_point FStart = TClock::now();
  TClock::time_point FLastDraw{};
  std::size_t FShown = 0; // characters on the line now
};

} // namespace qv3
