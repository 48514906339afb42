// The steps of one file's update that do not depend on how the source is read: where the output goes, how its
// bytes are counted while written, and how it is checked after writing.
#pragma once

#include "app/Update.h"
#include "platform/io/Classes.h"
#include "platform/runtime/Xxh64.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

namespace qv3 {

// Creates folder and the folders above it when missing; raises TFileError naming it when that fails. Nothing for
// an empty folder (outputs beside their sources).
void PrepareOutputFolder(const std::filesystem::path& folder);

// Passes writes on to another stream, counting them and keeping their XXH64: what the report names an output by
// and what VerifyOutput compares the file on disk with. Reads and seeks (but asking for the position) raise
// TStreamError.
class TChecksumWriter : public plat::TStream {
public:
  // stop, when set, is asked before each write: true stops the update, and the write raises TUpdateStopped.
  explicit TChecksumWriter(plat::TStream& target, const std::function<bool()>* stop = nullptr);
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, plat::TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FBytes); }
  void Checkpoint() override { FTarget.Checkpoint(); }

  std::uint64_t Bytes() const noexcept { return FBytes; }
  std::uint64_t Checksum() const noexcept { return FHash.Digest(); }

private:
  plat::TStream& FTarget;
  const std::function<bool()>* FStop;
  std::uint64_t FBytes = 0;
  plat::TXxh64 FHash;
};

// The XXH64 and the Adler-32 of the bytes of a file, and how many there are; nullopt when it cannot be read.
struct TFileChecksums {
  std::uint64_t Bytes = 0;
  std::uint64_t Xxh64 = 0;
  std::uint32_t Adler32 = 1;
};
std::optional<TFileChecksums> FileChecksums(const std::filesystem::path& file, bool adler32 = false) noexcept;

// True when a regular file of the given size and checksum is under path: an output as it was written. With
// adler32 (a report written before outputs had their XXH64), checksum is the file's Adler-32.
bool OutputOnDisk(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t checksum,
                  bool adler32 = false) noexcept;

// Raised by a verified update when the output read back differs from what was written.
class TVerifyError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Reads the output of an update (result.Output) back from disk through the packet reader and compares it with what
// was written: size, XXH64 of all bytes, record count, and the digest of the values read back with that of the
// values the update wrote. On a mismatch, or when the packet reader refuses the file, removes the output and raises
// TVerifyError naming it and what differs. Sets result.Verified when all matches.
// REQUIRES: the update was asked for its digest (TUpdateOptions::Verify).
void VerifyOutput(TUpdateResult& result);

} // namespace qv3
