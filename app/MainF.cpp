#include "app/MainF.h"

#include "app/Walk.h"
#include "platform/runtime/Errors.h"

namespace qv3 {

void TUpdateBatch::Run(const std::vector<std::filesystem::path>& files, TFolders folders) {
  // A walked folder is walked as `qv3 update -r` walks it, each data file below it handled as a chosen file is: a
  // new number every time.
  TWalkOptions walk;
  walk.Recursive = folders == TFolders::Walked;
  walk.AlwaysNew = true;
  for (const TSource& source : CollectSources(files, walk).Sources) {
    if (!source.Error.empty()) throw plat::TFileError(source.Error, source.Path);
    UpdateSource(source);
  }
}

TUpdateResult TUpdateBatch::UpdateFile(const std::filesystem::path& path) { return UpdateSource(SourceAt(path)); }

TUpdateResult TUpdateBatch::UpdateSource(const TSource& source) {
  TUpdateResult result = UpdateDataFile(source);
  FMemo.Add(StatusLine(source.Path, result));
  return result;
}

} // namespace qv3
