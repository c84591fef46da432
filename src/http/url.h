// Page URLs as the client reads them: parsing, and resolving a reference (a
// Location, or a URL without scheme and host) against the URL of a request.
//
// The request target is kept raw: no percent-encoding and no removal of "." or
// ".." segments; every backslash is read as "/" and a fragment is dropped.
// Thread rules: plain functions over values.
#ifndef HTTP_URL_H_
#define HTTP_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

struct Url {
  std::string host;      // as written in the URL (brackets of an IPv6 literal kept)
  std::uint16_t port = 80;
  std::string target;    // path and query, starts with "/", never holds a fragment

  // The value of the Host header: host, plus ":port" when the port is not 80.
  std::string HostHeader() const;
  // The host as getaddrinfo wants it (IPv6 brackets removed).
  std::string LookupHost() const;
  // The path part of the target (before any "?").
  std::string_view Path() const;
};

// Reads `ref` as an http URL. A reference with a scheme must be "http://" (any
// letter case); "//host..." takes the http scheme; any other reference (an absolute
// or relative path, a query, an empty one) is resolved against `base`.
// Throws http::Error for https (any letter case), any other scheme, a missing or
// bad host or port, and for a relative reference when `base` is null.
Url ResolveUrl(std::string_view ref, const Url* base);

// True when `s` begins with "https:" in any letter case (after leading blanks).
bool IsHttpsUrl(std::string_view s);

}  // namespace http

#endif  // HTTP_URL_H_
