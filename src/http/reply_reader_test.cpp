/*
 * Table-driven tests of ReplyReader. Every case goes through ReadAll, which feeds its bytes whole
 * or in fixed-size pieces and then, if asked, the close. Accepted cases must end done with the
 * expected status, kept body and count of bytes taken, for every piece size. Rejected cases must
 * throw http::Error whether fed whole or byte by byte. A third table builds complete replies with
 * an empty body and checks Reply::KeepAlive and Reply::IsRedirect on their headers.
 */
#include "http/reply_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "http/error.h"

namespace http {
namespace {

// The caps are small so that cases can cross them: 2000 header bytes exceed 1024.
constexpr std::size_t kHeaderCap = 1024;
// 4097 exceeds this cap, either as a Content-Length or as the chunk size 0x1001, and so do 5000
// bytes read to the close.
constexpr std::size_t kBodyCap = 4096;

// Reads `bytes` fed in pieces of `step` bytes (0: all at once), then the close when
// `close` is set. Returns the reader; `used` is the count of bytes taken.
ReplyReader ReadAll(const std::string& bytes, std::size_t step, bool close, std::size_t& used) {
  ReplyReader r(kHeaderCap, kBodyCap);
  used = 0;
  // A step one past the input size makes the first substr take everything, so the loop runs once
  // (or not at all for empty input).
  if (step == 0) step = bytes.size() + 1;
  // The loop stops once the reader is done, so bytes after the reply are never fed; a piece the
  // reader only partly took adds just its taken prefix to `used`.
  for (std::size_t i = 0; i < bytes.size() && !r.done(); i += step) {
    std::string_view piece = std::string_view(bytes).substr(i, step);
    // An http::Error from Feed propagates out of ReadAll uncaught, which the Rejected test relies
    // on.
    used += r.Feed(piece);
  }
  // When `close` is false and the reply is unfinished, the reader comes back not done; Accepted
  // asserts done() to catch that.
  if (close && !r.done()) r.FeedEnd();
  return r;
}

TEST(ReplyReaderTest, Accepted) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close;  // the server closes after the bytes
    int status;
    std::string body;
    // Zero means the whole input was taken; a cut-off count is spelled as the length of the prefix
    // that ends the reply.
    std::size_t used;  // bytes taken; less than the input when bytes follow the reply
  };
  // An HTTP/1.0 status line with a reason phrase, shared by most cases.
  const std::string ok = "HTTP/1.0 200 OK\r\n";
  const Case cases[] = {
      {"content length", ok + "Content-Length: 5\r\n\r\nhello", false, 200, "hello", 0},
      {"LF-only lines, no reason", "HTTP/1.1 200\nContent-Length: 2\n\nhi", false, 200, "hi", 0},
      {"doubled identical Content-Length", ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       false, 200, "abc", 0},
      {"Content-Length list of one value", ok + "Content-Length: 3, 3\r\n\r\nabc", false, 200,
       "abc", 0},
      {"chunked with extension and trailer",
       ok +
           "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
       false, 200, "abc0123456789", 0},
      {"chunked, LF-only", ok + "Transfer-Encoding: Chunked\n\n2\nhi\n0\n\n", false, 200, "hi", 0},
      {"chunked wins over Content-Length",
       ok + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", false,
       200, "x", 0},
      {"identity with Content-Length is read by the length",
       ok + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabcNEXT", false, 200, "abc",
       (ok + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc").size()},
      {"another coding with Content-Length is read by the length too",
       ok + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxyz", false, 200, "xy",
       (ok + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxy").size()},
      {"identity without Content-Length runs to the close",
       ok + "Transfer-Encoding: identity\r\n\r\nto the end", true, 200, "to the end", 0},
      {"chunked ended by close after last chunk",
       ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n", true, 200, "x", 0},
      {"body to the close", ok + "Server: x\r\n\r\nall of it", true, 200, "all of it", 0},
      {"204 has no body; bytes after it are left",
       "HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\nXXXXX", false, 204, "",
       std::string("HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\n").size()},
      {"content length 0", ok + "Content-Length: 0\r\n\r\n", false, 200, "", 0},
      {"100 interims passed over",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\n" + ok +
           "Content-Length: 1\r\n\r\n!",
       false, 200, "!", 0},
      {"blank lines before the status line", "\r\n\n" + ok + "Content-Length: 1\r\n\r\n!", false,
       200, "!", 0},
      {"folded header and junk line",
       ok + "X-Long: a\r\n  b\r\nnot a header\r\nContent-Length: 1\r\n\r\n!", false, 200, "!", 0},
      {"bytes after the reply are left", ok + "Content-Length: 1\r\n\r\n!EXTRA", false, 200, "!",
       std::string(ok + "Content-Length: 1\r\n\r\n!").size()},
      {"redirect body dropped",
       "HTTP/1.0 302 Found\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nabc", false, 302, "", 0},
      {"200 with Location body dropped", ok + "Location: /x\r\nContent-Length: 3\r\n\r\nabc", false,
       200, "", 0},
      {"304 has no body", "HTTP/1.0 304 Not Modified\r\n\r\n", false, 304, "", 0},
      {"8-bit and zero bytes kept", ok + "Content-Length: 3\r\n\r\n" + std::string("\0\xff\x80", 3),
       false, 200, std::string("\0\xff\x80", 3), 0},
  };
  // Each case runs three times. Step 0 feeds everything at once, step 1 feeds one byte per Feed
  // (so every CR LF pair and every line is split), and step 7 is a middle size.
  for (const Case& c : cases) {
    for (std::size_t step : {0, 1, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      std::size_t used = 0;
      ReplyReader r = ReadAll(c.bytes, step, c.close, used);
      ASSERT_TRUE(r.done());
      EXPECT_EQ(r.reply().status, c.status);
      EXPECT_EQ(r.reply().body, c.body);
      // For "bytes after the reply are left", the expected count stops after "!", so "EXTRA" must
      // not be taken even when it arrives in the same piece.
      EXPECT_EQ(used, c.used ? c.used : c.bytes.size());
    }
  }
}

// Cases with `close` set reach FeedEnd, which must throw because the reply is incomplete; the
// others must throw from Feed itself.
TEST(ReplyReaderTest, Rejected) {
  const std::string ok = "HTTP/1.0 200 OK\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
  };
  const Case cases[] = {
      {"no status line", "<html>hello</html>\r\n\r\n", false},
      {"bad version", "HTTP/x 200 OK\r\n\r\n", false},
      {"no status code", "HTTP/1.0 OK\r\n\r\n", false},
      {"four-digit status", "HTTP/1.0 2000 OK\r\n\r\n", false},
      {"conflicting Content-Length", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       false},
      {"Content-Length list with two values", ok + "Content-Length: 3, 4\r\n\r\nabcd", false},
      {"negative Content-Length", ok + "Content-Length: -1\r\n\r\n", false},
      {"Content-Length overflows", ok + "Content-Length: 99999999999999999999999\r\n\r\n", false},
      {"Content-Length over the body cap", ok + "Content-Length: 4097\r\n\r\n", false},
      {"chunk size overflows", ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000001\r\n",
       false},
      {"chunk size over the body cap", ok + "Transfer-Encoding: chunked\r\n\r\n1001\r\n", false},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"chunk data without its line end",
       ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n", false},
      {"header block over the cap", ok + "X: " + std::string(2000, 'a') + "\r\n\r\n", false},
      {"header block over the cap without line end", ok + std::string(2000, 'a'), false},
      {"endless interims over the cap",
       [] {
         // Each interim reply is 25 bytes, so 100 of them make 2500 bytes. Expecting a throw means
         // the header count must keep growing across interims rather than restart at 1024 each
         // time.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }(),
       false},
      {"body to close over the cap", ok + "\r\n" + std::string(5000, 'b'), false},
      {"closed in the headers", ok + "Content-Le", true},
      {"closed before the Content-Length body ended", ok + "Content-Length: 9\r\n\r\nabc", true},
      {"closed inside a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true},
      {"closed before any byte", "", true},
  };
  for (const Case& c : cases) {
    // Only the whole and the byte-by-byte splits are run here.
    for (std::size_t step : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      std::size_t used = 0;
      // The returned reader is discarded; only the exception matters.
      EXPECT_THROW(ReadAll(c.bytes, step, c.close, used), Error);
    }
  }
}

// Each reply is built with an HTTP/1.1 status line and the reason "X", then the case's headers,
// then "Content-Length: 0".
TEST(ReplyReaderTest, KeepAliveAndRedirect) {
  struct Case {
    const char* name;
    std::string headers;
    int status;
    bool keep_alive;
    bool redirect;
  };
  const Case cases[] = {
      {"keep-alive", "Connection: keep-alive\r\n", 200, true, false},
      {"KEEP-ALIVE", "Connection: KEEP-ALIVE\r\n", 200, true, false},
      {"Proxy-Connection", "proxy-connection: Keep-Alive\r\n", 200, true, false},
      {"in a token list", "Connection: Keep-Alive, TE\r\n", 200, true, false},
      {"close wins", "Connection: keep-alive\r\nConnection: close\r\n", 200, false, false},
      {"none (HTTP/1.1 default is not used)", "", 200, false, false},
      {"other value", "Connection: upgrade\r\n", 200, false, false},
      {"302", "Location: /x\r\n", 302, false, true},
      {"3xx without Location", "", 307, false, true},
      {"304 is not", "", 304, false, false},
      {"404 with Location is", "Location: /x\r\n", 404, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t used = 0;
    // The zero Content-Length completes the reply without a close. The HTTP/1.1 version shows, in
    // the "none" case, that the version alone does not make KeepAlive true.
    ReplyReader r = ReadAll(
        "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.headers + "Content-Length: 0\r\n\r\n",
        0, false, used);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.reply().KeepAlive(), c.keep_alive);
    EXPECT_EQ(r.reply().IsRedirect(), c.redirect);
  }
}

}  // namespace
}  // namespace http
