// A page server on 127.0.0.1 for whole-run tests, on top of the HTTP client tests'
// server (http::testing::TestServer): serves canned replies by request target,
// records the target of every request it receives, and can hold replies back.
// Every connection is closed after its reply; a request for a target with no reply
// gets 404.
//
// Thread rules: the setters and accessors lock; replies are made on the server's
// connection threads.
#ifndef E2E_PAGE_SERVER_H_
#define E2E_PAGE_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/test_server.h"

namespace e2e {

class PageServer {
 public:
  PageServer() = default;
  ~PageServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // server_, declared last, then stops and joins its threads.
  }

  int port() const { return server_.port(); }
  std::string base() const { return server_.base(); }

  // A page with the given <title>.
  void Page(const std::string& target, const std::string& title) {
    Reply(target, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>" + title +
                      "</title></head><body>x</body></html>");
  }
  // The whole reply (status line, header and body) for `target`.
  void Reply(const std::string& target, const std::string& raw) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[target] = raw;
  }
  // While held, replies wait until Release() (20 s at most); requests are still
  // recorded.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Number of requests received so far.
  std::size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_.size();
  }
  // Targets requested so far, in arrival order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  http::testing::TestServer::Answer Answer(const std::string& request) {
    std::string target;
    if (auto sp = request.find(' '); sp != std::string::npos) {
      auto sp2 = request.find(' ', sp + 1);
      if (sp2 != std::string::npos) target = request.substr(sp + 1, sp2 - sp - 1);
    }
    std::unique_lock<std::mutex> lock(mu_);
    targets_.push_back(target);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_ || stop_; });
    auto it = replies_.find(target);
    return {it != replies_.end() ? it->second : "HTTP/1.0 404 Not Found\r\n\r\n"};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool stop_ = false;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> targets_;
  // Last: its threads stop before the members above go.
  http::testing::TestServer server_{
      [this](const std::string& request, int) { return Answer(request); }};
};

}  // namespace e2e

#endif  // E2E_PAGE_SERVER_H_
