/*
 * Turns picture files into RGBA pixels on worker threads and caches the photos made of them on the
 * Tk thread. A request stamps the file and looks among kept photos; on a miss it queues a decode,
 * whose pixels return through Courier::post to State::deliver, which makes the photo, stores it
 * and runs the waiting callbacks. State has no lock and relies on being used on the Tk thread
 * alone, while Courier and DecodeQueue are shared with workers and have their own mutexes. Tiles
 * and thumbnails can also be made directly, without the cache.
 */
#include "workspace/workspace_pictures.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "imaging/image_bytes.h"
#include "platform/threads.h"
#include "ui/photo.h"
#include "ui/tk.h"

namespace kestrune::workspace {

namespace fs = std::filesystem;

namespace {

// Interface pictures are small; a larger file is refused before it is read.
constexpr std::uintmax_t kMaxPictureBytes = 32u << 20;

std::string read_picture(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw Error("无法读取界面图片：" + file.string());
  if (size > kMaxPictureBytes) throw Error("界面图片过大：" + file.string());
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("无法读取界面图片：" + file.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("无法读取界面图片：" + file.string());
  return bytes;
}

// What identifies a picture file as it is now.
struct FileStamp {
  std::string path;  // canonical
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  auto operator<=>(const FileStamp&) const = default;
};

// Links are resolved first, so two paths to one file share a stamp and with it a cache entry. A
// path that does not resolve, or leads to anything but a regular file, gives nullopt.
std::optional<FileStamp> stamp_of(const fs::path& file) {
  if (file.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{canonical.string(), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
}

// Whatever changes the resulting pixels must be a field here, or a request would be answered with
// a photo made for another fit.
struct Key {
  FileStamp file;
  int box_width = 0;
  int box_height = 0;
  bool trim = false;
  std::optional<Rgba> letterbox;
  int radius = CARD_PICTURE_RADIUS;
  auto operator<=>(const Key&) const = default;
};

}  // namespace

// Measures how far the pixel lies from the centre of its corner circle; along the straight edges
// dx or dy is 0 and the test passes. At 192 x 192 with radius 7 the far centres are at 184. Pixel
// (2, 2) gives 25 + 25 = 50, above 49, and is cut; (3, 2) gives 16 + 25 = 41 and stays.
bool card_mask_opaque(int x, int y, int width, int height, int radius) {
  if (x < 0 || y < 0 || x >= width || y >= height) return false;
  // A radius larger than half a side would round past the middle.
  radius = std::clamp(radius, 0, std::max(0, std::min(width - 1, height - 1) / 2));
  const int right = width - 1 - radius;
  const int bottom = height - 1 - radius;
  const int dx = x < radius ? radius - x : (x > right ? x - right : 0);
  const int dy = y < radius ? radius - y : (y > bottom ? y - bottom : 0);
  return dx * dx + dy * dy <= radius * radius;
}

FittedPixels make_card_picture(const FittedPixels& fitted, PixelSize box, Rgba letterbox, int radius) {
  const int width = std::max(0, box.width);
  const int height = std::max(0, box.height);
  FittedPixels out{width, height, std::string(static_cast<size_t>(width) * height * 4, '\0')};
  // Division truncates toward zero, so a negative odd difference needs one less to round down: a
  // box of 10 and a picture of 13 give -3 / 2 = -1, then -2, and two columns are cut at the left.
  const int left = (width - fitted.width) / 2 - ((width - fitted.width) % 2 < 0 ? 1 : 0);
  const int top = (height - fitted.height) / 2 - ((height - fitted.height) % 2 < 0 ? 1 : 0);
  // When the byte count does not match the stated size, no source pixel is read and the card shows
  // plain letterbox.
  const bool source_whole = fitted.width >= 0 && fitted.height >= 0 &&
                            fitted.rgba.size() == static_cast<size_t>(fitted.width) * fitted.height * 4;
  auto* dst = reinterpret_cast<unsigned char*>(out.rgba.data());
  const auto* src = reinterpret_cast<const unsigned char*>(fitted.rgba.data());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* px = dst + (static_cast<size_t>(y) * width + x) * 4;
      int r = letterbox.r, g = letterbox.g, b = letterbox.b;
      const int sx = x - left;
      const int sy = y - top;
      if (source_whole && sx >= 0 && sy >= 0 && sx < fitted.width && sy < fitted.height) {
        const unsigned char* s = src + (static_cast<size_t>(sy) * fitted.width + sx) * 4;
        // Value 200 at alpha 128 over a backdrop of 255 gives (25600 + 32385 + 127) / 255 = 227.
        // The mask alone decides the alpha written below.
        const int a = s[3];
        // Over an opaque backdrop the result is opaque; round to nearest.
        r = (s[0] * a + r * (255 - a) + 127) / 255;
        g = (s[1] * a + g * (255 - a) + 127) / 255;
        b = (s[2] * a + b * (255 - a) + 127) / 255;
      }
      px[0] = static_cast<unsigned char>(r);
      px[1] = static_cast<unsigned char>(g);
      px[2] = static_cast<unsigned char>(b);
      px[3] = card_mask_opaque(x, y, width, height, radius) ? 255 : 0;
    }
  }
  return out;
}

FittedPixels fit_picture_file(const fs::path& file, const PictureFit& fit) {
  const std::string bytes = read_picture(file);
  try {
    auto picture = imaging::decode_image_bytes(bytes, imaging::USER_IMAGE_LIMITS, imaging::Orientation::as_stored);
    vips::VImage image = imaging::to_rgba8(imaging::to_srgb8(picture.image));
    // A 100 x 80 picture becomes 98 x 78. With a side of 2 or less nothing would remain, so the
    // trim is skipped.
    if (fit.trim_border && image.width() > 2 && image.height() > 2)
      image = image.extract_area(1, 1, image.width() - 2, image.height() - 2);
    const PixelSize size = imaging::fit_inside(image.width(), image.height(), std::max(1, fit.box.width),
                                                        std::max(1, fit.box.height));
    vips::VImage fitted = imaging::resize_exact(image, size.width, size.height).copy_memory();
    size_t length = 0;
    void* pixels = fitted.write_to_memory(&length);
    FittedPixels out{fitted.width(), fitted.height(), std::string(static_cast<const char*>(pixels), length)};
    g_free(pixels);
    if (fit.letterbox)
      return make_card_picture(out, {std::max(1, fit.box.width), std::max(1, fit.box.height)}, *fit.letterbox,
                               fit.radius);
    return out;
  } catch (const vips::VError&) {
    vips_error_clear();
    throw Error("界面图片无法解码：" + file.string());
  }
}

// The way from a worker back to the Tk thread. It outlives the cache as long
// as a worker holds it; once the cache has ended it posts nothing.
struct Courier {
  std::mutex mu;
  std::function<void(std::function<void()>)> post;  // empty once closed
};

// Pictures waiting for a worker. A few workers take them in turn, so a page
// asking for many pictures at once does not crowd the Tk thread off the CPU.
constexpr int kMaxDecoders = 2;
struct DecodeQueue {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  int running = 0;

  void add(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
      // With both workers counted as running the job just waits: of three jobs added at once, two
      // start threads and the third goes to whichever worker next looks at the queue.
      if (running >= kMaxDecoders) return;
      ++running;
    }
    platform::spawn_daemon("workspace-picture", [queue = this->shared()] {
      for (;;) {
        std::function<void()> next;
        {
          std::lock_guard lock(queue->mu);
          if (queue->jobs.empty()) {
            // The count drops under the same lock that found the queue empty. Otherwise add could
            // still count a worker that is about to leave, start none, and strand its job.
            --queue->running;
            return;
          }
          next = std::move(queue->jobs.front());
          queue->jobs.pop_front();
        }
        // Runs outside the lock, so a long decode does not hold up add on the Tk thread.
        next();
      }
    });
  }
  // Weak, because a queue owning itself would never be freed. The cache's constructor sets it
  // before the first add.
  std::weak_ptr<DecodeQueue> self;
  std::shared_ptr<DecodeQueue> shared() { return self.lock(); }
};

struct PictureCache::State {
  ui::Tk& tk;
  std::shared_ptr<Courier> courier;
  std::shared_ptr<DecodeQueue> decoders;
  size_t capacity;
  PictureRetention retention = PictureRetention::recent;
  // Pinned: the photos by canonical path, only ever added.
  std::map<std::string, SharedPhoto> pinned;
  // Ready photos, most recently used first; a key kept also for a file that
  // did not decode (no photo), so it is not decoded again until it changes.
  std::list<std::pair<Key, SharedPhoto>> ready;
  // Callbacks waiting for a key. The entry lasts from the first request until deliver, and its
  // presence stops a second decode of the same key.
  std::map<Key, std::vector<std::function<void(SharedPhoto)>>> in_flight;
  size_t started = 0;

  // Gives two levels of answer: nullopt means the key is not known, a null photo inside means the
  // file is known not to decode. A hit moves to the front by relinking its node, so the iterator
  // stays valid for the return.
  std::optional<SharedPhoto> find(const Key& key) {
    for (auto it = ready.begin(); it != ready.end(); ++it) {
      if (it->first != key) continue;
      ready.splice(ready.begin(), ready, it);
      return it->second;
    }
    return std::nullopt;
  }

  void keep(const Key& key, SharedPhoto photo) {
    // An older state of the same file is of no more use.
    std::erase_if(ready, [&](const auto& entry) {
      return entry.first.file.path == key.file.path && entry.first.file != key.file;
    });
    ready.emplace_front(key, std::move(photo));
    while (ready.size() > capacity) ready.pop_back();
  }

  void deliver(const Key& key, std::optional<FittedPixels> pixels) {
    SharedPhoto photo;
    if (pixels) {
      try {
        photo = std::make_shared<ui::Photo>(ui::Photo::from_rgba(tk, pixels->width, pixels->height, pixels->rgba));
      } catch (const Error&) {
        photo.reset();
      }
    }
    if (photo && retention == PictureRetention::pinned) {
      // An existing entry is left alone: when two fits of one file finish, the first stays pinned,
      // though the second's callers still get their own photo.
      pinned.emplace(key.file.path, photo);
    } else {
      keep(key, photo);
    }
    // The list is taken out and its entry erased before the callbacks run, so a callback may call
    // request again without changing the vector being walked.
    auto waiting = std::move(in_flight[key]);
    in_flight.erase(key);
    for (auto& fn : waiting) fn(photo);
  }
};

PictureCache::PictureCache(ui::Tk& tk, std::function<void(std::function<void()>)> post, size_t capacity,
                           PictureRetention retention)
    : state_(std::make_shared<State>(State{.tk = tk,
                                           .courier = std::make_shared<Courier>(),
                                           .decoders = std::make_shared<DecodeQueue>(),
                                           .capacity = capacity,
                                           .retention = retention})) {
  state_->courier->post = std::move(post);
  state_->decoders->self = state_->decoders;
}

// A worker posts while holding this lock, so it has either finished posting or will find post
// empty. Closures already posted but not yet run find the State gone through their weak pointer.
PictureCache::~PictureCache() {
  std::lock_guard lock(state_->courier->mu);
  state_->courier->post = nullptr;
}

PictureCache::Lookup PictureCache::request(const fs::path& file, const PictureFit& fit,
                                           std::function<void(SharedPhoto)> ready) {
  State& s = *state_;
  const std::optional<FileStamp> stamp = stamp_of(file);
  if (!stamp) return {Status::missing, nullptr};
  // Looked up by path alone, before the key is built, so neither a newer stamp nor a different fit
  // matters to a pinned photo.
  if (auto it = s.pinned.find(stamp->path); it != s.pinned.end()) return {Status::ready, it->second};
  const Key key{*stamp, fit.box.width, fit.box.height, fit.trim_border, fit.letterbox, fit.radius};
  if (auto photo = s.find(key)) {
    if (!*photo) return {Status::missing, nullptr};
    return {Status::ready, *photo};
  }
  auto [slot, first] = s.in_flight.try_emplace(key);
  // The callback is kept only for a pending answer; the returns above drop it without running it.
  // An empty one is allowed and the decode goes ahead just the same.
  if (ready) slot->second.push_back(std::move(ready));
  if (!first) return {Status::pending, nullptr};
  ++s.started;
  std::weak_ptr<State> weak = state_;
  s.decoders->add([courier = s.courier, weak, key, path = fs::path(stamp->path), fit] {
    {
      // A cache that has ended wants nothing more.
      std::lock_guard lock(courier->mu);
      if (!courier->post) return;
    }
    std::optional<FittedPixels> pixels;
    try {
      pixels = fit_picture_file(path, fit);
    } catch (const Error&) {
      // A picture that does not decode shows as missing.
    }
    // Checked again because the cache may have ended during the decode. The lock stays held across
    // the call, since the destructor clears the function.
    std::lock_guard lock(courier->mu);
    if (!courier->post) return;
    courier->post([weak, key, pixels = std::move(pixels)]() mutable {
      if (auto st = weak.lock()) st->deliver(key, std::move(pixels));
    });
  });
  return {Status::pending, nullptr};
}

size_t PictureCache::decodes_started() const { return state_->started; }

size_t PictureCache::size() const {
  size_t n = state_->pinned.size();
  for (const auto& entry : state_->ready)
    if (entry.second) ++n;
  return n;
}

PictureFit style_tile_fit() {
  return PictureFit{{STYLE_TILE_SIDE, STYLE_TILE_SIDE}, false, Rgba{255, 255, 255, 255}, STYLE_TILE_RADIUS};
}

// Side, colour and radius must stay the same as in style_tile_fit, or a tile from the cache would
// differ from one made here.
FittedPixels make_style_tile(const FittedPixels& fitted) {
  return make_card_picture(fitted, {STYLE_TILE_SIDE, STYLE_TILE_SIDE}, Rgba{255, 255, 255, 255}, STYLE_TILE_RADIUS);
}

FittedPixels style_tile_file(const fs::path& file) { return fit_picture_file(file, style_tile_fit()); }

}  // namespace kestrune::workspace

// ---- gallery thumbnails ----
namespace kestrune::workspace {

FittedPixels thumbnail_file(const std::filesystem::path& file, int side) {
  side = std::max(1, side);
  const std::string bytes = read_picture(file);
  try {
    imaging::check_declared_size(bytes, imaging::USER_IMAGE_LIMITS);
  } catch (const Error&) {
    throw Error("界面图片无法解码：" + file.string());
  }
  // The blob borrows the bytes; every pixel is computed before they go.
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  try {
    // The loader shrinks while it decodes (JPEG, WebP) or streams the picture
    // through the reduction, so a 4K result is never held whole.
    auto options = [side] {
      // The target is side x side and the excess is cut evenly: 400 x 200 with side 100 is scaled
      // to 200 x 100, then loses 50 columns at the left and 50 at the right.
      return vips::VImage::option()
          ->set("height", side)
          ->set("size", VIPS_SIZE_BOTH)
          ->set("crop", VIPS_INTERESTING_CENTRE)
          ->set("no_rotate", true);
    };
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    if (imaging::has_alpha_band(image)) {
      // The alpha goes before the reduction, or the reduction would blend
      // the colours of transparent pixels away.
      image = imaging::to_srgb8(image).extract_band(0, vips::VImage::option()->set("n", 3));
      image = image.thumbnail_image(side, options());
    } else {
      image = imaging::to_srgb8(vips::VImage::thumbnail_buffer(blob, side, options()));
    }
    vips::VImage fitted = imaging::to_rgba8(image).copy_memory();
    vips_area_unref(VIPS_AREA(blob));
    // Cleared so that the catch block does not release the blob a second time if write_to_memory
    // throws.
    blob = nullptr;
    size_t length = 0;
    void* pixels = fitted.write_to_memory(&length);
    FittedPixels out{fitted.width(), fitted.height(), std::string(static_cast<const char*>(pixels), length)};
    g_free(pixels);
    return out;
  } catch (const vips::VError&) {
    if (blob) vips_area_unref(VIPS_AREA(blob));
    vips_error_clear();
    throw Error("界面图片无法解码：" + file.string());
  }
}

}  // namespace kestrune::workspace
