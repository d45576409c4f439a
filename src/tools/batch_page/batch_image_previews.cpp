// The runner's previews: a tile per finished picture, its thumbnail decoded
// on the picture workers.
#include <fmt/format.h>

#include "core/text.h"
#include "tools/batch_page/batch_image_state.h"

namespace kestrune::tools {

namespace {

constexpr std::size_t PREVIEW_TILES = 100;
// New tiles built in one pass of the event loop.
constexpr std::size_t TILES_PER_PASS = 12;
constexpr int PREVIEW_PITCH = 190, PREVIEW_MIN_WIDTH = 320, THUMB_WIDTH = 170, THUMB_HEIGHT = 110;

// The cache key of a file as it stands now; empty when it cannot be read.
std::string thumbnail_key(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return {};
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return {};
  return fmt::format("{}\n{}\n{}", file.string(), size, modified.time_since_epoch().count());
}

}  // namespace

void BatchImageTool::State::render_runner_previews() {
  if (!exists(w.preview_host)) return;
  const int width = std::max(PREVIEW_MIN_WIDTH, std::stoi(tk.eval({"winfo", "width", w.preview_canvas})));
  const int columns = std::max(1, width / PREVIEW_PITCH);
  const std::size_t first = runner_preview_paths.size() > PREVIEW_TILES ? runner_preview_paths.size() - PREVIEW_TILES : 0;
  const bool light_look = light();
  const std::string bg = light_look ? "#ffffff" : "#1b1b1b", fg = light_look ? "#20252b" : "#dddddd";
  // A tile whose file, picture, cell and look are unchanged stays as it is,
  // so that a result added to a full strip does not rebuild a hundred tiles.
  std::vector<std::string> wanted(PREVIEW_TILES);
  std::vector<std::shared_ptr<ui::Photo>> refs(PREVIEW_TILES);
  for (std::size_t at = first; at < runner_preview_paths.size(); ++at) {
    const std::size_t index = at - first;
    const fs::path& file = runner_preview_paths[at];
    // A file that cannot be shown leaves its cell empty; the others keep theirs.
    const std::string key = thumbnail_key(file);
    if (key.empty()) continue;
    const auto cached = thumbnails.find(key);
    if (cached == thumbnails.end()) {
      if (thumbnails_pending.insert(key).second) {
        if (!pictures) pictures = std::make_unique<imaging::PictureWorkers>(2, "批量预览");
        pictures->submit([file, key, post = host.post, self = self_] {
          std::optional<imaging::RgbaPicture> picture;
          try {
            picture = imaging::image_thumbnail(file, THUMB_WIDTH, THUMB_HEIGHT);
          } catch (...) {
          }
          if (post) post([self, key, picture = std::move(picture)]() mutable {
            if (auto st = self.lock()) st->thumbnail_ready(key, std::move(picture));
          });
        });
      }
      continue;
    }
    if (!cached->second) continue;
    refs[index] = cached->second;
    wanted[index] = fmt::format("{}\n{}\n{}\n{}", at, key, bg, index / columns * 1000 + index % columns);
  }
  shown_tiles.resize(PREVIEW_TILES);
  std::size_t built = 0;
  for (std::size_t index = 0; index < PREVIEW_TILES; ++index) {
    const std::string card = fmt::format("{}.tile{}", w.preview_host, index);
    if (shown_tiles[index] == wanted[index]) continue;
    if (built == TILES_PER_PASS) {
      // The rest follow in the next pass, so the window keeps answering.
      post_preview_render();
      break;
    }
    ++built;
    if (!shown_tiles[index].empty()) tk.eval({"destroy", card});
    shown_tiles[index] = wanted[index];
    if (wanted[index].empty()) continue;
    const std::size_t at = first + index;
    tk.eval({"frame", card, "-background", bg});
    tk.eval({"grid", card, "-row", static_cast<long long>(index / columns), "-column",
             static_cast<long long>(index % columns), "-padx", 5, "-pady", 5, "-sticky", "n"});
    tk.eval({"label", card + ".label", "-image", refs[index]->name(), "-background", bg, "-cursor", "hand2"});
    tk.eval({"label", card + ".name", "-text", runner_preview_paths[at].filename().string(), "-background", bg,
             "-foreground", fg, "-width", 22, "-cursor", "hand2"});
    tk.eval({"pack", card + ".label"});
    tk.eval({"pack", card + ".name"});
    for (const std::string& part : {card, card + ".label", card + ".name"}) {
      tk.eval({"bind", part, "<Button-1>", call({"preview_open", static_cast<long long>(at)})});
      tk.eval({"bind", part, "<MouseWheel>", call({"preview_wheel", "%D"})});
      tk.eval({"bind", part, "<Button-4>", call({"preview_wheel", 1})});
      tk.eval({"bind", part, "<Button-5>", call({"preview_wheel", -1})});
    }
  }
  for (std::size_t index = 0; index < PREVIEW_TILES; ++index)
    if (!refs[index] && index < runner_preview_refs.size() && !shown_tiles[index].empty())
      refs[index] = runner_preview_refs[index];  // a tile not yet rebuilt keeps its picture
  runner_preview_refs = std::move(refs);
}

void BatchImageTool::State::post_preview_render() {
  if (preview_render_posted || !host.post) return;
  preview_render_posted = true;
  host.post([self = self_] {
    if (auto st = self.lock()) {
      st->preview_render_posted = false;
      st->render_runner_previews();
    }
  });
}

// Many thumbnails that finish together give one render.
void BatchImageTool::State::thumbnail_ready(const std::string& key, std::optional<imaging::RgbaPicture> picture) {
  thumbnails_pending.erase(key);
  std::shared_ptr<ui::Photo> photo;
  if (picture && picture->width > 0) {
    try {
      photo = std::make_shared<ui::Photo>(ui::Photo::from_rgba(tk, picture->width, picture->height, picture->rgba));
    } catch (const Error&) {
    }
  }
  thumbnails[key] = photo;
  post_preview_render();
}

void BatchImageTool::State::add_runner_preview(const fs::path& file) {
  runner_preview_paths.push_back(file);
  render_runner_previews();
  tk.eval({"after", "idle", Obj::list({w.preview_canvas, "yview", "moveto", "1.0"})});
  if (host.add_main_preview) {
    try {
      host.add_main_preview(file);
    } catch (...) {
      // The strip already shows the result.
    }
  }
}

}  // namespace kestrune::tools
