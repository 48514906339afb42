/*
 * Builds the texts of the platform's exceptions and throws them, so that a caller raises an error
 * with one call that does not return. Two private helpers put the name of a file or source in
 * quotes and join it to the complaint; the throwing functions choose the exception type and attach
 * the file or offset where it takes one. File names pass through PathToUtf8 on their way into a
 * message.
 */
#include "platform/runtime/Errors.h"

#include "platform/runtime/Utf.h"

#include <system_error>

namespace plat {

void DatabaseError(const std::string& message) { throw TDatabaseError(message); }

void VariantError(const std::string& message) { throw TVariantError(message); }

void StreamError(const std::string& message) { throw TStreamError(message); }

namespace {
std::string FileMessage(std::string_view action, const std::filesystem::path& file, std::string_view reason) {
  std::string message(action);
  message += " \"";
  message += PathToUtf8(file);
  message += '"';
  if (!reason.empty()) {
    message += ": ";
    message += reason;
  }
  return message;
}

std::string SourceMessage(std::string_view source, std::string_view complaint) {
  std::string message = "\"";
  message += source;
  message += "\" ";
  message += complaint;
  return message;
}
} // namespace

// With errno_value 0 the reason stays empty and the message ends at the name: Cannot open "a.db",
// without a colon.
void FileError(std::string_view action, const std::filesystem::path& file, int errno_value) {
  // generic_category gives the strerror text without strerror's shared buffer, so threads cannot garble it.
  FileError(action, file, errno_value != 0 ? std::generic_category().message(errno_value) : std::string());
}

void FileError(std::string_view action, const std::filesystem::path& file, std::string_view reason) {
  throw TFileError(FileMessage(action, file, reason), file);
}

void FileExistsError(const std::filesystem::path& file) {
  throw TFileExistsError(FileMessage("Cannot create file", file, "it already exists"), file);
}

// For source a.dat, expected data packet, problem bad length, offset 12 and offsetKind byte, the
// text is: "a.dat" is not a valid data packet: bad length at byte 12.
void DataPacketError(std::string_view source, std::string_view expected, std::string_view problem, std::uint64_t offset,
                     std::string_view offsetKind) {
  std::string message = "\"";
  message += source;
  message += "\" is not a valid ";
  message += expected;
  message += ": ";
  message += problem;
  message += " at ";
  message += offsetKind;
  message += ' ';
  message += std::to_string(offset);
  throw TDataPacketError(message, offset);
}

// No position is given here, so the exception carries offset 0 and the message mentions none.
void DataPacketError(std::string_view source, std::string_view complaint) {
  throw TDataPacketError(SourceMessage(source, complaint), 0);
}

void MemoryLimitError(std::string_view source, std::string_view complaint) {
  throw TMemoryLimitError(SourceMessage(source, complaint));
}

std::string EscapeControlBytes(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the test below;
    // unsigned, it passes through unchanged, while a line feed becomes \x0a.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out += c;
      continue;
    }
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// On Windows both directions take the conversion of every other wide text, so that a name's UTF-8 is the same
// whichever way it came (a dialog's wide name, a command line's) and a lone surrogate survives the trip.
std::string PathToUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
  // wchar_t is 16 bits on Windows, so the view reads the path's own storage without a copy.
  const std::wstring& wide = path.native();
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
#else
  return path.native();
#endif
}

} // namespace plat

namespace plat {

std::filesystem::path Utf8ToPath(std::string_view text) {
#ifdef _WIN32
  const std::u16string wide = Utf8ToUtf16(text);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
#else
  // The bytes are taken as they are, so PathToUtf8 returns the same ones even when they are not
  // valid UTF-8.
  return std::filesystem::path(std::string(text));
#endif
}

} // namespace plat
