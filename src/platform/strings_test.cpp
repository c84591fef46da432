/*
 * Table-driven tests of the trimming and case-folding helpers. Each case gives one input with the
 * expected result of every variant, and SCOPED_TRACE names the case that fails.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using namespace std::string_literals;

TEST(TrimTest, RemovesCodesUpTo32AtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string input, trimmed, left, right;
  };
  // The zero-byte cases need the s suffix so the strings keep their NUL bytes; a plain char
  // literal would end at the first one.
  const Case cases[] = {
      {"empty", "", "", "", ""},
      {"only blanks", " \t\r\n ", "", "", ""},
      {"blanks around", "  a b  ", "a b", "a b  ", "  a b"},
      {"line break after", "C:\\Suite\\\r\n", "C:\\Suite\\", "C:\\Suite\\\r\n", "C:\\Suite\\"},
      {"zero bytes are trimmed", "\0x\0"s, "x", "x\0"s, "\0x"s},
      {"code 31 and 32", "\x1f\x20x\x1f", "x", "x\x1f", "\x1f\x20x"},
      {"127 stays", "\x7f a \x7f", "\x7f a \x7f", "\x7f a \x7f", "\x7f a \x7f"},
      {"bytes above 127 stay", "\xa0x\xff", "\xa0x\xff", "\xa0x\xff", "\xa0x\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Trim(c.input), c.trimmed);
    EXPECT_EQ(TrimLeft(c.input), c.left);
    EXPECT_EQ(TrimRight(c.input), c.right);
  }
}

TEST(EqualsNoCaseTest, FoldsAsciiLettersOnly) {
  struct Case {
    const char* name;
    std::string a, b;
    bool equal;
  };
  // The last two cases guard the range edges: '@' and '[' sit just outside A-Z and '`' and '{'
  // just outside a-z, and Latin-1 0xC4 and 0xE4 stay distinct because only ASCII letters fold.
  const Case cases[] = {
      {"same", "MyIndex", "MyIndex", true},
      {"other case", "calls.CDX", "CALLS.cdx", true},
      {"empty", "", "", true},
      {"length differs", "abc", "abcd", false},
      {"letter differs", "abc", "abd", false},
      {"latin-1 not folded", "\xc4", "\xe4", false},
      {"not letters", "@[", "`{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal);
    // The string form of AsciiLower must agree with EqualsNoCase on every case.
    EXPECT_EQ(AsciiLower(c.a) == AsciiLower(c.b), c.equal);
  }
}

}  // namespace
}  // namespace platform
