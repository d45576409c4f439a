/*
 * Turns catalogue records into tile lists and pictures into what tiles and the preview show. A
 * picture goes from fetch_picture or a file into cached_picture_of_bytes, which shrinks it to the
 * kept size; frame_picture and preview_picture later scale such a picture for the screen. ArtCache
 * guards its map and its order list with one mutex, and the other functions keep no state between
 * calls. libvips failures are turned into kestrune's Error with a text in the page's language.
 */
#include "mockups/browser_rules.h"

#include <algorithm>
#include <limits>

#include "core/error.h"
#include "core/state_file_read.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/mockup_products.h"
#include "net/http.h"
#include "net/url.h"

namespace kestrune::mockups {

using vips::VImage;

// The lower bound of 1 matters to the layout, which divides by this result. A width of 1208 gives
// 1208 / 302 = 4 columns of templates but 1208 / 310 = 3 of products.
int browser_columns(int width, bool group_level) {
  const int step = group_level ? TEMPLATE_STEP : PRODUCT_STEP;
  return std::clamp(width / step, 1, MAX_COLUMNS);
}

bool is_template_record(const ojson& record) { return record.is_object() && record.contains("id"); }

std::string record_text(const ojson& record, std::string_view key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<ojson> tile_entries(const std::vector<ojson>& items, const std::vector<catalog::MockupProduct>& products,
                                const std::vector<catalog::MockupEntrance>& entrances,
                                const std::vector<ojson>& custom, const std::optional<std::string>& group,
                                bool* skipped) {
  // A tile needs its title and its group; one entry the service sent without
  // them must not take every other tile with it.
  std::vector<ojson> usable;
  bool left_out = false;
  for (const ojson& item : items) {
    const bool whole = item.is_object() && item.contains("group") && item["group"].is_string() &&
                       item.contains("title") && item["title"].is_string();
    if (whole)
      usable.push_back(item);
    else
      left_out = true;
  }
  if (skipped) *skipped = left_out;
  // Custom templates join after the completeness check and the merge, so neither applies to them.
  std::vector<ojson> combined = merge_entrances(usable, entrances);
  for (const ojson& entry : custom) combined.push_back(entry);
  if (group) return template_entries(combined, *group, false);
  std::vector<ojson> entries = product_entries(combined, products);
  const bool has_custom = std::any_of(entries.begin(), entries.end(),
                                      [](const ojson& e) { return record_text(e, "group") == CUSTOM_GROUP; });
  // The custom group keeps its tile even with no custom template in it. The record has no `id`, so
  // it is drawn as a product tile and a click enters the group.
  if (!has_custom)
    entries.push_back(ojson{{"group", CUSTOM_GROUP}, {"title", CUSTOM_GROUP}, {"product", CUSTOM_GROUP}, {"preview", ""}});
  return entries;
}

TileColours tile_colours(bool template_tile, bool light, bool hover) {
  TileColours c{};
  if (light) {
    // The empty second member is `face`, filled on the next line because it also depends on the
    // kind of tile. A light product tile keeps its face under the pointer and changes only its
    // ring.
    c = {hover ? "#9eb3c5" : "#cbd2d9", "", "#20252b", "#6c747d", "#d9e2ea", "#344454", "#68717a"};
    c.face = template_tile ? (hover ? "#ffffff" : "#f5f5f5") : "#f3f3f3";
  } else {
    c = {hover ? "#5b6672" : "#414141", "", "#f4f6f8", "#b9c1ca", "#314155", "#ffffff", "#aeb7c1"};
    c.face = template_tile ? (hover ? "#353535" : "#292929") : (hover ? "#353535" : "#2b2b2b");
  }
  return c;
}

namespace {

std::vector<double> rgb_of(std::string_view hex) {
  auto channel = [&](size_t at) { return static_cast<double>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)); };
  if (hex.size() != 7 || hex[0] != '#') throw Error("颜色无效");
  return {channel(1), channel(3), channel(5)};
}

// 255 inside the rounded square from (0, 0) to (side - 1, side - 1), 0 outside.
VImage rounded_mask(int side) {
  // Two crossing bars leave four corner squares, which the circles fill. For side 100 the radius
  // is 9: the upright bar covers columns 9 to 90, and circles centred on 9 and 90 reach exactly to
  // 0 and 99.
  const int r = std::min(PICTURE_RADIUS, side / 2);
  // Drawing changes pixels in place, so the mask needs memory of its own first.
  VImage mask = VImage::black(side, side).cast(VIPS_FORMAT_UCHAR).copy_memory();
  mask.draw_rect({255}, r, 0, side - 2 * r, side, VImage::option()->set("fill", true));
  mask.draw_rect({255}, 0, r, side, side - 2 * r, VImage::option()->set("fill", true));
  for (int cx : {r, side - 1 - r})
    for (int cy : {r, side - 1 - r}) mask.draw_circle({255}, cx, cy, r, VImage::option()->set("fill", true));
  return mask;
}

}  // namespace

imaging::RgbaPicture frame_picture(const VImage& picture, int side, std::string_view face) {
  imaging::ensure_image_library();
  try {
    const VImage rgba = imaging::to_rgba8(picture);
    const PixelSize size = imaging::fit_inside(rgba.width(), rgba.height(), side, side);
    const VImage scaled = imaging::resize_exact(rgba, size.width, size.height);
    const std::vector<double> ground = rgb_of(face);
    // Over an opaque face: picture * alpha + face * (1 - alpha).
    const VImage alpha = scaled.extract_band(3).cast(VIPS_FORMAT_FLOAT) / 255.0;
    // The cast to bytes truncates, and the added 0.5 makes it round to nearest. Picture 200 at
    // alpha 128 over face 100 gives about 150.2, then 150.7, stored as 150.
    const VImage blended =
        (scaled.extract_band(0, VImage::option()->set("n", 3)) * alpha + (1.0 - alpha) * ground + 0.5)
            .cast(VIPS_FORMAT_UCHAR);
    // The margins take the face colour, so they merge with the tile. A 262 x 131 picture in a 262
    // square starts at row 65, leaving 66 rows below.
    const VImage placed = blended.embed((side - size.width) / 2, (side - size.height) / 2, side, side,
                                        VImage::option()->set("extend", VIPS_EXTEND_BACKGROUND)->set("background", ground));
    const VImage framed = placed.bandjoin(rounded_mask(side)).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return imaging::rgba_picture(framed);
  } catch (const vips::VError&) {
    // libvips collects its messages in a shared buffer; left there, this one would turn up in the
    // text of a later failure.
    vips_error_clear();
    throw Error("图片无法缩放");
  }
}

imaging::RgbaPicture preview_picture(const VImage& picture) {
  imaging::ensure_image_library();
  try {
    const VImage rgb = imaging::without_alpha(picture);
    const PixelSize size = imaging::fit_inside(rgb.width(), rgb.height(), PREVIEW_WIDTH, PREVIEW_HEIGHT);
    return imaging::rgba_picture(imaging::resize_exact(rgb, size.width, size.height, VIPS_KERNEL_CUBIC));
  } catch (const vips::VError&) {
    vips_error_clear();
    throw Error("图片无法缩放");
  }
}

ScreenPoint preview_position(int pointer_x, int pointer_y, int width, int height, int screen_width,
                             int screen_height) {
  // The outer max is applied last, so a preview larger than the screen starts at 0. With the
  // pointer at x 1900 on a 1920 screen, a 520 wide preview goes to min(1918, 1390) = 1390.
  return {std::max(0, std::min(pointer_x + 18, screen_width - width - 10)),
          std::max(0, std::min(pointer_y + 10, screen_height - height - 10))};
}

std::shared_ptr<const VImage> cached_picture_of_bytes(std::string_view bytes) {
  // Tile pictures come from the service and from packages: a cover's bound,
  // not a photo's.
  static constexpr imaging::DecodeLimits limits{MAX_PREVIEW_PIXELS, std::numeric_limits<long long>::max(), false};
  try {
    imaging::DecodedPicture decoded = imaging::decode_image_resized(
        bytes,
        [](int w, int h) {
          const PixelSize s = imaging::fit_within(w, h, CACHED_SIDE, CACHED_SIDE);
          return imaging::TargetSize{s.width, s.height};
        },
        limits);
    // libvips works lazily; copy_memory computes the pixels now, so the result does not lean on
    // `bytes`, which cached_picture_of_file drops on return.
    return std::make_shared<const VImage>(imaging::to_rgba8(decoded.image).copy_memory());
  } catch (const vips::VError&) {
    vips_error_clear();
    throw Error("图片无法解码");
  }
}

std::shared_ptr<const VImage> cached_picture_of_file(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code form keeps a failed lookup from throwing a filesystem_error; a directory is
  // refused here too.
  if (!std::filesystem::is_regular_file(file, ec)) throw Error("文件不存在或无法读取");
  std::optional<std::string> bytes = read_file_bytes(file);
  if (!bytes) throw Error("文件不存在或无法读取");
  return cached_picture_of_bytes(*bytes);
}

std::shared_ptr<const VImage> ArtCache::find(const std::string& source) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(source);
  if (it == entries_.end()) return nullptr;
  // splice moves the list node without invalidating iterators, so the entry's `place` stays good.
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.picture;
}

void ArtCache::put(const std::string& source, std::shared_ptr<const VImage> picture) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(source); it != entries_.end()) {
    it->second.picture = std::move(picture);
    order_.splice(order_.begin(), order_, it->second.place);
    return;
  }
  // The list comes first because the entry stores an iterator to its new front. With capacity 2,
  // putting A and B, finding A and putting C drops B.
  order_.push_front(source);
  entries_.emplace(source, Entry{std::move(picture), order_.begin()});
  while (entries_.size() > capacity_) {
    // The key is read from the list's last node, so the map entry must go before that node does.
    entries_.erase(order_.back());
    order_.pop_back();
  }
}

void ArtCache::forget(const std::string& source) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(source); it != entries_.end()) {
    // `place` lives inside the map entry, so the list node is erased while the entry still exists.
    order_.erase(it->second.place);
    entries_.erase(it);
  }
}

std::size_t ArtCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string preview_address(std::string_view base_url, std::string_view preview) {
  // The added slash makes the base's last path segment count as a folder: under `/api`, a relative
  // `a.png` becomes `/api/a.png` and not `/a.png`.
  return net::resolve_reference(std::string(base_url) + "/", preview);
}

std::string fetch_picture(const std::string& url) {
  // Pictures come from the template service over https only (plain http to
  // exactly loopback for a local service), and a redirect may not leave that.
  if (!net::is_secure_or_loopback_url(url)) throw Error("图片地址必须使用HTTPS");
  net::Request request;
  request.url = url;
  request.timeout = {4, 8};
  request.body_limit = MAX_PICTURE_BYTES + 1;
  request.on_redirect = [](const std::string&, const std::string& to) {
    if (!net::is_secure_or_loopback_url(to)) throw Error("图片地址必须使用HTTPS");
  };
  request.on_headers = [](const net::ResponseHead& head) { net::raise_for_status(head); };
  std::string body;
  // The size is checked before appending, so `body` never grows past 5,242,880 bytes, and a
  // picture of exactly that size is accepted.
  request.on_body = [&body](std::string_view piece) {
    if (body.size() + piece.size() > MAX_PICTURE_BYTES) throw Error("图片过大");
    body.append(piece);
  };
  net::send(request);
  return body;
}

}  // namespace kestrune::mockups
