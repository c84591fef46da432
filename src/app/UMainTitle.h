// The main form: the window ("Do It" and two panes), the tray icon, the start
// timer, and the whole run: the site loop, the site start, the worker slots, the
// page selection and the write-back of titles.
//
// Thread rules: everything here runs in the main thread. Workers reach the form
// only through WorkerDone, which their synchronous call-back runs in the main
// thread while the worker waits.
#ifndef APP_UMAINTITLE_H_
#define APP_UMAINTITLE_H_

#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "http/limits.h"
#include "ui/form.h"
#include "ui/tray_icon.h"

class QAction;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QSplitter;
class QTimer;
class QWidget;
class TDMAll;
namespace table {
class TCBTable;
}
class THTTPThread;

namespace ui {
class Application;
}

// Window messages of the run, to the main form's own window.
inline constexpr int WM_USER = 0x0400;
inline constexpr int WM_WORKERIDLE = WM_USER + 3000;  // 4024, sent; wparam = slot
inline constexpr int WM_NEXTSITE = WM_USER + 3001;    // 4025, posted

// State of one worker slot.
enum TSlotState : std::uint8_t { slEmpty = 0, slIdle = 1, slBusy = 2 };

inline constexpr int MaxWorkers = 10;

class TfrmBrekTitle : public ui::Form {
 public:
  // Lays out the form and runs FormCreate. A failure of FormCreate is reported
  // through the application and leaves StartupFailed() true.
  TfrmBrekTitle(TDMAll* data_module, ui::Application* application);
  // FormDestroy: ends every worker, then closes the tables.
  ~TfrmBrekTitle() override;

  bool StartupFailed() const { return startup_failed_; }

  // Controls.
  QWidget* Panel1 = nullptr;
  QPushButton* DoItButton = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QSplitter* Splitter1 = nullptr;
  QPlainTextEdit* Memo2 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* btnRestore = nullptr;
  QAction* HideScheduler1 = nullptr;
  QAction* Exitandunload1 = nullptr;
  QTimer* Timer1 = nullptr;
  ui::TrayIcon CoolTrayIcon1;

  // State of the run.
  std::string InstallPath;
  std::string ExtensionList;
  std::string SiteURL;
  bool HasLastLookup = false;
  bool AllIdle = true;
  std::array<THTTPThread*, MaxWorkers> Workers{};
  std::array<TSlotState, MaxWorkers> WorkerStates{};

  // Handlers.
  void FormCreate();
  void Timer1Timer();
  void DoItButtonClick();
  void CoolTrayIcon1Startup(bool& show_main_form);
  void CoolTrayIcon1DblClick();
  void btnRestoreClick();
  void HideScheduler1Click();
  void Exitandunload1Click();
  void FormCloseQuery(bool& can_close);
  void FormDestroy();

  // The run.
  void StartRun();
  void WMNextSite();
  void StartSite(const std::string& site_name);
  // The next due page of the current site: its URL (empty when none is left), its
  // row key and its Filename as read (which tells rows that share a key apart).
  void NextPageURL(std::string& url, std::int32_t& key, std::string& file_name);
  // Writes the title (and the lookup day) into the first row, in MyIndex order,
  // whose key is `key` and whose Filename still reads `file_name`. No such row,
  // or a lock another program holds: nothing is written and the page is reported
  // on standard error. Table errors pass to the caller.
  void StoreTitle(std::int32_t key, const std::string& file_name, const std::string& title);
  // Adds a line to a pane and brings it into view. Memo2 takes a line per page:
  // the lines added to it within one turn of the message loop go in together at
  // its end (one text insertion, one layout, one repaint); while the window is
  // hidden they gather for a while longer, and showing the window brings them in
  // at once.
  void AppendLine(QPlainTextEdit* memo, const std::string& line);
  // Puts the lines gathered for Memo2 into it now.
  void FlushPanes();
  // Empties a pane, with the lines still gathered for it.
  void ClearPane(QPlainTextEdit* memo);

  // The worker slots.
  // Creates the worker of `slot` (which must be empty) with its thread started
  // and waiting, and marks the slot idle. When no thread can be had, the error
  // passes to the caller and the slot stays empty.
  void CreateWorker(int slot);
  void SetSlotState(int slot, TSlotState state);
  void UpdateAllIdle();
  void HandOverPage(int slot, const std::string& url, std::int32_t key,
                    const std::string& file_name);
  void WorkerDone(int slot, bool success);
  void WMWorkerIdle(int slot);

 protected:
  void HandleMessage(const ui::Message& message) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildLayout();
  void Finish();
  void EndSiteAfterError();
  void PostNextSite();
  // Asked to end from outside the window (a signal, the end of the session):
  // ends the program as closing the window does.
  void EndRequested();
  // One line on standard error: a site passed over because of an error, or a page
  // whose title was not stored. Never shown on screen.
  void ReportSite(const std::string& message);
  void ReportPage(std::int32_t key, const std::string& file_name, const std::string& message);

  TDMAll* dm_;
  ui::Application* app_;
  bool startup_failed_ = false;
  bool run_in_progress_ = false;  // from a successful StartRun until the finish
  bool run_finished_ = false;     // a finished run ends the program; no second run
  bool shutting_down_ = false;
  bool single_site_ = false;
  int next_site_pending_ = 0;  // WM_NEXTSITE messages posted and not yet handled
  std::string site_argument_;
  std::string site_name_;  // the site in progress, for reports
  // Field numbers of the current site's page table, found by name at their first
  // use in a site (so that a missing column fails where it always did) and kept
  // for the rest of it. -1: not found yet.
  struct PageFields {
    int file_type = -1, last_lookup = -1, page_title = -1, file_name = -1, my_index = -1;
  };
  PageFields get_fields_, update_fields_;
  static int Field(table::TCBTable& table, int& number, const char* name);
  http::Limits fetch_limits_;
  // Lines added to Memo2 and not yet in it; the timer that puts them in.
  QStringList pending_pages_;
  QTimer* pane_timer_ = nullptr;
  void AppendLines(QPlainTextEdit* memo, const QString& lines);
};

// The single instance. Nothing here reads it; it is kept because the suite's
// description of the program names it.
extern TfrmBrekTitle* frmBrekTitle;

#endif  // APP_UMAINTITLE_H_
