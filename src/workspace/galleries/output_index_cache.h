#pragma once
// The output folder's image list as the works galleries read it: answered at
// once from a cache keyed by the output folder text, refreshed by a scan on
// the daemon thread "gallery-file-index" when the cached list is older than
// 15 s, at most one scan at a time. The scan thread touches only its queue;
// a 100 ms poll on the Tk thread takes its one result in. Tk thread only,
// except for the scan itself.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ui/timers.h"

namespace kestrune::workspace {

inline constexpr std::string_view OUTPUT_INDEX_THREAD_NAME = "gallery-file-index";
inline constexpr std::chrono::milliseconds OUTPUT_INDEX_POLL{100};
inline constexpr std::chrono::seconds OUTPUT_INDEX_MAX_AGE{15};

// A list the galleries only read; shared with the cache, never copied.
using OutputPaths = std::shared_ptr<const std::vector<std::string>>;

class OutputIndexCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Scan = std::function<std::vector<std::string>(const std::string& folder)>;
  using Spawn = std::function<void(std::string name, std::function<void()> body)>;

  struct Hooks {
    // The output folder setting as it stands (the text of output_dir_var).
    std::function<std::string()> output_dir;
    // A result for the current folder was taken in: the galleries forget
    // what they last drew and redraw.
    std::function<void()> taken_in;
    // Unset: the steady clock, catalog::scan_made_images, platform::spawn_daemon.
    Clock clock;
    Scan scan;
    Spawn spawn;
  };

  OutputIndexCache(ui::Timers& timers, Hooks hooks);
  // Cancels a pending poll; a scan still running delivers into a queue that
  // nobody reads any more.
  ~OutputIndexCache();
  OutputIndexCache(const OutputIndexCache&) = delete;
  OutputIndexCache& operator=(const OutputIndexCache&) = delete;

  // The folder text: the setting stripped of white space (letter case and
  // separators kept).
  std::string folder_text() const;
  // The list held for the current folder text (empty when none); starts a
  // scan and its poll when no scan runs and the list is missing or older
  // than 15 s.
  OutputPaths all_output_paths();
  // The poll: takes one result in, or arms itself again 100 ms later.
  void finish_output_index();
  // Cancels a pending poll (the workspace's teardown); nothing is armed
  // after it.
  void cancel();

  bool running() const { return running_; }
  ui::TimerId poll_job() const { return poll_job_; }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point taken_in;
    OutputPaths paths;
  };
  struct Queue {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::vector<std::string>>> results;
  };

  std::chrono::steady_clock::time_point now() const;
  void arm_poll();

  ui::Timers& timers_;
  Hooks hooks_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::map<std::string, Entry> cache_;
  bool running_ = false;
  bool cancelled_ = false;
  ui::TimerId poll_job_ = 0;
};

}  // namespace kestrune::workspace
