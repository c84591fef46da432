// The fetch worker: a thread that owns one HTTP client, fetches the page whose URL
// the main thread hands it, takes the page's title out of the reply body as it
// arrives (never holding the whole body) and hands the result back through a
// synchronous call into the main thread.
//
// Hand-over protocol (main thread): while the worker is suspended (newly created,
// or suspended by its completion), write URL, PageKey and PageFile, then Resume().
// The worker fetches, sets Title and Success, and calls SyncWorkerDone through
// Synchronize; the completion runs on the main thread while the worker is blocked
// and normally suspends it, reads Title/Success/PageKey/PageFile and clears URL.
//
// Thread rules: URL, PageKey, PageFile and SlotIndex are written by the main thread
// only while the worker is suspended or blocked in its call-back; Title and Success are
// written by the worker before its call-back and read by the main thread inside
// it. AbortFetch and the TThread stop request are safe from any thread.
#ifndef APP_HTTPTHR2_H_
#define APP_HTTPTHR2_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/client.h"
#include "http/limits.h"
#include "ui/thread.h"

class THTTPThread : public ui::TThread {
 public:
  // The completion: called on the main thread with the worker's slot and whether
  // its last fetch succeeded. Must not free this worker.
  using Completion = std::function<void(int slot, bool success)>;

  // Creates the worker suspended; nothing runs until the first Resume(). Its client
  // gets `limits` (the tool's time-outs and caps unless a test shortens them).
  explicit THTTPThread(Completion done, const http::Limits& limits = http::Limits());

  // Ends the thread before the members die: aborts a fetch in flight (it fails at
  // once and its completion still runs while this waits), sets the stop request,
  // resumes once and waits, running queued completions meanwhile.
  ~THTTPThread() override;

  // Ends the thread as the destructor does (abort the fetch in flight, stop,
  // resume once, wait while running queued completions). Call it before freeing
  // the worker when the completion finds the worker through the owner's pointer:
  // while a std::unique_ptr is being reset it already holds null, so a completion
  // that runs inside the destructor's wait would not find the worker. Idempotent;
  // the destructor then has nothing left to do. Main thread.
  void StopThread();

  // Stores the worker's slot number. Call once, before the first Resume().
  void Setup(int slot);

  // The text of the first title element of an HTML body (see http::ExtractTitle).
  static std::string ExtractTitle(const std::string& body);

  // The synchronous call-back: runs the completion with SlotIndex and Success.
  // Main thread.
  void SyncWorkerDone();

  // Any thread: the fetch in progress fails at once, and so does every later one
  // of this worker. For shut-down. Safe before the client exists and after it is
  // gone.
  void AbortFetch();

  std::unique_ptr<http::Client> HTTP;  // created and freed by Execute
  std::string URL;                     // the page to fetch; empty: nothing to do
  int SlotIndex = 0;
  bool Success = false;
  std::int32_t PageKey = 0;  // carried for the main thread, never read here
  std::string PageFile;      // the page's Filename as read; carried like PageKey
  std::string Title;

 protected:
  void Execute() override;

 private:
  Completion done_;
  http::Limits limits_;
  std::mutex http_mu_;            // guards the HTTP pointer against AbortFetch
  bool abort_requested_ = false;  // guarded by http_mu_
};

#endif  // APP_HTTPTHR2_H_
