/*
 * Turns update results into report lines and report lines back into results. TReportWriter appends
 * what ReportLine formats. ReadReport cuts the file into lines, and TakeLine checks each one
 * through TLineCheck and enters it in the indexes of TReportContents, where a later line replaces
 * an earlier one of the same source or output, so the order of lines carries meaning. ReportLine
 * and TakeLine must agree on field names, value forms and actions, or a batch could not read its
 * own report. Refusals and failed reads or writes leave through Fail as TFileError.
 */
#include "cli/Report.h"

#include "app/UpdateSteps.h" // OutputOnDisk
#include "cli/Json.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"
#include "platform/runtime/Xxh64.h"
#include "qv3/Version.h"

#include <cerrno>
#include <cstring>
#include <optional>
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

// The error number is a parameter, so callers pass errno before the building of the text can
// change it.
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
  // A missing file is not refused here; the open below decides what that means for reading and for
  // appending.
  if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    Fail(file, "it is not a regular file");
  std::FILE* f = _wfopen(plat::SystemPath(Utf8ToPath(file)).c_str(), append ? L"ab" : L"rb");
  if (!f) {
    if (!append && errno == ENOENT) return nullptr;
    Fail(file, append ? "open" : "read", errno);
  }
  return TFilePtr(f);
#else
  // Appending opens for reading too, because TReportWriter reads the last byte through this same
  // descriptor. O_APPEND sends every write to the end of the file, wherever that is by then.
  const int flags = (append ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = ::open(file.c_str(), flags, 0666);
  if (fd < 0) {
    // Only a reader may find the file missing. With O_CREAT, ENOENT means that something else on
    // the path is missing, such as the folder, and that is an error.
    if (!append && errno == ENOENT) return nullptr;
    // A FIFO without a reader refuses a non-blocking open for writing.
    if (errno == ENXIO) Fail(file, "it is not a regular file");
    Fail(file, append ? "open" : "read", errno);
  }
  struct stat info {};
  // The check is made on the opened descriptor, not on the name, so it holds for the very file
  // that is used even if the name is given to another one meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    Fail(file, "it is not a regular file");
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK & ~O_CREAT & ~O_CLOEXEC & ~O_NOCTTY);
  // On success the stream owns the descriptor and closes it; on failure it is still ours to close,
  // after errno has been saved from that call.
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

std::string Count(std::uint64_t value) { return IntToStr(static_cast<std::int64_t>(value)); }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March here, so that a leap day is the last day of its year: January and
  // February belong to the year before.
  y -= m <= 2;
  // Integer division rounds towards zero, so negative years are shifted first to round down. Year
  // -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The months from March run in groups of five with 153 days, which the formula spreads as 31,
  // 30, 31, 30, 31. April is month 1 and starts at day (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the number of days from 0000-03-01 to
  // 1970-01-01. For 2000-03-01 this gives 5 * 146097 + 0 - 719468 = 11017.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives (146096
  // - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 counted from March are January and February, which fall in the next calendar
  // year; the next line adds that year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Refuses the report for what one of its lines holds.
class TLineCheck {
public:
  // Keeps references to the file name and the object, so both must outlive the check.
  TLineCheck(const std::string& file, std::uint64_t line, const TJsonObject& object)
      : FFile(file), FLine(line), FObject(object) {}

  [[noreturn]] void Refuse(const char* field, const std::string& what) const {
    Fail(FFile, "line " + IntToStr(static_cast<std::int64_t>(FLine)) + ": \"" + field + "\" " + what);
  }
  // A field that is null and one that is missing are the same to every caller.
  const TJsonValue* Find(const char* field) const {
    const auto found = FObject.find(field);
    if (found == FObject.end() || std::holds_alternative<std::nullptr_t>(found->second)) return nullptr;
    return &found->second;
  }
  // The pointer leads into the parsed object and is valid only as long as that is. A NUL is
  // refused because a system call would take a name to end there.
  const std::string* Text(const char* field) const {
    const TJsonValue* value = Find(field);
    if (!value) return nullptr;
    const std::string* text = std::get_if<std::string>(value);
    if (!text) Refuse(field, "is not a text");
    if (text->find('\0') != std::string::npos) Refuse(field, "holds a NUL character");
    return text;
  }
  // A whole number from 0 to limit; nullopt when null or missing.
  std::optional<std::uint64_t> Whole(const char* field, std::uint64_t limit = std::uint64_t{1} << 53) const {
    const TJsonValue* value = Find(field);
    if (!value) return std::nullopt;
    const double* number = std::get_if<double>(value);
    if (!number) Refuse(field, "is not a number");
    // The negated comparison refuses NaN as well. The range is checked before the cast, since
    // converting a double outside the integer's range is undefined. 1.5 passes the range but comes
    // back from the cast as 1 and is refused. Up to the default limit of 2^53 a double holds each
    // whole number exactly.
    if (!(*number >= 0) || *number > static_cast<double>(limit) ||
        *number != static_cast<double>(static_cast<std::uint64_t>(*number)))
      Refuse(field, "is not a whole number from 0 to " + Count(limit));
    return static_cast<std::uint64_t>(*number);
  }
  std::optional<std::uint64_t> Hash(const char* field) const {
    const std::string* text = Text(field);
    if (!text) return std::nullopt;
    std::uint64_t hash = 0;
    if (!plat::ParseXxh64Text(*text, hash)) Refuse(field, "is not 16 lower-case hexadecimal digits");
    return hash;
  }
  bool Flag(const char* field) const {
    const TJsonValue* value = Find(field);
    if (!value) return false;
    const bool* flag = std::get_if<bool>(value);
    if (!flag) Refuse(field, "is not true or false");
    return *flag;
  }

private:
  const std::string& FFile;
  std::uint64_t FLine;
  const TJsonObject& FObject;
};

// Each action that ReportLine can write has to be listed here; a report holding any other is
// refused as a whole.
bool KnownAction(const std::string& action) {
  for (const char* known :
       {NamingAction, RemovedAction, ActionName(TUpdateAction::Rebuilt), ActionName(TUpdateAction::Copied),
        ActionName(TUpdateAction::NotRecognised), ActionName(TUpdateAction::Failed)})
    if (action == known) return true;
  return false;
}

void TakeLine(const std::string& file, std::string_view line, std::uint64_t number, TReportContents& contents) {
  // The mark has to go before the test for "{", which it would fail. Dropping a trailing carriage
  // return lets a report with CRLF line ends be read, and makes its blank lines empty.
  if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (line.front() != '{' || line.find('\0') != std::string_view::npos)
    Fail(file, "line " + IntToStr(static_cast<std::int64_t>(number)) + " is not a report line");
  const std::optional<TJsonObject> object = ParseFlatJsonObject(line);
  if (!object) return; // cut short by an interrupted write
  // The pointers taken from check below lead into object, which lives until the end of this
  // function.
  const TLineCheck check(file, number, *object);
  const std::string* source = check.Text("source");
  const std::string* action = check.Text("action");
  const std::string* output = check.Text("output");
  if (!source || source->empty()) check.Refuse("source", "is missing");
  if (!action) check.Refuse("action", "is missing");
  if (!KnownAction(*action))
    check.Refuse("action", "is \"" + plat::EscapeControlBytes(*action) + "\", not one qv3 writes");

  TReportedFile entry;
  entry.Action = *action;
  entry.Line = number;
  entry.Source = *source;
  TUpdateResult& result = entry.Result;
  result.Output = output ? Utf8ToPath(*output) : std::filesystem::path();
  // The limit is the largest value of a signed 32-bit integer, so the cast cannot change the
  // number.
  result.Stream.VersionNo = static_cast<std::int32_t>(check.Whole("version", 0x7FFFFFFF).value_or(0));
  result.Stream.Records = check.Whole("records").value_or(0);
  result.BytesRead = check.Whole("bytes_read").value_or(0);
  const std::optional<std::uint64_t> written = check.Whole("bytes_written");
  result.Stream.BytesWritten = written.value_or(0);
  const std::optional<std::uint64_t> adler = check.Whole("adler32", 0xFFFFFFFF);
  const std::optional<std::uint64_t> checksum = check.Hash("xxh64");
  // Set only when the line has the field, so that OutputMatches can tell a missing Adler-32 from
  // one that is 0.
  if (adler) result.Adler32 = static_cast<std::uint32_t>(*adler);
  result.Checksum = checksum.value_or(0);
  const std::optional<std::uint64_t> sourceSize = check.Whole("source_size");
  const std::string* sourceTime = check.Text("source_mtime");
  // The stamp counts as known only when both size and time are there; one without the other is
  // dropped, not refused.
  if (sourceSize && sourceTime) {
    result.SourceStamp.Known = true;
    result.SourceStamp.Size = *sourceSize;
    if (!ParseReportTime(*sourceTime, result.SourceStamp.ModifiedNs))
      check.Refuse("source_mtime", "is not a time as qv3 writes it");
  }
  if (const std::optional<std::uint64_t> sourceHash = check.Hash("source_xxh64")) {
    result.SourceChecksum = *sourceHash;
    result.SourceHashed = true;
  }
  result.Verified = check.Flag("verified");
  // The duration takes no part in recognising an output, so an odd value is ignored here and does
  // not refuse the report.
  if (const TJsonValue* seconds = check.Find("seconds"))
    if (const double* value = std::get_if<double>(seconds); value && *value >= 0 && *value < 1e12)
      result.Seconds = *value;

  entry.Naming = *action == NamingAction;
  entry.Removed = *action == RemovedAction;
  // Done covers each line that speaks of an output on disk, naming and removal included. Such a
  // line must carry name, size and one checksum, since OutputMatches compares by these.
  const bool done = entry.Naming || entry.Removed || *action == ActionName(TUpdateAction::Rebuilt) ||
                    *action == ActionName(TUpdateAction::Copied);
  if (done) {
    if (!output || output->empty()) check.Refuse("output", "is missing from a line of an output");
    if (!written) check.Refuse("bytes_written", "is missing from a line of an output");
    if (!checksum && !adler) check.Refuse("xxh64", "is missing from a line of an output");
    result.Updated = true;
    // Naming and removed lines do not say whether the output was rebuilt or copied, so that is
    // worked out from the version: below UpdateThresholdVersion it is rebuilt, otherwise copied.
    if (*action == ActionName(TUpdateAction::Rebuilt) || *action == ActionName(TUpdateAction::Copied))
      result.Stream.Action =
          *action == ActionName(TUpdateAction::Rebuilt) ? TUpdateAction::Rebuilt : TUpdateAction::Copied;
    else
      result.Stream.Action =
          result.Stream.VersionNo < UpdateThresholdVersion ? TUpdateAction::Rebuilt : TUpdateAction::Copied;
  } else if (*action == ActionName(TUpdateAction::Failed)) {
    const std::string* error = check.Text("error");
    // Error may not stay empty, because ReportLine takes a result with an empty Error for one that
    // did not fail. The action's word stands in for a missing text.
    result.Error = error && !error->empty() ? *error : *action;
  }
  if (output) {
    // This set only grows: a name that was given up stays in it, although ByOutput drops it below.
    contents.Outputs.insert(*output);
    // A naming line that the source's next line follows with another name was given up: someone held the name, and
    // the output went to the next free number. No output of the batch stands under it.
    const auto previous = contents.Files.find(*source);
    // Has to look at the source's previous line before the end of this function replaces it.
    if (previous != contents.Files.end() && previous->second.Naming) {
      const std::string given = plat::PathToUtf8(previous->second.Result.Output);
      // Suppose a source has a naming line for Pump-1.qv3 and its next line names Pump-2.qv3: the
      // entry for Pump-1.qv3 goes. It stays when a later line has given that name an outcome, or
      // when its checksum differs, as the entry is then not the one this source announced.
      const auto named = contents.ByOutput.find(given);
      if (given != *output && named != contents.ByOutput.end() && named->second.Naming &&
          named->second.Result.Checksum == previous->second.Result.Checksum)
        contents.ByOutput.erase(named);
    }
    // Stores a copy, and must come before the move into Files below, which empties entry.
    if (done) contents.ByOutput[*output] = entry;
  }
  contents.Files[*source] = std::move(entry);
}

} // namespace

std::string ReportTime(std::int64_t ns) {
  // Division rounds towards zero, so a time before 1970 leaves negative remainders, which are
  // borrowed from the next larger unit. For -1 ns the fraction becomes 999999999 and the seconds
  // -1, then the day becomes -1 with 86399 seconds in it: 1969-12-31T23:59:59.999999999Z.
  std::int64_t seconds = ns / 1000000000, fraction = ns % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  std::int64_t days = seconds / 86400, within = seconds % 86400;
  if (within < 0) {
    within += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ", static_cast<long long>(year),
                month, day, static_cast<long long>(within / 3600), static_cast<long long>(within / 60 % 60),
                static_cast<long long>(within % 60), static_cast<long long>(fraction));
  return buffer;
}

bool ParseReportTime(std::string_view text, std::int64_t& ns) noexcept {
  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ
  static constexpr std::string_view Form = "0000-00-00T00:00:00.000000000Z";
  if (text.size() != Form.size()) return false;
  // A "0" in Form stands for any digit, and every other character must match exactly. The number
  // lambda relies on this and checks nothing itself.
  for (std::size_t i = 0; i < Form.size(); ++i)
    if (Form[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != Form[i]) return false;
  const auto number = [&](std::size_t at, std::size_t digits) {
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::int64_t year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const std::int64_t hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Signed 64-bit nanoseconds reach from 1677 into 2262, so only the whole years between are taken
  // and the multiplication below cannot overflow.
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return false;
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  // A day past the end of its month moves into the next one: February 30 of 2027 comes back as
  // March 2, and 2 is not 30. On every false return ns is left as it was.
  CivilFromDays(days, y, m, d);
  if (d != day) return false; // the 31st of a shorter month
  ns = ((days * 86400 + hour * 3600 + minute * 60 + second) * 1000000000) + number(20, 9);
  return true;
}

std::string ReportLine(const std::filesystem::path& source, const TUpdateResult& r, const char* lineAction) {
  const bool failed = !r.Error.empty();
  // An error wins over Updated: a failed result gets neither output, records nor checksum, even if
  // it had been updated by then.
  const bool written = !failed && r.Updated;
  std::string line = "{\"source\": " + JsonQuote(PathToUtf8(source));
  line += ", \"output\": " + (written ? Quoted(PathToUtf8(r.Output)) : std::string("null"));
  // A given action replaces only the word, not the values. A naming or removed line therefore
  // needs a result with Updated set and no error; otherwise its output is null and TakeLine
  // refuses the report.
  const std::string action = lineAction ? lineAction : ActionName(failed ? TUpdateAction::Failed : r.Stream.Action);
  line += ", \"action\": \"" + action + "\"";
  // Depends on Updated alone, so a failed file still shows its version when that flag is set.
  line += ", \"version\": " + (r.Updated ? IntToStr(r.Stream.VersionNo) : std::string("null"));
  line += ", \"records\": " + (written ? Count(r.Stream.Records) : std::string("null"));
  line += ", \"bytes_read\": " + Count(r.BytesRead);
  line += ", \"bytes_written\": " + Count(r.Stream.BytesWritten);
  line += ", \"xxh64\": " + (written ? "\"" + plat::Xxh64Text(r.Checksum) + "\"" : std::string("null"));
  // Size, time and checksum of the source are written together or not at all, so a line never
  // describes half of what was read.
  const bool stamped = r.SourceStamp.Known && r.SourceHashed;
  line += ", \"source_size\": " + (stamped ? Count(r.SourceStamp.Size) : std::string("null"));
  line += ", \"source_mtime\": " + (stamped ? "\"" + ReportTime(r.SourceStamp.ModifiedNs) + "\"" : std::string("null"));
  line += ", \"source_xxh64\": " + (stamped ? "\"" + plat::Xxh64Text(r.SourceChecksum) + "\"" : std::string("null"));
  line += ", \"verified\": " + std::string(r.Verified ? "true" : "false");
  line += ", \"tool\": \"qv3 " + std::string(QV3_VERSION) + "\"";
  line += ", \"seconds\": " + Seconds(r.Seconds);
  line += ", \"error\": " + (failed ? JsonQuote(r.Error) : std::string("null"));
  return line + "}";
}

TReportContents ReadReport(const std::string& file) {
  TReportContents contents;
  const TFilePtr in = OpenReport(file, false);
  if (!in) return contents;
  std::vector<char> buffer(std::size_t{1} << 16);
  // Keeps the start of a line that runs over the end of a block until the next block brings the
  // rest.
  std::string line;
  std::uint64_t number = 1;
  for (;;) {
    const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (read == 0) break;
    std::string_view rest(buffer.data(), read);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      line.append(rest.substr(0, end));
      // Tested after each piece, so a file without line ends is refused early and line never grows
      // by more than one block past the limit.
      if (line.size() > MaxReportLine)
        Fail(file, "line " + IntToStr(static_cast<std::int64_t>(number)) + " is longer than " +
                       IntToStr(static_cast<std::int64_t>(MaxReportLine)) + " bytes");
      if (end == std::string_view::npos) break;
      TakeLine(file, line, number++, contents);
      line.clear();
      rest.remove_prefix(end + 1);
    }
  }
  // fread returns 0 both at the end and on an error, and only this test tells them apart.
  if (std::ferror(in.get())) Fail(file, "read", errno);
  // Takes a last line that has no line end. After a proper line end the text is empty and TakeLine
  // passes over it.
  TakeLine(file, line, number, contents);
  return contents;
}

bool OutputMatches(const TUpdateResult& result) {
  if (result.Output.empty()) return false;
  // TakeLine leaves Checksum at 0 when a line has no XXH64, so 0 counts as missing here. A line
  // with both checksums is compared by its XXH64.
  if (result.Adler32 && !result.Checksum) // a line of an earlier version
    return OutputOnDisk(result.Output, result.Stream.BytesWritten, *result.Adler32, true);
  return OutputOnDisk(result.Output, result.Stream.BytesWritten, result.Checksum);
}

void AppendSyncedReportLine(const std::string& file, const std::string& line) {
  // Every call opens, syncs and closes the report anew, so nothing is left in a buffer between
  // calls.
  TReportWriter writer(file);
  writer.Append(line, true);
}

TReportWriter::TReportWriter(const std::string& file) : FName(file) {
  // The pointer is handed over by release because the two closers are different types. It is not
  // null: when appending, OpenReport throws instead of returning nullptr.
  FFile.reset(OpenReport(file, true).release());
#ifdef _WIN32
  FDescriptor = _fileno(FFile.get());
#else
  FDescriptor = ::fileno(FFile.get());
#endif
  bool needsLineEnd = false;
#ifndef _WIN32
  {
    // The report's name must be on disk before any output it names: a syncing of its lines keeps the lines, not
    // the name of a file just created.
    const std::filesystem::path folder = Utf8ToPath(file).parent_path();
    // A bare file name such as run.jsonl has an empty parent path, which means the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail(file, "sync the folder of", errno);
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // fsync gives EINVAL for a file that does not support syncing, and this is let pass, as Sync
    // does too.
    if (synced != 0 && synced != EINVAL) Fail(file, "sync the folder of", synced);
  }
  struct stat info {};
  if (::fstat(::fileno(FFile.get()), &info) == 0 && info.st_size > 0) {
    char last = '\n';
    // pread leaves the file position alone. When it reads nothing, no line end is added.
    needsLineEnd = ::pread(::fileno(FFile.get()), &last, 1, info.st_size - 1) == 1 && last != '\n';
  }
#else
  std::error_code error;
  const auto size = std::filesystem::file_size(Utf8ToPath(file), error);
  if (!error && size > 0) {
    // A stream opened with "ab" cannot be read from, so the last byte is fetched through a second
    // one.
    const TFilePtr in = OpenReport(file, false);
    needsLineEnd = in && _fseeki64(in.get(), -1, SEEK_END) == 0 && std::fgetc(in.get()) != '\n';
  }
#endif
  // Writes a bare line end. The cut line then stands alone, and TakeLine skips it because it does
  // not parse.
  if (needsLineEnd) Append("", false);
}

void TReportWriter::Append(const std::string& line, bool sync, bool flush) {
  const std::string text = line + "\n";
  if (std::fwrite(text.data(), 1, text.size(), FFile.get()) != text.size()) Fail(FName, "write", errno);
  // Syncing reaches only what the system already has, so the stream's own buffer must be emptied
  // first, even when flush is false.
  if (flush || sync) Flush();
  if (sync) Sync();
}

void TReportWriter::WriteNaming(const std::filesystem::path& source, const TUpdateResult& result, bool sync) {
  // Without sync the line is not flushed either. A caller that gathers several naming lines has to
  // call Flush and then Sync before it names any of their outputs.
  Append(ReportLine(source, result, NamingAction), sync, sync);
}

void TReportWriter::Sync() {
#ifdef _WIN32
  const int synced = _commit(FDescriptor);
#else
  // Uses only the stored descriptor and not the stream, which another thread may be writing to.
  const int synced = ::fdatasync(FDescriptor);
#endif
  if (synced != 0 && errno != EINVAL) Fail(FName, "write", errno);
}

void TReportWriter::Write(const std::filesystem::path& source, const TUpdateResult& result, bool flush) {
  // Not synced: if a power loss takes this line, the naming line synced before it still tells of
  // the output.
  Append(ReportLine(source, result), false, flush);
}

void TReportWriter::Flush() {
  // The closer ignores the result of fclose, so a caller that held lines back has to call this
  // before the writer goes, or a failure to write them passes unseen.
  if (std::fflush(FFile.get()) != 0) Fail(FName, "write", errno);
}

} // namespace qv3
