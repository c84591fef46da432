/*
 * Tests TCBTable cursors end to end through their public calls: reading fields, moving with and
 * without deleted records, locking and writing, opening failures, folder changes and shared opens.
 * Each test first makes a table in a ScratchDir, either by copying shared fixtures (skipped when
 * CopyFixtures reports them absent) or by writing rows with PlainTable. It then opens cursors
 * through a Db on that folder, whose globals, engine and database the tests reach directly. Error
 * texts are compared whole, because callers show them as they are.
 */
#include "table/components.h"

#include <gtest/gtest.h>

#include "table/dbf_file.h"
#include "table/field.h"
#include "table/test_util.h"

namespace table {
namespace {

using testing::CopyFixtures;
using testing::Db;
using testing::ScratchDir;

// Writes a table without index straight through DbfFile (rows: one text per
// field; a leading "*" row marks the record deleted).
void PlainTable(const std::string& path, const std::vector<DbfFieldSpec>& fields,
                const std::vector<std::vector<std::string>>& rows) {
  DbfFile::Create(path, fields, false);
  auto dbf = DbfFile::Open(path, true);
  for (const auto& r : rows) {
    std::string rec = dbf->BlankRecord();
    std::size_t first = 0;
    // A leading "*" sets the deletion flag byte and shifts the remaining texts, so r[i] fills
    // field i - first. For example, {"*", "gone1", "1"} puts gone1 in NAME and 1 in N.
    if (!r.empty() && r[0] == "*") {
      rec[0] = '*';
      first = 1;
    }
    for (std::size_t i = first; i < r.size(); ++i) {
      // ASSERT_TRUE in a void helper returns from PlainTable only, so the calling test goes on
      // with the rows appended so far.
      ASSERT_TRUE(PutText(dbf->fields()[i - first], r[i], &rec)) << r[i];
    }
    dbf->AppendRecord(rec, 1, 0);
  }
}

std::vector<std::string> Walk(TCBTable& t, const std::string& field) {
  std::vector<std::string> out;
  // Yields the visible records in the current order. Deleted ones are left out while
  // DefaultDeleted holds.
  for (t.GoTop(); !t.Eof(); t.Skip()) out.push_back(t.FieldAsString(field));
  return out;
}

TEST(ComponentsTest, ReadsFoxPro2TableWithMemos) {
  ScratchDir dir;
  if (!CopyFixtures(dir, {"infused-dbf/dbase_f5.dbf", "infused-dbf/dbase_f5.fpt"})) {
    GTEST_SKIP() << "shared fixtures absent";
  }
  Db d(dir.folder());
  TCBTable t(&d.db, "dbase_f5");
  t.Open();
  ASSERT_TRUE(t.IsOpen());
  // Open lands on the first visible record, here record 1.
  EXPECT_EQ(t.RecNo(), 1u);
  EXPECT_EQ(t.FieldAsInteger("nf"), 1);
  EXPECT_EQ(t.FieldAsString("NOM"), "joan-ramon");
  EXPECT_EQ(t.FieldAsString("datn"), "19510113");
  t.Skip();
  EXPECT_EQ(t.FieldAsString("Nom"), "joan");
  int n = 0, memos = 0;
  // Counts every record and each non-empty OBSE memo. The second loop restarts from GoTop, so the
  // earlier Skip does not shorten it.
  for (t.GoTop(); !t.Eof(); t.Skip()) {
    ++n;
    for (const char* f : {"OBSE"}) {
      if (!t.FieldAsString(f).empty()) ++memos;
    }
  }
  EXPECT_EQ(n, 975);
  EXPECT_GT(memos, 0);
  EXPECT_THROW(t.FieldAsString("NoSuch"), Error);
}

TEST(ComponentsTest, ReadsEveryFieldTypeOfSamples) {
  ScratchDir dir;
  if (!CopyFixtures(dir, {"php-xbase/Foxpro2.dbf", "php-xbase/Foxpro2.fpt", "infused-dbf/calls.dbf",
                          "infused-dbf/calls.FPT"})) {
    GTEST_SKIP() << "shared fixtures absent";
  }
  Db d(dir.folder());
  TCBTable fp(&d.db, "Foxpro2");
  fp.Open();
  EXPECT_EQ(fp.FieldAsString("NAME"), "Groot");
  EXPECT_EQ(fp.FieldAsString("BIRTHDAY"), "19601101");
  EXPECT_FALSE(fp.FieldAsBoolean("IS_MAN"));
  EXPECT_EQ(fp.FieldAsString("BIO").rfind("Groot (/", 0), 0u);
  // Only trailing blanks are cut, so the numeric text keeps its leading padding. FieldAsInteger on
  // the same field truncates 12.1235 to 12.
  EXPECT_EQ(fp.FieldAsString("MONEY"), "             12.1235");
  EXPECT_EQ(fp.FieldAsInteger("MONEY"), 12);
  EXPECT_GT(fp.FieldAsString("IMAGE").size(), 1000u);  // binary picture data, read whole

  TCBTable calls(&d.db, "calls");
  calls.Open();
  EXPECT_EQ(calls.FieldAsInteger("CALL_ID"), 1);
  EXPECT_EQ(calls.FieldAsString("SUBJECT"), "Buy flavored coffees.");
  EXPECT_EQ(calls.FieldAsString("NOTES").rfind("Nancy told me", 0), 0u);
  // RecordLock reports false without raising when the table is open only for reading.
  EXPECT_FALSE(calls.RecordLock());  // Visual FoxPro tables are only read
}

TEST(ComponentsTest, DeletedRecordsAreInvisible) {
  ScratchDir dir;
  PlainTable(
      dir.file("T.DBF"), {{"NAME", 'C', 6, 0}, {"N", 'N', 5, 0}},
      {{"*", "gone1", "1"}, {"a", "2"}, {"*", "gone3", "3"}, {"b", "4"}, {"*", "gone5", "5"}});
  PlainTable(dir.file("ALLDEL.DBF"), {{"NAME", 'C', 6, 0}}, {{"*", "x"}, {"*", "y"}});
  PlainTable(dir.file("EMPTY.DBF"), {{"NAME", 'C', 6, 0}}, {});
  Db d(dir.folder());
  TCBTable t(&d.db, "t");
  t.Open();
  EXPECT_EQ(Walk(t, "NAME"), (std::vector<std::string>{"a", "b"}));
  t.GoBottom();
  EXPECT_EQ(t.FieldAsString("NAME"), "b");
  t.Skip(-1);
  EXPECT_EQ(t.FieldAsString("NAME"), "a");
  // A backward Skip past the first visible record leaves the cursor on that record, not at end of
  // file.
  t.Skip(-1);  // before the first: stays on it
  EXPECT_EQ(t.FieldAsString("NAME"), "a");
  EXPECT_TRUE(t.Locate("NAME", "b"));
  EXPECT_EQ(t.FieldAsInteger("N"), 4);
  // The value is cut to NAME's width of 6, giving "a" plus five blanks. This equals the stored "a"
  // blank-filled to 6.
  EXPECT_TRUE(t.Locate("NAME", "a     longer than the field"));  // cut to 6 first
  EXPECT_EQ(t.FieldAsInteger("N"), 2);
  // A deleted record is never found. The failed Locate leaves the cursor at end of file.
  EXPECT_FALSE(t.Locate("NAME", "gone3"));
  EXPECT_TRUE(t.Eof());

  // With DefaultDeleted off, deleted records are ordinary records.
  d.globals.DefaultDeleted = false;
  EXPECT_EQ(Walk(t, "NAME"), (std::vector<std::string>{"gone1", "a", "gone3", "b", "gone5"}));
  d.globals.DefaultDeleted = true;

  // A table whose records are all deleted must behave like a table with no records: at end of file
  // from Open onward.
  for (const char* alias : {"ALLDEL", "EMPTY"}) {
    SCOPED_TRACE(alias);
    TCBTable e(&d.db, alias);
    e.Open();
    EXPECT_TRUE(e.Eof());
    // At end of file a blank record is read, and a blank number reads as 0.
    EXPECT_EQ(e.FieldAsInteger("NAME"), 0);  // at end of file: raises nothing
    // A missing field name raises even at end of file.
    EXPECT_THROW(e.FieldAsInteger("MISSING"), Error);
    e.GoBottom();
    EXPECT_TRUE(e.Eof());
    e.Skip();
    EXPECT_TRUE(e.Eof());
    EXPECT_FALSE(e.Locate("NAME", "x"));
    EXPECT_FALSE(e.RecordLock());
  }
}

TEST(ComponentsTest, FieldTextsAndNumbers) {
  ScratchDir dir;
  PlainTable(dir.file("F.DBF"),
             {{"C", 'C', 8, 0}, {"N", 'N', 10, 0}, {"D2", 'N', 8, 2}, {"L", 'L', 1, 0}},
             {{"  ab  ", "42", "-3.75", "T"},
              {"", "", "", ""},
              {"x", "9999999999", "1.5", "y"},
              {"y", "-999999999", "0", "F"}});
  Db d(dir.folder());
  TCBTable t(&d.db, "F");
  t.Open();
  EXPECT_EQ(t.FieldAsString("c"), "  ab");  // only trailing blanks go
  EXPECT_EQ(t.FieldAsInteger("n"), 42);
  EXPECT_EQ(t.FieldAsInteger("d2"), -3);  // toward zero
  EXPECT_TRUE(t.FieldAsBoolean("l"));
  t.Skip();
  EXPECT_EQ(t.FieldAsString("c"), "");
  EXPECT_EQ(t.FieldAsInteger("n"), 0);
  EXPECT_FALSE(t.FieldAsBoolean("l"));
  t.Skip();
  // 9999999999 exceeds the 32-bit range and saturates to 2147483647.
  EXPECT_EQ(t.FieldAsInteger("N"), 2147483647);  // saturates
  EXPECT_TRUE(t.FieldAsBoolean("L"));
  t.Skip();
  EXPECT_EQ(t.FieldAsInteger("N"), -999999999);
}

TEST(ComponentsTest, NumberedFieldsReadAndWriteAsNamedOnes) {
  ScratchDir dir;
  PlainTable(dir.file("F.DBF"), {{"C", 'C', 8, 0}, {"N", 'N', 10, 0}}, {{"ab", "42"}});
  Db d(dir.folder());
  TCBTable t(&d.db, "F");
  t.Open();
  // Field numbers are 0-based in declaration order. Names are matched without regard to case.
  const int c = t.FieldIndex("c");
  const int n = t.FieldIndex("N");
  EXPECT_EQ(c, 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(t.FieldAsString(c), "ab");
  EXPECT_EQ(t.FieldAsInteger(n), 42);
  // A numbered Replace without this program's record lock raises and changes nothing.
  EXPECT_THROW(t.ReplaceString(c, "no lock"), Error);  // "Lock Required." as by name
  ASSERT_TRUE(t.RecordLock());
  t.ReplaceString(c, "new");
  t.ReplaceInteger(n, -7);
  // Unlock writes the record to the file. The GoTop after it re-reads the new values from disk.
  t.Unlock();
  t.GoTop();
  EXPECT_EQ(t.FieldAsString("C"), "new");
  EXPECT_EQ(t.FieldAsInteger("N"), -7);
  try {
    t.FieldIndex("missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid field name: missing");
  }
  try {
    // Only fields 0 and 1 exist, so 2 is refused.
    t.FieldAsString(2);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid field number: 2");
  }
}

TEST(ComponentsTest, ClosedCursorAndOpenFailures) {
  ScratchDir dir;
  Db d(dir.folder());
  TCBTable t(&d.db, "FilNames");
  try {
    t.Open();
    FAIL() << "opened a missing table";
  } catch (const Error& e) {
    // The message carries DataPath plus the alias as given, with ".DBF" appended.
    EXPECT_EQ(std::string(e.what()), "Error opening: " + dir.folder() + "FilNames.DBF. (-10)");
  }
  EXPECT_FALSE(t.IsOpen());
  struct Case {
    const char* name;
    std::function<void()> op;
  };
  // Each name must match the operation name the cursor puts into its "not opened" message.
  const Case cases[] = {
      {"GoTop", [&] { t.GoTop(); }},
      {"Skip", [&] { t.Skip(); }},
      {"EOF", [&] { t.Eof(); }},
      {"FieldAsString", [&] { t.FieldAsString("X"); }},
      {"Seek", [&] { t.Seek("X"); }},
      {"SetTag", [&] { t.SetTag("MyIndex"); }},
      {"RecordLock", [&] { t.RecordLock(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.op();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("The FilNames file is not opened for this ") + c.name + " request.");
    }
  }
  // On a closed cursor, Close and Unlock return without raising.
  t.Close();   // nothing happens
  t.Unlock();  // nothing happens
  d.db.CloseAll();
}

TEST(ComponentsTest, DamagedHeadersAreRefused) {
  ScratchDir dir;
  PlainTable(dir.file("GOOD.DBF"), {{"A", 'C', 4, 0}, {"B", 'N', 3, 0}}, {{"x", "1"}});
  const std::string good = testing::ReadFile(dir.file("GOOD.DBF"));
  struct Case {
    const char* name;
    std::size_t at;
    std::string bytes;
  };
  // Each case overwrites bytes of a valid two-field header. Field descriptors are 32 bytes each
  // from offset 32, so the terminator byte sits at 32 + 64.
  const Case cases[] = {
      {"record length not the field sum", 10, std::string("\x09\x00", 2)},
      {"header length past the file", 8, std::string("\xff\x7f", 2)},
      {"header length too small", 8, std::string("\x10\x00", 2)},
      {"field offset lies", 32 + 12, std::string("\x07\x00\x00\x00", 4)},
      {"unknown version", 0, std::string("\x7b", 1)},
      {"field length zero", 32 + 16, std::string("\x00", 1)},
      {"no terminator", 32 + 64, std::string("\x41", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad.replace(c.at, c.bytes.size(), c.bytes);
    {
      std::ofstream out(dir.file("BAD.DBF"), std::ios::binary | std::ios::trunc);
      out << bad;
    }
    Db d(dir.folder());
    TCBTable t(&d.db, "BAD");
    try {
      t.Open();
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      // Only the prefix is checked, because the code in parentheses differs from case to case.
      EXPECT_EQ(std::string(e.what()).rfind("Error opening: " + dir.folder() + "BAD.DBF. (", 0), 0u)
          << e.what();
    }
    EXPECT_FALSE(t.IsOpen());
  }
}

TEST(ComponentsTest, AcceptsLineFeedTerminatedHeader) {
  ScratchDir dir;
  if (!CopyFixtures(dir, {"dbd-xbase/rooms.dbf"})) GTEST_SKIP() << "shared fixtures absent";
  Db d(dir.folder());
  d.engine.Globals()->DefaultDeleted = true;
  TCBTable t(&d.db, "ROOMS");
  // With AutoOpenIndex off, only the DBF is opened.
  t.AutoOpenIndex = false;
  t.Open();
  // The leading blank stays and only trailing blanks are cut.
  EXPECT_EQ(t.FieldAsString("ROOMNAME"), " None");  // leading blank kept
  t.Skip();
  EXPECT_EQ(t.FieldAsString("ROOMNAME"), "Bay  1");
  EXPECT_EQ(t.FieldAsString("FACILITY"), "Main");
}

TEST(ComponentsTest, FolderTextsAndCloseAll) {
  ScratchDir dir;
  PlainTable(dir.file("A.DBF"), {{"X", 'C', 2, 0}}, {{"1"}});
  TCBGlobals g;
  TCBEngine e(&g);
  TCBDataBase db(&e);
  db.SetDataPath(dir.path());
  // A folder without a trailing backslash gets one appended.
  EXPECT_EQ(db.DataPath(), dir.path() + "\\");
  db.SetIndexPath(dir.folder());
  // Two cursors on one alias; under SingleOpen they share one open table.
  TCBTable a(&db, "A"), b(&db, "A");
  a.Open();
  b.Open();
  // dir.folder() is the text already held, so SetDataPath closes nothing.
  db.SetDataPath(dir.folder());  // the same text: nothing closes
  EXPECT_TRUE(a.IsOpen());
  // Changing any folder closes every open cursor of the database.
  db.SetDesignPath("elsewhere");  // another text: every cursor closes
  EXPECT_EQ(db.DesignPath(), "elsewhere\\");
  EXPECT_FALSE(a.IsOpen());
  EXPECT_FALSE(b.IsOpen());
  a.Open();
  db.CloseAll();
  EXPECT_FALSE(a.IsOpen());
  // A second CloseAll, with nothing open, does nothing.
  db.CloseAll();
}

TEST(ComponentsTest, CursorOutlivingItsDatabase) {
  ScratchDir dir;
  PlainTable(dir.file("A.DBF"), {{"X", 'C', 2, 0}}, {{"1"}});
  TCBGlobals g;
  TCBEngine e(&g);
  auto db = std::make_unique<TCBDataBase>(&e);
  db->SetDataPath(dir.folder());
  TCBTable open(db.get(), "A"), closed(db.get(), "A");
  open.Open();
  // Destroying the database closes its open cursor and detaches both cursors. After this, opening
  // or moving either one raises.
  db.reset();
  EXPECT_FALSE(open.IsOpen());
  EXPECT_THROW(closed.Open(), Error);
  EXPECT_THROW(open.GoTop(), Error);
}

TEST(ComponentsTest, SingleOpenCursorsKeepTheirOwnPosition) {
  ScratchDir dir;
  PlainTable(dir.file("P.DBF"), {{"X", 'C', 2, 0}}, {{"1"}, {"2"}, {"3"}});
  Db d(dir.folder());
  // The aliases differ only in case. Each cursor keeps its own position on the shared table.
  TCBTable a(&d.db, "P"), b(&d.db, "p");
  a.Open();
  b.Open();
  a.Skip();
  a.Skip();
  EXPECT_EQ(a.FieldAsString("X"), "3");
  EXPECT_EQ(b.FieldAsString("X"), "1");
  // Closing one cursor leaves the other's shared table and position intact.
  b.Close();
  EXPECT_EQ(a.FieldAsString("X"), "3");
  a.Skip();
  EXPECT_TRUE(a.Eof());
}

}  // namespace
}  // namespace table
