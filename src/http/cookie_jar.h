// The cookies a client keeps for its whole life, and the Cookie header it sends.
//
// Cookies come from every Set-Cookie (and simple Set-Cookie2) header of every
// reply, redirects included. A cookie goes back only to a host its domain matches
// and only under its path, until it expires:
//  - no Domain attribute: only the exact host that set it;
//  - a Domain attribute must domain-match the setting host (the host itself, or
//    the host ends in "." + domain where the domain holds an inner dot, and the
//    host is not an IP address); otherwise the cookie is refused;
//  - no Path attribute: the request path up to, not including, its last "/";
//    a cookie is sent when its path is a prefix of the request's path;
//  - Max-Age wins over Expires; a time in the past removes the cookie; an Expires
//    date that cannot be read leaves a cookie that lasts as long as the client;
//  - a Secure cookie is never sent (this client speaks plain http only).
// Sent cookies are ordered by longer path first, then by age, joined by "; ".
// The jar is capped in count (in all and per domain) and per-cookie size; the
// oldest cookie gives way. Thread rules: used by one thread (its client's).
#ifndef HTTP_COOKIE_JAR_H_
#define HTTP_COOKIE_JAR_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/limits.h"
#include "http/reply_reader.h"
#include "http/url.h"

namespace http {

// One Set-Cookie item as written by the server, attributes not yet applied.
struct SetCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<std::int64_t> max_age;  // seconds
  std::optional<std::int64_t> expires;  // seconds since 1970, UTC
  bool secure = false;
};

// Reads one cookie ("name=value; Attr=val; ..."). Returns nothing for an item that
// is not a cookie (no "=", empty name, control bytes in name or value).
std::optional<SetCookie> ParseSetCookie(std::string_view text);

// Reads a cookie date in the usual forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", ...) by the
// tolerant token rules browsers use. Returns seconds since 1970 UTC, or nothing.
std::optional<std::int64_t> ParseCookieDate(std::string_view text);

class CookieJar {
 public:
  explicit CookieJar(const Limits& limits);

  // Stores the cookies that `reply`, the answer to a request for `url`, sets.
  // `now` is seconds since 1970 UTC.
  void StoreFromReply(const Url& url, const Reply& reply, std::int64_t now);
  // Stores one Set-Cookie header value (or, with `version2`, one Set-Cookie2 value,
  // which may hold several cookies separated by commas).
  void Store(const Url& url, std::string_view header_value, bool version2, std::int64_t now);
  // The Cookie header value for a request to `url`, or "" when no cookie applies.
  std::string HeaderFor(const Url& url, std::int64_t now);

  std::size_t size() const { return cookies_.size(); }

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    bool host_only = true;
    std::string path;
    bool secure = false;
    std::int64_t expires = INT64_MAX;
    std::uint64_t order = 0;  // creation order of the first cookie of this identity
  };

  void Add(const Url& url, const SetCookie& set, std::int64_t now);
  void Purge(std::int64_t now);

  Limits limits_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_order_ = 0;
};

}  // namespace http

#endif  // HTTP_COOKIE_JAR_H_
