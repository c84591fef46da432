// Writing through the cursors: locks, field writes, memo writes, and the lock
// offsets other programs see.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "table/components.h"
#include "table/dbf_file.h"
#include "table/field.h"
#include "table/memo_file.h"
#include "table/os_file.h"
#include "table/test_util.h"

namespace table {
namespace {

using testing::Db;
using testing::ScratchDir;

void MakeTable(const std::string& path, const std::vector<DbfFieldSpec>& fields, int rows,
               bool cdx_flag = false) {
  DbfFile::Create(path, fields, cdx_flag);
  if (std::any_of(fields.begin(), fields.end(), [](auto& f) { return f.type == 'M'; })) {
    MemoFile::Create(path.substr(0, path.size() - 4) + ".FPT");
  }
  auto dbf = DbfFile::Open(path, true);
  for (int i = 1; i <= rows; ++i) {
    std::string rec = dbf->BlankRecord();
    for (const auto& f : dbf->fields()) {
      if (f.type == 'N') PutNumber(f, i, &rec);
      if (f.type == 'C') PutText(f, "row" + std::to_string(i), &rec);
    }
    dbf->AppendRecord(rec, 1, 0);
  }
}

TEST(WriteTest, WriteCycleReachesTheFile) {
  ScratchDir dir;
  MakeTable(dir.file("PAGES.DBF"),
            {{"PAGETITLE", 'C', 12, 0}, {"LASTLOOKUP", 'N', 10, 0}, {"DESCR", 'M', 10, 0}}, 3);
  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "Pages");
  t.Open();
  t.Skip();
  ASSERT_TRUE(t.RecordLock());
  t.ReplaceString("PageTitle", "A title longer than twelve");
  t.ReplaceInteger("LastLookup", 46000);
  t.ReplaceString("Descr", "memo text\twith tab");
  EXPECT_EQ(t.FieldAsString("PAGETITLE"), "A title long");  // the cursor sees its change
  t.Unlock();

  // Another engine sees the record as written.
  Db other(dir.folder());
  TCBTable u(&other.db, "PAGES");
  u.Open();
  u.Skip();
  EXPECT_EQ(u.FieldAsString("PAGETITLE"), "A title long");
  EXPECT_EQ(u.FieldAsInteger("LASTLOOKUP"), 46000);
  EXPECT_EQ(u.FieldAsString("DESCR"), "memo text\twith tab");

  // A shorter memo reuses its blocks; a longer one moves to the end.
  ASSERT_TRUE(u.RecordLock());
  u.ReplaceString("DESCR", "short");
  u.Unlock();
  const auto size_after_short = std::filesystem::file_size(dir.file("PAGES.FPT"));
  ASSERT_TRUE(u.RecordLock());
  u.ReplaceString("DESCR", std::string(500, 'x'));
  u.Unlock();
  EXPECT_GT(std::filesystem::file_size(dir.file("PAGES.FPT")), size_after_short);
  t.Skip(0);  // re-reads the record
  EXPECT_EQ(t.FieldAsString("DESCR"), std::string(500, 'x'));

  const std::string raw = testing::ReadFile(dir.file("PAGES.DBF"));
  EXPECT_NE(raw.find("     46000"), std::string::npos);  // right-aligned number
}

TEST(WriteTest, LockRequiredChangesNothing) {
  ScratchDir dir;
  MakeTable(dir.file("P.DBF"), {{"T", 'C', 5, 0}, {"N", 'N', 4, 0}}, 2);
  const std::string before = testing::ReadFile(dir.file("P.DBF"));
  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "P");
  t.Open();
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) t.ReplaceString("T", "x");
      if (i == 1) t.ReplaceInteger("N", 1);
      ADD_FAILURE() << "wrote without the lock";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Lock Required.");
    }
  }
  EXPECT_THROW(t.ReplaceString("NOPE", "x"), Error);
  ASSERT_TRUE(t.RecordLock());
  EXPECT_THROW(t.ReplaceInteger("N", 123456), Error);  // wider than the field: refused
  t.Unlock();
  t.Close();
  EXPECT_EQ(testing::ReadFile(dir.file("P.DBF")), before);
}

TEST(WriteTest, LockOffsetsFollowTheTableKind) {
  ScratchDir dir;
  MakeTable(dir.file("C.DBF"), {{"T", 'C', 5, 0}}, 3, /*cdx_flag=*/true);
  MakeTable(dir.file("N.DBF"), {{"T", 'C', 5, 0}}, 3, /*cdx_flag=*/false);
  auto c = DbfFile::Open(dir.file("C.DBF"), true);
  auto n = DbfFile::Open(dir.file("N.DBF"), true);
  EXPECT_EQ(c->RecordLockOffset(1), 0x7FFFFFFDu);
  EXPECT_EQ(c->RecordLockOffset(3), 0x7FFFFFFBu);
  EXPECT_EQ(c->HeaderLockOffset(), 0x7FFFFFFEu);
  EXPECT_EQ(n->RecordLockOffset(1), 0x40000000u + n->header_len());
  EXPECT_EQ(n->RecordLockOffset(3), 0x40000000u + n->header_len() + 2 * n->record_len());
  EXPECT_EQ(n->HeaderLockOffset(), 0x40000000u);
}

// A second process holds record 2's lock at the FoxPro offset: RecordLock gives
// false after its tries; while we hold record 1 the other process cannot lock it.
TEST(WriteTest, LocksExcludeOtherProcesses) {
  ScratchDir dir;
  MakeTable(dir.file("L.DBF"), {{"T", 'C', 5, 0}}, 3, /*cdx_flag=*/true);
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: lock record 2 (0x7FFFFFFC), report, try record 1, report, wait.
    int err = 0;
    OsFile f = OsFile::Open(dir.file("L.DBF"), true, &err);
    char c = f.TryLock(0x7FFFFFFEull - 2, 1) ? 'L' : 'x';
    (void)!write(to_parent[1], &c, 1);
    (void)!read(to_child[0], &c, 1);
    c = f.TryLock(0x7FFFFFFEull - 1, 1) ? 'L' : 'x';
    (void)!write(to_parent[1], &c, 1);
    (void)!read(to_child[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "L");
  t.Open();
  ASSERT_TRUE(t.RecordLock());  // record 1
  t.Skip();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.RecordLock());  // record 2 is the child's
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_THROW(t.ReplaceString("T", "x"), Error);
  t.GoTop();
  ASSERT_TRUE(t.RecordLock());
  (void)!write(to_child[1], "g", 1);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');  // our lock keeps the child out
  (void)!write(to_child[1], "g", 1);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Locking a record lets go of the cursor's other record (AutoUnlock auAll), and
// Unlock and Close release at once: another handle can then take them.
TEST(WriteTest, LocksAreReleasedWhenDue) {
  ScratchDir dir;
  MakeTable(dir.file("R.DBF"), {{"T", 'C', 5, 0}}, 3, /*cdx_flag=*/true);
  int err = 0;
  OsFile other = OsFile::Open(dir.file("R.DBF"), true, &err);
  auto free_for_other = [&](std::uint32_t n) {
    bool got = other.TryLock(0x7FFFFFFEull - n, 1);
    if (got) other.Unlock(0x7FFFFFFEull - n, 1);
    return got;
  };
  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "R");
  t.Open();
  ASSERT_TRUE(t.RecordLock());
  EXPECT_FALSE(free_for_other(1));
  t.Skip();
  ASSERT_TRUE(t.RecordLock());
  EXPECT_TRUE(free_for_other(1));
  EXPECT_FALSE(free_for_other(2));
  t.Unlock();
  EXPECT_TRUE(free_for_other(2));
  ASSERT_TRUE(t.RecordLock());
  t.Close();
  EXPECT_TRUE(free_for_other(2));
}

TEST(WriteTest, SharedCursorsShareLocksAndSeeAppends) {
  ScratchDir dir;
  MakeTable(dir.file("S.DBF"), {{"T", 'C', 5, 0}}, 2);
  Db d(dir.folder(), 10);
  TCBTable a(&d.db, "S"), b(&d.db, "S");
  a.Open();
  b.Open();
  ASSERT_TRUE(a.RecordLock());
  ASSERT_TRUE(b.RecordLock());  // the same program holds it
  b.Unlock();
  a.ReplaceString("T", "still");  // a's hold survives b's release
  a.Unlock();
  b.Skip(0);
  EXPECT_EQ(b.FieldAsString("T"), "still");

  // A record another program appends while a scan runs is reached by that scan.
  std::vector<std::string> seen;
  a.GoTop();
  seen.push_back(a.FieldAsString("T"));
  {
    auto dbf = DbfFile::Open(dir.file("S.DBF"), true);
    std::string rec = dbf->BlankRecord();
    PutText(dbf->fields()[0], "new", &rec);
    dbf->AppendRecord(rec, 1, 0);
  }
  for (a.Skip(); !a.Eof(); a.Skip()) seen.push_back(a.FieldAsString("T"));
  EXPECT_EQ(seen, (std::vector<std::string>{"still", "row2", "new"}));
}

}  // namespace
}  // namespace table
