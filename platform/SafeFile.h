// Writing a file so that it appears whole or not at all.
//
// The bytes go to a temporary file in the target's folder; Commit flushes it to disk and only then puts it under
// the target's name. Until then the target is untouched, and a stream destroyed without Commit removes its
// temporary file, so a failed save leaves neither a half-written target nor litter.
#pragma once

#include "platform/Classes.h"
#include "platform/Errors.h"

#include <cstdio>
#include <filesystem>

namespace plat {

enum class TPublishMode {
  ReplaceExisting, // an existing target is replaced in one step and its permissions are kept
  CreateNew,       // an existing target is never replaced: Commit raises TFileExistsError instead
};

class TSafeFileStream : public TStream {
public:
  // Creates the temporary file. Raises TFileError naming target when its folder cannot take it.
  explicit TSafeFileStream(const std::filesystem::path& target);
  ~TSafeFileStream() override;
  TSafeFileStream(const TSafeFileStream&) = delete;
  TSafeFileStream& operator=(const TSafeFileStream&) = delete;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return FWritten; }

  // Flushes, syncs and closes the temporary file and gives it the target's name.
  void Commit(TPublishMode mode = TPublishMode::ReplaceExisting);
  const std::filesystem::path& Target() const noexcept { return FTarget; }

private:
  void Fail(const char* action, int error);
  std::filesystem::path FTarget;
  std::filesystem::path FTemporary;
  std::FILE* FFile = nullptr;
  std::unique_ptr<char[]> FBuffer;
  std::int64_t FWritten = 0;
  bool FCommitted = false;
};

} // namespace plat
