/*
 * Checks title_workers, which picks the pool size from a model's configuration, and
 * OrderedTitleResults, which runs a job per photo on several threads and hands the items over in
 * photo order. JobBoard supplies jobs that block until released, so a test decides which photos
 * finish and when, and then counts what was started. Pulling with next() is what submits work, so
 * the tests alternate pulls, releases and short quiet waits. Declaration order matters: the board
 * comes before the results, and the gate opener after them, so that an early exit cannot leave a
 * destructor waiting on blocked jobs.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;   // how long a test waits for something that must happen
constexpr auto kQuiet = 150ms;    // how long it watches for something that must not

// Paths /in/1.jpg to /in/n.jpg. The files need not exist, since the jobs here read only the name.
std::vector<fs::path> photos(std::size_t n) {
  std::vector<fs::path> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(fs::path("/in") / (std::to_string(i) + ".jpg"));
  return out;
}

// Turns /in/7.jpg back into 7. std::stoul throws when the stem does not start with a number.
std::size_t photo_number(const fs::path& p) { return std::stoul(p.stem().string()); }

// Jobs that start, count themselves and finish only when the test lets them.
class JobBoard {
 public:
  // One slot more than there are photos, because photos are numbered from 1; slot 0 stays unused.
  explicit JobBoard(std::size_t n) : runs_(n + 1, 0), released_(n + 1, false), failing_(n + 1, false) {}

  ~JobBoard() { release_all(); }

  // The job keeps a plain pointer to the board, so the board must outlive the last running job.
  TitleJob job() {
    return [this](const fs::path& image) {
      const std::size_t i = photo_number(image);
      // Linux refuses a buffer shorter than 16 bytes for a thread name, so 32 leaves room.
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::unique_lock lock(mutex_);
      ++runs_[i];
      thread_names_.emplace_back(name);
      peak_ = std::max(peak_, ++in_flight_);
      changed_.notify_all();
      // Waiting gives up the mutex, which lets other jobs enter and be counted. The predicate
      // reads a lasting flag, so a photo released before it starts passes straight through.
      changed_.wait(lock, [&] { return released_[i]; });
      --in_flight_;
      // Recorded before the throw below, so a failing job counts as finished for wait_for too.
      finished_.push_back(i);
      changed_.notify_all();
      // The lock is still held here; unwinding releases it.
      if (failing_[i]) throw Error("第 " + std::to_string(i) + " 张失败");
      return ojson{{"title", image.filename().string()}};
    };
  }

  // Must be called before the photo is released, since the job reads the flag right after its gate
  // opens.
  void fail(std::size_t i) {
    std::lock_guard lock(mutex_);
    failing_[i] = true;
  }
  void release(std::size_t i) {
    std::lock_guard lock(mutex_);
    released_[i] = true;
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    released_.assign(released_.size(), true);
    changed_.notify_all();
  }

  // Waits until `count` jobs have started (or finished, when `finished`).
  bool wait_for(std::size_t count, bool finished = false) {
    std::unique_lock lock(mutex_);
    // Returns false when kPatience runs out, so a hang turns into a failed assertion. The
    // condition is "at least count", which means it cannot show that no further job started; the
    // tests check runs() for that.
    return changed_.wait_for(lock, kPatience, [&] { return (finished ? finished_.size() : started()) >= count; });
  }

  // Takes no lock itself: wait_for calls it from its predicate with the mutex held, and locking a
  // std::mutex twice on one thread is undefined behaviour. It counts photos, not runs, so a photo
  // run twice still counts once.
  std::size_t started() const {
    std::size_t n = 0;
    for (int r : runs_) n += r > 0;
    return n;
  }
  int runs(std::size_t i) {
    std::lock_guard lock(mutex_);
    return runs_[i];
  }
  std::vector<int> all_runs() {
    std::lock_guard lock(mutex_);
    return {runs_.begin() + 1, runs_.end()};
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  std::vector<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  // Guards the fields below. changed_ is shared by the jobs waiting for release and by wait_for,
  // hence notify_all instead of notify_one.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> runs_;
  std::vector<bool> released_, failing_;
  std::vector<std::size_t> finished_;
  std::vector<std::string> thread_names_;
  int in_flight_ = 0, peak_ = 0;
};

// Lets every job finish when a test leaves early: declared after the
// sequence, it runs before the sequence's release waits for the jobs.
struct OpenGatesOnExit {
  JobBoard& board;
  ~OpenGatesOnExit() { board.release_all(); }
};

std::shared_ptr<platform::StopEvent> stop_event() { return std::make_shared<platform::StopEvent>(); }

// Calls next() on another thread so the test can go on while it blocks. The future of std::async
// waits in its destructor, so a gate opener must be declared after this future too; otherwise an
// early exit would wait for a pull that no one can complete.
std::future<std::optional<TitleItem>> pull_async(OrderedTitleResults& results) {
  return std::async(std::launch::async, [&results] { return results.next(); });
}

// Pulls to the end; the indexes handed over, in order.
std::vector<std::size_t> drain(OrderedTitleResults& results) {
  std::vector<std::size_t> order;
  while (auto item = results.next()) order.push_back(item->index);
  return order;
}

std::vector<std::size_t> one_to(std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

TEST(TitleWorkers, BuiltInOpenAiModelGetsTwentyEveryOtherOne) {
  struct Case {
    ojson config;
    int workers;
  };
  // Only the exact provider "openai" counts, while the model is compared without regard to case.
  // Blanks are not trimmed in either one, and a null, absent or wrongly shaped value falls back to
  // a single worker.
  const std::vector<Case> cases = {
      {{{"provider", "openai"}, {"model", "gpt-5.6-sol"}}, 20},
      {{{"provider", "openai"}, {"model", "GPT-5.6-SOL"}}, 20},
      {{{"provider", "openai"}, {"model", "gpt-6.1-sol"}}, 20},
      {{{"provider", "OpenAI"}, {"model", "gpt-5.6-sol"}}, 1},
      {{{"provider", "openai"}, {"model", " gpt-5.6-sol"}}, 1},
      {{{"provider", "openai "}, {"model", "gpt-5.6-sol"}}, 1},
      {{{"provider", "volcengine"}, {"model", "gpt-5.6-sol"}}, 1},
      {{{"provider", "openai"}}, 1},
      {{{"model", "gpt-5.6-sol"}}, 1},
      {{{"provider", "openai"}, {"model", nullptr}}, 1},
      {ojson::array(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    EXPECT_EQ(title_workers(c.config), c.workers);
  }
}

TEST(OrderedTitleResults, LaterPhotosWaitBehindTheFirstAndTheWindowRefillsOnlyOnThePull) {
  JobBoard board(100);
  OrderedTitleResults results(photos(100), board.job(), 20, stop_event());
  auto first = pull_async(results);
  OpenGatesOnExit gates{board};
  ASSERT_TRUE(board.wait_for(20));
  for (std::size_t i = 2; i <= 20; ++i) board.release(i);
  // Nineteen finished means photos 2 to 20; photo 1 is still held at its gate.
  ASSERT_TRUE(board.wait_for(19, true));
  // Photos 2 to 20 are done, photo 1 is not: nothing is handed over and photo
  // 21 is not submitted although threads are free.
  EXPECT_EQ(first.wait_for(kQuiet), std::future_status::timeout);
  EXPECT_EQ(board.runs(21), 0);

  board.release(1);
  auto item = first.get();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->index, 1u);
  EXPECT_EQ(item->image, fs::path("/in/1.jpg"));
  EXPECT_EQ(item->data["title"], "1.jpg");
  EXPECT_FALSE(item->error);
  // Item 1 is taken but the next one not yet asked for: still no photo 21.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(board.runs(21), 0);

  auto second = pull_async(results);
  // The second pull frees one place in the window, so photo 21 starts although it is not released.
  // The pull itself needs only photo 2, which is already done, and so it returns.
  ASSERT_TRUE(board.wait_for(21));
  EXPECT_EQ(second.get()->index, 2u);
  // One pull admits one photo: 21 has started and 22 has not.
  EXPECT_EQ(board.runs(22), 0);

  // Needed before drain, which would otherwise block on photo 21.
  board.release_all();
  std::vector<std::size_t> order = {1, 2};
  for (auto i : drain(results)) order.push_back(i);
  EXPECT_EQ(order, one_to(100));
  EXPECT_EQ(board.all_runs(), std::vector<int>(100, 1));
  EXPECT_LE(board.peak(), 20);
  EXPECT_FALSE(results.next());  // the end stays the end
}

TEST(OrderedTitleResults, StopWithTwentyOutstandingHandsOverAllTwentyAndNeverRunsTheRest) {
  JobBoard board(100);
  auto stop = stop_event();
  OrderedTitleResults results(photos(100), board.job(), 20, stop);
  auto first = pull_async(results);
  OpenGatesOnExit gates{board};
  ASSERT_TRUE(board.wait_for(20));
  // The twenty photos are already submitted and the first pull is waiting inside next(). The stop
  // must not drop any of them; it only prevents photo 21 and later from being submitted.
  stop->set();
  board.release_all();
  std::vector<std::size_t> order = {first.get()->index};
  for (auto i : drain(results)) order.push_back(i);
  EXPECT_EQ(order, one_to(20));
  const auto runs = board.all_runs();
  EXPECT_EQ(std::vector<int>(runs.begin(), runs.begin() + 20), std::vector<int>(20, 1));
  EXPECT_EQ(std::vector<int>(runs.begin() + 20, runs.end()), std::vector<int>(80, 0));
}

TEST(OrderedTitleResults, StopWhileTheConsumerWorksEndsAfterTheSubmittedItems) {
  JobBoard board(30);
  board.release_all();
  auto stop = stop_event();
  OrderedTitleResults results(photos(30), board.job(), 4, stop);
  ASSERT_EQ(results.next()->index, 1u);  // photos 1 to 4 submitted
  // The window holds four. The first pull submits 1 to 4, the second makes room for 5, and the
  // stop then leaves 3, 4 and 5 to be handed over.
  ASSERT_EQ(results.next()->index, 2u);  // photo 5 submitted on this pull
  stop->set();
  EXPECT_EQ(drain(results), (std::vector<std::size_t>{3, 4, 5}));
  EXPECT_EQ(board.runs(6), 0);
}

TEST(OrderedTitleResults, StopBeforeTheFirstPullRunsNothing) {
  JobBoard board(5);
  auto stop = stop_event();
  stop->set();
  OrderedTitleResults results(photos(5), board.job(), 20, stop);
  EXPECT_FALSE(results.next());
  EXPECT_EQ(board.all_runs(), std::vector<int>(5, 0));
}

TEST(OrderedTitleResults, NothingHappensBeforeTheFirstPull) {
  JobBoard board(3);
  board.release_all();
  // The gates are already open, so a job submitted at construction would run during the quiet wait
  // and show up in the counts.
  auto results = ordered_title_results(photos(3), board.job(), 3, stop_event());
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(board.all_runs(), std::vector<int>(3, 0));
  EXPECT_EQ(drain(results), one_to(3));
}

TEST(OrderedTitleResults, EmptyListAndShortListAgainstALargePool) {
  JobBoard none(0);
  OrderedTitleResults empty({}, none.job(), 20, stop_event());
  EXPECT_FALSE(empty.next());

  JobBoard board(5);
  OrderedTitleResults results(photos(5), board.job(), 20, stop_event());
  auto first = pull_async(results);
  OpenGatesOnExit gates{board};
  // All five are submitted by the first pull.
  ASSERT_TRUE(board.wait_for(5));
  board.release_all();
  std::vector<std::size_t> order = {first.get()->index};
  for (auto i : drain(results)) order.push_back(i);
  EXPECT_EQ(order, one_to(5));
}

TEST(OrderedTitleResults, AFailingJobBecomesItsItemsErrorAndTheNextFollows) {
  JobBoard board(5);
  board.fail(3);
  board.release_all();
  OrderedTitleResults results(photos(5), board.job(), 2, stop_event());
  std::vector<TitleItem> items;
  while (auto item = results.next()) items.push_back(std::move(*item));
  // Asserted, because the checks below index into the list.
  ASSERT_EQ(items.size(), 5u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(items[i].index, i + 1);
    // Error and data exclude each other: photo 3 carries an error and null data, the others data
    // and no error.
    EXPECT_EQ(items[i].error != nullptr, i + 1 == 3);
    EXPECT_EQ(items[i].data.is_null(), i + 1 == 3);
  }
  EXPECT_EQ(failure_text(items[2].error), "第 3 张失败");
  EXPECT_EQ(items[3].data["title"], "4.jpg");
}

TEST(OrderedTitleResults, AFailureOfAnyKindIsCaught) {
  OrderedTitleResults results(
      photos(2), [](const fs::path& p) -> ojson {
        // An int does not derive from std::exception, so a handler for that class alone would miss
        // it and the exception would leave the worker's job.
        if (photo_number(p) == 1) throw 42;
        return ojson::object();
      },
      1, stop_event());
  auto first = results.next();
  ASSERT_TRUE(first && first->error);
  EXPECT_THROW(std::rethrow_exception(first->error), int);
  EXPECT_FALSE(results.next()->error);
}

TEST(OrderedTitleResults, SizeOneRunsOnePhotoAtATimeAndSubmitsTheNextOnlyOnThePull) {
  JobBoard board(3);
  board.release_all();
  OrderedTitleResults results(photos(3), board.job(), 1, stop_event());
  ASSERT_EQ(results.next()->index, 1u);
  std::this_thread::sleep_for(kQuiet);
  // Photo 2 has an open gate and the only thread is idle, yet it does not run until the next pull
  // asks for it.
  EXPECT_EQ(board.runs(2), 0);
  EXPECT_EQ(drain(results), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(board.peak(), 1);
  for (const auto& name : board.thread_names()) EXPECT_EQ(name, "title-request1");
}

TEST(OrderedTitleResults, ReleasingEarlyWaitsForTheSubmittedJobsAndSubmitsNoMore) {
  JobBoard board(10);
  // Held by pointer so that the test chooses the moment of destruction and can run it on another
  // thread.
  auto results = std::make_unique<OrderedTitleResults>(photos(10), board.job(), 5, stop_event());
  // Covers an exit before the reset below has started. The second opener is declared after that
  // future, so it runs before the future's destructor waits for the reset.
  OpenGatesOnExit early{board};
  board.release(1);
  ASSERT_EQ(results->next()->index, 1u);
  // All five must have started before the release, or the quiet wait would not show that running
  // jobs hold it up.
  ASSERT_TRUE(board.wait_for(5));
  auto released = std::async(std::launch::async, [&] { results.reset(); });
  OpenGatesOnExit gates{board};
  // Photos 2 to 5 still run: the release waits for them.
  EXPECT_EQ(released.wait_for(kQuiet), std::future_status::timeout);
  board.release_all();
  ASSERT_EQ(released.wait_for(kPatience), std::future_status::ready);
  const auto runs = board.all_runs();
  EXPECT_EQ(std::vector<int>(runs.begin(), runs.begin() + 5), std::vector<int>(5, 1));
  EXPECT_EQ(std::vector<int>(runs.begin() + 5, runs.end()), std::vector<int>(5, 0));
}

TEST(OrderedTitleResults, ManyPhotosFinishingOutOfOrderComeBackInOrderEachRunOnce) {
  constexpr std::size_t kPhotos = 300;
  std::mutex mutex;
  std::vector<int> runs(kPhotos + 1, 0);
  int in_flight = 0, peak = 0;
  std::vector<std::string> names;
  OrderedTitleResults results(
      photos(kPhotos),
      [&](const fs::path& p) {
        const std::size_t i = photo_number(p);
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        {
          // The lock covers only the counting. Holding it through the sleep would let one job in
          // at a time and peak could never pass 1.
          std::lock_guard lock(mutex);
          ++runs[i];
          peak = std::max(peak, ++in_flight);
          names.emplace_back(name);
        }
        // Later photos of each window finish first.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (20 - i % 20)));
        std::lock_guard lock(mutex);
        --in_flight;
        return ojson(i);
      },
      20, stop_event());
  std::vector<std::size_t> order;
  while (auto item = results.next()) {
    // The job returns its own photo number, so this catches a result attached to the wrong item.
    EXPECT_EQ(item->data, item->index);
    order.push_back(item->index);
  }
  EXPECT_EQ(order, one_to(kPhotos));
  EXPECT_EQ(std::vector<int>(runs.begin() + 1, runs.end()), std::vector<int>(kPhotos, 1));
  EXPECT_LE(peak, 20);
  // Without this a pool that ran one photo at a time would also pass.
  EXPECT_GE(peak, 2);
  for (const auto& name : names) {
    EXPECT_EQ(name.rfind("title-request", 0), 0u) << name;
    // Linux keeps at most 15 characters of a thread name. The prefix has 13, which leaves two for
    // the number: title-request20 just fits.
    EXPECT_LE(name.size(), 15u) << name;
  }
}

TEST(OrderedTitleResults, ASizeBelowOneIsRefused) {
  EXPECT_THROW(OrderedTitleResults(photos(1), [](const fs::path&) { return ojson(); }, 0, stop_event()),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrune::titles
