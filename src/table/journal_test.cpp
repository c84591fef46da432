// Crash safety of index updates: a writer killed at any moment, the repair the
// next open makes from the update journal, and damage that stops the writing.
#include "table/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "table/builder.h"
#include "table/cdx.h"
#include "table/components.h"
#include "table/dbf_file.h"
#include "table/error.h"
#include "table/field.h"
#include "table/index_set.h"
#include "table/test_util.h"

namespace table {
namespace {

using testing::Db;
using testing::ScratchDir;

constexpr int kRows = 300;

// Titles of 30-170 characters from a few letters: long keys (two entries per
// interior page) whose order has nothing to do with the record number.
std::string RandomTitle(std::mt19937& rng, int recno, long gen) {
  std::uniform_int_distribution<int> len(30, 170), letter(0, 3);
  std::string t(static_cast<std::size_t>(len(rng)), ' ');
  for (char& c : t) c = static_cast<char>('a' + letter(rng));
  return t + "#" + std::to_string(recno) + "#" + std::to_string(gen);
}

// Whether `title` is one this test wrote for record `recno` (or its first one).
bool TitleOf(const std::string& title, int recno) {
  const std::string tail = "#" + std::to_string(recno) + "#";
  const std::size_t at = title.rfind(tail);
  return at != std::string::npos && at > 0 && title.find_first_not_of("abcd") == at &&
         title.find_first_not_of("0123456789", at + tail.size()) == std::string::npos &&
         at + tail.size() < title.size();
}

void MakePageTable(const std::string& dbf) {
  std::mt19937 rng(7);
  std::vector<RowSpec> rows;
  for (int i = 1; i <= kRows; ++i) {
    rows.push_back(
        {{"/page" + std::to_string(i) + ".htm", RandomTitle(rng, i, 0), "0", std::to_string(i)},
         false});
  }
  CreateTable(dbf,
              {{"FILENAME", 'C', 60, 0},
               {"PAGETITLE", 'C', 200, 0},
               {"LASTLOOKUP", 'N', 10, 0},
               {"MYINDEX", 'N', 10, 0}},
              {{"MYINDEX", "STR(MyIndex,10)", "", false, false},
               {"TITLE", "UPPER(PAGETITLE)", "", false, false},
               {"LATEST", "LASTLOOKUP", "LASTLOOKUP > 100", false, true}},
              rows);
}

// Levels of a tag's tree, counted down its first entries.
int Levels(const std::string& cdx_path, const std::string& tag) {
  int err = 0;
  OsFile f = OsFile::Open(cdx_path, false, &err);
  CdxIndex idx(OsFile::Open(cdx_path, false, &err));
  const auto& info = idx.tags()[static_cast<std::size_t>(idx.FindTag(tag))];
  std::uint8_t b[512];
  f.ReadAt(info.header_offset, b, 4);
  std::uint32_t page = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  for (int levels = 1; levels < 64; ++levels) {
    f.ReadAt(page, b, sizeof b);
    if ((b[0] & 0x02) != 0) return levels;
    const std::uint8_t* c = b + 12 + info.key_len + 4;  // first child, big-endian
    page = static_cast<std::uint32_t>(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3];
  }
  return -1;
}

// Writes titles through the engine for ever, as the tool's write cycle does.
// With `kill_after` > 0 the process kills itself at that index page write.
[[noreturn]] void WriteForever(const std::string& folder, unsigned seed, int kill_after) {
  static int countdown = 0;
  countdown = kill_after;
  if (kill_after > 0) {
    g_cdx_write_hook = [](int) {
      if (--countdown == 0) ::raise(SIGKILL);
    };
  }
  try {
    Db d(folder, 10);
    TCBTable t(&d.db, "FilNames");
    t.Open();
    t.SetTag("MyIndex");
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(1, kRows);
    for (long gen = 1;; ++gen) {
      const int n = pick(rng);
      char key[16];
      std::snprintf(key, sizeof key, "%10d", n);
      if (!t.Seek(key) || !t.RecordLock()) ::_exit(3);
      t.ReplaceString("PageTitle", RandomTitle(rng, n, static_cast<long>(seed) * 100000 + gen));
      t.ReplaceInteger("LastLookup", static_cast<int>(gen % 1000));
      t.Unlock();
    }
  } catch (const Error& e) {
    std::fprintf(stderr, "writer: %s\n", e.what());
  }
  ::_exit(4);
}

// Opens the table with the engine (which repairs) and checks it: the index
// agrees with the records and every record holds a title written for it.
void ExpectSound(const ScratchDir& dir, int round) {
  {
    Db d(dir.folder(), 10);
    TCBTable t(&d.db, "FilNames");
    ASSERT_NO_THROW(t.Open()) << "round " << round;
    t.Close();
  }
  auto dbf = DbfFile::Open(dir.file("FILNAMES.DBF"), true);
  auto ix = IndexSet::Open(dir.file("FILNAMES.CDX"), *dbf, true);
  EXPECT_EQ(ix->broken(), "") << "round " << round;
  const auto faults = CheckIndex(*dbf, *ix);
  EXPECT_TRUE(faults.empty()) << "round " << round << ": " << faults.front();
  ASSERT_EQ(dbf->RefreshCount(1, 0), static_cast<std::uint32_t>(kRows));
  std::string rec;
  const DbfField& title = dbf->fields()[1];
  const DbfField& name = dbf->fields()[0];
  for (int n = 1; n <= kRows; ++n) {
    ASSERT_TRUE(dbf->ReadRecord(static_cast<std::uint32_t>(n), &rec));
    EXPECT_TRUE(TitleOf(FieldText(title, rec), n)) << "round " << round << " record " << n;
    EXPECT_EQ(FieldText(name, rec), "/page" + std::to_string(n) + ".htm");
  }
  EXPECT_FALSE(UpdateJournal(UpdateJournal::PathFor(dir.file("FILNAMES.CDX"))).Pending());
}

TEST(CrashTest, WritersKilledAtAnyMomentLeaveSoundTables) {
  int kills = 30;
  if (const char* env = std::getenv("PALVORAN_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  ScratchDir dir;
  MakePageTable(dir.file("FILNAMES.DBF"));
  ASSERT_GE(Levels(dir.file("FILNAMES.CDX"), "TITLE"), 3);
  std::mt19937 rng(12345);
  int pending = 0;
  for (int round = 0; round < kills; ++round) {
    // Every other round the writer dies inside an index step, between two of
    // its page writes; the others at a random moment.
    const int kill_after = round % 2 == 1 ? std::uniform_int_distribution<int>(1, 400)(rng) : 0;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) WriteForever(dir.folder(), static_cast<unsigned>(round + 1), kill_after);
    if (kill_after == 0) {
      ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(20, 300)(rng) * 1000));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the writer ended by itself, status " << status;
    if (UpdateJournal(UpdateJournal::PathFor(dir.file("FILNAMES.CDX"))).Pending()) ++pending;
    ExpectSound(dir, round);
    if (HasFatalFailure() || HasFailure()) return;
  }
  // The kills inside index steps leave an update to repair every time.
  EXPECT_GE(pending, kills / 2);
  EXPECT_GE(Levels(dir.file("FILNAMES.CDX"), "TITLE"), 3);
}

// Kills a writer at its `kill_after`th page write inside a step and returns the
// interrupted update as the journal holds it.
UpdateJournal::Intent KillInsideStep(const ScratchDir& dir, int kill_after) {
  const pid_t pid = ::fork();
  if (pid == 0) WriteForever(dir.folder(), 99, kill_after);
  int status = 0;
  ::waitpid(pid, &status, 0);
  UpdateJournal j(UpdateJournal::PathFor(dir.file("FILNAMES.CDX")));
  UpdateJournal::Intent in;
  EXPECT_TRUE(j.Read(&in));
  return in;
}

TEST(CrashTest, RepairLeavesPagesAnotherProgramChangedAlone) {
  ScratchDir dir;
  MakePageTable(dir.file("FILNAMES.DBF"));
  // Find a kill point that leaves a step part written.
  UpdateJournal::Intent in;
  const CdxSavedRegion* written = nullptr;
  std::vector<std::uint8_t> page;
  int err = 0;
  OsFile f = OsFile::Open(dir.file("FILNAMES.CDX"), true, &err);
  for (int k = 2; k < 200 && written == nullptr; ++k) {
    in = KillInsideStep(dir, k);
    if (in.steps.empty()) continue;
    for (const auto& r : in.steps.back().regions) {
      if (!r.had_before || r.len != 512) continue;
      page.assign(512, 0);
      f.ReadAt(r.off, page.data(), 512);
      if (CdxHash(page.data(), 512) == r.after_hash && page != r.before) written = &r;
    }
    if (written == nullptr) ExpectSound(dir, k);  // whole or not begun: repaired
  }
  ASSERT_NE(written, nullptr);
  // Another program, knowing nothing of the journal, changes that page.
  page[511] ^= 0x5A;
  f.WriteAt(written->off, page.data(), 512);

  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "FilNames");
  t.Open();  // reading still works
  std::vector<std::uint8_t> now(512);
  f.ReadAt(written->off, now.data(), 512);
  EXPECT_EQ(now, page) << "the repair overwrote another program's change";
  // Writing through the index is refused with a clear message.
  t.SetTag("MyIndex");
  ASSERT_TRUE(t.Seek("         1"));
  ASSERT_TRUE(t.RecordLock());
  t.ReplaceString("PageTitle", "a new title");
  try {
    t.Unlock();
    ADD_FAILURE() << "a write went through an index known to be damaged";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kErrIndexDamaged);
    EXPECT_NE(e.detail().find("changed since"), std::string::npos) << e.detail();
  }
}

// A journal cut short while its intent was written (or garbage) is cleared and
// changes nothing; a whole intent whose update never began changes nothing
// either; an intent's steps are read back as written.
TEST(JournalTest, IntentsAndStepsReadBackAndTornOnesAreCleared) {
  ScratchDir dir;
  MakePageTable(dir.file("FILNAMES.DBF"));
  const std::string cdx_path = dir.file("FILNAMES.CDX");
  const std::string jnl = UpdateJournal::PathFor(cdx_path);
  EXPECT_EQ(jnl, dir.file("FILNAMES.JNL"));
  EXPECT_EQ(UpdateJournal::PathFor("/x/rooms.cdx"), "/x/rooms.jnl");
  const std::string cdx_before = testing::ReadFile(cdx_path);
  {
    UpdateJournal j(jnl);
    j.Begin(7, {{1, "TITLE", true, true, std::string(200, 'a'), std::string(200, 'b')}});
    std::uint8_t before[512] = {1, 2, 3}, after[512] = {4, 5, 6};
    j.BeforeStep(4096, 4608, {{1024, 512, before, after}, {4096, 512, nullptr, after}});
    UpdateJournal r(jnl);
    UpdateJournal::Intent in;
    ASSERT_TRUE(r.Read(&in));
    EXPECT_EQ(in.recno, 7u);
    ASSERT_EQ(in.tags.size(), 1u);
    EXPECT_EQ(in.tags[0].name, "TITLE");
    EXPECT_EQ(in.tags[0].new_key, std::string(200, 'b'));
    ASSERT_EQ(in.steps.size(), 1u);
    ASSERT_EQ(in.steps[0].regions.size(), 2u);
    EXPECT_TRUE(in.steps[0].regions[0].had_before);
    EXPECT_EQ(in.steps[0].regions[0].before[2], 3);
    EXPECT_FALSE(in.steps[0].regions[1].had_before);
    EXPECT_EQ(in.steps[0].regions[1].after_hash, CdxHash(after, 512));
    // A step of an earlier update, left where this update's first step would
    // go, is not taken (another generation).
    j.Begin(8, {{1, "TITLE", true, true, std::string(200, 'c'), std::string(200, 'd')}});
    ASSERT_TRUE(r.Read(&in));
    EXPECT_TRUE(in.steps.empty());
  }
  // The intent of record 8 is whole, its update never began: the next open
  // finds the entries agreeing with the record and clears it.
  {
    Db d(dir.folder(), 10);
    TCBTable t(&d.db, "FilNames");
    t.Open();
  }
  EXPECT_FALSE(UpdateJournal(jnl).Pending());
  // A torn intent: the magic, then bytes that do not add up.
  {
    std::string bytes = testing::ReadFile(jnl);
    std::memcpy(bytes.data(), "IXJRNL01\x40\0\0\0garbage", 19);
    std::ofstream(jnl, std::ios::binary | std::ios::trunc) << bytes;
  }
  EXPECT_TRUE(UpdateJournal(jnl).Pending());
  {
    // dbftool check, which only reads, says so in a note.
    const std::string tool = std::string(PALVORAN_BINARY_DIR) + "/tools/dbftool/dbftool";
    std::string out;
    if (FILE* p = ::popen((tool + " check " + dir.file("FILNAMES.DBF") + " 2>&1").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << out;
    }
    EXPECT_NE(out.find("note: " + jnl + " holds an update under way or cut short"),
              std::string::npos)
        << out;
  }
  {
    Db d(dir.folder(), 10);
    TCBTable t(&d.db, "FilNames");
    t.Open();
  }
  EXPECT_FALSE(UpdateJournal(jnl).Pending());
  std::string cdx_after = testing::ReadFile(cdx_path);
  ASSERT_EQ(cdx_after.size(), cdx_before.size());
  cdx_after.replace(8, 4, cdx_before, 8, 4);  // the change counter may move on
  EXPECT_TRUE(cdx_after == cdx_before);
}

TEST(DamageTest, AMissingEntryStopsWritingToTheIndex) {
  ScratchDir dir;
  MakePageTable(dir.file("FILNAMES.DBF"));
  const std::string cdx_path = dir.file("FILNAMES.CDX");
  std::string title5;
  {
    // Take record 5's TITLE entry out, as a damaged file would lack it.
    auto dbf = DbfFile::Open(dir.file("FILNAMES.DBF"), true);
    auto ix = IndexSet::Open(cdx_path, *dbf, true);
    std::string rec;
    dbf->ReadRecord(5, &rec);
    title5 = FieldText(dbf->fields()[1], rec);
    bool inc = false;
    const int t = ix->FindTag("TITLE");
    const std::string key = ix->KeyOf(t, rec, 5, &inc);
    ASSERT_TRUE(ix->cdx().BeginUpdate(1, 0));
    ASSERT_TRUE(ix->cdx().Remove(t, key, 5));
    ix->cdx().EndUpdate();
  }
  const std::string cdx_before = testing::ReadFile(cdx_path);
  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "FilNames");
  t.Open();
  t.SetTag("MyIndex");
  auto write = [&](const char* key, const char* title) {
    EXPECT_TRUE(t.Seek(key));
    EXPECT_TRUE(t.RecordLock());
    t.ReplaceString("PageTitle", title);
    t.Unlock();
  };
  try {
    write("         5", "moved title");
    ADD_FAILURE() << "the write went on through a damaged tag";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kErrIndexDamaged);
    EXPECT_NE(e.detail().find("tag TITLE: record 5 has no entry"), std::string::npos) << e.detail();
  }
  // Nothing more is written to the index from this open, not even for
  // another record; the record that failed keeps its title.
  EXPECT_THROW(write("         6", "another"), Error);
  // (The change counter moved: other programs were told before the first write.)
  std::string cdx_after = testing::ReadFile(cdx_path);
  ASSERT_EQ(cdx_after.size(), cdx_before.size());
  cdx_after.replace(8, 4, cdx_before, 8, 4);
  EXPECT_TRUE(cdx_after == cdx_before) << "the index changed after the damage was found";
  t.Close();
  auto dbf = DbfFile::Open(dir.file("FILNAMES.DBF"), false);
  std::string rec;
  dbf->ReadRecord(5, &rec);
  EXPECT_EQ(FieldText(dbf->fields()[1], rec), title5);
}

}  // namespace
}  // namespace table
