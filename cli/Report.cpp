#include "cli/Report.h"

#include "app/UpdateSteps.h" // OutputOnDisk
#include "cli/Json.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv3 {

namespace {

using plat::IntToStr;
using plat::PathToUtf8;
using plat::TFileError;
using plat::Utf8ToPath;

[[noreturn]] void Fail(const std::string& file, const std::string& what) {
  throw TFileError("Cannot use \"" + file + "\" as a report: " + what, Utf8ToPath(file));
}

[[noreturn]] void Fail(const std::string& file, const char* action, int error) {
  Fail(file, std::string("cannot ") + action + " it: " + std::generic_category().message(error));
}

struct TCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using TFilePtr = std::unique_ptr<std::FILE, TCloser>;

// Opens file without waiting on it (a FIFO would block an ordinary open), and only when it is a regular file.
// nullptr when it does not exist and may not be created.
TFilePtr OpenReport(const std::string& file, bool append) {
#ifdef _WIN32
  std::error_code error;
  const auto status = std::filesystem::status(Utf8ToPath(file), error);
  if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    Fail(file, "it is not a regular file");
  std::FILE* f = _wfopen(Utf8ToPath(file).c_str(), append ? L"ab" : L"rb");
  if (!f) {
    if (!append && errno == ENOENT) return nullptr;
    Fail(file, append ? "open" : "read", errno);
  }
  return TFilePtr(f);
#else
  const int flags = (append ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = ::open(file.c_str(), flags, 0666);
  if (fd < 0) {
    if (!append && errno == ENOENT) return nullptr;
    // A FIFO without a reader refuses a non-blocking open for writing.
    if (errno == ENXIO) Fail(file, "it is not a regular file");
    Fail(file, append ? "open" : "read", errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    Fail(file, "it is not a regular file");
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK & ~O_CREAT & ~O_CLOEXEC & ~O_NOCTTY);
  std::FILE* f = ::fdopen(fd, append ? "ab" : "rb");
  if (!f) {
    const int error = errno;
    ::close(fd);
    Fail(file, "open", error);
  }
  return TFilePtr(f);
#endif
}

std::string Seconds(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

std::string Quoted(const std::string& text) { return text.empty() ? std::string("null") : JsonQuote(text); }

const std::string* Text(const TJsonObject& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : std::get_if<std::string>(&found->second);
}

double Number(const TJsonObject& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return 0;
  const double* value = std::get_if<double>(&found->second);
  return value ? *value : 0;
}

void TakeLine(const std::string& file, std::string_view line, std::uint64_t number, TReportContents& contents) {
  if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (line.front() != '{' || line.find('\0') != std::string_view::npos)
    Fail(file, "line " + IntToStr(static_cast<std::int64_t>(number)) + " is not a report line");
  const std::optional<TJsonObject> object = ParseFlatJsonObject(line);
  if (!object) return; // cut short by an interrupted write
  const std::string* source = Text(*object, "source");
  const std::string* action = Text(*object, "action");
  const std::string* output = Text(*object, "output");
  if (output) contents.Outputs.insert(*output);
  if (!source || !action) return;
  TReportedFile& entry = contents.Files[*source];
  entry = TReportedFile();
  TUpdateResult& result = entry.Result;
  result.Output = output ? Utf8ToPath(*output) : std::filesystem::path();
  result.Stream.VersionNo = static_cast<std::int32_t>(Number(*object, "version"));
  result.Stream.Records = static_cast<std::uint64_t>(Number(*object, "records"));
  result.BytesRead = static_cast<std::uint64_t>(Number(*object, "bytes_read"));
  result.Stream.BytesWritten = static_cast<std::uint64_t>(Number(*object, "bytes_written"));
  result.Adler32 = static_cast<std::uint32_t>(Number(*object, "adler32"));
  result.Seconds = Number(*object, "seconds");
  entry.Naming = *action == NamingAction;
  if (entry.Naming) {
    result.Updated = true;
    result.Stream.Action =
        result.Stream.VersionNo < UpdateThresholdVersion ? TUpdateAction::Rebuilt : TUpdateAction::Copied;
  } else if (*action == ActionName(TUpdateAction::Failed)) {
    const std::string* error = Text(*object, "error");
    result.Error = error && !error->empty() ? *error : *action;
  } else if (*action != ActionName(TUpdateAction::NotRecognised)) {
    // Rebuilt, copied, or an outcome of a later version: done.
    result.Updated = true;
    result.Stream.Action =
        *action == ActionName(TUpdateAction::Rebuilt) ? TUpdateAction::Rebuilt : TUpdateAction::Copied;
  }
}

} // namespace

std::string ReportLine(const std::filesystem::path& source, const TUpdateResult& r, bool naming) {
  const bool failed = !r.Error.empty();
  const bool written = !failed && r.Updated;
  std::string line = "{\"source\": " + JsonQuote(PathToUtf8(source));
  line += ", \"output\": " + (written ? Quoted(PathToUtf8(r.Output)) : std::string("null"));
  const std::string action = naming ? NamingAction : ActionName(failed ? TUpdateAction::Failed : r.Stream.Action);
  line += ", \"action\": \"" + action + "\"";
  line += ", \"version\": " + (r.Updated ? IntToStr(r.Stream.VersionNo) : std::string("null"));
  line += ", \"records\": " + (written ? IntToStr(static_cast<std::int64_t>(r.Stream.Records)) : std::string("null"));
  line += ", \"bytes_read\": " + IntToStr(static_cast<std::int64_t>(r.BytesRead));
  line += ", \"bytes_written\": " + IntToStr(static_cast<std::int64_t>(r.Stream.BytesWritten));
  line += ", \"adler32\": " + (written ? IntToStr(r.Adler32) : std::string("null"));
  line += ", \"seconds\": " + Seconds(r.Seconds);
  line += ", \"error\": " + (failed ? JsonQuote(r.Error) : std::string("null"));
  return line + "}";
}

TReportContents ReadReport(const std::string& file) {
  TReportContents contents;
  const TFilePtr in = OpenReport(file, false);
  if (!in) return contents;
  std::vector<char> buffer(std::size_t{1} << 16);
  std::string line;
  std::uint64_t number = 1;
  for (;;) {
    const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (read == 0) break;
    std::string_view rest(buffer.data(), read);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      line.append(rest.substr(0, end));
      if (line.size() > MaxReportLine)
        Fail(file, "line " + IntToStr(static_cast<std::int64_t>(number)) + " is longer than " +
                       IntToStr(static_cast<std::int64_t>(MaxReportLine)) + " bytes");
      if (end == std::string_view::npos) break;
      TakeLine(file, line, number++, contents);
      line.clear();
      rest.remove_prefix(end + 1);
    }
  }
  if (std::ferror(in.get())) Fail(file, "read", errno);
  TakeLine(file, line, number, contents);
  return contents;
}

bool OutputMatches(const TUpdateResult& result) {
  return !result.Output.empty() && OutputOnDisk(result.Output, result.Stream.BytesWritten, result.Adler32);
}

TReportWriter::TReportWriter(const std::string& file) : FName(file) {
  FFile.reset(OpenReport(file, true).release());
  bool needsLineEnd = false;
#ifndef _WIN32
  {
    // The report's name must be on disk before any output it names: a syncing of its lines keeps the lines, not
    // the name of a file just created.
    const std::filesystem::path folder = Utf8ToPath(file).parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail(file, "sync the folder of", errno);
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced != 0 && synced != EINVAL) Fail(file, "sync the folder of", synced);
  }
  struct stat info {};
  if (::fstat(::fileno(FFile.get()), &info) == 0 && info.st_size > 0) {
    char last = '\n';
    needsLineEnd = ::pread(::fileno(FFile.get()), &last, 1, info.st_size - 1) == 1 && last != '\n';
  }
#else
  std::error_code error;
  const auto size = std::filesystem::file_size(Utf8ToPath(file), error);
  if (!error && size > 0) {
    const TFilePtr in = OpenReport(file, false);
    needsLineEnd = in && _fseeki64(in.get(), -1, SEEK_END) == 0 && std::fgetc(in.get()) != '\n';
  }
#endif
  if (needsLineEnd) Append("", false);
}

void TReportWriter::Append(const std::string& line, bool sync) {
  const std::string text = line + "\n";
  if (std::fwrite(text.data(), 1, text.size(), FFile.get()) != text.size() || std::fflush(FFile.get()) != 0)
    Fail(FName, "write", errno);
  if (!sync) return;
#ifdef _WIN32
  const int synced = _commit(_fileno(FFile.get()));
#else
  const int synced = ::fdatasync(::fileno(FFile.get()));
#endif
  if (synced != 0 && errno != EINVAL) Fail(FName, "write", errno);
}

void TReportWriter::WriteNaming(const std::filesystem::path& source, const TUpdateResult& result) {
  Append(ReportLine(source, result, true), true);
}

void TReportWriter::Write(const std::filesystem::path& source, const TUpdateResult& result) {
  Append(ReportLine(source, result), false);
}

} // namespace qv3
