#include "dataset/ZLibCompressionUtilsU.h"

#include "platform/Errors.h"
#include "platform/SafeFile.h"
#include "platform/ZStreams.h"

#include <zlib.h>

namespace qv3 {

void SaveDataSetCompressed(plat::TCustomClientDataSet& DataSet, const std::filesystem::path& FileName) {
  plat::TSafeFileStream file(FileName);
  {
    plat::TZCompressionStream compressor(file, CompressionLevel, CompressionWindowBits, CompressionMemLevel,
                                         Z_DEFAULT_STRATEGY);
    DataSet.SaveToStream(compressor);
    compressor.Finish();
  }
  file.Commit();
}

void LoadDataSetMaybeCompressed(plat::TCustomClientDataSet& DataSet, const std::filesystem::path& FileName) {
  plat::TFileStream file(FileName, plat::TFileMode::fmOpenRead);
  unsigned char head[2] = {0, 0};
  const std::size_t got = file.Read(head, sizeof head);
  file.SetPosition(0);
  const std::string name = plat::PathToUtf8(FileName);
  if (!plat::LooksLikeZlib(head, got)) return DataSet.LoadFromStream(file, name);
  plat::TZDecompressionStream inflated(file, name, MaxInflatedSize);
  DataSet.LoadFromStream(inflated, name);
}

} // namespace qv3
