// Exit statuses of qv3.
#pragma once

namespace qv3 {

// Exit statuses of `qv3 update`.
inline constexpr int ExitAllUpdated = 0;
inline constexpr int ExitSomeNotRecognised = 1;
inline constexpr int ExitError = 2;
// A batch over folders or lists stopped before its end, with its summary and the command that goes on: by
// --stop-after (as timeout(1) ends), by SIGINT (Ctrl+C; on Windows also Ctrl+Break) or SIGTERM (128 + signal).
inline constexpr int ExitTimeUp = 124;
inline constexpr int ExitInterrupted = 130;
inline constexpr int ExitTerminated = 143;

} // namespace qv3
