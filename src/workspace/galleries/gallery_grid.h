#pragma once
// The thumbnail grid the workspace's works views share: square thumbnails of
// files laid out row-major in a container frame, decoded on a few daemon
// workers and handed to the Tk thread as pixels, kept in a photo cache keyed
// by (path, modification time, tile) where the view has one, a click on a
// thumbnail opening that tile's own file. Each rebuild starts a new
// generation; what a worker finishes for an older one is dropped. Tk thread
// only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workspace/galleries/gallery_rules.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::ui {
class Tk;
}

namespace kestrune::workspace {

struct GalleryGridHooks {
  // Hands a closure to the Tk thread (called from workers).
  std::function<void(std::function<void()>)> post;
  // A thumbnail's click, with its file.
  std::function<void(const std::string& path)> open;
  // Decodes one thumbnail on a worker; unset: thumbnail_file.
  std::function<FittedPixels(const std::string& path, int side)> decode;
};

// How a view places its tiles.
struct GalleryTileStyle {
  bool card = false;          // the thumbnail with its file-name caption below; else the label alone
  int pad_x = 7;
  int pad_y = 7;
  std::string sticky;         // of the tile in its cell
  int failure_width = 0;      // characters of the failure label; 0: natural
  int failure_pad_y = 0;
  int caption_pad_y = 0;
};

class GalleryGrid {
 public:
  GalleryGrid(ui::Tk& tk, std::string container, gallery::GridView view, GalleryTileStyle style,
              GalleryGridHooks hooks);
  // Workers still decoding deliver nothing; the click command goes.
  ~GalleryGrid();
  GalleryGrid(const GalleryGrid&) = delete;
  GalleryGrid& operator=(const GalleryGrid&) = delete;

  // Destroys every child of the container, drops the photos shown and starts
  // a new generation (late thumbnails of the old one are dropped).
  void clear();
  // Lays out one tile per path, in order, in `columns` columns: a cached
  // thumbnail at once, the others as their workers finish; a file that cannot
  // be read gets the view's failure card, or no tile when it has none. Prunes
  // the cache to its bound. The tiles are made in batches, the first one now
  // and each further one in a later turn of the event loop, in order; clear()
  // drops the batches still to come. Call after clear().
  void place(const std::vector<std::string>& paths, int columns);

  size_t cache_size() const { return cache_.size(); }
  size_t photos_shown() const { return photos_.size(); }
  // Thumbnails not yet delivered in the current generation, those of tiles
  // not yet made included.
  size_t pending() const { return pending_ + (paths_.size() - made_); }
  size_t decodes_started() const { return decodes_started_; }
  // Tiles made so far of the current generation (the first ones in order).
  size_t tiles_made() const { return made_; }
  // The tile widget of display index `index` (the card, or the label); empty
  // while that tile is not made.
  std::string tile(size_t index) const;
  // Tk widget path of the thumbnail label of display index `index` (a card's
  // own window, which draws its caption too, or the failure text's label of
  // a card that has no picture); empty while its tile is not made.
  std::string label(size_t index) const;

  struct Work;

 private:
  // Makes the next tiles of the current generation, and arms the batch after.
  void make_batch();
  void make_tile(size_t index);
  // A card as a frame of two labels, for the failure text (card views only).
  void make_framed_card(size_t index);
  // The card label's style and padding from the theme's label (card views).
  void measure_card();
  void grid_tile(size_t index);
  std::string caption_text(size_t index) const;
  // Whether (x, y) in the card's window is on its picture.
  bool on_picture(size_t index, int x, int y) const;
  // The hand over the card's picture, the usual pointer over its caption.
  void hover(size_t index, int x, int y);
  // The fully transparent square a tile shows while its thumbnail is decoded.
  const ui::Photo& blank();
  void deliver(unsigned generation, size_t index, const gallery::ThumbnailKey& key,
               std::optional<FittedPixels> pixels);
  void show_photo(size_t index, const SharedPhoto& photo);
  void fail(size_t index);
  void prune();

  ui::Tk& tk_;
  std::string container_;
  gallery::GridView view_;
  GalleryTileStyle style_;
  GalleryGridHooks hooks_;
  std::shared_ptr<Work> work_;
  std::string click_command_;
  std::string hover_command_;  // card views
  std::string card_style_;     // card views: the card label's style and padding
  std::string card_padding_;
  unsigned generation_ = 0;
  unsigned tile_serial_ = 0;  // names the tiles of each build apart
  int columns_ = 1;
  size_t made_ = 0;            // tiles 0 .. made_ - 1 exist
  bool batch_armed_ = false;   // a later batch of this generation is armed
  std::vector<std::string> paths_;
  std::vector<std::string> tiles_;
  std::vector<char> framed_;  // the card is a frame of two labels
  std::vector<char> hand_;    // the card shows the hand now
  std::vector<std::optional<gallery::ThumbnailKey>> keys_;
  std::vector<SharedPhoto> photos_;
  std::map<gallery::ThumbnailKey, SharedPhoto> cache_;
  SharedPhoto blank_;
  size_t pending_ = 0;
  size_t decodes_started_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrune::workspace
