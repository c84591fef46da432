/*
 * Tests of ParseCookieDate on accepted and refused date forms, and of CookieJar's storing and
 * sending rules, driven only through Store and HeaderFor. Every call uses the fixed clock kNow (or
 * a set offset from it), so expiry results do not depend on when the tests run. The table test
 * builds a fresh jar for each case, stores one header value from set_url and compares the Cookie
 * header for request_url. The later tests reuse one jar across steps, so their order matters:
 * replacement, ordering, expiry, Set-Cookie2 splitting and the caps build on earlier stores.
 */
#include "http/cookie_jar.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace http {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15

TEST(ParseCookieDateTest, Forms) {
  constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* name;
    const char* text;
    std::int64_t expected;
  };
  const Case accepted[] = {
      {"RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"asctime", "Sun Nov  6 08:49:37 1994", k1994},
      {"dashes, 4-digit year", "Sun, 06-Nov-1994 08:49:37 GMT", k1994},
      {"upper-case month, no weekday", "06 NOV 1994 08:49:37", k1994},
      {"two-digit year below 70", "Tue, 01 Jan 30 00:00:00 GMT", 1893456000},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.name);
    // ASSERT_TRUE ends this case before the dereference below, so an empty result never reaches
    // *t.
    auto t = ParseCookieDate(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.expected);
  }
  // Each refused text lacks a needed part or holds a field out of range: no text, no date tokens,
  // no time, day 32, hour 25, an unknown month name.
  const char* rejected[] = {"", "tomorrow", "Sun, 06 Nov 1994", "32 Nov 1994 08:49:37",
                            "06 Nov 1994 25:00:00", "06 Foo 1994 08:49:37"};
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseCookieDate(text).has_value());
  }
}

TEST(CookieJarTest, WhichRequestsGetACookie) {
  struct Case {
    const char* name;
    const char* set_url;
    const char* set_cookie;
    const char* request_url;
    const char* expected;
  };
  const Case cases[] = {
      {"same host, path /", "http://a.example/x/p", "s=1; path=/", "http://a.example/y", "s=1"},
      {"host-only cookie not sent to another host", "http://a.example/", "s=1",
       "http://b.example/", ""},
      {"host-only cookie not sent to a subdomain", "http://example.com/", "s=1",
       "http://www.example.com/", ""},
      {"host name without regard to case", "http://A.Example/", "s=1", "http://a.EXAMPLE/", "s=1"},
      {"ports are not part of the match", "http://a.example:81/", "s=1",
       "http://a.example:82/", "s=1"},
      {"domain cookie to subdomain", "http://www.example.com/", "s=1; Domain=.example.com",
       "http://shop.example.com/", "s=1"},
      {"domain without leading dot", "http://www.example.com/", "s=1; domain=example.com",
       "http://example.com/", "s=1"},
      {"domain of another site refused", "http://a.example/", "s=1; Domain=b.example",
       "http://b.example/", ""},
      {"top-level domain refused", "http://www.example.com/", "s=1; Domain=.com",
       "http://other.com/", ""},
      {"domain on an IP address refused", "http://10.0.0.1/", "s=1; Domain=0.0.1",
       "http://10.0.0.1/", ""},
      {"default path is the directory", "http://a.example/dir/page.htm", "s=1",
       "http://a.example/dir/other", "s=1"},
      {"default path excludes other directories", "http://a.example/dir/page.htm", "s=1",
       "http://a.example/other", ""},
      {"path is a plain prefix", "http://a.example/", "s=1; Path=/shop", "http://a.example/shopping",
       "s=1"},
      {"path against the path, not the query", "http://a.example/", "s=1; Path=/p",
       "http://a.example/x?/p", ""},
      {"expired Max-Age", "http://a.example/", "s=1; Max-Age=0", "http://a.example/", ""},
      {"Max-Age wins over Expires", "http://a.example/",
       "s=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=60", "http://a.example/", "s=1"},
      {"past Expires", "http://a.example/", "s=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT",
       "http://a.example/", ""},
      {"future Expires", "http://a.example/", "s=1; expires=Fri, 01-Jan-2100 00:00:00 GMT",
       "http://a.example/", "s=1"},
      {"unreadable Expires lasts", "http://a.example/", "s=1; Expires=soon", "http://a.example/",
       "s=1"},
      {"secure cookie never sent over http", "http://a.example/", "s=1; Secure",
       "http://a.example/", ""},
      {"value kept as sent", "http://a.example/", "s = \"a b=c\" ; HttpOnly", "http://a.example/",
       "s=\"a b=c\""},
      {"no = is not a cookie", "http://a.example/", "justtext", "http://a.example/", ""},
      {"control byte refused", "http://a.example/", "s=a\rb", "http://a.example/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new jar for every case, so a cookie stored by one case can never show up in another case's
    // expected header.
    CookieJar jar{Limits{}};
    // With version2 false, each set_cookie string is read as one Set-Cookie value, so a comma in
    // it never splits it.
    jar.Store(ResolveUrl(c.set_url, nullptr), c.set_cookie, false, kNow);
    EXPECT_EQ(jar.HeaderFor(ResolveUrl(c.request_url, nullptr), kNow), c.expected);
  }
}

TEST(CookieJarTest, ReplaceOrderExpiryAndVersion2) {
  CookieJar jar{Limits{}};
  const Url root = ResolveUrl("http://a.example/", nullptr);
  jar.Store(root, "a=1; Path=/", false, kNow);
  jar.Store(root, "b=2; Path=/docs", false, kNow);
  jar.Store(root, "c=3; Path=/; Max-Age=10", false, kNow);
  jar.Store(root, "a=9; Path=/", false, kNow);  // replaces a, keeps its place
  const Url docs = ResolveUrl("http://a.example/docs/x", nullptr);
  // b comes first because its path /docs is longer than /. a and c share path /, and a was stored
  // before c; storing a=9 kept a's place, so a stays ahead of c.
  EXPECT_EQ(jar.HeaderFor(docs, kNow), "b=2; a=9; c=3");
  // c's Max-Age=10 gives it an expiry of kNow + 10, so one second later it is no longer sent.
  EXPECT_EQ(jar.HeaderFor(docs, kNow + 11), "b=2; a=9");  // c expired
  // An Expires time in the past removes the stored a instead of adding a cookie.
  jar.Store(root, "a=gone; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT", false, kNow);
  EXPECT_EQ(jar.HeaderFor(docs, kNow), "b=2");
  // With version2 true, the comma splits this value into two cookies, and the quotes around x's
  // value are not kept, unlike the Set-Cookie case in the table test.
  jar.Store(root, "x=\"1\"; Version=\"1\"; Path=\"/\", y=2; Version=1", true, kNow);
  EXPECT_EQ(jar.HeaderFor(root, kNow), "x=1; y=2");
}

TEST(CookieJarTest, CapsHoldAgainstAFloodOfCookies) {
  Limits limits;
  limits.max_cookies = 20;
  limits.max_cookies_per_domain = 5;
  limits.max_cookie_bytes = 64;
  CookieJar jar(limits);
  for (int host = 0; host < 10; ++host) {
    const Url url = ResolveUrl("http://h" + std::to_string(host) + ".example/", nullptr);
    // 10 hosts times 100 stores is 1000 cookies against a cap of 20 in all and 5 per domain.
    for (int i = 0; i < 100; ++i) jar.Store(url, "n" + std::to_string(i) + "=v", false, kNow);
  }
  // Every host's own cap of 5 times 10 hosts would be 50, so the cap of 20 in all is what holds
  // here.
  EXPECT_EQ(jar.size(), 20u);
  // The newest survive: the last host keeps its last five.
  EXPECT_EQ(jar.HeaderFor(ResolveUrl("http://h9.example/", nullptr), kNow),
            "n95=v; n96=v; n97=v; n98=v; n99=v");
  // Name plus value is 3 + 100 = 103 bytes, over max_cookie_bytes of 64, so the cookie is refused
  // and no header is sent.
  jar.Store(ResolveUrl("http://big.example/", nullptr), "big=" + std::string(100, 'x'), false,
            kNow);
  EXPECT_EQ(jar.HeaderFor(ResolveUrl("http://big.example/", nullptr), kNow), "");
}

}  // namespace
}  // namespace http
