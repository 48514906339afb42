#include "platform/io/Classes.h"

#include "platform/io/NativeFile.h"
#include "platform/runtime/Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace plat {

namespace {

constexpr std::size_t CopyChunkSize = std::size_t{64} << 10;

std::string Quoted(const std::filesystem::path& file) { return "\"" + PathToUtf8(file) + "\""; }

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
// TMemoryView

std::size_t TMemoryView::Read(void* buffer, std::size_t count) {
  const std::size_t n = std::min(count, FSize - FPos);
  if (n) std::memcpy(buffer, FData + FPos, n);
  FPos += n;
  return n;
}

std::int64_t TMemoryView::Seek(std::int64_t offset, TSeekOrigin origin) {
  const std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                            : origin == TSeekOrigin::soCurrent ? static_cast<std::int64_t>(FPos)
                                                               : static_cast<std::int64_t>(FSize);
  const std::int64_t target = base + offset;
  if (target < 0 || target > static_cast<std::int64_t>(FSize)) StreamError("Seek outside a memory view");
  FPos = static_cast<std::size_t>(target);
  return target;
}

// ---------------------------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::filesystem::path& file, TFileMode mode)
    : FFileName(file), FWritable(mode == TFileMode::fmCreate) {
  const char* action = FWritable ? "Cannot create file" : "Cannot open file";
  int error = 0;
  FHandle = native::Open(file, FWritable ? native::TOpen::CreateOrEmpty : native::TOpen::Read, error);
  if (FHandle == native::NoHandle) FileError(action, file, error);
  // On Linux a folder opens for reading and only the first read fails; asking the open handle leaves no gap for
  // the path to change in between.
  if (native::StatusOf(FHandle).Folder) {
    native::Close(FHandle);
    FHandle = native::NoHandle;
    FileError(action, file, EISDIR);
  }
}

TFileStream::~TFileStream() {
  if (FPending) native::WriteAll(FHandle, FBuffer.Get(), FPending);
  native::Close(FHandle);
}

std::size_t TFileStream::ReadFromFile(void* buffer, std::size_t count) {
  int error = 0;
  const std::int64_t read = native::Read(FHandle, buffer, count, error);
  if (read < 0) FileError("Cannot read file", FFileName, error);
  FOffset += read;
  return static_cast<std::size_t>(read);
}

void TFileStream::DropReadAhead() {
  if (FAhead == FAheadEnd) return;
  const std::int64_t position = FOffset - static_cast<std::int64_t>(FAheadEnd - FAhead);
  FAhead = FAheadEnd = 0;
  int error = 0;
  if (native::Seek(FHandle, position, SEEK_SET, error) < 0) FileError("Cannot write file", FFileName, error);
  FOffset = position;
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  if (count == 0) return 0;
  Flush();
  if (FAhead == FAheadEnd) {
    // A large read goes straight into the caller's memory; a small one fills the buffer first.
    if (count >= BufferSize / 2) return ReadFromFile(buffer, count);
    FAhead = 0;
    FAheadEnd = ReadFromFile(FBuffer.Get(), BufferSize);
  }
  const std::size_t read = std::min(count, FAheadEnd - FAhead);
  if (read) std::memcpy(buffer, FBuffer.Get() + FAhead, read);
  FAhead += read;
  return read;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return 0;
  if (!FWritable) FileError("Cannot write file", FFileName, EBADF);
  DropReadAhead();
  const auto* bytes = static_cast<const std::byte*>(buffer);
  if (count < BufferSize / 2) {
    if (count > BufferSize - FPending) Flush();
    std::memcpy(FBuffer.Get() + FPending, bytes, count);
    FPending += count;
    return count;
  }
  // A large piece goes to the file from where it is, without a copy.
  Flush();
  if (const int error = native::WriteAll(FHandle, bytes, count)) FileError("Cannot write file", FFileName, error);
  FOffset += static_cast<std::int64_t>(count);
  return count;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  const std::int64_t position =
      FOffset - static_cast<std::int64_t>(FAheadEnd - FAhead) + static_cast<std::int64_t>(FPending);
  // Asking for the position costs no system call and keeps what was read ahead.
  if (origin == TSeekOrigin::soCurrent && offset == 0) return position;
  // Written data goes out first, so that a full disk shows as the write error it is.
  Flush();
  int whence = SEEK_SET;
  std::int64_t to = offset;
  if (origin == TSeekOrigin::soCurrent) {
    if ((offset > 0 && position > std::numeric_limits<std::int64_t>::max() - offset) || position + offset < 0)
      StreamError("Cannot seek by " + std::to_string(offset) + " in file " + Quoted(FFileName) + ": Invalid argument");
    to = position + offset;
  } else if (origin == TSeekOrigin::soEnd) {
    whence = SEEK_END;
  }
  int error = 0;
  const std::int64_t reached = native::Seek(FHandle, to, whence, error);
  if (reached < 0)
    StreamError("Cannot seek by " + std::to_string(offset) + " in file " + Quoted(FFileName) + ": " +
                std::generic_category().message(error));
  FAhead = FAheadEnd = 0;
  FOffset = reached;
  return reached;
}

std::int64_t TFileStream::Size() {
  // What is still buffered counts, and the system sees it only once it is out.
  Flush();
  const native::TStatus status = native::StatusOf(FHandle);
  if (status.Known && status.Regular) return status.Size;
  return TStream::Size();
}

void TFileStream::Flush() {
  if (FPending == 0) return;
  const std::size_t pending = std::exchange(FPending, 0); // a failed write is not tried again
  if (const int error = native::WriteAll(FHandle, FBuffer.Get(), pending))
    FileError("Cannot write file", FFileName, error);
  FOffset += static_cast<std::int64_t>(pending);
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
