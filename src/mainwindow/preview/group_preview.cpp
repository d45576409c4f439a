// The two checks of the input folder before a run: which products it holds
// ("查看产品列表") and the pictures of each ("预览一组图片"). The folder is
// scanned and the thumbnails decoded on worker threads; the windows are built
// and filled on the Tk thread through the UI queue, so a large tree never
// freezes the window.
#include "mainwindow/preview/group_preview.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vips/vips8>

#include "core/output_registry.h"
#include "core/product_discovery.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "imaging/image_bytes.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/settings/dependent_rules.h"
#include "mainwindow/preview/fitted_photo.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "platform/threads.h"
#include "ui/photo.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace fs = std::filesystem;
namespace names = window_names;

std::string group_listing_text(const std::vector<ProductGroup>& groups) {
  std::string out = fmt::format("共发现 {} 组产品：\n", groups.size());
  // Stops at the cap while the heading above carries the full count: with 203 groups, rows 1 to
  // 200 are written and the last line reports 3 more.
  for (size_t i = 0; i < groups.size() && i < LISTED_GROUPS; ++i)
    out += fmt::format("\n{}. {}  -  参考图 {} 张", i + 1, groups[i].base_stem, groups[i].images.size());
  if (groups.size() > LISTED_GROUPS) out += fmt::format("\n... 还有 {} 组未显示", groups.size() - LISTED_GROUPS);
  return out;
}

std::string group_list_row(const ProductGroup& group) {
  return fmt::format("{}  ({}张)", group.base_stem, group.images.size());
}

std::string group_heading(const ProductGroup& group) {
  return fmt::format("产品组：{}   |   参考图 {} 张", group.base_stem, group.images.size());
}

namespace {

constexpr std::string_view kNoFolderTitle = "提示";
constexpr std::string_view kNoFolderMessage = "请先选择正确的输入文件夹。";
constexpr std::string_view kNoPicturesTitle = "未发现图片";
constexpr std::string_view kUnpreviewable = "图片无法预览";

using Groups = std::vector<ProductGroup>;

// Reads the input folder, the group mode and the reference limit on the Tk
// thread, scans the folder on a worker, and hands the groups to `show` back on
// the Tk thread; an empty result is the warning `empty_message`. A scan that
// fails is reported as a failing callback; no window opens.
void scan_input_folder(ProductImageApp& app, std::string_view empty_message, std::function<void(Groups)> show) {
  auto& vars = app.variables();
  const std::string text = text::strip(vars.get(names::INPUT_DIR_VAR));
  std::error_code ec;
  // The error_code overload makes a failed lookup return false instead of throwing, so a path that
  // cannot be checked gets the same warning as a missing one.
  if (text.empty() || !fs::exists(fs::u8path(text), ec)) {
    app.dialogs().warning(std::string(kNoFolderTitle), std::string(kNoFolderMessage));
    return;
  }
  const fs::path folder = fs::u8path(text);
  // Mode and limit are copied into locals here so that the worker gets plain values and does not
  // touch the Tk variables.
  const std::string mode = vars.get(names::GROUP_MODE_VAR);
  const long long max_refs = int_variable_value(vars.get(names::MAX_REFS_VAR), "最多参考图数量");
  // Runs on the Tk thread once the scan ends. The message is copied into a string because the
  // string_view parameter need not outlive this call, which returns before the scan does.
  auto done = [&app, message = std::string(empty_message), show = std::move(show)](Groups groups,
                                                                                    std::exception_ptr failure) {
    // Failure is tested first: a scan that threw also leaves the groups empty, and would otherwise
    // be reported as a folder without pictures.
    if (failure) return app.report_callback_exception(failure);
    if (groups.empty()) return app.dialogs().warning(std::string(kNoPicturesTitle), message);
    show(std::move(groups));
  };
  platform::spawn_daemon("group-scan", [sender = app.worker_sender(), folder, mode, max_refs, done] {
    Groups groups;
    std::exception_ptr failure;
    try {
      // Pictures that earlier runs made into this folder are no products.
      groups = discover_product_groups(folder, mode, max_refs, load_generated_output_registry(folder));
    } catch (...) {
      // Kept as an exception_ptr so the error crosses to the Tk thread and is reported there.
      // Loading the output registry is inside the same try, so its errors take this path too.
      failure = std::current_exception();
    }
    // The lambda is mutable so the group list can be moved on into the callback; a const capture
    // would be copied.
    sender.post([done, groups = std::move(groups), failure]() mutable { done(std::move(groups), failure); });
  });
}

// ---- thumbnails (worker side) ----------------------------------------------

struct Thumbnail {
  int width = 0;
  int height = 0;
  std::string rgba;
};

// The picture upright, reduced to fit the thumbnail square (never enlarged),
// as RGBA rows. Throws for a file that cannot be read or decoded.
Thumbnail decode_thumbnail(const fs::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) throw Error("无法读取图片：" + file.string());
  auto picture = imaging::decode_image_bytes(*bytes);
  bytes.reset();
  // Colours are brought to sRGB first, then to four 8-bit channels, the layout that
  // Photo::from_rgba is given later.
  vips::VImage image = imaging::to_rgba8(imaging::to_srgb8(picture.image));
  // One side over the limit is enough: 4000x300 is reduced because of its width, while 300x200
  // skips the step and keeps its size.
  if (image.width() > GROUP_THUMBNAIL_SIDE || image.height() > GROUP_THUMBNAIL_SIDE) {
    const PixelSize size = fit_inside(image.width(), image.height(), GROUP_THUMBNAIL_SIDE, GROUP_THUMBNAIL_SIDE);
    image = imaging::resize_exact(image, size.width, size.height);
  }
  Thumbnail out;
  size_t length = 0;
  // This runs the pending image operations and returns a buffer the caller owns, hence the copy
  // and the g_free below. The length is width x height x 4, so a 320x240 thumbnail takes 307200
  // bytes.
  void* pixels = image.write_to_memory(&length);
  out.rgba.assign(static_cast<const char*>(pixels), length);
  g_free(pixels);
  out.width = image.width();
  out.height = image.height();
  return out;
}

// ---- the group browser -----------------------------------------------------

struct GroupBrowser {
  // Tk widget paths, filled in by open_group_browser as it creates the widgets.
  std::string window, list, heading, canvas, inner;
  Groups groups;  // as found when the window opened
  // Counts the groups shown; thumbnails of an earlier one are dropped.
  std::shared_ptr<std::atomic<long long>> shown = std::make_shared<std::atomic<long long>>(0);
};

// Pairs a picture file with the path of the label that waits for it, which is all the worker needs
// to know of the window.
struct PendingThumbnail {
  fs::path file;
  std::string label;
};

// Replaces the cards on the right with those of one group. Texts appear at once; the thumbnails
// follow one by one from a worker. Call it on the Tk thread, since it creates and destroys
// widgets.
void show_group(ProductImageApp& app, const std::shared_ptr<GroupBrowser>& browser, size_t index) {
  if (index >= browser->groups.size()) return;
  ui::Tk& tk = app.tk();
  const ProductGroup& group = browser->groups[index];
  // Raising the counter makes workers started for earlier groups stale: they stop before their
  // next picture, and results already queued are ignored.
  const long long revision = ++*browser->shown;

  for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", browser->inner})))
    tk.eval({"destroy", child});
  // The photos go after the labels that displayed them have been destroyed, so no visible card
  // loses its picture.
  app.results_previews().drop_group_photos();
  tk.eval({browser->heading, "configure", "-text", group_heading(group)});

  std::vector<PendingThumbnail> pending;
  const ui::Obj small_bold = layout::font(tk, 10, true);
  for (size_t i = 0; i < group.images.size(); ++i) {
    const fs::path& file = group.images[i];
    // Card names start again at card1 for each group. That works because the old cards are already
    // gone, and it is why a label path alone does not tell which group a late thumbnail belongs
    // to.
    const std::string card = fmt::format("{}.card{}", browser->inner, i + 1);
    tk.eval({"ttk::frame", card});
    tk.eval({"pack", card, "-fill", "x", "-pady", layout::pad(0, 10)});
    // Filled once the worker has the picture, or told that there is none.
    const std::string thumb = card + ".thumb";
    // The width of 36 characters reserves room for the picture while the label has none.
    tk.eval({"ttk::label", thumb, "-width", 36});
    tk.eval({"pack", thumb, "-side", "left", "-padx", layout::pad(0, 12)});
    const std::string info = card + ".info";
    tk.eval({"ttk::frame", info});
    tk.eval({"pack", info, "-side", "left", "-fill", "both", "-expand", 1});
    tk.eval({"ttk::label", info + ".number", "-text", fmt::format("第 {} 张", i + 1), "-font", small_bold});
    tk.eval({"pack", info + ".number", "-anchor", "w"});
    tk.eval({"ttk::label", info + ".name", "-text", "文件名：" + file.filename().string(), "-wraplength", 500,
             "-justify", "left"});
    tk.eval({"pack", info + ".name", "-anchor", "w", "-pady", layout::pad(4, 2)});
    tk.eval({"ttk::label", info + ".path", "-text", "路径：" + file.string(), "-wraplength", 500, "-justify", "left",
             "-foreground", "#555555"});
    tk.eval({"pack", info + ".path", "-anchor", "w"});
    pending.push_back({file, thumb});
  }

  // The worker shares the counter alone, not the browser, so it can still compare revisions after
  // the window and its browser are gone.
  auto shown = browser->shown;
  platform::spawn_daemon("group-thumbs", [&app, sender = app.worker_sender(), shown, revision,
                                          pending = std::move(pending)] {
    for (const auto& item : pending) {
      // Another group took the window's place: its pictures are not wanted.
      if (shown->load() != revision) return;
      std::optional<Thumbnail> thumbnail;
      try {
        // A failure leaves the optional empty and the loop goes on, so one bad file does not cost
        // the group its other thumbnails.
        thumbnail = decode_thumbnail(item.file);
      } catch (...) {
        // Unreadable, missing or no picture: the card says so.
      }
      // Only raw pixels travel from the worker; the Tk photo is made in this callback, on the Tk
      // thread.
      sender.post([&app, shown, revision, label = item.label, thumbnail = std::move(thumbnail)] {
        ui::Tk& tk = app.tk();
        // Both tests are needed. If group A had revision 1 and group B now has 2, A's late result
        // finds a card1.thumb that exists but belongs to B, and the revision rejects it. If the
        // window was closed, the revision still matches but the label is gone.
        if (shown->load() != revision || tk.eval({"winfo", "exists", label}) != "1") return;
        if (!thumbnail) {
          tk.eval({label, "configure", "-text", kUnpreviewable});
          return;
        }
        // The label refers to the image by name, so results_previews holds the photo beyond this
        // callback, until the next group is shown.
        const std::string photo = app.results_previews().keep_group_photo(
            ui::Photo::from_rgba(tk, thumbnail->width, thumbnail->height, thumbnail->rgba));
        // Width 0 drops the reserved 36 units and lets the label take the picture's own size; with
        // an image set, the old number would count as pixels.
        tk.eval({label, "configure", "-image", photo, "-width", 0});
      });
    }
  });
}

void open_group_browser(ProductImageApp& app, Groups groups) {
  ui::Tk& tk = app.tk();
  auto browser = std::make_shared<GroupBrowser>();
  browser->groups = std::move(groups);
  const std::string top = widgets::child_path(".", "grouppreview");
  browser->window = top;
  tk.eval({"toplevel", top});
  tk.eval({"wm", "title", top, "一组图片预览"});
  tk.eval({"wm", "geometry", top, "980x700"});
  tk.eval({"wm", "transient", top, "."});
  tk.eval({"grid", "rowconfigure", top, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", top, 1, "-weight", 1});

  const std::string left = top + ".left";
  tk.eval({"ttk::frame", left});
  tk.eval({"grid", left, "-row", 0, "-column", 0, "-sticky", "nsw", "-padx", layout::pad(10, 6), "-pady", 10});
  tk.eval({"grid", "rowconfigure", left, 1, "-weight", 1});
  tk.eval({"ttk::label", left + ".caption", "-text", "产品组列表"});
  tk.eval({"grid", left + ".caption", "-row", 0, "-column", 0, "-sticky", "w"});
  browser->list = left + ".list";
  // With exportselection off, selecting text in another widget does not clear the highlighted
  // group.
  tk.eval({"listbox", browser->list, "-width", 30, "-selectmode", "single", "-exportselection", 0});
  tk.eval({"grid", browser->list, "-row", 1, "-column", 0, "-sticky", "ns", "-pady", layout::pad(6, 0)});
  // One call for every row: a folder of thousands of products fills the list
  // at once.
  ui::Words insert = {browser->list, "insert", "end"};
  // Rows go in the order of the groups vector, so a row's index in the listbox is also the group's
  // index for show_group.
  for (const auto& group : browser->groups) insert.emplace_back(group_list_row(group));
  tk.eval(insert);

  const std::string right = top + ".right";
  tk.eval({"ttk::frame", right});
  tk.eval({"grid", right, "-row", 0, "-column", 1, "-sticky", "nsew", "-padx", layout::pad(6, 10), "-pady", 10});
  tk.eval({"grid", "columnconfigure", right, 0, "-weight", 1, "-minsize", 720});
  tk.eval({"grid", "rowconfigure", right, 1, "-weight", 1});
  browser->heading = right + ".heading";
  tk.eval({"ttk::label", browser->heading, "-text", "请选择左侧的产品组", "-font",
           layout::font(tk, 11, true)});
  tk.eval({"grid", browser->heading, "-row", 0, "-column", 0, "-sticky", "w", "-pady", layout::pad(0, 8)});
  browser->canvas = right + ".canvas";
  tk.eval({"canvas", browser->canvas, "-highlightthickness", 0});
  tk.eval({"grid", browser->canvas, "-row", 1, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar scroll(tk, right,
                                {"-orient", "vertical", "-command", ui::Obj::list({browser->canvas, "yview"})});
  tk.eval({"grid", scroll.path(), "-row", 1, "-column", 1, "-sticky", "ns"});
  tk.eval({browser->canvas, "configure", "-yscrollcommand", scroll.set_command()});
  browser->inner = browser->canvas + ".inner";
  tk.eval({"ttk::frame", browser->inner});
  // The frame is embedded as a canvas item because a ttk frame cannot scroll by itself; the canvas
  // moves it as a whole.
  tk.eval({browser->canvas, "create", "window", 0, 0, "-window", browser->inner, "-anchor", "nw"});

  const std::string canvas = browser->canvas;
  // The scroll region does not follow the contents by itself, so it is recomputed from the
  // bounding box whenever the inner frame changes size, as when cards are added or a thumbnail
  // makes one taller.
  const std::string refresh_scroll = widgets::widget_command(tk, browser->inner, "group_preview_scroll",
                                                             [&tk, canvas](const auto&) {
                                                               tk.eval({canvas, "configure", "-scrollregion",
                                                                        tk.eval({canvas, "bbox", "all"})});
                                                               return std::string();
                                                             });
  // The leading plus adds this script to the bindings already on the widget instead of replacing
  // them.
  tk.eval({"bind", browser->inner, "<Configure>", "+" + layout::script(refresh_scroll)});

  // The browser holds itself through its list's command, as long as the list lives.
  const std::string on_select =
      widgets::widget_command(tk, browser->list, "group_preview_select", [&app, browser](const auto&) {
        const auto selected = widgets::split_words(app.tk().eval({browser->list, "curselection"}));
        // The selection can be empty when the event arrives; the group on display then stays. In
        // single mode there is at most one index, so the first is enough.
        if (!selected.empty()) show_group(app, browser, std::stoul(selected.front()));
        return std::string();
      });
  tk.eval({"bind", browser->list, "<<ListboxSelect>>", "+" + layout::script(on_select)});

  // Selecting a row from code does not raise <<ListboxSelect>>, so the first group is shown by an
  // explicit call. Row 0 exists because scan_input_folder does not pass on an empty list.
  tk.eval({browser->list, "selection", "set", 0});
  show_group(app, browser, 0);
}

}  // namespace

// Returns as soon as the scan has started; the listing window opens later from the callback, and
// not at all when the folder is missing, empty of products or fails to scan.
void ProductImageApp::preview_groups() {
  scan_input_folder(*this, "没有发现 jpg/jpeg/png/webp 产品图。",
                    [this](Groups groups) { child_windows().show_text("产品列表", group_listing_text(groups)); });
}

// Takes the same scan as the listing, but moves the groups into the browser, which keeps them for
// as long as its list widget lives.
void ProductImageApp::open_group_preview() {
  scan_input_folder(*this, "没有发现可预览的产品图。",
                    [this](Groups groups) { open_group_browser(*this, std::move(groups)); });
}

}  // namespace kestrune
