/*
 * Parses Set-Cookie and Set-Cookie2 header values, stores the cookies with a domain, path, expiry
 * in seconds since 1970 and an insertion rank, and builds the Cookie header for a later request.
 * StoreFromReply hands each such header to Store, which splits it into cookie strings for
 * ParseSetCookie; Add then checks the domain, fills in a default path and expiry, replaces or
 * evicts, and appends to cookies_. HeaderFor purges expired entries, picks those whose domain and
 * path fit the URL and orders them. The caller passes the time as now, so the jar reads no clock
 * itself.
 */
#include "http/cookie_jar.h"

#include <algorithm>
#include <arpa/inet.h>

#include "http/ascii.h"

namespace http {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte that may not appear in a name or value we would send back.
bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Tab is the one control byte let through; any other byte below 0x20, or DEL, rejects the whole
  // cookie.
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

std::string_view StripQuotes(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

bool IsIpAddress(const std::string& host) {
  // A bracketed host is taken as an IPv6 literal without parsing; any other host counts only if
  // inet_pton reads it as dotted IPv4.
  if (!host.empty() && host.front() == '[') return true;
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

bool IsDateDelimiter(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Space, tab and punctuation separate tokens, but digits, letters and ':' do not, so a time such
  // as 10:05:30 stays one token.
  return u == 0x09 || (u >= 0x20 && u <= 0x2f) || (u >= 0x3b && u <= 0x40) ||
         (u >= 0x5b && u <= 0x60) || (u >= 0x7b && u <= 0x7e);
}

// Reads 1 to `max` leading digits of `s`; returns how many, or 0.
std::size_t LeadingDigits(std::string_view s, std::size_t max, int& value) {
  std::size_t n = 0;
  value = 0;
  while (n < s.size() && n < max && IsDigit(s[n])) value = value * 10 + (s[n++] - '0');
  // Example: with max 2, "12:" returns 2 with value 12, while "123" returns 0 because a third
  // digit follows.
  if (n < s.size() && IsDigit(s[n])) return 0;  // more digits than allowed
  return n;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Worked example: for y=1970, m=1, d=1, y drops to 1969, era is 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Splits text into tokens and offers each to the time, day, month and year readers in that order.
// The first reader that fits claims the token, and that field is not filled again. All four fields
// must be found; the result is seconds since 1970 with no time zone applied.
std::optional<std::int64_t> ParseCookieDate(std::string_view text) {
  bool have_time = false, have_day = false, have_month = false, have_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDateDelimiter(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsDateDelimiter(text[i])) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int v = 0;
    if (!have_time) {
      // hh:mm:ss, each field 1 or 2 digits.
      std::size_t a = LeadingDigits(token, 2, hour);
      // Only the first two fields need a following ':'; the seconds need just one leading digit,
      // so "9:5:3" and "10:05:30GMT" both pass.
      if (a > 0 && a < token.size() && token[a] == ':') {
        std::string_view r = token.substr(a + 1);
        std::size_t b = LeadingDigits(r, 2, minute);
        if (b > 0 && b < r.size() && r[b] == ':') {
          std::size_t c = LeadingDigits(r.substr(b + 1), 2, second);
          if (c > 0) {
            have_time = true;
            continue;
          }
        }
      }
    }
    if (!have_day) {
      std::size_t n = LeadingDigits(token, 2, v);
      // A token of one or two digits, optionally followed by non-digits, is a day; three digits
      // give 0 here and fall through to the year.
      if (n > 0 && (n == token.size() || !IsDigit(token[n]))) {
        day = v;
        have_day = true;
        continue;
      }
    }
    if (!have_month && token.size() >= 3) {
      // Only the first three letters count, in any letter case, so "June" and "JUNE" both give
      // month 6.
      std::string prefix = ascii::ToLower(token.substr(0, 3));
      for (int m = 0; m < 12; ++m) {
        if (prefix == kMonths[m]) {
          month = m + 1;
          have_month = true;
          break;
        }
      }
      if (have_month) continue;
    }
    if (!have_year) {
      std::size_t n = LeadingDigits(token, 4, v);
      // The year needs 2 to 4 digits; a one-digit token left over after the day is taken is
      // ignored.
      if (n >= 2) {
        year = v;
        have_year = true;
        continue;
      }
    }
  }
  if (!have_time || !have_day || !have_month || !have_year) return std::nullopt;
  // Two-digit years: 70 to 99 map to 19xx and 0 to 69 to 20xx, so "94" gives 1994 and "05" gives
  // 2005; a three-digit year stays as it is and fails the 1601 floor below.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  // Month lengths are not checked: day 31 passes for any month, and DaysFromCivil simply counts on
  // past the month's end.
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// The name=value pair ends at the first ';'. Both sides are trimmed; the name must be non-empty,
// but an empty value is allowed. Unknown attributes are skipped, and a repeated domain or path
// attribute overrides an earlier one.
std::optional<SetCookie> ParseSetCookie(std::string_view text) {
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  c.name = std::string(ascii::TrimBlanks(pair.substr(0, eq)));
  c.value = std::string(ascii::TrimBlanks(pair.substr(eq + 1)));
  if (c.name.empty()) return std::nullopt;
  for (char ch : c.name + c.value) {
    if (IsControl(ch)) return std::nullopt;
  }
  std::string_view attrs = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  while (!attrs.empty()) {
    // attrs starts at a ';' both on entry and after each step, so exactly one byte is dropped
    // here.
    attrs.remove_prefix(1);  // the ';'
    std::size_t next = attrs.find(';');
    std::string_view item = attrs.substr(0, next);
    attrs = next == std::string_view::npos ? std::string_view() : attrs.substr(next);
    std::size_t ieq = item.find('=');
    std::string_view key = ascii::TrimBlanks(item.substr(0, ieq));
    std::string_view val =
        ieq == std::string_view::npos ? std::string_view() : ascii::TrimBlanks(item.substr(ieq + 1));
    if (ascii::EqualsNoCase(key, "domain")) {
      c.domain = std::string(StripQuotes(val));
    } else if (ascii::EqualsNoCase(key, "path")) {
      std::string_view p = StripQuotes(val);
      if (!p.empty() && p[0] == '/') {
        c.path = std::string(p);
      } else {
        // So "path=x" after "path=/a" leaves no path, and Add falls back to the URL's directory.
        c.path.reset();  // not a path: the default applies
      }
    } else if (ascii::EqualsNoCase(key, "max-age")) {
      std::string_view v = StripQuotes(val);
      bool negative = !v.empty() && v[0] == '-';
      if (negative) v.remove_prefix(1);
      // A max-age that is not all digits is ignored and keeps any earlier value; "-5" parses as
      // -5.
      if (v.empty() || !std::all_of(v.begin(), v.end(), IsDigit)) continue;
      std::int64_t n = 0;
      // Once the number passes INT64_MAX / 20 it stops growing, so a very long digit string yields
      // a large age instead of overflowing.
      for (char d : v) n = n > (INT64_MAX / 20) ? INT64_MAX / 20 : n * 10 + (d - '0');
      c.max_age = negative ? -n : n;
    } else if (ascii::EqualsNoCase(key, "expires")) {
      // An expires date that does not parse leaves any earlier one in place.
      if (auto t = ParseCookieDate(val)) c.expires = *t;
    } else if (ascii::EqualsNoCase(key, "secure")) {
      c.secure = true;
    }
  }
  return c;
}

CookieJar::CookieJar(const Limits& limits) : limits_(limits) {}

void CookieJar::StoreFromReply(const Url& url, const Reply& reply, std::int64_t now) {
  // Headers are taken in reply order, so a later cookie of the same name, domain and path replaces
  // an earlier one.
  for (const auto& [n, v] : reply.headers) {
    if (ascii::EqualsNoCase(n, "set-cookie")) {
      Store(url, v, false, now);
    } else if (ascii::EqualsNoCase(n, "set-cookie2")) {
      Store(url, v, true, now);
    }
  }
}

void CookieJar::Store(const Url& url, std::string_view value, bool version2, std::int64_t now) {
  if (!version2) {
    // Expires dates hold commas, so a Set-Cookie header is one cookie.
    if (auto c = ParseSetCookie(value)) Add(url, *c, now);
    return;
  }
  // Set-Cookie2 has no dates: commas outside quotes separate cookies.
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    // The quote state flips at each quote, so 'a="x,y", b=2' gives two cookies: a, with value x,y
    // once the quotes are stripped, and b.
    if (i == value.size() || (value[i] == ',' && !quoted)) {
      if (auto c = ParseSetCookie(value.substr(start, i - start))) {
        c->value = std::string(StripQuotes(c->value));
        Add(url, *c, now);
      }
      start = i + 1;
    }
  }
}

void CookieJar::Add(const Url& url, const SetCookie& set, std::int64_t now) {
  // A cookie whose name plus value bytes exceed max_cookie_bytes is dropped without notice.
  if (set.name.size() + set.value.size() > limits_.max_cookie_bytes) return;
  Cookie c;
  c.name = set.name;
  c.value = set.value;
  c.secure = set.secure;
  const std::string host = ascii::ToLower(url.host);
  c.domain = host;
  c.host_only = true;
  if (set.domain && !set.domain->empty()) {
    std::string d = ascii::ToLower(*set.domain);
    // A leading dot is ignored, and a domain that was only "." drops the cookie.
    if (d.front() == '.') d.erase(0, 1);
    if (d.empty()) return;
    if (d != host) {
      // Example: host "x.h1.test" with domain "h1.test" passes, since the host is longer, ends
      // with the domain and has '.' just before it. "test" fails the inner-dot rule, and an IP
      // host can never name any domain but itself.
      const bool suffix = host.size() > d.size() + 1 &&
                          host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                          host[host.size() - d.size() - 1] == '.';
      const std::size_t dot = d.find('.');
      const bool inner_dot = dot != std::string::npos && dot > 0 && dot + 1 < d.size();
      if (!suffix || !inner_dot || IsIpAddress(host)) return;  // not this host's to set
    }
    c.domain = d;
    c.host_only = false;
  }
  if (set.path) {
    c.path = *set.path;
  } else {
    std::string_view p = url.Path();
    std::size_t slash = p.rfind('/');
    // The default path is the URL path up to its last slash: "/dir/page.htm" gives "/dir", and
    // "/page.htm" gives "/".
    c.path = (slash == std::string_view::npos || slash == 0) ? "/" : std::string(p.substr(0, slash));
  }
  if (set.max_age) {
    // Max-Age takes precedence over Expires. A zero or negative age becomes INT64_MIN, so the
    // cookie counts as expired; a positive age saturates at INT64_MAX instead of overflowing.
    c.expires = *set.max_age <= 0 ? INT64_MIN : (now > INT64_MAX - *set.max_age ? INT64_MAX
                                                                               : now + *set.max_age);
  } else if (set.expires) {
    c.expires = *set.expires;
  }

  // A cookie of the same name, domain and path is replaced, keeping its place.
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  // An expired cookie deletes the stored cookie with the same name, domain and path, and is never
  // added itself.
  if (c.expires <= now) {
    if (same != cookies_.end()) cookies_.erase(same);
    return;
  }
  if (same != cookies_.end()) {
    // Because the rank is kept, a replaced cookie keeps its place both in header order and in
    // eviction order.
    c.order = same->order;
    *same = std::move(c);
    return;
  }
  // Purging first means expired cookies do not count against the limits below.
  Purge(now);
  c.order = next_order_++;
  auto oldest_where = [&](auto pred) {
    auto oldest = cookies_.end();
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
      if (pred(*it) && (oldest == cookies_.end() || it->order < oldest->order)) oldest = it;
    }
    return oldest;
  };
  const std::size_t in_domain = static_cast<std::size_t>(std::count_if(
      cookies_.begin(), cookies_.end(), [&](const Cookie& o) { return o.domain == c.domain; }));
  // When the domain is at its limit, its lowest-ranked cookie is evicted; then, if the whole jar
  // is at its limit, the lowest-ranked cookie anywhere goes.
  if (in_domain >= limits_.max_cookies_per_domain) {
    auto it = oldest_where([&](const Cookie& o) { return o.domain == c.domain; });
    if (it != cookies_.end()) cookies_.erase(it);
  }
  if (cookies_.size() >= limits_.max_cookies) {
    auto it = oldest_where([](const Cookie&) { return true; });
    if (it != cookies_.end()) cookies_.erase(it);
  }
  // With either limit at 0 nothing is ever stored.
  if (limits_.max_cookies == 0 || limits_.max_cookies_per_domain == 0) return;
  cookies_.push_back(std::move(c));
}

void CookieJar::Purge(std::int64_t now) {
  std::erase_if(cookies_, [now](const Cookie& c) { return c.expires <= now; });
}

// Secure cookies are never sent from here. A cookie matches when the host equals its domain or,
// for a cookie that is not host-only, when the host ends with "." plus the domain and is not an IP
// address. The URL path must also begin with the cookie path. Longer paths sort first, ties go by
// rank, and entries are joined with "; ".
std::string CookieJar::HeaderFor(const Url& url, std::int64_t now) {
  Purge(now);
  const std::string host = ascii::ToLower(url.host);
  const std::string_view path = url.Path();
  std::vector<const Cookie*> hits;
  for (const Cookie& c : cookies_) {
    if (c.secure) continue;
    bool domain_ok = host == c.domain;
    if (!domain_ok && !c.host_only && host.size() > c.domain.size() + 1 && !IsIpAddress(host)) {
      domain_ok = host.compare(host.size() - c.domain.size(), c.domain.size(), c.domain) == 0 &&
                  host[host.size() - c.domain.size() - 1] == '.';
    }
    if (!domain_ok) continue;
    if (path.substr(0, c.path.size()) != c.path) continue;
    hits.push_back(&c);
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->order < b->order;
  });
  std::string out;
  for (const Cookie* c : hits) {
    if (!out.empty()) out += "; ";
    out += c->name;
    out += '=';
    out += c->value;
  }
  return out;
}

}  // namespace http
