/*
 * Checks TrayIcon without a notification area, where the offscreen platform is assumed. The
 * fixture builds a tray with a one-item menu and a double-click counter. Tests emit the Qt icon's
 * activated() signal directly, so the mouse rules run with no real clicks. They wait out the
 * left-click timer with QTest and check the menu's visibility, RunStartup's write-back into
 * Application::ShowMainForm, and minimise-to-tray on a watched Form.
 */
#include "ui/tray_icon.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QWidget>

#include "ui/application.h"

namespace ui {
namespace {

class TrayIconTest : public testing::Test {
 protected:
  TrayIconTest() {
    menu.addAction("Show Form");
    tray.SetPopupMenu(&menu);
    tray.OnDblClick = [this] { ++dbl_clicks; };
  }
  ~TrayIconTest() override { menu.hide(); }

  void Activate(QSystemTrayIcon::ActivationReason r) { emit tray.Native()->activated(r); }

  // Declared before tray, so the tray, which holds only a raw pointer to it, is destroyed first.
  QMenu menu;
  TrayIcon tray;
  int dbl_clicks = 0;
};

TEST_F(TrayIconTest, PropertiesWorkWithoutNotificationArea) {
  EXPECT_FALSE(tray.IconVisible());
  tray.SetImage(TrayIcon::DefaultImage());
  EXPECT_EQ(tray.Image().availableSizes().value(0), QSize(16, 16));
  tray.SetIconVisible(true);
  EXPECT_TRUE(tray.IconVisible());
  EXPECT_FALSE(tray.Native()->isVisible());  // offscreen: nothing is shown
  tray.SetIconVisible(false);
  EXPECT_FALSE(tray.IconVisible());
}

TEST_F(TrayIconTest, RightButtonOpensMenuDoubleClickCallsHandler) {
  Activate(QSystemTrayIcon::Context);
  EXPECT_TRUE(menu.isVisible());
  menu.hide();
  Activate(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(dbl_clicks, 1);
}

// Without LeftPopup, OnActivated never starts the left-click timer. With it, the menu appears only
// when the single-shot timer fires after the double-click interval.
TEST_F(TrayIconTest, LeftButtonOpensMenuOnlyWithLeftPopupAfterDoubleClickInterval) {
  Activate(QSystemTrayIcon::Trigger);
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  EXPECT_FALSE(menu.isVisible()) << "left button without LeftPopup";

  tray.LeftPopup = true;
  Activate(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(menu.isVisible()) << "must wait for a possible double-click";
  EXPECT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 10000));
}

// The DoubleClick stops the timer the Trigger started, so only OnDblClick runs.
TEST_F(TrayIconTest, DoubleClickWithLeftPopupShowsNoMenu) {
  tray.LeftPopup = true;
  Activate(QSystemTrayIcon::Trigger);
  Activate(QSystemTrayIcon::DoubleClick);
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  EXPECT_FALSE(menu.isVisible());
  EXPECT_EQ(dbl_clicks, 1);
}

// The pending timer is stopped by the next activation while disabled. Its timeout also checks
// Enabled before popping up the menu.
TEST_F(TrayIconTest, DisabledIconIgnoresEveryMouseAction) {
  tray.LeftPopup = true;
  Activate(QSystemTrayIcon::Trigger);  // a pending left click...
  tray.Enabled = false;                // ...is dropped as well
  for (auto r : {QSystemTrayIcon::Context, QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick,
                 QSystemTrayIcon::MiddleClick}) {
    Activate(r);
  }
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  EXPECT_FALSE(menu.isVisible());
  EXPECT_EQ(dbl_clicks, 0);
}

// Application is shared across tests, so ShowMainForm is set to true first and restored to true at
// the end.
TEST_F(TrayIconTest, StartupAnswerDecidesWhetherMainFormIsShown) {
  Application* app = Application::Instance();
  app->ShowMainForm = true;
  // With no handler, RunStartup writes back the value it read.
  tray.RunStartup();  // no handler: unchanged
  EXPECT_TRUE(app->ShowMainForm);
  bool asked_with = false;
  tray.OnStartup = [&](bool& show) {
    asked_with = show;
    show = false;
  };
  tray.RunStartup();
  EXPECT_TRUE(asked_with);
  EXPECT_FALSE(app->ShowMainForm);
  app->ShowMainForm = true;
}

// The filter hides the form from a zero-delay timer, not inside the state change, so the test
// polls instead of checking at once.
TEST_F(TrayIconTest, MinimiseHidesWatchedFormShowBringsItBackNormal) {
  Form form;
  tray.MinimizeToTray = true;
  tray.WatchForm(&form);
  form.show();
  form.setWindowState(Qt::WindowMinimized);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 10000));
  EXPECT_TRUE(tray.IconVisible());

  TrayIcon::ShowMainWindow(&form);
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.windowState() & Qt::WindowMinimized);
  TrayIcon::HideMainWindow(&form);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(tray.IconVisible());
}

// With MinimizeToTray false, the filter queues nothing. processEvents delivers the state change,
// and the form stays visible.
TEST_F(TrayIconTest, MinimiseWithoutMinimizeToTrayKeepsFormShown) {
  Form form;
  tray.WatchForm(&form);
  form.show();
  form.setWindowState(Qt::WindowMinimized);
  QCoreApplication::processEvents();
  EXPECT_TRUE(form.isVisible());
}

// No native window exists yet. ShowMainWindow clears the minimised bit through
// Form::SetWindowState before show(), so the first show comes up normal.
TEST_F(TrayIconTest, FirstShowOfHiddenMinimisedFormIsNormal) {
  Form form;
  form.SetWindowState(Qt::WindowMinimized);  // laid out minimised, never shown
  form.hide();
  EXPECT_TRUE(form.WindowState() & Qt::WindowMinimized);
  // The window system has been told nothing yet: no window exists that could be
  // created "initially iconic".
  EXPECT_FALSE(form.testAttribute(Qt::WA_WState_Created));
  TrayIcon::ShowMainWindow(&form);
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.windowState() & Qt::WindowMinimized);
  EXPECT_FALSE(form.WindowState() & Qt::WindowMinimized);
}

// A plain show() keeps the minimised state; only ShowMainWindow clears it.
TEST_F(TrayIconTest, FirstPlainShowOfAMinimisedFormShowsItMinimised) {
  Form form;
  form.SetWindowState(Qt::WindowMinimized);
  form.show();
  EXPECT_TRUE(form.windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(form.WindowState() & Qt::WindowMinimized);
}

}  // namespace
}  // namespace ui
