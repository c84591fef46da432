// The page fetcher: an HTTP/1.0 client on POSIX sockets, one per worker thread.
//
// Get() sends GET requests (following redirects, sending and keeping cookies) and
// gives the final reply's body byte for byte. It keeps at most one connection open
// and reuses it for the next request to the same host and port when the server
// said keep-alive. Time-outs and size caps: http/limits.h.
//
// Thread rules: a Client is used by one thread (its worker); Abort() alone may be
// called from any other thread.
#ifndef HTTP_CLIENT_H_
#define HTTP_CLIENT_H_

#include <memory>
#include <stdexcept>
#include <string>

namespace http {

// Every failure of a fetch: lookup, connect, send, read, time-out, a reply that is
// not HTTP, a final status other than 2xx, an https URL, a body over the cap, abort.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  Client();
  ~Client();  // closes the connection
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fetches `url` and returns the body of the final 2xx reply (empty for 204, for an
  // empty body, and when the redirect limit ends the fetch). Throws http::Error.
  std::string Get(const std::string& url);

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
