#include "platform/Classes.h"

#include "platform/Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

namespace plat {

namespace {

constexpr std::size_t FileBufferSize = std::size_t{1} << 20;
constexpr std::size_t CopyChunkSize = std::size_t{64} << 10;

std::string Quoted(const std::filesystem::path& file) { return "\"" + PathToUtf8(file) + "\""; }

struct TFileStatus {
  bool Known = false;
  bool Folder = false;
  bool Regular = false;
  std::int64_t Size = 0;
};

TFileStatus StatusOf(std::FILE* file) {
  TFileStatus status;
#ifdef _WIN32
  struct _stat64 info;
  if (_fstat64(_fileno(file), &info) == 0) {
    status.Known = true;
    status.Folder = (info.st_mode & _S_IFMT) == _S_IFDIR;
    status.Regular = (info.st_mode & _S_IFMT) == _S_IFREG;
    status.Size = info.st_size;
  }
#else
  struct stat info;
  if (fstat(fileno(file), &info) == 0) {
    status.Known = true;
    status.Folder = S_ISDIR(info.st_mode);
    status.Regular = S_ISREG(info.st_mode);
    status.Size = static_cast<std::int64_t>(info.st_size);
  }
#endif
  return status;
}

int SeekFile(std::FILE* file, std::int64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(file, offset, whence);
#else
  return fseeko(file, static_cast<off_t>(offset), whence);
#endif
}

std::int64_t TellFile(std::FILE* file) {
#ifdef _WIN32
  return _ftelli64(file);
#else
  return static_cast<std::int64_t>(ftello(file));
#endif
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TComponent

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner != nullptr) FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Newest first, so that a component goes before those it was built on. Each is unhooked before it is deleted,
  // so that its destructor leaves this list alone.
  while (!FComponents.empty()) {
    TComponent* component = FComponents.back();
    FComponents.pop_back();
    component->FOwner = nullptr;
    delete component;
  }
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* component) { FComponents.push_back(component); }

void TComponent::RemoveComponent(TComponent* component) noexcept {
  // From the back: the component going is most often the newest.
  const auto found = std::find(FComponents.rbegin(), FComponents.rend(), component);
  if (found != FComponents.rend()) FComponents.erase(std::next(found).base());
}

// ---------------------------------------------------------------------------------------------------------------
// TStream

std::int64_t TStream::Size() {
  std::int64_t position = 0;
  std::int64_t end = 0;
  try {
    position = Seek(0, TSeekOrigin::soCurrent);
    end = Seek(0, TSeekOrigin::soEnd);
  } catch (const TStreamError&) {
    return -1;
  }
  Seek(position, TSeekOrigin::soBeginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, std::size_t count) {
  // A stream may hand out less than asked before its end, as a pipe or a decompressor does; only a read that
  // gives nothing means the end.
  auto* bytes = static_cast<std::byte*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t read = Read(bytes + done, count - done);
    if (read == 0) break;
    done += read;
  }
  if (done != count)
    StreamError("Stream read error: wanted " + std::to_string(count) + " bytes, got " + std::to_string(done));
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const std::byte*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t written = Write(bytes + done, count - done);
    if (written == 0) break;
    done += written;
  }
  if (done != count)
    StreamError("Stream write error: wanted to write " + std::to_string(count) + " bytes, wrote " +
                std::to_string(done));
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count < 0) StreamError("CopyFrom: negative byte count " + std::to_string(count));
  const std::size_t chunkSize =
      count == 0 ? CopyChunkSize : static_cast<std::size_t>(std::min<std::int64_t>(count, CopyChunkSize));
  std::vector<std::byte> chunk(chunkSize);
  std::int64_t copied = 0;
  if (count == 0) {
    for (;;) {
      const std::size_t read = source.Read(chunk.data(), chunk.size());
      if (read == 0) break;
      WriteBuffer(chunk.data(), read);
      copied += static_cast<std::int64_t>(read);
    }
  } else {
    while (copied < count) {
      const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(count - copied, chunkSize));
      source.ReadBuffer(chunk.data(), wanted);
      WriteBuffer(chunk.data(), wanted);
      copied += static_cast<std::int64_t>(wanted);
    }
  }
  return copied;
}

// ---------------------------------------------------------------------------------------------------------------
// TMemoryStream

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  if (FPosition >= FData.size()) return 0;
  const std::size_t read = std::min(count, FData.size() - FPosition);
  if (read != 0) std::memcpy(buffer, FData.data() + FPosition, read);
  FPosition += read;
  return read;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return 0;
  if (count > FData.max_size() - FPosition)
    StreamError("Memory stream write of " + std::to_string(count) + " bytes at " + std::to_string(FPosition) +
                " is too large");
  const std::size_t end = FPosition + count;
  // A position past the end, left by Seek, fills the gap with zero bytes.
  if (end > FData.size()) FData.resize(end);
  std::memcpy(FData.data() + FPosition, buffer, count);
  FPosition = end;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent)
    base = static_cast<std::int64_t>(FPosition);
  else if (origin == TSeekOrigin::soEnd)
    base = static_cast<std::int64_t>(FData.size());
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
    StreamError("Memory stream cannot seek by " + std::to_string(offset) + " from " + std::to_string(base));
  FPosition = static_cast<std::size_t>(base + offset);
  return base + offset;
}

std::vector<std::byte> TMemoryStream::TakeBytes() noexcept {
  FPosition = 0;
  return std::exchange(FData, {});
}

void TMemoryStream::LoadFromFile(const std::filesystem::path& file) {
  TFileStream stream(file, TFileMode::fmOpenRead);
  // Read into a separate buffer, so that a failed load leaves this stream as it was.
  std::vector<std::byte> data;
  const std::int64_t size = stream.Size();
  if (size > 0) {
    data.resize(static_cast<std::size_t>(size));
    stream.ReadBuffer(data.data(), data.size());
  }
  // Whatever is there beyond the size seen at the start: the file may still be growing, or have no known size.
  std::byte chunk[4096];
  for (std::size_t read; (read = stream.Read(chunk, sizeof chunk)) != 0;) data.insert(data.end(), chunk, chunk + read);
  FData = std::move(data);
  FPosition = 0;
}

void TMemoryStream::SaveToFile(const std::filesystem::path& file) {
  TFileStream stream(file, TFileMode::fmCreate);
  stream.WriteBuffer(FData.data(), FData.size());
  // The destructor would flush too, but could not report a full disk.
  stream.Flush();
}

// ---------------------------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::filesystem::path& file, TFileMode mode) : FFileName(file) {
  const bool create = mode == TFileMode::fmCreate;
  const char* action = create ? "Cannot create file" : "Cannot open file";
#ifdef _WIN32
  FFile = _wfopen(file.c_str(), create ? L"wb+" : L"rb");
#else
  FFile = std::fopen(file.c_str(), create ? "wb+" : "rb");
#endif
  if (FFile == nullptr) FileError(action, file, errno);
  // On Linux a folder opens for reading and only the first read fails; asking the open handle leaves no gap for
  // the path to change in between.
  if (StatusOf(FFile).Folder) {
    std::fclose(FFile);
    FFile = nullptr;
    FileError(action, file, EISDIR);
  }
  // A failure here only costs speed: the stream keeps the buffer it has.
  static_assert(decltype(FBuffer)::Capacity == FileBufferSize);
  std::setvbuf(FFile, reinterpret_cast<char*>(FBuffer.Get()), _IOFBF, FileBufferSize);
}

TFileStream::~TFileStream() {
  if (FFile != nullptr) std::fclose(FFile);
}

void TFileStream::SwitchTo(TLastIo io) {
  if (FLastIo == io) return;
  if (FLastIo == TLastIo::Write) {
    if (std::fflush(FFile) != 0) FileError("Cannot write file", FFileName, errno);
  } else if (FLastIo == TLastIo::Read) {
    if (SeekFile(FFile, 0, SEEK_CUR) != 0) FileError("Cannot write file", FFileName, errno);
  }
  FLastIo = io;
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  if (count == 0) return 0;
  SwitchTo(TLastIo::Read);
  const std::size_t read = std::fread(buffer, 1, count, FFile);
  if (read < count && std::ferror(FFile)) {
    const int error = errno;
    std::clearerr(FFile);
    FileError("Cannot read file", FFileName, error);
  }
  return read;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return 0;
  SwitchTo(TLastIo::Write);
  const std::size_t written = std::fwrite(buffer, 1, count, FFile);
  if (written < count) {
    const int error = errno;
    std::clearerr(FFile);
    FileError("Cannot write file", FFileName, error);
  }
  return written;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Asking for the position must not throw away the read buffer, which a real seek may do.
  if (!(origin == TSeekOrigin::soCurrent && offset == 0)) {
    // Written data goes out first, so that a full disk shows as the write error it is.
    if (FLastIo == TLastIo::Write) Flush();
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    if (SeekFile(FFile, offset, whence) != 0) {
      const int error = errno;
      StreamError("Cannot seek by " + std::to_string(offset) + " in file " + Quoted(FFileName) + ": " +
                  std::generic_category().message(error));
    }
    FLastIo = TLastIo::None;
  }
  const std::int64_t position = TellFile(FFile);
  if (position < 0) {
    const int error = errno;
    StreamError("Cannot tell the position in file " + Quoted(FFileName) + ": " +
                std::generic_category().message(error));
  }
  return position;
}

std::int64_t TFileStream::Size() {
  // What is still buffered counts, and fstat sees it only once it is out.
  if (FLastIo == TLastIo::Write) Flush();
  const TFileStatus status = StatusOf(FFile);
  if (status.Known && status.Regular) return status.Size;
  return TStream::Size();
}

void TFileStream::Flush() {
  // Only output may be flushed: for input the C standard leaves fflush undefined.
  if (FLastIo != TLastIo::Write) return;
  if (std::fflush(FFile) != 0) {
    const int error = errno;
    std::clearerr(FFile);
    FileError("Cannot write file", FFileName, error);
  }
  FLastIo = TLastIo::None;
}

// ---------------------------------------------------------------------------------------------------------------
// TStringList

std::size_t TStringList::AddObject(const std::string& text, std::intptr_t object) {
  if (!FSorted) {
    FItems.push_back(TItem{text, object});
    return FItems.size() - 1;
  }
  const auto place = std::upper_bound(FItems.begin(), FItems.end(), text,
                                      [](const std::string& value, const TItem& item) { return value < item.Text; });
  const auto index = static_cast<std::size_t>(place - FItems.begin());
  FItems.insert(place, TItem{text, object});
  return index;
}

void TStringList::SetSorted(bool value) {
  if (value && !FSorted)
    std::stable_sort(FItems.begin(), FItems.end(), [](const TItem& a, const TItem& b) { return a.Text < b.Text; });
  FSorted = value;
}

} // namespace plat
