#pragma once
// The template browser's rules that need no display: the tile list of a
// level, the grid's columns, the tile colours, the framing of a picture into
// a tile's rounded box, the preview's size and place, the bounded picture
// cache shared with the preview loader, and the capped picture fetch.
#include <vips/vips8>

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog_tables.h"
#include "core/json_text.h"
#include "imaging/fit_box.h"
#include "imaging/picture_workers.h"

namespace kestrune::mockups {

inline constexpr const char* PAGE_TITLE = "免费批量套图";
inline constexpr const char* CUSTOM_GROUP = "我的定制模板";

inline constexpr const char* STATUS_CHOOSE_PRODUCT = "请选择产品";
inline constexpr const char* STATUS_CHOOSE_TEMPLATE = "请选择模版";
inline constexpr const char* STATUS_GROUP_OPENED = "请选择模版；定制模板可右键设置封面。";
inline constexpr const char* STATUS_REFRESHING = "正在刷新模版……";
inline constexpr const char* STATUS_REFRESH_FAILED = "暂时无法获取模版信息，请稍后刷新。";
inline constexpr const char* STATUS_EMPTY = "暂无模版";
// One note for the catalogue entries that a tile cannot show.
inline constexpr const char* STATUS_SKIPPED_ENTRIES = "部分模版信息不完整，已跳过。";

// Tile sizes and the grid's steps.
inline constexpr int PRODUCT_TILE_WIDTH = 300;
inline constexpr int PRODUCT_TILE_HEIGHT = 122;
inline constexpr int TEMPLATE_TILE_WIDTH = 290;
inline constexpr int TEMPLATE_TILE_HEIGHT = 326;
inline constexpr int PRODUCT_STEP = 310;
inline constexpr int TEMPLATE_STEP = 302;
inline constexpr int MAX_COLUMNS = 7;
inline constexpr int MIN_LAYOUT_WIDTH = 310;
// The picture boxes: side and top-left corner.
inline constexpr int TEMPLATE_BOX = 262;
inline constexpr int PRODUCT_BOX = 100;
inline constexpr int PICTURE_RADIUS = 9;

// The hover preview: its delay, its box and its distance from the pointer.
inline constexpr int PREVIEW_DELAY_MS = 400;
inline constexpr int PREVIEW_WIDTH = 520;
inline constexpr int PREVIEW_HEIGHT = 460;
// What the picture cache keeps of a picture: enough for the preview box in
// either orientation, no more.
inline constexpr int CACHED_SIDE = 520;
inline constexpr std::size_t ART_CACHE_ENTRIES = 96;
// Largest preview body read; one byte more fails the fetch.
inline constexpr std::size_t MAX_PICTURE_BYTES = std::size_t{5} << 20;

// Columns of a layout `width` pixels wide: the tile step (310 at the product
// level, 302 at the group level) into the width, 1 to 7.
int browser_columns(int width, bool group_level = false);

// The tile records of a level, each a fresh copy, from the catalogue last
// fetched (`items`), the entrance tables and the custom templates. `group`
// unset: the product level, closed by the custom-templates tile. A catalogue
// entry without a text `group` or `title` has no tile; `skipped` is set when
// one was left out.
std::vector<ojson> tile_entries(const std::vector<ojson>& items, const std::vector<catalog::MockupProduct>& products,
                                const std::vector<catalog::MockupEntrance>& entrances,
                                const std::vector<ojson>& custom, const std::optional<std::string>& group,
                                bool* skipped = nullptr);

// Whether a record is drawn as a template tile (it holds `id`).
bool is_template_record(const ojson& record);
// A text member of a record, "" when missing or not text.
std::string record_text(const ojson& record, std::string_view key);

struct TileColours {
  const char* ring;
  const char* face;
  const char* title;
  const char* prompt;
  const char* circle;
  const char* arrow;
  const char* placeholder;
};
TileColours tile_colours(bool template_tile, bool light, bool hover);

// The picture contained in a side x side square of the face colour ("#rrggbb"),
// centred (offsets rounded down), Lanczos-scaled up or down, with corners of
// radius 9 outside of which the square is transparent.
imaging::RgbaPicture frame_picture(const vips::VImage& picture, int side, std::string_view face);

// The preview picture: 8-bit RGB (alpha dropped), contained in 520 x 460,
// scaled up or down.
imaging::RgbaPicture preview_picture(const vips::VImage& picture);

// Top-left corner of the preview beside the pointer, kept 10 pixels inside
// the screen's right and bottom edges, never negative.
struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};
ScreenPoint preview_position(int pointer_x, int pointer_y, int width, int height, int screen_width,
                             int screen_height);

// Decoded bytes as the cache keeps them: 8-bit sRGB with alpha, shrunk to fit
// CACHED_SIDE square (never enlarged) as they load, held in memory. Throws
// kestrune::Error for bytes that are no picture or whose header declares more
// than MAX_PREVIEW_PIXELS.
std::shared_ptr<const vips::VImage> cached_picture_of_bytes(std::string_view bytes);
std::shared_ptr<const vips::VImage> cached_picture_of_file(const std::filesystem::path& file);

// Pictures by source, at most `capacity`, the least recently used going
// first. Any thread; the pictures are never changed once stored, but a
// source whose file was rewritten is forgotten.
class ArtCache {
 public:
  explicit ArtCache(std::size_t capacity = ART_CACHE_ENTRIES) : capacity_(capacity) {}
  std::shared_ptr<const vips::VImage> find(const std::string& source);
  void put(const std::string& source, std::shared_ptr<const vips::VImage> picture);
  void forget(const std::string& source);
  std::size_t size() const;

 private:
  using Order = std::list<std::string>;
  struct Entry {
    std::shared_ptr<const vips::VImage> picture;
    Order::iterator place;
  };
  mutable std::mutex mutex_;
  std::size_t capacity_;
  Order order_;  // most recent first
  std::unordered_map<std::string, Entry> entries_;
};

// The address of a record's `preview` against the service's base address.
std::string preview_address(std::string_view base_url, std::string_view preview);

// One GET of a picture: https, or http to exactly loopback, redirects likewise;
// 4 s to connect, 8 s between reads; the body streamed and refused past
// MAX_PICTURE_BYTES ("图片过大"); a status of 400 or more fails. Throws
// kestrune::Error on any failure. Blocks: worker threads only.
std::string fetch_picture(const std::string& url);

}  // namespace kestrune::mockups
