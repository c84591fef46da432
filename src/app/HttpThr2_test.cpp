#include "app/HttpThr2.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/test_server.h"

namespace {

using http::testing::Reply;
using http::testing::TestServer;
using std::chrono::milliseconds;

// What one completion saw, read on the main thread inside the call-back.
struct Done {
  int slot;
  bool success;
  std::string title;
  std::int32_t key;
};

// A worker with a completion that records what it sees and then does what the
// test says (by default what the main form does: suspend the worker, clear URL).
class WorkerFixture : public testing::Test {
 protected:
  void MakeWorker(int slot = 0) {
    http::Limits limits;
    limits.connect_timeout = milliseconds(5000);
    limits.read_timeout = milliseconds(20000);
    worker = std::make_unique<THTTPThread>(
        [this](int s, bool ok) {
          EXPECT_TRUE(ui::IsMainThread());
          done.push_back({s, ok, self->Title, self->PageKey});
          self->Suspend();
          self->URL.clear();
          if (then) then();
        },
        limits);
    self = worker.get();
    worker->Setup(slot);
  }

  void HandOver(const std::string& url, std::int32_t key) {
    self->URL = url;
    self->PageKey = key;
    self->Resume();
  }

  // Runs queued call-backs until `n` completions have run; false after 20 s.
  bool WaitForDone(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ui::CheckSynchronize(10);
    }
    return true;
  }

  std::vector<Done> done;
  std::function<void()> then;  // runs at the end of each completion
  std::unique_ptr<THTTPThread> worker;
  THTTPThread* self = nullptr;
};

// A URL on 127.0.0.1 whose port nobody listens on: connecting fails at once.
std::string ClosedPortUrl() {
  return "http://127.0.0.1:" + std::to_string(http::testing::RefusedLoopbackPort()) + "/";
}

TEST_F(WorkerFixture, HandsPagesOverAndBackInsideTheCompletion) {
  TestServer server([](const std::string& req, int) {
    const bool first = req.rfind("GET /a ", 0) == 0;
    return TestServer::Answer{
        Reply("200 OK", "", first ? "<html><TITLE>Home</TITLE>" : "<title>\r\n  Two\r\n</title>")};
  });
  MakeWorker(3);
  // Like the main form: the completion hands the same worker its next page.
  then = [&] {
    if (done.size() == 1) HandOver(server.base() + "/b", 43);
  };
  HandOver(server.base() + "/a", 42);
  ASSERT_TRUE(WaitForDone(2));

  EXPECT_EQ(done[0].slot, 3);
  EXPECT_TRUE(done[0].success);
  EXPECT_EQ(done[0].title, "Home");
  EXPECT_EQ(done[0].key, 42);
  EXPECT_EQ(done[1].slot, 3);
  EXPECT_TRUE(done[1].success);
  EXPECT_EQ(done[1].title, "\r\n  Two\r\n");  // untrimmed: the form trims
  EXPECT_EQ(done[1].key, 43);
  EXPECT_TRUE(worker->URL.empty());
  EXPECT_FALSE(worker->Finished());  // suspended at its safe point, not ended

  // Later, as at the next site: it takes a page from where it is suspended.
  HandOver(server.base() + "/a", 44);
  ASSERT_TRUE(WaitForDone(3));
  EXPECT_EQ(done[2].title, "Home");
  EXPECT_EQ(done[2].key, 44);
  worker->StopThread();
  worker.reset();
  EXPECT_EQ(done.size(), 3u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(WorkerFixture, FailedFetchGivesNoSuccessAndEmptyTitleAndWorkerGoesOn) {
  TestServer server([](const std::string& req, int) {
    if (req.rfind("GET /missing ", 0) == 0) {
      return TestServer::Answer{Reply("404 Not Found", "", "<title>Not Found</title>")};
    }
    if (req.rfind("GET /empty ", 0) == 0)
      return TestServer::Answer{Reply("204 No Content", "", "")};
    return TestServer::Answer{Reply("200 OK", "", "<title>Fine</title>")};
  });
  struct Case {
    const char* name;
    std::string url;
    bool success;
    std::string title;
  };
  const Case cases[] = {
      {"refused connection", ClosedPortUrl(), false, ""},
      {"ok after a failure", server.base() + "/ok", true, "Fine"},
      {"404 with a title", server.base() + "/missing", false, ""},
      {"204 is a success without title", server.base() + "/empty", true, ""},
      {"https is never fetched", "https://127.0.0.1:" + std::to_string(server.port()) + "/", false,
       ""},
  };
  MakeWorker();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    HandOver(cases[i].url, static_cast<std::int32_t>(i));
    ASSERT_TRUE(WaitForDone(i + 1));
    EXPECT_EQ(done[i].success, cases[i].success);
    EXPECT_EQ(done[i].title, cases[i].title);
    EXPECT_EQ(done[i].key, static_cast<std::int32_t>(i));
  }
}

TEST_F(WorkerFixture, StopBeforeFirstRunFetchesNothing) {
  TestServer server(
      [](const std::string&, int) { return TestServer::Answer{Reply("200 OK", "", "")}; });
  MakeWorker();
  worker->URL = server.base() + "/";
  worker->Terminate();
  worker->Resume();
  worker->WaitFor();
  EXPECT_TRUE(worker->Finished());
  worker.reset();
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(server.connections(), 0);
}

// A server whose first answer waits until the test lets it go (at most 10 s).
class GatedServer {
 public:
  GatedServer()
      : server_([this](const std::string&, int) {
          std::unique_lock<std::mutex> lock(mu_);
          ++requests_;
          cv_.notify_all();
          cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
          return TestServer::Answer{Reply("200 OK", "", "<title>Late</title>")};
        }) {}
  ~GatedServer() { Open(); }

  bool WaitForRequest() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return requests_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::string base() const { return server_.base(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  bool open_ = false;
  TestServer server_;  // last: its threads stop before the members above go
};

TEST_F(WorkerFixture, StopDuringFetchFinishesItThenEndsDespiteNewUrl) {
  GatedServer server;
  MakeWorker();
  // The completion hands over a new page, as it would with pages left; the stop
  // request set during the fetch must end the worker before it fetches that page.
  then = [&] { HandOver(server.base() + "/next", 2); };
  HandOver(server.base() + "/first", 1);
  ASSERT_TRUE(server.WaitForRequest());
  worker->Terminate();
  server.Open();
  worker->WaitFor();  // runs the completion on the way
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].success);
  EXPECT_EQ(done[0].title, "Late");
  EXPECT_TRUE(worker->Finished());
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(WorkerFixture, FreeingABusyWorkerAbortsItsFetch) {
  GatedServer server;
  MakeWorker();
  HandOver(server.base() + "/stalled", 7);
  ASSERT_TRUE(server.WaitForRequest());
  // The server would answer with a title once opened; the abort must win.
  worker.reset();  // the completion runs inside, finding the worker through `self`
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].success);
  EXPECT_EQ(done[0].title, "");
  EXPECT_EQ(done[0].key, 7);
}

TEST_F(WorkerFixture, AbortBeforeTheClientExistsStillAborts) {
  GatedServer server;
  MakeWorker();
  worker->AbortFetch();
  HandOver(server.base() + "/", 1);
  ASSERT_TRUE(WaitForDone(1));
  EXPECT_FALSE(done[0].success);
  EXPECT_EQ(server.requests(), 0);
}

TEST(ExtractTitle, UsesTheTitleOfTheBody) {
  EXPECT_EQ(THTTPThread::ExtractTitle("<TiTlE>Home</b>"), "Home");
  EXPECT_EQ(THTTPThread::ExtractTitle("<title>Home<"), "");
}

}  // namespace
