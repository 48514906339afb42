// The update tool's update of one data file, streamed: the output is written while the source is read, one
// record at a time, so that memory does not grow with the file. It writes byte for byte what the library's
// in-memory path writes: TQVClientDataSet::LoadFromFileEx with the threshold, then SaveToFile.
#pragma once

#include "dataset/QVHeaderU.h" // THeaderCheck
#include "platform/io/Classes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace qv3 {

enum class TUpdateAction {
  NotRecognised, // no valid header: nothing was written
  Rebuilt,       // the header's version is below the threshold: rebuilt record by record
  Copied,        // the data as it is (deleted records after the others, as a saved dataset has them)
  Failed,        // never a result of the update itself, which raises its errors: for callers that go on and report
};

struct TStreamUpdateResult {
  TUpdateAction Action = TUpdateAction::NotRecognised;
  std::int32_t VersionNo = 0;                  // the header's version; 0 without a header
  THeaderCheck Header = THeaderCheck::Missing; // what "QV" held: why a file is NotRecognised
  std::uint64_t Records = 0;                   // records written
  std::uint64_t PacketBytesRead = 0;           // bytes of the source's data packet (inflated, for a compressed source)
  std::uint64_t BytesWritten = 0;
  std::uint64_t Digest = 0; // of what was written (plat::TPacketDigest), when asked for
  // StreamUpdateFile only: the XXH64 of the source file's bytes, all of them to its end, and how many there were.
  std::uint64_t SourceChecksum = 0;
  std::uint64_t SourceBytes = 0;
};

// Gives the stream the output goes to. Called at most once, when the source has proved to carry a valid header,
// before the first byte is written.
using TOpenOutput = std::function<plat::TStream&()>;

// Reads the data packet in source (sourceName names it in messages) and writes the updated packet to the stream
// openOutput gives, as record after record arrives. Raises what the in-memory path raises for the same input
// (TDataPacketError for a damaged packet, TDatabaseError for a record the rebuild refuses, ...): the output then
// holds a part only and must be thrown away, as it must when nothing raises but the result is NotRecognised.
// Keeps no state between calls: any number may run at once in different threads.
TStreamUpdateResult StreamUpdate(plat::TStream& source, std::string_view sourceName, std::int32_t updateForVersionNo,
                                 const TOpenOutput& openOutput);

// Where a packet can be read from its start as often as needed. Open gives the packet's stream from its first byte
// (for a compressed source, the inflater over a fresh read); the stream a former Open gave is no longer used.
class TPacketOrigin {
public:
  virtual ~TPacketOrigin() = default;
  virtual plat::TStream& Open() = 0;
};

// The same for a source that can be read again: read once, or twice when a parameter that came in pieces (a
// large one) went by before the header showed that the file is to be written; what is kept never grows with a
// value. StreamUpdate on a stream reads it again by seeking back, and raises TStreamError if it cannot.
// With digest, the result carries the digest of the definitions, parameters and records written, computed from
// the values handed to the writer (plat::DigestPacket of the output must give the same).
TStreamUpdateResult StreamUpdate(TPacketOrigin& source, std::string_view sourceName, std::int32_t updateForVersionNo,
                                 const TOpenOutput& openOutput, bool digest = false);

// The same for a file. With allowCompressed, a file that begins with a zlib header is inflated first, as
// LoadFromFileEx does with IsCompressed; otherwise every file is read as a plain data packet. Raises TFileError
// when the file cannot be opened or read. The file's bytes are hashed as they are read, once each however often
// the packet is read, and the bytes after the packet with them.
TStreamUpdateResult StreamUpdateFile(const std::filesystem::path& source, std::int32_t updateForVersionNo,
                                     const TOpenOutput& openOutput, bool allowCompressed = false, bool digest = false);

} // namespace qv3
