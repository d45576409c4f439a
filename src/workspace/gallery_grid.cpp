/*
 * Shows a list of pictures as a grid of clickable Tk tiles and decodes their thumbnails on
 * background threads. place() creates the tiles, takes ready photos from the cache and queues a
 * job for each other readable path. Worker threads run Work::run(), decode, and send each result
 * through the post hook to deliver(), which puts a photo or a failure text on the tile. The
 * generation number ties jobs, results and clicks to one build, so clear() has to come before
 * place() when the paths change. Threads share ownership of Work and may outlive the grid.
 */
#include "workspace/gallery_grid.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include "core/error.h"
#include "platform/threads.h"
#include "ui/photo.h"
#include "ui/tk.h"
#include "widgets/widget_support.h"

namespace kestrune::workspace {

namespace {

// Decoding 4K pictures is memory- and CPU-heavy; a few workers keep a page of
// 80 from starting 80 threads at once.
constexpr int kWorkers = 3;

}  // namespace

// Held by shared_ptr from the grid and from each worker thread, so a slow decode can finish after
// the grid is destroyed. The mutex guards jobs, workers and post.
struct GalleryGrid::Work {
  struct Job {
    unsigned generation = 0;
    size_t index = 0;
    gallery::ThumbnailKey key;
  };
  std::mutex mu;
  std::deque<Job> jobs;
  int workers = 0;
  // Copy of the grid's generation_ that workers can read without the mutex.
  std::atomic<unsigned> generation{0};
  // Empty once the grid has ended.
  std::function<void(std::function<void()>)> post;
  // This and deliver are set in the constructor, before a thread can start, and not changed
  // afterwards; that is why workers may call decode without the lock.
  std::function<FittedPixels(const std::string&, int)> decode;
  std::function<void(const Job&, std::optional<FittedPixels>)> deliver;

  void run() {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu);
        // The worker takes itself off the count under the same lock as the empty check. place()
        // pushes and reads the count under that lock too, so a new job cannot be left behind by a
        // worker that is just leaving but still counted.
        if (jobs.empty() || !post) {
          --workers;
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // A job of an older build is not worth decoding any more.
      if (job.generation != generation.load()) continue;
      std::optional<FittedPixels> pixels;
      try {
        // Runs without the lock, so the other workers and place() are not held up by a slow
        // picture.
        pixels = decode(job.key.path, job.key.tile);
      } catch (const std::exception&) {
        // The view's failure card stands for it.
      }
      std::lock_guard lock(mu);
      // Posting happens under the lock the destructor takes to empty post, so no call to it can
      // start once the grid is ending. The closure carries its own copy of deliver and does not
      // need Work when it runs.
      if (post) post([deliver = deliver, job, pixels = std::move(pixels)]() mutable { deliver(job, std::move(pixels)); });
    }
  }
};

GalleryGrid::GalleryGrid(ui::Tk& tk, std::string container, gallery::GridView view, GalleryTileStyle style,
                         GalleryGridHooks hooks)
    : tk_(tk),
      container_(std::move(container)),
      view_(view),
      style_(std::move(style)),
      hooks_(std::move(hooks)),
      work_(std::make_shared<Work>()) {
  work_->post = hooks_.post;
  work_->decode = hooks_.decode ? hooks_.decode
                                : [](const std::string& path, int side) { return thumbnail_file(path, side); };
  std::weak_ptr<bool> alive = alive_;
  // deliver() uses Tk and the grid's fields without a lock, so the post hook has to run this on
  // the grid's own thread. The weak pointer keeps a result that arrives after the destructor from
  // touching this.
  work_->deliver = [this, alive](const Work::Job& job, std::optional<FittedPixels> pixels) {
    if (alive.lock()) deliver(job.generation, job.index, job.key, std::move(pixels));
  };
  // One click command for the grid: the binding names the generation and the
  // tile, so no path ever enters a script and no command outlives its tile.
  click_command_ = tk_.unique_name("workspace_gallery_open");
  tk_.create_command(click_command_, [this, alive](const std::vector<std::string>& args) {
    // show_photo() binds the command with two words, generation and index. A click bound in
    // generation 4 does nothing once clear() has moved the grid on to 5.
    if (!alive.lock() || args.size() != 2) return std::string();
    const unsigned generation = static_cast<unsigned>(std::stoul(args[0]));
    const size_t index = std::stoul(args[1]);
    if (generation == generation_ && index < paths_.size() && hooks_.open) hooks_.open(paths_[index]);
    return std::string();
  });
}

GalleryGrid::~GalleryGrid() {
  {
    // Waiting workers leave at their next check. One in the middle of a decode finishes it and
    // then finds post empty, so its result is dropped.
    std::lock_guard lock(work_->mu);
    work_->post = nullptr;
    work_->jobs.clear();
  }
  alive_.reset();
  // An exception leaving a destructor would end the program, so errors from the interpreter stop
  // here.
  try {
    if (tk_.command_exists(click_command_)) tk_.eval({"rename", click_command_, ""});
  } catch (const std::exception&) {
    // The interpreter is already going.
  }
}

void GalleryGrid::clear() {
  // Raising the number first makes workers skip jobs they have already taken, and makes deliver()
  // drop results already posted. The photo cache is kept, so a picture shown again need not be
  // decoded again.
  ++generation_;
  work_->generation.store(generation_);
  {
    std::lock_guard lock(work_->mu);
    work_->jobs.clear();
  }
  // Destroys each child of the container, not just tiles; the home page relies on this to remove
  // its placeholder label.
  for (const std::string& child : widgets::split_words(tk_.eval({"winfo", "children", container_})))
    tk_.eval({"destroy", child});
  paths_.clear();
  tiles_.clear();
  keys_.clear();
  photos_.clear();
  // Results of the old generation return from deliver() before they are counted, so the count
  // restarts here.
  pending_ = 0;
}

std::string GalleryGrid::tile(size_t index) const { return index < tiles_.size() ? tiles_[index] : std::string(); }

// A card is a frame with an image label and a caption inside; a plain tile is itself the label.
std::string GalleryGrid::label(size_t index) const {
  if (index >= tiles_.size()) return {};
  return style_.card ? tiles_[index] + ".image" : tiles_[index];
}

// Does not remove tiles of an earlier call; clear() does that. A column count below 1 is taken as
// 1.
void GalleryGrid::place(const std::vector<std::string>& paths, int columns) {
  columns = std::max(1, columns);
  paths_ = paths;
  keys_.assign(paths.size(), std::nullopt);
  tiles_.assign(paths.size(), std::string());
  // Part of each widget name, so tiles of different calls never share one: with serial 3 the first
  // tile ends in ".g3_0".
  const unsigned serial = ++tile_serial_;
  for (size_t i = 0; i < paths.size(); ++i) {
    const gallery::Cell cell = gallery::grid_cell(i, columns);
    const std::string tile = container_ + ".g" + std::to_string(serial) + "_" + std::to_string(i);
    tiles_[i] = tile;
    if (style_.card) {
      tk_.eval({"ttk::frame", tile, "-style", "PS.Workspace.TFrame"});
      tk_.eval({"ttk::label", tile + ".image", "-style", "PS.Workspace.TLabel"});
      tk_.eval({"pack", tile + ".image", "-side", "top"});
      tk_.eval({"ttk::label", tile + ".caption", "-text", std::filesystem::path(paths[i]).filename().string(),
                "-wraplength", view_.tile, "-style", "PS.Workspace.TLabel"});
      tk_.eval({"pack", tile + ".caption", "-pady", style_.caption_pad_y});
    } else {
      tk_.eval({"ttk::label", tile, "-style", "PS.Workspace.TLabel"});
    }
    ui::Words grid{"grid", tile, "-row", cell.row, "-column", cell.column, "-padx", style_.pad_x, "-pady", style_.pad_y};
    if (!style_.sticky.empty()) {
      grid.push_back("-sticky");
      grid.push_back(style_.sticky);
    }
    tk_.eval(grid);

    // A path without a key fails at once and never reaches a worker.
    keys_[i] = gallery::thumbnail_key(paths[i], view_.tile);
    if (!keys_[i]) {
      fail(i);
      continue;
    }
    if (auto hit = cache_.find(*keys_[i]); hit != cache_.end()) {
      show_photo(i, hit->second);
      continue;
    }
    // Counts results still expected; cache hits and immediate failures are not included.
    ++pending_;
    ++decodes_started_;
    std::lock_guard lock(work_->mu);
    work_->jobs.push_back(Work::Job{generation_, i, *keys_[i]});
    // The count is raised before the thread starts, under the lock. With 80 uncached paths and no
    // worker running, the first three jobs can each start a thread and the rest wait in the queue.
    if (work_->workers < kWorkers) {
      ++work_->workers;
      platform::spawn_daemon("gallery-thumbnail", [work = work_] { work->run(); });
    }
  }
  // Comes after the loop because pruning is given keys_, which is complete only now.
  prune();
}

void GalleryGrid::deliver(unsigned generation, size_t index, const gallery::ThumbnailKey& key,
                          std::optional<FittedPixels> pixels) {
  // A stale result must return before the count below, which already belongs to the newer build.
  if (generation != generation_ || index >= tiles_.size()) return;
  if (pending_ > 0) --pending_;
  // The window went while the thumbnail was decoded.
  if (tk_.eval({"winfo", "exists", tiles_[index]}) != "1") return;
  SharedPhoto photo;
  if (pixels) {
    try {
      photo = std::make_shared<ui::Photo>(ui::Photo::from_rgba(tk_, pixels->width, pixels->height, pixels->rgba));
    } catch (const Error&) {
      photo.reset();
    }
  }
  if (!photo) {
    fail(index);
    return;
  }
  // With a bound of 0 nothing is cached, and the photo lives only as long as photos_ holds it.
  if (view_.cache_bound > 0) cache_[key] = photo;
  show_photo(index, photo);
  prune();
}

void GalleryGrid::show_photo(size_t index, const SharedPhoto& photo) {
  // Keeps the photo alive while its label shows it, even if the cache drops it.
  photos_.push_back(photo);
  const std::string target = label(index);
  tk_.eval({target, "configure", "-image", photo->name(), "-cursor", "hand2"});
  // Bound only once a photo is shown, so tiles still decoding or failed do not react to clicks.
  tk_.eval({"bind", target, "<Button-1>",
            ui::Obj::list({click_command_, static_cast<long long>(generation_), static_cast<long long>(index)})});
}

void GalleryGrid::fail(size_t index) {
  if (view_.failure_text.empty()) {
    // This view leaves the cell of an unreadable file empty.
    tk_.eval({"destroy", tiles_[index]});
    // The name stays in tiles_, so the indexes of the other tiles do not shift.
    return;
  }
  const std::string target = label(index);
  ui::Words configure{target, "configure", "-text", std::string(view_.failure_text)};
  if (style_.failure_width > 0) {
    configure.push_back("-width");
    configure.push_back(style_.failure_width);
  }
  tk_.eval(configure);
  tk_.eval({"pack", "configure", target, "-pady", style_.failure_pad_y});
}

void GalleryGrid::prune() { gallery::prune_photo_cache(cache_, view_.cache_bound, keys_); }

}  // namespace kestrune::workspace
