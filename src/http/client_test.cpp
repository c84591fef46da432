#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/test_server.h"

namespace http {
namespace {

using testing::TestServer;
using Answer = TestServer::Answer;

Limits FastLimits() {
  Limits l;
  l.lookup_timeout = std::chrono::milliseconds(1000);
  l.connect_timeout = std::chrono::milliseconds(1000);
  l.read_timeout = std::chrono::milliseconds(300);
  l.fetch_timeout = std::chrono::milliseconds(5000);
  return l;
}

std::string Expected(const std::string& target, const std::string& host,
                     const std::string& cookie = "") {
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
  EXPECT_EQ(client.Get(server.base() + "/dir/page.htm?a=1#frag"), "<title>Hi</title>");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            Expected("/dir/page.htm?a=1", "127.0.0.1:" + std::to_string(server.port())));
}

}  // namespace
}  // namespace http
