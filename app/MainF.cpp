#include "app/MainF.h"

#include "app/UpdateSteps.h"
#include "app/Walk.h"
#include "dataset/QVStreamUpdate.h"
#include "platform/io/SafeFile.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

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
  // Each path as the dialog gives it: one that names a folder gets its not-recognised line.
  for (const std::string& file : chooser.Files()) UpdateFile(file);
}

void TUpdateBatch::Run(const std::vector<std::string>& files) {
  // A folder among them is walked as `qv3 update -r` walks it, each data file below it handled as a chosen file
  // is: a new number every time.
  TWalkOptions walk;
  walk.Recursive = true;
  walk.AlwaysNew = true;
  for (const TSource& source : CollectSources(files, walk).Sources) {
    if (!source.Error.empty()) throw plat::TFileError(source.Error, plat::Utf8ToPath(source.Path));
    UpdateFile(source.Path);
  }
}

TPreparedUpdate PrepareUpdate(const std::string& path, const TUpdateOptions& options) {
  TPreparedUpdate prepared;
  TUpdateResult& result = prepared.Result;
  const std::filesystem::path source = plat::Utf8ToPath(path);
  plat::RefuseSpecialFile(source); // a pipe or a device: an error, as an unreadable file is
  if (!plat::FileExists(source)) {
    result.Why = WhyNoFile(source, result.WhyDetail);
    return prepared;
  }
  result.BytesRead = SourceSize(path);
  prepared.Base = OutputBase(path, options.OutputFolder);

  // A dry run reads and checks as for real; what would be written goes nowhere.
  TDiscardStream nowhere;
  std::optional<TChecksumWriter> checked;
  const TStreamUpdateResult update = StreamUpdateFile(
      source, UpdateThresholdVersion,
      [&]() -> plat::TStream& {
        if (options.DryRun) return nowhere;
        PrepareOutputFolder(options.OutputFolder);
        // Named in the output's folder; the number is chosen when the output gets its name.
        prepared.File = std::make_unique<plat::TSafeFileStream>(plat::Utf8ToPath(Candidate(prepared.Base, 1)));
        return checked.emplace(*prepared.File);
      },
      options.CompressedSources, options.Verify);
  if (update.Action == TUpdateAction::NotRecognised) {
    prepared.File.reset(); // what was written goes with the unnamed output
    NotRecognised(result, update);
    return prepared;
  }
  if (prepared.File) prepared.File->Sync();
  result.Updated = true;
  result.Action = update.Action;
  result.VersionNo = update.VersionNo;
  result.Records = static_cast<std::int64_t>(update.Records);
  result.BytesWritten = options.DryRun ? 0 : update.BytesWritten;
  if (checked) {
    result.Adler32 = checked->Adler32();
  }
  if (options.Verify) prepared.Digest = update.Digest;
  return prepared;
}

void NameOutput(TPreparedUpdate& prepared, const TUpdateOptions& options,
                const std::function<void(const TUpdateResult&)>& beforeNaming) {
  TUpdateResult& result = prepared.Result;
  if (!result.Updated) return;
  if (options.DryRun || !prepared.File) {
    result.Output = MakeUniqueFileName(prepared.Base, 1);
    return;
  }
  for (std::int64_t n = FreeNumber(prepared.Base, 1);; n = FreeNumber(prepared.Base, n + 1)) {
    result.Output = Candidate(prepared.Base, n);
    if (beforeNaming) beforeNaming(result);
    if (prepared.File->TryCommitNew(plat::Utf8ToPath(result.Output))) break;
    // Someone took the name after the test: the next free number, with the same bytes.
  }
  prepared.File.reset();
  if (options.Verify) {
    if (options.AfterWrite) options.AfterWrite(result.Output);
    VerifyOutput(TWrittenOutput{result.Output, result.BytesWritten, result.Adler32, result.Records, prepared.Digest});
  }
}

TUpdateResult UpdateDataFile(const std::string& path, const TUpdateOptions& options) {
  TPreparedUpdate prepared = PrepareUpdate(path, options);
  NameOutput(prepared, options);
  return std::move(prepared.Result);
}

TUpdateResult TUpdateBatch::UpdateFile(const std::string& path, const TUpdateOptions& options) {
  const TUpdateResult result = UpdateDataFile(path, options);
  FMemo.Add(StatusLine(path, result, options.DryRun));
  return result;
}

} // namespace qv3
