/*
 * Implements the single-connection fetcher. Get loops over requests and redirects; Exchange builds
 * each request with the jar's cookies, reuses the socket or opens one through Connect (a connector
 * callback, or Resolve and a non-blocking connect), sends it and feeds received bytes to a
 * ReplyReader. Every blocking step goes through Wait, which polls the socket together with an
 * eventfd that Abort writes. Each step is bounded by its own timeout and by the whole-fetch
 * deadline set when Get starts.
 */
#include "http/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/ascii.h"
#include "http/cookie_jar.h"
#include "http/reply_reader.h"
#include "http/request.h"
#include "http/url.h"

namespace http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A kept connection failed before any byte of the reply: the server had closed it.
class StaleConnection : public Error {
 public:
  using Error::Error;
};

// Wall-clock seconds since the Unix epoch, the time base given to the cookie jar.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The result of a name lookup, shared with the helper thread that runs it so that
// a lookup that outlives its deadline can be left behind safely.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  // done, rc and result are written under mu together; the waiting fetch reads rc and result only
  // after it sees done.
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // The last owner frees the list, whether that is the fetch or a helper thread that finishes
  // after the fetch gave up.
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// Keeps only IPv4 and IPv6 entries, pushing each length to `lengths` at the same index, so the
// addrinfo list can be freed before connecting.
std::vector<sockaddr_storage> CopyAddresses(const addrinfo* ai, std::vector<socklen_t>& lengths) {
  std::vector<sockaddr_storage> out;
  for (; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    out.push_back(ss);
    lengths.push_back(ai->ai_addrlen);
  }
  return out;
}

}  // namespace

struct Client::Impl {
  explicit Impl(const Limits& l) : limits(l), jar(l) {
    abort_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (abort_fd < 0) throw Error(ErrnoText("eventfd", errno));
  }
  ~Impl() {
    Close();
    if (abort_fd >= 0) ::close(abort_fd);
  }

  Limits limits;
  Client::Connector connector;  // empty: name lookup and TCP connect
  CookieJar jar;
  int abort_fd = -1;
  // The flag is checked between steps; abort_fd wakes a poll already in progress.
  std::atomic<bool> aborted{false};
  int sock = -1;
  std::string conn_host;  // lower case
  std::uint16_t conn_port = 0;
  std::optional<Url> previous;  // the last request sent, for URLs without a host
  // Set at the start of each Get; every step's deadline is clamped to it.
  SteadyClock::time_point fetch_deadline;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  void Close() {
    if (sock >= 0) ::close(sock);
    sock = -1;
  }

  void CheckAbort() const {
    if (aborted.load(std::memory_order_acquire)) throw Error("fetch aborted");
  }

  // For example, a 10 s step timeout with 3 s left of the fetch gives the fetch's own end, so Wait
  // reports "fetch timed out".
  SteadyClock::time_point Deadline(std::chrono::milliseconds timeout) const {
    return std::min(SteadyClock::now() + timeout, fetch_deadline);
  }

  // Waits until `fd` is ready for `events`, the abort event fires, or `deadline`.
  void Wait(int fd, short events, SteadyClock::time_point deadline, const char* timeout_text) {
    while (true) {
      CheckAbort();
      auto now = SteadyClock::now();
      if (now >= deadline) {
        throw Error(deadline >= fetch_deadline ? "fetch timed out" : timeout_text);
      }
      // Rounded up so that a sub-millisecond remainder never becomes a zero poll timeout and a
      // busy loop; capped at INT_MAX for poll.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd p[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
      int rc = ::poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw Error(ErrnoText("poll", errno));
      }
      // Checked before socket readiness, so an abort wins even when data is ready. The event is
      // not drained here, so it keeps firing until ClearAbort.
      if (p[1].revents != 0) throw Error("fetch aborted");
      // A zero rc is a poll timeout; the loop rechecks the deadline.
      if (rc > 0 && p[0].revents != 0) return;
    }
  }

  std::vector<sockaddr_storage> Resolve(const Url& url, std::vector<socklen_t>& lengths) {
    const std::string host = url.LookupHost();
    const std::string port = std::to_string(url.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A numeric host and port resolve at once without blocking; only names reach the helper
    // thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      auto out = CopyAddresses(res, lengths);
      freeaddrinfo(res);
      return out;
    }
    // A name: look it up on a helper thread so that a slow resolver cannot hold
    // the fetch past its deadline or an abort.
    auto lookup = std::make_shared<Lookup>();
    try {
      // The thread holds its own reference to lookup and copies of host and port, so it may
      // outlive this call.
      std::thread([lookup, host, port] {
        addrinfo h{};
        h.ai_family = AF_UNSPEC;
        h.ai_socktype = SOCK_STREAM;
        h.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        addrinfo* r = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &h, &r);
        std::lock_guard<std::mutex> lock(lookup->mu);
        lookup->rc = rc;
        lookup->result = rc == 0 ? r : nullptr;
        lookup->done = true;
        lookup->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      throw Error(std::string("name lookup: ") + e.what());
    }
    const auto deadline = Deadline(limits.lookup_timeout);
    std::unique_lock<std::mutex> lock(lookup->mu);
    while (!lookup->done) {
      CheckAbort();
      auto now = SteadyClock::now();
      if (now >= deadline) {
        throw Error(deadline >= fetch_deadline ? "fetch timed out" : "name lookup timed out");
      }
      // Short slices so that an abort is seen promptly.
      lookup->cv.wait_for(
          lock, std::min<SteadyClock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
    if (lookup->rc != 0) {
      throw Error("name lookup of " + host + " failed: " + gai_strerror(lookup->rc));
    }
    auto out = CopyAddresses(lookup->result, lengths);
    // Non-IP families are dropped, so a successful lookup can still leave no address.
    if (out.empty()) throw Error("name lookup of " + host + " gave no address");
    return out;
  }

  void Connect(const Url& url) {
    // Any previous socket is closed first, so at most one is ever open.
    Close();
    if (connector) {
      CheckAbort();
      int fd = connector(url.host, url.port);
      if (fd < 0) throw Error("connect failed");
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      sock = fd;
      conn_host = ascii::ToLower(url.host);
      conn_port = url.port;
      return;
    }
    std::vector<socklen_t> lengths;
    auto addrs = Resolve(url, lengths);
    // One deadline covers all the addresses, so a slow first address uses up time meant for the
    // rest.
    const auto deadline = Deadline(limits.connect_timeout);
    std::string last_error = "connect failed";
    // Tries the addresses in lookup order; a failing one moves on to the next, and the last error
    // is the one thrown.
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      CheckAbort();
      int fd = ::socket(addrs[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last_error = ErrnoText("socket", errno);
        continue;
      }
      int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addrs[i]), lengths[i]);
      if (rc < 0 && errno != EINPROGRESS) {
        last_error = ErrnoText("connect", errno);
        ::close(fd);
        continue;
      }
      if (rc < 0) {
        try {
          // A timeout or abort here fails the whole connect, not just this address.
          Wait(fd, POLLOUT, deadline, "connect timed out");
        } catch (...) {
          ::close(fd);
          throw;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Once the socket is writable, SO_ERROR holds the outcome of the non-blocking connect.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err != 0) {
          last_error = ErrnoText("connect", err);
          ::close(fd);
          continue;
        }
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sock = fd;
      conn_host = ascii::ToLower(url.host);
      conn_port = url.port;
      return;
    }
    throw Error(last_error);
  }

  // True when the open connection can carry a request to `url`: same host and
  // port, and the server has neither closed it nor sent anything unasked.
  bool Reusable(const Url& url) {
    if (sock < 0) return false;
    if (conn_port != url.port || conn_host != ascii::ToLower(url.host)) return false;
    pollfd p{sock, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    // With a zero timeout, any event (data, hangup, error) means the server closed the connection
    // or sent unasked bytes. Only rc 0 counts, so a poll error also gives false.
    return rc == 0;
  }

  void Send(const std::string& bytes, bool reused) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL makes a send to a closed peer give EPIPE instead of raising SIGPIPE.
      ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Wait(sock, POLLOUT, Deadline(limits.read_timeout), "send timed out");
        continue;
      }
      // A zero return with bytes still left is treated as a closed peer.
      int err = n < 0 ? errno : EPIPE;
      // Stale only when nothing of the request went out on a reused connection; after a partial
      // send the retry would duplicate bytes.
      if (reused && sent == 0 && (err == EPIPE || err == ECONNRESET)) {
        throw StaleConnection("kept connection was closed");
      }
      throw Error(ErrnoText("send", err));
    }
  }

  Reply Read(bool reused, const Client::BodySink* sink) {
    ReplyReader reader(limits.max_header_bytes, limits.max_body_bytes);
    if (sink != nullptr) reader.SetBodySink(*sink);
    bool leftover = false;
    while (!reader.done()) {
      Wait(sock, POLLIN, Deadline(limits.read_timeout), "read timed out");
      ssize_t n = ::recv(sock, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        // EAGAIN after a ready poll just loops back to Wait.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (reused && !reader.started() && errno == ECONNRESET) {
          throw StaleConnection("kept connection was reset");
        }
        throw Error(ErrnoText("recv", errno));
      }
      // Before any reply byte on a reused connection this counts as stale. Otherwise FeedEnd tells
      // the reader the stream ended, which matters to a body framed by the close.
      if (n == 0) {
        if (reused && !reader.started()) throw StaleConnection("kept connection was closed");
        reader.FeedEnd();
        break;
      }
      std::string_view data(buffer.data(), static_cast<std::size_t>(n));
      std::size_t used = reader.Feed(data);
      // The reply ended partway through this read; the extra bytes would be taken as the next
      // reply, so the connection is not kept.
      if (used < data.size()) leftover = true;
    }
    const bool keep = reader.reply().KeepAlive() && !reader.body_ran_to_close() &&
                      !reader.ambiguous_framing() && !leftover;
    if (!keep) Close();
    return std::move(reader.reply());
  }

  // One request and its reply, on the kept connection when it fits.
  Reply Exchange(const Url& url, const Client::BodySink* sink) {
    // Built once, so the retry sends the same bytes and the same cookies.
    const std::string request = BuildRequest(url, jar.HeaderFor(url, UnixNow()));
    bool reused = Reusable(url);
    try {
      if (!reused) Connect(url);
      try {
        Send(request, reused);
        return Read(reused, sink);
      } catch (const StaleConnection&) {
        // Thrown before any byte of the reply, so the sink has seen nothing yet.
        Connect(url);
        // Passes false, so a second failure is a plain Error and there is no further retry.
        Send(request, false);
        return Read(false, sink);
      }
    } catch (...) {
      // Any failure leaves no socket open, so the next request starts afresh.
      Close();
      throw;
    }
  }

  std::string Get(const std::string& url_text, const Client::BodySink* sink) {
    CheckAbort();
    fetch_deadline = SteadyClock::now() + limits.fetch_timeout;
    // A relative URL resolves against the last request sent, even when that was in an earlier
    // fetch.
    Url url = ResolveUrl(url_text, previous ? &*previous : nullptr);
    for (int count = 1;; ++count) {
      // Updated before sending, so a request that fails still becomes the base for the next
      // relative URL.
      previous = url;
      Reply reply = Exchange(url, sink);
      // Cookies from every reply, redirects included, are stored before following on.
      jar.StoreFromReply(url, reply, UnixNow());
      if (reply.IsRedirect()) {
        // A fetch that runs out of requests never reached a page: it fails, so that
        // nothing is stored for it.
        if (count >= limits.max_requests) {
          throw Error("too many redirects (" + std::to_string(count) + " requests)");
        }
        const std::string* location = reply.Find("location");
        if (location == nullptr || location->empty()) throw Error("redirect without a Location");
        // Resolved against the current URL; a new host or port makes Exchange open a new
        // connection.
        url = ResolveUrl(*location, &url);
        continue;
      }
      if (reply.status >= 200 && reply.status <= 299) return std::move(reply.body);
      throw Error("HTTP status " + std::to_string(reply.status));
    }
  }
};

Client::Client() : Client(Limits{}) {}
Client::Client(const Limits& limits) : impl_(std::make_unique<Impl>(limits)) {}
// Delegates first so that the eventfd exists before the connector is installed.
Client::Client(const Limits& limits, Connector connector) : Client(limits) {
  impl_->connector = std::move(connector);
}
Client::~Client() = default;

std::string Client::Get(const std::string& url) { return impl_->Get(url, nullptr); }

void Client::Get(const std::string& url, const BodySink& sink) { impl_->Get(url, &sink); }

void Client::Abort() {
  // The flag is stored before the event is written, so a fetch that is woken by the event and one
  // that checks between steps both see the abort.
  impl_->aborted.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->abort_fd, &one, sizeof one);
}

void Client::ClearAbort() {
  impl_->aborted.store(false, std::memory_order_release);
  std::uint64_t value = 0;
  // Reading a non-blocking eventfd drains its counter to zero; on an already empty counter the
  // read fails with EAGAIN, which is ignored.
  [[maybe_unused]] ssize_t n = ::read(impl_->abort_fd, &value, sizeof value);
}

}  // namespace http
