// The controls of the two video work modes: the video parameter frame laid
// over the image parameter rows, and the video page (prompt template and
// video run log) laid over the prompt-and-log panel. Both start hidden.
#include <array>

#include "core/app_identity.h"
#include "core/video_models.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "generation/video/video_prompt_templates.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"
#include "widgets/auto_scrollbar.h"

namespace kestrune {

namespace names = window_names;
using layout::pad;
using layout::values;

namespace {

// Starting lists only: the video controls refit them to the chosen model.
constexpr std::array<std::string_view, 6> kVideoAspects = {"16:9", "9:16", "1:1", "21:9", "3:4", "4:3"};
// Like the aspect list above, this fills the box before update_video_controls() runs at the end of
// build_video_page.
constexpr std::array<std::string_view, 2> kVideoResolutions = {"480p", "720p"};

}  // namespace

// Builds two covers: a parameter frame over the image parameters and a page over the prompt and
// log panel. It needs both earlier builders to have run, as it takes layout_.prompt_log_panel and
// several registered widgets from them. Both covers are gridded once and then removed, so that Tk
// remembers their cells.
void WindowPages::build_video_page() {
  ui::Tk& tk = this->tk();
  auto& vars = variables();

  const std::string page = layout_.prompt_log_panel + ".video_page";
  tk.eval({"ttk::labelframe", page, "-text", "提示词模板与视频生成运行日志"});
  // Spanning rows 0 to 3 covers the tools, the one-click frame, the summary and the log card, all
  // of which share this parent. A widget created later lies above its older siblings, so the page
  // hides them where they overlap.
  tk.eval({"grid", page, "-row", 0, "-column", 0, "-rowspan", 4, "-sticky", "nsew", "-padx", 8, "-pady", 6});
  tk.eval({"grid", "columnconfigure", page, 1, "-weight", 1});
  tk.eval({"grid", "rowconfigure", page, 4, "-weight", 1});
  set_widget(names::VIDEO_PAGE, page);

  // Over every row of the image parameter panel.
  const std::string params = *widget(names::IMAGE_PARAMS_FRAME);
  const std::string left = params + ".video_left";
  tk.eval({"ttk::frame", left});
  // Ten rows are the nine parameter rows, 0 to 8, plus the stretching row 9 below them; two
  // columns take in captions and controls. A row added to the image panel needs a larger span
  // here.
  tk.eval({"grid", left, "-row", 0, "-column", 0, "-rowspan", 10, "-columnspan", 2, "-sticky", "nsew", "-padx", 8,
           "-pady", 6});
  tk.eval({"grid", "columnconfigure", left, 1, "-weight", 1});
  set_widget(names::VIDEO_LEFT_FRAME, left);
  // Places a caption and an existing control side by side, so the control must be created before
  // the call. The row number also names the label, which limits each row to one caption.
  auto row = [&](int r, const char* caption, const std::string& control, const char* sticky) {
    const std::string label = left + ".caption" + std::to_string(r);
    tk.eval({"ttk::label", label, "-text", caption});
    tk.eval({"grid", label, "-row", r, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", 9});
    tk.eval({"grid", control, "-row", r, "-column", 1, "-sticky", sticky, "-padx", 8, "-pady", 9});
  };
  // Creates and registers the box but leaves placing to row(), which is why the path is returned.
  auto choice = [&](const char* key, std::string_view var, ui::Obj choices, std::string_view name) {
    const std::string box = left + "." + key;
    tk.eval({"ttk::combobox", box, "-state", "readonly", "-textvariable", vars.tcl_name(var), "-values", choices});
    set_widget(name, box);
    return box;
  };
  const std::string model = choice("model", names::VIDEO_MODEL_VAR, values(*video_models()), names::VIDEO_MODEL_BOX);
  row(0, "模型", model, "ew");
  const std::string ratio = choice("ratio", names::VIDEO_RATIO_VAR, values(kVideoAspects), names::VIDEO_RATIO_BOX);
  row(1, "画幅", ratio, "ew");
  const std::string duration = left + ".duration";
  // Arrow steps run from 4 to 15 seconds. The field accepts typing too, so VIDEO_DURATION_VAR can
  // hold text outside that range.
  tk.eval({"ttk::spinbox", duration, "-from", 4, "-to", 15, "-width", 10, "-textvariable",
           vars.tcl_name(names::VIDEO_DURATION_VAR)});
  set_widget(names::VIDEO_DURATION_SPIN, duration);
  row(2, "时长（秒）", duration, "w");
  const std::string resolution =
      choice("resolution", names::VIDEO_RESOLUTION_VAR, values(kVideoResolutions), names::VIDEO_RESOLUTION_BOX);
  row(3, "清晰度", resolution, "ew");
  std::vector<std::string_view> languages;
  // Only the display half of each pair goes into the box, so VIDEO_LANGUAGE_VAR holds that text
  // and the English name has to be looked up from it. Binding by reference keeps the views
  // pointing into the table.
  for (const auto& [display, english] : VIDEO_LANGUAGES) languages.push_back(display);
  const std::string language =
      choice("language", names::VIDEO_LANGUAGE_VAR, values(languages), names::VIDEO_LANGUAGE_BOX);
  row(4, "视频语言", language, "ew");
  const std::string note = left + ".note";
  tk.eval({"ttk::label", note, "-text", "图床已内置 · 全部参考图转为JPG压缩后上传", "-foreground", UI_TEXT_MUTED});
  tk.eval({"grid", note, "-row", 5, "-column", 0, "-columnspan", 2, "-sticky", "w", "-padx", 8, "-pady", 7});
  // Hidden, its place kept for the video modes.
  tk.eval({"grid", "remove", left});

  // The video page's own rows.
  tk.eval({"ttk::label", page + ".template_label", "-text", "提示词模板"});
  tk.eval({"grid", page + ".template_label", "-row", 0, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", 9});
  const std::string template_box = page + ".template";
  // The box widens with the page; asking for 56 characters made the page
  // wider than a 1600-pixel window gives the settings, which then scrolled
  // sideways.
  tk.eval({"ttk::combobox", template_box, "-state", "readonly", "-width", 36, "-textvariable",
           vars.tcl_name(names::VIDEO_TEMPLATE_VAR), "-values", values(video_prompt_template_names())});
  tk.eval({"grid", template_box, "-row", 0, "-column", 1, "-sticky", "ew", "-padx", 8, "-pady", 9});
  set_widget(names::VIDEO_TEMPLATE_BOX, template_box);
  const std::string check = page + ".gpt";
  // With no -onvalue or -offvalue, the check box writes 1 or 0 to its variable.
  tk.eval({"ttk::checkbutton", check, "-text", "启用提示词模板", "-variable",
           vars.tcl_name(names::VIDEO_GPT_ENABLED_VAR)});
  tk.eval({"grid", check, "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "w", "-padx", 8, "-pady", 7});
  set_widget(names::VIDEO_GPT_CHECK, check);
  tk.eval({"ttk::separator", page + ".separator", "-orient", "horizontal"});
  tk.eval({"grid", page + ".separator", "-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-padx", 8,
           "-pady", 6});
  tk.eval({"ttk::label", page + ".log_label", "-text", "视频生成运行日志"});
  tk.eval({"grid", page + ".log_label", "-row", 3, "-column", 0, "-columnspan", 2, "-sticky", "w", "-padx", 8, "-pady",
           pad(4, 3)});
  const widgets::RoundedPanel& log_panel = make_panel(Panel::video_log, page, 285);
  // Row 4 is the one row of the page with weight, so the log card takes the height that the
  // template rows leave.
  tk.eval({"grid", log_panel.path(), "-row", 4, "-column", 0, "-columnspan", 3, "-sticky", "nsew", "-padx", 8, "-pady",
           pad(0, 8)});
  set_widget(names::VIDEO_LOG_PANEL, log_panel.path());
  const std::string inner = log_panel.inner();
  tk.eval({"grid", "columnconfigure", inner, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", inner, 0, "-weight", 1});
  // Read-only: the video run opens it only for its own lines.
  const std::string log = inner + ".log";
  // A disabled text widget ignores inserts from code as well, without an error. A writer must set
  // the state to normal, insert, and then disable it again, or its lines are lost.
  tk.eval({"text", log, "-height", 15, "-wrap", "word", "-state", "disabled", "-background", UI_FIELD, "-foreground",
           UI_TEXT, "-insertbackground", "#ffffff", "-selectbackground", "#145d91", "-selectforeground", "#ffffff",
           "-relief", "flat", "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", log, "-row", 0, "-column", 0, "-sticky", "nsew"});
  set_widget(names::VIDEO_LOG_TEXT, log);
  // As with the run log, the bar moves the text through yview, and the text reports its visible
  // part through the command set two lines further down.
  widgets::AutoScrollbar scroll(tk, inner, {"-orient", "vertical", "-command", ui::Obj::list({log, "yview"})});
  tk.eval({"grid", scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({log, "configure", "-yscrollcommand", scroll.set_command()});

  // Called after the video widgets are created and registered, so a lookup by name during this
  // first refresh can find them.
  app_.update_video_controls();
  // Unlike "grid forget", "grid remove" keeps the row, span and padding, so a plain "grid" on the
  // page brings it back over the same four rows.
  tk.eval({"grid", "remove", page});

  // Collects the four widgets that occupy rows 0 to 3 beneath the page, so they can be handled as
  // a group. The tool row has no registered name, so its path is rebuilt here and must match the
  // ".tools" used in build_prompt_tools. The other three are dereferenced lookups and must be
  // registered by now.
  image_right_widgets_ = {layout_.prompt_log_panel + ".tools", *widget(names::BUILTIN_FRAME),
                          *widget(names::PROMPT_SUMMARY_LABEL), *widget(names::LOG_PANEL)};
}

}  // namespace kestrune
