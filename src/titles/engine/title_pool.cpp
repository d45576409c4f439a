// The ordered request pool of a title run. Every request costs money, so a
// photo is submitted at most once, and whatever was submitted is waited for
// and handed over, also after Stop.
#include <memory>
#include <stdexcept>

#include "core/settings_values.h"
#include "core/text.h"
#include "platform/worker_pool.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {

namespace {

constexpr std::string_view THREAD_PREFIX = "title-request";
constexpr std::string_view BUILTIN_PROVIDER = "openai";
constexpr std::string_view BUILTIN_MODEL = "gpt-5.6-sol";
constexpr std::string_view RETIRED_BUILTIN_MODEL = "gpt-6.1-sol";
constexpr int BUILTIN_WORKERS = 20;

}  // namespace

int title_workers(const ojson& config) {
  const ojson* provider = settings_value(config, "provider");
  if (!provider || !provider->is_string() || provider->get_ref<const std::string&>() != BUILTIN_PROVIDER) return 1;
  const ojson* model = settings_value(config, "model");
  const std::string name = model ? text::lower(json_text_form(*model)) : std::string();
  return name == BUILTIN_MODEL || name == RETIRED_BUILTIN_MODEL ? BUILTIN_WORKERS : 1;
}

// Threads finish every job queued before the pool closes, so closing waits
// for all that was submitted.
struct OrderedTitleResults::Pool {
  explicit Pool(int size)
      : workers(size, std::string(THREAD_PREFIX), platform::WorkerPool::OnClose::finish_waiting, true) {}

  // Throws only when no thread exists and none can be started (the job is
  // then not queued).
  void run(std::packaged_task<ojson()> job) {
    // The job's failure lands in its future.
    workers.submit([task = std::make_shared<std::packaged_task<ojson()>>(std::move(job))] { (*task)(); });
  }

  void close() noexcept { workers.close(); }

  platform::WorkerPool workers;
};

OrderedTitleResults::OrderedTitleResults(std::vector<fs::path> files, TitleJob work, int workers,
                                         std::shared_ptr<const platform::StopEvent> stop)
    : files_(std::move(files)),
      work_(std::make_shared<const TitleJob>(std::move(work))),
      workers_(workers),
      stop_(std::move(stop)) {
  if (workers_ < 1) throw std::invalid_argument("a title request pool needs at least one worker");
}

OrderedTitleResults::~OrderedTitleResults() { shut_down(); }

void OrderedTitleResults::shut_down() noexcept {
  if (pool_) pool_->close();
  pending_.clear();
  pool_.reset();
}

bool OrderedTitleResults::submit() {
  if (stop_ && stop_->is_set()) return false;
  if (read_ >= files_.size()) return false;
  const std::size_t index = read_ + 1;
  const fs::path& image = files_[read_];
  std::packaged_task<ojson()> job([work = work_, image] { return (*work)(image); });
  std::future<ojson> outcome = job.get_future();
  pool_->run(std::move(job));
  ++read_;
  pending_.push_back({index, image, std::move(outcome)});
  return true;
}

std::optional<TitleItem> OrderedTitleResults::next() {
  if (ended_) return std::nullopt;
  if (!started_) {
    started_ = true;
    pool_ = std::make_unique<Pool>(workers_);
    for (int i = 0; i < workers_ && submit(); ++i) {
    }
  } else if (handed_over_) {
    submit();
  }
  if (pending_.empty()) {
    ended_ = true;
    shut_down();
    return std::nullopt;
  }
  Pending front = std::move(pending_.front());
  pending_.pop_front();
  TitleItem item{.index = front.index, .image = std::move(front.image)};
  try {
    item.data = front.outcome.get();
  } catch (...) {
    item.data = nullptr;
    item.error = std::current_exception();
  }
  handed_over_ = true;
  return item;
}

OrderedTitleResults ordered_title_results(std::vector<fs::path> files, TitleJob work, int workers,
                                          std::shared_ptr<const platform::StopEvent> stop) {
  return OrderedTitleResults(std::move(files), std::move(work), workers, std::move(stop));
}

}  // namespace kestrune::titles
