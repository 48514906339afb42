/*
 * Hashes an output while it is written, makes its folder, and checks the finished file by reading
 * it back. The writer and the reader each pass bytes on to or from another stream while keeping a
 * count and a running XXH64, so no second pass is needed for the sums. VerifyOutput runs on a
 * named, closed output and compares what it reads with the figures the write left in
 * TUpdateResult. A difference deletes the output and throws.
 */
#include "app/UpdateSteps.h"

#include "platform/io/SafeFile.h"
#include "platform/packet/PacketDigest.h"
#include "platform/packet/PacketFormat.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace qv3 {

namespace {

using namespace plat;

// Passes reads on from another stream, counting them and keeping their XXH64.
class TChecksumReader : public TStream {
public:
  explicit TChecksumReader(TStream& source) : FSource(source) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t read = FSource.Read(buffer, count);
    // Only the bytes actually delivered count: a request for 65536 that yields 100 hashes 100 and
    // adds 100.
    FHash.Update(buffer, read);
    FBytes += read;
    return read;
  }
  std::size_t Write(const void*, std::size_t) override { StreamError("The output is only read back"); }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    // Only the question "where am I?" is answered; a real move would hash bytes twice or out of
    // order.
    if (!(offset == 0 && origin == TSeekOrigin::soCurrent))
      StreamError("The output is read back in one pass and cannot seek");
    return static_cast<std::int64_t>(FBytes);
  }
  std::int64_t Size() override { return FSource.Size(); }

  // Reads what the packet reader left, so that bytes after the packet count as well.
  void ReadToEnd() {
    std::vector<char> buffer(1 << 16);
    while (Read(buffer.data(), buffer.size()) > 0) {
    }
  }
  std::uint64_t Bytes() const noexcept { return FBytes; }
  std::uint64_t Checksum() const noexcept { return FHash.Digest(); }

private:
  // Not owned; it must outlive this reader.
  TStream& FSource;
  std::uint64_t FBytes = 0;
  TXxh64 FHash;
};

[[noreturn]] void Mismatch(const std::filesystem::path& output, const std::string& what) {
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  throw TVerifyError("Verification of \"" + PathToUtf8(output) + "\" failed: " + what + "; the output was removed");
}

} // namespace

TChecksumWriter::TChecksumWriter(TStream& target, const std::function<bool()>* stop) : FTarget(target), FStop(stop) {}

std::size_t TChecksumWriter::Read(void*, std::size_t) { StreamError("The output cannot be read while written"); }

std::size_t TChecksumWriter::Write(const void* buffer, std::size_t count) {
  // Asked before the block is passed on, so a stop leaves this block unwritten. A null FStop is
  // never asked; PrepareUpdate passes null for an empty function, which would throw when called.
  if (FStop && (*FStop)()) throw TUpdateStopped();
  const std::size_t written = FTarget.Write(buffer, count);
  FHash.Update(buffer, written);
  FBytes += written;
  return written;
}

std::optional<TFileChecksums> FileChecksums(const std::filesystem::path& file, bool adler32) noexcept {
  try {
    TFileStream in(file, TFileMode::fmOpenRead);
    std::vector<char> buffer(std::size_t{1} << 16);
    TFileChecksums sums;
    TXxh64 hash;
    for (std::size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0; sums.Bytes += n) {
      hash.Update(buffer.data(), n);
      // The running value is fed back in, so the blocks give one sum over the whole file.
      if (adler32) sums.Adler32 = plat::BytesAdler32(sums.Adler32, buffer.data(), n);
    }
    sums.Xxh64 = hash.Digest();
    return sums;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool OutputOnDisk(const std::filesystem::path& file, std::uint64_t bytes, std::uint64_t checksum,
                  bool adler32) noexcept {
  std::error_code error;
  // The size test spares reading a file that cannot match. The error is tested last because a
  // failed file_size returns the largest value, which could equal bytes.
  if (!std::filesystem::is_regular_file(file, error) || std::filesystem::file_size(file, error) != bytes || error)
    return false;
  const std::optional<TFileChecksums> sums = FileChecksums(file, adler32);
  // The length is compared again because the file may have changed between the size query and the
  // read.
  return sums && sums->Bytes == bytes && (adler32 ? sums->Adler32 : sums->Xxh64) == checksum;
}

std::int64_t TChecksumWriter::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (!(offset == 0 && origin == TSeekOrigin::soCurrent))
    StreamError("The output is written in one pass and cannot seek");
  return static_cast<std::int64_t>(FBytes);
}

void PrepareOutputFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
#ifdef _WIN32
  plat::CreateFolders(folder, error); // past MAX_PATH too
#else
  std::filesystem::create_directories(folder, error);
#endif
  if (error) FileError("Cannot create the output folder", folder, error.message());
}

void VerifyOutput(TUpdateResult& result) {
  const std::filesystem::path& output = result.Output;
  std::int64_t records = 0;
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;
  std::uint64_t digest = 0;
  try {
    TFileStream file(output, TFileMode::fmOpenRead);
    TChecksumReader checked(file);
    const TPacketDigestResult read = DigestPacket(checked, PathToUtf8(output));
    records = static_cast<std::int64_t>(read.Records);
    digest = read.Digest;
    // Must precede Bytes and Checksum: if the packet ends at 1000 and 24 stray bytes follow,
    // stopping there would report 1000 instead of 1024.
    checked.ReadToEnd();
    bytes = checked.Bytes();
    checksum = checked.Checksum();
  } catch (const std::exception& e) {
    // The file stream is already closed here by unwinding, so Windows can delete the file.
    Mismatch(output, std::string("it cannot be read back: ") + e.what());
  }
  const std::uint64_t written = result.Stream.BytesWritten;
  if (bytes != written)
    Mismatch(output, IntToStr(static_cast<std::int64_t>(bytes)) + " bytes on disk, " +
                         IntToStr(static_cast<std::int64_t>(written)) + " written");
  if (checksum != result.Checksum)
    Mismatch(output, "the XXH64 of the bytes on disk differs from that of the bytes written");
  const auto recordsWritten = static_cast<std::int64_t>(result.Stream.Records);
  if (records != recordsWritten)
    Mismatch(output, IntToStr(records) + " records read back, " + IntToStr(recordsWritten) + " written");
  // Equal checksums show that the disk holds the bytes written; this shows that they also decode
  // to the intended values.
  if (digest != result.Stream.Digest) Mismatch(output, "the values read back differ from the values written");
  result.Verified = true;
}

} // namespace qv3
