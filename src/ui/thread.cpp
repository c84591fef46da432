#include "ui/thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <cstdint>
#include <memory>
#include <chrono>
#include <deque>
#include <exception>

#include "ui/application.h"

namespace ui {

namespace {

// One synchronised call, on the stack of the worker that waits for it.
struct SyncRequest {
  const std::function<void()>* fn;
  bool done = false;  // guarded by g_mu
};

// Lives in the main thread. A worker wakes it by writing to an eventfd that the
// main thread's event loop watches; the loop then drains the queue. (A posted Qt
// event would do too, but its memory crosses threads through Qt's own locks,
// which ThreadSanitizer cannot see.)
class Waker : public QObject {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
      std::uint64_t count = 0;
      while (::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      }
      CheckSynchronize();
    });
  }
  ~Waker() override {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  // Any thread.
  void Wake() const {
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

std::mutex g_mu;
std::condition_variable g_main_cv;    // main: a call was queued, or a thread ended
std::condition_variable g_worker_cv;  // workers: a call is done
std::deque<SyncRequest*> g_queue;     // guarded by g_mu
Waker* g_waker = nullptr;             // guarded by g_mu
bool g_draining = false;              // main thread only
std::atomic<std::thread::id> g_main_id{};

void NoteMainThread() {
  std::thread::id none{};
  g_main_id.compare_exchange_strong(none, std::this_thread::get_id());
}

// Runs the queued calls one at a time. `nested`: also when a call is already
// running further up the main thread's stack (WaitFor must drain even there, or a
// worker it waits for could never finish its call).
bool Drain(bool nested) {
  if (g_draining && !nested) return false;
  const bool outer = g_draining;
  g_draining = true;
  bool ran = false;
  std::unique_lock<std::mutex> lock(g_mu);
  while (!g_queue.empty()) {
    SyncRequest* req = g_queue.front();
    g_queue.pop_front();
    lock.unlock();
    Guarded(*req->fn);
    lock.lock();
    req->done = true;  // the worker may go on and free req from here
    g_worker_cv.notify_all();
    ran = true;
  }
  lock.unlock();
  g_draining = outer;
  return ran;
}

}  // namespace

namespace detail {

void SetMainThread() { g_main_id.store(std::this_thread::get_id()); }

void SetSyncWakeUp(bool enabled) {
  Waker* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    old = g_waker;
    g_waker = enabled ? new Waker : nullptr;
    // Calls queued before the wake-up existed get one of their own.
    if (g_waker != nullptr && !g_queue.empty()) g_waker->Wake();
  }
  delete old;  // no worker posts to it any more
}

}  // namespace detail

bool IsMainThread() { return g_main_id.load() == std::this_thread::get_id(); }

bool CheckSynchronize(int timeout_ms) {
  if (!IsMainThread()) return false;
  if (g_draining) return false;
  if (timeout_ms > 0) {
    std::unique_lock<std::mutex> lock(g_mu);
    g_main_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [] { return !g_queue.empty(); });
  }
  return Drain(false);
}

TThread::TThread(bool create_suspended) : suspend_count_(create_suspended ? 1 : 0) {
  NoteMainThread();
}

TThread::~TThread() { StopAndWait(); }

void TThread::Resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (suspend_count_ > 0) --suspend_count_;
  if (suspend_count_ > 0) return;
  if (started_) {
    cv_.notify_all();
    return;
  }
  started_ = true;
  if (Terminated()) {
    // Stopped before it ever ran: Execute never runs.
    std::lock_guard<std::mutex> g(g_mu);
    finished_.store(true, std::memory_order_release);
    g_main_cv.notify_all();
    return;
  }
  try {
    thread_ = std::thread(&TThread::ThreadMain, this);
  } catch (...) {
    started_ = false;  // a later Resume tries again
    throw;
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  started_ = true;
  try {
    thread_ = std::thread(&TThread::ThreadMain, this);
  } catch (...) {
    started_ = false;
    throw;
  }
}

void TThread::Suspend() {
  std::lock_guard<std::mutex> lock(mu_);
  ++suspend_count_;
}

void TThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mu_);  // no lost wake-up at the safe point
  cv_.notify_all();
}

void TThread::WaitFor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
  }
  if (!IsMainThread()) {
    std::unique_lock<std::mutex> lock(g_mu);
    g_main_cv.wait(lock, [this] { return Finished(); });
    return;
  }
  while (!Finished()) {
    Drain(true);
    std::unique_lock<std::mutex> lock(g_mu);
    g_main_cv.wait(lock, [this] { return Finished() || !g_queue.empty(); });
  }
}

void TThread::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    Guarded(fn);
    return;
  }
  SyncRequest req{&fn};
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_queue.push_back(&req);
    if (g_waker != nullptr) g_waker->Wake();
    g_main_cv.notify_all();
    g_worker_cv.wait(lock, [&req] { return req.done; });
  }
  // The safe point: a Suspend made by the main thread (inside fn, say) holds the
  // worker here until it is resumed or asked to stop.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return suspend_count_ == 0 || Terminated(); });
}

void TThread::StopAndWait() {
  Terminate();
  Resume();
  WaitFor();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_) finished_.store(true, std::memory_order_release);  // never will run
}

void TThread::ThreadMain() {
  {
    // A thread started ahead of its first resume waits here for it.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return suspend_count_ == 0 || Terminated(); });
  }
  if (!Terminated()) {
    try {
      Execute();
    } catch (...) {
      // An error escaping Execute ends the thread; it must not end the process.
      fatal_ = std::current_exception();
    }
  }
  std::lock_guard<std::mutex> lock(g_mu);
  finished_.store(true, std::memory_order_release);
  g_main_cv.notify_all();
}

}  // namespace ui
