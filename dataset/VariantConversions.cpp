/*
 * Copies raw memory into and out of variant arrays with memcpy, reaching the elements through a
 * scoped lock object.
 */
#include "dataset/VariantConversions.h"

#include "platform/runtime/Errors.h"

#include <algorithm>
#include <cstring>

namespace qv3 {

plat::TVariant BytesToVariant(const void* Buffer, std::int32_t Count) {
  if (Count < 0) plat::VariantError("Cannot make a byte array of " + std::to_string(Count) + " elements");
  // A Count of 0 gives bounds 0 .. -1, an empty array; the copy is then skipped, so Buffer may be
  // null.
  plat::TVariant result = plat::VarArrayCreate(0, Count - 1, plat::varByte);
  plat::TVarArrayLock lock(result);
  if (Count > 0) std::memcpy(lock.Data(), Buffer, static_cast<std::size_t>(Count));
  return result;
}

void VariantToBytes(void* Buffer, std::int32_t Count, const plat::TVariant& Value) {
  if (!plat::VarIsArray(Value) || Count <= 0) return;
  plat::TConstVarArrayLock lock(Value);
  const std::size_t wanted = static_cast<std::size_t>(Count);
  // With Count 8 and a lock size of 5, 5 bytes are copied and the last 3 zeroed.
  const std::size_t available = std::min(wanted, lock.Size());
  if (available) std::memcpy(Buffer, lock.Data(), available);
  if (available < wanted) std::memset(static_cast<char*>(Buffer) + available, 0, wanted - available);
}

} // namespace qv3
