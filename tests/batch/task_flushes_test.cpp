// What one task of a batch costs in flushes to the disk, counted by the
// program's own file-writing layer on the task's thread, and the order in
// which its states reach the disk against the requests the provider sees: the
// batch file says "possibly sent" durably before the creation leaves, and the
// journal that holds the reply (a paid task's id, or its image) has its file
// and its folder flushed before anything relies on it: the first query or
// download, or the saving of the result.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "task_test_support.h"

namespace kestrune::batch {
namespace {

using kestrune::testing::ProviderFake;
using kestrune::testing::ProviderReply;
using kestrune::testing::ProviderRequest;
using testing::TaskFixture;

// A flush of the task's thread, or a request as the provider received it.
struct Event {
  enum Kind { file_flush, folder_flush, sent } kind;
  fs::path path;        // what was flushed
  std::string request;  // "POST <path>" or "GET <path>"
};

class TaskFlushes : public TaskFixture {
 protected:
  void record(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Passes every request of `path` on to the fake's own replies, noting it.
  ProviderFake::Responder noting(const std::string& method) {
    return [this, method](const ProviderRequest& r) {
      record({Event::sent, {}, method + " " + r.path});
      return std::optional<ProviderReply>();
    };
  }

  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The position of the first event from `from` on that `match` accepts, or
// npos.
template <class Match>
std::size_t find_from(const std::vector<Event>& events, std::size_t from, Match match) {
  for (std::size_t i = from; i < events.size(); ++i)
    if (match(events[i])) return i;
  return std::string::npos;
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events)
    out += (e.kind == Event::sent ? e.request
                                     : std::string(e.kind == Event::folder_flush ? "folder " : "file ") + e.path.string()) +
           "\n";
  return out;
}

TEST_F(TaskFlushes, ATaskFlushesAtMostSixTimesAndItsReplyIsDurableBeforeAnythingReliesOnIt) {
  const std::string edits = kestrune::testing::PROVIDER_EDITS_PATH;
  const std::string queries = kestrune::testing::PROVIDER_GENERATIONS_PATH;
  struct Case {
    std::string name;
    std::string protocol;
    // Sets the provider's replies up; returns the path of the request that
    // first relies on the reply ("" when only the saving does).
    std::function<std::string(ProviderFake&)> provider;
  };
  const std::vector<Case> cases = {
      {"the image in the creation's reply", "openai_image",
       [&](ProviderFake& f) {
         f.set_standing(edits, ProviderReply::image());
         return std::string();
       }},
      {"a relay task: its id, a query, the download", "ruruzode_async",
       [&](ProviderFake& f) {
         const std::string link = f.serve_result("/files/result.png");
         f.relay_task(edits, queries, "t-1",
                      {ProviderReply::task_status("t-1", "processing"), ProviderReply::task_done_url("t-1", link)});
         f.set_get_responder("/files/result.png", noting("GET"));
         return ProviderFake::task_path(queries, "t-1");
       }},
  };
  picture("杯子.png");
  const fs::path journals = recovery_root();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    use_route(kestrune::testing::fake_route(fake, c.protocol));
    const std::string relied_on = c.provider(fake);
    fake.set_responder(edits, noting("POST"));
    if (!relied_on.empty()) fake.set_get_responder(relied_on, noting("GET"));
    const auto r = start();
    ASSERT_TRUE(r);
    const fs::path records = r->resume_data->path().parent_path();
    const fs::path result = output / "杯子_1.jpg";
    const auto client = make_client();

    platform::set_thread_flush_observer([&](const platform::DiskFlush& f) {
      record({f.folder ? Event::folder_flush : Event::file_flush, f.path, {}});
    });
    const std::size_t posts = fake.post_count();
    const std::uint64_t before = platform::thread_disk_flushes();
    const std::string name = run_one(*r, 0, *client);
    const std::uint64_t flushes = platform::thread_disk_flushes() - before;
    platform::set_thread_flush_observer({});
    EXPECT_EQ(name, "杯子_1.jpg");
    ASSERT_EQ(fake.post_count() - posts, 1u);

    const std::vector<Event> seen = events();
    const std::string trace = describe(seen);
    EXPECT_LE(flushes, 6u) << trace;
    auto in = [](const fs::path& folder, Event::Kind kind) {
      return [folder, kind](const Event& e) {
        return e.kind == kind && (kind == Event::folder_flush ? e.path == folder : e.path.parent_path() == folder);
      };
    };
    const auto is_post = [](const Event& e) { return e.kind == Event::sent && e.request.starts_with("POST"); };
    const std::size_t post = find_from(seen, 0, is_post);
    ASSERT_NE(post, std::string::npos) << trace;
    // Before the creation leaves: the batch file, then its folder.
    const std::size_t record_file = find_from(seen, 0, in(records, Event::file_flush));
    const std::size_t record_folder = find_from(seen, record_file, in(records, Event::folder_flush));
    EXPECT_LT(record_folder, post) << trace;

    // The first step that relies on the reply: a query or download, else
    // the flush of the saved result.
    const std::size_t relying =
        relied_on.empty()
            ? find_from(seen, post, [&](const Event& e) {
                return e.kind == Event::file_flush && e.path.parent_path() == result.parent_path();
              })
            : find_from(seen, post + 1, [](const Event& e) { return e.kind == Event::sent; });
    ASSERT_NE(relying, std::string::npos) << trace;
    const std::size_t journal_file = find_from(seen, post, in(journals, Event::file_flush));
    const std::size_t journal_folder = find_from(seen, journal_file, in(journals, Event::folder_flush));
    EXPECT_LT(journal_folder, relying) << "the reply's journal is not on the disk before it is relied on\n" << trace;

    // The saved result, then its completion in the batch file.
    const std::size_t saved = find_from(seen, post, [&](const Event& e) {
      return e.kind == Event::file_flush && e.path.parent_path() == result.parent_path();
    });
    ASSERT_NE(saved, std::string::npos) << trace;
    EXPECT_NE(find_from(seen, saved, in(records, Event::file_flush)), std::string::npos) << trace;
    EXPECT_TRUE(disk_completed(*r).contains(r->all_tasks[0]["resume_key"].get<std::string>()));
    EXPECT_TRUE(list_journals().empty());
    fs::remove(result);
  }
}

}  // namespace
}  // namespace kestrune::batch
