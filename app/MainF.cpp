#include "app/MainF.h"

#include "app/UpdateSteps.h"
#include "dataset/QVClientDataSetU.h"
#include "platform/Errors.h"
#include "platform/SafeFile.h"
#include "platform/SysUtils.h"

#include <memory>

namespace qv3 {

namespace {

std::string Candidate(const std::string& base, std::int64_t n) { return base + "-" + plat::IntToStr(n) + ".qv3"; }

// The number MakeUniqueFileName would choose.
std::int64_t FreeNumber(const std::string& base, std::int64_t first) {
  std::int64_t n = first;
  while (plat::FileExists(plat::Utf8ToPath(Candidate(base, n)))) ++n;
  return n;
}

TUpdateAction ActionFor(std::int32_t versionNo) {
  return versionNo < UpdateThresholdVersion ? TUpdateAction::Rebuilt : TUpdateAction::Copied;
}

} // namespace

std::string MakeUniqueFileName(const std::string& base, std::int32_t first) {
  return Candidate(base, FreeNumber(base, first));
}

std::string UpdatedLine(const std::string& source, const std::string& output) {
  return "\"" + source + "\" updated to \"" + output + "\"";
}

std::string NotRecognisedLine(const std::string& source) { return "Unable to update \"" + source + "\""; }

const char* ActionName(TUpdateAction action) noexcept {
  switch (action) {
  case TUpdateAction::Rebuilt:
    return "rebuilt";
  case TUpdateAction::Copied:
    return "copied";
  case TUpdateAction::NotRecognised:
    return "not-recognised";
  case TUpdateAction::Failed:
    break;
  }
  return "failed";
}

std::string StatusLine(const std::string& source, const TUpdateResult& result, bool dryRun) {
  if (!result.Updated) return NotRecognisedLine(source);
  if (!dryRun) return UpdatedLine(source, result.Output);
  const std::string version = plat::IntToStr(result.VersionNo);
  if (result.Action == TUpdateAction::Rebuilt)
    return "\"" + source + "\" would be rebuilt from version " + version + " to \"" + result.Output + "\"";
  return "\"" + source + "\" would be copied unchanged (version " + version + ") to \"" + result.Output + "\"";
}

void TUpdateBatch::Run(TFileChooser& chooser) {
  if (!chooser.Execute()) return;
  Run(chooser.Files());
}

void TUpdateBatch::Run(const std::vector<std::string>& files) {
  for (const std::string& file : files) UpdateFile(file);
}

TUpdateResult UpdateDataFile(const std::string& path, const TUpdateOptions& options, plat::TComponent* owner) {
  const auto dataset = std::make_unique<TQVClientDataSet>(owner);
  std::int32_t versionNo = 0;
  TUpdateResult result;
  plat::RefuseSpecialFile(plat::Utf8ToPath(path)); // a pipe or a device: an error, as an unreadable file is
  result.BytesRead = SourceSize(path);
  if (!dataset->LoadFromFileEx(plat::Utf8ToPath(path), versionNo, options.CompressedSources, UpdateThresholdVersion))
    return result;
  result.Updated = true;
  result.Action = ActionFor(versionNo);
  result.VersionNo = versionNo;
  result.Records = dataset->RecordCount();
  const std::string base = OutputBase(path, options.OutputFolder);
  if (options.DryRun) {
    result.Output = MakeUniqueFileName(base, 1);
    return result;
  }
  PrepareOutputFolder(options.OutputFolder);
  const TWrittenOutput written = WriteOutputExclusively(*dataset, base, options.Verify);
  if (options.Verify) {
    if (options.AfterWrite) options.AfterWrite(written.Path);
    VerifyOutput(written);
  }
  result.Output = written.Path;
  result.BytesWritten = written.Bytes;
  return result;
}

TUpdateResult TUpdateBatch::UpdateFile(const std::string& path, const TUpdateOptions& options) {
  const TUpdateResult result = UpdateDataFile(path, options, FOwner);
  FMemo.Add(StatusLine(path, result, options.DryRun));
  return result;
}

} // namespace qv3
