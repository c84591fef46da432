#include "ui/thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include "ui/application.h"

namespace ui {

namespace {

// One synchronised call, on the stack of the worker that waits for it.
struct SyncRequest {
  const std::function<void()>* fn;
  TThread* thread;
  SyncRequest* next = nullptr;  // the queue's link
};

// The eventfd through which a worker wakes the main thread's event loop. Made once
// and kept for the life of the process, so that a worker may write to it without
// a lock whatever the main thread does with its watcher meanwhile.
int WakeFd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void WakeLoop() {
  const std::uint64_t one = 1;
  if (WakeFd() >= 0) (void)!::write(WakeFd(), &one, sizeof one);
}

// Lives in the main thread. A worker wakes it by writing to the eventfd, which the
// main thread's event loop watches; the loop then drains the queue. (A posted Qt
// event would do too, but its memory crosses threads through Qt's own locks,
// which ThreadSanitizer cannot see.)
class Waker : public QObject {
 public:
  Waker() {
    if (WakeFd() < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(WakeFd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [] {
      // One read takes the whole count and clears it.
      std::uint64_t count = 0;
      (void)!::read(WakeFd(), &count, sizeof count);
      CheckSynchronize();
    });
  }

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

// The queue of calls: workers push onto a lock-free stack; the main thread takes
// the whole stack at once and keeps it, in queue order, in a list of its own.
std::atomic<SyncRequest*> g_pushed{nullptr};
SyncRequest* g_taken = nullptr;  // main thread only: taken, not yet run, oldest first
SyncRequest** g_taken_end = &g_taken;

// The main thread blocks on g_main_cv (under g_mu) while it waits for a call or
// for a thread to end. A worker that queues into an empty queue takes g_mu only
// when the main thread says it is waiting there.
std::mutex g_mu;
std::condition_variable g_main_cv;  // main: a call was queued, or a thread ended
std::atomic<bool> g_main_waiting{false};
std::unique_ptr<Waker> g_waker;  // main thread only
bool g_draining = false;         // main thread only
std::atomic<std::thread::id> g_main_id{};

void NoteMainThread() {
  std::thread::id none{};
  g_main_id.compare_exchange_strong(none, std::this_thread::get_id());
}

// Worker: queues `req` and wakes the main thread when the queue was empty (when
// it was not, the wake-up of the call before it is still to be taken, and the
// main thread takes every queued call when it takes one).
void Push(SyncRequest* req) {
  SyncRequest* head = g_pushed.load(std::memory_order_relaxed);
  do {
    req->next = head;
  } while (!g_pushed.compare_exchange_weak(head, req, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
  if (head != nullptr) return;
  WakeLoop();
  if (g_main_waiting.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_main_cv.notify_all();
  }
}

// Main thread: the oldest queued call not yet run, or null.
SyncRequest* PopOldest() {
  if (g_taken == nullptr) {
    // The stack holds the newest call first: reverse it into queue order.
    SyncRequest* req = g_pushed.exchange(nullptr, std::memory_order_acquire);
    SyncRequest* reversed = nullptr;
    SyncRequest* last = req;
    while (req != nullptr) {
      SyncRequest* next = req->next;
      req->next = reversed;
      reversed = req;
      req = next;
    }
    g_taken = reversed;
    g_taken_end = reversed != nullptr ? &last->next : &g_taken;
  }
  SyncRequest* req = g_taken;
  if (req != nullptr) {
    g_taken = req->next;
    if (g_taken == nullptr) g_taken_end = &g_taken;
  }
  return req;
}

bool Queued() { return g_taken != nullptr || g_pushed.load(std::memory_order_seq_cst) != nullptr; }

// Main thread: blocks until `ready` holds, a call is queued, or `timeout_ms` has
// passed (negative: no limit). `ready` is tested under g_mu.
template <typename Ready>
void WaitForWork(int timeout_ms, Ready ready) {
  std::unique_lock<std::mutex> lock(g_mu);
  g_main_waiting.store(true, std::memory_order_seq_cst);
  auto done = [&] { return ready() || Queued(); };
  if (timeout_ms < 0) {
    g_main_cv.wait(lock, done);
  } else {
    g_main_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }
  g_main_waiting.store(false, std::memory_order_relaxed);
}

}  // namespace

// Runs the queued calls one at a time, oldest first. `nested`: also when a call is
// already running further up the main thread's stack (WaitFor must drain even
// there, or a worker it waits for could never finish its call).
bool DrainCalls(bool nested) {
  if (g_draining && !nested) return false;
  const bool outer = g_draining;
  g_draining = true;
  bool ran = false;
  while (SyncRequest* req = PopOldest()) {
    TThread* thread = req->thread;
    Guarded(*req->fn);
    thread->EndCall();  // the worker may go on and free req from here
    ran = true;
  }
  g_draining = outer;
  return ran;
}

namespace detail {

void SetMainThread() { g_main_id.store(std::this_thread::get_id()); }

void SetSyncWakeUp(bool enabled) {
  if (enabled) {
    g_waker = std::make_unique<Waker>();
    // Calls queued before the wake-up existed get one of their own.
    if (Queued()) WakeLoop();
  } else {
    g_waker.reset();
  }
}

}  // namespace detail

bool IsMainThread() { return g_main_id.load() == std::this_thread::get_id(); }

bool CheckSynchronize(int timeout_ms) {
  if (!IsMainThread()) return false;
  if (g_draining) return false;
  if (timeout_ms > 0 && !Queued()) WaitForWork(timeout_ms, [] { return false; });
  return DrainCalls(false);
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
    // A worker still in its call is released by the end of the call.
    if (!in_call_) cv_.notify_one();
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
    DrainCalls(true);
    WaitForWork(-1, [this] { return Finished(); });
  }
}

void TThread::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    Guarded(fn);
    return;
  }
  SyncRequest req{&fn, this};
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_call_ = true;
  }
  Push(&req);
  // Blocks until the main thread has run the call; then the safe point: a Suspend
  // made by the main thread (inside fn, say) holds the worker here until it is
  // resumed or asked to stop.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !in_call_ && (suspend_count_ == 0 || Terminated()); });
}

void TThread::EndCall() {
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_call_ = false;
    release = suspend_count_ == 0 || Terminated();
  }
  // Only this worker waits on cv_. The object lives on: only the main thread,
  // which is here, frees it.
  if (release) cv_.notify_one();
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
