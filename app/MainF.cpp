#include "app/MainF.h"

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

} // namespace

std::string MakeUniqueFileName(const std::string& base, std::int32_t first) {
  return Candidate(base, FreeNumber(base, first));
}

std::string UpdatedLine(const std::string& source, const std::string& output) {
  return "\"" + source + "\" updated to \"" + output + "\"";
}

std::string NotRecognisedLine(const std::string& source) { return "Unable to update \"" + source + "\""; }

void TUpdateBatch::Run(TFileChooser& chooser) {
  if (!chooser.Execute()) return;
  Run(chooser.Files());
}

void TUpdateBatch::Run(const std::vector<std::string>& files) {
  for (const std::string& file : files) UpdateFile(file);
}

TUpdateResult TUpdateBatch::UpdateFile(const std::string& path) {
  const auto dataset = std::make_unique<TQVClientDataSet>(FOwner);
  std::int32_t versionNo = 0;
  TUpdateResult result;
  plat::RefuseSpecialFile(plat::Utf8ToPath(path)); // a pipe or a device: an error, as an unreadable file is
  if (!dataset->LoadFromFileEx(plat::Utf8ToPath(path), versionNo, false, UpdateThresholdVersion)) {
    FMemo.Add(NotRecognisedLine(path));
    return result;
  }
  const std::string base = plat::ChangeFileExt(path, "");
  for (std::int64_t n = FreeNumber(base, 1);; n = FreeNumber(base, n + 1)) {
    const std::string output = Candidate(base, n);
    try {
      dataset->SaveToFile(plat::Utf8ToPath(output), plat::TDataPacketFormat::dfBinary, plat::TPublishMode::CreateNew);
    } catch (const plat::TFileExistsError&) {
      continue; // someone took the name after the test: take the next free one
    }
    result.Updated = true;
    result.Output = output;
    break;
  }
  FMemo.Add(UpdatedLine(path, result.Output));
  return result;
}

} // namespace qv3
