#include "mainwindow/window_mailbox.h"

#include <mutex>

namespace kestrune {

struct WindowMailbox::State {
  std::mutex mutex;
  WindowQueues* queues = nullptr;  // null once closed
};

WindowMailbox::WindowMailbox(WindowQueues& queues) : state_(std::make_shared<State>()) { state_->queues = &queues; }

WindowMailbox::~WindowMailbox() {
  std::lock_guard lock(state_->mutex);
  state_->queues = nullptr;
}

bool WindowMailbox::Sender::post(std::function<void()> fn) const {
  // Held while queuing, so the window cannot end half-way through a post.
  std::lock_guard lock(state_->mutex);
  if (!state_->queues) return false;
  state_->queues->queue_ui(std::move(fn));
  return true;
}

}  // namespace kestrune
