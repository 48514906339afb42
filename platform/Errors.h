// Exceptions raised by the platform layer.
//
// One family, rooted in TPlatformError, so that a caller can catch everything the layer raises in one place while
// tests can tell the kinds apart. Every message names what failed and where: the file, the field, the byte offset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plat {

class TPlatformError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Dataset misuse and refusals: closed dataset, field not found, no fields defined, value not accepted, record
// refused on Post, wrong state.
class TDatabaseError : public TPlatformError {
public:
  using TPlatformError::TPlatformError;
};

// A file that cannot be opened, created, read or written.
class TFileError : public TPlatformError {
public:
  TFileError(const std::string& message, std::filesystem::path file)
      : TPlatformError(message), FFileName(std::move(file)) {}
  const std::filesystem::path& FileName() const noexcept { return FFileName; }

private:
  std::filesystem::path FFileName;
};

// Input that is not a valid data packet: truncated, corrupt, foreign or of an unknown layout.
class TDataPacketError : public TPlatformError {
public:
  TDataPacketError(const std::string& message, std::uint64_t offset) : TPlatformError(message), FOffset(offset) {}
  std::uint64_t Offset() const noexcept { return FOffset; }

private:
  std::uint64_t FOffset;
};

// Data that would take more memory than the engine may use for it (see LoadMemoryLimit).
class TMemoryLimitError : public TPlatformError {
public:
  using TPlatformError::TPlatformError;
};

// A variant that cannot be converted to the type asked for, or an array operation out of order.
class TVariantError : public TPlatformError {
public:
  using TPlatformError::TPlatformError;
};

// A stream read past its end or a write that did not complete.
class TStreamError : public TPlatformError {
public:
  using TPlatformError::TPlatformError;
};

// Funnels: every error of the layer is built here, so that the wording stays consistent.
[[noreturn]] void DatabaseError(const std::string& message);
[[noreturn]] void VariantError(const std::string& message);
[[noreturn]] void StreamError(const std::string& message);
// Raises TFileError "<action> "<file>": <reason>", where reason comes from errno_value when nonzero.
[[noreturn]] void FileError(std::string_view action, const std::filesystem::path& file, int errno_value);

// A path as UTF-8 text, and back.
std::string PathToUtf8(const std::filesystem::path& path);
std::filesystem::path Utf8ToPath(std::string_view text);

} // namespace plat
