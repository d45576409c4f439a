#pragma once
// How a worker thread reaches the window or page that started it: posts go
// through to the owner's UI queue while the owner lives and are dropped once
// it is gone, so a worker that outlives its page never touches a queue or a
// page that no longer exists. Every window and page owns one and closes it
// (by ending it, or with close()) when it goes.
#include <functional>
#include <memory>

namespace kestrune::ui {

class Mailbox {
  struct State;

 public:
  // Hands a call to the UI thread; any thread.
  using PostFn = std::function<void(std::function<void()>)>;

  explicit Mailbox(PostFn post);
  // Closes: posts from now on are dropped.
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Drops every later post; returns once no post is under way.
  void close();

  // What a worker keeps; copyable, any thread.
  class Sender {
   public:
    // Queues `fn` for the Tk thread; false (and `fn` dropped) once the owner
    // is gone.
    bool post(std::function<void()> fn) const;
    void operator()(std::function<void()> fn) const { post(std::move(fn)); }

   private:
    friend class Mailbox;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Sender sender() const { return Sender(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::ui
