// A window that takes window messages: numbered messages with two parameters,
// posted (handled later by the message loop, in the order posted) or sent (handled
// at once). Derived forms override HandleMessage.
//
// Thread rules: main thread only, except PostMessage, which is safe from any thread
// while the form exists.
#ifndef UI_FORM_H_
#define UI_FORM_H_

#include <QWidget>
#include <cstdint>

#include "ui/application.h"

namespace ui {

class Form : public QWidget {
 public:
  explicit Form(QWidget* parent = nullptr);
  ~Form() override;

  // Queues message `msg` for the form; the loop hands it to HandleMessage later,
  // after the messages posted before it. `msg` must lie in Qt's user event range
  // (1000..65535). A message still queued when the form is destroyed is dropped.
  void PostMessage(int msg, std::intptr_t w = 0, std::intptr_t l = 0);

  // Hands message `msg` to HandleMessage at once and returns after it. An error
  // escaping the handler is reported (Guarded) and SendMessage returns normally.
  // Main thread only.
  void SendMessage(int msg, std::intptr_t w = 0, std::intptr_t l = 0);

  // The form's window state. Until the window is first shown the form keeps it
  // itself: the window system never sees the state of a window that has never
  // been on screen. (A hidden window given a minimised state is created "initially
  // iconic", and leaving that state maps it at once, before show() and before its
  // hint is rewritten, so that the window manager may take it as iconic and
  // report a minimise while the window is being shown.) The first show hands a
  // kept minimised state to the window system, which then shows the window
  // minimised. Afterwards both calls are QWidget's windowState/setWindowState.
  Qt::WindowStates WindowState() const;
  void SetWindowState(Qt::WindowStates state);

  void setVisible(bool visible) override;

 protected:
  // Called inside Guarded for every posted and sent message. The default does
  // nothing.
  virtual void HandleMessage(const Message& m);

  bool event(QEvent* e) override;

 private:
  bool shown_ = false;  // the window has been shown at least once
  Qt::WindowStates kept_state_ = Qt::WindowNoState;
};

}  // namespace ui

#endif  // UI_FORM_H_
