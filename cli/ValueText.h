// The text of a record's values as the engine's fields give it (TField::AsString), taken straight from the record
// buffer: what `qv3 dump` shows, without a dataset, a variant or a string for each value.
#pragma once

#include "platform/engine/RecordLayout.h"

#include <cstddef>
#include <string_view>

namespace qv3 {

// Room for the text of any fixed-size value; the longest, a double's, takes 24 characters.
inline constexpr std::size_t FixedTextRoom = 32;

// Writes the text of the fixed-size value of field (its kind is not Bytes or WideBytes) in record to out, which has
// room for FixedTextRoom bytes; returns the end of what it wrote. Integers and floating point values as
// std::to_chars writes them (a single in its own shortest form), currency with up to four decimals, a boolean as
// True or False, a date as yyyy-mm-dd, a time as hh:nn:ss, a date and time as both with a T between them (ISO
// 8601), each time with .zzz when there are milliseconds; the field's AsString has a space for the T. Raises
// TVariantError for a date outside the years 1 to 9999, as the field does.
char* WriteFixedValue(char* out, const plat::TFieldLayout& field, const std::byte* record);

} // namespace qv3
