// The pure rules of page selection, as tables of cases.
#include "app/PageRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using pagerules::DueByLookup;
using pagerules::KeyText;
using pagerules::PagePath;
using pagerules::RemoveSpaces;
using pagerules::TypeText;
using pagerules::TypeWanted;

TEST(PageRules, TypeTextAndTheSubstringTest) {
  // The list has the form the data module builds. The test is a plain find, so letter case counts
  // and a type's tail such as tm matches inside .htm. An empty type becomes "." and matches any
  // list that holds a dot.
  const std::string list = " \".htm.html.asp.\"";
  struct Case {
    const char* name;
    std::string type;
    std::string list;
    bool wanted;
  } cases[] = {
      {"listed", "htm", list, true},
      {"padded and trimmed", " \thtml  ", list, true},
      {"tail of a listed type", "tm", list, true},
      {"stored with its dot", ".asp", list, true},
      {"other letter case", "HTM", list, false},
      {"not listed", "gif", list, false},
      {"empty type qualifies when anything is listed", "", list, true},
      {"empty list takes nothing", "htm", " ", false},
      {"empty type, empty list", "", " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeWanted(c.list, c.type), c.wanted);
  }
  EXPECT_EQ(TypeText("htm"), "htm.");
  EXPECT_EQ(TypeText(std::string(39, 'x')), std::string(39, 'x') + ".");
  // At 40 characters the appended dot is cut away: the 41-character text is truncated to 40, so no
  // dot remains.
  EXPECT_EQ(TypeText(std::string(40, 'x')), std::string(40, 'x'));
  EXPECT_EQ(TypeText(std::string(45, 'x')), std::string(40, 'x'));
}

TEST(PageRules, ThirtyDayRule) {
  // Gaps from today: 46373.999 minus 46344 is 29.999, so not due; 46373 minus 46343 is exactly 30,
  // so due. A future day gives a negative gap and is not due until 30 days after it. -5 is not the
  // zero marker, but its gap is far above 30.
  const double today = 46373.0;
  struct Case {
    const char* name;
    int last;
    double now;
    bool due;
  } cases[] = {
      {"never looked up", 0, today + 0.5, true},
      {"29 days ago, late in the day", 46344, today + 0.999, false},
      {"30 days ago, at midnight", 46343, today, true},
      {"30 days ago, late in the day", 46343, today + 0.99, true},
      {"today", 46373, today + 0.3, false},
      {"in the future", 46400, today, false},
      {"30 days after a future day", 46400, 46430.0, true},
      {"negative", -5, today, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DueByLookup(c.last, c.now), c.due);
  }
}

// The day numbers themselves are checked against fixed dates with the calendar.
TEST(PageRules, TodayIsTheWholePartOfNow) {
  // Reading Today before and after DateTimeNow brackets it, so the test holds whatever the clock
  // shows.
  const int before = pagerules::Today();
  const double now = pagerules::DateTimeNow();
  const int after = pagerules::Today();  // differs from `before` only across midnight
  EXPECT_LE(before, static_cast<int>(std::floor(now)));
  EXPECT_GE(after, static_cast<int>(std::floor(now)));
}

// Trimming removes codes 0 to 32 only at the ends, and inside only the blank is dropped, so a tab
// between letters survives. Code 127 and high bytes lie outside the trimmed range. PagePath then
// drops just one slash, so " / " ends empty.
TEST(PageRules, RemoveSpacesAndPagePath) {
  struct Case {
    const char* name;
    std::string in;
    std::string spaces_removed;
    std::string path;
  } cases[] = {
      {"plain", "a/b.htm", "a/b.htm", "a/b.htm"},
      {"leading slash dropped once", "/a.htm", "/a.htm", "a.htm"},
      {"two leading slashes keep one", "//a.htm", "//a.htm", "/a.htm"},
      {"blanks inside joined", " my page .htm ", "mypage.htm", "mypage.htm"},
      {"control characters at the ends, tab inside kept", "\r\n\ta\tb\x01", "a\tb", "a\tb"},
      {"backslashes stay", "\\dir\\a.htm", "\\dir\\a.htm", "\\dir\\a.htm"},
      {"empty", "", "", ""},
      {"only blanks", "   ", "", ""},
      {"only a slash", " / ", "/", ""},
      {"code 127 and high bytes stay", "\x7f\xe9", "\x7f\xe9", "\x7f\xe9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoveSpaces(c.in), c.spaces_removed);
    EXPECT_EQ(PagePath(c.in), c.path);
  }
}

// -1000000000 takes eleven characters and overflows the width. The smallest int is written as
// -2147483647 - 1 because the literal 2147483648 does not fit an int.
TEST(PageRules, KeyTextIsRightAlignedInTenCharacters) {
  struct Case {
    int key;
    const char* text;
  } cases[] = {
      {42, "        42"},
      {-42, "       -42"},
      {0, "         0"},
      {2147483647, "2147483647"},
      {-999999999, "-999999999"},
      {-1000000000, "-1000000000"},
      {-2147483647 - 1, "-2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeyText(c.key), c.text);
  }
}

}  // namespace
