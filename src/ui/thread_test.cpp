#include "ui/thread.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ui/application.h"

namespace ui {
namespace {

using std::chrono::milliseconds;

// A thread whose body is given by the test.
class FnThread : public TThread {
 public:
  using Body = std::function<void(FnThread&)>;
  explicit FnThread(Body body, bool create_suspended = true)
      : TThread(create_suspended), body_(std::move(body)) {}
  ~FnThread() override { StopAndWait(); }

  using TThread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  Body body_;
};

// Drains synchronised calls until `done` holds; false when it did not within 10 s.
bool DrainUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    CheckSynchronize(5);
  }
  return true;
}

// Waits, without draining, until `done` holds; false when it did not within 10 s.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A worker that makes synchronised calls one after another until it is stopped;
// `calls` counts those the main thread has run. `on_call` runs inside each.
struct LoopingWorker {
  int calls = 0;  // main thread only
  std::function<void(int call)> on_call;
  std::unique_ptr<FnThread> thread = std::make_unique<FnThread>([this](FnThread& t) {
    while (!t.Terminated()) {
      t.Synchronize([this] {
        ++calls;
        if (on_call) on_call(calls);
      });
    }
  });
};

TEST(TThread, CreatedSuspendedRunsNothingUntilResumed) {
  std::atomic<bool> ran{false};
  FnThread t([&](FnThread&) { ran = true; });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(t.Finished());
  t.Resume();
  t.WaitFor();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(t.Finished());
}

TEST(TThread, StartedAheadRunsNothingUntilResumedNorWhenStoppedFirst) {
  std::atomic<bool> ran{false};
  {
    FnThread t([&](FnThread&) { ran = true; });
    t.Start();
    t.Start();  // a second start changes nothing
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(t.Finished());
    t.Resume();
    t.WaitFor();
    EXPECT_TRUE(ran);
  }
  ran = false;
  {
    FnThread stopped([&](FnThread&) { ran = true; });
    stopped.Start();
  }  // freed while waiting for its first resume
  EXPECT_FALSE(ran);
}

TEST(TThread, NotSuspendedStartsOnOneResume) {
  std::atomic<bool> ran{false};
  FnThread t([&](FnThread&) { ran = true; }, /*create_suspended=*/false);
  t.Resume();
  t.WaitFor();
  EXPECT_TRUE(ran);
}

TEST(TThread, StopBeforeFirstResumeNeverRunsExecute) {
  std::atomic<bool> ran{false};
  {
    FnThread t([&](FnThread&) { ran = true; });
    t.Terminate();
    t.Resume();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
  }
  {
    FnThread never([&](FnThread&) { ran = true; });  // freed without any resume
  }
  EXPECT_FALSE(ran);
}

TEST(TThread, SynchronizeBlocksWorkerUntilMainRanTheCall) {
  std::atomic<bool> queued{false};
  std::atomic<bool> returned{false};
  bool ran_on_main = false;
  FnThread t([&](FnThread& self) {
    queued = true;
    self.Synchronize([&] { ran_on_main = IsMainThread(); });
    returned = true;
  });
  t.Resume();
  ASSERT_TRUE(WaitUntil([&] { return queued.load(); }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(returned) << "worker went on before the main thread ran its call";
  t.WaitFor();
  EXPECT_TRUE(ran_on_main);
  EXPECT_TRUE(returned);
}

TEST(TThread, SuspendInsideCallHoldsWorkerAtSafePointUntilResumedAsOften) {
  LoopingWorker w;
  int suspends_at_call = 0;
  w.on_call = [&](int call) {
    if (call == 1) {
      // Nested: two suspends need two resumes.
      w.thread->Suspend();
      w.thread->Suspend();
      suspends_at_call = 1;
    } else if (call == 2) {
      w.thread->Suspend();
      suspends_at_call = 2;
    }
  };
  w.thread->Resume();
  ASSERT_TRUE(DrainUntil([&] { return w.calls == 1; }));

  // Held after its first call: no second call arrives.
  EXPECT_FALSE(CheckSynchronize(50));
  w.thread->Resume();
  EXPECT_FALSE(CheckSynchronize(50));
  EXPECT_EQ(w.calls, 1);
  w.thread->Resume();
  // Resuming a thread that is not suspended is not counted: the suspend made in
  // call 2 still holds it afterwards.
  w.thread->Resume();
  ASSERT_TRUE(DrainUntil([&] { return w.calls == 2; }));
  EXPECT_FALSE(CheckSynchronize(50));
  EXPECT_EQ(w.calls, 2);
  w.thread->Resume();
  ASSERT_TRUE(DrainUntil([&] { return w.calls >= 3; }));
  EXPECT_EQ(suspends_at_call, 2);
}

TEST(TThread, WaitForRunsQueuedCallsOfTheThreadItWaitsFor) {
  int ran = 0;
  FnThread t([&](FnThread& self) {
    for (int i = 0; i < 3; ++i) self.Synchronize([&] { ++ran; });
  });
  t.Resume();
  t.WaitFor();  // would deadlock if it did not run the worker's calls
  EXPECT_EQ(ran, 3);
}

TEST(TThread, CallsOfManyWorkersNeverOverlapAndAllRun) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 40;
  int total = 0;  // main thread only: ThreadSanitizer sees any overlap
  bool inside = false;
  bool overlapped = false;
  std::vector<std::unique_ptr<FnThread>> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(std::make_unique<FnThread>([&](FnThread& self) {
      for (int c = 0; c < kCalls; ++c) {
        self.Synchronize([&] {
          overlapped |= inside;
          inside = true;
          ++total;
          inside = false;
        });
      }
    }));
  }
  for (auto& t : threads) t->Resume();
  for (auto& t : threads) t->WaitFor();
  EXPECT_EQ(total, kThreads * kCalls);
  EXPECT_FALSE(overlapped);
}

// The form's pattern, many times over: each call suspends its worker and, for
// most calls, resumes it again inside the call (the next page); the others are
// resumed later from outside any call (a new site). Every call must arrive: a
// lost wake-up of the main thread or of a worker leaves a call undelivered and
// the drain runs into its time limit. Each worker's calls arrive in its order.
TEST(TThread, SuspendResumeHandOffLosesNoWakeUp) {
  constexpr int kThreads = 10;
  constexpr int kCalls = 300;
  struct Worker {
    std::unique_ptr<FnThread> thread;
    int calls = 0;         // main thread only
    int last_seen = 0;     // main thread only
    bool in_order = true;  // main thread only
    bool held = false;     // main thread only: suspended, not resumed in its call
  };
  std::vector<Worker> workers(kThreads);
  bool inside = false;
  bool overlapped = false;
  for (int i = 0; i < kThreads; ++i) {
    Worker& w = workers[static_cast<std::size_t>(i)];
    w.thread = std::make_unique<FnThread>([&w, &inside, &overlapped, i](FnThread& self) {
      for (int c = 1; c <= kCalls && !self.Terminated(); ++c) {
        self.Synchronize([&w, &inside, &overlapped, &self, c, i] {
          overlapped |= inside;
          inside = true;
          w.in_order &= c == w.last_seen + 1;
          w.last_seen = c;
          ++w.calls;
          self.Suspend();
          if ((c + i) % 7 != 0) {
            self.Resume();  // the next page, handed out inside the call
          } else {
            w.held = true;  // resumed later, outside any call
          }
          inside = false;
        });
      }
    });
  }
  for (auto& w : workers) w.thread->Resume();
  int total = 0;
  ASSERT_TRUE(DrainUntil([&] {
    total = 0;
    for (auto& w : workers) {
      if (w.held) {
        w.held = false;
        w.thread->Resume();
      }
      total += w.calls;
    }
    return total == kThreads * kCalls;
  })) << "calls delivered: "
      << total;
  for (auto& w : workers) {
    EXPECT_TRUE(w.in_order);
    w.thread->WaitFor();
  }
  EXPECT_FALSE(overlapped);
}

// A main thread blocked waiting for a call is woken by the call, whether it waits
// with a time limit or for a thread to end.
TEST(TThread, MainThreadWaitingIsWokenByACall) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> go{false};
    bool ran = false;
    FnThread t([&](FnThread& self) {
      while (!go) std::this_thread::yield();
      self.Synchronize([&] { ran = true; });
    });
    t.Resume();
    go = true;
    const auto start = std::chrono::steady_clock::now();
    bool got = false;
    while (!got && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      got = CheckSynchronize(60000);
    }
    ASSERT_TRUE(got);
    // Far below the minute it would wait when the wake-up were lost.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(ran);
  }
}

TEST(TThread, ErrorInCallIsReportedAndWorkerGoesOn) {
  std::atomic<bool> went_on{false};
  FnThread t([&](FnThread& self) {
    self.Synchronize([] { throw std::runtime_error("Lock Required."); });
    went_on = true;
  });
  testing::internal::CaptureStderr();
  t.Resume();
  t.WaitFor();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(went_on);
  EXPECT_NE(err.find(": Lock Required.\n"), std::string::npos) << err;
}

TEST(TThread, ErrorEscapingExecuteEndsOnlyTheThread) {
  FnThread t([](FnThread&) { throw std::runtime_error("boom"); });
  t.Resume();
  t.WaitFor();
  ASSERT_TRUE(t.Finished());
  EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
}

// Freeing must end the thread whatever it is doing.
TEST(TThread, FreeingEndsThreadInEveryState) {
  {
    SCOPED_TRACE("never started");
    FnThread t([](FnThread&) { FAIL() << "ran"; });
  }
  {
    SCOPED_TRACE("busy, never calling back");
    std::atomic<bool> started{false};
    auto t = std::make_unique<FnThread>([&](FnThread& self) {
      started = true;
      while (!self.Terminated()) std::this_thread::sleep_for(milliseconds(1));
    });
    t->Resume();
    ASSERT_TRUE(DrainUntil([&] { return started.load(); }));
    t.reset();
  }
  {
    SCOPED_TRACE("suspended at its safe point by its last call");
    LoopingWorker w;
    w.on_call = [&](int) { w.thread->Suspend(); };
    w.thread->Resume();
    ASSERT_TRUE(DrainUntil([&] { return w.calls == 1; }));
    w.thread.reset();
    EXPECT_EQ(w.calls, 1);
  }
  {
    // The completion that runs inside the wait suspends the very worker being
    // waited for, and nothing resumes it: the stop request still lets it end.
    SCOPED_TRACE("suspended by a call run during the wait");
    std::atomic<bool> calling{false};
    bool ran_in_wait = false;
    auto t = std::make_unique<FnThread>([&](FnThread& self) {
      calling = true;
      self.Synchronize([&] {
        self.Suspend();
        ran_in_wait = self.Terminated();
      });
      while (!self.Terminated()) std::this_thread::sleep_for(milliseconds(1));
    });
    t->Resume();
    ASSERT_TRUE(WaitUntil([&] { return calling.load(); }));
    t.reset();
    EXPECT_TRUE(ran_in_wait);
  }
}

// Ten workers calling back at once while the message loop runs: every call runs
// from the loop (the wake-ups of calls queued behind one another fold into one),
// and the workers end promptly when freed afterwards.
TEST(TThread, BurstOfCallsRunsFromTheMessageLoop) {
  constexpr int kThreads = 10;
  constexpr int kCalls = 200;
  int total = 0;  // main thread only
  std::vector<std::unique_ptr<FnThread>> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(std::make_unique<FnThread>([&](FnThread& self) {
      for (int c = 0; c < kCalls; ++c) {
        self.Synchronize([&] {
          if (++total == kThreads * kCalls) Application::Instance()->PostQuitMessage(7);
        });
      }
      while (!self.Terminated()) std::this_thread::sleep_for(milliseconds(1));
    }));
  }
  for (auto& t : threads) t->Resume();
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout,
                   [] { Application::Instance()->PostQuitMessage(-99); });
  watchdog.start(20000);
  EXPECT_EQ(Application::Instance()->Run(), 7);
  EXPECT_EQ(total, kThreads * kCalls);
  threads.clear();  // each ends at its stop test
}

TEST(TThread, CallsRunFromTheMessageLoop) {
  FnThread t([](FnThread& self) {
    self.Synchronize([] { Application::Instance()->PostQuitMessage(5); });
  });
  t.Resume();
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout,
                   [] { Application::Instance()->PostQuitMessage(-99); });
  watchdog.start(10000);
  // The loop takes the wake-up event, runs the call, then its quit message.
  EXPECT_EQ(Application::Instance()->Run(), 5);
  t.WaitFor();
}

}  // namespace
}  // namespace ui
