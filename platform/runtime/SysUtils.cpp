#include "platform/runtime/SysUtils.h"

#include "platform/runtime/Errors.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace plat {

namespace {

constexpr std::int64_t MillisecondsPerDay = 86'400'000;
// Day numbers counted from 1970-01-01, which is OLE day 25569.
constexpr std::int64_t OleDayOfUnixEpoch = 25'569;
// OLE day numbers of 0001-01-01 and 9999-12-31.
constexpr std::int64_t FirstOleDay = -693'593;
constexpr std::int64_t LastOleDay = 2'958'465;

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int DaysOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : DaysOfMonth[month - 1];
}

// Proleptic Gregorian day arithmetic in the era form: exact integer steps, no tables, no time zone.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + static_cast<std::int64_t>(dayOfEra) - 719'468;
}

void CivilFromDays(std::int64_t days, int& year, int& month, int& day) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2));
}

bool IsFolderSeparator(char c, TPathStyle style) {
  if (style == TPathStyle::Windows) return c == '\\' || c == '/' || c == ':';
  return c == '/';
}

} // namespace

#ifdef _WIN32

std::wstring SystemPath(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  // Already in the system's own form (\\?\, \\.\): as it is.
  if (given.size() >= 4 && given[0] == L'\\' && given[1] == L'\\' && (given[2] == L'?' || given[2] == L'.') &&
      given[3] == L'\\')
    return given;
  // The full form: the current folder's path before a relative one, "." and ".." taken out, '/' made '\\'.
  std::wstring full(std::max<std::size_t>(given.size() + 1, MAX_PATH), L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return given; // the call that takes it says what is wrong
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.assign(length, L'\0'); // length counts the terminating zero when the buffer is short
  }
  if (full.size() < MAX_PATH - 12) return given;
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::vector<TFolderEntry> ListFolder(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  std::vector<TFolderEntry> entries;
  std::wstring pattern = SystemPath(folder);
  // "C:" is the drive's current folder: "C:*" lists it; "C:\\*" would list the drive's root.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    error.assign(static_cast<int>(GetLastError()), std::system_category());
    return entries;
  }
  struct TCloser {
    HANDLE Search;
    ~TCloser() { FindClose(Search); }
  } closer{search};
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = found.dwFileAttributes;
    entries.push_back({std::filesystem::path(name),
                       (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)});
  } while (FindNextFileW(search, &found));
  if (const DWORD last = GetLastError(); last != ERROR_NO_MORE_FILES) {
    error.assign(static_cast<int>(last), std::system_category());
    entries.clear();
  }
  return entries;
}

void CreateFolders(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  // The missing folders, from the deepest up to the first that exists.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path level = folder; !level.empty(); level = level.parent_path()) {
    const DWORD attributes = GetFileAttributesW(SystemPath(level).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) error = std::make_error_code(std::errc::not_a_directory);
      break;
    }
    missing.push_back(level);
    if (level.parent_path() == level) break; // a root that is not there
  }
  if (error) return;
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (CreateDirectoryW(SystemPath(*level).c_str(), nullptr)) continue;
    const DWORD failure = GetLastError();
    if (failure == ERROR_ALREADY_EXISTS) continue; // made meanwhile by someone else
    error.assign(static_cast<int>(failure), std::system_category());
    return;
  }
}

bool FileExists(const std::filesystem::path& path) noexcept {
  // Opened without any access, links followed: what the name leads to, if anything.
  try {
    const HANDLE handle =
        CreateFileW(SystemPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool file = GetFileInformationByHandle(handle, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(handle);
    return file;
  } catch (...) {
    return false;
  }
}

#else

bool FileExists(const std::filesystem::path& path) noexcept {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::is_regular_file(status);
}

#endif

void EnsureStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
#ifdef _WIN32
    if (_get_osfhandle(fd) != -1) continue;
    const int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
#else
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken: fd itself, as those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
#endif
  }
}

std::string ChangeFileExt(std::string_view path, std::string_view extension, TPathStyle style) {
  std::size_t end = path.size();
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (IsFolderSeparator(c, style)) break;
    if (c == '.') {
      end = i - 1;
      break;
    }
  }
  std::string result(path.substr(0, end));
  result.append(extension);
  return result;
}

std::string IntToStr(std::int64_t value) { return ToChars(value); }

bool SameText(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerCaseAscii(a[i]) != LowerCaseAscii(b[i])) return false;
  return true;
}

std::string LowerCaseAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = LowerCaseAscii(c);
  return result;
}

double Now() {
  using namespace std::chrono;
  const auto sinceEpoch = floor<milliseconds>(system_clock::now().time_since_epoch());
  const auto seconds = floor<std::chrono::seconds>(sinceEpoch);
  const std::time_t time = seconds.count();
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &time);
#else
  localtime_r(&time, &local);
#endif
  // A time zone with leap seconds can report second 60, which an OLE date cannot hold.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second,
                        static_cast<int>((sinceEpoch - seconds).count()));
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    VariantError("Invalid date: year " + IntToStr(year) + ", month " + IntToStr(month) + ", day " + IntToStr(day));
  }
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999) {
    VariantError("Invalid time: hour " + IntToStr(hour) + ", minute " + IntToStr(minute) + ", second " +
                 IntToStr(second) + ", millisecond " + IntToStr(millisecond));
  }
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + OleDayOfUnixEpoch;
  const std::int64_t milliseconds = ((hour * 60 + minute) * 60 + second) * std::int64_t{1000} + millisecond;
  const double time = static_cast<double>(milliseconds) / MillisecondsPerDay;
  // Before day 0 the day counts down but the time of day still counts up, so it moves away from zero.
  return days < 0 ? static_cast<double>(days) - time : static_cast<double>(days) + time;
}

bool IsValidOleDate(double oleDate) noexcept {
  if (!(oleDate > static_cast<double>(FirstOleDay - 1) && oleDate < static_cast<double>(LastOleDay + 1))) return false;
  // Only a time on the last day can round up to a day past it.
  if (oleDate < static_cast<double>(LastOleDay)) return true;
  const double wholeDays = std::trunc(oleDate);
  const auto days = static_cast<std::int64_t>(wholeDays);
  const auto milliseconds = std::llround(std::fabs(oleDate - wholeDays) * MillisecondsPerDay);
  return days + (milliseconds == MillisecondsPerDay ? 1 : 0) <= LastOleDay;
}

TDateTimeParts DecodeDateTime(double oleDate) {
  // Checked before any integer conversion, which would be undefined for a value this far out.
  if (!(oleDate > static_cast<double>(FirstOleDay - 1) && oleDate < static_cast<double>(LastOleDay + 1))) {
    char text[96];
    std::snprintf(text, sizeof text, "Date value %.17g is outside the years 1 to 9999", oleDate);
    VariantError(text);
  }
  const double wholeDays = std::trunc(oleDate);
  auto days = static_cast<std::int64_t>(wholeDays);
  // The subtraction is exact and the product is off by far less than a millisecond, so every value that
  // EncodeDateTime gives comes back to its own millisecond.
  auto milliseconds = std::llround(std::fabs(oleDate - wholeDays) * MillisecondsPerDay);
  if (milliseconds == MillisecondsPerDay) {
    // Rounded up to midnight: the next calendar day, which is one more in either direction of counting.
    ++days;
    milliseconds = 0;
  }
  if (days > LastOleDay) VariantError("Date value rounds to a time after 9999-12-31");
  TDateTimeParts parts{};
  CivilFromDays(days - OleDayOfUnixEpoch, parts.Year, parts.Month, parts.Day);
  parts.Millisecond = static_cast<int>(milliseconds % 1000);
  milliseconds /= 1000;
  parts.Second = static_cast<int>(milliseconds % 60);
  milliseconds /= 60;
  parts.Minute = static_cast<int>(milliseconds % 60);
  parts.Hour = static_cast<int>(milliseconds / 60);
  return parts;
}

std::string DateTimeToIsoString(double oleDate) {
  const TDateTimeParts parts = DecodeDateTime(oleDate);
  // "YYYY-MM-DD hh:mm:ss" and ".mmm" when there are milliseconds; every part is in range, so fixed widths hold.
  char text[23];
  const auto put = [&text](std::size_t at, int value, std::size_t width) {
    for (std::size_t k = width; k-- > 0; value /= 10) text[at + k] = static_cast<char>('0' + value % 10);
  };
  put(0, parts.Year, 4);
  text[4] = '-';
  put(5, parts.Month, 2);
  text[7] = '-';
  put(8, parts.Day, 2);
  text[10] = ' ';
  put(11, parts.Hour, 2);
  text[13] = ':';
  put(14, parts.Minute, 2);
  text[16] = ':';
  put(17, parts.Second, 2);
  if (parts.Millisecond == 0) return std::string(text, 19);
  text[19] = '.';
  put(20, parts.Millisecond, 3);
  return std::string(text, sizeof text);
}

} // namespace plat
