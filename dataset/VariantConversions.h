// Byte-array variants: a memory buffer to a one-dimensional array of bytes from index 0, and back.
#pragma once

#include "platform/runtime/Variant.h"

#include <cstdint>

namespace qv3 {

// A new byte array, bounds 0 .. Count - 1, holding a copy of Count bytes of Buffer. Raises plat::TVariantError for
// a negative Count.
plat::TVariant BytesToVariant(const void* Buffer, std::int32_t Count);

// When Value holds an array, copies the first Count bytes of its data into Buffer, whatever its element type and
// bounds; bytes of Buffer beyond the end of a shorter array are set to zero. Anything else leaves Buffer untouched.
void VariantToBytes(void* Buffer, std::int32_t Count, const plat::TVariant& Value);

} // namespace qv3
