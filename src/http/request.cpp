/*
 * Builds one GET request as a single string: the request line with the raw target, fixed header
 * lines, a Host line from url.HostHeader(), and a Cookie line only when `cookies` is non-empty.
 */
#include "http/request.h"

namespace http {

std::string BuildRequest(const Url& url, std::string_view cookies) {
  std::string r;
  r.reserve(160 + url.target.size() + url.host.size() + cookies.size());
  r += "GET ";
  r += url.target;
  r += " HTTP/1.0\r\n";
  r += "Connection: keep-alive\r\n";
  r += "Content-Type: text/html\r\n";
  r += "Host: ";
  r += url.HostHeader();
  r += "\r\n";
  r += "Accept: text/html, */*\r\n";
  r += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
  if (!cookies.empty()) {
    r += "Cookie: ";
    r += cookies;
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

}  // namespace http
