// The one exception type of the HTTP layer.
//
// Every failure of a fetch is raised as http::Error with a short English text that
// says what went wrong (for logs and tests; the worker only records that the fetch
// failed). Thread rules: none, it is a value.
#ifndef HTTP_ERROR_H_
#define HTTP_ERROR_H_

#include <stdexcept>
#include <string>

namespace http {

// Every failure of a fetch: lookup, connect, send, read, time-out, a reply that is
// not HTTP, a final status other than 2xx, an https URL, a body over the cap, abort.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace http

#endif  // HTTP_ERROR_H_
