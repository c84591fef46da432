/*
 * Tests ExtractTitle against a table of bodies and expected titles. For each body it also checks
 * that TitleScanner gives the same title when the body is fed in two pieces, at every split point,
 * and when it is fed one byte at a time. A second test checks the scanner's lead and text bounds,
 * and that Reset starts a new body.
 */
#include "http/title.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(ExtractTitleTest, Cases) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // In "> searched from the e of the name", the first ">" ends the tag, so the second ">" opens
  // the title ">x". In "a broken tag before the real one", "<titl<" is no match, so the tag found
  // starts at byte 5.
  const Case cases[] = {
      {"upper case tag", "<TITLE>Home</TITLE>", "Home"},
      {"mixed case, any end tag", "<TiTlE>Home</b>", "Home"},
      {"attributes, no decoding", "<title lang=\"en\">A &amp; B</title>", "A &amp; B"},
      {"longer tag name", "<titlebar>X</titlebar>", "X"},
      {"only < ends the title", "<title>a > b</title>", "a > b"},
      {"first title counts", "<title>One</title><title>Two</title>", "One"},
      {"empty title", "<title></title>", ""},
      {"> is the last byte", "<title>", ""},
      {"no < after", "<title>Home", ""},
      {"final < not examined", "<title>Home<", ""},
      {"< second-to-last", "<title>Home</", "Home"},
      {"spans lines, untrimmed", "<title>\n  Home\n</title>", "\n  Home\n"},
      {"empty body", "", ""},
      {"no title tag", "<html><head></head><body>x</body></html>", ""},
      {"16-bit text", "<\0t\0i\0t\0l\0e\0>\0H\0<\0/\0"s, ""},
      {"zero bytes are ordinary", "<title>a\0b</title>"s, "a\0b"s},
      {"8-bit bytes kept, case of body kept", "<TITLE>\xC4pfel \xE9T\xE9</x>",
       "\xC4pfel \xE9T\xE9"},
      {"> searched from the e of the name", "<title>>x</title>", ">x"},
      {"a broken tag before the real one", "<titl<title>Z</", "Z"},
      {"text before the tag", "abc<p><title>T</title>", "T"},
      {"<title without >", "<title", ""},
      {"tag at the very end", "xx<title", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractTitle(c.body), c.expected);
    // Fed in two pieces split anywhere, or one byte at a time, the scanner agrees.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      TitleScanner scanner;
      scanner.Feed(std::string_view(c.body).substr(0, cut));
      scanner.Feed(std::string_view(c.body).substr(cut));
      EXPECT_EQ(scanner.Title(), c.expected) << "cut at " << cut;
    }
    TitleScanner bytewise;
    // One-byte pieces make the scanner carry a partial "<title" match and its state across every
    // call.
    for (char ch : c.body) bytewise.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.Title(), c.expected);
  }
}

TEST(TitleScannerTest, HoldsNoMoreThanItsBounds) {
  TitleScanner scanner(/*max_text=*/8);
  // The lead is 4196 blanks and the text is 16 bytes. At most 4096 blanks are kept, and then 8
  // bytes of text (max_text), giving 4096 blanks followed by "01234567".
  const std::string lead(TitleScanner::kMaxTitleLead + 100, ' ');
  scanner.Feed("<title>" + lead + "0123456789abcdef</title> and the rest");
  const std::string title = scanner.Title();
  EXPECT_EQ(title, std::string(TitleScanner::kMaxTitleLead, ' ') + "01234567");

  // Reset starts a new body.
  scanner.Reset();
  scanner.Feed("no title here");
  EXPECT_EQ(scanner.Title(), "");
}

}  // namespace
}  // namespace http
