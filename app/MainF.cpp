#include "app/MainF.h"

#include "dataset/QVStreamUpdate.h"
#include "platform/Errors.h"
#include "platform/SafeFile.h"
#include "platform/SysUtils.h"

#include <filesystem>
#include <optional>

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
  const std::vector<std::string> files = chooser.Files();
  for (const std::string& file : files) UpdateFile(file);
}

TUpdateResult TUpdateBatch::UpdateFile(const std::string& path) {
  const std::filesystem::path source = plat::Utf8ToPath(path);
  TUpdateResult result;
  if (!plat::FileExists(source)) {
    FMemo.Add(NotRecognisedLine(path));
    return result;
  }
  const std::string base = plat::ChangeFileExt(path, "");
  // The output is written while the source is read and gets its name only when both are complete. Should the name
  // be taken meanwhile, the update runs again for the next free one.
  for (std::int64_t n = FreeNumber(base, 1);; n = FreeNumber(base, n + 1)) {
    const std::string output = Candidate(base, n);
    std::optional<plat::TSafeFileStream> file;
    const TStreamUpdateResult update = StreamUpdateFile(
        source, UpdateThresholdVersion, [&]() -> plat::TStream& { return file.emplace(plat::Utf8ToPath(output)); });
    if (update.Action == TUpdateAction::NotRecognised) {
      FMemo.Add(NotRecognisedLine(path));
      return result;
    }
    try {
      file->Commit(plat::TPublishMode::CreateNew);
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
