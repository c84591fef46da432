// The production index through the engine: real sample indexes read right, and
// every write keeps our own indexes exactly in step with the records.
#include "table/index_set.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "table/builder.h"
#include "table/components.h"
#include "table/dbf_file.h"
#include "table/test_util.h"

namespace table {
namespace {

using testing::CopyFixtures;
using testing::Db;
using testing::ScratchDir;

std::vector<std::string> Check(const std::string& dbf_path, const std::string& cdx_path) {
  auto dbf = DbfFile::Open(dbf_path, false);
  auto ix = IndexSet::Open(cdx_path, *dbf, false);
  return CheckIndex(*dbf, *ix);
}

// Every tag of every sample index: its entries carry exactly the keys our
// expressions give for their records, and seeking each character key finds a
// record with that key.
TEST(IndexTest, SampleIndexesMatchTheirTables) {
  struct Sample {
    const char* dbf;
    const char* cdx;
    const char* alias;
  };
  const Sample samples[] = {
      {"dbd-xbase/rooms.dbf", "dbd-xbase/rooms.cdx", "rooms"},
      {"infused-dbf/calls.dbf", "infused-dbf/calls.CDX", "calls"},
      {"infused-dbf/contacts.dbf", "infused-dbf/contacts.CDX", "contacts"},
      {"infused-dbf/setup.dbf", "infused-dbf/setup.CDX", "setup"},
      {"infused-dbf/types.dbf", "infused-dbf/types.CDX", "types"},
      {"php-xbase/issue115.dbf", "php-xbase/issue115.cdx", "issue115"},
  };
  ScratchDir dir;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.alias);
    std::string memo = std::string(s.dbf).substr(0, std::strlen(s.dbf) - 4) + ".FPT";
    std::vector<std::string> files = {s.dbf, s.cdx};
    if (std::filesystem::exists(testing::SharedFixtures() + "/" + memo)) files.push_back(memo);
    if (!CopyFixtures(dir, files)) GTEST_SKIP() << "shared fixtures absent";
    std::string base = std::filesystem::path(s.dbf).filename().string();
    std::string cdx = std::filesystem::path(s.cdx).filename().string();
    auto faults = Check(dir.file(base), dir.file(cdx));
    for (const auto& f : faults) {
      // issue115's records were appended by a writer that kept no index: its
      // entries are right, but most records have none.
      if (std::string(s.alias) == "issue115" && f.find("has no entry") != std::string::npos) {
        continue;
      }
      ADD_FAILURE() << f;
    }

    Db d(dir.folder(), 10);
    TCBTable t(&d.db, s.alias);
    t.Open();
    auto dbf = DbfFile::Open(dir.file(base), false);
    auto ix = IndexSet::Open(dir.file(cdx), *dbf, false);
    int seeks = 0;
    for (int tg = 0; tg < ix->tag_count(); ++tg) {
      const TagDef& td = ix->tag(tg);
      if (!td.usable || td.key_type != KeyType::kChar) continue;
      t.SetTag(td.info.name);
      CdxEntry e;
      for (bool ok = ix->First(tg, &e); ok; ok = ix->Next(tg, e, &e)) {
        std::string rec;
        ASSERT_TRUE(dbf->ReadRecord(e.recno, &rec));
        if (rec[0] == '*') {
          continue;
        }
        ASSERT_TRUE(t.Seek(e.key)) << td.info.name << " " << e.key;
        std::string got;
        ASSERT_TRUE(dbf->ReadRecord(t.RecNo(), &got));
        bool inc;
        EXPECT_EQ(ix->KeyOf(tg, got, t.RecNo(), &inc), e.key);
        ++seeks;
      }
    }
    if (std::string(s.alias) == "rooms") {
      EXPECT_GT(seeks, 40);
    }
  }
}

const std::vector<DbfFieldSpec> kPageFields = {{"FILENAME", 'C', 40, 0},
                                               {"FILETYPE", 'C', 10, 0},
                                               {"PAGETITLE", 'C', 60, 0},
                                               {"LASTLOOKUP", 'N', 10, 0},
                                               {"MYINDEX", 'N', 10, 0}};

// A page table as the suite keeps it, with the tags the tool relies on and one
// of each kind: unique, descending, FOR.
void PageTable(const std::string& path, std::vector<RowSpec> rows, const char* filter) {
  CreateTable(path, kPageFields,
              {{"MYINDEX", "STR(MyIndex,10)", "", false, false},
               {"TITLE", "UPPER(PageTitle)", "", false, false},
               {"TYPES", "FILETYPE", "", true, false},
               {"LATEST", "LASTLOOKUP", "", false, true},
               {"UNTITLED", "FILENAME", filter, false, false}},
              rows);
}

RowSpec Page(int i, bool deleted = false) {
  return {{"page" + std::to_string(i), i % 3 ? "htm" : "pdf", "", "0", std::to_string(i)}, deleted};
}

TEST(IndexTest, WriteCycleKeepsEveryTagInStep) {
  ScratchDir dir;
  // A FOR expression that names no function: creating the tag fails cleanly.
  EXPECT_THROW(PageTable(dir.file("BAD.DBF"), {Page(1)}, "EMPTY_TITLE()"), Error);
  std::vector<RowSpec> rows;
  for (int i = 1; i <= 300; ++i) rows.push_back(Page(i));
  PageTable(dir.file("FILNAMES.DBF"), rows, "TRIM(PAGETITLE)==''");
  EXPECT_TRUE(Check(dir.file("FILNAMES.DBF"), dir.file("FILNAMES.CDX")).empty());

  Db d(dir.folder(), 10);
  TCBTable upd(&d.db, "FilNames");
  upd.Open();
  upd.SetTag("MyIndex");
  for (int key : {7, 150, 300, 1}) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d", key);
    ASSERT_TRUE(upd.Seek(text)) << key;
    EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), key);
    ASSERT_TRUE(upd.RecordLock());
    upd.ReplaceString("PageTitle", "Title of " + std::to_string(key));
    upd.ReplaceInteger("LastLookup", 46000 + key);
    upd.Unlock();
  }
  EXPECT_FALSE(upd.Seek("      9999"));
  EXPECT_TRUE(upd.Eof());
  EXPECT_FALSE(upd.Seek("00000000007"));  // longer than the key: matches nothing
  auto faults = Check(dir.file("FILNAMES.DBF"), dir.file("FILNAMES.CDX"));
  for (const auto& f : faults) ADD_FAILURE() << f;

  // Tag orders: ascending text, descending numbers, a FOR tag, a unique tag.
  auto walk = [&](const char* tag, const char* field) {
    std::vector<std::string> v;
    upd.SetTag(tag);
    for (upd.GoTop(); !upd.Eof(); upd.Skip()) v.push_back(upd.FieldAsString(field));
    return v;
  };
  auto latest = walk("latest", "MYINDEX");
  ASSERT_EQ(latest.size(), 300u);
  EXPECT_EQ(std::vector<std::string>(latest.begin(), latest.begin() + 4),
            (std::vector<std::string>{"       300", "       150", "         7", "         1"}));
  // Seeking a descending numeric tag: the number as text; equal keys come
  // highest record first.
  upd.SetTag("LATEST");
  ASSERT_TRUE(upd.Seek("46150"));
  EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), 150);
  ASSERT_TRUE(upd.Seek("0"));
  EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), 299);
  upd.Skip();
  EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), 298);
  EXPECT_FALSE(upd.Seek("12345"));
  EXPECT_EQ(walk("types", "FILETYPE"), (std::vector<std::string>{"htm", "pdf"}));
  EXPECT_EQ(walk("untitled", "MYINDEX").size(), 296u);
  auto titles = walk("TITLE", "PAGETITLE");
  EXPECT_EQ(titles.back(), "Title of 7");
  upd.SetTag("");  // record order again
  upd.GoTop();
  EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), 1);

  // Locate through the UPPER() tag ignores case; through record order it does not.
  EXPECT_TRUE(upd.Locate("PageTitle", "TITLE OF 150"));
  EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), 150);
  upd.GoTop();
  EXPECT_TRUE(upd.Locate("PageTitle", "title of 7" + std::string(50, ' ') + "beyond"));
  EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), 7);
  EXPECT_TRUE(upd.Locate("FileName", "page12" + std::string(40, 'x')) == false);
  // A value longer than the field is cut to its width before the comparison.
  EXPECT_TRUE(upd.Locate("FileName", "page12" + std::string(34, ' ') + "cut off"));
  EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), 12);
  EXPECT_TRUE(upd.Locate("FileName", "page12"));
  EXPECT_EQ(upd.FieldAsInteger("MYINDEX"), 12);
  EXPECT_FALSE(upd.Locate("FileName", "PAGE12"));
  EXPECT_THROW(upd.Locate("", "x"), Error);
  try {
    upd.SetTag("NoSuchTag");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The Index Tag \"NoSuchTag\" was not found.");
  }
}

TEST(IndexTest, SeekPassesOverDeletedDuplicates) {
  ScratchDir dir;
  // Key 7 four times: two deleted records first, then two live ones.
  std::vector<RowSpec> rows = {Page(7, true), Page(7, true), Page(5),
                               Page(7),       Page(7),       Page(9, true)};
  rows[3].values[0] = "first live";
  PageTable(dir.file("P.DBF"), rows, "TRIM(PAGETITLE)==''");
  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "P");
  t.Open();
  t.SetTag("MYINDEX");
  ASSERT_TRUE(t.Seek("         7"));
  EXPECT_EQ(t.FieldAsString("FILENAME"), "first live");
  EXPECT_EQ(t.RecNo(), 4u);
  t.Skip();
  EXPECT_EQ(t.RecNo(), 5u);
  t.Skip();  // key 9 has only a deleted record
  EXPECT_TRUE(t.Eof());
  EXPECT_FALSE(t.Seek("         9"));
  EXPECT_TRUE(t.Eof());
  EXPECT_TRUE(t.Seek("         "));  // partial key: the first key starting with blanks
  EXPECT_EQ(t.FieldAsInteger("MYINDEX"), 5);
}

TEST(IndexTest, UniqueTagsAndDeletedRecords) {
  ScratchDir dir;
  std::vector<RowSpec> rows = {
      {{"a", "1"}, true}, {{"b", "7"}, true}, {{"c", "7"}, false}, {{"d", "7"}, false}};
  CreateTable(dir.file("U.DBF"), {{"NAME", 'C', 5, 0}, {"MYINDEX", 'N', 10, 0}},
              {{"MYINDEX", "STR(MYINDEX,10)", "", false, false},
               {"ONCE", "STR(MYINDEX,10)", "", true, false}},
              rows);
  EXPECT_TRUE(Check(dir.file("U.DBF"), dir.file("U.CDX")).empty());
  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "u");
  t.Open();
  EXPECT_EQ(t.FieldAsString("NAME"), "c");
  t.SetTag("MYINDEX");
  ASSERT_TRUE(t.Seek("         7"));  // deleted b passed over
  EXPECT_EQ(t.FieldAsString("NAME"), "c");
  EXPECT_FALSE(t.Seek("         1"));  // only a deleted record has it
  EXPECT_TRUE(t.Eof());
  t.SetTag("ONCE");
  // The unique tag holds key 7 for the deleted record b only: no visible record.
  EXPECT_FALSE(t.Seek("         7"));

  // A write that repeats a unique key: no error, the key is not entered twice.
  t.SetTag("MYINDEX");
  ASSERT_TRUE(t.Seek("         7"));
  ASSERT_TRUE(t.RecordLock());
  t.ReplaceInteger("MYINDEX", 1);
  t.Unlock();
  EXPECT_TRUE(Check(dir.file("U.DBF"), dir.file("U.CDX")).empty());

  // With duthError the same write is refused whole.
  d.globals.DefaultUniqueTagHandling = UniqueTagHandling::duthError;
  ASSERT_TRUE(t.Seek("         7"));
  ASSERT_TRUE(t.RecordLock());
  t.ReplaceInteger("MYINDEX", 1);
  try {
    t.Unlock();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unique key violation.");
  }
  EXPECT_EQ(t.FieldAsInteger("MYINDEX"), 7);
  EXPECT_TRUE(Check(dir.file("U.DBF"), dir.file("U.CDX")).empty());
}

TEST(IndexTest, MissingIndexAndBadIndex) {
  ScratchDir dir;
  CreateTable(dir.file("NOIDX.DBF"), {{"MYINDEX", 'N', 10, 0}}, {}, {{{"5"}, false}});
  Db d(dir.folder(), 10);
  TCBTable t(&d.db, "NoIdx");
  t.Open();
  ASSERT_TRUE(t.RecordLock());  // no index at all: writes are fine
  t.ReplaceInteger("MYINDEX", 6);
  t.Unlock();
  try {
    t.SetTag("MyIndex");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The Index Tag \"MyIndex\" was not found.");
  }
  t.Close();

  // A table flagged as having a production index is not written without it.
  CreateTable(dir.file("FLAGGED.DBF"), {{"MYINDEX", 'N', 10, 0}},
              {{"MYINDEX", "STR(MYINDEX,10)", "", false, false}}, {{{"5"}, false}});
  const std::string before = testing::ReadFile(dir.file("FLAGGED.DBF"));
  TCBTable f(&d.db, "FLAGGED");
  f.AutoOpenIndex = false;
  f.Open();
  ASSERT_TRUE(f.RecordLock());
  f.ReplaceInteger("MYINDEX", 6);
  try {
    f.Unlock();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Could not perform flush. (-55)");
  }
  EXPECT_EQ(f.FieldAsInteger("MYINDEX"), 5);
  f.Close();
  EXPECT_EQ(testing::ReadFile(dir.file("FLAGGED.DBF")), before);

  // A tag whose key length disagrees with its expression: the index is refused.
  CreateTable(dir.file("LIAR.DBF"), {{"MYINDEX", 'N', 10, 0}, {"NAME", 'C', 10, 0}},
              {{"MYINDEX", "STR(MYINDEX,10)", "", false, false}}, {{{"5", "x"}, false}});
  std::string cdx = testing::ReadFile(dir.file("LIAR.CDX"));
  // Make the tag's expression claim a 12-wide key: STR(MYINDEX,12).
  auto at = cdx.find("STR(MYINDEX,10)");
  ASSERT_NE(at, std::string::npos);
  cdx.replace(at, 15, "STR(MYINDEX,12)");
  {
    std::ofstream out(dir.file("LIAR.CDX"), std::ios::binary | std::ios::trunc);
    out << cdx;
  }
  TCBTable l(&d.db, "LIAR");
  try {
    l.Open();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Error opening index (-60): " + dir.folder() + "LIAR.CDX");
  }
  EXPECT_FALSE(l.IsOpen());
}

}  // namespace
}  // namespace table

namespace table {
namespace {

void Patch(const std::string& path, std::size_t at, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(DamageTest, DamagedFilesGiveClearErrors) {
  ScratchDir dir;
  auto make = [&] {
    CreateTable(dir.file("D.DBF"),
                {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}, {"MYINDEX", 'N', 10, 0}},
                {{"MYINDEX", "STR(MYINDEX,10)", "", false, false}},
                {{{"a", "first memo", "1"}, false},
                 {{"b", "second memo", "2"}, false},
                 {{"c", "", "3"}, false}});
  };
  Db d(dir.folder(), 10);
  auto dbf_size = [&] { return std::filesystem::file_size(dir.file("D.DBF")); };

  // A memo pointer past the memo file's end.
  make();
  {
    auto dbf = DbfFile::Open(dir.file("D.DBF"), false);
    Patch(dir.file("D.DBF"), dbf->header_len() + dbf->fields()[1].offset, "     99999");
  }
  TCBTable t(&d.db, "D");
  t.Open();
  try {
    t.FieldAsString("NOTES");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Memo file damaged"), std::string::npos) << e.what();
  }
  t.Skip();
  EXPECT_EQ(t.FieldAsString("NOTES"), "second memo");  // the damage stays local
  t.Close();

  // A table cut in the middle of its last record: only whole records are seen.
  make();
  std::filesystem::resize_file(dir.file("D.DBF"), dbf_size() - 10);
  t.Open();
  int n = 0;
  for (; !t.Eof(); t.Skip()) ++n;
  EXPECT_EQ(n, 2);
  t.Close();

  // An index whose tag list points outside the file.
  make();
  Patch(dir.file("D.CDX"), 0, std::string("\xF0\xFF\xFF\x7F", 4));
  try {
    t.Open();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error opening index (", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("D.CDX"), std::string::npos);
  }
  EXPECT_FALSE(t.IsOpen());
}

}  // namespace
}  // namespace table

namespace table {
namespace {

// Three processes write titles into the same page table at once, each through
// its own engine: record locks and the index lock keep the tags exactly in step.
TEST(ConcurrencyTest, ProcessesWritingAtOnceKeepTheIndexSound) {
  ScratchDir dir;
  std::vector<RowSpec> rows;
  for (int i = 1; i <= 400; ++i) rows.push_back(Page(i));
  PageTable(dir.file("FILNAMES.DBF"), rows, "TRIM(PAGETITLE)==''");
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      try {
        Db d(dir.folder(), 10);
        d.engine.LockAttempts = 2500;  // wait for each other, 5 s at most
        d.engine.LockDelay = 2;
        TCBTable t(&d.db, "FilNames");
        t.Open();
        t.SetTag("MyIndex");
        for (int round = 0; round < 60; ++round) {
          int key = 1 + (round * 7 + k * 131) % 400;
          char text[16];
          std::snprintf(text, sizeof text, "%10d", key);
          if (!t.Seek(text) || !t.RecordLock()) {
            ++failures;
            continue;
          }
          t.ReplaceString("PageTitle", "p" + std::to_string(k) + " r" + std::to_string(round));
          t.ReplaceInteger("LastLookup", 46000 + round);
          t.Unlock();
        }
      } catch (const std::exception&) {
        _exit(3);
      }
      _exit(failures == 0 ? 0 : 4);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  auto faults = Check(dir.file("FILNAMES.DBF"), dir.file("FILNAMES.CDX"));
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace table
