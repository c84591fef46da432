/*
 * Resolves http references into Url values. ResolveUrl maps backslashes to "/", trims bytes 0 to
 * 32 from both ends and refuses CR, LF and zero bytes. It then reads any scheme with SchemeLength.
 * A reference with "//" gets its host and port from ParseAuthority and its target from
 * FinishTarget. Any other reference takes host and port from the base and joins itself to the
 * base's target. WithLeadingSlash makes every target start with "/", and each failure throws
 * http::Error.
 */
#include "http/url.h"

#include <algorithm>

#include "http/error.h"

namespace http {
namespace {

// Only ASCII letters change; bytes above 127 are returned as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a leading "scheme:" (letters, digits, + - . after a first letter), or 0.
std::size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

// Splits "host[:port]" (userinfo already removed) into `url`.
void ParseAuthority(std::string_view auth, Url& url) {
  std::string_view host = auth;
  std::string_view port;
  // A bracketed literal keeps its brackets in host, and a port is read only after "]:". Otherwise
  // the last colon splits the two, so "h:1:2" gives host "h:1" and port "2".
  if (!auth.empty() && auth[0] == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) throw Error("bad host in URL");
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw Error("bad host in URL");
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
  }
  // "[]" is a bracketed literal with nothing inside.
  if (host.empty() || host == "[]") throw Error("URL has no host");
  for (char c : host) {
    // Bytes that would change the request's header lines, or that no host holds.
    if (static_cast<unsigned char>(c) <= 32 || c == 127 || c == '@') {
      throw Error("bad host in URL");
    }
  }
  url.host = std::string(host);
  // An empty port, as in "host:", leaves the default 80.
  url.port = 80;
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      // The value is checked before each multiply, so a long digit string stops once the value
      // passes 65535 and never overflows. "070" reads as 70.
      if (!IsDigit(c) || value > 65535) throw Error("bad port in URL");
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // Port 0 is refused, and this also catches a last digit that lifted the value past 65535, such
    // as "70000".
    if (value == 0 || value > 65535) throw Error("bad port in URL");
    url.port = static_cast<std::uint16_t>(value);
  }
}

// `rest` with a "/" in front unless it starts with one.
std::string WithLeadingSlash(std::string_view rest) {
  // An empty rest gives "/", and "?q" gives "/?q".
  std::string target;
  target.reserve(rest.size() + 1);
  if (rest.empty() || rest[0] != '/') target += '/';
  target += rest;
  return target;
}

// Removes the fragment; an empty path becomes "/".
std::string FinishTarget(std::string_view rest) {
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  return WithLeadingSlash(rest);
}

}  // namespace

std::string Url::HostHeader() const {
  // For port 81 this gives "h.example:81", and an IPv6 host keeps its brackets, as in "[::1]:81".
  if (port == 80) return host;
  return host + ":" + std::to_string(port);
}

std::string Url::LookupHost() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string_view Url::Path() const {
  std::string_view t = target;
  // When there is no '?', find returns npos and substr keeps the whole target.
  return t.substr(0, t.find('?'));
}

bool IsHttpsUrl(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  return s.size() >= 6 && EqualsNoCase(s.substr(0, 6), "https:");
}

Url ResolveUrl(std::string_view ref_in, const Url* base) {
  std::string ref(ref_in);
  // Page names from Windows sites carry backslashes; they are sent as "/".
  std::replace(ref.begin(), ref.end(), '\\', '/');
  // Blanks and control bytes around a Location value are not part of it.
  std::size_t first = 0, last = ref.size();
  while (first < last && static_cast<unsigned char>(ref[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(ref[last - 1]) <= 32) --last;
  // Trimming comes before the check below, so a CR LF at either end is dropped and only an inner
  // one fails.
  ref = ref.substr(first, last - first);
  // A CR or LF inside the target would split the request line into more lines.
  for (char c : ref) {
    if (c == '\r' || c == '\n' || c == '\0') throw Error("bad character in URL");
  }

  std::string_view rest = ref;
  std::size_t scheme_len = SchemeLength(rest);
  if (scheme_len > 0) {
    std::string_view scheme = rest.substr(0, scheme_len);
    // https is tested first so that it gets its own message.
    if (EqualsNoCase(scheme, "https")) throw Error("https is not supported");
    if (!EqualsNoCase(scheme, "http")) throw Error("unsupported URL scheme");
    rest.remove_prefix(scheme_len + 1);
    // "http:page", with no "//", is refused rather than read as relative.
    if (rest.substr(0, 2) != "//") throw Error("URL has no host");
  }

  Url url;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    // The last '@' ends the userinfo, so "a@b@host" gives host "host".
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) auth.remove_prefix(at + 1);
    ParseAuthority(auth, url);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // "http://host?q" asks for the root with a query.
    url.target = FinishTarget(rest);
    return url;
  }

  if (base == nullptr) throw Error("URL has no host");
  url.host = base->host;
  url.port = base->port;
  // The fragment is cut before the cases are chosen, so "#x" alone keeps the base target.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.empty()) {
    url.target = base->target;
  } else if (rest[0] == '/') {
    url.target = std::string(rest);
  } else if (rest[0] == '?') {
    // The reference's query replaces the base's: base "/dir/page?q" with "?r" gives "/dir/page?r".
    url.target = std::string(base->Path()) + std::string(rest);
  } else {
    std::string_view dir = base->Path();
    // "/dir/page" gives "/dir/", and "x" then resolves to "/dir/x". When the path has no '/', npos
    // + 1 wraps to 0 and dir is empty.
    dir = dir.substr(0, dir.rfind('/') + 1);
    url.target = std::string(dir) + std::string(rest);
  }
  // A base target without a leading "/" still yields one here.
  url.target = WithLeadingSlash(url.target);
  return url;
}

}  // namespace http
