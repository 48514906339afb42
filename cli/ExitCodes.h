// Exit statuses of qv3.
#pragma once

namespace qv3 {

// Exit statuses of `qv3 update`.
inline constexpr int ExitAllUpdated = 0;
inline constexpr int ExitSomeNotRecognised = 1;
inline constexpr int ExitError = 2;

} // namespace qv3
