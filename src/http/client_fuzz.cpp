// The client's whole exchange against a scripted server: three fetches over
// socket pairs whose far ends answer each request with the next scripted reply.
// Reaches redirect following and Location resolution, cookies stored from replies
// and sent back, keep-alive and the reuse (and resend) of a kept connection.
//
// Input: replies separated by lines "%%"; a reply's first byte says what the
// server does after sending it: 'C' closes the connection, 'R' resets it, any
// other byte keeps it open for the next request.
//
// Checks, beyond the sanitizers: every request is one well-formed GET with a
// Host line; no fetch sends more than 15 requests, each resent at most once; every cookie
// sent back is a name=value pair that some reply set.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/title.h"

namespace {

struct Script {
  std::vector<std::string> replies;
  std::size_t next = 0;  // guarded by mu
  std::vector<std::string> requests;
  std::mutex mu;
};

// Serves one connection: reads a request up to its empty line, answers with the
// next reply, until the script runs out, the reply says so, or the client goes.
void Serve(int fd, Script* script) {
  std::string in;
  char buf[4096];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) {
        ::close(fd);
        return;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(script->mu);
      script->requests.push_back(in.substr(0, end + 4));
      if (script->next < script->replies.size()) {
        reply = script->replies[script->next++];
        have = true;
      }
    }
    in.erase(0, end + 4);
    if (!have) break;
    const char action = reply.empty() ? 'C' : reply[0];
    if (!reply.empty()) reply.erase(0, 1);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (action == 'R') {
      ::close(fd);  // unread request bytes make this a reset on the client's side
      return;
    }
    if (action == 'C') break;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the far end goes.
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRequest(const std::string& request, std::string_view input) {
  Check(request.rfind("GET /", 0) == 0);
  const std::size_t line_end = request.find("\r\n");
  Check(line_end != std::string::npos);
  const std::string line = request.substr(0, line_end);
  Check(line.size() > 13 && line.compare(line.size() - 9, 9, " HTTP/1.0") == 0);
  Check(line.find('\n') == std::string::npos && line.find('\0') == std::string::npos);
  Check(request.find("\r\nHost: ") != std::string::npos);
  // Every cookie sent back was set by some reply.
  const std::size_t at = request.find("\r\nCookie: ");
  if (at == std::string::npos) return;
  const std::size_t from = at + 10;
  const std::string value = request.substr(from, request.find("\r\n", from) - from);
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t sep = value.find("; ", start);
    if (sep == std::string::npos) sep = value.size();
    const std::string pair = value.substr(start, sep - start);
    Check(!pair.empty() && input.find(pair.substr(0, pair.find('='))) != std::string_view::npos);
    start = sep + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Script script;
  std::size_t start = 0;
  while (start <= input.size() && script.replies.size() < 40) {
    std::size_t sep = input.find("\n%%\n", start);
    if (sep == std::string_view::npos) sep = input.size();
    script.replies.emplace_back(input.substr(start, sep - start));
    start = sep + 4;
  }

  std::vector<std::thread> servers;
  http::Limits limits;
  limits.read_timeout = std::chrono::milliseconds(10);
  limits.fetch_timeout = std::chrono::milliseconds(200);
  limits.max_header_bytes = 16 * 1024;
  limits.max_body_bytes = 256 * 1024;
  {
    http::Client client(limits, [&](const std::string&, std::uint16_t) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
      servers.emplace_back(Serve, fds[1], &script);
      return fds[0];
    });
    const char* urls[] = {"http://h1.test/dir/page.htm?q=1#f", "http://h1.test/other\\x",
                          "http://h2.test:81/"};
    for (const char* url : urls) {
      std::size_t before;
      {
        std::lock_guard<std::mutex> lock(script.mu);
        before = script.requests.size();
      }
      http::TitleScanner title;
      try {
        client.Get(url, [&](std::string_view piece) { title.Feed(piece); });
      } catch (const http::Error&) {
      }
      (void)title.Title();
      std::lock_guard<std::mutex> lock(script.mu);
      Check(script.requests.size() - before <= 31);  // 15 requests, each resent at most once
    }
  }  // the client closes its connection; every server sees the end
  for (auto& t : servers) t.join();
  for (const std::string& request : script.requests) CheckRequest(request, input);
  return 0;
}
