// What `qv3 info` and `qv3 dump` share: reading a data file, or standard input, through a packet sink.
#pragma once

#include <string>
#include <string_view>

namespace plat {
class TPacketSink;
}

namespace qv3 {

// The packet of FILE, or of standard input for "-"; compressed or not. Needs no seeking and keeps nothing but
// what the sink keeps, so that memory does not grow with the file.
void ReadDataFile(const std::string& file, plat::TPacketSink& sink);

// bytes as lower-case hexadecimal digits, two for each byte.
std::string Hex(std::string_view bytes);

} // namespace qv3
