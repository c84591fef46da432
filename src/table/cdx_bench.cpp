// Throughput of the compound index on a real file in /tmp: appending keys in
// ascending order (new records), inserting in random order, and seeking.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "table/cdx.h"

namespace {

// Creates an empty index with a single tag of 10-byte keys padded with spaces; mkstemp only
// reserves a unique name, and its descriptor is closed before Create gets that name.
std::string TempIndex() {
  char tmpl[] = "/tmp/cdx_bench_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  table::CdxIndex::Create(tmpl, {{"MYINDEX", "STR(MyIndex,10)", "", 10, false, false, ' '}});
  return tmpl;
}

// Right-aligned in ten characters, 7 becomes nine spaces then "7"; a space sorts below every
// digit, so byte order matches numeric order below 10^10.
std::string Key(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%10u", v);
  return buf;
}

void BM_Insert(benchmark::State& state, bool ascending) {
  std::mt19937 rng(1);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = TempIndex();
    table::CdxIndex idx(table::OsFile::Open(path, true, nullptr));
    idx.BeginUpdate(1, 0);
    state.ResumeTiming();
    for (unsigned r = 1; r <= static_cast<unsigned>(state.range(0)); ++r) {
      idx.Insert(0, Key(ascending ? r : static_cast<unsigned>(rng() % 100000000)), r);
    }
    idx.EndUpdate();
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Insert, ascending, true)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Insert, random, false)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Seek(benchmark::State& state) {
  const std::string path = TempIndex();
  table::CdxIndex idx(table::OsFile::Open(path, true, nullptr));
  const unsigned n = static_cast<unsigned>(state.range(0));
  idx.BeginUpdate(1, 0);
  // Keys are the multiples of 3 up to 3n, so a probe drawn from [0, 3n) equals a stored key in one
  // case out of three.
  for (unsigned r = 1; r <= n; ++r) idx.Insert(0, Key(r * 3), r);
  idx.EndUpdate();
  std::mt19937 rng(2);
  table::CdxEntry e;
  for (auto _ : state) {
    benchmark::DoNotOptimize(idx.SeekGE(0, Key(static_cast<unsigned>(rng() % (3 * n))), 0, &e));
  }
  state.SetItemsProcessed(state.iterations());
  unlink(path.c_str());
}
BENCHMARK(BM_Seek)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
