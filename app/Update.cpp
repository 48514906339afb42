#include "app/Update.h"

#include "app/OutputName.h"
#include "app/UpdateSteps.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace qv3 {

namespace {

namespace fs = std::filesystem;
using plat::PathToUtf8;

// Takes every byte and keeps none: where a dry run's output goes.
class TDiscardStream final : public plat::TStream {
public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t count) override {
    FSize += static_cast<std::int64_t>(count);
    // Reporting the full count makes a dry run look like a complete write to the code that streams
    // into it.
    return count;
  }
  std::int64_t Seek(std::int64_t offset, plat::TSeekOrigin origin) override {
    // The position is always the end, so offset 0 from the current place or from the end gives the
    // same answer, the bytes taken so far; other seeks raise an error.
    if (offset != 0 || origin == plat::TSeekOrigin::soBeginning) plat::StreamError("A discarding stream cannot seek");
    return FSize;
  }

private:
  std::int64_t FSize = 0;
};

// Why nothing that is a file stands under path (FileExists said so).
TNotRecognised WhyNoFile(const fs::path& path, std::string& detail) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (fs::is_directory(status)) return TNotRecognised::Folder;
  // A path that is simply missing leaves detail empty, and NotRecognisedReason then says "no such
  // file" with nothing in brackets.
  if (error && error != std::errc::no_such_file_or_directory) {
    detail = error.message(); // a loop of links, a folder that cannot be searched, ...
  } else if (fs::is_symlink(fs::symlink_status(path, error))) {
    detail = "a link to a missing file";
  }
  return TNotRecognised::NoSuchFile;
}

TNotRecognised WhyNotRecognised(THeaderCheck header) {
  switch (header) {
  case THeaderCheck::Missing:
    return TNotRecognised::NoHeader;
  case THeaderCheck::NotARecord:
    return TNotRecognised::NotAHeader;
  case THeaderCheck::ForeignSignature:
  case THeaderCheck::Valid: // not reached: a valid header is recognised
    break;
  }
  return TNotRecognised::ForeignSignature;
}

} // namespace

TFileStamp StampOf(const fs::path& path) {
  TFileStamp stamp;
#ifdef _WIN32
  // The handle's own view: the volume and file index tell a file put in its place, the change time a change of
  // any kind, as st_ino and st_ctime do elsewhere.
  const HANDLE file = ::CreateFileW(plat::SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return stamp;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool read = ::GetFileInformationByHandle(file, &info) &&
                    ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
  ::CloseHandle(file);
  if (!read) return stamp;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    stamp.Type = fs::file_type::directory;
    return stamp;
  }
  stamp.Type = fs::file_type::regular;
  // 100-nanosecond ticks since 1601-01-01 UTC, to nanoseconds since 1970-01-01 UTC.
  constexpr std::int64_t TicksTo1970 = 116444736000000000;
  const auto ns = [](std::int64_t ticks) { return (ticks - TicksTo1970) * 100; };
  stamp.Known = true;
  stamp.Size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.ModifiedNs = ns(basic.LastWriteTime.QuadPart);
  stamp.ChangedNs = ns(basic.ChangeTime.QuadPart);
  stamp.Device = info.dwVolumeSerialNumber;
  stamp.Node = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return stamp;
  stamp.Known = true;
  stamp.Type = S_ISREG(info.st_mode)   ? fs::file_type::regular
               : S_ISDIR(info.st_mode) ? fs::file_type::directory
                                       : fs::file_type::unknown;
  stamp.Size = static_cast<std::uint64_t>(info.st_size);
  stamp.ModifiedNs = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  stamp.ChangedNs = std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  stamp.Device = static_cast<std::uint64_t>(info.st_dev);
  stamp.Node = static_cast<std::uint64_t>(info.st_ino);
#endif
  return stamp;
}

TSource SourceAt(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // On failure file_size returns the largest value of its type, so error decides and Size becomes
  // 0.
  return TSource{path, {}, error ? 0 : static_cast<std::uint64_t>(size), {}};
}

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

std::string UpdateErrorMessage(const fs::path& source, const std::exception& error) {
  std::string message = error.what();
  if (message.empty()) message = "unknown error";
  // The packet reader and the header check are handed the source's path and name it in every message.
  if (dynamic_cast<const plat::TDataPacketError*>(&error) || dynamic_cast<const plat::TMemoryLimitError*>(&error))
    return message;
  // The file name is compared because a TFileError may concern the output: that one gets the
  // prefix with the source's path, while one about the source names it already.
  const auto* file = dynamic_cast<const plat::TFileError*>(&error);
  if (file && file->FileName() == source) return message;
  return "cannot update \"" + plat::EscapeControlBytes(PathToUtf8(source)) + "\": " + message;
}

std::string UpdatedLine(const fs::path& source, const fs::path& output) {
  return "\"" + PathToUtf8(source) + "\" updated to \"" + PathToUtf8(output) + "\"";
}

std::string NotRecognisedLine(const fs::path& source) { return "Unable to update \"" + PathToUtf8(source) + "\""; }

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

std::string StatusLine(const fs::path& source, const TUpdateResult& result, bool dryRun) {
  // Updated is also set on a dry run, so an unrecognised file gets the same line in both modes.
  if (!result.Updated) return NotRecognisedLine(source);
  if (!dryRun) return UpdatedLine(source, result.Output);
  const std::string version = plat::IntToStr(result.Stream.VersionNo);
  const std::string from = "\"" + PathToUtf8(source) + "\" would be ";
  const std::string to = " to \"" + PathToUtf8(result.Output) + "\"";
  if (result.Stream.Action == TUpdateAction::Rebuilt) return from + "rebuilt from version " + version + to;
  return from + "copied unchanged (version " + version + ")" + to;
}

TPreparedUpdate PrepareUpdate(const TSource& source, const TUpdateOptions& options) {
  TPreparedUpdate prepared;
  TUpdateResult& result = prepared.Result;
  // One look at the source before it is opened: a pipe or a device is an error, as an unreadable file is.
  const TFileStamp stamp = StampOf(source.Path);
  if (stamp.Type != fs::file_type::regular && stamp.Type != fs::file_type::directory &&
      stamp.Type != fs::file_type::not_found)
    plat::FileError("Cannot open file", source.Path, "not a regular file");
  if (stamp.Type != fs::file_type::regular) {
    result.Why = WhyNoFile(source.Path, result.WhyDetail);
    return prepared;
  }
  result.BytesRead = source.Size;
  result.SourceStamp = stamp;
  prepared.Base = OutputBase(source.Path, source.OutputFolder);

  // A dry run reads and checks as for real; what would be written goes nowhere.
  TDiscardStream nowhere;
  std::optional<TChecksumWriter> checked;
  result.Stream = StreamUpdateFile(
      source.Path, UpdateThresholdVersion,
      [&]() -> plat::TStream& {
        if (options.DryRun) return nowhere;
        PrepareOutputFolder(source.OutputFolder);
        // Named in the output's folder; the number is chosen when the output gets its name.
        prepared.File =
            std::make_unique<plat::TSafeFileStream>(OutputName(prepared.Base, 1), plat::TPublishMode::CreateNew);
        return checked.emplace(*prepared.File, options.Stop ? &options.Stop : nullptr);
      },
      options.CompressedSources, options.Verify);
  if (result.Stream.Action == TUpdateAction::NotRecognised) {
    prepared.File.reset(); // what was written goes with the unnamed output
    result.Why = WhyNotRecognised(result.Stream.Header);
    return prepared;
  }
  // Read to its end, as it was when the update began: otherwise the output may mix two versions of the source.
  if (options.AfterRead) options.AfterRead(source.Path);
  const TFileStamp after = StampOf(source.Path);
  if (after != result.SourceStamp || result.Stream.SourceBytes != result.SourceStamp.Size)
    plat::FileError("Cannot update", source.Path,
                    "the file changed while it was being read (its size, time or identity differ from when the "
                    "update began); no output was made from it");
  result.BytesRead = result.SourceStamp.Size;
  result.SourceChecksum = result.Stream.SourceChecksum;
  result.SourceHashed = true;
  // The output keeps its source's time: what tells a later run, whatever the clocks, that it is that source's
  // output and the source has not changed since.
  if (prepared.File) prepared.File->SetModificationTime(result.SourceStamp.ModifiedNs);
  if (prepared.File && result.Stream.BytesWritten < options.SyncDeferredBelow) {
    prepared.File->FlushToSystem();
  } else if (prepared.File) {
    prepared.File->Sync();
    prepared.Synced = true;
  }
  result.Updated = true;
  if (options.DryRun) result.Stream.BytesWritten = 0;
  if (checked) result.Checksum = checked->Checksum();
  return prepared;
}

void NameOutput(TPreparedUpdate& prepared, const TUpdateOptions& options,
                const std::function<void(const TUpdateResult&)>& beforeNaming) {
  TUpdateResult& result = prepared.Result;
  if (!result.Updated) return;
  if (options.DryRun || !prepared.File) {
    // The name is only looked up here, not reserved; a later call may find it taken.
    result.Output = MakeUniqueFileName(prepared.Base, 1);
    return;
  }
  // With numbers 1 and 2 in use the inner loop stops at 3. If 3 is taken before TryCommitNew, the
  // outer step goes to 4 and the test runs again. beforeNaming is therefore called once for each
  // attempt, not once for each file.
  for (std::int64_t n = 1;; ++n) {
    while (plat::FileExists(OutputName(prepared.Base, n))) ++n;
    result.Output = OutputName(prepared.Base, n);
    if (beforeNaming) beforeNaming(result);
    if (prepared.File->TryCommitNew(result.Output)) break;
    // Someone took the name after the test: the next free number, with the same bytes.
  }
  // Our own stream is released before the output is opened again for reading.
  prepared.File.reset();
  if (options.Verify) {
    if (options.AfterWrite) options.AfterWrite(result.Output);
    VerifyOutput(result);
  }
}

TUpdateResult UpdateDataFile(const TSource& source, const TUpdateOptions& options) {
  TPreparedUpdate prepared = PrepareUpdate(source, options);
  NameOutput(prepared, options);
  // A member of a local is not moved on return by itself, so the move is spelled out to save a
  // copy.
  return std::move(prepared.Result);
}

} // namespace qv3
