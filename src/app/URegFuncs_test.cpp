/*
 * Checks both registry readers against a temporary export file that PALVORAN_REGISTRY is set to
 * name. The file is written and the variable set in SetUp before each test. The tests cover
 * trimming of stored values and defaults, type conversion, letter case in key and value names, and
 * a registry file that does not exist.
 */
#include "app/URegFuncs.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/test_env.h"
#include "platform/test_temp_dir.h"

namespace {

class URegFuncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CRLF export whose Control key holds a padded string, a dword, an expandable string and a
    // hex(b) value. A second key path ends in a backslash, for the empty-section case.
    path_ = dir_.Write("machine.reg",
                       "REGEDIT4\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\Control]\r\n"
                       "\"InstallPath\"=\" \\t/srv/suite/ \\r\\n\"\r\n"
                       "\"Padded\"=\"  /srv/suite/\t\"\r\n"
                       "\"Number\"=dword:0000007b\r\n"
                       "\"Expand\"=hex(2):25,48,4f,4d,45,25,2f,00\r\n"
                       "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\]\r\n"
                       "\"Odd\"=\"trailing separator key\"\r\n");
    // Set only once the file exists, so every read in a test sees it.
    registry_.Set(path_);
  }
  platform::TestTempDir dir_;
  std::string path_;
  platform::ScopedEnv registry_{"PALVORAN_REGISTRY"};
};

TEST_F(URegFuncsTest, ReadRegStringTrimsValueAndDefault) {
  struct Case {
    const char* name;
    std::string section, value, deflt, expected;
  };
  const Case cases[] = {
      {"stored with blanks and tabs", "Control", "Padded", "", "/srv/suite/"},
      {"dword as decimal", "Control", "Number", "", "123"},
      {"expandable string unexpanded", "Control", "Expand", "", "%HOME%/"},
      {"unsupported type gives the default", "Control", "Big", "d", "d"},
      {"missing value: the default, trimmed", "Control", "Missing", "  d \r\n", "d"},
      {"missing key", "Nothing", "InstallPath", "", ""},
      {"section joined without separator", "", "Odd", "", "trailing separator key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadRegString(c.section, c.value, c.deflt), c.expected);
  }
}

TEST_F(URegFuncsTest, ReadRegValueIsNotTrimmed) {
  EXPECT_EQ(ReadRegValue("SOFTWARE\\Palvoran\\Control", "Padded", ""), "  /srv/suite/\t");
  // Key and value names match in any letter case.
  EXPECT_EQ(ReadRegValue("software\\palvoran\\CONTROL", "padded", ""), "  /srv/suite/\t");
  EXPECT_EQ(ReadRegValue("SOFTWARE\\Palvoran\\Control", "Missing", " d "), " d ");
}

TEST_F(URegFuncsTest, MissingFileGivesTheDefault) {
  // Names a file that is never written, so both functions fall back to the default.
  registry_.Set(dir_.path() + "none.reg");
  EXPECT_EQ(ReadRegString("Control", "Padded", " x "), "x");
  EXPECT_EQ(ReadRegValue("SOFTWARE\\Palvoran\\Control", "Padded", " x "), " x ");
}

}  // namespace
