// A page server on 127.0.0.1 for whole-run tests, on top of the HTTP client tests'
// server (http::testing::TestServer): serves canned replies by request target,
// records the target of every request it receives, and can hold replies back; a
// target can also be given a script that writes whatever it likes (or nothing) to
// the connection. Every connection is closed after its reply; a target with neither
// reply nor script gets 404.
//
// Thread rules: the setters and accessors lock; replies and scripts run on the
// server's connection threads.
#ifndef E2E_PAGE_SERVER_H_
#define E2E_PAGE_SERVER_H_

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/test_server.h"

namespace e2e {

class PageServer {
 public:
  PageServer() = default;
  ~PageServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // server_, declared last, then stops and joins its threads.
  }

  // A script for a connection: gets the socket after the request has been read and
  // the server's stop flag; returns true to end the connection with a reset
  // instead of an orderly close.
  using Script = std::function<bool(int fd, const std::atomic<bool>& stop)>;

  int port() const { return server_.port(); }
  std::string base() const { return server_.base(); }

  // A page with the given <title>.
  void Page(const std::string& target, const std::string& title) {
    Reply(target, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>" + title +
                      "</title></head><body>x</body></html>");
  }
  // The whole reply (status line, header and body) for `target`.
  void Reply(const std::string& target, const std::string& raw) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[target] = raw;
  }
  void Scripted(const std::string& target, Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[target] = std::move(script);
  }

  // For scripts: sends all of `bytes`; false once the peer is gone or the server
  // stops.
  static bool SendAll(int fd, const std::string& bytes, const std::atomic<bool>& stop) {
    std::size_t sent = 0;
    while (sent < bytes.size() && !stop) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return sent == bytes.size();
  }
  // For scripts: waits until the peer closes, the server stops, or `limit` passed.
  static void WaitForPeer(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
      }
    }
  }

  // While held, replies wait until Release() (20 s at most); requests are still
  // recorded. Scripts are not held.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Number of requests received so far.
  std::size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_.size();
  }
  // Targets requested so far, in arrival order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  http::testing::TestServer::Answer Answer(const std::string& request) {
    std::string target;
    if (auto sp = request.find(' '); sp != std::string::npos) {
      auto sp2 = request.find(' ', sp + 1);
      if (sp2 != std::string::npos) target = request.substr(sp + 1, sp2 - sp - 1);
    }
    std::unique_lock<std::mutex> lock(mu_);
    targets_.push_back(target);
    if (auto it = scripts_.find(target); it != scripts_.end()) {
      http::testing::TestServer::Answer a;
      a.take_over = [this, script = it->second](int fd) { return script(fd, stop_); };
      return a;
    }
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_ || stop_; });
    auto it = replies_.find(target);
    return {it != replies_.end() ? it->second : "HTTP/1.0 404 Not Found\r\n\r\n"};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<bool> stop_{false};
  std::map<std::string, std::string> replies_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> targets_;
  // Last: its threads stop before the members above go.
  http::testing::TestServer server_{
      [this](const std::string& request, int) { return Answer(request); }};
};

}  // namespace e2e

#endif  // E2E_PAGE_SERVER_H_
