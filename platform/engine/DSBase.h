// The engine interface of a client dataset's data, with intrusive reference counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/runtime/InterfacePtr.h"

namespace plat {

using DBResult = std::int32_t;
inline constexpr DBResult DBERR_NONE = 0;
inline constexpr DBResult DBERR_NOSUCHPARAM = 0x2A01; // no optional parameter under that number

// Properties of the engine's data, as the properties query fills them in.
#pragma pack(push, 1)
struct TDSProps {
  char Name[261];                  // the dataset's name, zero-terminated single-byte text
  std::int32_t FieldCount;         // top-level fields
  std::int32_t RecordSize;         // bytes of one record buffer
  std::int32_t BookmarkSize;       // bytes of a bookmark
  std::int32_t ReadOnly;           // 0 or 1
  std::int32_t IndexCount;         // indexes kept by the engine
  std::int32_t OptionalParamCount; // dataset-level optional parameters
  std::int32_t RecordCount;        // visible records, clamped to INT32_MAX
  std::int32_t ChangeCount;        // logged changes, clamped to INT32_MAX
  std::uint8_t Reserved[32];
};
#pragma pack(pop)
static_assert(sizeof(TDSProps) == 325, "the properties record is 325 bytes");
static_assert(offsetof(TDSProps, OptionalParamCount) == 281, "the parameter count sits at offset 281");

class IDSBase {
public:
  virtual std::uint32_t AddRef() noexcept = 0;
  virtual std::uint32_t Release() noexcept = 0;

  // The number-th dataset-level optional parameter (number counts from 1; fieldNo 0 is the dataset level, the
  // only level this engine keeps). On DBERR_NONE *name points at the parameter's zero-terminated name, *type at
  // its variant type, *length at its payload length in bytes and *value at the engine's copy of the value; all
  // stay valid while the data lives and the parameter is not replaced. Any other result leaves them unset.
  virtual DBResult GetOptParameter(std::uint32_t number, std::uint32_t fieldNo, const char** name, std::uint32_t* type,
                                   std::uint32_t* length, const void** value) = 0;
  // Fills props. Always DBERR_NONE.
  virtual DBResult GetProps(TDSProps& props) = 0;

protected:
  ~IDSBase() = default;
};

} // namespace plat
