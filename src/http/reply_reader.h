// An incremental reader of one HTTP reply (status line, headers, body) from a
// byte stream delivered in pieces of any size.
//
// Lenient where servers are commonly sloppy: lines may end in LF alone, the reason
// phrase may be missing, blank lines before the status line are passed over, a
// header line may be folded onto the next, a line without a colon is ignored, and
// a Content-Length repeated with the same value is accepted. Strict where a lax
// reading could be abused: the header block is capped, a missing status line, a
// bad or conflicting Content-Length, a malformed or oversized chunk size and a body
// over the cap all fail. Interim 1xx replies (but 101) are read and passed over.
//
// The body is kept only for a reply the fetch may end with (2xx without a Location
// header); any other body is read and dropped, still under the body cap. A kept
// body is gathered in reply().body, or handed piece by piece to a body sink.
//
// Framing: chunks when Transfer-Encoding names "chunked" (a Content-Length beside
// it is ignored); otherwise the Content-Length when there is one; otherwise the
// body runs to the close of the connection.
//
// Thread rules: a ReplyReader is used by one thread.
#ifndef HTTP_REPLY_READER_H_
#define HTTP_REPLY_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Reply {
  int status = 0;
  // Header lines in the order received; names as sent, values without
  // surrounding blanks and tabs; folded lines joined with one blank.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` (any letter case), or null.
  const std::string* Find(std::string_view name) const;
  // True when a Connection or Proxy-Connection header holds the token
  // "keep-alive" (any letter case) and neither holds "close".
  bool KeepAlive() const;
  // 3xx but 304, or any reply that carries a Location header.
  bool IsRedirect() const;
};

class ReplyReader {
 public:
  ReplyReader(std::size_t max_header_bytes, std::size_t max_body_bytes);

  // Takes a prefix of `data` and returns its length; takes nothing once done(), so
  // that the caller sees any bytes the server sent after the reply.
  // Throws http::Error when the bytes cannot be a reply or a cap is exceeded.
  std::size_t Feed(std::string_view data);

  // Hands the kept body to `sink` as it arrives instead of gathering it in
  // reply().body. Set it before the first Feed().
  void SetBodySink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

  // The server closed the connection. Completes a body that runs to the close (and
  // a chunked body whose final empty line is missing); throws http::Error when the
  // reply is incomplete otherwise.
  void FeedEnd();

  bool done() const { return state_ == State::kDone; }
  // True once any byte of the reply was taken.
  bool started() const { return started_; }
  // True when the body was framed by the end of the connection.
  bool body_ran_to_close() const { return ran_to_close_; }
  // True when the body's framing was open to two readings: chunks with a
  // Content-Length as well (read by its chunks), or a Content-Length beside a
  // transfer coding other than "identity" (read by its length). The connection of
  // such a reply is not reused.
  bool ambiguous_framing() const { return ambiguous_framing_; }

  const Reply& reply() const { return reply_; }
  Reply& reply() { return reply_; }

 private:
  enum class State {
    kStatusLine,
    kHeaders,
    kBodyLength,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailers,
    kBodyToClose,
    kDone
  };

  // Gathers one line into line_ (without its LF and any CR before it). Returns the
  // number of bytes taken and sets `complete` when the LF was seen. `cap` bounds the
  // bytes counted in `counter`.
  std::size_t TakeLine(std::string_view data, bool& complete, std::size_t& counter, std::size_t cap,
                       const char* what);
  void OnStatusLine();
  void OnHeaderLine();
  void OnHeadersEnd();
  void OnChunkSizeLine();
  void AppendBody(std::string_view bytes);

  std::size_t max_header_bytes_;
  std::size_t max_body_bytes_;
  State state_ = State::kStatusLine;
  bool started_ = false;
  bool ran_to_close_ = false;
  bool ambiguous_framing_ = false;
  bool keep_body_ = false;
  std::string line_;
  std::size_t header_bytes_ = 0;
  std::size_t chunk_line_bytes_ = 0;
  std::size_t body_bytes_ = 0;
  std::uint64_t remaining_ = 0;  // of the Content-Length body or of the current chunk
  Reply reply_;
  std::function<void(std::string_view)> sink_;
};

}  // namespace http

#endif  // HTTP_REPLY_READER_H_
