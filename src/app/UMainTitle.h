// The main form: the window ("Do It" and two panes), the tray icon, the start
// timer, and the whole run: the site loop, the site start, the worker slots, the
// page selection and the write-back of titles.
//
// Thread rules: everything here runs in the main thread. Workers reach the form
// only through WorkerDone, which their synchronous call-back runs in the main
// thread while the worker waits.
#ifndef APP_UMAINTITLE_H_
#define APP_UMAINTITLE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "ui/form.h"
#include "ui/tray_icon.h"

class QAction;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTimer;
class QWidget;
class TDMAll;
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
  // The next due page of the current site: its URL (empty when none is left) and
  // its row key.
  void NextPageURL(std::string& url, std::int32_t& key);
  void StoreTitle(std::int32_t key, const std::string& title);
  // Adds a line to a pane and brings it into view.
  void AppendLine(QPlainTextEdit* memo, const std::string& line);

  // The worker slots.
  void CreateWorker();
  void SetSlotState(int slot, TSlotState state);
  void UpdateAllIdle();
  void HandOverPage(int slot, const std::string& url, std::int32_t key);
  void WorkerDone(int slot, bool success);
  void WMWorkerIdle(int slot);

 protected:
  void HandleMessage(const ui::Message& message) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildLayout();
  void Finish();
  void EndSiteAfterError();

  TDMAll* dm_;
  ui::Application* app_;
  bool startup_failed_ = false;
  bool run_in_progress_ = false;  // from a successful StartRun until the finish
  bool run_finished_ = false;     // a finished run ends the program; no second run
  bool shutting_down_ = false;
  bool single_site_ = false;
  std::string site_argument_;
};

extern TfrmBrekTitle* frmBrekTitle;

#endif  // APP_UMAINTITLE_H_
