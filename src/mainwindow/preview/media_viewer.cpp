// The media viewer a click on a result opens, and the hand-over of a video to
// the desktop's player.
//
// Each viewer is its own window: it walks a snapshot of the cards of the
// clicked file's kind. Pictures are decoded (reduced to the screen's size) and
// fitted to the canvas on the picture workers; the Tk thread only hands the
// finished rows to the viewer's one photo image. A viewer's state lives as long
// as its command, which goes with its canvas.
#include <chrono>
#include <optional>

#include "core/error.h"
#include "mainwindow/preview/preview_runtime.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/preview/results_preview_rules.h"
#include "platform/process.h"
#include "ui/photo.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace fs = std::filesystem;
using PreviewsState = ResultsPreviews::State;

namespace {

constexpr std::chrono::milliseconds PLAY_DELAY{150};

struct Viewer : std::enable_shared_from_this<Viewer> {
  PreviewsState& previews;
  ProductImageApp& app;
  std::string window, canvas, position;
  std::vector<fs::path> paths;
  size_t index = 0;
  bool is_video = false;
  // Until the first picture arrives a failure belongs to the opening.
  bool opening = true;
  bool gone = false;
  // The file shown, as held for every fit; unset while one is loading.
  std::shared_ptr<const preview::ViewerPicture> original;
  std::optional<ui::Photo> photo;
  int photo_width = 0, photo_height = 0;
  // Only the newest load and the newest fit are shown.
  std::uint64_t load_serial = 0, fit_serial = 0;

  explicit Viewer(PreviewsState& s) : previews(s), app(s.app) {}

  const fs::path& current_path() const { return paths[index]; }

  PixelSize canvas_size() {
    return {widgets::winfo_int(app.tk(), "width", canvas), widgets::winfo_int(app.tk(), "height", canvas)};
  }

  void draw(const preview::RgbaPicture& picture) {
    ui::Tk& tk = app.tk();
    if (photo) {
      photo->put_rgba(picture.width, picture.height, picture.rgba);
    } else {
      photo = ui::Photo::from_rgba(tk, picture.width, picture.height, picture.rgba);
    }
    photo_width = picture.width;
    photo_height = picture.height;
    place_photo();
  }

  void place_photo() {
    ui::Tk& tk = app.tk();
    const PixelSize size = canvas_size();
    tk.eval({canvas, "delete", "all"});
    tk.eval({canvas, "create", "image", size.width / 2, size.height / 2, "-image", photo->name(), "-anchor", "center"});
  }

  void draw_video_tile() {
    ui::Tk& tk = app.tk();
    const std::string family = tk.ui_font_family();
    tk.eval({canvas, "delete", "all"});
    tk.eval({canvas, "create", "oval", 420, 260, 580, 420, "-fill", "#1677ff", "-outline", ""});
    tk.eval({canvas, "create", "polygon", 480, 300, 480, 380, 545, 340, "-fill", "white", "-outline", ""});
    tk.eval({canvas, "create", "text", 500, 455, "-text", current_path().filename().string(), "-fill", "white",
             "-font", ui::Obj::list({family, 14}), "-anchor", "center"});
    tk.eval({canvas, "create", "text", 500, 490, "-text", "点击下方“播放当前视频”，或按空格键播放", "-fill", "#b8c7dc",
             "-font", ui::Obj::list({family, 11}), "-anchor", "center"});
  }

  void set_position() {
    app.tk().eval({position, "configure", "-text", preview::viewer_position(index, paths.size())});
  }

  // A failure of the file being shown: at opening the "预览失败" box, later
  // the window's handler for failing callbacks.
  void fail(std::exception_ptr failure) {
    if (opening) {
      opening = false;
      app.dialogs().error("预览失败", failure_text(failure));
    } else {
      app.report_callback_exception(failure);
    }
  }

  void load_current() {
    ui::Tk& tk = app.tk();
    tk.eval({"wm", "title", window, preview::viewer_title(index, paths.size(), current_path())});
    original.reset();
    const std::uint64_t serial = ++load_serial;
    if (is_video) {
      draw_video_tile();
      set_position();
      return;
    }
    const int screen_width = widgets::winfo_int(tk, "screenwidth", window);
    const int screen_height = widgets::winfo_int(tk, "screenheight", window);
    const PixelSize size = canvas_size();
    const PixelSize box = preview::viewer_box(size.width, size.height);
    std::weak_ptr<Viewer> self = weak_from_this();
    previews.workers.submit([gate = previews.gate, self, serial, file = current_path(), screen_width, screen_height,
                             box] {
      std::shared_ptr<const preview::ViewerPicture> picture;
      std::shared_ptr<const preview::RgbaPicture> fitted;
      std::exception_ptr failure;
      try {
        picture = preview::viewer_picture(file, screen_width, screen_height);
        fitted = std::make_shared<const preview::RgbaPicture>(
            preview::fit_viewer_picture(*picture, box.width, box.height));
      } catch (...) {
        failure = std::current_exception();
      }
      gate->post([self, serial, picture, fitted, failure](PreviewsState&) {
        auto viewer = self.lock();
        if (!viewer || viewer->gone || viewer->load_serial != serial) return;
        if (failure) return viewer->fail(failure);
        viewer->opening = false;
        viewer->original = picture;
        viewer->draw(*fitted);
        viewer->set_position();
        // The canvas may have changed its size while the file was loading.
        viewer->redraw();
      });
    });
  }

  void redraw() {
    if (is_video || !original) return;
    const PixelSize size = canvas_size();
    const PixelSize box = preview::viewer_box(size.width, size.height);
    const PixelSize fit = preview::fit_within(original->width, original->height, box.width, box.height);
    if (photo && fit.width == photo_width && fit.height == photo_height) {
      // Same picture size: only the centre moved.
      place_photo();
      return;
    }
    const std::uint64_t serial = ++fit_serial;
    const std::uint64_t load = load_serial;
    std::weak_ptr<Viewer> self = weak_from_this();
    previews.workers.submit([gate = previews.gate, self, serial, load, picture = original, box] {
      std::shared_ptr<const preview::RgbaPicture> fitted;
      std::exception_ptr failure;
      try {
        fitted = std::make_shared<const preview::RgbaPicture>(
            preview::fit_viewer_picture(*picture, box.width, box.height));
      } catch (...) {
        failure = std::current_exception();
      }
      gate->post([self, serial, load, fitted, failure](PreviewsState& s) {
        auto viewer = self.lock();
        if (!viewer || viewer->gone || viewer->fit_serial != serial || viewer->load_serial != load) return;
        if (failure) return s.app.report_callback_exception(failure);
        viewer->draw(*fitted);
      });
    });
  }

  void move(int step) {
    index = preview::viewer_step(index, step, paths.size());
    load_current();
  }

  void play() { app.results_previews().play_video(current_path(), window); }

  // The window went: the photo goes now, while Tk is certainly still there.
  void close() {
    gone = true;
    original.reset();
    photo.reset();
  }
};

}  // namespace

void ResultsPreviews::open_viewer(const fs::path& path) {
  PreviewsState& s = *state_;
  try {
    ui::Tk& tk = s.app.tk();
    std::vector<preview::ViewerCard> cards;
    cards.reserve(s.cards.size());
    for (const auto& card : s.cards) cards.push_back({card.number, card.path, card.is_video});
    preview::ViewerList list = preview::viewer_list(cards, path);

    auto viewer = std::make_shared<Viewer>(s);
    viewer->paths = std::move(list.paths);
    viewer->index = list.start;
    viewer->is_video = list.is_video;
    const std::string window = ".media_viewer" + std::to_string(++s.next_viewer);
    viewer->window = window;
    viewer->canvas = window + ".canvas";
    const std::string bar = window + ".bar";
    viewer->position = bar + ".position";

    tk.eval({"toplevel", window});
    tk.eval({"wm", "title", window, path.filename().string()});
    tk.eval({"wm", "geometry", window, "1000x760"});
    tk.eval({"wm", "minsize", window, 640, 480});
    tk.eval({"canvas", viewer->canvas, "-background", "#202020", "-highlightthickness", 0});
    tk.eval({"pack", viewer->canvas, "-fill", "both", "-expand", 1, "-padx", 0, "-pady", 0});
    tk.eval({"ttk::frame", bar});
    tk.eval({"pack", bar, "-fill", "x", "-padx", 12, "-pady", 10});
    tk.eval({"grid", "columnconfigure", bar, 2, "-weight", 1});

    // One command per viewer, holding its state; it goes with the canvas,
    // after the moment in which the window may be closing from inside it.
    const std::string command = tk.unique_name("media_viewer");
    tk.create_command(command, [viewer](const std::vector<std::string>& a) {
      if (a.empty()) return std::string();
      if (a[0] == "move" && a.size() > 1) {
        viewer->move(std::stoi(a[1]));
      } else if (a[0] == "play") {
        viewer->play();
      } else if (a[0] == "redraw") {
        viewer->redraw();
      } else if (a[0] == "closed") {
        viewer->close();
      }
      return std::string();
    });
    tk.eval({"bind", viewer->canvas, "<Destroy>",
             ui::Obj::list({command, "closed"}).str() + "; " +
                 ui::Obj::list({"after", "idle", ui::Obj::list({"rename", command, ""})}).str()});
    auto call = [&command](std::vector<ui::Obj> words) {
      words.insert(words.begin(), command);
      return ui::Obj::list(words);
    };

    tk.eval({"ttk::button", bar + ".previous", "-text", "◀ 上一个", "-command", call({"move", -1})});
    tk.eval({"grid", bar + ".previous", "-row", 0, "-column", 0, "-padx", 5});
    if (viewer->is_video) {
      tk.eval({"ttk::button", bar + ".play", "-text", "▶ 播放当前视频", "-command", call({"play"})});
      tk.eval({"grid", bar + ".play", "-row", 0, "-column", 1, "-padx", 5});
    }
    tk.eval({"ttk::label", viewer->position, "-text", "", "-anchor", "center"});
    tk.eval({"grid", viewer->position, "-row", 0, "-column", 2, "-sticky", "ew"});
    tk.eval({"ttk::button", bar + ".next", "-text", "下一个 ▶", "-command", call({"move", 1})});
    tk.eval({"grid", bar + ".next", "-row", 0, "-column", 3, "-padx", 5});
    tk.eval({"bind", viewer->canvas, "<Configure>", call({"redraw"}).str()});
    tk.eval({"bind", window, "<Left>", call({"move", -1}).str()});
    tk.eval({"bind", window, "<Right>", call({"move", 1}).str()});
    if (viewer->is_video) tk.eval({"bind", window, "<space>", call({"play"}).str()});

    viewer->load_current();
    if (viewer->is_video) {
      tk.after(PLAY_DELAY, [weak = std::weak_ptr<Viewer>(viewer)] {
        auto v = weak.lock();
        if (v && !v->gone) v->play();
      });
    }
  } catch (...) {
    s.app.dialogs().error("预览失败", failure_text(std::current_exception()));
  }
}

void ResultsPreviews::play_video(const fs::path& path, const std::string& parent) {
  ProductImageApp& app = state_->app;
  // The box goes over `parent` while it is there, else over the main window.
  auto show_failure = [&app](const std::string& owner, const std::string& text) {
    const std::string message = "无法调用系统播放器：" + text;
    const bool over_owner = !owner.empty() && app.tk().eval({"winfo", "exists", owner}) == "1";
    if (over_owner && dynamic_cast<ui::TkDialogs*>(&app.dialogs())) {
      ui::TkDialogs(app.tk(), owner).error("播放失败", message);
    } else {
      app.dialogs().error("播放失败", message);
    }
  };

  // Only an existing video file goes to the desktop: its default action for
  // anything else may run scripts or launchers.
  std::error_code ec;
  const fs::path file = fs::absolute(path, ec);
  if (ec || !fs::is_regular_file(file, ec)) {
    show_failure(parent, "文件不存在或不是普通文件：" + path.filename().string());
    return;
  }
  if (!preview::is_video_file(file)) {
    show_failure(parent, "不是视频文件：" + path.filename().string());
    return;
  }
  try {
    std::shared_ptr<PreviewGate> gate = state_->gate;
    platform::open_with_default_app_reporting(file, [gate, parent, show_failure](int status) {
      if (status == 0) return;
      gate->post([parent, status, show_failure](PreviewsState&) {
        show_failure(parent, platform::default_app_failure_text(status));
      });
    });
  } catch (...) {
    show_failure(parent, failure_text(std::current_exception()));
  }
}

}  // namespace kestrune
