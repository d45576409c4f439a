#include "ui/mailbox.h"

#include <mutex>

namespace kestrune::ui {

struct Mailbox::State {
  std::mutex mutex;
  PostFn post;  // empty once closed
};

Mailbox::Mailbox(PostFn post) : state_(std::make_shared<State>()) { state_->post = std::move(post); }

Mailbox::~Mailbox() { close(); }

void Mailbox::close() {
  std::lock_guard lock(state_->mutex);
  state_->post = nullptr;
}

bool Mailbox::Sender::post(std::function<void()> fn) const {
  // Held while queuing, so the owner cannot end half-way through a post.
  std::lock_guard lock(state_->mutex);
  if (!state_->post) return false;
  state_->post(std::move(fn));
  return true;
}

}  // namespace kestrune::ui
