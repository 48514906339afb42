// What `qv3 info` and `qv3 dump` share: reading a data file, or standard input, through a packet sink.
#pragma once

#include "platform/io/Classes.h"

#include <string>
#include <string_view>

namespace plat {
class TPacketSink;
}

namespace qv3 {

// Standard input as a stream, in binary mode, so that line ends and NUL bytes arrive as they are. A failed read
// raises TFileError with the action given ("Cannot read", ...).
class TStdInStream final : public plat::TStream {
public:
  explicit TStdInStream(const char* readAction = "Cannot read");
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void*, std::size_t) override { return 0; }
  std::int64_t Seek(std::int64_t, plat::TSeekOrigin) override;

private:
  const char* FReadAction;
};

// The packet of FILE, or of standard input for "-"; compressed or not. Needs no seeking and keeps nothing but
// what the sink keeps, so that memory does not grow with the file. Returns whether the file is compressed.
bool ReadDataFile(const std::string& file, plat::TPacketSink& sink);

// bytes as lower-case hexadecimal digits, two for each byte.
std::string Hex(std::string_view bytes);
// The same, appended to out.
void AppendHex(std::string& out, std::string_view bytes);
// The same, written to out, which has room for twice the bytes; returns the end of what it wrote.
char* WriteHex(char* out, std::string_view bytes);

} // namespace qv3
