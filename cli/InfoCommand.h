// `qv3 info`: a data file's header, field definitions, record count and parameters.
#pragma once

#include <iosfwd>
#include <string>

namespace qv3 {

// Writes what `qv3 info` shows of FILE ("-": standard input) to out. Raises what reading the file raises.
void Info(const std::string& file, std::ostream& out);

} // namespace qv3
