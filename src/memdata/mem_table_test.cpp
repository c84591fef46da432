/*
 * Tests Table loading from in-memory text: line ends, the cutting of values, column names and
 * field sizes. It also tests the "List index out of bounds" failures, which must leave earlier
 * rows in place, and the active and inactive states. Further tests load from files given with
 * backslash paths and names of a different case, and check that open errors name the full path. A
 * fixture saves the working folder and restores it, since one test changes it.
 */
#include "memdata/mem_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include "platform/test_temp_dir.h"

namespace memdata {
namespace {

using namespace std::string_literals;
using Row = std::array<std::string, 3>;  // TypePlusExt, ExtensionType, Extension

// The sizes 20, 10 and 10 are what the cutting cases expect, and the order matches Row.
void Define(Table* t) {
  t->AddField("TypePlusExt", 20);
  t->AddField("ExtensionType", 10);
  t->AddField("Extension", 10);
}

// Reads fields 0 to 2, so the table must have been set up by Define.
std::vector<Row> Rows(const Table& t) {
  std::vector<Row> out;
  for (std::size_t r = 0; r < t.RowCount(); ++r) {
    out.push_back(
        {std::string(t.Value(r, 0)), std::string(t.Value(r, 1)), std::string(t.Value(r, 2))});
  }
  return out;
}

constexpr const char* kHead = "TypePlusExt\tExtensionType\tExtension";

TEST(MemTableTest, LoadsByTheFileRules) {
  const std::string h = kHead;
  struct Case {
    const char* name;
    std::string text;
    std::vector<Row> rows;
  };
  // Shared by the four line-end cases, which must all give these rows.
  const std::vector<Row> two = {{"documenthtm", "document", "htm"}, {"imagegif", "image", "gif"}};
  // In "byte-order mark belongs to the first name", the first name becomes the mark's three bytes
  // plus "Extension". It matches no field, so "htm" is dropped.
  const Case cases[] = {
      {"CR LF", h + "\r\ndocumenthtm\tdocument\thtm\r\nimagegif\timage\tgif\r\n", two},
      {"LF", h + "\ndocumenthtm\tdocument\thtm\nimagegif\timage\tgif\n", two},
      {"CR", h + "\rdocumenthtm\tdocument\thtm\rimagegif\timage\tgif\r", two},
      {"no break at the end", h + "\ndocumenthtm\tdocument\thtm\nimagegif\timage\tgif", two},
      {"LF CR is two breaks",
       h + "\n\ta\tb\n\r\tc\td",
       {{"", "a", "b"}, {"", "", ""}, {"", "c", "d"}}},
      {"empty lines give empty rows",
       h + "\n\n\ta\tb\n\n",
       {{"", "", ""}, {"", "a", "b"}, {"", "", ""}}},
      {"columns in any order and case",
       "EXTENSION\textensiontype\n htm \tdocument\n",
       {{"", "document", " htm "}}},
      {"names are not trimmed; unknown names dropped",
       "Extension \tExtensionType\tOther\nhtm\tx\ty\n",
       {{"", "x", ""}}},
      {"empty name drops its column", "\tExtension\nx\thtm\n", {{"", "", "htm"}}},
      {"two columns feed one field: later non-empty wins",
       "Extension\tExtension\na\tb\nc\t\n\td\n",
       {{"", "", "b"}, {"", "", "c"}, {"", "", "d"}}},
      {"values cut to the field size",
       h + "\n123456789012345678901234\tdocumentation\t123456789012\n",
       {{"12345678901234567890", "documentat", "1234567890"}}},
      {"fewer values leave fields empty", h + "\nx\n", {{"x", "", ""}}},
      {"one trailing tab is no value", h + "\na\tb\tc\t\n", {{"a", "b", "c"}}},
      {"zero byte ends the text", h + "\na\tb\tht\0m\nz\tz\tz\n"s, {{"a", "b", "ht"}}},
      {"quotes are ordinary", h + "\n\"a\"\t\"\t\"\"\n", {{"\"a\"", "\"", "\"\""}}},
      {"bytes above 127 and 127 stay",
       h + "\n\xe9\x7f\t\xff\t\x80\n",
       {{"\xe9\x7f", "\xff", "\x80"}}},
      {"empty text", "", {}},
      {"first line only", h + "\r\n", {}},
      {"byte-order mark belongs to the first name",
       "\xEF\xBB\xBF"
       "Extension\tExtensionType\nhtm\tdocument\n",
       {{"", "document", ""}}},
  };
  // Each case uses a new table, so no rows carry over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    Define(&t);
    t.LoadFromText(c.text);
    EXPECT_TRUE(t.active());
    EXPECT_EQ(Rows(t), c.rows);
  }
}

TEST(MemTableTest, TooManyValuesFailWithTheNumberOfNames) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // "a<TAB>b<TAB>c<TAB><TAB>" cuts to four values, the last one empty, against three names.
  // "Extension<TAB><TAB>Nothing<TAB><TAB>" gives four names, so five values fail with 4.
  const Case cases[] = {
      {"one more value", std::string(kHead) + "\na\tb\tc\n\td\te\tf\n",
       "List index out of bounds (3)"},
      {"two trailing tabs", std::string(kHead) + "\na\tb\tc\t\t\n", "List index out of bounds (3)"},
      {"names counted by the cutting rule", "Extension\t\tNothing\t\t\na\tb\tc\td\te\n",
       "List index out of bounds (4)"},
      {"empty first line", "\nhtm\n", "List index out of bounds (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    Define(&t);
    // The rows loaded first let the check below show that a failed load keeps them.
    t.LoadFromText(std::string(kHead) + "\nkept\tkept\tkept\n");
    try {
      t.LoadFromText(c.text);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(Rows(t), (std::vector<Row>{{"kept", "kept", "kept"}}))
        << "a failed load changes nothing";
  }
}

TEST(MemTableTest, InactiveTableHoldsNoRows) {
  Table t;
  Define(&t);
  EXPECT_FALSE(t.active());
  // Activating without a load opens the table with zero rows.
  t.SetActive(true);
  EXPECT_EQ(t.RowCount(), 0u);
  t.LoadFromText(std::string(kHead) + "\na\tb\tc\n");
  EXPECT_EQ(t.RowCount(), 1u);
  // Deactivating discards the loaded row.
  t.SetActive(false);
  EXPECT_FALSE(t.active());
  EXPECT_EQ(t.RowCount(), 0u);
  EXPECT_NO_THROW(t.AddField("More", 5));  // fine while inactive...
  t.SetActive(true);
  EXPECT_THROW(t.AddField("Most", 5), Error);  // ...but not once open
  EXPECT_EQ(t.FieldIndex("extensiontype"), 1);
  // Names are matched without regard to case but are not trimmed.
  EXPECT_EQ(t.FieldIndex("Extension "), -1);
}

// TearDown runs before the members are destroyed, so the working folder is restored while dir_
// still exists.
class MemTableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
  }
  void TearDown() override { ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0); }
  platform::TestTempDir dir_;
  std::string saved_cwd_;
};

TEST_F(MemTableFileTest, OpensWithoutRegardToCase) {
  dir_.MakeDir("DataKVR");
  dir_.Write("DataKVR/Exttypes.txt", std::string(kHead) + "\r\ndocumenthtm\tdocument\thtm\r\n");
  Table t;
  Define(&t);
  // The file was written as "DataKVR/Exttypes.txt" and is opened through a backslash path with a
  // different letter case.
  t.LoadFromTextFile(dir_.path() + "datakvr\\EXTTYPES.TXT");
  EXPECT_EQ(Rows(t), (std::vector<Row>{{"documenthtm", "document", "htm"}}));
}

TEST_F(MemTableFileTest, OpenErrorsNameTheFullPath) {
  // Moving into the temporary folder makes the relative case complete against it. The expected
  // full path keeps the backslashes as they were given.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  dir_.MakeDir("AFolder");
  struct Case {
    const char* name;
    std::string file, message;
  };
  const Case cases[] = {
      {"missing, absolute", dir_.path() + "Nope\\DataKVR\\Exttypes.txt",
       "Cannot open file \"" + dir_.path() +
           "Nope\\DataKVR\\Exttypes.txt\". No such file or directory"},
      {"missing, relative", "Nope\\DataKVR\\Exttypes.txt",
       "Cannot open file \"" + dir_.path() +
           "Nope\\DataKVR\\Exttypes.txt\". No such file or directory"},
      {"a folder", "AFolder", "Cannot open file \"" + dir_.path() + "AFolder\". Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    Define(&t);
    try {
      t.LoadFromTextFile(c.file);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // An open failure leaves the table inactive.
    EXPECT_FALSE(t.active());
  }
}

}  // namespace
}  // namespace memdata
