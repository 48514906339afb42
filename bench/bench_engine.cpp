// Benchmarks of the client dataset engine on one data file: load, field-by-field copy, save.
//
// The file is the one named by the environment variable QV3_BENCH_FILE; without it, a sample of 100,000 records
// (seed 1) is written to a temporary folder first. Bytes/s count the bytes of that file; items/s count records.
#include "bench/sample_data.h"

#include "platform/db/ClientDataSet.h"
#include "platform/db/Fields.h"
#include "platform/runtime/Errors.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t DefaultRecords = 100'000;

struct TBenchFile {
  fs::path Path;
  fs::path TempDir; // for the sample (when QV3_BENCH_FILE is unset) and the saves; removed at the end
  std::int64_t Bytes = 0;
  std::int64_t Records = 0;
  std::int64_t Fields = 0;
};

TBenchFile File;

fs::path MakeTempDir() {
  fs::path dir = fs::temp_directory_path() / ("qv3-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void RemoveTempDir() {
  std::error_code ignored;
  if (!File.TempDir.empty()) fs::remove_all(File.TempDir, ignored);
}

// The dataset the copy and save benchmarks read from, loaded once.
plat::TClientDataSet& Source() {
  static const std::unique_ptr<plat::TClientDataSet> source = [] {
    auto dataSet = std::make_unique<plat::TClientDataSet>();
    dataSet->LoadFromFile(File.Path);
    return dataSet;
  }();
  return *source;
}

void SetRates(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * File.Bytes);
  state.SetItemsProcessed(state.iterations() * File.Records);
}

void BM_Load(benchmark::State& state) {
  plat::TClientDataSet dataSet;
  for (auto _ : state) {
    dataSet.LoadFromFile(File.Path);
    benchmark::DoNotOptimize(dataSet.RecordCount());
    state.PauseTiming();
    dataSet.Close();
    state.ResumeTiming();
  }
  SetRates(state);
}

// Every field of every record read as a variant: the read half of the copy alone.
void BM_ReadAll(benchmark::State& state) {
  plat::TClientDataSet& source = Source();
  std::vector<plat::TField*> fields;
  for (std::size_t i = 0; i < source.Fields().Count(); ++i) fields.push_back(source.Fields()[i]);
  for (auto _ : state) {
    for (source.First(); !source.Eof(); source.Next())
      for (plat::TField* field : fields) benchmark::DoNotOptimize(field->AsVariant());
  }
  SetRates(state);
  state.counters["fields"] = benchmark::Counter(static_cast<double>(state.iterations() * File.Records * File.Fields),
                                                benchmark::Counter::kIsRate);
}

// Every record copied field by field into a new dataset with the same definitions, the change log off; with
// byName, the destination field is looked up by name for every value, as code that does not keep field pointers
// would.
template <bool byName> void CopyRecords(benchmark::State& state) {
  plat::TClientDataSet& source = Source();
  std::vector<plat::TField*> sourceFields;
  for (std::size_t i = 0; i < source.Fields().Count(); ++i) sourceFields.push_back(source.Fields()[i]);

  bool lostRecords = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto dest = std::make_unique<plat::TClientDataSet>();
    dest->FieldDefs().Assign(source.SharedData()->Defs());
    dest->CreateDataSet();
    dest->SetLogChanges(false);
    std::vector<plat::TField*> destFields;
    for (plat::TField* field : sourceFields) destFields.push_back(&dest->FieldByName(field->FieldName()));
    state.ResumeTiming();

    for (source.First(); !source.Eof(); source.Next()) {
      dest->Append();
      for (std::size_t i = 0; i < sourceFields.size(); ++i) {
        plat::TField* to = byName ? dest->FindField(sourceFields[i]->FieldName()) : destFields[i];
        to->SetAsVariant(sourceFields[i]->AsVariant());
      }
      dest->Post();
    }

    state.PauseTiming();
    lostRecords = lostRecords || dest->RecordCount() != File.Records;
    dest.reset();
    state.ResumeTiming();
  }
  if (lostRecords) state.SkipWithError("the copy does not hold as many records as the source");
  SetRates(state);
  state.counters["fields"] = benchmark::Counter(static_cast<double>(state.iterations() * File.Records * File.Fields),
                                                benchmark::Counter::kIsRate);
}

void BM_Copy(benchmark::State& state) { CopyRecords<false>(state); }
void BM_CopyByName(benchmark::State& state) { CopyRecords<true>(state); }

void BM_Save(benchmark::State& state) {
  plat::TClientDataSet& source = Source();
  const fs::path out = File.TempDir / "save.QV3";
  for (auto _ : state) source.SaveToFile(out);
  const auto written = static_cast<std::int64_t>(fs::file_size(out));
  fs::remove(out);
  state.SetBytesProcessed(state.iterations() * written);
  state.SetItemsProcessed(state.iterations() * File.Records);
}

// Every record deleted from the front, as "First; while not Eof: Delete" does, change log on; the load that gives
// the records is not timed.
void BM_DeleteAll(benchmark::State& state) {
  plat::TClientDataSet dataSet;
  for (auto _ : state) {
    state.PauseTiming();
    dataSet.LoadFromFile(File.Path);
    state.ResumeTiming();
    dataSet.First();
    while (!dataSet.Eof()) dataSet.Delete();
    benchmark::DoNotOptimize(dataSet.ChangeCount());
  }
  state.SetItemsProcessed(state.iterations() * File.Records);
}

BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyByName)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteAll)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  try {
    File.TempDir = MakeTempDir();
    if (const char* env = std::getenv("QV3_BENCH_FILE"); env && *env) {
      File.Path = env;
    } else {
      File.Path = File.TempDir / "sample.QV3";
      std::fprintf(stderr, "QV3_BENCH_FILE is not set: writing %llu sample records to %s\n",
                   static_cast<unsigned long long>(DefaultRecords), plat::PathToUtf8(File.Path).c_str());
      qv3::bench::WriteSampleFile(File.Path, DefaultRecords, 1);
    }
    File.Bytes = static_cast<std::int64_t>(fs::file_size(File.Path));
    File.Records = Source().RecordCount();
    File.Fields = static_cast<std::int64_t>(Source().Fields().Count());
    std::fprintf(stderr, "data file %s: %lld bytes, %lld records, %lld fields\n", plat::PathToUtf8(File.Path).c_str(),
                 static_cast<long long>(File.Bytes), static_cast<long long>(File.Records),
                 static_cast<long long>(File.Fields));
    benchmark::AddCustomContext("qv3_file", plat::PathToUtf8(File.Path));
    benchmark::AddCustomContext("qv3_file_bytes", std::to_string(File.Bytes));
    benchmark::AddCustomContext("qv3_file_records", std::to_string(File.Records));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine: %s\n", e.what());
    RemoveTempDir();
    return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemoveTempDir();
  return 0;
}
