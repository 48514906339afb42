#include "dataset/QVStreamUpdate.h"

#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/Errors.h"
#include "platform/PacketReader.h"
#include "platform/PacketWriter.h"
#include "platform/SysUtils.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv3 {

using namespace plat;

namespace {

// Deleted records wait here until the others are written: in memory up to a bound, then in an unnamed
// temporary file, so that a source with many of them does not make memory grow.
class TSpillStream final : public TStream {
public:
  static constexpr std::size_t MemoryBound = std::size_t{16} << 20;

  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void* buffer, std::size_t count) override {
    if (!FFile && FMemory.size() + count <= MemoryBound) {
      const auto* p = static_cast<const std::byte*>(buffer);
      FMemory.insert(FMemory.end(), p, p + count);
      return count;
    }
    if (!FFile) {
      FFile.reset(std::tmpfile());
      if (!FFile) FileError("Cannot create a temporary file for deleted records", "", errno);
    }
    if (std::fwrite(buffer, 1, count, FFile.get()) != count)
      FileError("Cannot write a temporary file for deleted records", "", errno);
    return count;
  }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { StreamError("A spill stream cannot seek"); }

  void CopyTo(TPacketWriter& writer) {
    writer.Raw(FMemory.data(), FMemory.size());
    if (!FFile) return;
    if (std::fflush(FFile.get()) != 0 || std::fseek(FFile.get(), 0, SEEK_SET) != 0)
      FileError("Cannot read back a temporary file for deleted records", "", errno);
    std::vector<std::byte> chunk(std::size_t{1} << 20);
    while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), FFile.get()))
      writer.Raw(chunk.data(), got);
    if (std::ferror(FFile.get())) FileError("Cannot read back a temporary file for deleted records", "", errno);
  }

private:
  struct TCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::vector<std::byte> FMemory;
  std::unique_ptr<std::FILE, TCloser> FFile;
};

// The update as a sink of the packet reader. The rules of the rebuild are those of TQVClientDataSet::RebuildFrom
// followed by SaveToFile: a fresh dataset with the same definitions, change logging off; each visible record
// inserted with its values as they are, null text fields as empty text, null auto-increment fields numbered on
// from the largest number posted so far, a required field without value refused as Post refuses it; deleted
// records left out; each parameter with include-in-delta off, null or unassigned ones as empty text.
class TUpdateSink final : public TPacketSink {
public:
  TUpdateSink(std::string_view source, std::int32_t threshold, const TOpenOutput& openOutput)
      : FSource(source), FThreshold(threshold), FOpen(openOutput) {}

  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    FDefs.Assign(defs);
    FLayout = layout;
    FRecord.reset(new std::uint64_t[(layout.RecordSize + 7) / 8]);
    for (std::size_t i = 0; i < defs.Count(); ++i) {
      const TFieldDef& def = defs[i];
      if (IsTextFieldKind(def.DataType)) FText.push_back(i);
      if (def.DataType == TFieldType::ftAutoInc)
        FAutoInc.push_back(i);
      else if (def.Required())
        FRequired.push_back(i);
    }
  }
  void Parameter(TOptionalParam& param) override { FParams.push_back(std::move(param)); }

  void ParametersDone() override {
    TVariant header;
    for (const TOptionalParam& p : FParams)
      if (SameText(p.Name, HeaderParamName)) header = p.Value;
    FResult.Header = CheckHeaderVariant(header);
    if (!ReadHeaderFromVariant(header, FResult.VersionNo)) return; // read on: a damaged rest is still an error
    CheckHeaderSavedAt(header, FSource);
    FResult.Action = FResult.VersionNo < FThreshold ? TUpdateAction::Rebuilt : TUpdateAction::Copied;
    FOut = &FOpen();
    FWriter.emplace(*FOut);
    FWriter->Header();
    FWriter->Definitions(FDefs);
    FWriter->ParameterCount(static_cast<std::uint32_t>(FParams.size()));
    for (TOptionalParam& p : FParams) {
      if (FResult.Action == TUpdateAction::Rebuilt) {
        if (p.Value.IsNull() || p.Value.IsEmpty()) p.Value = TVariant(std::string());
        p.IncludeInDelta = false;
      }
      FWriter->Parameter(p);
    }
    FParams.clear();
    FParams.shrink_to_fit();
  }

  std::byte* RecordRoom() override {
    FValues.Reset();
    return reinterpret_cast<std::byte*>(FRecord.get());
  }
  std::byte* ValueRoom(std::size_t size) override { return FValues.Allocate(size); }

  void Record(std::byte* record, std::uint64_t) override {
    switch (FResult.Action) {
    case TUpdateAction::NotRecognised:
    case TUpdateAction::Failed:
      return;
    case TUpdateAction::Copied:
      if (TRecordLayout::Status(record) == rsDeleted) {
        if (!FDeletedWriter) FDeletedWriter.emplace(FDeleted);
        FDeletedWriter->Record(FLayout, record);
      } else {
        FWriter->Record(FLayout, record);
      }
      ++FResult.Records;
      return;
    case TUpdateAction::Rebuilt:
      if (TRecordLayout::Status(record) == rsDeleted) return;
      Rebuild(record);
      FWriter->Record(FLayout, record);
      ++FResult.Records;
      return;
    }
  }

  void End(std::uint64_t) override {
    if (!FWriter) return;
    if (FDeletedWriter) {
      FDeletedWriter->Flush();
      FDeleted.CopyTo(*FWriter);
    }
    FWriter->End(FResult.Records);
    FResult.BytesWritten = FWriter->Written();
  }

  TStreamUpdateResult& Result() noexcept { return FResult; }

private:
  // What inserting the record into the fresh dataset and posting it stores.
  void Rebuild(std::byte* record) {
    TRecordLayout::SetStatus(record, rsUnmodified);
    for (const std::size_t i : FText) {
      if (!TRecordLayout::IsNull(record, i)) continue;
      TRecordLayout::SetNull(record, i, false);
      FLayout.SetVar(record, i, TVarSlot{nullptr, 0});
    }
    for (const std::size_t i : FRequired)
      if (TRecordLayout::IsNull(record, i))
        DatabaseError("Record refused: field '" + FDefs[i].Name + "' must have a value");
    for (const std::size_t i : FAutoInc) {
      std::byte* slot = record + FLayout.Fields[i].Offset;
      if (!TRecordLayout::IsNull(record, i)) {
        std::int32_t v;
        std::memcpy(&v, slot, sizeof v);
        FLastAutoInc = std::max(FLastAutoInc, v);
        continue;
      }
      if (FLastAutoInc == INT32_MAX) DatabaseError("Field '" + FDefs[i].Name + "' has run out of numbers");
      const std::int32_t v = ++FLastAutoInc;
      std::memcpy(slot, &v, sizeof v);
      TRecordLayout::SetNull(record, i, false);
    }
  }

  std::string FSource;
  std::int32_t FThreshold;
  const TOpenOutput& FOpen;
  TStreamUpdateResult FResult;
  TFieldDefs FDefs;
  TRecordLayout FLayout;
  std::vector<std::size_t> FText, FAutoInc, FRequired;
  std::vector<TOptionalParam> FParams;
  std::unique_ptr<std::uint64_t[]> FRecord; // the record being read, 8-aligned
  TValueScratch FValues;
  std::int32_t FLastAutoInc = 0;
  TStream* FOut = nullptr;
  std::optional<TPacketWriter> FWriter;
  TSpillStream FDeleted;
  std::optional<TPacketWriter> FDeletedWriter;
};

} // namespace

TStreamUpdateResult StreamUpdate(TStream& source, std::string_view sourceName, std::int32_t updateForVersionNo,
                                 const TOpenOutput& openOutput) {
  TUpdateSink sink(sourceName, updateForVersionNo, openOutput);
  const std::uint64_t bytes = ReadPacket(source, sourceName, sink);
  TStreamUpdateResult result = sink.Result();
  result.PacketBytesRead = bytes;
  return result;
}

TStreamUpdateResult StreamUpdateFile(const std::filesystem::path& source, std::int32_t updateForVersionNo,
                                     const TOpenOutput& openOutput, bool allowCompressed) {
  TFileStream file(source, TFileMode::fmOpenRead);
  TPacketSource packet(file, PathToUtf8(source), allowCompressed);
  return StreamUpdate(packet.Stream(), PathToUtf8(source), updateForVersionNo, openOutput);
}

} // namespace qv3
