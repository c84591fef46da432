/*
 * Checks BuildRequest byte for byte on URLs parsed by ResolveUrl, then runs tables of references,
 * with or without a base Url, that must resolve to an exact host, port and target or throw
 * http::Error.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "http/error.h"
#include "http/url.h"

namespace http {
namespace {

TEST(BuildRequestTest, ExactBytes) {
  struct Case {
    const char* name;
    const char* url;
    const char* cookies;
    const char* expected;
  };
  // The cases show that Host omits the port when it is 80, even when written out, that the host
  // keeps its letter case, that an empty path becomes "/", and that the Cookie line comes after
  // User-Agent.
  const Case cases[] = {
      {"port 80 has no port in Host", "http://example.com/a/b.htm", "",
       "GET /a/b.htm HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
       "Host: example.com\r\nAccept: text/html, */*\r\n"
       "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n"},
      {"port 81 in Host, cookie line last", "http://example.com:81/", "a=1; b=2",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
       "Host: example.com:81\r\nAccept: text/html, */*\r\n"
       "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\nCookie: a=1; b=2\r\n\r\n"},
      {"explicit :80 dropped, empty path is /", "HTTP://Example.com:80", "",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
       "Host: Example.com\r\nAccept: text/html, */*\r\n"
       "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildRequest(ResolveUrl(c.url, nullptr), c.cookies), c.expected);
  }
}

TEST(ResolveUrlTest, Accepted) {
  // The base has port 8080, directory /dir/ and a query. So "sub/x.htm" resolves to
  // "/dir/sub/x.htm", and "?z=2" keeps the path "/dir/page.htm" while replacing the query.
  const Url base = ResolveUrl("http://h.example:8080/dir/page.htm?q=1", nullptr);
  struct Case {
    const char* name;
    const char* ref;
    const Url* base;
    const char* host;
    int port;
    const char* target;
  };
  // The first case expects the target byte for byte: no percent-encoding, no removal of "..", and
  // blanks, "<", ">" and non-ASCII bytes left as they are.
  const Case cases[] = {
      {"raw target, no encoding or dot removal", "http://x/a b/../%41/é?x=<y>", nullptr, "x", 80,
       "/a b/../%41/é?x=<y>"},
      {"backslashes become slashes", "http://x\\dir\\file.htm", nullptr, "x", 80, "/dir/file.htm"},
      {"fragment dropped", "http://x/p#frag?no", nullptr, "x", 80, "/p"},
      {"query without path", "http://x?q", nullptr, "x", 80, "/?q"},
      {"scheme any case, userinfo dropped", "hTtP://user:pw@x:81/p", nullptr, "x", 81, "/p"},
      {"IPv6 literal", "http://[::1]:8000/p", nullptr, "[::1]", 8000, "/p"},
      {"absolute path", "/other?x", &base, "h.example", 8080, "/other?x"},
      {"relative path", "sub/x.htm", &base, "h.example", 8080, "/dir/sub/x.htm"},
      {"relative with backslash", "sub\\x.htm", &base, "h.example", 8080, "/dir/sub/x.htm"},
      {"query only", "?z=2", &base, "h.example", 8080, "/dir/page.htm?z=2"},
      {"scheme-relative", "//other.example/p", &base, "other.example", 80, "/p"},
      {"blanks around a Location", "  /trim  ", &base, "h.example", 8080, "/trim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Url u = ResolveUrl(c.ref, c.base);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.target, c.target);
  }
}

// Each reference must throw even where a base is given; "https" is refused in any letter case.
TEST(ResolveUrlTest, Rejected) {
  const Url base = ResolveUrl("http://h/", nullptr);
  struct Case {
    const char* name;
    const char* ref;
    const Url* base;
  };
  // A CR LF in the target must throw, since BuildRequest copies the target straight into the
  // request line and would otherwise emit an extra header line.
  const Case cases[] = {
      {"https", "https://h/", &base},
      {"https upper case", "HTTPS://h/", &base},
      {"other scheme", "ftp://h/", &base},
      {"mailto", "mailto:a@b", &base},
      {"relative without a previous request", "/p", nullptr},
      {"empty host", "http:///p", nullptr},
      {"port not a number", "http://h:8x/", nullptr},
      {"port too large", "http://h:65536/", nullptr},
      {"port zero", "http://h:0/", nullptr},
      {"CR LF in target", "http://h/a\r\nX-Evil: 1", nullptr},
      {"blank in host", "http://a b/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ResolveUrl(c.ref, c.base), Error);
  }
}

}  // namespace
}  // namespace http
