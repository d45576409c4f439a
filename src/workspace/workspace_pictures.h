#pragma once
// Every picture the workspace shows (the sidebar slogan, the home cards)
// comes from here. A picture is decoded on one of a few daemon workers (two
// at a time, the others waiting their turn), fitted there and
// handed to the Tk thread as pixels, where it becomes a photo image; finished
// photos are kept by the file's identity (canonical path, modification time,
// size) and by how they were fitted, so a changed file is decoded again at
// its next request and an unchanged one never is. A photo is deleted when
// its last owner (the cache, a card, a label) drops it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/fit_box.h"

namespace kestrune::ui {
class Tk;
class Photo;
}  // namespace kestrune::ui

namespace kestrune::workspace {

using SharedPhoto = std::shared_ptr<ui::Photo>;

// How a picture is prepared: the light look's 1-pixel trim (when the picture
// is wider and taller than 2 px), then the largest size inside the box with
// its proportions kept, resampled with Lanczos, as 8-bit RGBA. The picture
// is shown as stored (no turn by an orientation tag).
// One 8-bit RGBA colour.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  auto operator<=>(const Rgba&) const = default;
};

// The corner radius of a card picture's rounded mask.
inline constexpr int CARD_PICTURE_RADIUS = 9;

// When `letterbox` is set the fitted picture becomes a card picture (see
// make_card_picture) of the box's size on that colour, its corners rounded
// with `radius`.
struct PictureFit {
  PixelSize box;
  bool trim_border = false;
  std::optional<Rgba> letterbox;
  int radius = CARD_PICTURE_RADIUS;
  bool operator==(const PictureFit&) const = default;
};

// The prepared pixels: width x height, 4 bytes a pixel, rows top down.
struct FittedPixels {
  int width = 0;
  int height = 0;
  std::string rgba;
};

// Whether pixel (x, y) of a `width` x `height` card picture stays opaque
// under its rounded mask: the mask fills the rectangle from (0, 0) to
// (width - 1, height - 1), both inclusive, with corners of `radius`, hard
// edged; a pixel of a corner square counts as inside when its centre lies
// within the corner circle.
bool card_mask_opaque(int x, int y, int width, int height, int radius = CARD_PICTURE_RADIUS);

// A card picture made of already fitted pixels: a `box`-sized square of
// `letterbox` with `fitted` laid over it (source over) so that its top-left
// corner sits at ((box - fitted) / 2) rounded down, then every pixel made
// opaque except those outside the rounded mask, which become fully
// transparent. Transparency of the picture is flattened onto the letterbox.
// Pure; any thread. A fitted picture larger than the box is cut at its edges.
FittedPixels make_card_picture(const FittedPixels& fitted, PixelSize box, Rgba letterbox,
                               int radius = CARD_PICTURE_RADIUS);

// Reads, decodes and fits one picture file (any thread; never the Tk
// thread). Throws kestrune::Error for a file that cannot be read, is too
// large or is no picture of an accepted format.
FittedPixels fit_picture_file(const std::filesystem::path& file, const PictureFit& fit);

// How long a finished photo is kept: `recent` keeps the most recently used
// ones (a changed file is decoded again); `pinned` keeps every photo under
// the file's canonical path for the cache's whole life, never replaced, so a
// file changed on disk is not read again. Files that did not decode are
// remembered by their identity either way, and tried again once they change.
enum class PictureRetention { recent, pinned };

class PictureCache {
 public:
  // `post` hands a closure to the Tk thread (the main window's UI queue);
  // it is called from workers. At most `capacity` photos are kept (pinned:
  // every photo, and `capacity` files that did not decode).
  PictureCache(ui::Tk& tk, std::function<void(std::function<void()>)> post, size_t capacity = 64,
               PictureRetention retention = PictureRetention::recent);
  // Photos still in use stay valid; workers still decoding deliver nothing.
  ~PictureCache();
  PictureCache(const PictureCache&) = delete;
  PictureCache& operator=(const PictureCache&) = delete;

  enum class Status { ready, pending, missing };
  struct Lookup {
    Status status = Status::missing;
    SharedPhoto photo;  // set when ready
  };
  // The photo of `file` fitted by `fit`. Ready at once when cached; missing
  // when the file does not exist (or an empty path names none) or did not
  // decode as it is now; otherwise pending, and `ready` runs later on the Tk
  // thread with the photo, or with none when the file does not decode.
  // Tk thread only.
  Lookup request(const std::filesystem::path& file, const PictureFit& fit, std::function<void(SharedPhoto)> ready);

  // Decodes started (queued for a worker) so far.
  size_t decodes_started() const;
  // Photos kept now.
  size_t size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- style tiles ----
// The task page's style cards show their picture as a square tile: the
// picture fitted inside it (the longer side exactly the tile's, small
// pictures enlarged), centred on opaque white (rounded down), its
// transparency flattened onto the white, and the corners outside a rounded
// square of radius 7 fully transparent.
inline constexpr int STYLE_TILE_SIDE = 192;
inline constexpr int STYLE_TILE_RADIUS = 7;
// The fit that makes a tile (for the picture cache's workers).
PictureFit style_tile_fit();
// The tile of already fitted pixels. Pure; any thread.
FittedPixels make_style_tile(const FittedPixels& fitted);
// Reads, decodes and fits `file` into a tile (any thread; never the Tk
// thread). Throws kestrune::Error as fit_picture_file does.
FittedPixels style_tile_file(const std::filesystem::path& file);

}  // namespace kestrune::workspace

// ---- gallery thumbnails ----
namespace kestrune::workspace {
// A gallery thumbnail of `file`: the picture scaled to fill a `side`-pixel
// square and cut to it about its centre (Lanczos), decoded at a reduced size
// where the format allows, shown as stored (no turn by an orientation tag),
// its alpha dropped rather than blended, as opaque 8-bit RGBA. Any thread;
// never the Tk thread. Throws kestrune::Error as fit_picture_file does.
FittedPixels thumbnail_file(const std::filesystem::path& file, int side);
}  // namespace kestrune::workspace
