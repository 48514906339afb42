// Benchmarks of the versioned dataset: LoadFromFileEx on both of its paths, and the compressed save against
// zlib's compress2 at the same level over the same packet bytes.
//
// Sample files of QV3_BENCH_RECORDS records (default 100,000) are written to a temporary folder first: one at
// version 3530 (rebuilt on load) and one at 3540 (loaded as it is). Bytes/s count the bytes of the input.
#include "bench/sample_data.h"

#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "dataset/ZLibCompressionUtilsU.h"
#include "platform/db/ClientDataSet.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Shared by main and the benchmarks, whose registered functions receive only a State. main fills
// it before any benchmark runs, and the benchmarks only read it.
struct TFiles {
  fs::path Dir, Old, Current;
  std::uint64_t Records = 100'000;
  std::int64_t OldBytes = 0, CurrentBytes = 0;
} Files;

// The dataset is constructed and destroyed inside the loop, so each pass loads into a fresh one
// and both costs are timed. The threshold is the same for either caller; the version in the file
// decides the path taken.
void LoadFromFileEx(benchmark::State& state, const fs::path& file, std::int64_t bytes) {
  for (auto _ : state) {
    qv3::TQVClientDataSet dataSet;
    std::int32_t version = 0;
    if (!dataSet.LoadFromFileEx(file, version, false, qv3::UpdateThresholdVersion))
      state.SkipWithError("file not recognised");
    benchmark::DoNotOptimize(dataSet.RecordCount());
  }
  // Totals over all passes: 10 iterations over a 2,000,000-byte file count as 20,000,000 bytes.
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Files.Records));
}

void BM_LoadFromFileEx_Rebuild(benchmark::State& state) { LoadFromFileEx(state, Files.Old, Files.OldBytes); }
void BM_LoadFromFileEx_Unchanged(benchmark::State& state) { LoadFromFileEx(state, Files.Current, Files.CurrentBytes); }

// The dataset and its packet bytes, made once.
struct TPacket {
  plat::TClientDataSet DataSet;
  std::vector<std::byte> Bytes;
};
// Built on the first call, so Files.Current must exist by then. Both callers call it ahead of
// their timed loop, which keeps this load and save out of the measurements.
TPacket& Packet() {
  static const std::unique_ptr<TPacket> packet = [] {
    auto p = std::make_unique<TPacket>();
    p->DataSet.LoadFromFile(Files.Current);
    plat::TMemoryStream stream;
    p->DataSet.SaveToStream(stream);
    p->Bytes = stream.TakeBytes();
    return p;
  }();
  return *packet;
}

void BM_SaveDataSetCompressed(benchmark::State& state) {
  TPacket& packet = Packet();
  const fs::path out = Files.Dir / "compressed.QV3";
  for (auto _ : state) qv3::SaveDataSetCompressed(packet.DataSet, out);
  // Uncompressed over compressed, so higher is better: 1,000,000 bytes stored in 250,000 give 4.
  // The casts avoid integer division.
  state.counters["ratio"] = static_cast<double>(packet.Bytes.size()) / static_cast<double>(fs::file_size(out));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.Bytes.size()));
}

void BM_Compress2Level9(benchmark::State& state) {
  TPacket& packet = Packet();
  // compressBound gives the worst-case output size, so one buffer allocated outside the timing
  // serves every pass.
  std::vector<Bytef> out(compressBound(static_cast<uLong>(packet.Bytes.size())));
  uLongf size = 0;
  for (auto _ : state) {
    // compress2 reads size as the buffer's capacity and overwrites it with the compressed length.
    // Without this reset, the next pass would offer only the previous result's length as room.
    size = static_cast<uLongf>(out.size());
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(packet.Bytes.data()),
                  static_cast<uLong>(packet.Bytes.size()), 9) != Z_OK)
      state.SkipWithError("compress2 failed");
  }
  state.counters["ratio"] = static_cast<double>(packet.Bytes.size()) / static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.Bytes.size()));
}

// UseRealTime bases the rates on wall-clock time, so waiting for the disk counts too.
BENCHMARK(BM_LoadFromFileEx_Rebuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFromFileEx_Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveDataSetCompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compress2Level9)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Must come before the sample files are written: the count sets their size and the items/s
  // figures.
  if (const char* records = std::getenv("QV3_BENCH_RECORDS")) Files.Records = std::strtoull(records, nullptr, 10);
  // The process id keeps simultaneous runs in separate folders.
  Files.Dir = fs::temp_directory_path() / ("qv3-bench-dataset-" + std::to_string(::getpid()));
  fs::create_directories(Files.Dir);
  Files.Old = Files.Dir / "old.QV3";
  Files.Current = Files.Dir / "current.QV3";
  // Both files get the same record count and seed.
  Files.OldBytes = static_cast<std::int64_t>(qv3::bench::WriteSampleFile(
      Files.Old, Files.Records, 1, {.Header = qv3::bench::THeaderKind::Valid, .Version = 3530}));
  Files.CurrentBytes = static_cast<std::int64_t>(qv3::bench::WriteSampleFile(Files.Current, Files.Records, 1));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code, remove_all reports a failed clean-up without throwing, so the exit code
  // stays 0.
  std::error_code ignored;
  fs::remove_all(Files.Dir, ignored);
  return 0;
}
