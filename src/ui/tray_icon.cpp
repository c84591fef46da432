#include "ui/tray_icon.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include "ui/application.h"
#include "ui/form.h"

namespace ui {

TrayIcon::TrayIcon(QObject* parent)
    : QObject(parent),
      tray_(std::make_unique<QSystemTrayIcon>()),
      left_click_timer_(new QTimer(this)) {
  left_click_timer_->setSingleShot(true);
  connect(left_click_timer_, &QTimer::timeout, this, GuardedSlot([this] {
            if (Enabled) PopupAt(left_click_pos_);
          }));
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          GuardedSlot([this](QSystemTrayIcon::ActivationReason r) { OnActivated(r); }));
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::SetImage(const QIcon& icon) {
  image_ = icon;
  tray_->setIcon(icon);
}

QIcon TrayIcon::DefaultImage() {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setPen(QColor(40, 40, 40));
  p.setBrush(Qt::white);
  p.drawRect(2, 1, 11, 13);                      // the page
  p.fillRect(3, 2, 10, 3, QColor(30, 90, 180));  // its title bar
  p.setPen(QColor(120, 120, 120));
  for (int y = 7; y <= 12; y += 2) p.drawLine(4, y, 11, y);  // its text
  p.end();
  return QIcon(pm);
}

void TrayIcon::SetIconVisible(bool visible) {
  visible_ = visible;
  // Where there is no screen there is no notification area; the state is kept all
  // the same. On a desktop whose tray is not up yet, Qt shows the icon once it is.
  if (IsHeadless()) return;
  if (visible && tray_->icon().isNull()) SetImage(DefaultImage());
  tray_->setVisible(visible);
}

void TrayIcon::WatchForm(Form* form) {
  if (watched_ != nullptr) watched_->removeEventFilter(this);
  watched_ = form;
  if (form != nullptr) form->installEventFilter(this);
}

void TrayIcon::RunStartup() {
  Application* app = Application::Instance();
  bool show = app != nullptr ? app->ShowMainForm : true;
  if (OnStartup) Guarded([&] { OnStartup(show); });
  if (app != nullptr) app->ShowMainForm = show;
}

void TrayIcon::ShowMainWindow(Form* form) {
  if (form == nullptr) return;
  if (form->WindowState() & Qt::WindowMinimized) {
    form->SetWindowState(form->WindowState() & ~Qt::WindowMinimized);
  }
  form->show();
  if (IsHeadless()) return;  // nothing to bring to the front
  form->raise();
  form->activateWindow();
}

void TrayIcon::HideMainWindow(Form* form) {
  if (form != nullptr) form->hide();
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_ && event->type() == QEvent::WindowStateChange && MinimizeToTray &&
      (watched_->windowState() & Qt::WindowMinimized) && watched_->isVisible()) {
    // Hiding from inside the state change confuses some window managers; do it
    // once the change is through.
    QTimer::singleShot(
        0, this, GuardedSlot([this] {
          if (watched_ != nullptr && (watched_->windowState() & Qt::WindowMinimized)) {
            watched_->hide();  // as HideMainWindow does
          }
          SetIconVisible(true);
        }));
  }
  return QObject::eventFilter(watched, event);
}

void TrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  if (!Enabled) {
    left_click_timer_->stop();
    return;
  }
  switch (reason) {
    case QSystemTrayIcon::Context:
      left_click_timer_->stop();
      PopupAt(QCursor::pos());
      break;
    case QSystemTrayIcon::Trigger:
      // Wait out the double-click interval: a second click makes it a double-click,
      // which shows the window instead of the menu.
      if (LeftPopup && menu_ != nullptr) {
        left_click_pos_ = QCursor::pos();
        left_click_timer_->start(QApplication::doubleClickInterval());
      }
      break;
    case QSystemTrayIcon::DoubleClick:
      left_click_timer_->stop();
      if (OnDblClick) OnDblClick();
      break;
    default:
      break;
  }
}

void TrayIcon::PopupAt(const QPoint& pos) {
  if (menu_ != nullptr && Enabled) menu_->popup(pos);
}

}  // namespace ui
