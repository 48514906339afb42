// What every fuzz target of ours defines, for libFuzzer and for the replay program (replay_main.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qv3::fuzz {
// Inputs the target took as valid (the reader accepted them), counted so that a replay of seeds can demand that
// every seed is still valid: a seed that the reader rejects exercises nothing past the first error.
extern std::size_t AcceptedInputs;
} // namespace qv3::fuzz
