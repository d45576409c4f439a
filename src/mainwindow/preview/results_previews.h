#pragma once
// The results and previews of the main window: the results pane's ring of
// cards, their pictures and the workers that make them, the group browser's
// photos and the media viewers.
// One per window, made with it; Tk thread unless a member says otherwise.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

class ProductImageApp;
namespace ui {
class Photo;
}

class ResultsPreviews {
 public:
  // One card of the ring: its widgets (frame, picture, number, name) and the
  // file it shows.
  struct PreviewCard {
    std::vector<std::string> widgets;
    long long number = 0;
    std::filesystem::path path;
    bool is_video = false;
  };

  explicit ResultsPreviews(ProductImageApp& app);
  // The picture workers are joined; posts of theirs are dropped from now on.
  ~ResultsPreviews();
  ResultsPreviews(const ResultsPreviews&) = delete;
  ResultsPreviews& operator=(const ResultsPreviews&) = delete;

  // ---- the results pane's ring ----
  // The canvas item that holds the cards' frame, made by the layout.
  void set_cards_item(std::string item);
  const std::string& cards_item() const;
  // The ring as the editor page starts it: empty, numbered from 1, of 100
  // cards, its revision 0.
  void reset();
  // Hands a saved file to the ring: its number is taken now, its card shows
  // once its picture is made (in the order of hand-over).
  void add(const std::filesystem::path& path);
  // Empties the ring; the next file is numbered 1.
  void clear();
  // Grids every card by its index in as many columns as `width` (the
  // canvas's own width when unset) takes.
  void reflow(std::optional<int> width = std::nullopt);
  // The canvas's scroll region to its content, the scroll bar shown only
  // while the content is taller than the view.
  void update_scroll();
  // The cards' frame to the canvas's new width, the cards reflowed.
  void resize(int width);
  void scroll(bool up);
  // Queues add(path) from any thread; once the window is gone a call does
  // nothing. The recovery and the run hosts hand saved files here.
  std::function<void(const std::filesystem::path&)> hook();

  // The cards, oldest first, and the files they show in that order.
  const std::vector<PreviewCard>& cards() const;
  const std::vector<std::filesystem::path>& paths() const;
  // The photo image each card shows, in card order.
  std::vector<std::string> card_photos() const;
  // Files handed over since the last clear, and a count that every change
  // of the ring advances.
  long long total() const;
  long long revision() const;
  // The column count of the last reflow that found cards; unset before it.
  std::optional<int> columns() const;
  // How many cards the ring holds at most; the editor page sets 100, a
  // benchmark a size of its own.
  std::size_t card_limit() const;
  void set_card_limit(std::size_t limit);
  // Some file handed over still waits for its picture or its turn.
  bool pictures_pending() const;

  // ---- the media viewer ----
  // A new viewer window on `path`, stepping through the cards of its kind.
  void open_viewer(const std::filesystem::path& path);
  // Hands a video result to the desktop's default player; a failure shows
  // "播放失败" over `parent` (the main window when empty).
  void play_video(const std::filesystem::path& path, const std::string& parent = "");

  // ---- the group browser's photos ----
  // The photos of the group shown before go.
  void drop_group_photos();
  // Keeps `photo` while its group shows; returns its image name.
  std::string keep_group_photo(ui::Photo photo);
  std::size_t group_photo_count() const;

  // Every photo goes now, while Tk is still there and before the window's
  // widgets are destroyed.
  void release_photos();

  // What the previews' own sources share (preview_runtime.h); opaque to
  // everyone else.
  struct State;

 private:
  struct StateEnd {
    void operator()(State* state) const;
  };
  std::unique_ptr<State, StateEnd> state_;
};

}  // namespace kestrune
