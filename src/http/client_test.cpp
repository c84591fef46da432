/*
 * Tests for http::Client run against TestServer instances on loopback. Each server's handler
 * receives the text of each recorded request and the number of the connection it came on, and
 * returns an Answer: the reply bytes, whether to close afterwards, and in some tests a third flag
 * or a drip delay that holds back or slows the bytes. Each test issues Get calls, then checks the
 * returned body, the exact requests the server recorded, how many connections it accepted, or the
 * text of the thrown Error. Together they cover request format, relative URLs, connection reuse
 * and resend, redirect limits, cookies, reply parsing, time-outs, abort and use from many threads.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/test_server.h"

namespace http {
namespace {

using testing::TestServer;
using Answer = TestServer::Answer;

// Limits for a server that answers: generous, so that a busy machine never trips
// them. A test that wants a time-out to strike shortens that one alone, against a
// server that stays silent (or drips) for longer than the test waits.
Limits FastLimits() {
  Limits l;
  // Only the lookup, connect, read and fetch time-outs are set here; the header and body caps keep
  // whatever Limits holds by default.
  l.lookup_timeout = std::chrono::milliseconds(10'000);
  l.connect_timeout = std::chrono::milliseconds(10'000);
  l.read_timeout = std::chrono::milliseconds(10'000);
  l.fetch_timeout = std::chrono::milliseconds(30'000);
  return l;
}

std::string Expected(const std::string& target, const std::string& host,
                     const std::string& cookie = "") {
  // The client's request is compared byte for byte, so header order, the HTTP/1.0 line and the
  // final empty line all matter. A non-empty cookie adds one Cookie line just before that empty
  // line: Expected("/home", host, "sid=abc") ends with "Cookie: sid=abc\r\n\r\n".
  std::string r = "GET " + target +
                  " HTTP/1.0\r\n"
                  "Connection: keep-alive\r\n"
                  "Content-Type: text/html\r\n"
                  "Host: " +
                  host +
                  "\r\n"
                  "Accept: text/html, */*\r\n"
                  "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  return r + "\r\n";
}

TEST(ClientTest, PlainGetSendsExactRequestAndReturnsBody) {
  TestServer server([](const std::string&, int) {
    return Answer{testing::Reply("200 OK", "Content-Type: text/html\r\n", "<title>Hi</title>")};
  });
  Client client(FastLimits());
  // The fragment is dropped from the target while the query stays, and the Host line carries the
  // port because the base URL names one.
  EXPECT_EQ(client.Get(server.base() + "/dir/page.htm?a=1#frag"), "<title>Hi</title>");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            Expected("/dir/page.htm?a=1", "127.0.0.1:" + std::to_string(server.port())));
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// The target of a recorded request ("GET <target> HTTP/1.0").
std::string TargetOf(const std::string& request) {
  // Worked example: for "GET /a?b HTTP/1.0..." the spaces sit at 3 and 8, giving substr(4, 4) ==
  // "/a?b"; a request line with two spaces is assumed.
  std::size_t a = request.find(' ');
  std::size_t b = request.find(' ', a + 1);
  return request.substr(a + 1, b - a - 1);
}

// The value of a header line of a recorded request, or "" when absent.
std::string HeaderOf(const std::string& request, const std::string& name) {
  std::size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the leading CRLF, the colon and the space: for name "Host" that is 8 bytes past the
  // match, landing on the value.
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

TEST(ClientTest, TargetIsSentRawWithBackslashesAsSlashes) {
  TestServer server(
      [](const std::string&, int) { return Answer{testing::Reply("200 OK", "", "x")}; });
  Client client(FastLimits());
  // Backslashes in the path become slashes, yet the percent escape, the "/../" inside the query
  // and the angle brackets reach the server unchanged; the base URL with no path is sent as "/".
  client.Get(server.base() + "\\dir\\sub\\Page%20X.htm?q=a/../b&c=<d>");
  client.Get(server.base());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(TargetOf(requests[0]), "/dir/sub/Page%20X.htm?q=a/../b&c=<d>");
  EXPECT_EQ(TargetOf(requests[1]), "/");
}

TEST(ClientTest, UrlWithoutHostIsReadAgainstThePreviousRequest) {
  TestServer server(
      [](const std::string&, int) { return Answer{testing::Reply("200 OK", "", "x")}; });
  Client client(FastLimits());
  // With no earlier request there is nothing to resolve against, so this throws without a
  // connection and the server records three requests, not four.
  EXPECT_THROW(client.Get("/no/previous.htm"), Error);
  client.Get(server.base() + "/dir/a.htm");
  // Resolved against the directory of the previous URL, /dir/a.htm, giving /dir/b.htm; the leading
  // slash on the next call replaces the whole path instead.
  client.Get("b.htm");
  client.Get("/root.htm");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(TargetOf(requests[1]), "/dir/b.htm");
  EXPECT_EQ(TargetOf(requests[2]), "/root.htm");
}

TEST(ClientTest, KeepAliveOnlyWhenTheReplySaysSo) {
  struct Case {
    const char* name;
    std::string reply;
    // Connections the server accepts over the two fetches: 1 means the second fetch reused the
    // first fetch's socket.
    int connections;  // for two fetches
    bool server_closes = false;
  };
  const Case cases[] = {
      {"keep-alive", testing::Reply("200 OK", "Connection: keep-alive\r\n", "x"), 1},
      {"KEEP-ALIVE", testing::Reply("200 OK", "Connection: KEEP-ALIVE\r\n", "x"), 1},
      {"Proxy-Connection", testing::Reply("200 OK", "Proxy-Connection: Keep-Alive\r\n", "x"), 1},
      {"HTTP/1.1 reply with keep-alive",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", 1},
      {"no Connection header", testing::Reply("200 OK", "", "x"), 2},
      {"HTTP/1.1 reply without Connection", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 2},
      {"Connection: close", testing::Reply("200 OK", "Connection: close\r\n", "x"), 2},
      {"keep-alive but body ran to the close", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nx",
       2},
      {"identity coding framed by its Content-Length",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: identity\r\n"
       "Content-Length: 1\r\n\r\nx",
       1},
      {"keep-alive but bytes after the reply",
       testing::Reply("200 OK", "Connection: keep-alive\r\n", "x") + "junk", 2},
      {"keep-alive, then the server closes while idle",
       testing::Reply("200 OK", "Connection: keep-alive\r\n", "x"), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply without Content-Length ends its body only at the close, so the server must close
    // after it; otherwise the server keeps the socket open unless the case asks it to close while
    // idle.
    const bool to_close = c.server_closes || c.reply.find("Content-Length") == std::string::npos;
    TestServer server([&](const std::string&, int) { return Answer{c.reply, to_close}; });
    Client client(FastLimits());
    EXPECT_EQ(client.Get(server.base() + "/a"), "x");
    EXPECT_EQ(client.Get(server.base() + "/b"), "x");
    // Read together, the cases show that reuse needs a keep-alive token in Connection or
    // Proxy-Connection (any letter case), a body framed by Content-Length, and no stray bytes
    // after it.
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(ClientTest, KeptConnectionServesOnlyItsHostAndPort) {
  auto keep = [](const std::string&, int) {
    return Answer{testing::Reply("200 OK", "Connection: keep-alive\r\n", "x"), false};
  };
  TestServer a(keep), b(keep);
  Client client(FastLimits());
  client.Get(a.base() + "/1");
  client.Get(a.base() + "/2");
  // Going to the other server drops the kept connection to the first, so /4 opens a second
  // connection to it and /5, under the name localhost, a third: three for a, one for b.
  client.Get(b.base() + "/3");
  client.Get(a.base() + "/4");
  // Same address and port under another name is another host.
  client.Get("http://localhost:" + std::to_string(a.port()) + "/5");
  EXPECT_EQ(a.connections(), 3);
  EXPECT_EQ(b.connections(), 1);
}

TEST(ClientTest, KeptConnectionClosedByTheServerIsRetriedOnce) {
  // The server takes the second request on the kept connection and closes without
  // a reply, as a server does when its idle time-out strikes at that moment.
  std::atomic<int> served_on_first{0};
  TestServer server([&](const std::string&, int connection) {
    // The count is 0 for /1 and 1 for /2 on the first connection, so only the second request there
    // is swallowed. The client resends it on a second connection, hence two connections and three
    // recorded requests.
    if (connection == 1 && served_on_first++ == 1) return Answer{"", true};
    return Answer{testing::Reply("200 OK", "Connection: keep-alive\r\n", "ok"), false};
  });
  Client client(FastLimits());
  EXPECT_EQ(client.Get(server.base() + "/1"), "ok");
  EXPECT_EQ(client.Get(server.base() + "/2"), "ok");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 3u);

  // On a new connection the same silence is a failure, not a retry.
  TestServer mute([](const std::string&, int) { return Answer{"", true}; });
  // The same empty close on a fresh connection is thrown at once, with no second connection
  // opened.
  EXPECT_THROW(client.Get(mute.base() + "/"), Error);
  EXPECT_EQ(mute.connections(), 1);
}

// Serves /r/<n>: a 302 to /r/<n+1> while n < last, then 200 "end <n>".
TestServer::Handler RedirectChain(int last) {
  return [last](const std::string& request, int) {
    // substr(3) skips "/r/", so "/r/7" gives 7; every answer closes its connection.
    int n = std::stoi(TargetOf(request).substr(3));
    if (n < last) {
      return Answer{
          testing::Reply("302 Found", "Location: /r/" + std::to_string(n + 1) + "\r\n", "moved"),
          true};
    }
    return Answer{testing::Reply("200 OK", "", "end " + std::to_string(n)), true};
  };
}

TEST(ClientTest, FourteenRedirectsAreFollowed) {
  TestServer server(RedirectChain(14));
  Client client(FastLimits());
  EXPECT_EQ(client.Get(server.base() + "/r/0"), "end 14");
  // Fourteen 302 replies from /r/0 to /r/13, then the 200 from /r/14: fifteen requests in one
  // fetch.
  EXPECT_EQ(server.requests().size(), 15u);
}

TEST(ClientTest, FifteenthRedirectFailsTheFetch) {
  TestServer server(RedirectChain(1000));
  Client client(FastLimits());
  EXPECT_THROW(client.Get(server.base() + "/r/0"), Error);
  // /r/0 to /r/14 all get 302 replies; the client sends no sixteenth request and throws instead.
  EXPECT_EQ(server.requests().size(), 15u);
  // Each fetch counts from zero.
  EXPECT_EQ(client.Get(server.base() + "/r/990"), "end 1000");
}

TEST(ClientTest, BodySinkGetsOnlyTheFinalBodyPieceByPiece) {
  const std::string big(300 * 1024, 'b');
  TestServer server([&](const std::string& request, int) {
    if (TargetOf(request) == "/start") {
      // The redirect's own body must not reach the sink, so got ends up equal to big alone.
      return Answer{testing::Reply("302 Found", "Location: /end\r\n", "redirect body")};
    }
    return Answer{"HTTP/1.0 200 OK\r\n\r\n" + big};
  });
  Client client(FastLimits());
  std::string got;
  int pieces = 0;
  client.Get(server.base() + "/start", [&](std::string_view piece) {
    got.append(piece);
    ++pieces;
  });
  EXPECT_EQ(got, big);
  // More than one piece shows the 300 KiB body is streamed to the sink rather than handed over
  // whole.
  EXPECT_GT(pieces, 1);
}

TEST(ClientTest, LocationIsFollowedAndResolved) {
  TestServer server([](const std::string& request, int) {
    std::string t = TargetOf(request);
    // A Location on a 200 reply is still followed, and "b.htm" resolves against /dir/.
    if (t == "/dir/a.htm") return Answer{testing::Reply("200 OK", "Location: b.htm\r\n", "no")};
    if (t == "/dir/b.htm") return Answer{testing::Reply("301 Moved", "Location: /c?x\r\n", "")};
    if (t == "/c?x") {
      return Answer{"HTTP/1.0 303 See Other\r\nLocation: //127.0.0.1:" +
                    HeaderOf(request, "Host").substr(10) + "/d\\e\r\n\r\ndropped"};
    }
    return Answer{testing::Reply("200 OK", "", "final " + t)};
  });
  Client client(FastLimits());
  EXPECT_EQ(client.Get(server.base() + "/dir/a.htm"), "final /d/e");
  // /dir/a.htm, /dir/b.htm, /c?x and /d/e: four requests in one fetch.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(ClientTest, CookieFromARedirectGoesBackToItsHostOnly) {
  TestServer server([](const std::string& request, int) {
    if (TargetOf(request) == "/login") {
      return Answer{
          testing::Reply("302 Found", "Set-Cookie: sid=abc; path=/\r\nLocation: /home\r\n", "")};
    }
    return Answer{testing::Reply("200 OK", "Set-Cookie: lang=en\r\n", "x")};
  });
  Client client(FastLimits());
  const std::string port = std::to_string(server.port());
  client.Get(server.base() + "/login");
  client.Get("http://localhost:" + port + "/other");
  client.Get(server.base() + "/again");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(HeaderOf(requests[0], "Cookie"), "");
  EXPECT_EQ(requests[1], Expected("/home", "127.0.0.1:" + port, "sid=abc"));
  EXPECT_EQ(HeaderOf(requests[2], "Cookie"), "");
  // Both cookies have path "/" (lang gets it by default from /home), so they are ordered by when
  // they were stored: sid first.
  EXPECT_EQ(HeaderOf(requests[3], "Cookie"), "sid=abc; lang=en");
}

TEST(ClientTest, RepliesThatSucceed) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
  };
  // 204 and Content-Length 0 give empty bodies; chunked framing is undone; bare LF line ends are
  // accepted; a repeated but equal Content-Length is accepted; an interim 100 reply is skipped;
  // and a gzip body comes back undecoded.
  const Case cases[] = {
      {"204", "HTTP/1.0 204 No Content\r\n\r\n", ""},
      {"Content-Length 0", testing::Reply("200 OK", "", ""), ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       "abcd"},
      {"LF-only lines", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", "ok"},
      {"doubled Content-Length",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\nrest", "rest"},
      {"gzip body handed back as is",
       "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + std::string("\x1f\x8b\x08\0", 4),
       std::string("\x1f\x8b\x08\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&, int) { return Answer{c.reply}; });
    Client client(FastLimits());
    EXPECT_EQ(client.Get(server.base() + "/"), c.body);
  }
}

TEST(ClientTest, RepliesThatFailLeaveTheClientUsable) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"404", testing::Reply("404 Not Found", "", "gone")},
      {"304", "HTTP/1.0 304 Not Modified\r\n\r\n"},
      {"401 with Basic challenge",
       testing::Reply("401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\"\r\n", "")},
      {"407", testing::Reply("407 Proxy Authentication Required", "", "")},
      {"3xx without Location", testing::Reply("302 Found", "", "")},
      {"not HTTP", "<html><title>Hi</title></html>"},
      {"conflicting Content-Length",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
      {"header block over 64 KiB",
       "HTTP/1.0 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\nx"},
      {"body over the cap", "HTTP/1.0 200 OK\r\n\r\n" + std::string(2 * 1024 * 1024, 'b')},
      {"truncated body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"nothing at all", ""},
  };
  Limits limits = FastLimits();
  // A 1 MiB body cap, so the 2 MiB body case exceeds it.
  limits.max_body_bytes = 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string& request, int) {
      if (TargetOf(request) == "/fine") return Answer{testing::Reply("200 OK", "", "fine")};
      return Answer{c.reply};
    });
    Client client(limits);
    EXPECT_THROW(client.Get(server.base() + "/bad"), Error);
    // After each failure a fresh fetch on the same client must still succeed, so no failed reply
    // may leave the client stuck.
    EXPECT_EQ(client.Get(server.base() + "/fine"), "fine");
  }
}

TEST(ClientTest, HttpsFailsWithoutAConnection) {
  TestServer server([](const std::string&, int) {
    return Answer{testing::Reply("301 Moved", "Location: HTTPS://127.0.0.1/secure\r\n", "")};
  });
  Client client(FastLimits());
  const std::string port = std::to_string(server.port());
  // https is refused in any letter case, before any connection is made.
  EXPECT_THROW(client.Get("https://127.0.0.1:" + port + "/"), Error);
  EXPECT_THROW(client.Get("hTTpS://127.0.0.1:" + port + "/"), Error);
  EXPECT_EQ(server.connections(), 0);
  // A redirect to https fails too, after the single plain request that produced it.
  EXPECT_THROW(client.Get(server.base() + "/"), Error);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ClientTest, OtherSchemesAndUnreachableServersFail) {
  Client client(FastLimits());
  EXPECT_THROW(client.Get("ftp://127.0.0.1/"), Error);
  // A port nobody listens on: take a free one and release it.
  std::string closed_port;
  {
    // Destroying the server frees the port it had bound, so the connect below finds nobody
    // listening there.
    TestServer gone([](const std::string&, int) { return Answer{}; });
    closed_port = std::to_string(gone.port());
  }
  EXPECT_THROW(client.Get("http://127.0.0.1:" + closed_port + "/"), Error);
}

TEST(ClientTest, SilentServerAndStalledBodyTimeOut) {
  struct Case {
    const char* name;
    std::string sent_before_silence;
  };
  const Case cases[] = {
      {"no reply at all", ""},
      {"headers only", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"half a body", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n<title>half"},
      {"half a header", "HTTP/1.0 200 OK\r\nContent-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&, int) {
      return Answer{c.sent_before_silence, false, true};
    });
    Limits limits = FastLimits();
    limits.read_timeout = std::chrono::milliseconds(300);  // the server stays silent for 10 s
    Client client(limits);
    try {
      client.Get(server.base() + "/");
      ADD_FAILURE() << "no time-out";
    } catch (const Error& e) {
      // The message must name the read time-out whether the silence starts before the status line,
      // inside the headers or inside the body.
      EXPECT_STREQ(e.what(), "read timed out");
    }
  }
}

TEST(ClientTest, FetchTimeOutBoundsADrippingServer) {
  // One byte every 30 ms (3 s in all) never trips the read time-out; the fetch
  // time-out ends it.
  Limits limits = FastLimits();
  // The body takes 100 × 30 ms = 3 s, far beyond this 500 ms bound, while each single 30 ms gap
  // stays far below the read time-out.
  limits.fetch_timeout = std::chrono::milliseconds(500);
  TestServer server([](const std::string&, int) {
    Answer a{testing::Reply("200 OK", "", std::string(100, 'x'))};
    a.drip_ms = 30;
    return a;
  });
  Client client(limits);
  try {
    client.Get(server.base() + "/");
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "fetch timed out");
  }
}

TEST(ClientTest, ConnectTimesOutWhenTheServerTakesNoConnection) {
  // A listener whose accept queue is full drops further connection attempts.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 plus the four non-blocking connects below fill the accept queue; nothing ever
  // accepts.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  Limits limits = FastLimits();
  // The client gets 300 ms for a connect the listener never completes.
  limits.connect_timeout = std::chrono::milliseconds(300);
  Client client(limits);
  try {
    client.Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "connect timed out");
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(ClientTest, AbortEndsAFetchInFlightAndLastsUntilCleared) {
  Limits limits = FastLimits();
  limits.read_timeout = std::chrono::milliseconds(20'000);
  limits.fetch_timeout = std::chrono::milliseconds(20'000);
  TestServer server([](const std::string& request, int) {
    if (TargetOf(request) == "/slow") return Answer{"", false, true};
    return Answer{testing::Reply("200 OK", "", "ok")};
  });
  Client client(limits);
  std::thread aborter([&] {
    // Wait (bounded) until the request has reached the server, then abort.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client.Abort();
  });
  try {
    client.Get(server.base() + "/slow");
    ADD_FAILURE() << "not aborted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "fetch aborted");
  }
  aborter.join();
  // The abort outlives the fetch: this Get throws without opening a connection, so the count stays
  // at 1 until ClearAbort.
  EXPECT_THROW(client.Get(server.base() + "/fast"), Error);
  EXPECT_EQ(server.connections(), 1);
  client.ClearAbort();
  EXPECT_EQ(client.Get(server.base() + "/fast"), "ok");
}

}  // namespace
}  // namespace http

namespace http {
namespace {

TEST(ClientTest, TenClientsOnTenThreads) {
  // Names go through the lookup helper thread; the server keeps connections alive.
  TestServer server([](const std::string& request, int) {
    // The body echoes the target, so each thread can tell its own reply from another thread's.
    TestServer::Answer a{testing::Reply("200 OK", "Connection: keep-alive\r\n",
                                        "<title>" + TargetOf(request) + "</title>")};
    a.close = false;
    return a;
  });
  const std::string base = "http://localhost:" + std::to_string(server.port());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    // Each thread owns its own client and runs twenty fetches one after another.
    threads.emplace_back([&, t] {
      Client client(FastLimits());
      for (int i = 0; i < 20; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/p" + std::to_string(i);
        try {
          if (client.Get(base + target) != "<title>" + target + "</title>") ++wrong;
        } catch (const Error&) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.requests().size(), 200u);
  // 10 × 20 = 200 requests, and each client keeps one connection for all twenty of its fetches,
  // hence ten connections.
  EXPECT_EQ(server.connections(), 10);
}

}  // namespace
}  // namespace http
