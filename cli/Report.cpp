#include "cli/Report.h"

#include "cli/Json.h"
#include "platform/Errors.h"
#include "platform/SysUtils.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace qv3 {

namespace {

using plat::IntToStr;
using plat::TFileError;
using plat::Utf8ToPath;

std::FILE* OpenFile(const std::string& file, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return _wfopen(Utf8ToPath(file).c_str(), wideMode.c_str());
#else
  return std::fopen(file.c_str(), mode);
#endif
}

[[noreturn]] void Fail(const std::string& file, const char* what, int error) {
  throw TFileError("Cannot " + std::string(what) + " the report \"" + file +
                       "\": " + std::generic_category().message(error),
                   Utf8ToPath(file));
}

std::optional<TUpdateAction> ActionFromName(const std::string& name) {
  for (const TUpdateAction action :
       {TUpdateAction::Rebuilt, TUpdateAction::Copied, TUpdateAction::NotRecognised, TUpdateAction::Failed})
    if (name == ActionName(action)) return action;
  return std::nullopt;
}

std::string Seconds(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

} // namespace

std::string ReportLine(const TReportEntry& entry) {
  const TUpdateResult& r = entry.Result;
  const bool failed = !entry.Error.empty();
  const bool written = !failed && r.Updated;
  std::string line = "{\"source\": " + JsonQuote(entry.Source);
  line += ", \"output\": " + (written ? JsonQuote(r.Output) : std::string("null"));
  line += ", \"action\": \"" + std::string(ActionName(failed ? TUpdateAction::Failed : r.Action)) + "\"";
  line += ", \"version\": " + (r.Updated ? IntToStr(r.VersionNo) : std::string("null"));
  line += ", \"records\": " + (written ? IntToStr(r.Records) : std::string("null"));
  line += ", \"bytes_read\": " + IntToStr(static_cast<std::int64_t>(r.BytesRead));
  line += ", \"bytes_written\": " + IntToStr(static_cast<std::int64_t>(r.BytesWritten));
  line += ", \"seconds\": " + Seconds(entry.Seconds);
  line += ", \"error\": " + (failed ? JsonQuote(entry.Error) : std::string("null"));
  return line + "}";
}

TReportContents ReadReport(const std::string& file) {
  TReportContents contents;
  std::error_code error;
  if (!std::filesystem::exists(Utf8ToPath(file), error)) return contents;
  std::ifstream in(Utf8ToPath(file), std::ios::binary);
  if (!in) Fail(file, "read", errno);
  std::string line;
  while (std::getline(in, line)) {
    const std::optional<TJsonObject> object = ParseFlatJsonObject(line);
    if (!object) continue;
    const auto output = object->find("output");
    if (output != object->end())
      if (const auto* outputText = std::get_if<std::string>(&output->second)) contents.Outputs.insert(*outputText);
    const auto source = object->find("source");
    const auto action = object->find("action");
    if (source == object->end() || action == object->end()) continue;
    const auto* sourceText = std::get_if<std::string>(&source->second);
    const auto* actionText = std::get_if<std::string>(&action->second);
    if (!sourceText || !actionText) continue;
    if (const std::optional<TUpdateAction> known = ActionFromName(*actionText))
      contents.Actions.insert_or_assign(*sourceText, *known);
  }
  if (in.bad()) Fail(file, "read", errno);
  return contents;
}

TReportWriter::TReportWriter(const std::string& file) : FName(file) {
  bool needsLineEnd = false;
  {
    std::ifstream in(Utf8ToPath(file), std::ios::binary | std::ios::ate);
    if (in && in.tellg() > 0) {
      in.seekg(-1, std::ios::end);
      needsLineEnd = in.get() != '\n';
    }
  }
  FFile.reset(OpenFile(file, "ab"));
  if (!FFile) Fail(file, "open", errno);
  if (needsLineEnd && (std::fputc('\n', FFile.get()) == EOF || std::fflush(FFile.get()) != 0))
    Fail(file, "write", errno);
}

void TReportWriter::Write(const TReportEntry& entry) {
  const std::string line = ReportLine(entry) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), FFile.get()) != line.size() || std::fflush(FFile.get()) != 0)
    Fail(FName, "write", errno);
}

} // namespace qv3
