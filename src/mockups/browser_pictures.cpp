// The pictures of the tiles and of the hover preview: loaded off the Tk
// thread, framed once per source, side and colour.
#include "mockups/mockup_browser_state.h"

namespace kestrune::mockups {

// Names the file without testing that it exists. For catalogue records "image" goes before
// "local_image", and the name is resolved by the catalogue's asset_path; without a catalogue there
// is no picture.
std::optional<fs::path> MockupBrowser::State::local_picture(const ojson& item) const {
  // A custom template's cover is a file of this computer's own folder,
  // named by its full path: the listing keeps no other.
  if (record_flag(item, "personal")) {
    const std::string cover = record_text(item, "local_image");
    if (cover.empty()) return std::nullopt;
    return fs::path(cover);
  }
  std::string local = record_text(item, "image");
  if (local.empty()) local = record_text(item, "local_image");
  if (local.empty() || !services.catalog) return std::nullopt;
  return services.catalog->asset_path(local);
}

// The base address may throw when no service is set up, so the workers call this function inside
// their own try.
std::function<std::string()> MockupBrowser::State::service_base() const {
  if (services.base_url) return services.base_url;
  return [] { return base_url(); };
}

// Returns at once with the cache key and picture, or an empty pair when nothing is ready. While
// the remote preview is loading, the local picture serves in its place; art_arrived repaints the
// tile later.
std::pair<std::string, std::shared_ptr<const vips::VImage>> MockupBrowser::State::artwork(const ojson& item) {
  const std::string address = record_text(item, "preview");
  if (!address.empty()) {
    if (auto picture = art_cache->find(address)) return {address, picture};
    // The mark keeps repaints from queueing the same load again. A failed load leaves it set, so
    // the address is not requested at every paint.
    if (!art_loading.count(address)) {
      art_loading.insert(address);
      start_remote_load(address);
    }
  }
  const std::optional<fs::path> file = local_picture(item);
  if (!file) return {};
  const std::string source = local_source(*file);
  if (auto picture = art_cache->find(source)) return {source, picture};
  if (!art_loading.count(source)) {
    art_loading.insert(source);
    start_local_load(source, *file);
  }
  return {};
}

void MockupBrowser::State::start_remote_load(const std::string& address) {
  pictures.submit([address, base = service_base(), sender = mailbox.sender(), weak = self] {
    std::shared_ptr<const vips::VImage> picture;
    try {
      picture = cached_picture_of_bytes(fetch_picture(preview_address(base(), address)));
    } catch (...) {
      // A picture that does not come leaves the tile as it is.
      return;
    }
    arrive(sender, weak, [address, picture](State& st) { st.art_arrived(address, picture); });
  });
}

// Reads the file on a worker and reports under the same key that artwork looks up.
void MockupBrowser::State::start_local_load(const std::string& source, const fs::path& file) {
  pictures.submit([source, file, sender = mailbox.sender(), weak = self] {
    std::shared_ptr<const vips::VImage> picture;
    try {
      picture = cached_picture_of_file(file);
    } catch (...) {
      return;
    }
    arrive(sender, weak, [source, picture](State& st) { st.art_arrived(source, picture); });
  });
}

// Several tiles can share one source, so all are compared, by the same two keys that artwork uses.
// A tile whose canvas is gone is passed over.
void MockupBrowser::State::art_arrived(const std::string& source, std::shared_ptr<const vips::VImage> picture) {
  art_cache->put(source, std::move(picture));
  for (size_t i = 0; i < tiles.size(); ++i) {
    const ojson& item = tiles[i].item;
    const std::optional<fs::path> local = local_picture(item);
    const bool shows = record_text(item, "preview") == source || (local && local_source(*local) == source);
    if (shows && exists(tiles[i].canvas)) paint_tile(i, false);
  }
}

std::shared_ptr<ui::Photo> MockupBrowser::State::framed_photo(const std::string& source, const vips::VImage& picture,
                                                              int side, const std::string& face) {
  // Source "a.png" with side 96 and face "#ffffff" gives "a.png", a newline, then "96#ffffff".
  // forget_picture relies on the source coming first and ending in that newline.
  const std::string key = source + "\n" + std::to_string(side) + face;
  if (auto it = framed.find(key); it != framed.end()) return it->second;
  // The limit is soft: a use count of 1 means that just this map holds the photo, and photos still
  // in use stay even when the map is full.
  if (framed.size() >= kPhotoCacheLimit) {
    // Photos no tile shows any more go first.
    for (auto it = framed.begin(); it != framed.end();) it = it->second.use_count() == 1 ? framed.erase(it) : ++it;
  }
  const imaging::RgbaPicture rgba = frame_picture(picture, side, face);
  auto photo = std::make_shared<ui::Photo>(ui::Photo::from_rgba(tk, rgba.width, rgba.height, rgba.rgba));
  framed.emplace(key, photo);
  return photo;
}

// Hiding first also cancels the job still waiting, so moving across tiles leaves one timer at
// most. The item is copied, as its tile may be gone when the timer fires.
void MockupBrowser::State::schedule_preview(const ojson& item) {
  hide_preview();
  if (!services.timers) return;
  preview_job = services.timers->after(PREVIEW_DELAY, [weak = self, item] {
    if (auto st = weak.lock()) st->preview(item);
  });
}

void MockupBrowser::State::preview(const ojson& item) {
  // The timer has fired, so its id is spent; 0 tells hide_preview that there is nothing to cancel.
  preview_job = 0;
  const std::string address = record_text(item, "preview");
  std::string local;
  if (address.empty()) {
    // No address sends no request: the tile's own picture serves, as on the tile.
    const std::optional<fs::path> file = local_picture(item);
    if (!file) return;
    local = file->string();
  }
  // The cache is looked up on the worker: the loader may run while tiles fill it.
  pictures.submit([address, local, base = service_base(), cache = art_cache, sender = mailbox.sender(),
                   weak = self] {
    std::shared_ptr<imaging::RgbaPicture> shown;
    try {
      // Either address or local is filled, and the key is built as in artwork, so a picture loaded
      // for a tile is found here.
      const std::string source = address.empty() ? local_source(local) : address;
      std::shared_ptr<const vips::VImage> picture = cache->find(source);
      if (!picture)
        picture = address.empty() ? cached_picture_of_file(local)
                                  : cached_picture_of_bytes(fetch_picture(preview_address(base(), address)));
      // The pixels are prepared on the worker; the Tk photo is made from them in show_preview.
      shown = std::make_shared<imaging::RgbaPicture>(preview_picture(*picture));
    } catch (...) {
      // A preview that cannot be had shows nothing.
      return;
    }
    arrive(sender, weak, [shown](State& st) { st.show_preview(*shown); });
  });
}

// The picture may arrive late, so the conditions are tested anew: the browser must be mapped, no
// template or page open, and the pointer still over the cards or a widget inside them.
void MockupBrowser::State::show_preview(const imaging::RgbaPicture& picture) {
  if (tk.eval({"winfo", "ismapped", path}) != "1" || !host_frame.empty()) return;
  // Tk answers with two root coordinates in one string: "640 300" gives x 640 and y 300.
  const std::string xy = tk.eval({"winfo", "pointerxy", path});
  const auto space = xy.find(' ');
  if (space == std::string::npos) return;
  const int x = std::stoi(xy.substr(0, space)), y = std::stoi(xy.substr(space + 1));
  const std::string under = tk.eval({"winfo", "containing", "-displayof", path, x, y});
  if (under.empty() || under.rfind(cards, 0) != 0) return;
  hide_preview();
  preview_toplevel = path + ".preview" + std::to_string(++tile_serial);
  tk.eval({"toplevel", preview_toplevel});
  // Keeps the window manager from giving the preview a border or title.
  tk.eval({"wm", "overrideredirect", preview_toplevel, 1});
  // The label knows the photo by name alone, so the member keeps it for as long as the window
  // shows it.
  preview_photo.emplace(ui::Photo::from_rgba(tk, picture.width, picture.height, picture.rgba));
  tk.eval({"label", preview_toplevel + ".picture", "-image", preview_photo->name(), "-borderwidth", 1});
  tk.eval({"pack", preview_toplevel + ".picture"});
  const int sw = widgets::winfo_int(tk, "screenwidth", path), sh = widgets::winfo_int(tk, "screenheight", path);
  const ScreenPoint at = preview_position(x, y, picture.width, picture.height, sw, sh);
  tk.eval({"wm", "geometry", preview_toplevel, "+" + std::to_string(at.x) + "+" + std::to_string(at.y)});
  tk.eval({"bind", preview_toplevel, "<Leave>", ui::Obj::list({command, "unpreview"})});
}

// May be called with nothing shown. The waiting timer goes first, then the window, and the photo
// last, after the label that uses it. A load already submitted is not stopped; show_preview
// decides about it on arrival.
void MockupBrowser::State::hide_preview() {
  if (preview_job) {
    if (services.timers) services.timers->cancel(preview_job);
    preview_job = 0;
  }
  if (!preview_toplevel.empty()) {
    try {
      if (exists(preview_toplevel)) tk.eval({"destroy", preview_toplevel});
    } catch (...) {
      // Gone with its master already.
    }
    preview_toplevel.clear();
  }
  preview_photo.reset();
}

}  // namespace kestrune::mockups
