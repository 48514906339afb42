/*
 * Feeds a data file or standard input to the caller's sink, and turns bytes into hex text. Both
 * inputs take one path: a stream, a packet source over it, then the packet reader with the sink.
 * Hex builds on AppendHex, which makes the room that WriteHex needs.
 */
#include "cli/DataFileInput.h"

#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/packet/PacketReader.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv3 {

using namespace plat;

TStdInStream::TStdInStream(const char* readAction) : FReadAction(readAction) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
}

std::size_t TStdInStream::Read(void* buffer, std::size_t count) {
  const std::size_t got = std::fread(buffer, 1, count, stdin);
  // A short count alone is the end of input and is returned as it is; only stdin's error flag
  // makes it a failure.
  if (got < count && std::ferror(stdin)) FileError(FReadAction, "standard input", errno);
  return got;
}

std::int64_t TStdInStream::Seek(std::int64_t, TSeekOrigin) { StreamError("Standard input cannot seek"); }

bool ReadDataFile(const std::string& file, TPacketSink& sink) {
  if (file == "-") {
    TStdInStream in;
    TPacketSource packet(in, "standard input", true);
    ReadPacket(packet.Stream(), "standard input", sink);
    return packet.Compressed();
  }
  TFileStream in(Utf8ToPath(file), TFileMode::fmOpenRead);
  TPacketSource packet(in, file, true);
  ReadPacket(packet.Stream(), file, sink);
  return packet.Compressed();
}

char* WriteHex(char* out, std::string_view bytes) {
  // The two digits of each byte value, one after the other.
  static constexpr std::array<char, 512> Digits = [] {
    std::array<char, 512> digits{};
    for (unsigned b = 0; b < 256; ++b) {
      digits[2 * b] = "0123456789abcdef"[b >> 4];
      digits[2 * b + 1] = "0123456789abcdef"[b & 15];
    }
    return digits;
  }();
  for (const char c : bytes) {
    // Byte 0x2F is 47, so its digits "2f" stand at 94 and 95. Without the cast, bytes from 0x80 on
    // would give a wrong index where char is signed.
    std::memcpy(out, &Digits[2 * static_cast<unsigned char>(c)], 2);
    out += 2;
  }
  return out;
}

void AppendHex(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // May move out's text, so bytes must not point into out.
  out.resize(at + bytes.size() * 2);
  WriteHex(out.data() + at, bytes);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

} // namespace qv3
