/*
 * Tests the registry export parser against in-memory files and the on-disk reader against files in
 * a temporary directory. The table tests go through the helper Text, which runs FindValue and then
 * ValueText, so one expected string covers both parsing and formatting; the rejected-file test
 * calls FindValue directly so that it sees the parse result alone. The on-disk tests point
 * PALVORAN_REGISTRY at a file they write, then read through ReadLocalMachineText.
 */
#include "registry/reg_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/test_env.h"
#include "platform/test_temp_dir.h"

namespace registry {
namespace {

using namespace std::string_literals;

// A file as regedit writes it: UTF-16LE with a byte-order mark.
std::string Utf16File(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// A missing value and a value whose text gives the default both come out as nullopt here, so cases
// that must tell the two apart use FindValue itself.
std::optional<std::string> Text(std::string_view file, std::string_view key,
                                std::string_view name) {
  const auto v = FindValue(file, key, name);
  return v ? ValueText(*v) : std::nullopt;
}

constexpr std::string_view kKey = "SOFTWARE\\Palvoran\\Control";

TEST(RegFileTest, ValueTypesGiveTheirText) {
  // The first item has no comma and each later one is ",ff", giving exactly 127 bytes; Binary128
  // appends ",00" to reach 128, the first length that gives no text.
  const std::string bin127 = [] {
    std::string s = "hex:";
    for (int i = 0; i < 127; ++i) s += i ? ",ff" : "ff";
    return s;
  }();
  // Each line exercises one rule. DwordShort has two digits and still reads as 42. StringHex is
  // hex(1) in a REGEDIT4 file, so its bytes are 8-bit text that stops at the first 00.
  // KeptOverBadLine checks that a malformed later line leaves the earlier value in place.
  // Continued carries its hex over the next line through a trailing backslash.
  const std::string file =
      "REGEDIT4\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\Control]\r\n"
      "\"InstallPath\"=\"C:\\\\Suite\\\\\"\r\n"
      "\"Quoted\"=\"say \\\"hi\\\"\"\r\n"
      "\"LoneBackslash\"=\"a\\b\"\r\n"
      "\"DwordMax\"=dword:ffffffff\r\n"
      "\"DwordZero\"=dword:00000000\r\n"
      "\"DwordShort\"=dword:2A\r\n"
      "\"Binary\"=hex:01,ab\r\n"
      "\"BinaryEmpty\"=hex:\r\n"
      "\"Binary127\"=" +
      bin127 +
      "\r\n"
      "\"Binary128\"=" +
      bin127 +
      ",00\r\n"
      "\"Expand\"=hex(2):25,54,45,4d,50,25,00\r\n"
      "\"StringHex\"=hex(1):41,42,00,43,00\r\n"
      "\"DwordHex\"=hex(4):2a,00,00,00\r\n"
      "\"DwordHex3\"=hex(4):2a,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00\r\n"
      "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"NoneType\"=hex(0):\r\n"
      "\"BigEndian\"=hex(5):00,00,00,01\r\n"
      "\"Continued\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "@=\"the default\"\r\n"
      "\"Twice\"=\"first\"\r\n"
      "\"Twice\"=\"second\"\r\n"
      "\"Gone\"=\"x\"\r\n"
      "\"Gone\"=-\r\n"
      "\"KeptOverBadLine\"=\"kept\"\r\n"
      "\"KeptOverBadLine\"=dword:xyz\r\n"
      "\"Spaced\" = \"around the sign\"\r\n";
  struct Case {
    const char* name;
    std::string value_name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"string with escaped backslashes", "InstallPath", "C:\\Suite\\"},
      {"escaped quotes", "Quoted", "say \"hi\""},
      {"other backslash stays", "LoneBackslash", "a\\b"},
      {"dword unsigned", "DwordMax", "4294967295"},
      {"dword zero", "DwordZero", "0"},
      {"dword of two digits", "DwordShort", "42"},
      {"binary in upper case", "Binary", "01AB"},
      {"binary without bytes", "BinaryEmpty", ""},
      {"binary of 127 bytes", "Binary127", std::string(254, 'F')},
      {"binary of 128 bytes", "Binary128", std::nullopt},
      {"expandable string left unexpanded", "Expand", "%TEMP%"},
      {"string as hex, up to the NUL", "StringHex", "AB"},
      {"dword as hex", "DwordHex", "42"},
      {"dword of 3 bytes", "DwordHex3", std::nullopt},
      {"multi-string", "Multi", std::nullopt},
      {"qword", "Qword", std::nullopt},
      {"none", "NoneType", std::nullopt},
      {"big-endian dword", "BigEndian", std::nullopt},
      {"line continuation", "Continued", "01020304"},
      {"default value", "", "the default"},
      {"name without case", "INSTALLPATH", "C:\\Suite\\"},
      {"later line wins", "Twice", "second"},
      {"deleted value", "Gone", std::nullopt},
      {"malformed line passed over", "KeptOverBadLine", "kept"},
      {"blanks around the sign", "Spaced", "around the sign"},
      {"missing value", "NoSuchValue", std::nullopt},
  };
  // SCOPED_TRACE puts the case name into any failure message, because the one EXPECT_EQ serves
  // every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(file, kKey, c.value_name), c.expected);
  }
}

TEST(RegFileTest, FileFormatsAndSections) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> expected;  // of Control\InstallPath
  };
  // Cases cover each accepted encoding and header, the line-end forms and the section rules; each
  // expects the text of Control\InstallPath.
  const Case cases[] = {
      {"regedit v5: UTF-16LE, BOM, CR LF",
       Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n"
                 u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\Control]\r\n"
                 u"\"InstallPath\"=\"C:\\\\Pr\u00c4fix \u20ac\\\\\"\r\n\r\n"),
       "C:\\Pr\xC4"
       "fix ?\\"},
      {"v5 hex(2) is UTF-16LE",
       Utf16File(u"Windows Registry Editor Version 5.00\r\n"
                 u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\Control]\r\n"
                 u"\"InstallPath\"=hex(2):25,00,58,00,25,00,e9,00,ac,20,00,00,41,00\r\n"),
       "%X%\xE9?"},
      {"v5 UTF-8 without BOM",
       "Windows Registry Editor Version 5.00\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n"
       "\"InstallPath\"=\"caf\xC3\xA9\"\n",
       "caf\xE9"},
      {"v5 UTF-8 with BOM",
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
       "[HKLM\\SOFTWARE\\Palvoran\\Control]\r\n\"InstallPath\"=\"x\xE2\x82\xAC\"\r\n",
       "x?"},
      {"REGEDIT4 keeps 8-bit bytes",
       "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\Control]\r\n"
       "\"InstallPath\"=\"caf\xE9\"\r\n",
       "caf\xE9"},
      {"CR line ends", "REGEDIT4\r[HKLM\\SOFTWARE\\Palvoran\\Control]\r\"InstallPath\"=\"a\"\r",
       "a"},
      {"key without case, comments",
       "REGEDIT4\n; exported\n[hkey_local_machine\\software\\PALVORAN\\control]\n"
       "; the folder\n\"InstallPath\"=\"a\"\n",
       "a"},
      {"other hive",
       "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\"\n",
       std::nullopt},
      {"subkey is another key",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control\\Sub]\n\"InstallPath\"=\"a\"\n", std::nullopt},
      {"parent key deleted",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\"\n"
       "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran]\n",
       std::nullopt},
      {"key deleted, then written again",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\"\n"
       "[-HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"in a deletion\"\n"
       "[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"b\"\n",
       "b"},
      {"deleting a key with a longer name's prefix",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\"\n"
       "[-HKLM\\SOFTWARE\\Palv]\n[-HKLM\\SOFTWARE\\Palvoran\\Control\\Sub]\n",
       "a"},
      {"hex cut short before the key's section",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Other]\n\"X\"=hex:01,\\\n"
       "[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\"\n",
       "a"},
      {"value before any section", "REGEDIT4\n\"InstallPath\"=\"a\"\n", std::nullopt},
      {"continuation lines of another key are not values",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Other]\n\"X\"=hex:01,\\\n  02\n"
       "[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\"\n",
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.file, kKey, "InstallPath"), c.expected);
  }
}

TEST(RegFileTest, RejectedFilesAndLinesGiveNothing) {
  struct Case {
    const char* name;
    std::string file;
  };
  // The std::string_literals suffix s keeps the embedded NULs of the UTF-16BE case. A plain char
  // pointer would stop at the first \0 when the std::string is built from it.
  const Case cases[] = {
      {"empty file", ""},
      {"no header", "[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\"\n"},
      {"wrong header", "REGEDIT5\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\"\n"},
      {"UTF-16 big-endian", "\xFE\xFF\0R\0E\0G\0E\0D\0I\0T\0004\0\n"s},
      {"unclosed string", "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\n"},
      {"text after string",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\"a\" b\n"},
      {"dword too long",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=dword:123456789\n"},
      {"hex item of 3 digits",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=hex:123\n"},
      {"hex with empty item",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=hex:01,,02\n"},
      {"hex cut short by the next value",
       "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=hex:01,\\\n"
       "\"Other\"=\"x\"\n"},
      {"no data", "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\"=\n"},
      {"no equals sign", "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n\"InstallPath\" \"a\"\n"},
      {"unclosed section", "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control\n\"InstallPath\"=\"a\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindValue(c.file, kKey, "InstallPath").has_value(), false);
  }
}

// registry_ names PALVORAN_REGISTRY, the variable RegistryFilePath reads, and dir_ holds the files
// the tests write.
class RegFileOnDiskTest : public ::testing::Test {
 protected:
  platform::TestTempDir dir_;
  platform::ScopedEnv registry_{"PALVORAN_REGISTRY"};
};

TEST_F(RegFileOnDiskTest, ReadsTheFileNamedByTheEnvironment) {
  const std::string path =
      dir_.Write("machine.reg", Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                          u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\Control]\r\n"
                                          u"\"InstallPath\"=\"/srv/suite/\"\r\n\r\n"));
  registry_.Set(path);
  EXPECT_EQ(RegistryFilePath(), path);
  EXPECT_EQ(ReadLocalMachineText(kKey, "InstallPath"), "/srv/suite/");
  EXPECT_EQ(ReadLocalMachineText(kKey, "Other"), std::nullopt);

  // Read afresh at each call.
  dir_.Write("machine.reg",
             "REGEDIT4\n[HKLM\\SOFTWARE\\Palvoran\\Control]\n"
             "\"InstallPath\"=dword:7\n");
  EXPECT_EQ(ReadLocalMachineText(kKey, "InstallPath"), "7");
}

TEST_F(RegFileOnDiskTest, UnreadableFilesGiveNothing) {
  // Both a path that does not exist and a directory given as the file must give nullopt rather
  // than an error.
  for (const std::string& path : {dir_.path() + "missing.reg", dir_.path()}) {
    SCOPED_TRACE(path);
    registry_.Set(path);
    EXPECT_EQ(ReadLocalMachineText(kKey, "InstallPath"), std::nullopt);
  }
  // An unset variable and an empty one both fall back to the fixed path.
  registry_.Unset();
  EXPECT_EQ(RegistryFilePath(), "/etc/palvoran/registry.reg");
  registry_.Set("");
  EXPECT_EQ(RegistryFilePath(), "/etc/palvoran/registry.reg");
}

}  // namespace
}  // namespace registry
