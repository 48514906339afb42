#include "app/MainF.h"

#include "app/UpdateSteps.h"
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

// Takes every byte and keeps none: where a dry run's output goes.
class TDiscardStream final : public plat::TStream {
public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t count) override {
    FSize += static_cast<std::int64_t>(count);
    return count;
  }
  std::int64_t Seek(std::int64_t offset, plat::TSeekOrigin origin) override {
    if (offset != 0 || origin == plat::TSeekOrigin::soBeginning) plat::StreamError("A discarding stream cannot seek");
    return FSize;
  }

private:
  std::int64_t FSize = 0;
};

// Why nothing that is a file stands under path (FileExists said so).
TNotRecognised WhyNoFile(const std::filesystem::path& path, std::string& detail) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) return TNotRecognised::Folder;
  if (error && error != std::errc::no_such_file_or_directory) {
    detail = error.message(); // a loop of links, a folder that cannot be searched, ...
  } else if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
    detail = "a link to a missing file";
  }
  return TNotRecognised::NoSuchFile;
}

TUpdateResult& NotRecognised(TUpdateResult& result, const TStreamUpdateResult& update) {
  switch (update.Header) {
  case THeaderCheck::Missing:
    result.Why = TNotRecognised::NoHeader;
    break;
  case THeaderCheck::NotARecord:
    result.Why = TNotRecognised::NotAHeader;
    break;
  case THeaderCheck::ForeignSignature:
  case THeaderCheck::Valid: // not reached: a valid header is recognised
    result.Why = TNotRecognised::ForeignSignature;
    break;
  }
  return result;
}

} // namespace

std::string NotRecognisedReason(const TUpdateResult& result) {
  switch (result.Why) {
  case TNotRecognised::None:
    break;
  case TNotRecognised::NoSuchFile:
    return result.WhyDetail.empty() ? "no such file" : "no such file (" + result.WhyDetail + ")";
  case TNotRecognised::Folder:
    return "a folder, not a file";
  case TNotRecognised::NoHeader:
    return "a data packet without a header (no parameter \"" + std::string(HeaderParamName) + "\")";
  case TNotRecognised::NotAHeader:
    return "the parameter \"" + std::string(HeaderParamName) + "\" is not a " + std::to_string(HeaderSize) +
           "-byte header record";
  case TNotRecognised::ForeignSignature:
    return "the header carries a foreign signature";
  }
  return {};
}

std::string UpdateErrorMessage(const std::string& source, const std::exception& error) {
  std::string message = error.what();
  if (message.empty()) message = "unknown error";
  // The packet reader and the header check are handed the source's path and name it in every message.
  if (dynamic_cast<const plat::TDataPacketError*>(&error) || dynamic_cast<const plat::TMemoryLimitError*>(&error))
    return message;
  const auto* file = dynamic_cast<const plat::TFileError*>(&error);
  if (file && file->FileName() == plat::Utf8ToPath(source)) return message;
  return "cannot update \"" + plat::EscapeControlBytes(source) + "\": " + message;
}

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

TUpdateResult UpdateDataFile(const std::string& path, const TUpdateOptions& options) {
  TUpdateResult result;
  const std::filesystem::path source = plat::Utf8ToPath(path);
  plat::RefuseSpecialFile(source); // a pipe or a device: an error, as an unreadable file is
  if (!plat::FileExists(source)) {
    result.Why = WhyNoFile(source, result.WhyDetail);
    return result;
  }
  result.BytesRead = SourceSize(path);
  const std::string base = OutputBase(path, options.OutputFolder);
  const auto take = [&](const TStreamUpdateResult& update) {
    result.Updated = true;
    result.Action = update.Action;
    result.VersionNo = update.VersionNo;
    result.Records = static_cast<std::int64_t>(update.Records);
    result.BytesWritten = update.BytesWritten;
  };

  if (options.DryRun) {
    // Read and checked as for real; what would be written goes nowhere.
    TDiscardStream nowhere;
    const TStreamUpdateResult update = StreamUpdateFile(
        source, UpdateThresholdVersion, [&]() -> plat::TStream& { return nowhere; }, options.CompressedSources);
    if (update.Action == TUpdateAction::NotRecognised) return NotRecognised(result, update);
    take(update);
    result.BytesWritten = 0;
    result.Output = MakeUniqueFileName(base, 1);
    return result;
  }

  // The output is written while the source is read and gets its name only when both are complete. Should the name
  // be taken meanwhile, the update runs again for the next free one.
  for (std::int64_t n = FreeNumber(base, 1);; n = FreeNumber(base, n + 1)) {
    const std::string output = Candidate(base, n);
    std::optional<plat::TSafeFileStream> file;
    std::optional<TChecksumWriter> checked;
    const TStreamUpdateResult update = StreamUpdateFile(
        source, UpdateThresholdVersion,
        [&]() -> plat::TStream& {
          PrepareOutputFolder(options.OutputFolder);
          file.emplace(plat::Utf8ToPath(output));
          if (!options.Verify) return *file;
          return checked.emplace(*file);
        },
        options.CompressedSources, options.Verify);
    if (update.Action == TUpdateAction::NotRecognised)
      return NotRecognised(result, update); // the unnamed output goes with file
    try {
      file->Commit(plat::TPublishMode::CreateNew);
    } catch (const plat::TFileExistsError&) {
      continue; // someone took the name after the test: take the next free one
    }
    take(update);
    result.Output = output;
    if (options.Verify) {
      if (options.AfterWrite) options.AfterWrite(output);
      VerifyOutput(TWrittenOutput{output, checked->Bytes(), checked->Crc(), result.Records, update.Digest});
    }
    return result;
  }
}

TUpdateResult TUpdateBatch::UpdateFile(const std::string& path, const TUpdateOptions& options) {
  const TUpdateResult result = UpdateDataFile(path, options);
  FMemo.Add(StatusLine(path, result, options.DryRun));
  return result;
}

} // namespace qv3
