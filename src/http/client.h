// The page fetcher: an HTTP/1.0 client on POSIX sockets, one per worker thread.
//
// Get() sends GET requests (following redirects, sending and keeping cookies) and
// gives the final reply's body byte for byte. The request bytes are those of
// http/request.h; the reply is read by http/reply_reader.h; cookies are kept by
// http/cookie_jar.h for the life of the client.
//
// Connections: at most one open at a time. After a reply it stays open only when a
// Connection or Proxy-Connection header said keep-alive, the body was framed
// (not ended by the close) and no byte followed the reply; it then serves the next
// request to the same host and port, and is closed first when the next request
// goes elsewhere. A kept connection that the server has closed before any byte of
// the next reply arrived is replaced by a new one, once.
//
// Redirects: a 3xx reply but 304, or any reply with a Location header, is followed
// (its body dropped) to the Location, resolved against the current URL when it
// names no host. A fetch sends at most Limits::max_requests (15) requests; a
// redirect reply to the last one fails the fetch (it never reached a page).
//
// Time-outs and size caps: http/limits.h. Every one that runs out fails the fetch.
//
// Thread rules: a Client is used by one thread (its worker); Abort() and
// ClearAbort() alone may be called from any other thread.
#ifndef HTTP_CLIENT_H_
#define HTTP_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/error.h"
#include "http/limits.h"

namespace http {

class Client {
 public:
  // A client with the tool's time-outs and caps. No connection is made yet.
  // Throws http::Error when the system gives no event descriptor for Abort().
  Client();
  // A client with the given time-outs and caps (tests shorten them).
  explicit Client(const Limits& limits);

  // Makes the connection for a request in place of name lookup and TCP connect:
  // returns a connected stream socket, which the client then owns, or throws
  // http::Error. For tests and fuzzing that script the other end.
  using Connector = std::function<int(const std::string& host, std::uint16_t port)>;
  Client(const Limits& limits, Connector connector);
  // Closes the connection. No other thread may be in Abort() or ClearAbort() then.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Receives a body piece by piece as it arrives.
  using BodySink = std::function<void(std::string_view)>;

  // Fetches `url` and returns the body of the final 2xx reply (empty for 204 and
  // for an empty body).
  // `url` is an absolute http URL ("http://host[:port]/path?query", scheme in any
  // letter case, backslashes read as "/", a fragment ignored); a URL without scheme
  // and host is read relative to this client's previous request.
  // Throws http::Error on every failure: https (any letter case, also as a redirect
  // target; no connection is made), another scheme, a bad URL, name lookup,
  // connect, send or read failure, a time-out, a reply that is not HTTP, a header
  // block or body over its cap, a redirect reply to the last request a fetch may
  // send, a final status other than 2xx, Abort().
  // The client stays usable after a failure.
  std::string Get(const std::string& url);

  // The same fetch, but the final reply's body goes to `sink` as it arrives and is
  // not kept here; redirect bodies are dropped as before. A fetch that fails may
  // have handed part of a body to `sink` first.
  void Get(const std::string& url, const BodySink& sink);

  // From any thread: the fetch in progress fails at once, and so does every later
  // one until ClearAbort().
  void Abort();
  void ClearAbort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

#endif  // HTTP_CLIENT_H_
