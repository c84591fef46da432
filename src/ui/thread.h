// A worker thread that can be created suspended, suspended and resumed (counted),
// asked to stop, and that hands work to the main thread with synchronous calls.
//
// The worker is stopped only at one safe point: when it returns from
// Synchronize(). A Suspend() made by the main thread (typically inside the
// synchronised call itself) holds the worker there until it has been resumed as
// often as it was suspended. A stop request also releases a worker held there, so
// a thread that has been asked to stop always runs on to its end.
//
// Synchronised calls of all threads go into one queue that the main thread drains
// (CheckSynchronize): when its message loop takes the wake-up event that
// Synchronize posts, and while it waits for a thread to end (WaitFor). The calls
// run one at a time, each to its end, inside Guarded, in the order they were
// queued.
//
// Hand-off costs: a worker queues its call without a lock and wakes the main
// thread only when the queue was empty (the main thread takes every call queued
// by then in one go); the main thread releases each worker through that worker's
// own lock and condition, so a completion wakes exactly the one worker it ends.
//
// Thread rules: the constructor, Resume, Suspend, WaitFor, StopAndWait and the
// destructor belong to the main thread (the thread that creates threads).
// Terminate, Terminated and Finished are safe from any thread. Execute and
// Synchronize run on the worker.
#ifndef UI_THREAD_H_
#define UI_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace ui {

class TThread;

// Main thread: runs every synchronised call queued so far, one at a time, each to
// its end. When nothing is queued it waits up to `timeout_ms` for a call to arrive
// (0: does not wait). Returns true when it ran at least one call. A call made
// while a call is already running on the main thread (a nested loop inside a
// synchronised call) returns false at once: calls never overlap.
bool CheckSynchronize(int timeout_ms = 0);

// True on the main thread: the thread that created the Application, or else the
// first TThread.
bool IsMainThread();

namespace detail {
// Used by Application. Marks the calling thread as the main thread.
void SetMainThread();
// true: each Synchronize also posts a wake-up event to the main thread's event
// loop, which then runs CheckSynchronize; false: no more wake-ups (before the
// QApplication is destroyed). Main thread; needs a QCoreApplication for true.
void SetSyncWakeUp(bool enabled);
}  // namespace detail

class TThread {
 public:
  // Creates the thread object. Suspended (the default): nothing runs until the
  // first Resume(). Not suspended: the thread starts at the first Resume() all
  // the same (Execute is virtual and cannot start before the derived object is
  // built), but one Resume() is always enough.
  explicit TThread(bool create_suspended = true);

  // Safety net: ends the thread as StopAndWait() does. A derived class must call
  // StopAndWait() in its own destructor, since Execute must not run on while the
  // derived members are being destroyed.
  virtual ~TThread();

  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the system thread now, still suspended: Execute runs only once the
  // thread has been resumed as often as it was suspended (or never, when a stop
  // request comes first). Lets the creator learn at once that no thread can be
  // had: throws std::system_error then, and the object stays as it was. Nothing
  // when the thread was started already.
  void Start();

  // Counts one resume. When the count of suspends reaches zero the thread runs:
  // the first time it starts Execute (unless a stop request is set: then Execute
  // never runs and the thread counts as finished), later it leaves its safe point.
  // Resuming a thread that is not suspended changes nothing.
  void Resume();

  // Counts one suspend; it takes effect when the worker next returns from
  // Synchronize(). Main thread only.
  void Suspend();

  // Sets the stop request, which Execute tests; releases a worker held at its safe
  // point. Any thread.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  // Waits until the thread has ended, draining the synchronised calls of all
  // threads meanwhile. Returns at once for a thread that never started. Must not be
  // called from inside this thread's own synchronised call (that would deadlock).
  void WaitFor();

  // True once Execute has returned, or when it never will run (stopped before its
  // first resume).
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // The error that escaped Execute and ended the thread, or null. Read it once
  // Finished() is true.
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  // The thread's body. Should test Terminated() regularly.
  virtual void Execute() = 0;

  // Worker: queues `fn` for the main thread, wakes it, and blocks until the main
  // thread has run it; then holds at the safe point while suspended (and not asked
  // to stop). An error escaping `fn` is reported on the main thread and not passed
  // back. Called on the main thread it runs `fn` at once.
  void Synchronize(const std::function<void()>& fn);

  // Ends the thread: Terminate, Resume once, WaitFor, join. Idempotent. Derived
  // destructors call it first.
  void StopAndWait();

 private:
  void ThreadMain();
  // Main thread: the call this worker queued has run; it may leave Synchronize
  // once it is not suspended (or is asked to stop).
  void EndCall();
  friend bool DrainCalls(bool nested);

  std::mutex mu_;
  std::condition_variable cv_;  // this worker's own wake-up; only it waits on cv_
  int suspend_count_;           // guarded by mu_
  bool started_ = false;        // guarded by mu_; main thread writes
  bool in_call_ = false;        // guarded by mu_: from queueing a call until it has run
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
  std::exception_ptr fatal_;  // written by the worker before finished_
};

}  // namespace ui

#endif  // UI_THREAD_H_
