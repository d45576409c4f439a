// Workers that outlive their window or page: their posts reach the owner's
// queue while it lives and are dropped afterwards, from any thread.
#include "ui/mailbox.h"

#include <gtest/gtest.h>

#include <thread>

#include "ui/tk.h"

namespace kestrune::ui {
namespace {

TEST(Mailbox, PostsReachTheQueueOnlyWhileTheOwnerLives) {
  auto queue = std::make_unique<UiQueue>();
  auto mailbox = std::make_unique<Mailbox>([q = queue.get()](std::function<void()> fn) { q->post(std::move(fn)); });
  const Mailbox::Sender sender = mailbox->sender();

  // Posts from several threads at once all arrive.
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([sender] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(sender.post([] {}));
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(queue->size(), 200u);

  // Closed before the queue ends, as an owner's members do: a late post is
  // dropped, and what it carries is released on the worker's side.
  mailbox.reset();
  auto held = std::make_shared<int>(1);
  std::thread late([sender, held]() mutable {
    EXPECT_FALSE(sender.post([held] {}));
    held.reset();
  });
  late.join();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(queue->size(), 200u);
  queue.reset();
  EXPECT_FALSE(sender.post([] {}));
}

TEST(Mailbox, CloseDropsLaterPostsWhileTheOwnerStillStands) {
  UiQueue queue;
  Mailbox mailbox([&queue](std::function<void()> fn) { queue.post(std::move(fn)); });
  EXPECT_TRUE(mailbox.sender().post([] {}));
  mailbox.close();
  EXPECT_FALSE(mailbox.sender().post([] {}));
  EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
}  // namespace kestrune::ui
