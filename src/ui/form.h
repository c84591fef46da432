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

 protected:
  // Called inside Guarded for every posted and sent message. The default does
  // nothing.
  virtual void HandleMessage(const Message& m);

  bool event(QEvent* e) override;
};

}  // namespace ui

#endif  // UI_FORM_H_
