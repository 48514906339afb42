#include "platform/db/DataPacket.h"

#include "platform/packet/PacketReader.h"
#include "platform/packet/PacketWriter.h"
#include "platform/runtime/Errors.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace plat {

namespace {

std::atomic<std::uint64_t> GLoadMemoryLimit{0}; // 0: the default

std::uint64_t DefaultLoadMemoryLimit() noexcept {
  std::uint64_t physical = 0;
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) physical = status.ullTotalPhys;
#else
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
#endif
  return physical ? physical / 2 : std::uint64_t{4} << 30;
}

// The engine's load: every record and value goes straight into the data's own storage, with no second copy. The
// reader calls it for every record and value, so each call is a few instructions on its usual path.
class TEngineSink final : public TPacketSink {
public:
  // packetBytes: the size of the packet when the input can tell it, else 0.
  TEngineSink(std::string_view source, std::uint64_t limit, std::uint64_t packetBytes)
      : FSource(source), FLimit(limit), FPacketBytes(packetBytes) {}

  void Definitions(const TFieldDefs& defs, const TRecordLayout& layout) override {
    Charge(sizeof(TDSData) + layout.Fields.size() * (sizeof(TFieldDef) + sizeof(TFieldLayout) + 64));
    FData = TDSDataPtr(new TDSData(defs));
    FData->ExpectPacket(std::min(FPacketBytes, FLimit)); // no block sized for more than the limit lets it take
    FRecordCost = layout.RecordSize + sizeof(std::byte*);
  }
  void ParameterCount(std::uint32_t count) override { Charge(std::uint64_t{count} * sizeof(TOptionalParam)); }
  void Parameter(TOptionalParam& param) override {
    Charge(param.Name.size());
    FData->AddParam(std::move(param));
  }
  void Claim(std::uint64_t bytes) override { Charge(bytes); }
  // The reader sets the status and null marks and every value that is not null; the rest stays zero.
  std::byte* RecordRoom() override {
    Charge(FRecordCost);
    return FData->NewZeroRecord();
  }
  std::byte* ValueRoom(std::size_t size) override { return FData->AllocateValue(size); }
  void Record(std::byte* record, std::uint64_t) override { FData->AppendLoadedRecord(record); }

  TDSDataPtr Take() { return std::move(FData); }

private:
  void Charge(std::uint64_t bytes) {
    if (bytes > FLimit - FUsed) Refuse();
    FUsed += bytes;
  }
  [[noreturn]] void Refuse() const {
    MemoryLimitError(FSource, "is too large to load into memory: its data would take more than " +
                                  std::to_string(FLimit >> 20) + " MiB (the load limit)");
  }

  std::string FSource;
  std::uint64_t FLimit;
  std::uint64_t FUsed = 0;
  std::uint64_t FPacketBytes;
  std::size_t FRecordCost = 0;
  TDSDataPtr FData;
};

// The bytes from in's position to its end; 0 when in cannot tell (an inflater, a pipe). Asks what the reader asks.
std::uint64_t BytesAhead(TStream& in) {
  const std::int64_t size = in.Size();
  if (size < 0) return 0;
  const std::int64_t pos = in.Position();
  return size > pos ? static_cast<std::uint64_t>(size - pos) : 0;
}

} // namespace

std::uint64_t LoadMemoryLimit() noexcept {
  const std::uint64_t limit = GLoadMemoryLimit.load(std::memory_order_relaxed);
  if (limit) return limit;
  static const std::uint64_t derived = DefaultLoadMemoryLimit();
  return derived;
}

void SetLoadMemoryLimit(std::uint64_t bytes) noexcept { GLoadMemoryLimit.store(bytes, std::memory_order_relaxed); }

void WriteDataPacket(const TDSData& data, TStream& out) {
  TPacketWriter w(out, TWriteMode::Behind); // the records are read from memory while the thread writes
  w.Header();
  w.Definitions(data.Defs());
  w.ParameterCount(static_cast<std::uint32_t>(data.Params().size()));
  for (const TOptionalParam& p : data.Params()) w.Parameter(p);
  const TRecordLayout& layout = data.Layout();
  data.Records().ForEach([&](const std::byte* record) { w.Record(layout, record); });
  for (const std::byte* record : data.Deleted()) w.Record(layout, record);
  w.End(data.Records().size() + data.Deleted().size());
}

TDSDataPtr ReadDataPacket(TStream& in, std::string_view sourceName) {
  TEngineSink sink(sourceName, LoadMemoryLimit(), BytesAhead(in));
  ReadPacket(in, sourceName, sink);
  return sink.Take();
}

TDSDataPtr ReadDataPacket(const void* data, std::size_t size, std::string_view sourceName) {
  // A view, so that both entry points share one reader.
  TMemoryView view(data, size);
  return ReadDataPacket(view, sourceName);
}

} // namespace plat
