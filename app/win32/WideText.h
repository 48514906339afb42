// Between the UTF-8 strings of the batch and the UTF-16 strings of the Windows API. Text that is not valid on one
// side still makes the trip and back unchanged, as the platform's conversions promise.
#pragma once

#include "platform/runtime/Variant.h"

#include <string>
#include <string_view>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Windows API's wide text is UTF-16");

inline std::wstring Widen(std::string_view text) {
  const std::u16string wide = plat::Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string Narrow(std::wstring_view text) {
  return plat::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
