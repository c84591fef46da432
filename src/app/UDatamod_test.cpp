/*
 * Tests BuildExtensionList against files written into a temporary install folder: the exact list
 * for many file shapes, reuse of a loaded table until it is made inactive, and load errors that
 * reach the caller and leave the table inactive. Each case builds a fresh TDMAll.
 */
#include "app/UDatamod.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/test_temp_dir.h"

namespace {

using namespace std::string_literals;

class BuildExtensionListTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.MakeDir("DataKVR"); }
  // Writes the extension-type file of the install folder.
  void WriteFile(const std::string& text) { dir_.Write("DataKVR/Exttypes.txt", text); }
  // The install folder as the suite stores it: with a trailing backslash.
  std::string Folder() const {
    std::string f = dir_.path();
    // The temporary path ends in a separator. Replacing that last character with a backslash gives
    // the folder form that is joined with DataKVR\Exttypes.txt.
    f.back() = '\\';
    return f;
  }
  platform::TestTempDir dir_;
};

TEST_F(BuildExtensionListTest, BuildsTheListFromTheFile) {
  const std::string h = "TypePlusExt\tExtensionType\tExtension\r\n";
  struct Case {
    const char* name;
    std::string file, expected;
  };
  // Fields are cut to their size of 10 before trimming, so abcdefghij12 keeps abcdefghij, and
  // eight blanks followed by x  y keep x. Three document rows without an Extension column give
  // four dots, and one empty extension gives two. The test expects reading to stop at the zero
  // byte.
  const Case cases[] = {
      {"three documents among other types",
       h + "documenthtm\tdocument\thtm\r\nimagegif\timage\tgif\r\n"
           "documenthtml\tdocument\thtml\r\nscriptjs\tscript\tjs\r\ndocumentasp\tdocument\tasp\r\n",
       " \".htm.html.asp.\""},
      {"one document", h + "x\tdocument\thtm\r\n", " \".htm.\""},
      {"no document", h + "x\timage\tgif\r\n", " "},
      {"empty file", "", " "},
      {"first line only", h, " "},
      {"type compared exactly",
       h + "\tDocument\ta\r\n\t document\tb\r\n\tdocument \tc\r\n\tdocumentation\td\r\n", " "},
      {"extension trimmed after the cut",
       h + "\tdocument\t htm \r\n\tdocument\tabcdefghij12\r\n\tdocument\t        x  y\r\n",
       " \".htm.abcdefghij.x.\""},
      {"columns reordered in capitals", "EXTENSION\tEXTENSIONTYPE\r\nhtm\tdocument\r\n",
       " \".htm.\""},
      {"no Extension column", "ExtensionType\r\ndocument\r\ndocument\r\ndocument\r\n", " \"....\""},
      {"empty extension", h + "\tdocument\t\r\n", " \"..\""},
      {"repeats and dots kept", h + "\tdocument\thtm\r\n\tdocument\t.htm\r\n\tdocument\thtm\r\n",
       " \".htm..htm.htm.\""},
      {"quotes kept", h + "\tdocument\t\"q\"\r\n", " \".\"q\".\""},
      {"LF and CR line ends, empty line", h + "\tdocument\ta\n\n\tdocument\tb\r\tdocument\tc",
       " \".a.b.c.\""},
      {"zero byte ends the file", h + "\tdocument\ta\r\n\tdocu\0ment\tb\r\n\tdocument\tc\r\n"s,
       " \".a.\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    TDMAll dm;
    EXPECT_EQ(dm.BuildExtensionList(Folder(), "document"), c.expected);
    EXPECT_TRUE(dm.TableExttypes.active());
  }
}

TEST_F(BuildExtensionListTest, TheSeventeenCharacterList) {
  WriteFile(
      "TypePlusExt\tExtensionType\tExtension\r\ndocumenthtm\tdocument\thtm\r\n"
      "documenthtml\tdocument\thtml\r\ndocumentasp\tdocument\tasp\r\n");
  TDMAll dm;
  const std::string list = dm.BuildExtensionList(Folder(), "document");
  EXPECT_EQ(list, " \".htm.html.asp.\"");
  // One blank, one quote, the fourteen characters of .htm.html.asp. and the closing quote make 17.
  EXPECT_EQ(list.size(), 17u);
}

TEST_F(BuildExtensionListTest, ActiveTableIsNotReloaded) {
  WriteFile("ExtensionType\tExtension\ndocument\thtm\n");
  TDMAll dm;
  EXPECT_EQ(dm.BuildExtensionList(Folder(), "document"), " \".htm.\"");
  WriteFile("ExtensionType\tExtension\ndocument\tasp\n");
  // The file now lists asp, but the table is still active, so the file is not read again.
  EXPECT_EQ(dm.BuildExtensionList(Folder(), "document"), " \".htm.\"");
  dm.TableExttypes.SetActive(false);
  // Making the table inactive empties it, so the next build loads the file afresh.
  EXPECT_EQ(dm.TableExttypes.RowCount(), 0u);
  EXPECT_EQ(dm.BuildExtensionList(Folder(), "document"), " \".asp.\"");
}

TEST_F(BuildExtensionListTest, LoadErrorsReachTheCaller) {
  struct Case {
    const char* name;
    std::string folder, file, message;
  };
  // The same path without its trailing separator: DataKVR is joined straight to the folder's last
  // name, so the file is not found.
  const std::string unslashed = dir_.path().substr(0, dir_.path().size() - 1);
  const Case cases[] = {
      {"missing file", Folder(), "",
       "Cannot open file \"" + Folder() + "DataKVR\\Exttypes.txt\". No such file or directory"},
      {"folder without its backslash", unslashed, "ExtensionType\ndocument\n",
       "Cannot open file \"" + unslashed + "DataKVR\\Exttypes.txt\". No such file or directory"},
      {"more values than names", Folder(), "ExtensionType\tExtension\tTypePlusExt\na\tb\tc\td\n",
       "List index out of bounds (3)"},
  };
  // Each case expects a memdata::Error with the full joined path or the bad index; a fourth value
  // on a line of three names reports index 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) {
      ::unlink((dir_.path() + "DataKVR/Exttypes.txt").c_str());
    } else {
      WriteFile(c.file);
    }
    TDMAll dm;
    try {
      dm.BuildExtensionList(c.folder, "document");
      ADD_FAILURE() << "no error";
    } catch (const memdata::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(dm.TableExttypes.active());
  }
}

TEST_F(BuildExtensionListTest, RelativeFolderIsShownInFull) {
  char buf[PATH_MAX];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string saved = buf;
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  TDMAll dm;
  try {
    dm.BuildExtensionList("Suite\\", "document");
    ADD_FAILURE() << "no error";
  } catch (const memdata::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + dir_.path() +
                  "Suite\\DataKVR\\Exttypes.txt\". No such file or directory");
  }
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

}  // namespace
