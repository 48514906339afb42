#include "dataset/QVStreamUpdate.h"

#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/packet/PacketDigest.h"
#include "platform/packet/PacketReader.h"
#include "platform/packet/PacketWriter.h"
#include "platform/runtime/Cores.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"
#include "platform/runtime/Xxh64.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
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

// The first pass stops with this when the header says the file is to be written but a parameter before the header
// came in pieces and was let go: the second pass knows the header's version from the start and writes as it reads.
struct TSecondPass {
  std::int32_t VersionNo;
};

// The update as a sink of the packet reader. The rules of the rebuild are those of TQVClientDataSet::RebuildFrom
// followed by SaveToFile: a fresh dataset with the same definitions, change logging off; each visible record
// inserted with its values as they are, null text fields as empty text, null auto-increment fields numbered on
// from the largest number posted so far, a required field without value refused as Post refuses it; deleted
// records left out; each parameter with include-in-delta off, null or unassigned ones as empty text. Values that
// come in pieces are written on piece by piece, under the same rules.
class TUpdateSink final : public TStreamingSink {
public:
  TUpdateSink(std::string_view source, std::int32_t threshold, const TOpenOutput& openOutput,
              std::optional<std::int32_t> knownVersion, bool digest)
      : FSource(source), FThreshold(threshold), FOpen(openOutput), FKnownVersion(knownVersion) {
    if (digest) FDigest.emplace();
  }

  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    TStreamingSink::Definitions(defs, layout);
    FDefs.Assign(defs);
    FLayout = layout;
    FIsText.assign(defs.Count(), false);
    FIsAutoInc.assign(defs.Count(), false);
    FRebuiltMarks.assign(layout.NullBytes, std::byte{0});
    FRequiredMarks.assign(layout.NullBytes, std::byte{0});
    for (std::size_t i = 0; i < defs.Count(); ++i) {
      const TFieldDef& def = defs[i];
      const auto bit = std::byte(1u << (i % 8));
      if (IsTextFieldKind(def.DataType)) {
        FText.push_back(i);
        FIsText[i] = true;
        FRebuiltMarks[i / 8] |= bit;
      }
      if (def.DataType == TFieldType::ftAutoInc) {
        FAutoInc.push_back(i);
        FIsAutoInc[i] = true;
        FRebuiltMarks[i / 8] |= bit;
      } else if (def.Required()) {
        FRequired.push_back(i);
        FRequiredMarks[i / 8] |= bit;
      }
    }
  }
  void ParameterCount(std::uint32_t count) override {
    FParamCount = count;
    if (FKnownVersion) Open(*FKnownVersion);
  }
  void Parameter(TOptionalParam& param) override {
    const bool header = !FDecided && FHeader.Take(param);
    if (FWriter) return WriteParameter(param);
    if (FDecided) return; // not recognised
    FParams.push_back(std::move(param));
    if (header) Decide();
  }
  void ParametersDone() override {
    if (!FDecided) Decide(); // no header at all
    FParams.clear();
    FParams.shrink_to_fit();
  }

  void ValueBegin(const TLargeValue& value) override {
    FPieceTo = nullptr;
    FPieceDigest = false;
    if (value.Param) {
      FHeaderInPieces = !FDecided && FHeader.Begin(value);
      if (FWriter) {
        TOptionalParam param;
        param.Name = value.Param->Name;
        param.IncludeInDelta = value.Param->IncludeInDelta && FResult.Action != TUpdateAction::Rebuilt;
        FWriter->ParameterBegin(param, value.Type, value.LowBound, value.Count);
        if (FDigest) FDigest->ParameterBegin(param, value.Type, value.LowBound, value.Count);
        FPieceTo = &*FWriter;
        FPieceDigest = true;
      } else if (!FDecided) {
        FLetGo = true; // wanted again if the file proves to be written
      }
      return;
    }
    if (!FInParts) StartParts(value.Record);
    if (!FPartsTo) return;
    WriteFields(value.Record, FNextField, value.Field);
    FPartsTo->ValueLength(static_cast<std::uint32_t>(value.Bytes));
    if (FDigest) FDigest->ValueLength(static_cast<std::uint32_t>(value.Bytes));
    FNextField = value.Field + 1;
    FPieceTo = FPartsTo;
    FPieceDigest = true;
  }
  void ValuePiece(const std::byte* data, std::size_t size) override {
    if (FHeaderInPieces) FHeader.Piece(data, size);
    if (FPieceTo) FPieceTo->Piece(data, size);
    if (FPieceDigest && FDigest) FDigest->Piece(data, size);
  }
  void ValueEnd() override {
    FPieceTo = nullptr;
    FPieceDigest = false;
    if (!FHeaderInPieces) return;
    FHeaderInPieces = false;
    FHeader.End();
    Decide();
  }

  void Record(std::byte* record, std::uint64_t) override {
    if (FInParts) return FinishParts(record);
    switch (FResult.Action) {
    case TUpdateAction::NotRecognised:
    case TUpdateAction::Failed:
      return;
    case TUpdateAction::Copied:
      if (TRecordLayout::Status(record) == rsDeleted) {
        DeletedWriter().Record(FLayout, record);
      } else {
        FWriter->Record(FLayout, record);
      }
      if (FDigest) FDigest->Record(FLayout, record);
      ++FResult.Records;
      return;
    case TUpdateAction::Rebuilt:
      if (TRecordLayout::Status(record) == rsDeleted) return;
      Rebuild(record);
      FWriter->Record(FLayout, record);
      if (FDigest) FDigest->Record(FLayout, record);
      ++FResult.Records;
      return;
    }
  }

  // A record as the packet held it: written on as those bytes where the update leaves it as it is, which saves
  // encoding it again.
  void PackedRecord(std::byte* record, std::uint64_t index, std::span<const std::byte> packed) override {
    if (FInParts) return Record(record, index);
    const bool deleted = TRecordLayout::Status(record) == rsDeleted;
    switch (FResult.Action) {
    case TUpdateAction::NotRecognised:
    case TUpdateAction::Failed:
      return;
    case TUpdateAction::Copied:
      (deleted ? DeletedWriter() : *FWriter).Raw(packed.data(), packed.size());
      break;
    case TUpdateAction::Rebuilt: {
      if (deleted) return;
      if (!KeptAsPacked(record)) return Record(record, index);
      TRecordLayout::SetStatus(record, rsUnmodified);
      FWriter->PackedRecord(packed.data(), packed.size(), std::byte{rsUnmodified});
      break;
    }
    }
    if (FDigest) FDigest->Record(FLayout, record);
    ++FResult.Records;
  }

  void End(std::uint64_t) override {
    if (!FWriter) return;
    if (FDeletedWriter) {
      FDeletedWriter->Flush();
      FDeleted.CopyTo(*FWriter);
    }
    FWriter->End(FResult.Records);
    FResult.BytesWritten = FWriter->Written();
    if (!FDigest) return;
    FDigest->End(FResult.Records);
    FResult.Digest = FDigest->Value();
  }

  TStreamUpdateResult& Result() noexcept { return FResult; }

private:
  // The header parameter has been seen, or all parameters without it.
  void Decide() {
    FDecided = true;
    FResult.Header = CheckHeaderVariant(FHeader.Value());
    if (!ReadHeaderFromVariant(FHeader.Value(), FResult.VersionNo)) return; // read on: a damaged rest is an error
    CheckHeaderSavedAt(FHeader.Value(), FSource);
    if (FLetGo) throw TSecondPass{FResult.VersionNo};
    Open(FResult.VersionNo);
    for (TOptionalParam& p : FParams) WriteParameter(p);
    FParams.clear();
  }

  void Open(std::int32_t version) {
    FDecided = true;
    FResult.Header = THeaderCheck::Valid;
    FResult.VersionNo = version;
    FResult.Action = version < FThreshold ? TUpdateAction::Rebuilt : TUpdateAction::Copied;
    FOut = &FOpen();
    FWriter.emplace(*FOut, TWriteMode::Behind);
    FWriter->Header();
    FWriter->Definitions(FDefs);
    FWriter->ParameterCount(FParamCount);
    if (FDigest) FDigest->Definitions(FDefs);
  }

  void WriteParameter(TOptionalParam& p) {
    if (FResult.Action == TUpdateAction::Rebuilt) {
      if (p.Value.IsNull() || p.Value.IsEmpty()) p.Value = TVariant(std::string());
      p.IncludeInDelta = false;
    }
    FWriter->Parameter(p);
    if (FDigest) FDigest->Parameter(p);
  }

  TPacketWriter& DeletedWriter() {
    if (!FDeletedWriter) FDeletedWriter.emplace(FDeleted);
    return *FDeletedWriter;
  }

  // What inserting the record into the fresh dataset and posting it stores.
  void Rebuild(std::byte* record) {
    TRecordLayout::SetStatus(record, rsUnmodified);
    for (const std::size_t i : FText) {
      if (!TRecordLayout::IsNull(record, i)) continue;
      TRecordLayout::SetNull(record, i, false);
      FLayout.SetVar(record, i, TVarSlot{nullptr, 0});
    }
    CheckRequired(record);
    for (const std::size_t i : FAutoInc) {
      std::byte* slot = record + FLayout.Fields[i].Offset;
      if (TRecordLayout::IsNull(record, i)) {
        const std::int32_t v = NextAutoInc(i);
        std::memcpy(slot, &v, sizeof v);
        TRecordLayout::SetNull(record, i, false);
      } else {
        SeenAutoInc(slot);
      }
    }
  }
  // True when the rebuild changes nothing in the record but its status: no text or auto-increment field without a
  // value. Checks the required fields and counts the auto-increment values as Rebuild does.
  bool KeptAsPacked(const std::byte* record) {
    if (AnyMarked(record, FRebuiltMarks)) return false;
    CheckRequired(record);
    for (const std::size_t i : FAutoInc) SeenAutoInc(record + FLayout.Fields[i].Offset);
    return true;
  }
  void CheckRequired(const std::byte* record) const {
    if (!AnyMarked(record, FRequiredMarks)) return;
    for (const std::size_t i : FRequired)
      if (TRecordLayout::IsNull(record, i))
        DatabaseError("Record refused: field '" + FDefs[i].Name + "' must have a value");
  }
  // True when the record has no value in one of the fields marked.
  static bool AnyMarked(const std::byte* record, const std::vector<std::byte>& marks) noexcept {
    std::byte any{0};
    for (std::size_t i = 0; i < marks.size(); ++i) any |= record[1 + i] & marks[i];
    return any != std::byte{0};
  }
  std::int32_t NextAutoInc(std::size_t field) {
    if (FLastAutoInc == INT32_MAX) DatabaseError("Field '" + FDefs[field].Name + "' has run out of numbers");
    return ++FLastAutoInc;
  }
  void SeenAutoInc(const std::byte* slot) {
    std::int32_t v;
    std::memcpy(&v, slot, sizeof v);
    FLastAutoInc = std::max(FLastAutoInc, v);
  }

  // A record with a value in pieces is written in parts as it is read: its head now, with the marks the rebuild
  // gives it (the reader still needs the record's own), then its fields up to each value in pieces, the rest when
  // it is complete. The rules are Rebuild's, field by field.
  void StartParts(const std::byte* record) {
    FInParts = true;
    FNextField = 0;
    FPartsTo = nullptr;
    const bool deleted = TRecordLayout::Status(record) == rsDeleted;
    switch (FResult.Action) {
    case TUpdateAction::NotRecognised:
    case TUpdateAction::Failed:
      return;
    case TUpdateAction::Copied:
      FPartsTo = deleted ? &DeletedWriter() : &*FWriter;
      FPartsTo->RecordHead(FLayout, record);
      if (FDigest) FDigest->RecordHead(FLayout, record);
      return;
    case TUpdateAction::Rebuilt:
      if (deleted) return;
      FPartsTo = &*FWriter;
      FHead.assign(record, record + 1 + FLayout.NullBytes);
      TRecordLayout::SetStatus(FHead.data(), rsUnmodified);
      // As Rebuild: a text field without a value gets empty text before the required fields are checked.
      for (const std::size_t i : FText) TRecordLayout::SetNull(FHead.data(), i, false);
      CheckRequired(FHead.data());
      for (const std::size_t i : FAutoInc) TRecordLayout::SetNull(FHead.data(), i, false);
      FPartsTo->RecordHead(FLayout, FHead.data());
      if (FDigest) FDigest->RecordHead(FLayout, FHead.data());
      return;
    }
  }
  void WriteFields(const std::byte* record, std::size_t from, std::size_t to) {
    const bool rebuilt = FResult.Action == TUpdateAction::Rebuilt;
    for (std::size_t i = from; i < to; ++i) {
      const bool null = TRecordLayout::IsNull(record, i);
      if (rebuilt && FIsAutoInc[i]) {
        std::int32_t v;
        if (null) {
          v = NextAutoInc(i);
        } else {
          std::memcpy(&v, record + FLayout.Fields[i].Offset, sizeof v);
          SeenAutoInc(record + FLayout.Fields[i].Offset);
        }
        FPartsTo->Piece(&v, sizeof v);
        if (FDigest) FDigest->Piece(&v, sizeof v);
      } else if (null) {
        if (!rebuilt || !FIsText[i]) continue;
        FPartsTo->ValueLength(0);
        if (FDigest) FDigest->ValueLength(0);
      } else {
        FPartsTo->RecordField(FLayout, record, i);
        if (FDigest) FDigest->RecordField(FLayout, record, i);
      }
    }
  }
  void FinishParts(const std::byte* record) {
    FInParts = false;
    if (!FPartsTo) return;
    WriteFields(record, FNextField, FLayout.Fields.size());
    FPartsTo = nullptr;
    ++FResult.Records;
  }

  std::string FSource;
  std::int32_t FThreshold;
  const TOpenOutput& FOpen;
  std::optional<std::int32_t> FKnownVersion;
  TStreamUpdateResult FResult;
  TFieldDefs FDefs;
  TRecordLayout FLayout;
  std::vector<std::size_t> FText, FAutoInc, FRequired;
  std::vector<bool> FIsText, FIsAutoInc;
  // The null marks of the text and auto-increment fields, whose nulls the rebuild fills, and of the required ones.
  std::vector<std::byte> FRebuiltMarks, FRequiredMarks;
  std::uint32_t FParamCount = 0;
  std::vector<TOptionalParam> FParams; // before the header, while it is not known whether the file is written
  THeaderParam FHeader;
  bool FDecided = false;
  bool FHeaderInPieces = false;
  bool FLetGo = false; // a parameter in pieces went by before the decision
  TPacketWriter* FPieceTo = nullptr;
  bool FPieceDigest = false;
  std::optional<TPacketDigest> FDigest; // of what is written, when asked for
  // A record written in parts.
  bool FInParts = false;
  TPacketWriter* FPartsTo = nullptr;
  std::size_t FNextField = 0;
  std::vector<std::byte> FHead;
  std::int32_t FLastAutoInc = 0;
  TStream* FOut = nullptr;
  std::optional<TPacketWriter> FWriter;
  TSpillStream FDeleted;
  std::optional<TPacketWriter> FDeletedWriter;
};

} // namespace

TStreamUpdateResult StreamUpdate(TPacketOrigin& source, std::string_view sourceName, std::int32_t updateForVersionNo,
                                 const TOpenOutput& openOutput, bool digest) {
  const TCoreClaim reading; // the writer behind takes a second core only when one is left
  std::optional<std::int32_t> known;
  try {
    TUpdateSink sink(sourceName, updateForVersionNo, openOutput, std::nullopt, digest);
    const std::uint64_t bytes = ReadPacket(source.Open(), sourceName, sink);
    TStreamUpdateResult result = sink.Result();
    result.PacketBytesRead = bytes;
    return result;
  } catch (const TSecondPass& second) {
    known = second.VersionNo;
  }
  TUpdateSink sink(sourceName, updateForVersionNo, openOutput, known, digest);
  const std::uint64_t bytes = ReadPacket(source.Open(), sourceName, sink);
  TStreamUpdateResult result = sink.Result();
  result.PacketBytesRead = bytes;
  return result;
}

TStreamUpdateResult StreamUpdate(TStream& source, std::string_view sourceName, std::int32_t updateForVersionNo,
                                 const TOpenOutput& openOutput) {
  class TSeekBack final : public TPacketOrigin {
  public:
    TSeekBack(TStream& source, std::string_view name) : FSource(source), FName(name) {
      try {
        FStart = source.Position();
      } catch (const TPlatformError&) {
      }
    }
    TStream& Open() override {
      if (FOpened++) {
        if (FStart < 0) StreamError("\"" + FName + "\" cannot be read a second time");
        FSource.Seek(FStart, TSeekOrigin::soBeginning);
      }
      return FSource;
    }

  private:
    TStream& FSource;
    std::string FName;
    std::int64_t FStart = -1;
    int FOpened = 0;
  } origin(source, sourceName);
  return StreamUpdate(origin, sourceName, updateForVersionNo, openOutput);
}

TStreamUpdateResult StreamUpdateFile(const std::filesystem::path& source, std::int32_t updateForVersionNo,
                                     const TOpenOutput& openOutput, bool allowCompressed, bool digest) {
  // Hashes the bytes of the file in their order as they are first read, whichever pass reads them.
  class THashedFile final : public TStream {
  public:
    void Reset(TStream& file) {
      FFile = &file;
      FPosition = 0;
    }
    std::size_t Read(void* buffer, std::size_t count) override {
      const std::size_t read = FFile->Read(buffer, count);
      if (FPosition <= FHash.Bytes() && FPosition + read > FHash.Bytes()) {
        const std::size_t known = static_cast<std::size_t>(FHash.Bytes() - FPosition);
        FHash.Update(static_cast<const char*>(buffer) + known, read - known);
      }
      FPosition += read;
      return read;
    }
    std::size_t Write(const void*, std::size_t) override { StreamError("A source is only read"); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
      const std::int64_t position = FFile->Seek(offset, origin);
      FPosition = static_cast<std::uint64_t>(position);
      return position;
    }
    std::int64_t Size() override { return FFile->Size(); }
    // Reads and hashes what no pass read, to the end of the file.
    void HashToEnd() {
      Seek(static_cast<std::int64_t>(FHash.Bytes()), TSeekOrigin::soBeginning);
      std::vector<char> buffer(std::size_t{1} << 16);
      while (Read(buffer.data(), buffer.size()) > 0) {
      }
    }
    const TXxh64& Hash() const noexcept { return FHash; }

  private:
    TStream* FFile = nullptr;
    std::uint64_t FPosition = 0;
    TXxh64 FHash;
  };

  class TFileOrigin final : public TPacketOrigin {
  public:
    TFileOrigin(const std::filesystem::path& path, bool allowCompressed)
        : FPath(path), FName(PathToUtf8(path)), FAllowCompressed(allowCompressed) {}
    TStream& Open() override {
      Close();
      FFile.emplace(FPath, TFileMode::fmOpenRead);
      FHashed.Reset(*FFile);
      // Read on this thread, straight into the packet reader's window (hashed there while the bytes are in the
      // cache): the system's copy then lands in memory this core has in its cache and reads again at once, where a
      // thread reading ahead would fill buffers another core must fetch, which costs more CPU than the copy itself.
      // The system reads a file ahead of sequential reads on its own.
      FPacket.emplace(FHashed, FName, FAllowCompressed);
      return FPacket->Stream();
    }
    const std::string& Name() const noexcept { return FName; }
    const TXxh64& HashToEnd() {
      FPacket.reset();
      if (!FFile) Open();
      FPacket.reset();
      FHashed.HashToEnd();
      return FHashed.Hash();
    }

  private:
    void Close() {
      FPacket.reset();
      FFile.reset();
    }
    std::filesystem::path FPath;
    std::string FName;
    bool FAllowCompressed;
    std::optional<TFileStream> FFile;
    THashedFile FHashed;
    std::optional<TPacketSource> FPacket;
  } origin(source, allowCompressed);
  TStreamUpdateResult result = StreamUpdate(origin, origin.Name(), updateForVersionNo, openOutput, digest);
  if (result.Action == TUpdateAction::NotRecognised) return result;
  const TXxh64& hash = origin.HashToEnd();
  result.SourceChecksum = hash.Digest();
  result.SourceBytes = hash.Bytes();
  return result;
}

} // namespace qv3
