/*
 * Answers from the list last held while a scan fills a queue on another thread and a timer poll
 * moves the result into the cache. all_output_paths sets running_ and arms the poll;
 * finish_output_index clears it once a result arrives. The queue is shared by pointer, so a scan
 * can outlive this object.
 */
#include "workspace/galleries/output_index_cache.h"

#include "catalog/output_index.h"
#include "core/text.h"
#include "platform/threads.h"

namespace kestrune::workspace {

namespace {

const OutputPaths& empty_paths() {
  static const OutputPaths none = std::make_shared<const std::vector<std::string>>();
  return none;
}

}  // namespace

OutputIndexCache::OutputIndexCache(ui::Timers& timers, Hooks hooks) : timers_(timers), hooks_(std::move(hooks)) {
  if (!hooks_.scan) hooks_.scan = catalog::scan_made_images;
  if (!hooks_.spawn) hooks_.spawn = platform::spawn_daemon;
}

OutputIndexCache::~OutputIndexCache() { cancel(); }

std::chrono::steady_clock::time_point OutputIndexCache::now() const {
  return hooks_.clock ? hooks_.clock() : std::chrono::steady_clock::now();
}

std::string OutputIndexCache::folder_text() const {
  return hooks_.output_dir ? text::strip(hooks_.output_dir()) : std::string();
}

void OutputIndexCache::arm_poll() {
  if (cancelled_) return;
  poll_job_ = timers_.after(OUTPUT_INDEX_POLL, [this] {
    // Cleared before the call, which may arm a new poll whose id must survive for cancel().
    poll_job_ = 0;
    finish_output_index();
  });
}

OutputPaths OutputIndexCache::all_output_paths() {
  const std::string folder = folder_text();
  const auto found = cache_.find(folder);
  // A list exactly 15 s old still counts as fresh.
  const bool stale = found == cache_.end() || now() - found->second.taken_in > OUTPUT_INDEX_MAX_AGE;
  if (!running_ && stale && !cancelled_) {
    running_ = true;
    // The thread owns what it touches: the scan function and the queue.
    hooks_.spawn(std::string(OUTPUT_INDEX_THREAD_NAME), [queue = queue_, scan = hooks_.scan, folder] {
      std::vector<std::string> paths;
      // A failed scan must queue a result too; without one running_ would stay set and the poll
      // would rearm until cancel().
      try {
        paths = scan(folder);
      } catch (...) {
        paths.clear();  // any failure of the walk is an empty list
      }
      std::lock_guard lock(queue->mutex);
      queue->results.emplace_back(folder, std::move(paths));
    });
    arm_poll();
  }
  return found == cache_.end() ? empty_paths() : found->second.paths;
}

void OutputIndexCache::finish_output_index() {
  std::pair<std::string, std::vector<std::string>> result;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->results.empty()) {
      arm_poll();
      return;
    }
    result = std::move(queue_->results.front());
    queue_->results.pop_front();
  }
  // Must precede the all_output_paths() call below, which starts no scan while this is set.
  running_ = false;
  // Filed under the folder scanned, which may no longer be the current one. Replacing the pointer
  // leaves lists already handed out unchanged.
  cache_[result.first] = {now(), std::make_shared<const std::vector<std::string>>(std::move(result.second))};
  if (folder_text() == result.first) {
    if (hooks_.taken_in) hooks_.taken_in();
  } else {
    // The setting changed while the scan ran: scan the new folder unless its
    // list is fresh; nothing is redrawn yet.
    all_output_paths();
  }
}

void OutputIndexCache::cancel() {
  // Lists already held are still returned afterwards, but no scan starts.
  cancelled_ = true;
  if (poll_job_ != 0) timers_.cancel(poll_job_);
  poll_job_ = 0;
}

}  // namespace kestrune::workspace
