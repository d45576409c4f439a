#include "workspace/workspace_pictures.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "generation/imaging/image_bytes.h"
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

struct Key {
  FileStamp file;
  int box_width = 0;
  int box_height = 0;
  bool trim = false;
  auto operator<=>(const Key&) const = default;
};

}  // namespace

FittedPixels fit_picture_file(const fs::path& file, const PictureFit& fit) {
  const std::string bytes = read_picture(file);
  try {
    auto picture = imaging::decode_image_bytes(bytes, imaging::USER_IMAGE_LIMITS, imaging::Orientation::as_stored);
    vips::VImage image = imaging::to_rgba8(imaging::to_srgb8(picture.image));
    if (fit.trim_border && image.width() > 2 && image.height() > 2)
      image = image.extract_area(1, 1, image.width() - 2, image.height() - 2);
    const PixelSize size = imaging::fit_inside(image.width(), image.height(), std::max(1, fit.box.width),
                                                        std::max(1, fit.box.height));
    vips::VImage fitted = imaging::resize_exact(image, size.width, size.height).copy_memory();
    size_t length = 0;
    void* pixels = fitted.write_to_memory(&length);
    FittedPixels out{fitted.width(), fitted.height(), std::string(static_cast<const char*>(pixels), length)};
    g_free(pixels);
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

struct PictureCache::State {
  ui::Tk& tk;
  std::shared_ptr<Courier> courier;
  size_t capacity;
  // Ready photos, most recently used first; a key kept also for a file that
  // did not decode (no photo), so it is not decoded again until it changes.
  std::list<std::pair<Key, SharedPhoto>> ready;
  std::map<Key, std::vector<std::function<void(SharedPhoto)>>> in_flight;
  size_t started = 0;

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
    keep(key, photo);
    auto waiting = std::move(in_flight[key]);
    in_flight.erase(key);
    for (auto& fn : waiting) fn(photo);
  }
};

PictureCache::PictureCache(ui::Tk& tk, std::function<void(std::function<void()>)> post, size_t capacity)
    : state_(std::make_shared<State>(State{.tk = tk, .courier = std::make_shared<Courier>(), .capacity = capacity})) {
  state_->courier->post = std::move(post);
}

PictureCache::~PictureCache() {
  std::lock_guard lock(state_->courier->mu);
  state_->courier->post = nullptr;
}

PictureCache::Lookup PictureCache::request(const fs::path& file, const PictureFit& fit,
                                           std::function<void(SharedPhoto)> ready) {
  State& s = *state_;
  const std::optional<FileStamp> stamp = stamp_of(file);
  if (!stamp) return {Status::missing, nullptr};
  const Key key{*stamp, fit.box.width, fit.box.height, fit.trim_border};
  if (auto photo = s.find(key)) {
    if (!*photo) return {Status::missing, nullptr};
    return {Status::ready, *photo};
  }
  auto [slot, first] = s.in_flight.try_emplace(key);
  if (ready) slot->second.push_back(std::move(ready));
  if (!first) return {Status::pending, nullptr};
  ++s.started;
  std::weak_ptr<State> weak = state_;
  platform::spawn_daemon("workspace-picture", [courier = s.courier, weak, key, path = fs::path(stamp->path), fit] {
    std::optional<FittedPixels> pixels;
    try {
      pixels = fit_picture_file(path, fit);
    } catch (const Error&) {
      // A picture that does not decode shows as missing.
    }
    std::lock_guard lock(courier->mu);
    if (!courier->post) return;
    courier->post([weak, key, pixels = std::move(pixels)]() mutable {
      if (auto st = weak.lock()) st->deliver(key, std::move(pixels));
    });
  });
  return {Status::pending, nullptr};
}

size_t PictureCache::decodes_started() const { return state_->started; }

}  // namespace kestrune::workspace
