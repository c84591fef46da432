// The main form's icon in the notification area, with its popup menu, its
// double-click, its start-up answer whether the main form is shown, and
// minimise-to-tray.
//
// Mouse rules (all only while Enabled): the right button opens the popup menu at
// the mouse; with LeftPopup the left button does too, after the double-click
// interval, so that a double-click still reaches OnDblClick instead; a
// double-click calls OnDblClick. Where the platform has no notification area
// (offscreen), every property still works and nothing is shown.
//
// Thread rules: main thread only.
#ifndef UI_TRAY_ICON_H_
#define UI_TRAY_ICON_H_

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "ui/form.h"

class QMenu;
class QTimer;

namespace ui {

class TrayIcon : public QObject {
 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  // The picture shown in the notification area.
  void SetImage(const QIcon& icon);
  QIcon Image() const { return image_; }

  // A 16x16 picture drawn in code: a page with a title bar.
  static QIcon DefaultImage();

  // Shows or hides the icon. Starts hidden.
  void SetIconVisible(bool visible);
  bool IconVisible() const { return visible_; }

  // While false the icon ignores every mouse action.
  bool Enabled = true;
  // The left button opens the menu too.
  bool LeftPopup = false;
  // Minimising a watched form hides it and keeps the icon visible.
  bool MinimizeToTray = false;

  // The popup menu; not owned (the form owns it). nullptr: no menu.
  void SetPopupMenu(QMenu* menu) { menu_ = menu; }
  QMenu* PopupMenu() const { return menu_; }

  // Applies MinimizeToTray to `form` (not owned; may be destroyed first).
  void WatchForm(Form* form);

  // Called on a double-click on the icon (inside Guarded).
  std::function<void()> OnDblClick;
  // Asked once by RunStartup(): whether the application shows its main form.
  std::function<void(bool& show_main_form)> OnStartup;

  // Asks OnStartup, starting from Application::ShowMainForm, and stores the answer
  // there. The form calls it while it is being created.
  void RunStartup();

  // Restores `form` from minimised (Form::SetWindowState: a window that has never
  // been shown is not touched before it is shown), makes it visible, raises and
  // activates it.
  static void ShowMainWindow(Form* form);
  // Hides `form`; the icon stays.
  static void HideMainWindow(Form* form);

  // The Qt icon underneath (tests drive its activated() signal).
  QSystemTrayIcon* Native() const { return tray_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnActivated(QSystemTrayIcon::ActivationReason reason);
  void PopupAt(const QPoint& pos);

  std::unique_ptr<QSystemTrayIcon> tray_;
  QTimer* left_click_timer_;  // child of this
  QPoint left_click_pos_;
  QIcon image_;
  bool visible_ = false;
  QMenu* menu_ = nullptr;
  // Held as a QWidget: the filter still sees events while the form is being
  // destroyed, when it is no longer a Form.
  QPointer<QWidget> watched_;
};

}  // namespace ui

#endif  // UI_TRAY_ICON_H_
