// Benchmarks of the engine on a page table as the tool sees it: a scan in
// record order reading the three fields the page selection reads, beside a raw
// sequential read of the same file; the write cycle of the title write-back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "table/builder.h"
#include "table/components.h"
#include "table/dbf_file.h"

namespace {

// A page table of `rows` rows with tags MYINDEX (STR(MyIndex,10)) and TITLE
// (PageTitle), made once per size in a scratch folder that goes at exit.
std::string PageTable(int rows) {
  static struct Made : std::map<int, std::string> {
    ~Made() {
      for (const auto& [n, dir] : *this) std::filesystem::remove_all(dir);
    }
  } made;
  if (auto it = made.find(rows); it != made.end()) return it->second;
  char tmpl[] = "/tmp/tablebenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<table::RowSpec> r;
  r.reserve(static_cast<std::size_t>(rows));
  for (int i = 1; i <= rows; ++i) {
    r.push_back(
        {{"/dir/sub/page" + std::to_string(i) + ".htm", i % 4 ? "htm" : "gif",
          i % 3 ? "" : "A title " + std::to_string(i), std::to_string(i % 400), std::to_string(i)},
         false});
  }
  table::CreateTable(
      dir + "/FILNAMES.DBF",
      {{"FILENAME", 'C', 120, 0},
       {"FILETYPE", 'C', 10, 0},
       {"PAGETITLE", 'C', 200, 0},
       {"LASTLOOKUP", 'N', 10, 0},
       {"MYINDEX", 'N', 10, 0}},
      {{"MYINDEX", "STR(MyIndex,10)", "", false, false}, {"TITLE", "PAGETITLE", "", false, false}},
      r);
  made[rows] = dir;
  return dir;
}

long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Reads the file front to back in 64 KB blocks and picks the same three fields
// out of each record: the floor for any scan.
void BM_RawSequentialRead(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::string dir = PageTable(rows);
  auto dbf = table::DbfFile::Open(dir + "/FILNAMES.DBF", false);
  const std::size_t hl = dbf->header_len(), rl = dbf->record_len();
  const auto& f = dbf->fields();
  for (auto _ : state) {
    int fd = ::open((dir + "/FILNAMES.DBF").c_str(), O_RDONLY);
    std::string buf(65536 / rl * rl, '\0');
    ::lseek(fd, static_cast<off_t>(hl), SEEK_SET);
    long sum = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      for (std::size_t p = 0; p + rl <= static_cast<std::size_t>(n); p += rl) {
        std::string type(buf, p + f[1].offset, 10), title(buf, p + f[2].offset, 200);
        sum += std::atol(std::string(buf, p + f[3].offset, 10).c_str()) + type[0] + title[0];
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_CursorScan(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::string dir = PageTable(rows);
  table::TCBGlobals g;
  table::TCBEngine e(&g);
  table::TCBDataBase db(&e);
  db.SetDataPath(dir);
  db.SetIndexPath(dir);
  table::TCBTable t(&db, "FilNames");
  t.Open();
  for (auto _ : state) {
    long sum = 0;
    for (t.GoTop(); !t.Eof(); t.Skip()) {
      sum += static_cast<long>(t.FieldAsString("FileType").size()) +
             t.FieldAsInteger("LastLookup") +
             static_cast<long>(t.FieldAsString("PageTitle").size());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["max_rss_kb"] = static_cast<double>(MaxRssKb());
}

// The page table of `dir` open through its MyIndex tag, as the tool writes it.
struct PageCursor {
  table::TCBGlobals globals;
  table::TCBEngine engine{&globals};
  table::TCBDataBase db{&engine};
  table::TCBTable table{&db, "FilNames"};
  explicit PageCursor(const std::string& dir) {
    db.SetDataPath(dir);
    db.SetIndexPath(dir);
    table.Open();
    table.SetTag("MyIndex");
  }
};

// Seek + RecordLock + ReplaceString + ReplaceInteger + Unlock of a random row,
// the title changing every time (so the TITLE tag moves its entry too).
void BM_WriteCycle(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::string dir = PageTable(rows);
  PageCursor pages(dir);
  table::TCBTable& t = pages.table;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(1, rows);
  // Google Benchmark calls this function several times (growing iteration
  // counts) on the same rows: the title count carries on across those calls so
  // that every iteration writes a title the row does not hold yet.
  static long n = 0;
  for (auto _ : state) {
    char key[16];
    std::snprintf(key, sizeof key, "%10d", pick(rng));
    if (!t.Seek(key) || !t.RecordLock()) {
      state.SkipWithError("row not found or locked");
      break;
    }
    t.ReplaceString("PageTitle", "Title " + std::to_string(++n));
    t.ReplaceInteger("LastLookup", 46000 + static_cast<int>(n % 100));
    t.Unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

// The write cycle as above, each followed by fdatasync of the table, its index
// and the update journal: what one sync per write would cost. (A journal that
// kept its promise across a power loss would need more: the journal synced
// before the first table or index write, and again before it is cleared.)
void BM_WriteCycleSynced(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::string dir = PageTable(rows);
  PageCursor pages(dir);
  table::TCBTable& t = pages.table;
  std::mt19937 rng(43);
  std::uniform_int_distribution<int> pick(1, rows);
  static long n = 0;
  int fds[3] = {-1, -1, -1};
  for (auto _ : state) {
    char key[16];
    std::snprintf(key, sizeof key, "%10d", pick(rng));
    if (!t.Seek(key) || !t.RecordLock()) {
      state.SkipWithError("row not found or locked");
      break;
    }
    t.ReplaceString("PageTitle", "Synced title " + std::to_string(++n));
    t.ReplaceInteger("LastLookup", 46000 + static_cast<int>(n % 100));
    t.Unlock();
    if (fds[0] < 0) {
      int i = 0;
      for (const char* f : {"/FILNAMES.DBF", "/FILNAMES.CDX", "/FILNAMES.JNL"}) {
        fds[i++] = ::open((dir + f).c_str(), O_RDONLY);
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::fdatasync(fd);
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawSequentialRead)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorScan)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCycle)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteCycleSynced)->Arg(200000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
