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

#ifdef _WIN32
constexpr std::string_view Separators = "\\/:";
constexpr char Separator = '\\';
#else
constexpr std::string_view Separators = "/";
constexpr char Separator = '/';
#endif

// Passes reads on from another stream, counting them and keeping their Adler-32.
class TChecksumReader : public TStream {
public:
  explicit TChecksumReader(TStream& source) : FSource(source) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t read = FSource.Read(buffer, count);
    FAdler32 = plat::BytesAdler32(FAdler32, buffer, read);
    FBytes += read;
    return read;
  }
  std::size_t Write(const void*, std::size_t) override { throw TStreamError("The output is only read back"); }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    if (!(offset == 0 && origin == TSeekOrigin::soCurrent))
      throw TStreamError("The output is read back in one pass and cannot seek");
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
  std::uint32_t Adler32() const noexcept { return FAdler32; }

private:
  TStream& FSource;
  std::uint64_t FBytes = 0;
  std::uint32_t FAdler32 = 1;
};

[[noreturn]] void Mismatch(const TWrittenOutput& output, const std::string& what) {
  std::error_code ignored;
  std::filesystem::remove(Utf8ToPath(output.Path), ignored);
  throw TVerifyError("Verification of \"" + output.Path + "\" failed: " + what + "; the output was removed");
}

} // namespace

TChecksumWriter::TChecksumWriter(TStream& target) : FTarget(target) {}

std::size_t TChecksumWriter::Read(void*, std::size_t) { throw TStreamError("The output cannot be read while written"); }

std::size_t TChecksumWriter::Write(const void* buffer, std::size_t count) {
  const std::size_t written = FTarget.Write(buffer, count);
  FAdler32 = plat::BytesAdler32(FAdler32, buffer, written);
  FBytes += written;
  return written;
}

bool OutputOnDisk(const std::string& path, std::uint64_t bytes, std::uint32_t adler32) noexcept {
  try {
    std::error_code error;
    const std::filesystem::path file = Utf8ToPath(path);
    if (!std::filesystem::is_regular_file(file, error) || std::filesystem::file_size(file, error) != bytes || error)
      return false;
    TFileStream in(file, TFileMode::fmOpenRead);
    std::vector<char> buffer(std::size_t{1} << 16);
    std::uint32_t adler = 1;
    std::uint64_t read = 0;
    for (std::size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0; read += n)
      adler = plat::BytesAdler32(adler, buffer.data(), n);
    return read == bytes && adler == adler32;
  } catch (const std::exception&) {
    return false;
  }
}

std::int64_t TChecksumWriter::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (!(offset == 0 && origin == TSeekOrigin::soCurrent))
    throw TStreamError("The output is written in one pass and cannot seek");
  return static_cast<std::int64_t>(FBytes);
}

std::string OutputBase(const std::string& source, const std::string& outputFolder) {
  if (outputFolder.empty()) return ChangeFileExt(source, "");
  const std::size_t slash = source.find_last_of(Separators);
  const std::string name = ChangeFileExt(slash == std::string::npos ? source : source.substr(slash + 1), "");
  if (Separators.find(outputFolder.back()) != std::string_view::npos) return outputFolder + name;
  return outputFolder + Separator + name;
}

void PrepareOutputFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(Utf8ToPath(folder), error);
  if (error)
    throw TFileError("Cannot create the output folder \"" + folder + "\": " + error.message(), Utf8ToPath(folder));
}

std::uint64_t SourceSize(const std::string& path) noexcept {
  std::error_code error;
  const auto size = std::filesystem::file_size(Utf8ToPath(path), error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

void VerifyOutput(const TWrittenOutput& output) {
  std::int64_t records = 0;
  std::uint64_t bytes = 0;
  std::uint32_t adler = 1;
  std::uint64_t digest = 0;
  try {
    TFileStream file(Utf8ToPath(output.Path), TFileMode::fmOpenRead);
    TChecksumReader checked(file);
    const TPacketDigestResult read = DigestPacket(checked, output.Path);
    records = static_cast<std::int64_t>(read.Records);
    digest = read.Digest;
    checked.ReadToEnd();
    bytes = checked.Bytes();
    adler = checked.Adler32();
  } catch (const std::exception& e) {
    Mismatch(output, std::string("it cannot be read back: ") + e.what());
  }
  if (bytes != output.Bytes)
    Mismatch(output, IntToStr(static_cast<std::int64_t>(bytes)) + " bytes on disk, " +
                         IntToStr(static_cast<std::int64_t>(output.Bytes)) + " written");
  if (adler != output.Adler32)
    Mismatch(output, "the Adler-32 of the bytes on disk differs from that of the bytes written");
  if (records != output.Records)
    Mismatch(output, IntToStr(records) + " records read back, " + IntToStr(output.Records) + " written");
  if (output.Digest && digest != *output.Digest)
    Mismatch(output, "the values read back differ from the values written");
}

} // namespace qv3
