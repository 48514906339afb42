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

// text with each control byte (below 0x20, and 0x7F) written as \xNN: a message then shows whole on a terminal,
// cannot move its cursor, and is never cut short at a zero byte taken from a name in a file.
std::string EscapeControlBytes(std::string_view text);

class TPlatformError : public std::runtime_error {
public:
  explicit TPlatformError(const std::string& message) : std::runtime_error(EscapeControlBytes(message)) {}
  explicit TPlatformError(const char* message) : TPlatformError(std::string(message)) {}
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

// Raised when a file that must be new already exists under the name asked for.
class TFileExistsError : public TFileError {
public:
  using TFileError::TFileError;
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
// Raises TFileError "<action> "<file>": <reason>".
[[noreturn]] void FileError(std::string_view action, const std::filesystem::path& file, std::string_view reason);
// Raises TFileExistsError "Cannot create file "<file>": it already exists".
[[noreturn]] void FileExistsError(const std::filesystem::path& file);
// Raises TDataPacketError ""<source>" is not a valid <expected>: <problem> at <offsetKind> <offset>".
[[noreturn]] void DataPacketError(std::string_view source, std::string_view expected, std::string_view problem,
                                  std::uint64_t offset, std::string_view offsetKind = "byte offset");
// Raises TDataPacketError ""<source>" <complaint>" with offset 0, for input refused as a whole rather than at a
// place in it.
[[noreturn]] void DataPacketError(std::string_view source, std::string_view complaint);
// Raises TMemoryLimitError ""<source>" <complaint>".
[[noreturn]] void MemoryLimitError(std::string_view source, std::string_view complaint);

// A path as UTF-8 text, and back.
std::string PathToUtf8(const std::filesystem::path& path);
std::filesystem::path Utf8ToPath(std::string_view text);

} // namespace plat
