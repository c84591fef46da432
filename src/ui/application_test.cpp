#include "ui/application.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/form.h"

namespace ui {
namespace {

// Set in the child process that checks the platform choice without a display.
constexpr char kChildVar[] = "UI_TEST_HEADLESS_CHILD";

// The program path and arguments every test process's Application gets: a Windows
// style name with dots, and an argument that is not UTF-8.
char g_arg0[] = "/opt/tool/BrekTitleDLL.exe";
char g_arg1[] = "-platform";
char g_arg2[] = "Caf\xe9 Site";
char* g_argv[] = {g_arg0, g_arg1, g_arg2, nullptr};
int g_argc = 3;

class AppEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // Never show a box that waits for a click, even on a developer's desktop. The
    // child process is started with no display settings at all.
    if (std::getenv(kChildVar) == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = new Application(g_argc, g_argv);
  }
  void TearDown() override { delete app_; }

 private:
  Application* app_ = nullptr;
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new AppEnvironment);

// Runs the loop with a watchdog: a test that fails to quit ends with code -99.
int RunBounded() {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout,
                   [] { Application::Instance()->PostQuitMessage(-99); });
  watchdog.start(10000);
  return Application::Instance()->Run();
}

TEST(ErrorBoxText, AddsFullStopAfterBytesAboveDot) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"letter", "File not found", "File not found."},
      {"digit", "I/O error 32", "I/O error 32."},
      {"slash", "a/", "a/."},
      {"full stop", "Lock Required.", "Lock Required."},
      {"exclamation below dot", "Stop!", "Stop!"},
      {"comma below dot", "a,", "a,"},
      {"blank", "trailing ", "trailing "},
      {"empty", "", ""},
      {"high byte is unsigned", "Caf\xe9", "Caf\xe9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorBoxText(c.message), c.expected);
  }
}

TEST(ErrorKind, NamesTheTypeAsTheSourceSpellsIt) {
  EXPECT_EQ(ErrorKind(std::runtime_error("x")), "std::runtime_error");
  EXPECT_EQ(ErrorKind(std::bad_alloc()), "std::bad_alloc");
}

TEST(Application, EndSignalsWhileTheLoopRunsBecomeEndRequests) {
  Application* app = Application::Instance();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    int requests = 0;
    app->OnEndRequest = [&] {
      ++requests;
      app->PostQuitMessage(7);
    };
    QTimer::singleShot(0, [sig] { ::raise(sig); });
    EXPECT_EQ(RunBounded(), 7);
    EXPECT_EQ(requests, 1);
  }
  app->OnEndRequest = nullptr;
}

TEST(TitleFromProgramPath, NameWithoutFolderAndDotsLowerAfterFirst) {
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "BrekTitleDLL", "Brektitledll"},
      {"folder and extension", "/usr/local/bin/BrekTitleDLL.exe", "Brektitledll"},
      {"first dot counts", "./Tool.v2.bin", "Tool"},
      {"lower first letter stays", "brekTITLE", "brektitle"},
      {"relative folder with dot", "../my.dir/AbC", "Abc"},
      {"leading dot", "/x/.hidden", ""},
      {"empty", "", ""},
      {"trailing slash", "/x/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TitleFromProgramPath(c.path), c.expected);
  }
}

TEST(ToQString, Utf8OrLatin1) {
  EXPECT_EQ(ToQString("Caf\xc3\xa9"), QString::fromUtf8("Caf\xc3\xa9"));
  const QString latin = ToQString("Caf\xe9");
  ASSERT_EQ(latin.size(), 4);
  EXPECT_EQ(latin.at(3).unicode(), 0xe9);
}

TEST(Application, TitleAndRawArguments) {
  Application* app = Application::Instance();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Title(), "Brektitledll");
  // Qt was not given the arguments: "-platform" is not taken as a Qt option.
  EXPECT_EQ(app->Arguments(), (std::vector<std::string>{"-platform", "Caf\xe9 Site"}));
}

TEST(Guarded, ReportsOnStandardErrorAndContinues) {
  testing::internal::CaptureStderr();
  bool after = false;
  Guarded([] { throw std::runtime_error("Cannot open file"); });
  Guarded([] { throw 42; });
  Guarded([&] { after = true; });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_EQ(err, "Brektitledll: Cannot open file.\nBrektitledll: Unknown error.\n");
}

// Records every message it is given; throws for message 4000.
class RecordingForm : public Form {
 public:
  std::vector<Message> seen;
  std::function<void(const Message&)> also;

 protected:
  void HandleMessage(const Message& m) override {
    seen.push_back(m);
    if (also) also(m);
    if (m.msg == 4000) throw std::runtime_error("handler failed");
  }
};

TEST(Form, PostedMessagesRunLaterInOrderAndQuitComesAfterThem) {
  RecordingForm form;
  form.PostMessage(4025, 1, 2);
  form.PostMessage(4000);  // its error is reported; the loop goes on
  form.PostMessage(4024, 3, 0);
  Application::Instance()->PostQuitMessage(7);
  form.PostMessage(4025, 9, 9);  // after the quit: not taken by this run
  EXPECT_TRUE(form.seen.empty());

  testing::internal::CaptureStderr();
  EXPECT_EQ(RunBounded(), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Brektitledll: handler failed.\n");
  ASSERT_EQ(form.seen.size(), 3u);
  EXPECT_EQ(form.seen[0].msg, 4025);
  EXPECT_EQ(form.seen[0].wparam, 1);
  EXPECT_EQ(form.seen[0].lparam, 2);
  EXPECT_EQ(form.seen[1].msg, 4000);
  EXPECT_EQ(form.seen[2].msg, 4024);
  EXPECT_EQ(form.seen[2].wparam, 3);

  // The next run takes the message that was left, then its own quit.
  Application::Instance()->Terminate();
  EXPECT_EQ(RunBounded(), 0);
  ASSERT_EQ(form.seen.size(), 4u);
  EXPECT_EQ(form.seen[3].wparam, 9);
}

TEST(Form, SentMessageIsHandledAtOnceInsidePostedOne) {
  RecordingForm form;
  form.also = [&](const Message& m) {
    if (m.msg == 4025) {
      form.SendMessage(4024, 5, 0);
      // The sent message has been handled by now, before this handler goes on.
      EXPECT_EQ(form.seen.back().msg, 4024);
      Application::Instance()->Terminate();
    }
  };
  form.PostMessage(4025);
  EXPECT_EQ(RunBounded(), 0);
  ASSERT_EQ(form.seen.size(), 2u);
  EXPECT_EQ(form.seen[1].wparam, 5);
}

TEST(Form, SendMessageReturnsNormallyAfterHandlerError) {
  RecordingForm form;
  testing::internal::CaptureStderr();
  form.SendMessage(4000);
  form.SendMessage(4024, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Brektitledll: handler failed.\n");
  EXPECT_EQ(form.seen.size(), 2u);
}

TEST(Form, RejectsMessageOutsideUserRange) {
  RecordingForm form;
  EXPECT_THROW(form.PostMessage(12), std::invalid_argument);
}

TEST(Application, QuitTakenOutsideTheLoopEndsTheNextRunAtOnce) {
  // A quit message taken by a nested loop before Run() (an error box at
  // start-up, say) still ends the program.
  Application::Instance()->PostQuitMessage(4);
  QCoreApplication::processEvents();
  EXPECT_EQ(Application::Instance()->Run(), 4);
}

TEST(Application, ShowsMainFormWhenAskedOnly) {
  Application* app = Application::Instance();
  RecordingForm form;
  app->SetMainForm(&form);
  app->ShowMainForm = false;
  app->Terminate();
  RunBounded();
  EXPECT_FALSE(form.isVisible());
  app->ShowMainForm = true;
  app->Terminate();
  RunBounded();
  EXPECT_TRUE(form.isVisible());
  app->SetMainForm(nullptr);
}

// Runs in a child process started without DISPLAY, WAYLAND_DISPLAY and
// QT_QPA_PLATFORM (see the test below). Registered only there, so that test
// discovery never lists it.
class HeadlessChild : public testing::Test {
 public:
  void TestBody() override {
    EXPECT_EQ(QGuiApplication::platformName(), QString("offscreen"));
    EXPECT_TRUE(IsHeadless());
    Application::Instance()->ShowException(std::runtime_error("Disk full"));
  }
};

[[maybe_unused]] const bool g_child_registered = [] {
  if (std::getenv(kChildVar) == nullptr) return false;
  testing::RegisterTest("HeadlessChild", "ChoosesOffscreenAndReportsOnStandardError", nullptr,
                        nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new HeadlessChild; });
  return true;
}();

// Runs this test program again with `filter`, in an environment without the
// display settings; gives its exit code (-1 when it had to be killed) and its
// standard error. posix_spawn, not QProcess: ThreadSanitizer cannot follow the
// way QProcess forks.
struct ChildResult {
  int code = -1;
  std::string err;
};

ChildResult RunHeadlessChild(const std::string& filter) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        kv.rfind("QT_QPA_PLATFORM=", 0) == 0) {
      continue;
    }
    env_strings.push_back(kv);
  }
  env_strings.push_back(std::string(kChildVar) + "=1");
  std::vector<char*> envp;
  for (std::string& kv : env_strings) envp.push_back(kv.data());
  envp.push_back(nullptr);

  std::string exe = QCoreApplication::applicationFilePath().toStdString();
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ChildResult result;
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.err.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!timed_out && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

TEST(Application, ChoosesOffscreenWithoutDisplay) {
  const ChildResult child = RunHeadlessChild("HeadlessChild.*");
  EXPECT_EQ(child.code, 0) << child.err;
  EXPECT_NE(child.err.find("Brektitledll: Disk full.\n"), std::string::npos) << child.err;
}

}  // namespace
}  // namespace ui
