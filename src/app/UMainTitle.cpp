#include "app/UMainTitle.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "app/HttpThr2.h"
#include "app/PageRules.h"
#include "app/UDatamod.h"
#include "app/URegFuncs.h"
#include "platform/strings.h"
#include "platform/win_path.h"
#include "table/error.h"
#include "ui/application.h"
#include "ui/pane_splitter.h"

TfrmBrekTitle* frmBrekTitle = nullptr;

namespace {

// The form's layout, in pixels.
constexpr int kClientWidth = 407;
constexpr int kClientHeight = 366;
constexpr int kPanel1Height = 41;  // at the top, holding the button
constexpr int kDoItButtonLeft = 12;
constexpr int kDoItButtonTop = 4;
constexpr int kDoItButtonWidth = 75;
constexpr int kDoItButtonHeight = 25;
constexpr int kSplitter1Height = 5;  // the handle between the panes
constexpr int kMemo2Height = 129;    // at the bottom; Memo1 takes the rest
constexpr int kTimer1IntervalMs = 1000;
// How long lines for the panes gather while the window is hidden. Each insertion
// into a pane costs a layout pass that grows with the pane's text, so a run of
// hundreds of pages a second goes into a hidden pane a few times a second.
constexpr int kHiddenPaneFlushMs = 200;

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

// The fetch limits: the client's defaults, unless the test-only setting
// PALVORAN_TEST_FETCH_LIMITS ("lookup=MS,connect=MS,read=MS,fetch=MS", any of
// them) shortens them. It can only shorten: a value above the default, or one
// that does not read as milliseconds, is ignored.
http::Limits FetchLimits() {
  http::Limits limits;
  const char* setting = std::getenv("PALVORAN_TEST_FETCH_LIMITS");
  if (setting == nullptr) return limits;
  std::string_view rest(setting);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, eq);
    const std::string value(item.substr(eq + 1));
    char* end = nullptr;
    const long ms = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || ms <= 0) continue;
    std::chrono::milliseconds* target = name == "lookup"    ? &limits.lookup_timeout
                                        : name == "connect" ? &limits.connect_timeout
                                        : name == "read"    ? &limits.read_timeout
                                        : name == "fetch"   ? &limits.fetch_timeout
                                                            : nullptr;
    if (target != nullptr) *target = std::min(*target, std::chrono::milliseconds(ms));
  }
  return limits;
}

// The one error of the lookup-day probe that only says the column is absent.
bool IsMissingField(const table::Error& e) { return e.code() == table::kErrField; }

}  // namespace

TfrmBrekTitle::TfrmBrekTitle(TDMAll* data_module, ui::Application* application)
    : dm_(data_module), app_(application), fetch_limits_(FetchLimits()) {
  frmBrekTitle = this;
  BuildLayout();
  app_->OnEndRequest = [this] { EndRequested(); };
  CoolTrayIcon1.RunStartup();
  try {
    FormCreate();
  } catch (const std::exception& e) {
    startup_failed_ = true;
    app_->ShowException(e);
  }
}

TfrmBrekTitle::~TfrmBrekTitle() {
  app_->OnEndRequest = nullptr;
  ui::Guarded([this] { FormDestroy(); });
  if (frmBrekTitle == this) frmBrekTitle = nullptr;
}

void TfrmBrekTitle::BuildLayout() {
  setWindowTitle("Tessivane Title Retrieve");
  resize(kClientWidth, kClientHeight);
  SetWindowState(Qt::WindowMinimized);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel1 = new QWidget(this);
  Panel1->setFixedHeight(kPanel1Height);
  DoItButton = new QPushButton("Do It", Panel1);
  DoItButton->setGeometry(kDoItButtonLeft, kDoItButtonTop, kDoItButtonWidth, kDoItButtonHeight);
  layout->addWidget(Panel1);

  Memo1 = new QPlainTextEdit;
  Memo2 = new QPlainTextEdit;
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
  Splitter1 = new ui::PaneSplitter(Memo1, Memo2, kMemo2Height, kSplitter1Height, this);
  layout->addWidget(Splitter1, 1);

  PopupMenu1 = new QMenu(this);
  btnRestore = PopupMenu1->addAction("Show Form");
  HideScheduler1 = PopupMenu1->addAction("Hide Form");
  Exitandunload1 = PopupMenu1->addAction("Exit and unload");

  Timer1 = new QTimer(this);
  Timer1->setInterval(kTimer1IntervalMs);
  pane_timer_ = new QTimer(this);
  pane_timer_->setSingleShot(true);

  connect(DoItButton, &QPushButton::clicked, this, ui::GuardedSlot([this] { DoItButtonClick(); }));
  connect(Timer1, &QTimer::timeout, this, ui::GuardedSlot([this] { Timer1Timer(); }));
  connect(pane_timer_, &QTimer::timeout, this, ui::GuardedSlot([this] { FlushPanes(); }));
  connect(btnRestore, &QAction::triggered, this, ui::GuardedSlot([this] { btnRestoreClick(); }));
  connect(HideScheduler1, &QAction::triggered, this,
          ui::GuardedSlot([this] { HideScheduler1Click(); }));
  connect(Exitandunload1, &QAction::triggered, this,
          ui::GuardedSlot([this] { Exitandunload1Click(); }));

  CoolTrayIcon1.SetImage(ui::TrayIcon::DefaultImage());  // the one 16 x 16 picture
  CoolTrayIcon1.SetPopupMenu(PopupMenu1);
  CoolTrayIcon1.LeftPopup = true;
  CoolTrayIcon1.MinimizeToTray = true;
  CoolTrayIcon1.WatchForm(this);
  CoolTrayIcon1.OnDblClick = ui::GuardedSlot([this] { CoolTrayIcon1DblClick(); });
  CoolTrayIcon1.OnStartup = [this](bool& show_main_form) { CoolTrayIcon1Startup(show_main_form); };
  // The program's own icon is the tray icon's picture: the window's title bar and
  // task bar entry, and every box the program shows.
  QApplication::setWindowIcon(CoolTrayIcon1.Image());
  setWindowIcon(CoolTrayIcon1.Image());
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
  // run has finished and the program is ending, is ignored. A run that an error
  // stopped is over once its fetches in flight are done and no message of it is
  // still queued; then a request starts a new run.
  if (run_in_progress_ || run_finished_ || next_site_pending_ > 0) return;
  UpdateAllIdle();
  if (!AllIdle) return;
  ClearPane(Memo1);
  ClearPane(Memo2);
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
  PostNextSite();
}

void TfrmBrekTitle::PostNextSite() {
  ++next_site_pending_;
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
  site_name_ = site_name;
  AppendLine(Memo1, site_name);
  ClearPane(Memo2);
  Memo2->repaint();
  StartSite(site_name);
  sites.Skip(1);
  if (single_site_) {
    sites.GoBottom();
    sites.Skip(1);
  }
}

void TfrmBrekTitle::Finish() {
  FlushPanes();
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
    PostNextSite();
    return;
  }
  if (SiteURL.back() != '/') SiteURL += '/';
  dm_->CBDataBase1.CloseAll();
  if (ClimbsOut(site_name)) {
    PostNextSite();
    return;
  }
  const std::string folder = InstallPath + "Sites\\" + site_name + "\\Data\\";
  dm_->CBDataBase1.SetDataPath(folder);
  dm_->CBDataBase1.SetDesignPath(folder);
  dm_->CBDataBase1.SetIndexPath(folder);

  // A site whose page table or index cannot be opened is passed over. A site
  // without its data folder is an ordinary pass and stays silent; every other
  // refusal (a damaged file, another program's lock) is reported.
  auto pass_over = [&](const table::Error& e) {
    if (platform::FolderExists(folder)) ReportSite(e.what());
    PostNextSite();
  };
  get_fields_ = update_fields_ = PageFields();
  try {
    dm_->GetTable.Open();
    dm_->GetTable.GoTop();
  } catch (const table::Error& e) {
    pass_over(e);
    return;
  }
  HasLastLookup = true;
  try {
    dm_->GetTable.FieldAsInteger("LastLookup");
  } catch (const table::Error& e) {
    if (!IsMissingField(e)) {
      pass_over(e);
      return;
    }
    HasLastLookup = false;
  }
  try {
    dm_->UpdateTable.Open();
    dm_->UpdateTable.SetTag("MyIndex");
  } catch (const table::Error& e) {
    pass_over(e);
    return;
  }

  for (int slot = 0; slot < MaxWorkers; ++slot) {
    std::string url;
    std::int32_t key = 0;
    std::string file_name;
    NextPageURL(url, key, file_name);
    if (url.empty()) {
      if (slot == 0) {
        dm_->GetTable.Close();
        dm_->UpdateTable.Close();
        PostNextSite();
      }
      return;
    }
    if (WorkerStates[slot] == slEmpty) CreateWorker(slot);
    HandOverPage(slot, url, key, file_name);
  }
}

// ---------------------------------------------------------------------------
// Page selection and write-back

int TfrmBrekTitle::Field(table::TCBTable& table, int& number, const char* name) {
  if (number < 0) number = table.FieldIndex(name);
  return number;
}

void TfrmBrekTitle::NextPageURL(std::string& url, std::int32_t& key, std::string& file_name) {
  table::TCBTable& pages = dm_->GetTable;
  PageFields& f = get_fields_;
  url.clear();
  while (!pages.Eof()) {
    if (!pagerules::TypeWanted(ExtensionList,
                               pages.FieldAsString(Field(pages, f.file_type, "FileType")))) {
      pages.Skip(1);
      continue;
    }
    const bool due =
        HasLastLookup
            ? pagerules::DueByLookup(
                  pages.FieldAsInteger(Field(pages, f.last_lookup, "LastLookup")),
                  pagerules::DateTimeNow())
            : platform::Trim(pages.FieldAsString(Field(pages, f.page_title, "PageTitle"))).empty();
    if (!due) {
      pages.Skip(1);
      continue;
    }
    file_name = pages.FieldAsString(Field(pages, f.file_name, "Filename"));
    url = SiteURL + pagerules::PagePath(file_name);
    key = pages.FieldAsInteger(Field(pages, f.my_index, "MyIndex"));
    pages.Skip(1);
    return;
  }
}

void TfrmBrekTitle::StoreTitle(std::int32_t key, const std::string& file_name,
                               const std::string& title) {
  table::TCBTable& rows = dm_->UpdateTable;
  PageFields& f = update_fields_;
  const std::string key_text = pagerules::KeyText(key);
  if (!rows.IsOpen()) {
    f = PageFields();
    rows.Open();
    rows.SetTag("MyIndex");
  }
  // Rows can share a key (a blank MyIndex reads as 0, and nothing keeps the keys
  // unique): the row is the first, in key order, that still has both the key and
  // the Filename the page was handed out with.
  auto has_key = [&] { return rows.FieldAsInteger(Field(rows, f.my_index, "MyIndex")) == key; };
  auto is_the_page = [&] {
    return has_key() && rows.FieldAsString(Field(rows, f.file_name, "Filename")) == file_name;
  };
  bool found = rows.Seek(key_text);
  while (found && !is_the_page()) {
    rows.Skip(1);
    found = !rows.Eof() && has_key();
  }
  if (!found) {
    ReportPage(key, file_name, "no row with this MyIndex and Filename");
    return;
  }
  // A lock another program holds leaves the row unwritten: the page stays due and
  // is picked up again by a later run.
  if (!rows.RecordLock()) {
    ReportPage(key, file_name, "the record lock was refused");
    return;
  }
  try {
    // The lock read the row afresh: another program may have changed it.
    if (!is_the_page()) {
      rows.Unlock();
      ReportPage(key, file_name, "the row changed before it could be written");
      return;
    }
    rows.ReplaceString(Field(rows, f.page_title, "PageTitle"), title);
    if (HasLastLookup) {
      rows.ReplaceInteger(Field(rows, f.last_lookup, "LastLookup"), pagerules::Today());
    }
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

void TfrmBrekTitle::CreateWorker(int slot) {
  if (slot < 0 || slot >= MaxWorkers || Workers[slot] != nullptr) return;
  auto worker =
      std::make_unique<THTTPThread>([this](int s, bool ok) { WorkerDone(s, ok); }, fetch_limits_);
  worker->Setup(slot);
  // The thread starts here, so that a failure leaves the slot empty and ends
  // CreateWorker with the error.
  worker->Start();
  Workers[slot] = worker.release();
  SetSlotState(slot, slIdle);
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

void TfrmBrekTitle::HandOverPage(int slot, const std::string& url, std::int32_t key,
                                 const std::string& file_name) {
  THTTPThread* worker = Workers[slot];
  worker->URL = url;
  worker->PageKey = key;
  worker->PageFile = file_name;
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
      StoreTitle(worker->PageKey, worker->PageFile, title);
    } catch (const std::exception& e) {
      // The page stays unstored; the completion goes on so that the site ends.
      ReportPage(worker->PageKey, worker->PageFile, e.what());
    }
  }
  SetSlotState(slot, slIdle);
  SendMessage(WM_WORKERIDLE, slot, 0);
}

void TfrmBrekTitle::WMWorkerIdle(int slot) {
  try {
    std::string url;
    std::int32_t key = 0;
    std::string file_name;
    NextPageURL(url, key, file_name);
    if (!url.empty()) {
      AllIdle = false;
      DoItButton->setEnabled(AllIdle);
      DoItButton->repaint();
      HandOverPage(slot, url, key, file_name);
      return;
    }
    UpdateAllIdle();
    DoItButton->setEnabled(AllIdle);
    DoItButton->repaint();
    if (AllIdle) {
      dm_->GetTable.Close();
      dm_->UpdateTable.Close();
      PostNextSite();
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
  PostNextSite();
}

// ---------------------------------------------------------------------------
// Reports

void TfrmBrekTitle::ReportSite(const std::string& message) {
  const std::string line =
      app_->Title() + ": site \"" + site_name_ + "\" passed over: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void TfrmBrekTitle::ReportPage(std::int32_t key, const std::string& file_name,
                               const std::string& message) {
  const std::string line = app_->Title() + ": site \"" + site_name_ + "\", page \"" + file_name +
                           "\" (MyIndex " + std::to_string(key) +
                           "): title not stored: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Messages, tray, shut-down

void TfrmBrekTitle::HandleMessage(const ui::Message& message) {
  // No site starts once the program is ending: posted messages that arrive after
  // the quit message are never handled, and those for a destroyed form are dropped.
  if (message.msg == WM_NEXTSITE) {
    if (next_site_pending_ > 0) --next_site_pending_;
    // The last completion of a run that an error stopped still posts its message:
    // that run does not go on.
    if (!run_in_progress_) return;
    try {
      WMNextSite();
    } catch (...) {
      // The error stops the run; once no fetch is left in flight, "Do It" starts
      // a new one.
      run_in_progress_ = false;
      UpdateAllIdle();
      if (AllIdle) DoItButton->setEnabled(true);
      throw;
    }
  } else if (message.msg == WM_WORKERIDLE) {
    WMWorkerIdle(static_cast<int>(message.wparam));
  }
}

void TfrmBrekTitle::AppendLine(QPlainTextEdit* memo, const std::string& line) {
  if (memo == Memo2) {
    pending_pages_.append(ui::ToQString(line));
    if (!pane_timer_->isActive()) pane_timer_->start(isVisible() ? 0 : kHiddenPaneFlushMs);
    return;
  }
  AppendLines(memo, ui::ToQString(line));
}

void TfrmBrekTitle::AppendLines(QPlainTextEdit* memo, const QString& lines) {
  memo->appendPlainText(lines);
  // The pane follows its new line. (Left to itself it scrolls only when its view
  // was at the very bottom before, which a resize or a move of the splitter ends.)
  memo->moveCursor(QTextCursor::End);
  memo->ensureCursorVisible();
  memo->repaint();
}

void TfrmBrekTitle::FlushPanes() {
  pane_timer_->stop();
  if (pending_pages_.isEmpty()) return;
  AppendLines(Memo2, pending_pages_.join(QLatin1Char('\n')));
  pending_pages_.clear();
}

void TfrmBrekTitle::ClearPane(QPlainTextEdit* memo) {
  if (memo == Memo2) pending_pages_.clear();
  memo->clear();
}

void TfrmBrekTitle::showEvent(QShowEvent* event) {
  ui::Form::showEvent(event);
  // Gathering for a hidden window ends: what it holds is shown with the window.
  FlushPanes();
}

void TfrmBrekTitle::CoolTrayIcon1DblClick() { CoolTrayIcon1.ShowMainWindow(this); }

void TfrmBrekTitle::btnRestoreClick() { CoolTrayIcon1.ShowMainWindow(this); }

void TfrmBrekTitle::HideScheduler1Click() { CoolTrayIcon1.HideMainWindow(this); }

void TfrmBrekTitle::Exitandunload1Click() {
  CoolTrayIcon1.Enabled = false;
  app_->Terminate();
}

void TfrmBrekTitle::FormCloseQuery(bool& can_close) { can_close = true; }

void TfrmBrekTitle::EndRequested() {
  bool can_close = false;
  FormCloseQuery(can_close);
  if (can_close) app_->Terminate();
}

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
