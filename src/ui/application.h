// The application object: owns the QApplication, runs the message loop, ends it on
// the quit message, and reports every error that escapes an event or message
// handler in the standard error box (or on standard error when there is no
// display), after which the loop goes on.
//
// Thread rules: main thread only, except where a declaration says otherwise. The
// free functions ErrorBoxText, TitleFromProgramPath and ToQString are pure and safe
// from any thread.
#ifndef UI_APPLICATION_H_
#define UI_APPLICATION_H_

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class QApplication;
class QEvent;
class QObject;
class QWidget;

namespace ui {

// A window message as the handlers see it: its number and its two parameters.
struct Message {
  int msg;
  std::intptr_t wparam;
  std::intptr_t lparam;
};

// The text of the error box for an error message: the message with a full stop
// added when the code of its last byte (unsigned) is above that of "."; an empty
// message stays empty.
std::string ErrorBoxText(const std::string& message);

// The application's title from the program file's path: the name without its
// folder (everything up to the last "/") and without anything from its first dot
// on, in lower case (A-Z only) after its first character:
// "/opt/x/BrekTitleDLL" -> "Brektitledll".
std::string TitleFromProgramPath(const std::string& path);

// An 8-bit string for display: read as UTF-8 when it is valid UTF-8, otherwise
// byte for byte as Latin-1. Never fails.
QString ToQString(const std::string& text);

// The kind of an error for reports: its type's name as the source spells it
// ("table::Error", "std::bad_alloc").
std::string ErrorKind(const std::exception& e);

// True when no box can be shown: Qt runs on the "offscreen" or "minimal" platform,
// or no QGuiApplication exists. Main thread.
bool IsHeadless();

class Application {
 public:
  // Creates the QApplication. When neither DISPLAY nor WAYLAND_DISPLAY nor
  // QT_QPA_PLATFORM is set (or each is empty), it selects Qt's offscreen platform
  // first, so that the tool also runs where there is no desktop. Closing the last
  // window does not end the loop (only the quit message does). The arguments are
  // copied; Qt is given the program name alone, so that no argument of the tool is
  // taken or removed as a Qt option. Only one Application may exist at a time.
  Application(int& argc, char** argv);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The one instance, or nullptr when none exists.
  static Application* Instance();

  // Runs the message loop until it takes a quit message; returns that message's
  // code. Shows the main form first when one is set and ShowMainForm is true. A
  // quit message posted before Run() is taken by it at once (after what was posted
  // earlier).
  int Run();

  // Posts the quit message with code 0.
  void Terminate();

  // Asked to end from outside the window: SIGTERM, SIGINT or SIGHUP while Run()
  // is on (from then until this object is destroyed, so that a second signal
  // cannot cut the shut-down short), or the desktop session ending. Calls
  // OnEndRequest inside Guarded, or Terminate() when none is set.
  std::function<void()> OnEndRequest;
  void RequestEnd();

  // Posts the quit message with `code`. The loop ends when it takes the message,
  // after every message posted before it. Safe from any thread.
  void PostQuitMessage(int code);

  // The title: TitleFromProgramPath of the program's argv[0].
  std::string Title() const;

  // The form Run() shows at the start when ShowMainForm is true; not owned.
  void SetMainForm(QWidget* form) { main_form_ = form; }
  QWidget* MainForm() const { return main_form_; }

  // Whether Run() shows the main form when the loop starts.
  bool ShowMainForm = true;

  // Reports an error: on a display, a modal box with the text ErrorBoxText(what),
  // caption Title(), a stop icon and one OK button; while headless, one line
  // "<caption>: <text>" on standard error, and nothing waits. Called off the main
  // thread it writes that line too.
  void ShowException(const std::exception& e);

  // The command-line arguments after the program name, as the raw bytes of argv.
  std::vector<std::string> Arguments() const;

  QApplication* Qt() const { return app_.get(); }

  // True from the moment the loop takes a quit message until Run() returns. Posted
  // window messages that reach a form meanwhile are held back and queued again
  // when Run() returns, so that nothing posted behind the quit message is handled
  // by the run it ends.
  bool QuitTaken() const { return quit_taken_; }
  void HoldBack(QObject* receiver, std::function<QEvent*()> make_event);

 private:
  friend class QuitTarget;
  void TakeQuit(int code);

  // What Qt is given: the program name alone. Declared before app_, which keeps
  // references to them.
  std::string program_;
  int qt_argc_ = 1;
  char* qt_argv_[2] = {nullptr, nullptr};
  std::vector<std::string> args_;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QObject> quit_target_;
  QWidget* main_form_ = nullptr;
  bool quit_taken_ = false;
  int quit_code_ = 0;
  struct SignalWatch;
  std::unique_ptr<SignalWatch> signals_;
  struct HeldBack;
  std::vector<HeldBack> held_back_;
};

// Runs `fn`. Anything it throws is reported through Application::ShowException
// (standard error when no Application exists; "Unknown error" for what is not a
// std::exception) and swallowed. Every event and message handler runs inside it.
void Guarded(const std::function<void()>& fn);

// Wraps a handler for Qt's connect(): the returned callable runs `fn` inside
// Guarded, with the signal's arguments when `fn` takes them all, else with none.
namespace detail {
// Calls `fn` with `args` when it takes them all, else with none. (A template of its
// own, so that the call not taken is never checked.)
template <typename Fn, typename... Args>
void CallSlot(const Fn& fn, Args&&... args) {
  if constexpr (std::is_invocable_v<const Fn&, Args...>) {
    fn(std::forward<Args>(args)...);
  } else {
    fn();
  }
}
}  // namespace detail

template <typename Fn>
auto GuardedSlot(Fn fn) {
  return [fn = std::move(fn)](auto&&... args) {
    Guarded([&] { detail::CallSlot(fn, std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace ui

#endif  // UI_APPLICATION_H_
