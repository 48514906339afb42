#include "dataset/ZLibCompressionUtilsU.h"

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

} // namespace qv3
