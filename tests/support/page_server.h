// A small HTTP server on 127.0.0.1 for whole-run tests: serves canned replies by
// request target, records every request line it receives, and can hold a reply
// back; a target can also be given a script that writes whatever it likes (or
// nothing) to the connection. One thread per connection; every connection is
// closed after its reply.
#ifndef E2E_PAGE_SERVER_H_
#define E2E_PAGE_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~PageServer() {
    stop_ = true;
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  // A script for a connection: gets the socket after the request has been read and
  // the server's stop flag; returns true to end the connection with a reset
  // instead of an orderly close.
  using Script = std::function<bool(int fd, const std::atomic<bool>& stop)>;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A page with the given <title>.
  void Page(const std::string& target, const std::string& title) {
    Reply(target, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>" +
                      title + "</title></head><body>x</body></html>");
  }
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

  // While held, replies wait until Release(); requests are still recorded.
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
    return requests_.size();
  }
  // Targets requested so far, in arrival order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string target;
    if (auto sp = in.find(' '); sp != std::string::npos) {
      auto sp2 = in.find(' ', sp + 1);
      if (sp2 != std::string::npos) target = in.substr(sp + 1, sp2 - sp - 1);
    }
    std::string reply = "HTTP/1.0 404 Not Found\r\n\r\n";
    Script script;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = scripts_.find(target); it != scripts_.end()) script = it->second;
    }
    if (script) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(target);
      }
      if (script(c, stop_)) {
        linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        ::shutdown(c, SHUT_WR);
      }
      ::close(c);
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      requests_.push_back(target);
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_ || stop_; });
      if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
    }
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::thread> workers_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> requests_;
};

}  // namespace e2e

#endif  // E2E_PAGE_SERVER_H_
