#include "app/UMainTitle.h"

#include <QAction>
#include <QCloseEvent>
#include <QFont>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <stdexcept>

#include "app/HttpThr2.h"
#include "app/PageRules.h"
#include "app/UDatamod.h"
#include "app/URegFuncs.h"
#include "platform/strings.h"
#include "platform/win_path.h"
#include "ui/application.h"

TfrmBrekTitle* frmBrekTitle = nullptr;

namespace {

// A site name steers a file path; one that climbs out of the sites folder is
// treated like a site whose folder does not exist.
bool ClimbsOut(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

TfrmBrekTitle::TfrmBrekTitle(TDMAll* data_module, ui::Application* application)
    : dm_(data_module), app_(application) {
  frmBrekTitle = this;
  BuildLayout();
  bool show_main_form = true;
  CoolTrayIcon1Startup(show_main_form);
  app_->ShowMainForm = show_main_form;
  try {
    FormCreate();
  } catch (const std::exception& e) {
    startup_failed_ = true;
    app_->ShowException(e);
  }
}

TfrmBrekTitle::~TfrmBrekTitle() {
  ui::Guarded([this] { FormDestroy(); });
  if (frmBrekTitle == this) frmBrekTitle = nullptr;
}

void TfrmBrekTitle::BuildLayout() {
  setWindowTitle("Tessivane Title Retrieve");
  resize(407, 366);
  setWindowState(Qt::WindowMinimized);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel1 = new QWidget(this);
  Panel1->setFixedHeight(41);
  DoItButton = new QPushButton("Do It", Panel1);
  DoItButton->setGeometry(12, 4, 75, 25);
  layout->addWidget(Panel1);

  Splitter1 = new QSplitter(Qt::Vertical, this);
  Splitter1->setHandleWidth(5);
  Splitter1->setChildrenCollapsible(false);
  Memo1 = new QPlainTextEdit(Splitter1);
  Memo2 = new QPlainTextEdit(Splitter1);
  for (QPlainTextEdit* memo : {Memo1, Memo2}) {
    // Each page adds a line to Memo2, laid out at once: without shaping, where the
    // script needs none (URLs, Latin names), a line costs about half as much.
    QFont font = memo->font();
    font.setStyleStrategy(QFont::PreferNoShaping);
    memo->setFont(font);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  }
  Splitter1->addWidget(Memo1);
  Splitter1->addWidget(Memo2);
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);
  Splitter1->setSizes({366 - 41 - 5 - 129, 129});
  layout->addWidget(Splitter1, 1);

  PopupMenu1 = new QMenu(this);
  btnRestore = PopupMenu1->addAction("Show Form");
  HideScheduler1 = PopupMenu1->addAction("Hide Form");
  Exitandunload1 = PopupMenu1->addAction("Exit and unload");

  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);

  connect(DoItButton, &QPushButton::clicked, this,
          [this] { ui::Guarded([this] { DoItButtonClick(); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { ui::Guarded([this] { Timer1Timer(); }); });
  connect(btnRestore, &QAction::triggered, this,
          [this] { ui::Guarded([this] { btnRestoreClick(); }); });
  connect(HideScheduler1, &QAction::triggered, this,
          [this] { ui::Guarded([this] { HideScheduler1Click(); }); });
  connect(Exitandunload1, &QAction::triggered, this,
          [this] { ui::Guarded([this] { Exitandunload1Click(); }); });

  CoolTrayIcon1.SetImage(ui::TrayIcon::DefaultImage());  // the one 16 x 16 picture
  CoolTrayIcon1.SetPopupMenu(PopupMenu1);
  CoolTrayIcon1.LeftPopup = true;
  CoolTrayIcon1.MinimizeToTray = true;
  CoolTrayIcon1.WatchForm(this);
  CoolTrayIcon1.OnDblClick = [this] { ui::Guarded([this] { CoolTrayIcon1DblClick(); }); };
}

// ---------------------------------------------------------------------------
// Start-up

void TfrmBrekTitle::FormCreate() {
  hide();
  InstallPath = ReadRegString("Control", "InstallPath", "");
  if (int code = platform::SetCurrentFolder(InstallPath); code != 0) {
    throw std::runtime_error(platform::IoErrorText(code));
  }
  ExtensionList = dm_->BuildExtensionList(InstallPath, "document");
  dm_->TableExttypes.SetActive(false);
  for (int slot = 0; slot < MaxWorkers; ++slot) WorkerStates[slot] = slEmpty;
  AllIdle = true;
  CoolTrayIcon1.SetIconVisible(true);
  Timer1->start();
}

void TfrmBrekTitle::CoolTrayIcon1Startup(bool& show_main_form) { show_main_form = false; }

// ---------------------------------------------------------------------------
// The site loop

void TfrmBrekTitle::Timer1Timer() {
  Timer1->stop();
  StartRun();
}

void TfrmBrekTitle::DoItButtonClick() { StartRun(); }

void TfrmBrekTitle::StartRun() {
  // One run at a time: a start request while a run is in progress, or after the
  // run has finished and the program is ending, is ignored.
  if (run_in_progress_ || run_finished_) return;
  Memo1->clear();
  Memo2->clear();
  dm_->CBDataBase2.CloseAll();
  const std::string folder = InstallPath + "DataMain\\";
  dm_->CBDataBase2.SetDataPath(folder);
  dm_->CBDataBase2.SetDesignPath(folder);
  dm_->CBDataBase2.SetIndexPath(folder);
  dm_->TableSite.Open();
  const std::vector<std::string> args = app_->Arguments();
  single_site_ = !args.empty();
  if (single_site_) {
    site_argument_ = args.back();
    dm_->TableSite.Locate("Descript", site_argument_);
  }
  run_in_progress_ = true;
  PostMessage(WM_NEXTSITE);
}

void TfrmBrekTitle::WMNextSite() {
  table::TCBTable& sites = dm_->TableSite;
  if (sites.Eof()) return Finish();
  if (!single_site_) {
    while (!sites.Eof() && !sites.FieldAsBoolean("Lookuppage")) sites.Skip(1);
  }
  if (sites.Eof()) return Finish();
  const std::string site_name = sites.FieldAsString("Descript");
  const std::string site_url = platform::Trim(sites.FieldAsString("websiteurl"));
  DoItButton->setEnabled(false);
  DoItButton->repaint();
  SiteURL = site_url;
  AppendLine(Memo1, site_name);
  Memo2->clear();
  Memo2->repaint();
  StartSite(site_name);
  sites.Skip(1);
  if (single_site_) {
    sites.GoBottom();
    sites.Skip(1);
  }
}

void TfrmBrekTitle::Finish() {
  DoItButton->setEnabled(true);
  DoItButton->repaint();
  CoolTrayIcon1.Enabled = false;
  run_in_progress_ = false;
  run_finished_ = true;
  app_->PostQuitMessage(0);
}

// ---------------------------------------------------------------------------
// The site start

void TfrmBrekTitle::StartSite(const std::string& site_name) {
  if (SiteURL.empty()) {
    PostMessage(WM_NEXTSITE);
    return;
  }
  if (SiteURL.back() != '/') SiteURL += '/';
  dm_->CBDataBase1.CloseAll();
  if (ClimbsOut(site_name)) {
    PostMessage(WM_NEXTSITE);
    return;
  }
  const std::string folder = InstallPath + "Sites\\" + site_name + "\\Data\\";
  dm_->CBDataBase1.SetDataPath(folder);
  dm_->CBDataBase1.SetDesignPath(folder);
  dm_->CBDataBase1.SetIndexPath(folder);

  try {
    dm_->GetTable.Open();
    dm_->GetTable.GoTop();
  } catch (const std::exception&) {
    PostMessage(WM_NEXTSITE);
    return;
  }
  HasLastLookup = true;
  try {
    dm_->GetTable.FieldAsInteger("LastLookup");
  } catch (const std::exception&) {
    HasLastLookup = false;
  }
  try {
    dm_->UpdateTable.Open();
    dm_->UpdateTable.SetTag("MyIndex");
  } catch (const std::exception&) {
    PostMessage(WM_NEXTSITE);
    return;
  }

  for (int slot = 0; slot < MaxWorkers; ++slot) {
    std::string url;
    std::int32_t key = 0;
    NextPageURL(url, key);
    if (url.empty()) {
      if (slot == 0) {
        dm_->GetTable.Close();
        dm_->UpdateTable.Close();
        PostMessage(WM_NEXTSITE);
      }
      return;
    }
    if (WorkerStates[slot] == slEmpty) CreateWorker();
    HandOverPage(slot, url, key);
  }
}

// ---------------------------------------------------------------------------
// Page selection and write-back

void TfrmBrekTitle::NextPageURL(std::string& url, std::int32_t& key) {
  table::TCBTable& pages = dm_->GetTable;
  url.clear();
  while (!pages.Eof()) {
    if (!pagerules::TypeWanted(ExtensionList, pages.FieldAsString("FileType"))) {
      pages.Skip(1);
      continue;
    }
    const bool due = HasLastLookup
                         ? pagerules::DueByLookup(pages.FieldAsInteger("LastLookup"),
                                                  pagerules::DateTimeNow())
                         : platform::Trim(pages.FieldAsString("PageTitle")).empty();
    if (!due) {
      pages.Skip(1);
      continue;
    }
    url = SiteURL + pagerules::PagePath(pages.FieldAsString("Filename"));
    key = pages.FieldAsInteger("MyIndex");
    pages.Skip(1);
    return;
  }
}

void TfrmBrekTitle::StoreTitle(std::int32_t key, const std::string& title) {
  table::TCBTable& rows = dm_->UpdateTable;
  const std::string key_text = pagerules::KeyText(key);
  if (!rows.IsOpen()) {
    rows.Open();
    rows.SetTag("MyIndex");
  }
  if (!rows.Seek(key_text)) return;
  // A lock another program holds leaves the row unwritten: the page stays due and
  // is picked up again by a later run.
  if (!rows.RecordLock()) return;
  try {
    rows.ReplaceString("PageTitle", title);
    if (HasLastLookup) rows.ReplaceInteger("LastLookup", pagerules::Today());
  } catch (...) {
    try {
      rows.Unlock();
    } catch (...) {
    }
    throw;
  }
  rows.Unlock();
}

// ---------------------------------------------------------------------------
// Worker slots

void TfrmBrekTitle::CreateWorker() {
  for (int slot = 0; slot < MaxWorkers; ++slot) {
    if (Workers[slot] != nullptr) continue;
    auto* worker = new THTTPThread([this](int s, bool ok) { WorkerDone(s, ok); });
    Workers[slot] = worker;
    worker->Setup(slot);
    SetSlotState(slot, slIdle);
    return;
  }
}

void TfrmBrekTitle::SetSlotState(int slot, TSlotState state) { WorkerStates[slot] = state; }

void TfrmBrekTitle::UpdateAllIdle() {
  AllIdle = true;
  for (int slot = 0; slot < MaxWorkers; ++slot) {
    if (WorkerStates[slot] == slBusy) {
      AllIdle = false;
      return;
    }
  }
}

void TfrmBrekTitle::HandOverPage(int slot, const std::string& url, std::int32_t key) {
  THTTPThread* worker = Workers[slot];
  worker->URL = url;
  worker->PageKey = key;
  SetSlotState(slot, slBusy);
  AppendLine(Memo2, url);
  worker->Resume();
}

void TfrmBrekTitle::WorkerDone(int slot, bool success) {
  THTTPThread* worker = Workers[slot];
  // While the program shuts down nothing would resume a worker stopped here, and
  // the wait for it would never end: leave it running so that it reaches its
  // stop test.
  if (!shutting_down_) worker->Suspend();
  worker->URL.clear();
  // A failed fetch writes nothing: the page stays due and an earlier title stays.
  if (success) {
    const std::string title = platform::Trim(worker->Title);
    try {
      StoreTitle(worker->PageKey, title);
    } catch (const std::exception& e) {
      app_->ShowException(e);
    }
  }
  SetSlotState(slot, slIdle);
  SendMessage(WM_WORKERIDLE, slot, 0);
}

void TfrmBrekTitle::WMWorkerIdle(int slot) {
  try {
    std::string url;
    std::int32_t key = 0;
    NextPageURL(url, key);
    if (!url.empty()) {
      AppendLine(Memo2, url);
      AllIdle = false;
      THTTPThread* worker = Workers[slot];
      worker->URL = url;
      worker->PageKey = key;
      SetSlotState(slot, slBusy);
      DoItButton->setEnabled(AllIdle);
      DoItButton->repaint();
      worker->Resume();
      return;
    }
    UpdateAllIdle();
    DoItButton->setEnabled(AllIdle);
    DoItButton->repaint();
    if (AllIdle) {
      dm_->GetTable.Close();
      dm_->UpdateTable.Close();
      PostMessage(WM_NEXTSITE);
    }
  } catch (const std::exception& e) {
    app_->ShowException(e);
    EndSiteAfterError();
  }
}

// After an error in a completion's hand-out the slot stays idle; when no slot is
// busy any more the site still ends, so that the run cannot stall.
void TfrmBrekTitle::EndSiteAfterError() {
  UpdateAllIdle();
  if (!AllIdle) return;
  DoItButton->setEnabled(true);
  ui::Guarded([this] { dm_->GetTable.Close(); });
  ui::Guarded([this] { dm_->UpdateTable.Close(); });
  PostMessage(WM_NEXTSITE);
}

// ---------------------------------------------------------------------------
// Messages, tray, shut-down

void TfrmBrekTitle::HandleMessage(const ui::Message& message) {
  // No site starts once the program is ending: posted messages that arrive after
  // the quit message are never handled, and those for a destroyed form are dropped.
  if (message.msg == WM_NEXTSITE) {
    WMNextSite();
  } else if (message.msg == WM_WORKERIDLE) {
    WMWorkerIdle(static_cast<int>(message.wparam));
  }
}

void TfrmBrekTitle::AppendLine(QPlainTextEdit* memo, const std::string& line) {
  memo->appendPlainText(ui::ToQString(line));
  memo->repaint();
}

void TfrmBrekTitle::CoolTrayIcon1DblClick() { CoolTrayIcon1.ShowMainWindow(this); }

void TfrmBrekTitle::btnRestoreClick() { CoolTrayIcon1.ShowMainWindow(this); }

void TfrmBrekTitle::HideScheduler1Click() { CoolTrayIcon1.HideMainWindow(this); }

void TfrmBrekTitle::Exitandunload1Click() {
  CoolTrayIcon1.Enabled = false;
  app_->Terminate();
}

void TfrmBrekTitle::FormCloseQuery(bool& can_close) { can_close = true; }

void TfrmBrekTitle::closeEvent(QCloseEvent* event) {
  // Closing the main window ends the program whenever the form allows it.
  bool can_close = false;
  ui::Guarded([&] { FormCloseQuery(can_close); });
  if (!can_close) {
    event->ignore();
    return;
  }
  event->accept();
  app_->Terminate();
}

void TfrmBrekTitle::FormDestroy() {
  shutting_down_ = true;
  for (int slot = 0; slot < MaxWorkers; ++slot) {
    if (WorkerStates[slot] != slEmpty && Workers[slot] != nullptr) {
      Workers[slot]->Terminate();
      // A fetch in flight is abandoned: its page stays due for the next run.
      Workers[slot]->AbortFetch();
    }
  }
  for (int slot = 0; slot < MaxWorkers; ++slot) {
    if (WorkerStates[slot] != slEmpty && Workers[slot] != nullptr) {
      // The worker ends first, while its slot still names it: a completion that runs
      // during the wait reaches it through Workers.
      THTTPThread* worker = Workers[slot];
      worker->StopThread();
      delete worker;
      Workers[slot] = nullptr;
    }
  }
  dm_->GetTable.Close();
  dm_->UpdateTable.Close();
  dm_->CBDataBase1.CloseAll();
  dm_->CBDataBase2.CloseAll();
}
