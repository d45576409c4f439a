/*
 * Pins a few fixed values, then exercises a counted bound on concurrent holders: a slot is taken
 * with a blocking or a trying acquire, and given back by hand or by a lease that takes over a slot
 * already acquired. The last test works on one shared object, so it checks that no slot is held
 * before it starts and again when it ends.
 */
#include "core/module_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kestrune {
namespace {

TEST(ModuleRecords, UploadAndChoiceValues) {
  EXPECT_EQ(UPLOAD_IMAGE_MAX_BYTES, 204800u);
  EXPECT_EQ(UPLOAD_IMAGE_MIN_QUALITY, 35);
  EXPECT_EQ(UPLOAD_IMAGE_MIN_SIDE, 512);
  EXPECT_EQ(std::vector<std::string_view>(IMAGE_BACKGROUND_OPTIONS.begin(), IMAGE_BACKGROUND_OPTIONS.end()),
            (std::vector<std::string_view>{"透明背景", "正常", "自动"}));
  EXPECT_EQ(std::vector<std::string_view>(PAGE_IMAGE_PARSER_IMAGE_ATTRS.begin(), PAGE_IMAGE_PARSER_IMAGE_ATTRS.end()),
            (std::vector<std::string_view>{"src", "data-src", "data-original", "data-lazy-src", "data-zoom-image",
                                           "data-image"}));
}

TEST(BoundedSlots, ReleasingASlotNobodyHoldsThrows) {
  BoundedSlots slots(2);
  EXPECT_THROW(slots.release(), Error);
  EXPECT_EQ(slots.held(), 0);

  slots.acquire();
  slots.acquire();
  EXPECT_FALSE(slots.try_acquire());
  slots.release();
  slots.release();
  EXPECT_THROW(slots.release(), Error);
  // The failed release did not raise the bound.
  EXPECT_EQ(slots.held(), 0);
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire_for(std::chrono::milliseconds(1)));
  slots.release();
  slots.release();
}

TEST(BoundedSlots, RejectsACapacityBelowOne) {
  EXPECT_THROW(BoundedSlots(0), Error);
  EXPECT_THROW(BoundedSlots(-1), Error);
}

TEST(BoundedSlots, LeaseGivesItsSlotBackOnce) {
  BoundedSlots slots(1);
  {
    slots.acquire();
    // The lease adopts the slot acquired above and takes none itself: with a capacity of 1, a
    // second acquire here would block forever.
    SlotLease lease(slots);
    EXPECT_TRUE(lease.holds());
    SlotLease moved(std::move(lease));
    EXPECT_FALSE(lease.holds());
    // Moving hands the slot over without releasing it. Both leases are destroyed at the closing
    // brace, yet only the one that still holds gives a slot back.
    EXPECT_EQ(slots.held(), 1);
  }
  EXPECT_EQ(slots.held(), 0);
  EXPECT_THROW(slots.release(), Error);
}

TEST(BoundedSlots, ConcurrentHoldersNeverExceedTheBound) {
  BoundedSlots slots(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        slots.acquire();
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once this thread's count is stored or
        // another thread has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // The count must drop before the slot is released; otherwise the next worker could enter
        // and be counted as a fourth while only three slots are held.
        --inside;
        slots.release();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(slots.held(), 0);
}

TEST(ResultDownloadSlots, TwentyStreamAndTheTwentyFirstWaits) {
  BoundedSlots& slots = result_download_slots();
  EXPECT_EQ(&slots, &result_download_slots());
  // Checked before any thread starts: with fewer than 20 free slots the latch would never reach
  // zero and the test would hang.
  ASSERT_EQ(slots.capacity(), 20);
  ASSERT_EQ(slots.held(), 0);

  std::latch all_holding(20);
  std::promise<void> let_one_go;
  std::shared_future<void> one_may_go = let_one_go.get_future().share();
  std::promise<void> let_rest_go;
  std::shared_future<void> rest_may_go = let_rest_go.get_future().share();

  std::vector<std::thread> holders;
  for (int i = 0; i < 20; ++i) {
    holders.emplace_back([&, i] {
      slots.acquire();
      SlotLease lease(slots);
      all_holding.count_down();
      (i == 0 ? one_may_go : rest_may_go).wait();
    });
  }
  all_holding.wait();
  EXPECT_EQ(slots.held(), 20);
  EXPECT_FALSE(slots.try_acquire());

  std::promise<void> got_slot;
  std::future<void> waiter_got_slot = got_slot.get_future();
  std::thread waiter([&] {
    slots.acquire();
    got_slot.set_value();
    slots.release();
  });
  // Nobody has given a slot back, so the 21st cannot have one yet.
  EXPECT_NE(waiter_got_slot.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  let_one_go.set_value();
  waiter_got_slot.wait();
  waiter.join();
  holders[0].join();

  let_rest_go.set_value();
  for (size_t i = 1; i < holders.size(); ++i) holders[i].join();
  // Each lease ends with its thread's function, so the count is certain only after the joins.
  EXPECT_EQ(slots.held(), 0);
  EXPECT_THROW(slots.release(), Error);
}

}  // namespace
}  // namespace kestrune
