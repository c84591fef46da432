// Whole runs of the real program: a fixture install (registry file, site table,
// page tables, extension-type file) made with dbftool, a page server on 127.0.0.1,
// the program started without a display, and the tables checked afterwards with
// dbftool dump and dbftool check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/calendar.h"
#include "platform/test_temp_dir.h"
#include "support/page_server.h"

namespace fs = std::filesystem;

namespace {

struct RunResult {
  int exit_code = -1;  // -1: did not end in time (killed)
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the child's peak resident set size
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Starts a program with its output in `scratch`, without the display settings of
// this process, then the extra environment on top.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& scratch) {
  const fs::path out_file = scratch / "stdout.txt";
  const fs::path err_file = scratch / "stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits at most `limit` for a started program; kills it when it does not end.
RunResult Wait(pid_t pid, const fs::path& scratch, std::chrono::seconds limit) {
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    rusage usage{};
    pid_t w = wait4(pid, &status, WNOHANG, &usage);
    if (w == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      r.max_rss_kb = usage.ru_maxrss;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.out = ReadFile(scratch / "stdout.txt");
  r.err = ReadFile(scratch / "stderr.txt");
  return r;
}

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const fs::path& scratch, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return Wait(Spawn(argv, env, scratch), scratch, limit);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// A page row of a fixture page table.
struct PageRow {
  std::string file_name;
  std::string file_type;
  std::string title;
  int last_lookup;
  int my_index;
  bool blank_index = false;  // MyIndex left blank (it reads as 0)
};

// Today's day number (days since 30 December 1899), local time.
int TodayNumber() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(platform::DayNumber(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

class Install {
 public:
  explicit Install(const std::string& name) {
    root_ = root_dir_.path();
    inst_ = root_ / name;
    fs::create_directories(inst_);
    SetRegistry("\"InstallPath\"=\"" + Escape(inst_.string() + "\\") + "\"");
    WriteFile(inst_ / "DataKVR" / "Exttypes.txt",
              "TypePlusExt\tExtensionType\tExtension\r\n"
              "documenthtm\tdocument\thtm\r\n"
              "imagegif\timage\tgif\r\n"
              "documenthtml\tdocument\thtml\r\n");
  }
  ~Install() {
    if (::testing::Test::HasFailure()) root_dir_.Keep();
  }

  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }
  void SetRegistry(const std::string& values) {
    WriteFile(
        root_ / "registry.reg",
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\Control]\r\n" + values + "\r\n");
  }

  static int Tool(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{DBFTOOL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::TestTempDir scratch;
    RunResult r = Run(argv, {}, scratch.path());
    if (out) *out = r.out;
    if (r.exit_code != 0) ADD_FAILURE() << "dbftool failed: " << r.err << r.out;
    return r.exit_code;
  }

  struct Site {
    std::string name;
    std::string url;
    bool lookup = true;
  };
  void SiteTable(const std::vector<Site>& sites) {
    std::vector<std::string> args{"create",  (inst_ / "DataMain" / "sSite.dbf").string(),
                                  "--field", "DESCRIPT:C:40",
                                  "--field", "WEBSITEURL:C:100",
                                  "--field", "LOOKUPPAGE:L:1",
                                  "--tag",   "DESCRIPT:UPPER(DESCRIPT)"};
    for (const auto& s : sites) {
      args.push_back("--row");
      args.push_back(s.name + "|" + s.url + "|" + (s.lookup ? "T" : "F"));
    }
    fs::create_directories(inst_ / "DataMain");
    Tool(args);
  }

  // A page table in Sites\<site>\Data\; `with_lookup` adds the LastLookup column.
  fs::path PageTable(const std::string& site, const std::vector<PageRow>& rows,
                     bool with_lookup = true, bool with_tag = true) {
    fs::path dir = inst_ / "Sites" / site / "Data";
    fs::create_directories(dir);
    fs::path dbf = dir / "FilNames.dbf";
    std::vector<std::string> args{"create",  dbf.string(),    "--field", "FILENAME:C:100",
                                  "--field", "FILETYPE:C:10", "--field", "PAGETITLE:C:60"};
    if (with_lookup) {
      args.push_back("--field");
      args.push_back("LASTLOOKUP:N:10");
    }
    args.push_back("--field");
    args.push_back("MYINDEX:N:10");
    if (with_tag) {
      args.push_back("--tag");
      args.push_back("MYINDEX:STR(MYINDEX,10)");
      args.push_back("--tag");
      args.push_back("TITLE:UPPER(PAGETITLE)");
    } else {
      args.push_back("--tag");
      args.push_back("OTHER:FILENAME");
    }
    for (const auto& r : rows) {
      std::string row = r.file_name + "|" + r.file_type + "|" + r.title;
      if (with_lookup) row += "|" + std::to_string(r.last_lookup);
      row += "|" + (r.blank_index ? std::string() : std::to_string(r.my_index));
      args.push_back("--row");
      args.push_back(row);
    }
    Tool(args);
    return dbf;
  }

  // Rows of a table as dbftool dump prints them, keyed by column name, values
  // trimmed of blanks at both ends; deleted records are left out.
  static std::vector<std::map<std::string, std::string>> Dump(const fs::path& dbf) {
    std::string out;
    Tool({"dump", dbf.string()}, &out);
    std::vector<std::string> lines = Lines(out);
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty()) return rows;
    std::vector<std::string> names = Split(lines[0], '\t');
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string> values = Split(lines[i], '\t');
      if (values.size() == names.size() + 1 && values[0] == "*") continue;
      std::map<std::string, std::string> row;
      for (std::size_t c = 0; c < names.size() && c < values.size(); ++c) {
        std::string v = values[c];
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        row[names[c]] = v;
      }
      rows.push_back(row);
    }
    return rows;
  }

  static void ExpectSound(const fs::path& dbf) {
    std::string out;
    EXPECT_EQ(Tool({"check", dbf.string()}, &out), 0) << out;
  }

  RunResult RunTool(const std::vector<std::string>& args = {},
                    std::chrono::seconds limit = std::chrono::seconds(60),
                    std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{BREKTITLE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    env["PALVORAN_REGISTRY"] = (root_ / "registry.reg").string();
    return Run(argv, env, root_, limit);
  }

  // Starts the program (for tests that act while it runs) and waits for it.
  pid_t StartTool(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all = env;
    all["PALVORAN_REGISTRY"] = (root_ / "registry.reg").string();
    return Spawn({BREKTITLE_EXE}, all, root_);
  }
  RunResult WaitTool(pid_t pid) { return Wait(pid, root_, std::chrono::seconds(60)); }

  const fs::path& inst() const { return inst_; }

 private:
  platform::TestTempDir root_dir_;
  fs::path root_;
  fs::path inst_;
};

std::string Field(const std::map<std::string, std::string>& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? "<missing " + name + ">" : it->second;
}

// The page row with MYINDEX `key`.
std::map<std::string, std::string> Row(const fs::path& dbf, int key) {
  for (auto& row : Install::Dump(dbf)) {
    if (Field(row, "MYINDEX") == std::to_string(key)) return row;
  }
  ADD_FAILURE() << "no row " << key << " in " << dbf;
  return {};
}

bool Requested(e2e::PageServer& server, const std::string& target) {
  for (const auto& t : server.Requests()) {
    if (t == target) return true;
  }
  return false;
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A real X display: Xvfb with a window manager that has a notification area.
class Desktop {
 public:
  Desktop() {
    if (!HaveProgram("Xvfb") || !HaveProgram("jwm") || !HaveProgram("xwininfo") ||
        !HaveProgram("xdotool")) {
      return;
    }
    scratch_ = scratch_dir_.path();
    fs::create_directories(scratch_ / "x");
    fs::create_directories(scratch_ / "wm");
    // Xvfb picks a free display number itself and writes it to the pipe once it
    // listens: tests that run side by side never share a display.
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp"},
                  {}, scratch_ / "x");
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (number.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1 &&
           read(fds[0], &c, 1) == 1) {
      number += c;
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      ADD_FAILURE() << "Xvfb did not start: " << ReadFile(scratch_ / "x" / "stderr.txt");
      return;
    }
    number_ = std::stoi(number);
    wm_ = Spawn({"jwm"}, {{"DISPLAY", display()}, {"HOME", scratch_.string()}}, scratch_ / "wm");
    // The notification area exists once the window manager has drawn its tray.
    for (int i = 0; i < 100 && Tree().find("JWM") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ready_ = true;
  }
  ~Desktop() {
    for (pid_t pid : {wm_, xvfb_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  bool ready() const { return ready_; }
  std::string display() const { return ":" + std::to_string(number_); }

  // The window tree as xwininfo prints it.
  std::string Tree() { return Command({"xwininfo", "-root", "-tree"}).out; }
  RunResult Command(const std::vector<std::string>& argv) {
    fs::create_directories(scratch_ / "cmd");
    return Run(argv, {{"DISPLAY", display()}}, scratch_ / "cmd", std::chrono::seconds(10));
  }

  // A window of the tree: its id, name, class, size and place on the screen, and
  // whether it is a top-level window (a child of the root).
  struct Window {
    std::string id;
    std::string name;
    std::string klass;
    int width = 0, height = 0, x = 0, y = 0;
    bool top_level = false;
    // The place in the stacking order of the top-level window that holds it (its
    // frame, once the window manager has framed it): 0 is the topmost.
    int stacking = 0;
  };
  std::vector<Window> Windows() {
    static const std::regex line(
        R"re(^( +)(0x[0-9a-f]+) "(.*)": \("[^"]*" "([^"]*)"\)  (\d+)x(\d+)\+-?\d+\+-?\d+  \+(-?\d+)\+(-?\d+))re");
    std::vector<Window> found;
    int top = -1;
    for (const std::string& l : Lines(Tree())) {
      if (l.rfind("     0x", 0) == 0) ++top;
      std::smatch m;
      if (!std::regex_search(l, m, line)) continue;
      found.push_back(Window{m[2], m[3], m[4], std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[7]),
                             std::stoi(m[8]), m[1].length() == 5, top});
    }
    return found;
  }

  // Polls `probe` every 50 ms until it holds or `limit` has passed.
  static bool WaitFor(const std::function<bool()>& probe,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!probe()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The property as xprop prints it ("<name>:  not found." when it is not set).
  std::string Property(const std::string& window, const std::string& name) {
    return Command({"xprop", "-id", window, name}).out;
  }
  // The windows a root property lists (_NET_CLIENT_LIST, _NET_ACTIVE_WINDOW, ...),
  // as numbers.
  std::vector<unsigned long> RootList(const std::string& name) {
    const std::string out = Command({"xprop", "-root", name}).out;
    std::vector<unsigned long> ids;
    static const std::regex id("0x[0-9a-f]+");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), id); it != std::sregex_iterator();
         ++it) {
      ids.push_back(std::stoul(it->str(), nullptr, 16));
    }
    return ids;
  }
  bool Viewable(const std::string& window) {
    return Command({"xwininfo", "-id", window}).out.find("Map State: IsViewable") !=
           std::string::npos;
  }
  // xdotool with its arguments; true when it succeeded.
  bool Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Command(argv).exit_code == 0;
  }

 private:
  int number_ = -1;
  platform::TestTempDir scratch_dir_;
  fs::path scratch_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  bool ready_ = false;
};

// --- the cases -------------------------------------------------------------

TEST(WholeRun, AllSitesFetchesDuePagesOfEverySiteThatAsksAndQuits) {
  e2e::PageServer server;
  Install inst("Suite");
  const int today = TodayNumber();
  const std::string day = std::to_string(today);
  server.Page("/index.htm", "Home");
  server.Page("/a/b.html", "  Spaced\tTitle \r\n");
  server.Page("/old.htm", "Old again");
  server.Page("/two.htm", "Two words");
  server.Page("/recent.htm", "never fetched");
  server.Page("/notitle.htm", "Untitled before");
  server.Page("/titled.htm", "never fetched");
  inst.SiteTable({{"alpha", server.base(), true},
                  {"beta", server.base() + "/", false},
                  {"gamma", "", true},
                  {"delta", server.base(), true},
                  {"../outside", server.base(), true},
                  {"nocdx", server.base(), true},
                  {"notag", server.base(), true},
                  {"nolookup", server.base(), true}});
  fs::path alpha = inst.PageTable("alpha", {{"/index.htm", "htm", "", 0, 1},
                                            {"a/b.html", "html", "stale", 0, 2},
                                            {"pic.gif", "gif", "", 0, 3},
                                            {"old.htm", "htm", "Old", today - 30, 4},
                                            {"recent.htm", "htm", "Recent", today - 29, 5},
                                            {"/t wo.htm", "htm", "", 0, -42},
                                            {"missing.htm", "htm", "Kept", 0, 7}});
  fs::path beta = inst.PageTable("beta", {{"beta.htm", "htm", "", 0, 1}});
  fs::path outside = inst.PageTable("../outside", {{"escape.htm", "htm", "", 0, 1}});
  fs::path nocdx = inst.PageTable("nocdx", {{"nocdx.htm", "htm", "", 0, 1}});
  fs::remove(nocdx.parent_path() / "FilNames.CDX");
  fs::path notag = inst.PageTable("notag", {{"notag.htm", "htm", "", 0, 1}}, true, false);
  fs::path nolookup = inst.PageTable(
      "nolookup", {{"notitle.htm", "htm", "", 0, 1}, {"titled.htm", "htm", "Has one", 0, 2}},
      false);

  RunResult r = inst.RunTool();
  ASSERT_EQ(r.exit_code, 0) << r.err;

  struct Expect {
    int key;
    std::string title;
    std::string lookup;
  };
  const Expect expected[] = {
      {1, "Home", day},
      {2, "Spaced\\tTitle", day} /* dump escapes the tab */,
      {3, "", "0"},
      {4, "Old again", day},
      {5, "Recent", std::to_string(today - 29)},
      {-42, "Two words", day},
      {7, "Kept", "0"},  // 404: nothing written
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    auto row = Row(alpha, e.key);
    EXPECT_EQ(Field(row, "PAGETITLE"), e.title);
    EXPECT_EQ(Field(row, "LASTLOOKUP"), e.lookup);
  }
  EXPECT_EQ(Field(Row(nolookup, 1), "PAGETITLE"), "Untitled before");
  EXPECT_EQ(Field(Row(nolookup, 2), "PAGETITLE"), "Has one");
  for (const fs::path& untouched : {beta, outside, nocdx, notag}) {
    EXPECT_EQ(Field(Install::Dump(untouched).at(0), "PAGETITLE"), "") << untouched;
  }
  for (const char* t : {"/recent.htm", "/pic.gif", "/titled.htm", "/beta.htm", "/escape.htm",
                        "/nocdx.htm", "/notag.htm"}) {
    EXPECT_FALSE(Requested(server, t)) << t;
  }
  EXPECT_TRUE(Requested(server, "/missing.htm"));
  // Sites passed over because their index lacks what the run needs are reported;
  // the ordinary passes, and the failed fetch of missing.htm, are not.
  EXPECT_NE(r.err.find("site \"nocdx\" passed over: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("site \"notag\" passed over: "), std::string::npos) << r.err;
  for (const char* quiet : {"\"beta\"", "\"gamma\"", "outside", "missing.htm"}) {
    EXPECT_EQ(r.err.find(quiet), std::string::npos) << quiet << ": " << r.err;
  }
  Install::ExpectSound(alpha);
  Install::ExpectSound(nolookup);
}

TEST(WholeRun, SingleSiteModeTakesTheLastArgumentWhateverItsLookupFlag) {
  e2e::PageServer server;
  Install inst("Suite");
  server.Page("/a.htm", "A");
  server.Page("/b.htm", "B");
  inst.SiteTable({{"first", server.base(), true}, {"second", server.base(), false}});
  fs::path first = inst.PageTable("first", {{"a.htm", "htm", "", 0, 1}});
  fs::path second = inst.PageTable("second", {{"b.htm", "htm", "", 0, 1}});

  RunResult r = inst.RunTool({"first", "second"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Field(Row(second, 1), "PAGETITLE"), "B");
  EXPECT_EQ(Field(Row(first, 1), "PAGETITLE"), "");

  // A name that matches no site ends the run at once. The site table's tag is on
  // UPPER(DESCRIPT), so letter case does not matter when a name is found.
  r = inst.RunTool({"nosuchsite"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = inst.RunTool({"FIRST"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Field(Row(first, 1), "PAGETITLE"), "A");
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(WholeRun, TwelveDuePagesAreAllStored) {
  e2e::PageServer server;
  Install inst("Suite");
  std::vector<PageRow> rows;
  for (int i = 1; i <= 12; ++i) {
    server.Page("/p" + std::to_string(i) + ".htm", "Page " + std::to_string(i));
    rows.push_back({"p" + std::to_string(i) + ".htm", "htm", "", 0, 100 + i});
  }
  inst.SiteTable({{"many", server.base(), true}});
  fs::path pages = inst.PageTable("many", rows);
  RunResult r = inst.RunTool();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(Field(Row(pages, 100 + i), "PAGETITLE"), "Page " + std::to_string(i));
  }
  EXPECT_EQ(server.RequestCount(), 12u);
  Install::ExpectSound(pages);
}

// The program killed in the middle of its writes, six times, then run to
// the end: every tag stays sound and every page holds its title.
TEST(WholeRun, KilledMidRunTheNextRunFinishesWithSoundTables) {
  e2e::PageServer server;
  Install inst("Suite");
  constexpr int kPages = 1200;
  std::vector<PageRow> rows;
  auto title = [](int i) {
    // Titles that spread over the key range and fill the 60-character column.
    return std::string(1, static_cast<char>('A' + (i * 7) % 26)) + " page " +
           std::to_string((i * 7919) % kPages) + " of a site with long titles, number " +
           std::to_string(i);
  };
  for (int i = 1; i <= kPages; ++i) {
    server.Page("/p" + std::to_string(i) + ".htm", title(i));
    rows.push_back({"p" + std::to_string(i) + ".htm", "htm", "", 0, i});
  }
  inst.SiteTable({{"big", server.base(), true}});
  fs::path pages = inst.PageTable("big", rows);
  for (std::size_t kill_at : {100u, 250u, 400u, 550u, 700u, 850u}) {
    pid_t pid = inst.StartTool({});
    ASSERT_GT(pid, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.RequestCount() < kill_at && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, SIGKILL);
    RunResult killed = inst.WaitTool(pid);
    EXPECT_NE(killed.exit_code, 0);
  }
  RunResult r = inst.RunTool({}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Install::ExpectSound(pages);
  auto dump = Install::Dump(pages);
  ASSERT_EQ(dump.size(), static_cast<std::size_t>(kPages));
  for (const auto& row : dump) {
    const int i = std::stoi(Field(row, "MYINDEX"));
    EXPECT_EQ(Field(row, "PAGETITLE"), title(i).substr(0, 60)) << "page " << i;
  }
}

TEST(WholeRun, ARowLockedByAnotherProgramStaysDue) {
  e2e::PageServer server;
  Install inst("Suite");
  server.Page("/a.htm", "A");
  server.Page("/b.htm", "B");
  inst.SiteTable({{"site", server.base(), true}});
  fs::path pages = inst.PageTable("site", {{"a.htm", "htm", "", 0, 1}, {"b.htm", "htm", "", 0, 2}});
  // Another program holds record 2's lock, at the byte FoxPro uses for a table
  // with a structural index.
  int fd = open(pages.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0x7FFFFFFEL - 2;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);

  RunResult r = inst.RunTool();
  close(fd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Field(Row(pages, 1), "PAGETITLE"), "A");
  EXPECT_EQ(Field(Row(pages, 2), "PAGETITLE"), "");
  EXPECT_EQ(Field(Row(pages, 2), "LASTLOOKUP"), "0");
  EXPECT_NE(r.err.find("page \"b.htm\" (MyIndex 2): title not stored: the record lock was refused"),
            std::string::npos)
      << r.err;
  Install::ExpectSound(pages);
}

TEST(WholeRun, StartUpFailureIsReportedAndEndsTheProgram) {
  Install inst("Suite");
  inst.SetRegistry("\"Other\"=\"x\"");
  RunResult r = inst.RunTool();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Brektitledll: Invalid filename."), std::string::npos) << r.err;
}

TEST(Desktop, StartsHiddenWithOnlyItsTrayIconAndEndsByItself) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no Xvfb, jwm, xwininfo or xdotool";
  e2e::PageServer server;
  Install inst("Suite");
  server.Page("/a.htm", "On a real display");
  inst.SiteTable({{"site", server.base(), true}});
  fs::path pages = inst.PageTable("site", {{"a.htm", "htm", "", 0, 1}});
  server.Hold();
  pid_t pid = inst.StartTool({{"DISPLAY", desktop.display()}});
  for (int i = 0; i < 400 && server.RequestCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(server.RequestCount(), 1u) << "the run did not start";

  // Mid-run: the window is not on screen; the icon sits in the notification area
  // (a small window of the program's own, reparented into the tray).
  EXPECT_NE(
      desktop.Command({"xdotool", "search", "--onlyvisible", "--name", "Tessivane Title Retrieve"})
          .exit_code,
      0);
  const std::string tree = desktop.Tree();
  EXPECT_NE(tree.find("\"BrekTitleDLL\": (\"BrekTitleDLL\" \"BrekTitleDLL\")"), std::string::npos)
      << tree;

  server.Release();
  RunResult r = inst.WaitTool(pid);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Field(Row(pages, 1), "PAGETITLE"), "On a real display");
}

// --- on a real display: the tray icon, its menu, the window ----------------

constexpr char kCaption[] = "Tessivane Title Retrieve";

// The program on the desktop, mid-run: one site whose pages the page server holds
// back, so that fetches stay in flight until the test ends the program.
class TrayProgram {
 public:
  TrayProgram(Desktop& desktop, int pages = 1) : desktop_(desktop), inst_("Suite") {
    std::vector<PageRow> rows;
    for (int i = 1; i <= pages; ++i) {
      server_.Page("/p" + std::to_string(i) + ".htm", "Title " + std::to_string(i));
      rows.push_back({"p" + std::to_string(i) + ".htm", "htm", "", 0, i});
    }
    inst_.SiteTable({{"site", server_.base(), true}});
    pages_ = inst_.PageTable("site", rows);
    server_.Hold();
  }
  ~TrayProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program and waits until its run has begun: fetches in flight, the
  // icon in the notification area.
  void Start() {
    pid_ = inst_.StartTool({{"DISPLAY", desktop_.display()}});
    const std::size_t before = server_.RequestCount();
    ASSERT_TRUE(Desktop::WaitFor([&] { return server_.RequestCount() > before; }))
        << "the run did not start";
    ASSERT_TRUE(Desktop::WaitFor([&] { return Icon().has_value(); })) << desktop_.Tree();
  }
  // Ends the program at once (no shut-down of its own).
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the program's end; the exit code, and how long it took.
  RunResult WaitEnd(std::chrono::milliseconds* took) {
    const auto start = std::chrono::steady_clock::now();
    RunResult r = inst_.WaitTool(pid_);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
    pid_ = -1;
    return r;
  }

  // The icon: the program's window inside the notification area.
  std::optional<Desktop::Window> Icon() {
    for (const auto& w : desktop_.Windows()) {
      if (!w.top_level && w.klass == "BrekTitleDLL" && w.name == "BrekTitleDLL") return w;
    }
    return std::nullopt;
  }
  // The open popup menu: a top-level window of the program's with its name.
  std::optional<Desktop::Window> Menu() {
    for (const auto& w : desktop_.Windows()) {
      if (w.top_level && w.klass == "BrekTitleDLL" && w.name == "BrekTitleDLL" && w.height > 1) {
        return w;
      }
    }
    return std::nullopt;
  }
  // The main window's id; empty while the window system has none.
  std::string MainWindow() {
    for (const auto& w : desktop_.Windows()) {
      if (w.name == kCaption && w.klass == "BrekTitleDLL") return w.id;
    }
    return "";
  }
  // The main window is on the screen in its normal state.
  bool Shown() {
    const std::string w = MainWindow();
    return !w.empty() && desktop_.Viewable(w) &&
           desktop_.Property(w, "WM_STATE").find("window state: Normal") != std::string::npos;
  }
  // The main window is nowhere: not mapped and withdrawn from the window manager,
  // so that it has no task bar entry.
  bool Hidden() {
    const std::string w = MainWindow();
    if (w.empty()) return true;
    if (desktop_.Viewable(w)) return false;
    for (unsigned long c : desktop_.RootList("_NET_CLIENT_LIST")) {
      if (c == std::stoul(w, nullptr, 16)) return false;
    }
    return true;
  }
  // Shown, and still shown a second later (a minimise right after a show would
  // have withdrawn it by then).
  bool StaysShown() {
    if (!Desktop::WaitFor([&] { return Shown(); }, std::chrono::seconds(10))) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Shown();
  }

  void DoubleClickIcon() {
    const auto icon = Icon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(desktop_.Tool({"mousemove", std::to_string(icon->x + icon->width / 2),
                               std::to_string(icon->y + icon->height / 2), "click", "--repeat", "2",
                               "--delay", "60", "1"}));
  }
  // A left click on the icon; the menu opens once the double-click interval has
  // passed.
  std::optional<Desktop::Window> OpenMenu() {
    const auto icon = Icon();
    if (!icon) return std::nullopt;
    desktop_.Tool({"mousemove", std::to_string(icon->x + icon->width / 2),
                   std::to_string(icon->y + icon->height / 2), "click", "1"});
    std::optional<Desktop::Window> menu;
    Desktop::WaitFor([&] { return (menu = Menu()).has_value(); }, std::chrono::seconds(10));
    return menu;
  }
  // Opens the menu and moves to its item `index` (from 1, top to bottom) with the
  // keyboard.
  void Select(int index) {
    ASSERT_TRUE(OpenMenu()) << "no menu";
    for (int i = 0; i < index; ++i) ASSERT_TRUE(desktop_.Tool({"key", "Down"}));
  }
  // Chooses the menu's item `index`.
  void Choose(int index) {
    ASSERT_NO_FATAL_FAILURE(Select(index));
    ASSERT_TRUE(desktop_.Tool({"key", "Return"}));
    ASSERT_TRUE(Desktop::WaitFor([&] { return !Menu().has_value(); }, std::chrono::seconds(10)));
  }

  e2e::PageServer& server() { return server_; }
  const fs::path& pages() const { return pages_; }

 private:
  Desktop& desktop_;
  e2e::PageServer server_;
  Install inst_;
  fs::path pages_;
  pid_t pid_ = -1;
};

TEST(Desktop, TheMenuShowsItsThreeItemsInOrder) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no Xvfb, jwm, xwininfo or xdotool";
  TrayProgram program(desktop);
  ASSERT_NO_FATAL_FAILURE(program.Start());
  const auto menu = program.OpenMenu();
  ASSERT_TRUE(menu) << desktop.Tree();
  std::string differs;
  auto shows = [&](const std::vector<std::string>& items) {
    std::vector<std::string> argv{X_PROBE_EXE, "menu", menu->id};
    argv.insert(argv.end(), items.begin(), items.end());
    RunResult r = desktop.Command(argv);
    differs = r.err;
    return r.exit_code == 0;
  };
  // A menu just mapped may not be drawn yet on a busy machine: look again.
  EXPECT_TRUE(Desktop::WaitFor(
      [&] {
        return shows({"Show Form", "Hide Form", "Exit and unload"});
      },
      std::chrono::seconds(10)))
      << differs;
  // The comparison tells menus apart.
  EXPECT_FALSE(shows({"Hide Form", "Show Form", "Exit and unload"}));
  EXPECT_FALSE(shows({"Show Form", "Hide Form", "Exit and Unload"}));
  desktop.Tool({"key", "Escape"});
}

TEST(Desktop, ShowFormAndHideFormShowAndHideTheWindowWithItsIcon) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no Xvfb, jwm, xwininfo or xdotool";
  TrayProgram program(desktop);
  ASSERT_NO_FATAL_FAILURE(program.Start());
  EXPECT_TRUE(program.Hidden());

  ASSERT_NO_FATAL_FAILURE(program.Choose(1));  // "Show Form"
  ASSERT_TRUE(program.StaysShown()) << desktop.Tree();
  const std::string window = program.MainWindow();
  // In front and active, on the task bar, with the tray icon's picture.
  EXPECT_TRUE(Desktop::WaitFor([&] {
    return desktop.RootList("_NET_ACTIVE_WINDOW") ==
           std::vector<unsigned long>{std::stoul(window, nullptr, 16)};
  })) << desktop.Command({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out;
  EXPECT_NE(desktop.Property(window, "_NET_WM_ICON").find("Icon (16 x 16)"), std::string::npos)
      << desktop.Property(window, "_NET_WM_ICON");

  ASSERT_NO_FATAL_FAILURE(program.Choose(2));  // "Hide Form"
  EXPECT_TRUE(Desktop::WaitFor([&] { return program.Hidden(); }));
  EXPECT_TRUE(program.Icon().has_value());

  ASSERT_NO_FATAL_FAILURE(program.Choose(1));  // and back
  EXPECT_TRUE(program.StaysShown());
}

TEST(Desktop, MinimisingHidesTheWindowUntilADoubleClickBringsItBack) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no Xvfb, jwm, xwininfo or xdotool";
  TrayProgram program(desktop);
  ASSERT_NO_FATAL_FAILURE(program.Start());
  ASSERT_NO_FATAL_FAILURE(program.Choose(1));
  ASSERT_TRUE(program.StaysShown());

  ASSERT_TRUE(desktop.Tool({"windowminimize", program.MainWindow()}));
  EXPECT_TRUE(Desktop::WaitFor([&] { return program.Hidden(); })) << desktop.Tree();
  EXPECT_TRUE(program.Icon().has_value());

  ASSERT_NO_FATAL_FAILURE(program.DoubleClickIcon());
  EXPECT_TRUE(program.StaysShown());
}

TEST(Desktop, TheFirstDoubleClickShowsTheWindowInEveryFreshStart) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no Xvfb, jwm, xwininfo or xdotool";
  TrayProgram program(desktop);
  for (int start = 1; start <= 6; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_NO_FATAL_FAILURE(program.Start());
    // Before its first show the window is nowhere, and not set up to come up
    // iconic either.
    const std::string before = program.MainWindow();
    if (!before.empty()) {
      EXPECT_EQ(desktop.Property(before, "WM_HINTS").find("Iconic"), std::string::npos);
    }
    ASSERT_NO_FATAL_FAILURE(program.DoubleClickIcon());
    bool shown = program.StaysShown();
    if (!shown && program.Menu()) {
      // The clicks came too far apart for a double-click (a busy machine): the
      // menu opened instead. The window has still never been shown; try again.
      desktop.Tool({"key", "Escape"});
      ASSERT_NO_FATAL_FAILURE(program.DoubleClickIcon());
      shown = program.StaysShown();
    }
    EXPECT_TRUE(shown) << desktop.Tree();
    program.Kill();
  }
}

// Ends the program mid-run, with ten fetches held back by the page server: after
// `prepare`, the key `key` (pressed with xdotool) ends it. It must end at once,
// with exit code 0, and leave its table sound.
void EndsMidRunAtOnce(const std::function<void(Desktop&, TrayProgram&)>& prepare,
                      const std::string& key) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no Xvfb, jwm, xwininfo or xdotool";
  TrayProgram program(desktop, 30);
  ASSERT_NO_FATAL_FAILURE(program.Start());
  ASSERT_TRUE(Desktop::WaitFor([&] { return program.server().RequestCount() == 10; }));
  ASSERT_NO_FATAL_FAILURE(prepare(desktop, program));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop.Tool({"key", key}));
  std::chrono::milliseconds waited{};
  RunResult r = program.WaitEnd(&waited);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The server holds its replies for 20 s: an end that waited for the fetches
  // would take that long. The margin is for a busy machine.
  std::printf("ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(program.server().RequestCount(), 10u);
  Install::ExpectSound(program.pages());
  for (int row = 1; row <= 30; ++row) EXPECT_EQ(Field(Row(program.pages(), row), "PAGETITLE"), "");
}

TEST(Desktop, ClosingTheWindowMidRunEndsTheProgramAtOnce) {
  EndsMidRunAtOnce(
      [](Desktop& desktop, TrayProgram& program) {
        ASSERT_NO_FATAL_FAILURE(program.Choose(1));
        ASSERT_TRUE(program.StaysShown());
        ASSERT_TRUE(desktop.Tool({"windowactivate", "--sync", program.MainWindow()}));
      },
      "alt+F4");  // the window manager's close of the active window
}

TEST(Desktop, ExitAndUnloadMidRunEndsTheProgramAtOnce) {
  EndsMidRunAtOnce(
      [](Desktop&, TrayProgram& program) {
        ASSERT_NO_FATAL_FAILURE(program.Select(3));  // "Exit and unload"
      },
      "Return");
}

TEST(Desktop, AStartUpErrorBoxComesUpInFrontOnTheTaskBar) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no Xvfb, jwm, xwininfo or xdotool";
  // Another program's window covers the screen and has the focus.
  platform::TestTempDir cover_dir;
  pid_t cover = Spawn({"xmessage", "-geometry", "1000x700+0+0", "-name", "cover", "cover"},
                      {{"DISPLAY", desktop.display()}}, cover_dir.path());
  ASSERT_TRUE(Desktop::WaitFor([&] {
    return desktop.RootList("_NET_ACTIVE_WINDOW").size() == 1 &&
           desktop.RootList("_NET_ACTIVE_WINDOW")[0] != 0;
  })) << desktop.Tree();

  Install inst("Suite");
  inst.SetRegistry("\"Other\"=\"x\"");  // no install folder
  pid_t pid = inst.StartTool({{"DISPLAY", desktop.display()}});
  std::string box;
  ASSERT_TRUE(Desktop::WaitFor([&] {
    for (const auto& w : desktop.Windows()) {
      if (w.name == "Brektitledll" && desktop.Viewable(w.id)) box = w.id;
    }
    return !box.empty();
  })) << desktop.Tree();
  const unsigned long box_id = std::stoul(box, nullptr, 16);
  // A window of its own: on the task bar (a client of the window manager, owned by
  // no other window), topmost and active.
  EXPECT_TRUE(Desktop::WaitFor([&] {
    const auto active = desktop.RootList("_NET_ACTIVE_WINDOW");
    return !active.empty() && active[0] == box_id;
  })) << desktop.Tree();
  int box_place = -1, cover_place = -1;
  for (const auto& w : desktop.Windows()) {
    if (w.id == box) box_place = w.stacking;
    if (w.klass == "Xmessage") cover_place = w.stacking;
  }
  EXPECT_LT(box_place, cover_place) << desktop.Tree();
  bool listed = false;
  for (unsigned long c : desktop.RootList("_NET_CLIENT_LIST")) listed = listed || c == box_id;
  EXPECT_TRUE(listed);
  EXPECT_NE(desktop.Property(box, "WM_TRANSIENT_FOR").find("not found"), std::string::npos)
      << desktop.Property(box, "WM_TRANSIENT_FOR");
  EXPECT_EQ(desktop.Property(box, "_NET_WM_STATE").find("SKIP_TASKBAR"), std::string::npos);
  EXPECT_NE(desktop.Property(box, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_NORMAL"),
            std::string::npos);

  ASSERT_TRUE(desktop.Tool({"key", "Return"}));  // OK
  RunResult r = inst.WaitTool(pid);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The box's caption is the window's name (above); its text is the line the
  // program also writes to standard error.
  EXPECT_NE(r.err.find("Brektitledll: Invalid filename.\n"), std::string::npos) << r.err;
  kill(cover, SIGTERM);
  waitpid(cover, nullptr, 0);
}

// --- hostile servers, shared keys, signals, memory ------------------------------

// Time-outs short enough for a table of silent servers; the test-only setting can
// only shorten the shipped ones.
const std::map<std::string, std::string> kShortLimits = {
    {"PALVORAN_TEST_FETCH_LIMITS", "lookup=1000,connect=1000,read=1000,fetch=3000"}};

using Stop = const std::atomic<bool>&;

// A reply that runs to the close: its header, then `pieces` of `piece` bytes.
e2e::PageServer::Script EndlessBody(const std::string& start, std::size_t pieces,
                                    std::size_t piece) {
  return [=](int fd, Stop stop) {
    if (!e2e::PageServer::SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + start, stop)) return false;
    const std::string filler(piece, 'x');
    for (std::size_t i = 0; i < pieces; ++i) {
      if (!e2e::PageServer::SendAll(fd, filler, stop)) break;
    }
    return false;
  };
}

TEST(WholeRun, AHostileServerFailsOnlyItsOwnPage) {
  e2e::PageServer server;
  for (int i = 1; i <= 3; ++i)
    server.Page("/n" + std::to_string(i) + ".htm", "Normal " + std::to_string(i));
  const std::string base = server.base();
  using Setup = std::function<void(const std::string& target)>;
  struct Case {
    const char* name;
    Setup setup;
  };
  const Case cases[] = {
      {"never answers after accepting",
       [&](const std::string& t) {
         server.Scripted(t, [](int fd, Stop stop) {
           e2e::PageServer::WaitForPeer(fd, stop, std::chrono::seconds(20));
           return false;
         });
       }},
      {"stops mid-body",
       [&](const std::string& t) {
         server.Scripted(t, [](int fd, Stop stop) {
           e2e::PageServer::SendAll(
               fd, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n<title>Half</title>", stop);
           e2e::PageServer::WaitForPeer(fd, stop, std::chrono::seconds(20));
           return false;
         });
       }},
      {"resets mid-body",
       [&](const std::string& t) {
         server.Scripted(t, [](int fd, Stop stop) {
           e2e::PageServer::SendAll(fd,
                                    "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n"
                                    "<title>Cut</title>" +
                                        std::string(1000, 'x'),
                                    stop);
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           return true;
         });
       }},
      {"answers garbage",
       [&](const std::string& t) {
         static constexpr char kGarbage[] = "\x16\x03\x01\x02\0garbage\r\n\r\n<title>No</title>";
         server.Reply(t, std::string(kGarbage, sizeof kGarbage - 1));
       }},
      {"loops redirects",
       [&](const std::string& t) {
         server.Reply(t, "HTTP/1.0 302 Found\r\nLocation: " + t + "\r\n\r\n");
       }},
      {"runs a chain of 15 redirects",
       [&](const std::string& t) {
         server.Reply(t, "HTTP/1.0 302 Found\r\nLocation: /chain1\r\n\r\n");
         for (int i = 1; i <= 14; ++i) {
           server.Reply("/chain" + std::to_string(i), "HTTP/1.0 301 Moved\r\nLocation: /chain" +
                                                          std::to_string(i + 1) + "\r\n\r\n");
         }
         server.Page("/chain15", "Too far");
       }},
      {"redirects to https",
       [&](const std::string& t) {
         server.Reply(t, "HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1:" +
                             std::to_string(server.port()) + "/n1.htm\r\n\r\n");
       }},
      {"sends a 10 MB header block",
       [&](const std::string& t) {
         server.Scripted(t, [](int fd, Stop stop) {
           std::string head = "HTTP/1.0 200 OK\r\n";
           const std::string line = "X-Pad: " + std::string(1000, 'h') + "\r\n";
           while (head.size() < 10 * 1024 * 1024) head += line;
           e2e::PageServer::SendAll(fd, head + "\r\n<title>Big head</title>", stop);
           return false;
         });
       }},
      {"sends a 200 MB body",
       [&](const std::string& t) {
         server.Scripted(t, EndlessBody("<title>Huge</title>", 200, 1 << 20));
       }},
      {"trickles past the whole-fetch cap",
       [&](const std::string& t) {
         server.Scripted(t, [](int fd, Stop stop) {
           if (!e2e::PageServer::SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n<title>Slow", stop))
             return false;
           for (int i = 0; i < 100 && e2e::PageServer::SendAll(fd, ".", stop); ++i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
           }
           return false;
         });
       }},
      {"sits on an unresolvable name",
       [&](const std::string& t) {
         server.Reply(t,
                      "HTTP/1.0 302 Found\r\nLocation: http://no-such-host.invalid/x.htm\r\n\r\n");
       }},
      {"sits on a refused port",
       [&](const std::string& t) {
         server.Reply(t, "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" +
                             std::to_string(http::testing::RefusedLoopbackPort()) +
                             "/x.htm\r\n\r\n");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hostile = "hostile" + std::to_string(++n) + ".htm";
    c.setup("/" + hostile);
    Install inst("Suite");
    inst.SiteTable({{"site", base, true}});
    fs::path pages = inst.PageTable("site", {{"n1.htm", "htm", "", 0, 1},
                                             {hostile, "htm", "Old title", 0, 9},
                                             {"n2.htm", "htm", "", 0, 2},
                                             {"n3.htm", "htm", "", 0, 3}});
    RunResult r = inst.RunTool({}, std::chrono::seconds(60), kShortLimits);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (int key = 1; key <= 3; ++key) {
      EXPECT_EQ(Field(Row(pages, key), "PAGETITLE"), "Normal " + std::to_string(key));
    }
    auto row = Row(pages, 9);
    EXPECT_EQ(Field(row, "PAGETITLE"), "Old title");
    EXPECT_EQ(Field(row, "LASTLOOKUP"), "0");
    EXPECT_TRUE(Requested(server, "/" + hostile));
    Install::ExpectSound(pages);
  }
  EXPECT_FALSE(Requested(server, "/chain15"));
}

// The row of a page table whose FILENAME is `name`.
std::map<std::string, std::string> RowOf(const fs::path& dbf, const std::string& name) {
  for (auto& row : Install::Dump(dbf)) {
    if (Field(row, "FILENAME") == name) return row;
  }
  ADD_FAILURE() << "no row " << name << " in " << dbf;
  return {};
}

TEST(WholeRun, TitlesLandInTheirOwnRowsWhenKeysAreShared) {
  e2e::PageServer server;
  Install inst("Suite");
  const std::string day = std::to_string(TodayNumber());
  for (const char* name : {"first", "second", "blank", "zero", "moved"}) {
    server.Page(std::string("/") + name + ".htm", std::string("Title of ") + name);
  }
  inst.SiteTable({{"dups", server.base(), true},
                  {"damaged", server.base(), true},
                  {"nofolder", server.base(), true}});
  fs::path dups = inst.PageTable("dups", {{"first.htm", "htm", "", 0, 5},
                                          {"second.htm", "htm", "", 0, 5},
                                          {"blank.htm", "htm", "", 0, 0, true},
                                          {"zero.htm", "htm", "", 0, 0},
                                          {"moved.htm", "htm", "", 0, 7}});
  // A site whose index is damaged is passed over and reported; a site without a
  // folder is an ordinary pass.
  fs::path damaged = inst.PageTable("damaged", {{"d.htm", "htm", "", 0, 1}});
  WriteFile(damaged.parent_path() / "FilNames.CDX", std::string(1536, '\x7f'));

  server.Hold();
  pid_t pid = inst.StartTool({});
  for (int i = 0; i < 400 && server.RequestCount() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(server.RequestCount(), 5u);
  // While its page is fetched, another program renames one row.
  Install::Tool({"set", dups.string(), "5", "FILENAME", "renamed.htm"});
  server.Release();
  RunResult r = inst.WaitTool(pid);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  for (const char* name : {"first", "second", "blank", "zero"}) {
    SCOPED_TRACE(name);
    auto row = RowOf(dups, std::string(name) + ".htm");
    EXPECT_EQ(Field(row, "PAGETITLE"), std::string("Title of ") + name);
    EXPECT_EQ(Field(row, "LASTLOOKUP"), day);
  }
  auto renamed = RowOf(dups, "renamed.htm");
  EXPECT_EQ(Field(renamed, "PAGETITLE"), "");
  EXPECT_EQ(Field(renamed, "LASTLOOKUP"), "0");
  EXPECT_NE(r.err.find("site \"dups\", page \"moved.htm\" (MyIndex 7): title not stored: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("site \"damaged\" passed over: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("nofolder"), std::string::npos) << r.err;
  Install::ExpectSound(dups);
}

TEST(WholeRun, EndSignalsStopTheRunCleanlyKeepingWhatWasFetched) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    e2e::PageServer server;
    Install inst("Suite");
    std::vector<PageRow> rows;
    for (int i = 1; i <= 3; ++i) {
      server.Page("/fast" + std::to_string(i) + ".htm", "Fast " + std::to_string(i));
      rows.push_back({"fast" + std::to_string(i) + ".htm", "htm", "", 0, i});
    }
    for (int i = 1; i <= 9; ++i) {
      // Slow pages: the server keeps quiet for as long as the client waits.
      server.Scripted("/slow" + std::to_string(i) + ".htm", [](int fd, Stop stop) {
        e2e::PageServer::WaitForPeer(fd, stop, std::chrono::seconds(60));
        return false;
      });
      rows.push_back({"slow" + std::to_string(i) + ".htm", "htm", "", 0, 100 + i});
    }
    inst.SiteTable({{"site", server.base(), true}});
    fs::path pages = inst.PageTable("site", rows);
    pid_t pid = inst.StartTool({});
    // Mid-run: the fast pages stored, ten fetches in flight on slow pages.
    bool stored = false;
    for (int i = 0; i < 400 && !stored; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stored = server.RequestCount() >= 12 && Field(Row(pages, 3), "PAGETITLE") == "Fast 3";
    }
    ASSERT_TRUE(stored);
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, sig);
    RunResult r = inst.WaitTool(pid);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // About a second in a quiet machine; the bound leaves room for a busy one,
    // well under the client's 30 s read time-out that would otherwise end the fetches.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::printf("%s: ended after %lld ms\n", strsignal(sig),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(Field(Row(pages, i), "PAGETITLE"), "Fast " + std::to_string(i));
    for (int i = 1; i <= 9; ++i) {
      auto row = Row(pages, 100 + i);
      EXPECT_EQ(Field(row, "LASTLOOKUP"), "0") << "slow page " << i << " stays due";
    }
    Install::ExpectSound(pages);
  }
}

TEST(Desktop, AnEndSignalOnARealDisplayEndsTheRunCleanly) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no Xvfb, jwm, xwininfo or xdotool";
  e2e::PageServer server;
  Install inst("Suite");
  server.Page("/fast.htm", "Fast");
  server.Scripted("/slow.htm", [](int fd, Stop stop) {
    e2e::PageServer::WaitForPeer(fd, stop, std::chrono::seconds(60));
    return false;
  });
  inst.SiteTable({{"site", server.base(), true}});
  fs::path pages =
      inst.PageTable("site", {{"fast.htm", "htm", "", 0, 1}, {"slow.htm", "htm", "", 0, 2}});
  pid_t pid = inst.StartTool({{"DISPLAY", desktop.display()}});
  bool stored = false;
  for (int i = 0; i < 400 && !stored; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stored = server.RequestCount() >= 2 && Field(Row(pages, 1), "PAGETITLE") == "Fast";
  }
  ASSERT_TRUE(stored);
  kill(pid, SIGTERM);
  RunResult r = inst.WaitTool(pid);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Field(Row(pages, 2), "LASTLOOKUP"), "0");
  Install::ExpectSound(pages);
}

TEST(WholeRun, TenHugeBodiesAtOnceStayWithinTheMemoryGoal) {
  e2e::PageServer server;
  Install inst("Suite");
  std::vector<PageRow> rows;
  for (int i = 1; i <= 10; ++i) {
    const std::string target = "/huge" + std::to_string(i) + ".htm";
    server.Scripted(target,
                    EndlessBody("<title>Huge " + std::to_string(i) + "</title>", 200, 1 << 20));
    rows.push_back({target.substr(1), "htm", "Old", 0, i});
  }
  inst.SiteTable({{"site", server.base(), true}});
  fs::path pages = inst.PageTable("site", rows);
  RunResult r = inst.RunTool({}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.RequestCount(), 10u);
  // Bodies past the client's body cap fail the fetch, as before; what matters here
  // is that no worker held them.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(Field(Row(pages, i), "PAGETITLE"), "Old");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "peak memory under a sanitizer says nothing; " << r.max_rss_kb << " kB";
#else
  EXPECT_LT(r.max_rss_kb, 64 * 1024) << "peak RSS " << r.max_rss_kb << " kB";
  std::printf("peak RSS with ten 200 MB bodies: %ld kB\n", r.max_rss_kb);
#endif
}

}  // namespace
