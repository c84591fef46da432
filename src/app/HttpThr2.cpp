#include "app/HttpThr2.h"

#include <chrono>
#include <thread>
#include <utility>

#include "http/title.h"

THTTPThread::THTTPThread(Completion done, const http::Limits& limits)
    : ui::TThread(/*create_suspended=*/true), done_(std::move(done)), limits_(limits) {}

THTTPThread::~THTTPThread() { StopThread(); }

void THTTPThread::StopThread() {
  // A fetch still in flight when the owner ends the worker is not awaited: it
  // fails at once, and its completion runs during the wait below.
  AbortFetch();
  StopAndWait();
}

void THTTPThread::Setup(int slot) { SlotIndex = slot; }

std::string THTTPThread::ExtractTitle(const std::string& body) { return http::ExtractTitle(body); }

void THTTPThread::SyncWorkerDone() {
  if (done_) done_(SlotIndex, Success);
}

void THTTPThread::AbortFetch() {
  std::lock_guard<std::mutex> lock(http_mu_);
  abort_requested_ = true;
  if (HTTP != nullptr) HTTP->Abort();
}

void THTTPThread::Execute() {
  Title.clear();
  // Creating the client can fail (no memory, no file descriptor left); then each
  // fetch tries again and fails like any other, so the worker still calls back
  // for every page it is handed.
  auto make_client = [this] {
    auto client = std::make_unique<http::Client>(limits_);
    std::lock_guard<std::mutex> lock(http_mu_);
    if (abort_requested_) client->Abort();
    HTTP = std::move(client);
  };
  try {
    make_client();
  } catch (...) {
  }

  while (!Terminated()) {
    if (URL.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Title.clear();
    try {
      if (HTTP == nullptr) make_client();
      // The body streams through the title search: however long it is, the worker
      // holds only what the search needs.
      http::TitleScanner scanner;
      HTTP->Get(URL, [&scanner](std::string_view piece) { scanner.Feed(piece); });
      Title = scanner.Title();
      Success = true;
    } catch (...) {
      Success = false;
    }
    Synchronize([this] { SyncWorkerDone(); });
  }

  std::unique_ptr<http::Client> client;
  {
    std::lock_guard<std::mutex> lock(http_mu_);
    client = std::move(HTTP);
  }
  client.reset();  // closes the connection
}
