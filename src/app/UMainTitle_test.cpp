// The main form in-process, without a display: start-up, a run over two sites
// against a page server on 127.0.0.1, the panes, the button and the worker slots.
#include "app/UMainTitle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/HttpThr2.h"
#include "app/PageRules.h"
#include "app/UDatamod.h"
#include "platform/test_env.h"
#include "platform/test_temp_dir.h"
#include "support/page_server.h"
#include "table/builder.h"
#include "table/components.h"
#include "table/test_util.h"
#include "ui/application.h"

namespace fs = std::filesystem;

namespace {

// Builds one application, shared by every test, on the first call only. `argc` and `argv` are
// static so they stay valid for as long as the application lives.
ui::Application& App() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static ui::Application* app = [] {
    // The platform plugin is chosen when the application is constructed, so the offscreen choice
    // must be set before it. Tests then run without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new ui::Application(argc, argv);
  }();
  return *app;
}

// Runs the event loop until `done` holds or 30 s have passed.
bool SpinUntil(const std::function<bool()>& done) {
  // Checks `done` before each pass, so a condition that already holds returns at once. Each pass
  // handles events for at most 20 ms. Returns false only once more than 30000 ms have gone by.
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 30000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

std::vector<std::string> MemoLines(QPlainTextEdit* memo) {
  // An empty pane gives no lines rather than one empty line, since splitting "" yields one empty
  // element. For example, "a\nb" gives {"a", "b"}.
  std::vector<std::string> lines;
  const QString text = memo->toPlainText();
  if (text.isEmpty()) return lines;
  for (const QString& l : text.split('\n')) lines.push_back(l.toStdString());
  return lines;
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Binary mode writes the "\r\n" of the registry file byte for byte, with no newline translation.
  std::ofstream(p, std::ios::binary) << text;
}

class FormTest : public ::testing::Test {
 protected:
  // Each test gets a fresh tree: a registry file whose InstallPath names `inst_`, and the
  // extension file that start-up needs.
  void SetUp() override {
    App();
    root_ = tmp_.path();
    inst_ = root_ / "inst";
    fs::create_directories(inst_);
    // The C++ literal adds two backslashes to the file, which the REGEDIT4 escape reads back as
    // one. So InstallPath is `inst_` plus a single trailing backslash, as the start-up test
    // expects.
    WriteFile(root_ / "registry.reg",
              "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Palvoran\\Control]\r\n"
              "\"InstallPath\"=\"" +
                  inst_.string() + "\\\\\"\r\n");
    // Points PALVORAN_REGISTRY at the file just written, for the form's start-up to find.
    registry_.Set((root_ / "registry.reg").string());
    // A header row, then one tab-separated row for htm; start-up turns this into the ExtensionList
    // " \".htm.\"". Removing this file makes start-up fail.
    WriteFile(inst_ / "DataKVR" / "Exttypes.txt",
              "TypePlusExt\tExtensionType\tExtension\ndocumenthtm\tdocument\thtm\n");
  }
  void TearDown() override {
    // A finished run has taken the quit message; let the loop consume it so the
    // next test starts with a clean application.
    if (App().QuitTaken()) App().Run();
    // The form goes first because it holds the data module's pointer, and its destruction ends the
    // workers and closes the tables.
    form_.reset();
    dm_.reset();
    // Moves the working directory to the root, so no later test starts inside this test's
    // temporary tree.
    fs::current_path("/");
  }

  // Writes the site table with one row per site. LOOKUPPAGE is "T" on every row, so every site is
  // looked up.
  void Sites(const std::vector<std::pair<std::string, std::string>>& sites) {
    fs::create_directories(inst_ / "DataMain");
    std::vector<table::RowSpec> rows;
    for (const auto& [name, url] : sites) rows.push_back({{name, url, "T"}});
    table::CreateTable((inst_ / "DataMain" / "sSite.dbf").string(),
                       {{"DESCRIPT", 'C', 30}, {"WEBSITEURL", 'C', 80}, {"LOOKUPPAGE", 'L', 1}}, {},
                       rows);
  }
  // A page table whose pages 1..count are due htm pages named p<n>.htm.
  fs::path Pages(const std::string& site, int count) {
    fs::path dir = inst_ / "Sites" / site / "Data";
    fs::create_directories(dir);
    std::vector<table::RowSpec> rows;
    // Columns, in order: FILENAME p<n>.htm, FILETYPE htm, an empty PAGETITLE, LASTLOOKUP 0 and
    // MYINDEX n. The single index on STR(MYINDEX,10) gives the MyIndex order that pages are taken
    // in.
    for (int i = 1; i <= count; ++i) {
      rows.push_back({{"p" + std::to_string(i) + ".htm", "htm", "", "0", std::to_string(i)}});
    }
    fs::path dbf = dir / "FilNames.dbf";
    table::CreateTable(dbf.string(),
                       {{"FILENAME", 'C', 40},
                        {"FILETYPE", 'C', 10},
                        {"PAGETITLE", 'C', 40},
                        {"LASTLOOKUP", 'N', 10},
                        {"MYINDEX", 'N', 10}},
                       {{"MYINDEX", "STR(MYINDEX,10)", "", false, false}}, rows);
    return dbf;
  }

  void Create() {
    // The data module is made first and published through DMAll before the form is constructed, so
    // start-up reaches this data module.
    dm_ = std::make_unique<TDMAll>();
    DMAll = dm_.get();
    form_ = std::make_unique<TfrmBrekTitle>(dm_.get(), &App());
  }
  // The finish of a run disables the tray icon, so this is the sign that a run has ended. A run
  // stopped by an error leaves it enabled.
  bool Finished() { return !form_->CoolTrayIcon1.Enabled; }

  platform::TestTempDir tmp_;
  platform::ScopedEnv registry_{"PALVORAN_REGISTRY"};
  fs::path root_, inst_;
  std::unique_ptr<TDMAll> dm_;
  std::unique_ptr<TfrmBrekTitle> form_;
};

TEST_F(FormTest, StartUpPreparesARunWithoutShowingTheWindow) {
  Create();
  ASSERT_FALSE(form_->StartupFailed());
  EXPECT_EQ(form_->InstallPath, inst_.string() + "\\");
  EXPECT_EQ(form_->ExtensionList, " \".htm.\"");
  EXPECT_FALSE(dm_->TableExttypes.active());
  EXPECT_FALSE(form_->isVisible());
  // The tray icon's start-up keeps the main window hidden.
  EXPECT_FALSE(App().ShowMainForm);
  EXPECT_TRUE(form_->CoolTrayIcon1.IconVisible());
  EXPECT_TRUE(form_->Timer1->isActive());
  EXPECT_EQ(form_->Timer1->interval(), 1000);
  EXPECT_TRUE(form_->DoItButton->isEnabled());
  EXPECT_EQ(form_->DoItButton->text().toStdString(), "Do It");
  EXPECT_EQ(form_->windowTitle().toStdString(), "Tessivane Title Retrieve");
  // The window's icon is the tray icon's picture.
  EXPECT_EQ(form_->windowIcon().pixmap(16, 16).toImage(),
            form_->CoolTrayIcon1.Image().pixmap(16, 16).toImage());
  // No worker exists before a run; slots are created only as pages are handed out.
  EXPECT_TRUE(form_->AllIdle);
  for (int slot = 0; slot < MaxWorkers; ++slot) {
    EXPECT_EQ(form_->WorkerStates[slot], slEmpty);
    EXPECT_EQ(form_->Workers[slot], nullptr);
  }
}

TEST_F(FormTest, PanesKeepTheirPlacesWhenTheWindowIsResized) {
  Create();
  // The form starts hidden, so it must be shown before its layout has real geometry.
  ui::TrayIcon::ShowMainWindow(form_.get());
  // Panel1 keeps 41 pixels at the top, Memo2 its 129 at the bottom with the 5 of
  // Splitter1 above it; Memo1 takes the rest, down to nothing, before Memo2 gives
  // way.
  struct Case {
    QSize size;
    int memo1;
    int memo2;
  };
  // Heights add up as Panel1 41 + Memo1 + splitter 5 + Memo2 = window. For example, 41+191+5+129 =
  // 366 and 41+55+5+129 = 230. At 175 Memo1 reaches 0, and at 120 Memo2 shrinks to 120-41-5 = 74.
  for (const Case& c :
       {Case{{407, 366}, 191, 129}, Case{{800, 600}, 425, 129}, Case{{300, 400}, 225, 129},
        Case{{407, 230}, 55, 129}, Case{{407, 175}, 0, 129}, Case{{407, 120}, 0, 74}}) {
    SCOPED_TRACE(c.size.height());
    form_->resize(c.size);
    // Lets the layout apply the resize before any geometry is read.
    QCoreApplication::processEvents();
    ASSERT_EQ(form_->size(), c.size);
    EXPECT_EQ(form_->Panel1->geometry().top(), 0);
    EXPECT_EQ(form_->Panel1->height(), 41);
    EXPECT_EQ(form_->Memo1->mapTo(form_.get(), QPoint(0, 0)).y(), 41);
    EXPECT_EQ(form_->Memo1->height(), c.memo1);
    EXPECT_EQ(form_->Memo2->height(), c.memo2);
    // Memo2's bottom edge lies on the window's bottom edge.
    EXPECT_EQ(form_->Memo2->mapTo(form_.get(), QPoint(0, 0)).y() + c.memo2, form_->height());
    EXPECT_EQ(form_->Splitter1->handleWidth(), 5);
  }
  form_->hide();
}

// True when the pane shows its last line whole.
bool LastLineVisible(QPlainTextEdit* memo) {
  // The cursor rectangle at the document's end lies in viewport coordinates. Containment means the
  // last line is drawn whole, not cut off by the pane's edge.
  QTextCursor end(memo->document());
  end.movePosition(QTextCursor::End);
  return memo->viewport()->rect().contains(memo->cursorRect(end));
}

TEST_F(FormTest, APaneShowsEachNewLineAfterResizesAndSplitterMoves) {
  Create();
  form_->resize(407, 366);
  ui::TrayIcon::ShowMainWindow(form_.get());
  int n = 0;
  // Events are processed after adding, because Memo2's lines go in only at the end of a turn of
  // the message loop.
  auto add = [&](int lines) {
    for (int i = 0; i < lines; ++i) {
      ++n;
      form_->AppendLine(form_->Memo1, "site" + std::to_string(n));
      form_->AppendLine(form_->Memo2, "http://127.0.0.1:8080/page" + std::to_string(n) + ".htm");
    }
    QCoreApplication::processEvents();
  };
  auto drag_splitter = [&](int dy) {
    // Handle 1 is the one between Memo1 and Memo2; a splitter's handle 0 is never shown.
    QSplitterHandle* handle = form_->Splitter1->handle(1);
    const QPoint mid = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, mid);
    QTest::mouseMove(handle, mid + QPoint(0, dy));
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, mid + QPoint(0, dy));
    QCoreApplication::processEvents();
  };
  add(40);
  EXPECT_TRUE(LastLineVisible(form_->Memo1));
  EXPECT_TRUE(LastLineVisible(form_->Memo2));

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"smaller", [&] { form_->resize(380, 300); }},
      {"larger", [&] { form_->resize(500, 520); }},
      {"splitter up", [&] { drag_splitter(-60); }},
      {"splitter down", [&] { drag_splitter(90); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    QCoreApplication::processEvents();
    add(3);
    EXPECT_TRUE(LastLineVisible(form_->Memo1));
    EXPECT_TRUE(LastLineVisible(form_->Memo2));
  }
  // A drag sets the height Memo2 keeps through later resizes.
  const int kept = form_->Memo2->height();
  // The two drags moved the handle by -60 and then +90, so Memo2 no longer has its start-up height
  // of 129.
  EXPECT_NE(kept, 129);
  form_->resize(500, 600);
  QCoreApplication::processEvents();
  EXPECT_EQ(form_->Memo2->height(), kept);
  form_->hide();
}

TEST_F(FormTest, LinesAddedWhileHiddenAreInThePaneWhenTheWindowIsShown) {
  Create();
  form_->resize(407, 366);
  std::vector<std::string> urls;
  for (int n = 1; n <= 60; ++n) {
    urls.push_back("http://127.0.0.1:8080/page" + std::to_string(n) + ".htm");
    form_->AppendLine(form_->Memo2, urls.back());
  }
  // Showing the window brings in all 60 gathered lines at once, checked before any event is
  // processed.
  ui::TrayIcon::ShowMainWindow(form_.get());
  EXPECT_EQ(MemoLines(form_->Memo2), urls);
  QCoreApplication::processEvents();
  EXPECT_TRUE(LastLineVisible(form_->Memo2));
  // A new site's clear drops what was still gathered for the old one.
  form_->hide();
  form_->AppendLine(form_->Memo2, "http://127.0.0.1:8080/old.htm");
  // Clearing while hidden must drop "old.htm", which is still only gathered. Otherwise it would
  // reach the pane later, ahead of "new.htm".
  form_->ClearPane(form_->Memo2);
  form_->AppendLine(form_->Memo2, "http://127.0.0.1:8080/new.htm");
  // While hidden, lines gather longer than one loop turn, so this waits for them instead of
  // processing events once.
  ASSERT_TRUE(SpinUntil([&] { return !MemoLines(form_->Memo2).empty(); }));
  EXPECT_EQ(MemoLines(form_->Memo2), std::vector<std::string>{"http://127.0.0.1:8080/new.htm"});
}

TEST_F(FormTest, StartUpFailsWithoutTheExtensionFile) {
  fs::remove(inst_ / "DataKVR" / "Exttypes.txt");
  testing::internal::CaptureStderr();
  Create();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(form_->StartupFailed());
  // The failure goes to standard error, and neither the start timer nor the tray icon is started.
  EXPECT_NE(err.find("Cannot open file \""), std::string::npos) << err;
  EXPECT_FALSE(form_->Timer1->isActive());
  EXPECT_FALSE(form_->CoolTrayIcon1.IconVisible());
}

TEST_F(FormTest, RunHandsOutTenPagesThenReusesWorkersAcrossSites) {
  e2e::PageServer server;
  for (int i = 1; i <= 12; ++i) {
    // Titles carry spaces at both ends, so the check below shows that stored titles are trimmed.
    server.Page("/p" + std::to_string(i) + ".htm", " Title " + std::to_string(i) + " ");
  }
  Sites({{"first", server.base()}, {"second", server.base() + "/"}});
  fs::path first = Pages("first", 12);
  fs::path second = Pages("second", 3);
  Create();
  ASSERT_FALSE(form_->StartupFailed());

  // The server keeps requests unanswered, so all ten slots stay busy while the first site's state
  // is checked.
  server.Hold();
  // Calls the timer handler directly instead of waiting its 1000 ms. The tick stops the timer, so
  // it fires only once.
  form_->Timer1Timer();
  EXPECT_FALSE(form_->Timer1->isActive());
  // The first site: ten pages out at once, every slot busy, the button disabled.
  // The panes take the lines added in a turn of the message loop at its end.
  ASSERT_TRUE(SpinUntil(
      [&] { return server.RequestCount() == 10 && MemoLines(form_->Memo2).size() == 10u; }));
  EXPECT_EQ(MemoLines(form_->Memo1), std::vector<std::string>{"first"});
  EXPECT_EQ(MemoLines(form_->Memo2).size(), 10u);
  EXPECT_EQ(MemoLines(form_->Memo2)[0], server.base() + "/p1.htm");
  EXPECT_FALSE(form_->DoItButton->isEnabled());
  // The worker pointers are kept, so the end of the run can show that slots were reused, not
  // recreated.
  std::array<THTTPThread*, MaxWorkers> workers = form_->Workers;
  for (int slot = 0; slot < MaxWorkers; ++slot) {
    EXPECT_EQ(form_->WorkerStates[slot], slBusy) << slot;
    ASSERT_NE(workers[slot], nullptr);
  }
  server.Release();

  // The second site reuses the first three workers; the run then finishes.
  ASSERT_TRUE(SpinUntil([&] { return Finished(); }));
  EXPECT_EQ(MemoLines(form_->Memo1), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(MemoLines(form_->Memo2).size(), 3u);
  EXPECT_TRUE(form_->DoItButton->isEnabled());
  // 12 pages of the first site plus 3 of the second, each requested once.
  EXPECT_EQ(server.RequestCount(), 15u);
  for (int slot = 0; slot < MaxWorkers; ++slot) {
    EXPECT_EQ(form_->Workers[slot], workers[slot]) << slot;
    EXPECT_EQ(form_->WorkerStates[slot], slIdle) << slot;
  }
  // A finished run leaves both page tables closed.
  EXPECT_FALSE(dm_->GetTable.IsOpen());
  EXPECT_FALSE(dm_->UpdateTable.IsOpen());

  // Every page got its trimmed title and today's lookup day.
  table::testing::Db db(first.parent_path().string());
  table::TCBTable pages(&db.db, "FilNames");
  pages.Open();
  int rows = 0;
  for (; !pages.Eof(); pages.Skip(1), ++rows) {
    const int key = pages.FieldAsInteger("MyIndex");
    EXPECT_EQ(pages.FieldAsString("PageTitle"), "Title " + std::to_string(key));
    EXPECT_EQ(pages.FieldAsInteger("LastLookup"), pagerules::Today());
  }
  EXPECT_EQ(rows, 12);
}

TEST_F(FormTest, AnErrorInACompletionIsReportedAndTheSiteStillEnds) {
  e2e::PageServer server;
  server.Page("/p1.htm", "One");
  server.Page("/p2.htm", "Two");
  Sites({{"broken", server.base()}});
  // A page table without the title column: every write-back fails.
  fs::path dir = inst_ / "Sites" / "broken" / "Data";
  fs::create_directories(dir);
  // Without PAGETITLE, StoreTitle fails for each page.
  table::CreateTable(
      (dir / "FilNames.dbf").string(),
      {{"FILENAME", 'C', 40}, {"FILETYPE", 'C', 10}, {"LASTLOOKUP", 'N', 10}, {"MYINDEX", 'N', 10}},
      {{"MYINDEX", "STR(MYINDEX,10)", "", false, false}},
      {{{"p1.htm", "htm", "0", "1"}}, {{"p2.htm", "htm", "0", "2"}}});
  Create();
  // Capture starts after Create, so only the run's reports are captured.
  testing::internal::CaptureStderr();
  form_->Timer1Timer();
  const bool finished = SpinUntil([&] { return Finished(); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  // One line per page left unstored, naming the site, the page and the message.
  EXPECT_NE(err.find("site \"broken\", page \"p1.htm\" (MyIndex 1): title not stored: "
                     "Invalid field name: PageTitle\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("page \"p2.htm\" (MyIndex 2)"), std::string::npos) << err;
  // Both pages are still fetched, one request each, although neither title can be stored.
  EXPECT_EQ(server.RequestCount(), 2u);
  // A failed write-back still returns its slot to idle.
  EXPECT_EQ(form_->WorkerStates[0], slIdle);
  EXPECT_EQ(form_->WorkerStates[1], slIdle);
}

TEST_F(FormTest, EndingTheProgramDuringFetchesEndsEveryWorker) {
  e2e::PageServer server;
  for (int i = 1; i <= 12; ++i) server.Page("/p" + std::to_string(i) + ".htm", "T");
  Sites({{"busy", server.base()}});
  fs::path pages = Pages("busy", 12);
  Create();
  server.Hold();
  form_->Timer1Timer();
  ASSERT_TRUE(SpinUntil([&] { return server.RequestCount() == 10; }));
  // The form's destruction aborts the fetches in flight and waits for every
  // worker; the abandoned pages stay due.
  form_.reset();
  server.Release();
  // Still 10 after release: pages 11 and 12 were never requested.
  EXPECT_EQ(server.RequestCount(), 10u);
  table::testing::Db db(pages.parent_path().string());
  table::TCBTable rows(&db.db, "FilNames");
  rows.Open();
  // No LastLookup was written, so every page is still due for the next run.
  for (; !rows.Eof(); rows.Skip(1)) EXPECT_EQ(rows.FieldAsInteger("LastLookup"), 0);
}

TEST_F(FormTest, StartRequestWhileARunIsInProgressIsIgnored) {
  e2e::PageServer server;
  server.Page("/p1.htm", "One");
  Sites({{"only", server.base()}});
  Pages("only", 1);
  Create();
  server.Hold();
  // A click starts the run, just as the timer would.
  form_->DoItButtonClick();
  ASSERT_TRUE(SpinUntil([&] { return server.RequestCount() == 1; }));
  // A tick during a run must start nothing; Memo1 still names the site once.
  form_->Timer1Timer();  // the start timer's tick after a click: no second run
  EXPECT_EQ(MemoLines(form_->Memo1), std::vector<std::string>{"only"});
  server.Release();
  ASSERT_TRUE(SpinUntil([&] { return Finished(); }));
  EXPECT_EQ(MemoLines(form_->Memo1), std::vector<std::string>{"only"});
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(FormTest, DoItStartsANewRunAfterAnErrorStoppedTheRun) {
  e2e::PageServer server;
  server.Page("/p1.htm", "One");
  // A site table without its Lookuppage column: the run stops at its first site.
  fs::create_directories(inst_ / "DataMain");
  // Without LOOKUPPAGE, reading the first site fails.
  table::CreateTable((inst_ / "DataMain" / "sSite.dbf").string(),
                     {{"DESCRIPT", 'C', 30}, {"WEBSITEURL", 'C', 80}}, {},
                     {{{"only", server.base()}}});
  fs::path pages = Pages("only", 1);
  Create();
  testing::internal::CaptureStderr();
  form_->Timer1Timer();
  // Two turns of the loop let the posted site messages be handled.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid field name: Lookuppage"), std::string::npos) << err;
  EXPECT_TRUE(MemoLines(form_->Memo1).empty());
  EXPECT_TRUE(form_->DoItButton->isEnabled());
  // A run stopped by an error does not finish, so the program does not end and the button is
  // enabled again.
  EXPECT_FALSE(Finished());

  // Mended, the next click runs the sites.
  fs::remove(inst_ / "DataMain" / "sSite.dbf");
  Sites({{"only", server.base()}});
  // click() goes through the button's signal, as a user's press would.
  form_->DoItButton->click();
  ASSERT_TRUE(SpinUntil([&] { return Finished(); }));
  EXPECT_EQ(MemoLines(form_->Memo1), std::vector<std::string>{"only"});
  EXPECT_EQ(server.RequestCount(), 1u);
  table::testing::Db db(pages.parent_path().string());
  table::TCBTable rows(&db.db, "FilNames");
  rows.Open();
  // The one page got its title, so the second run wrote back normally.
  EXPECT_EQ(rows.FieldAsString("PageTitle"), "One");
}

TEST_F(FormTest, AnEndRequestEndsTheProgramAsClosingTheWindowDoes) {
  Create();
  ASSERT_FALSE(App().QuitTaken());
  App().RequestEnd();  // what a signal or the end of the session does
  // Passes once the end request has led the application to take its quit message.
  ASSERT_TRUE(SpinUntil([&] { return App().QuitTaken(); }));
}

}  // namespace
