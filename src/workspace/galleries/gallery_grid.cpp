#include "workspace/galleries/gallery_grid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>

#include <sys/resource.h>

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
// How far the workers stand back for the window's threads (Linux keeps a nice
// value per thread).
constexpr int kWorkerNice = 10;

// Tiles are made a batch per turn of the event loop, so a page of 80 cards
// never holds the Tk thread in one long turn: at most this many per batch,
// and no more once a batch has taken this long. Between batches the loop
// draws what is there and answers the user.
constexpr size_t kBatchTiles = 4;
constexpr std::chrono::milliseconds kBatchBudget{10};
// The wait before the next batch: long enough that Tk's idle work (geometry,
// redraw) runs first, which a 0 ms timer chain would starve.
constexpr std::chrono::milliseconds kBatchGap{1};

}  // namespace

struct GalleryGrid::Work {
  struct Job {
    unsigned generation = 0;
    size_t index = 0;
    gallery::ThumbnailKey key;
  };
  std::mutex mu;
  std::deque<Job> jobs;
  int workers = 0;
  std::atomic<unsigned> generation{0};
  // Empty once the grid has ended.
  std::function<void(std::function<void()>)> post;
  std::function<FittedPixels(const std::string&, int)> decode;
  std::function<void(const Job&, std::optional<FittedPixels>)> deliver;

  void run() {
    // Decoding is background work: the window's thread, and Tcl's notifier
    // thread it waits on every turn, come first for the CPU.
    setpriority(PRIO_PROCESS, static_cast<id_t>(platform::current_thread_id()), kWorkerNice);
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu);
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
        pixels = decode(job.key.path, job.key.tile);
      } catch (const std::exception&) {
        // The view's failure card stands for it.
      }
      std::lock_guard lock(mu);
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
  work_->deliver = [this, alive](const Work::Job& job, std::optional<FittedPixels> pixels) {
    if (alive.lock()) deliver(job.generation, job.index, job.key, std::move(pixels));
  };
  // One click command for the grid: the binding names the generation and the
  // tile, so no path ever enters a script and no command outlives its tile.
  click_command_ = tk_.unique_name("workspace_gallery_open");
  tk_.create_command(click_command_, [this, alive](const std::vector<std::string>& args) {
    if (!alive.lock() || (args.size() != 2 && args.size() != 4)) return std::string();
    const unsigned generation = static_cast<unsigned>(std::stoul(args[0]));
    const size_t index = std::stoul(args[1]);
    if (generation != generation_ || index >= made_ || !hooks_.open) return std::string();
    if (args.size() == 4 && !on_picture(index, std::stoi(args[2]), std::stoi(args[3]))) return std::string();
    hooks_.open(paths_[index]);
    return std::string();
  });
  if (style_.card) {
    hover_command_ = tk_.unique_name("workspace_gallery_hover");
    tk_.create_command(hover_command_, [this, alive](const std::vector<std::string>& args) {
      if (!alive.lock() || args.size() != 4) return std::string();
      const unsigned generation = static_cast<unsigned>(std::stoul(args[0]));
      const size_t index = std::stoul(args[1]);
      if (generation == generation_ && index < made_) hover(index, std::stoi(args[2]), std::stoi(args[3]));
      return std::string();
    });
    measure_card();
  }
}

GalleryGrid::~GalleryGrid() {
  {
    std::lock_guard lock(work_->mu);
    work_->post = nullptr;
    work_->jobs.clear();
  }
  alive_.reset();
  try {
    for (const std::string& command : {click_command_, hover_command_})
      if (!command.empty() && tk_.command_exists(command)) tk_.eval({"rename", command, ""});
  } catch (const std::exception&) {
    // The interpreter is already going.
  }
}

void GalleryGrid::clear() {
  ++generation_;
  work_->generation.store(generation_);
  {
    std::lock_guard lock(work_->mu);
    work_->jobs.clear();
  }
  for (const std::string& child : widgets::split_words(tk_.eval({"winfo", "children", container_})))
    tk_.eval({"destroy", child});
  paths_.clear();
  tiles_.clear();
  framed_.clear();
  hand_.clear();
  keys_.clear();
  photos_.clear();
  pending_ = 0;
  made_ = 0;
  batch_armed_ = false;
}

std::string GalleryGrid::tile(size_t index) const { return index < made_ ? tiles_[index] : std::string(); }

std::string GalleryGrid::label(size_t index) const {
  if (index >= made_) return {};
  return framed_[index] ? tiles_[index] + ".image" : tiles_[index];
}

void GalleryGrid::place(const std::vector<std::string>& paths, int columns) {
  columns_ = std::max(1, columns);
  paths_ = paths;
  made_ = 0;
  tiles_.assign(paths.size(), std::string());
  framed_.assign(paths.size(), 0);
  hand_.assign(paths.size(), 0);
  const unsigned serial = ++tile_serial_;
  for (size_t i = 0; i < paths.size(); ++i)
    tiles_[i] = container_ + ".g" + std::to_string(serial) + "_" + std::to_string(i);
  // Every key now, so the prune keeps the photos of tiles still to be made.
  keys_.clear();
  for (const std::string& path : paths) keys_.push_back(gallery::thumbnail_key(path, view_.tile));
  prune();
  // The first batch at once: a small grid shows in the same turn.
  make_batch();
}

void GalleryGrid::make_batch() {
  batch_armed_ = false;
  // The tiles left are still made when one of this batch fails.
  auto arm_next = [this] {
    if (made_ == paths_.size() || batch_armed_) return;
    batch_armed_ = true;
    std::weak_ptr<bool> alive = alive_;
    // A batch of an older build finds another generation and makes nothing.
    tk_.after(kBatchGap, [this, alive, generation = generation_] {
      if (alive.lock() && generation == generation_ && batch_armed_) make_batch();
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + kBatchBudget;
  try {
    for (size_t made = 0; made_ < paths_.size() && made < kBatchTiles; ++made) {
      make_tile(made_++);
      if (std::chrono::steady_clock::now() > deadline) break;
    }
  } catch (...) {
    arm_next();
    throw;
  }
  arm_next();
}

void GalleryGrid::make_tile(size_t i) {
  SharedPhoto cached;
  if (keys_[i])
    if (auto hit = cache_.find(*keys_[i]); hit != cache_.end()) cached = hit->second;
  if (style_.card && !keys_[i]) {
    make_framed_card(i);
  } else {
    // A thumbnail still to be decoded holds its place with a blank of the
    // tile's size: its arrival then changes no size, so no row moves and no
    // other tile is drawn again.
    ui::Words make{"ttk::label", tiles_[i], "-style", style_.card ? card_style_ : std::string("PS.Workspace.TLabel")};
    if (keys_[i] && !cached) {
      make.push_back("-image");
      make.push_back(blank().name());
    }
    if (style_.card) {
      // The caption drawn in the picture's own window, below it: a card is
      // one X window instead of three, each of which costs the X server a
      // window and an input context with their round trips.
      const ui::Words caption{"-text", caption_text(i), "-compound", "top", "-wraplength", view_.tile,
                              "-padding", card_padding_};
      make.insert(make.end(), caption.begin(), caption.end());
    }
    tk_.eval(make);
    grid_tile(i);
  }

  if (!keys_[i]) {
    fail(i);
    return;
  }
  if (cached) {
    show_photo(i, cached);
    return;
  }
  ++pending_;
  ++decodes_started_;
  std::lock_guard lock(work_->mu);
  work_->jobs.push_back(Work::Job{generation_, i, *keys_[i]});
  if (work_->workers < kWorkers) {
    ++work_->workers;
    platform::spawn_daemon("gallery-thumbnail", [work = work_] { work->run(); });
  }
}

std::string GalleryGrid::caption_text(size_t i) const { return std::filesystem::path(paths_[i]).filename().string(); }

void GalleryGrid::grid_tile(size_t i) {
  const gallery::Cell cell = gallery::grid_cell(i, columns_);
  ui::Words grid{"grid", tiles_[i], "-row", cell.row, "-column", cell.column, "-padx", style_.pad_x, "-pady", style_.pad_y};
  if (!style_.sticky.empty()) {
    grid.push_back("-sticky");
    grid.push_back(style_.sticky);
  }
  tk_.eval(grid);
}

void GalleryGrid::make_framed_card(size_t i) {
  // A card without a picture shows the view's failure text in the picture's
  // place, padded apart from the caption: a frame of two labels, as rare as
  // an unreadable file.
  const std::string& tile = tiles_[i];
  framed_[i] = 1;
  tk_.eval({"ttk::frame", tile, "-style", "PS.Workspace.TFrame"});
  tk_.eval({"ttk::label", tile + ".image", "-style", "PS.Workspace.TLabel"});
  tk_.eval({"pack", tile + ".image", "-side", "top"});
  tk_.eval({"ttk::label", tile + ".caption", "-text", caption_text(i), "-wraplength", view_.tile, "-style",
            "PS.Workspace.TLabel"});
  tk_.eval({"pack", tile + ".caption", "-pady", style_.caption_pad_y});
  grid_tile(i);
}

void GalleryGrid::measure_card() {
  // The card keeps the gaps its caption had as a label packed under the
  // picture's label: each label's border and padding, as the theme draws
  // them, and the caption's own padding. A label not yet shown has no X
  // window, so the measure costs no round trip.
  const std::string probe = container_ + ".card_measure";
  tk_.eval({"ttk::label", probe, "-style", "PS.Workspace.TLabel", "-image", blank().name()});
  const int side = std::max(1, view_.tile);
  const int height = widgets::winfo_int(tk_, "reqheight", probe);
  const int width = widgets::winfo_int(tk_, "reqwidth", probe);
  tk_.eval({probe, "configure", "-padding", 0});
  const int pad_y = std::max(0, (height - widgets::winfo_int(tk_, "reqheight", probe)) / 2);
  const int pad_x = std::max(0, (width - widgets::winfo_int(tk_, "reqwidth", probe)) / 2);
  tk_.eval({"destroy", probe});
  // Picture to caption: the picture label's padding and border below it, the
  // caption's gap, the caption label's border and padding above its text.
  const int space = std::max(0, height - side) + style_.caption_pad_y;
  card_style_ = "Card" + std::to_string(space) + ".PS.Workspace.TLabel";
  tk_.eval({"ttk::style", "configure", card_style_, "-space", space});
  card_padding_ = ui::Obj::list({pad_x, pad_y, pad_x, pad_y + style_.caption_pad_y}).str();
}

bool GalleryGrid::on_picture(size_t index, int x, int y) const {
  const std::string& card = tiles_[index];
  const std::string image = tk_.eval({card, "cget", "-image"});
  if (image.empty()) return false;
  const int width = std::stoi(tk_.eval({"image", "width", image}));
  const int height = std::stoi(tk_.eval({"image", "height", image}));
  // The picture spans the card's width (the caption wraps at the tile's
  // side) inside the label's border, and the area that takes the click is
  // the picture with that border around it: what a label of the picture
  // alone would cover.
  const int border = std::max(0, (widgets::winfo_int(tk_, "reqwidth", card) - width) / 2);
  const int left = (widgets::winfo_int(tk_, "width", card) - width) / 2 - border;
  return x >= left && x < left + width + 2 * border && y >= 0 && y < height + 2 * border;
}

void GalleryGrid::hover(size_t index, int x, int y) {
  const bool hand = on_picture(index, x, y);
  if (hand == (hand_[index] != 0)) return;
  hand_[index] = hand ? 1 : 0;
  tk_.eval({tiles_[index], "configure", "-cursor", hand ? "hand2" : ""});
}

const ui::Photo& GalleryGrid::blank() {
  if (!blank_) {
    const size_t side = static_cast<size_t>(std::max(1, view_.tile));
    blank_ = std::make_shared<ui::Photo>(ui::Photo::from_rgba(tk_, static_cast<int>(side), static_cast<int>(side),
                                                             std::string(side * side * 4, '\0')));
  }
  return *blank_;
}

void GalleryGrid::deliver(unsigned generation, size_t index, const gallery::ThumbnailKey& key,
                          std::optional<FittedPixels> pixels) {
  if (generation != generation_ || index >= made_) return;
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
  if (view_.cache_bound > 0) cache_[key] = photo;
  show_photo(index, photo);
  prune();
}

void GalleryGrid::show_photo(size_t index, const SharedPhoto& photo) {
  photos_.push_back(photo);
  const std::string target = label(index);
  const auto generation = static_cast<long long>(generation_);
  const auto at = static_cast<long long>(index);
  if (!style_.card) {
    tk_.eval({target, "configure", "-image", photo->name(), "-cursor", "hand2"});
    tk_.eval({"bind", target, "<Button-1>", ui::Obj::list({click_command_, generation, at})});
    return;
  }
  // The card's window holds its caption too: only the picture takes the
  // click and shows the hand, as it did when it had a window of its own.
  tk_.eval({target, "configure", "-image", photo->name()});
  tk_.eval({"bind", target, "<Button-1>", ui::Obj::list({click_command_, generation, at}).str() + " %x %y"});
  tk_.eval({"bind", target, "<Motion>", ui::Obj::list({hover_command_, generation, at}).str() + " %x %y"});
}

void GalleryGrid::fail(size_t index) {
  if (view_.failure_text.empty()) {
    // This view leaves the cell of an unreadable file empty.
    tk_.eval({"destroy", tiles_[index]});
    return;
  }
  if (style_.card && !framed_[index]) {
    tk_.eval({"destroy", tiles_[index]});
    make_framed_card(index);
  }
  const std::string target = label(index);
  ui::Words configure{target, "configure", "-image", "", "-text", std::string(view_.failure_text)};
  if (style_.failure_width > 0) {
    configure.push_back("-width");
    configure.push_back(style_.failure_width);
  }
  tk_.eval(configure);
  tk_.eval({"pack", "configure", target, "-pady", style_.failure_pad_y});
}

void GalleryGrid::prune() { gallery::prune_photo_cache(cache_, view_.cache_bound, keys_); }

}  // namespace kestrune::workspace
