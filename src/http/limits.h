// Every time-out and size cap of the HTTP client, in one place.
//
// A Client takes a Limits at construction; the defaults below are what the tool
// runs with. Tests pass smaller values so that a silent server costs them a
// fraction of a second. Thread rules: a plain value, copied into each Client.
#ifndef HTTP_LIMITS_H_
#define HTTP_LIMITS_H_

#include <chrono>
#include <cstddef>

namespace http {

struct Limits {
  // Name lookup of one host (runs on a helper thread so that it can be abandoned).
  std::chrono::milliseconds lookup_timeout{15'000};
  // TCP connect, all addresses of the host together.
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest wait for the next byte of a reply, or for the socket to take more of
  // the request.
  std::chrono::milliseconds read_timeout{30'000};
  // Whole fetch, redirects included; a server that drips one byte just inside the
  // read time-out cannot hold a worker longer than this.
  std::chrono::milliseconds fetch_timeout{120'000};

  // Status line plus header lines of one reply (interim 1xx replies and chunked
  // trailers count towards it too).
  std::size_t max_header_bytes = 64 * 1024;
  // Body of one reply, kept or dropped.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Requests of one fetch: the first plus at most 14 followed redirects.
  int max_requests = 15;

  // Cookie jar: cookies kept in all, per domain, and the size of one cookie's
  // name plus value. The oldest cookie gives way when a count is reached.
  std::size_t max_cookies = 300;
  std::size_t max_cookies_per_domain = 50;
  std::size_t max_cookie_bytes = 4096;
};

}  // namespace http

#endif  // HTTP_LIMITS_H_
