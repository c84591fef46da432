#include "ui/application.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include "ui/thread.h"

namespace ui {

namespace {

Application* g_instance = nullptr;

// A QApplication that keeps the loop alive when a handler lets an error escape:
// the last line of defence behind Guarded.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    bool handled = false;
    Guarded([&] { handled = QApplication::notify(receiver, event); });
    return handled;
  }
};

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The quit message: a posted event, so that it is taken after what was posted
// before it.
const QEvent::Type kQuitEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class QuitEvent : public QEvent {
 public:
  explicit QuitEvent(int code) : QEvent(kQuitEvent), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

void WriteErrorLine(const std::string& caption, const std::string& text) {
  std::string line = caption + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Report(const std::exception& e) {
  if (Application* app = Application::Instance()) {
    app->ShowException(e);
  } else {
    WriteErrorLine(TitleFromProgramPath(program_invocation_name), ErrorBoxText(e.what()));
  }
}

// The write end of the pipe through which signal handlers wake the main thread.
int g_signal_fd = -1;

void OnEndSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (g_signal_fd >= 0) (void)!::write(g_signal_fd, &byte, 1);
  errno = saved;
}

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

// SIGTERM, SIGINT and SIGHUP turned into an end request on the main thread: the
// handler writes a byte into a pipe that the event loop watches.
struct Application::SignalWatch {
  explicit SignalWatch(Application* app) {
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    notifier = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, app] {
      char buf[64];
      while (::read(fds[0], buf, sizeof buf) > 0) {
      }
      app->RequestEnd();
    });
    g_signal_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = OnEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
      ::sigaction(kEndSignals[i], &sa, &old[i]);
    }
  }
  ~SignalWatch() {
    if (fds[0] < 0) return;
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
      ::sigaction(kEndSignals[i], &old[i], nullptr);
    }
    g_signal_fd = -1;
    notifier.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier;
  struct sigaction old[std::size(kEndSignals)]{};
};

class QuitTarget : public QObject {
 public:
  explicit QuitTarget(Application* app) : app_(app) {}

  bool event(QEvent* e) override {
    if (e->type() == kQuitEvent) {
      app_->TakeQuit(static_cast<QuitEvent*>(e)->code());
      return true;
    }
    return QObject::event(e);
  }

 private:
  Application* app_;
};

std::string ErrorBoxText(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

std::string TitleFromProgramPath(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  }
  return name;
}

QString ToQString(const std::string& text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Invalid UTF-8 decodes with replacement characters; take such text as Latin-1
  // so that every byte keeps a character of its own.
  if (s.toUtf8() != QByteArray(text.data(), static_cast<qsizetype>(text.size()))) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  }
  return s;
}

std::string ErrorKind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string kind = status == 0 && name != nullptr ? name : mangled;
  std::free(name);
  return kind;
}

bool IsHeadless() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return true;
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

// Complete before the constructor, which needs the held-back list's destructor.
struct Application::HeldBack {
  QPointer<QObject> receiver;
  std::function<QEvent*()> make_event;
};

Application::Application(int& argc, char** argv) {
  if (g_instance != nullptr) throw std::logic_error("Application created twice");
  detail::SetMainThread();
  if (argc > 0 && argv[0] != nullptr) program_ = argv[0];
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i] != nullptr ? argv[i] : "");
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY") && !EnvSet("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  qt_argv_[0] = program_.data();
  app_ = std::make_unique<GuardedApplication>(qt_argc_, qt_argv_);
  // Only the quit message ends the loop: an error box closed while the form is
  // hidden must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  quit_target_ = std::make_unique<QuitTarget>(this);
  // The desktop session is ending: the same answer as a close of the window, which
  // is always allowed, so the tool never holds the session's end up.
  QObject::connect(app_.get(), &QGuiApplication::commitDataRequest, quit_target_.get(),
                   [this](QSessionManager&) { RequestEnd(); });
  g_instance = this;
  detail::SetSyncWakeUp(true);
}

Application::~Application() {
  signals_.reset();
  detail::SetSyncWakeUp(false);
  g_instance = nullptr;
  quit_target_.reset();
  app_.reset();
}

Application* Application::Instance() { return g_instance; }

void Application::HoldBack(QObject* receiver, std::function<QEvent*()> make_event) {
  held_back_.push_back(HeldBack{receiver, std::move(make_event)});
}

int Application::Run() {
  if (!signals_) signals_ = std::make_unique<SignalWatch>(this);
  if (main_form_ != nullptr && ShowMainForm) main_form_->show();
  // A quit message taken before the loop ran (inside an error box during start-up,
  // say) ends the run at once: QCoreApplication::exit() only ends running loops.
  if (!quit_taken_) {
    const int rc = QApplication::exec();
    if (!quit_taken_) return rc;  // ended by something else than the quit message
  }
  quit_taken_ = false;
  std::vector<HeldBack> held = std::move(held_back_);
  held_back_.clear();
  for (HeldBack& h : held) {
    if (h.receiver != nullptr) QCoreApplication::postEvent(h.receiver, h.make_event());
  }
  return quit_code_;
}

void Application::TakeQuit(int code) {
  quit_taken_ = true;
  quit_code_ = code;
  QCoreApplication::exit(code);  // also ends a modal loop the message was taken in
}

void Application::Terminate() { PostQuitMessage(0); }

void Application::RequestEnd() {
  if (OnEndRequest) {
    Guarded(OnEndRequest);
  } else {
    Terminate();
  }
}

void Application::PostQuitMessage(int code) {
  QCoreApplication::postEvent(quit_target_.get(), new QuitEvent(code));
}

std::string Application::Title() const { return TitleFromProgramPath(program_); }

void Application::ShowException(const std::exception& e) {
  const std::string text = ErrorBoxText(e.what());
  const std::string caption = Title();
  WriteErrorLine(caption, text);
  // A box can only be shown on the main thread.
  if (QThread::currentThread() != app_->thread() || IsHeadless()) return;
  ShowErrorBox(caption, text);
}

void ShowErrorBox(const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::Critical, ToQString(caption), ToQString(text), QMessageBox::Ok);
  // A top-level window rather than a dialog: a dialog without an owner window is
  // kept off the task bar, and may come up behind the windows of other programs.
  box.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                     Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  QTimer::singleShot(0, &box, [&box] {
    box.raise();
    box.activateWindow();
  });
  box.exec();
}

std::vector<std::string> Application::Arguments() const { return args_; }

void Guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      Report(e);
    } catch (...) {
      // Reporting must not throw out of a handler; nothing more can be done.
    }
  } catch (...) {
    try {
      Report(std::runtime_error("Unknown error"));
    } catch (...) {
    }
  }
}

}  // namespace ui
