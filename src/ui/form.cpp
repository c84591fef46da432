/*
 * Turns window messages into Qt events: PostMessage posts a MessageEvent whose type is the message
 * number, and event() unwraps it into HandleMessage inside Guarded, while SendMessage calls
 * HandleMessage directly. Until the first show the window state lives in kept_state_, which
 * setVisible hands over as the window first appears.
 */
#include "ui/form.h"

#include <QCoreApplication>
#include <QEvent>
#include <stdexcept>

namespace ui {

namespace {

// A posted window message; its event type is the message number.
class MessageEvent : public QEvent {
 public:
  explicit MessageEvent(const Message& m) : QEvent(static_cast<QEvent::Type>(m.msg)), m_(m) {}
  const Message& message() const { return m_; }

 private:
  Message m_;
};

}  // namespace

Form::Form(QWidget* parent) : QWidget(parent) {}

Form::~Form() = default;

void Form::PostMessage(int msg, std::intptr_t w, std::intptr_t l) {
  // The message number becomes the Qt event type, so it must lie in the user range: 999 or 65536
  // throws.
  if (msg < QEvent::User || msg > QEvent::MaxUser) {
    throw std::invalid_argument("message number out of range: " + std::to_string(msg));
  }
  QCoreApplication::postEvent(this, new MessageEvent(Message{msg, w, l}));
}

void Form::SendMessage(int msg, std::intptr_t w, std::intptr_t l) {
  const Message m{msg, w, l};
  Guarded([&] { HandleMessage(m); });
}

Qt::WindowStates Form::WindowState() const { return shown_ ? windowState() : kept_state_; }

void Form::SetWindowState(Qt::WindowStates state) {
  if (shown_) {
    setWindowState(state);
  } else {
    kept_state_ = state;
  }
}

void Form::setVisible(bool visible) {
  if (visible && !shown_) {
    shown_ = true;
    // Done before QWidget::setVisible, so the first show already carries a kept minimised state.
    if (kept_state_ != windowState()) setWindowState(kept_state_);
  }
  QWidget::setVisible(visible);
}

void Form::HandleMessage(const Message&) {}

bool Form::event(QEvent* e) {
  if (auto* me = dynamic_cast<MessageEvent*>(e)) {
    Application* app = Application::Instance();
    if (app != nullptr && app->QuitTaken()) {
      // Copied: Qt frees the posted event once event() returns, but the held-back factory may run
      // later.
      const Message m = me->message();
      app->HoldBack(this, [m] { return new MessageEvent(m); });
      return true;
    }
    Guarded([&] { HandleMessage(me->message()); });
    return true;
  }
  return QWidget::event(e);
}

}  // namespace ui
