// Workers that outlive the window: their posts reach the UI queue while the
// window lives and are dropped afterwards, from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mainwindow/window_mailbox.h"

namespace kestrune {
namespace {

TEST(WindowMailbox, PostsReachTheQueueOnlyWhileTheWindowLives) {
  auto queues = std::make_unique<WindowQueues>(WindowQueues::Seams{});
  auto mailbox = std::make_unique<WindowMailbox>(*queues);
  const WindowMailbox::Sender sender = mailbox->sender();

  // Posts from several threads at once all arrive.
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([sender] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(sender.post([] {}));
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(queues->ui_queue().size(), 200u);

  // Closed before the queues end, as the window's members do: a late post is
  // dropped, and what it carries is released on the worker's side.
  mailbox.reset();
  auto held = std::make_shared<int>(1);
  std::thread late([sender, held]() mutable {
    EXPECT_FALSE(sender.post([held] {}));
    held.reset();
  });
  late.join();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(queues->ui_queue().size(), 200u);
  queues.reset();
  EXPECT_FALSE(sender.post([] {}));
}

}  // namespace
}  // namespace kestrune
