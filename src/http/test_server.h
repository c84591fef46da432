// A scripted HTTP server on 127.0.0.1 for the client's tests and benchmark.
//
// It accepts connections on an ephemeral port, one thread per connection, reads
// each request up to its empty line, records the exact bytes, and sends what the
// handler answers. Every wait is bounded, and the destructor stops and joins all
// threads. Thread rules: the handler runs on connection threads (make it
// thread-safe when several connections may be open); the accessors lock.
#ifndef HTTP_TEST_SERVER_H_
#define HTTP_TEST_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace http::testing {

class TestServer {
 public:
  struct Answer {
    std::string bytes;  // sent as they are
    bool close = true;  // close the connection after sending
    bool hang = false;  // after sending, keep the connection open and silent
    int drip_ms = 0;    // send one byte at a time, this far apart
    // After sending, hands the connection over: gets the socket and returns true to
    // end it with a reset instead of an orderly close. The destructor waits for it,
    // so it must return in bounded time.
    std::function<bool(int fd)> take_over = nullptr;
  };
  // request: the bytes up to and including the empty line; connection: 1 for the
  // first accepted connection, 2 for the second, ...
  using Handler = std::function<Answer(const std::string& request, int connection)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
      throw std::runtime_error("test server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Waits for `fd` to be readable; false on stop or after `ms`.
  bool WaitReadable(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int rc = ::poll(p, 2, ms);
    return rc > 0 && p[1].revents == 0 && p[0].revents != 0;
  }

  bool Stopping() {
    pollfd p{stop_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  void AcceptLoop() {
    while (!Stopping()) {
      if (!WaitReadable(listen_fd_, 1'000)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int number = ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  void Serve(int fd, int number) {
    std::string pending;
    char buf[16384];
    while (true) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(fd, 10'000)) return Finish(fd);
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Finish(fd);
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::string request = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      Answer answer = handler_(request, number);
      std::size_t sent = 0;
      while (sent < answer.bytes.size()) {
        if (answer.drip_ms > 0 && sent > 0) {
          pollfd p{stop_fd_, POLLIN, 0};
          if (::poll(&p, 1, answer.drip_ms) != 0) return Finish(fd);
        }
        std::size_t len = answer.drip_ms > 0 ? 1 : answer.bytes.size() - sent;
        ssize_t n = ::send(fd, answer.bytes.data() + sent, len, MSG_NOSIGNAL);
        if (n <= 0) return Finish(fd);
        sent += static_cast<std::size_t>(n);
      }
      if (answer.take_over) {
        if (answer.take_over(fd)) {
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
          ::shutdown(fd, SHUT_WR);
        }
        return Finish(fd);
      }
      if (answer.hang) {
        // Silent until the client gives up (its close makes the socket readable).
        while (WaitReadable(fd, 10'000)) {
          if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        return Finish(fd);
      }
      if (answer.close) return Finish(fd);
    }
  }

  void Finish(int fd) { ::close(fd); }

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
};

// A whole reply with a Content-Length body and the given extra header lines
// (each ended by CR LF).
inline std::string Reply(const std::string& status, const std::string& headers,
                         const std::string& body) {
  return "HTTP/1.0 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A loopback port that nothing listens on: a connection to it is refused at once.
inline int RefusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace http::testing

#endif  // HTTP_TEST_SERVER_H_
