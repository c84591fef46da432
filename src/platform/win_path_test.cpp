/*
 * Tests the Windows-path layer against a real fixture folder. SetUp builds Data/calls.CDX,
 * Sites/My Site, and twin.txt and TWIN.TXT, which differ only in case. TearDown returns to the
 * folder saved beforehand, since several tests chdir. Expected results are POSIX paths under the
 * fixture, and most inputs are their backslash form from Win().
 */
#include "platform/win_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/test_temp_dir.h"

namespace platform {
namespace {

// Backslash form of an absolute POSIX path, as the suite's paths come.
std::string Win(std::string posix) {
  // Turns every '/' into a backslash; an absolute /tmp/x/ becomes \tmp\x\, which ToPosixPath still
  // reads as absolute.
  for (char& c : posix)
    if (c == '/') c = '\\';
  return posix;
}

std::string Cwd() {
  char buf[PATH_MAX];
  // Empty when getcwd fails.
  return ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

class WinPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = Cwd();
    dir_.MakeDir("Data");
    dir_.Write("Data/calls.CDX", "x");
    dir_.MakeDir("Sites");
    dir_.MakeDir("Sites/My Site");
    // The twins check two rules: an exact spelling is kept as it is, and among several folded
    // matches the smallest in byte order wins ('T' 0x54 sorts before 't' 0x74).
    dir_.Write("twin.txt", "lower");
    dir_.Write("TWIN.TXT", "upper");
  }
  // TearDown runs before the TestTempDir member is destroyed, so the process leaves the folder
  // before it is removed.
  void TearDown() override { ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0); }

  TestTempDir dir_;
  std::string saved_cwd_;
};

TEST_F(WinPathTest, ToPosixPathMatchesComponentsWithoutCase) {
  const std::string& t = dir_.path();  // ends with "/"
  struct Case {
    const char* name;
    std::string input, expected;
  };
  // After NoSuch matches nothing, every later component keeps its spelling, even "data", which
  // does exist under the fixture.
  const Case cases[] = {
      {"as spelled", t + "Data/calls.CDX", t + "Data/calls.CDX"},
      {"backslashes", Win(t) + "Data\\calls.CDX", t + "Data/calls.CDX"},
      {"other case", Win(t) + "DATA\\Calls.cdx", t + "Data/calls.CDX"},
      {"trailing separator kept", Win(t) + "sites\\my site\\", t + "Sites/My Site/"},
      {"runs of separators", Win(t) + "data\\\\/CALLS.CDX", t + "Data/calls.CDX"},
      {"missing file kept", Win(t) + "data\\Missing.DBF", t + "Data/Missing.DBF"},
      {"after a missing folder", Win(t) + "NoSuch\\data\\calls.cdx", t + "NoSuch/data/calls.cdx"},
      {"dot and dot-dot", Win(t) + "data\\..\\SITES\\.\\", t + "Data/../Sites/./"},
      {"exact spelling wins", t + "twin.txt", t + "twin.txt"},
      {"several matches: first in byte order", t + "Twin.txt", t + "TWIN.TXT"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToPosixPath(c.input), c.expected);
  }
}

TEST_F(WinPathTest, ToPosixPathKeepsRelativePathsRelative) {
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  EXPECT_EQ(ToPosixPath("DATA\\CALLS.cdx"), "Data/calls.CDX");
  EXPECT_EQ(ToPosixPath("sites\\"), "Sites/");
}

TEST_F(WinPathTest, SetCurrentFolderSucceedsWithoutCaseAndTrailingSeparator) {
  // Success lands in the real spelling; getcwd gives no trailing '/', so one is added before
  // comparing.
  ASSERT_EQ(SetCurrentFolder(Win(dir_.path()) + "SITES\\my site\\"), 0);
  EXPECT_EQ(Cwd() + "/", dir_.path() + "Sites/My Site/");
  ASSERT_EQ(SetCurrentFolder(Win(dir_.path()) + "data"), 0);
  EXPECT_EQ(Cwd() + "/", dir_.path() + "Data/");
}

TEST_F(WinPathTest, SetCurrentFolderGivesWindowsCodes) {
  using std::string_literals::operator""s;
  const std::string t = Win(dir_.path());
  struct Case {
    const char* name;
    std::string folder;
    int code;
  };
  // "a file" fails chdir with ENOTDIR and stat finds a regular file, giving 267; "a file on the
  // way" fails stat on .../sub, giving 3. The zero-byte case is refused before any mapping.
  const Case cases[] = {
      {"empty text", "", 3},
      {"zero byte", t + "Data\0\\..\\"s, 3},
      {"missing folder", t + "NoSuch\\", 2},
      {"missing folder on the way", t + "NoSuch\\Deeper\\", 3},
      {"a file", t + "Data\\calls.cdx\\", 267},
      {"a file on the way", t + "Data\\calls.cdx\\sub\\", 3},
  };
  const std::string before = Cwd();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetCurrentFolder(c.folder), c.code);
    // Every failure must leave the current folder unchanged.
    EXPECT_EQ(Cwd(), before) << "a failure leaves the current folder";
  }
}

TEST_F(WinPathTest, SetCurrentFolderDeniedIs5) {
  // Root passes the permission check even on a folder of mode 0.
  if (::geteuid() == 0) GTEST_SKIP() << "root enters every folder";
  std::string locked = dir_.MakeDir("Locked");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // The folder is left locked; TestTempDir's destructor restores owner rights on folders before
  // removing them.
  EXPECT_EQ(SetCurrentFolder(Win(locked)), 5);
}

TEST(WindowsErrorTest, ErrnoMapsToNearestCode) {
  struct Case {
    const char* name;
    int err, code;
  };
  const Case cases[] = {
      {"ENOENT", ENOENT, 2},   {"ENOTDIR", ENOTDIR, 3},
      {"EMFILE", EMFILE, 4},   {"ENFILE", ENFILE, 4},
      {"EACCES", EACCES, 5},   {"EPERM", EPERM, 5},
      {"ENOSPC", ENOSPC, 112}, {"ENAMETOOLONG", ENAMETOOLONG, 206},
      {"EISDIR", EISDIR, 267}, {"unmapped", EXDEV, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsErrorFromErrno(c.err), c.code);
  }
}

TEST(WindowsErrorTest, IoErrorTexts) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {2, "File not found"},          {3, "Invalid filename"},          {4, "Too many open files"},
      {5, "File access denied"},      {100, "Read beyond end of file"}, {101, "Disk full"},
      {106, "Invalid numeric input"}, {267, "I/O error 267"},           {0, "I/O error 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IoErrorText(c.code), c.text);
  }
}

TEST_F(WinPathTest, FullPathCompletesRelativePaths) {
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // Only a relative path is completed and its backslashes stay; a path starting with either
  // separator counts as absolute and comes back untouched.
  EXPECT_EQ(FullPath("DataKVR\\Exttypes.txt"), dir_.path() + "DataKVR\\Exttypes.txt");
  EXPECT_EQ(FullPath("/etc/x"), "/etc/x");
  EXPECT_EQ(FullPath("\\Suite\\x"), "\\Suite\\x");
  // The expected text is the GNU C library's message for ENOENT.
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace platform
