/*
 * Builds and throws the exceptions of the platform layer, and converts paths to and from UTF-8 for
 * their messages.
 */
#include "platform/Errors.h"

#include <system_error>

namespace plat {

void DatabaseError(const std::string& message) { throw TDatabaseError(message); }

void VariantError(const std::string& message) { throw TVariantError(message); }

void StreamError(const std::string& message) { throw TStreamError(message); }

void FileError(std::string_view action, const std::filesystem::path& file, int errno_value) {
  std::string message(action);
  message += " \"";
  message += PathToUtf8(file);
  message += '"';
  // Zero means that no system reason is known, and the message then ends after the quoted path.
  if (errno_value != 0) {
    // generic_category gives the strerror text without strerror's shared buffer, so threads cannot garble it.
    message += ": ";
    message += std::generic_category().message(errno_value);
  }
  throw TFileError(message, file);
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

} // namespace plat

namespace plat {

std::filesystem::path Utf8ToPath(std::string_view text) {
  // The char8_t string makes the path constructor read the bytes as UTF-8; plain char would mean
  // the native narrow encoding, which differs on Windows.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

} // namespace plat
