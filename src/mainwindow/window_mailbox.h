#pragma once
// How a worker thread that the window started reaches its UI queue: posts go
// through while the window lives and are dropped once it is gone, so a worker
// that outlives the window never touches a queue that no longer exists.
#include <functional>
#include <memory>

#include "mainwindow/window_queues.h"

namespace kestrune {

class WindowMailbox {
  struct State;

 public:
  explicit WindowMailbox(WindowQueues& queues);
  // Closes: posts from now on are dropped.
  ~WindowMailbox();
  WindowMailbox(const WindowMailbox&) = delete;
  WindowMailbox& operator=(const WindowMailbox&) = delete;

  // What a worker keeps; copyable, any thread.
  class Sender {
   public:
    // Queues `fn` for the Tk thread; false (and `fn` dropped) once the window
    // is gone.
    bool post(std::function<void()> fn) const;
    void operator()(std::function<void()> fn) const { post(std::move(fn)); }

   private:
    friend class WindowMailbox;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Sender sender() const { return Sender(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
