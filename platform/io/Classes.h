// Components with owners, streams and string lists.
#pragma once

#include "platform/io/BufferPool.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// A component may have an owner. The owner frees everything it owns when it is destroyed; an owned component
// destroyed first takes itself out of its owner's list. Components are neither copied nor moved.
class TComponent {
public:
  explicit TComponent(TComponent* AOwner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const noexcept { return FOwner; }
  std::size_t ComponentCount() const noexcept { return FComponents.size(); }
  TComponent* Components(std::size_t index) const { return FComponents.at(index); }
  const std::string& Name() const noexcept { return FName; }
  void SetName(std::string name) { FName = std::move(name); }

private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component) noexcept;

  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
  std::string FName;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream. Read and Write move as many bytes as they can and return that count; a Read may give fewer bytes
// than asked before the end (a pipe, a decompressor), and only 0 means the end. ReadBuffer and WriteBuffer call
// on until all bytes have moved and raise TStreamError when a call moves none.
class TStream {
public:
  virtual ~TStream() = default;
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
  // New position from the start; raises TStreamError when the stream cannot seek.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  // -1 when the size is not known (a stream that only passes data through).
  virtual std::int64_t Size();
  // Called now and then by a writer while it makes more: a stream that is synced to disk at its end may start
  // syncing what it holds so far here, without waiting for it, so that the disk works while the rest is made and
  // the last sync is short. Passing streams pass it on.
  virtual void Checkpoint() {}

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  void ReadBuffer(void* buffer, std::size_t count);
  void WriteBuffer(const void* buffer, std::size_t count);
  // Copies count bytes from source at its position, or all the rest of source when count is 0.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

class TMemoryStream : public TStream {
public:
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
  void SetSize(std::size_t size) {
    FData.resize(size);
    if (FPosition > size) FPosition = size;
  }
  void Clear() noexcept {
    FData.clear();
    FPosition = 0;
  }

  const std::byte* Memory() const noexcept { return FData.data(); }
  std::byte* Memory() noexcept { return FData.data(); }
  const std::vector<std::byte>& Bytes() const noexcept { return FData; }
  // Hands the bytes over, leaving the stream empty.
  std::vector<std::byte> TakeBytes() noexcept;

  void LoadFromFile(const std::filesystem::path& file);
  void SaveToFile(const std::filesystem::path& file);

private:
  std::vector<std::byte> FData;
  std::size_t FPosition = 0;
};

// A read-only stream over memory that the caller owns and keeps unchanged while the view lives. Write moves
// nothing; Seek stays inside the memory and raises TStreamError for a position outside it.
class TMemoryView : public TStream {
public:
  TMemoryView(const void* data, std::size_t size) : FData(static_cast<const std::byte*>(data)), FSize(size) {}
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void*, std::size_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FSize); }

private:
  const std::byte* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

enum class TFileMode {
  fmCreate,   // create the file, or empty an existing one; read and write
  fmOpenRead, // an existing file, read only
};

// A file on disk, read and written with the system's calls (read/write; ReadFile/WriteFile on Windows). Small reads
// and writes gather in a buffer; a read or write of half the buffer or more goes between the caller's memory and
// the file directly. Raises TFileError naming the file when it cannot be opened, created, read or written.
class TFileStream : public TStream {
public:
  TFileStream(const std::filesystem::path& file, TFileMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  // Writes out what is buffered and raises when that fails; the destructor flushes too but cannot report.
  void Flush();
  const std::filesystem::path& FileName() const noexcept { return FFileName; }

private:
  static constexpr std::size_t BufferSize = std::size_t{1} << 20;
  // Drops what was read ahead, moving the file's offset back to the stream's position.
  void DropReadAhead();
  std::size_t ReadFromFile(void* buffer, std::size_t count);

  std::filesystem::path FFileName;
  std::intptr_t FHandle = -1;
  bool FWritable = false;
  TPooledBuffer<BufferSize> FBuffer; // read ahead or waiting to be written, never both; reused from file to file
  std::size_t FAhead = 0;            // read ahead: bytes [FAhead, FAheadEnd) of FBuffer come next
  std::size_t FAheadEnd = 0;
  std::size_t FPending = 0; // written into FBuffer, not yet to the file
  std::int64_t FOffset = 0; // the file's own offset
};

// A list of strings, each with an object slot. The slot holds an integer here (0 when none was given); the list
// never frees anything through it.
class TStrings {
public:
  virtual ~TStrings() = default;
  // Returns the index of the new entry.
  std::size_t Add(const std::string& text) { return AddObject(text, 0); }
  virtual std::size_t AddObject(const std::string& text, std::intptr_t object) = 0;
  virtual std::size_t Count() const = 0;
  virtual const std::string& Strings(std::size_t index) const = 0;
  virtual std::intptr_t Objects(std::size_t index) const = 0;
  virtual void Clear() = 0;
  const std::string& operator[](std::size_t index) const { return Strings(index); }
};

class TStringList : public TStrings {
public:
  std::size_t AddObject(const std::string& text, std::intptr_t object) override;
  std::size_t Count() const override { return FItems.size(); }
  const std::string& Strings(std::size_t index) const override { return FItems.at(index).Text; }
  std::intptr_t Objects(std::size_t index) const override { return FItems.at(index).Object; }
  void Clear() override { FItems.clear(); }

  // Unsorted by default: entries stay in the order added. A sorted list keeps its entries in byte order and
  // places each new one after the equal ones already there; switching it on sorts what is there.
  bool Sorted() const noexcept { return FSorted; }
  void SetSorted(bool value);

private:
  struct TItem {
    std::string Text;
    std::intptr_t Object;
  };
  std::vector<TItem> FItems;
  bool FSorted = false;
};

} // namespace plat
