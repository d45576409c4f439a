// The "提示词与运行日志" panel beside the image parameters: the tool row,
// the one-click prompt frame, the prompt summary and the run log card.
#include <algorithm>
#include <array>

#include "core/app_identity.h"
#include "core/prompt_library.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace names = window_names;
using layout::pad;
using layout::values;

namespace {

// List order is dropdown order, and the chosen text itself is stored in PROMPT_SOURCE_MODE_VAR.
constexpr std::array<std::string_view, 3> kPromptSources = {PROMPT_SOURCE_ONE_CLICK, PROMPT_SOURCE_MANUAL,
                                                            PROMPT_SOURCE_REFERENCE_IMAGE};
constexpr std::array<std::string_view, 2> kGenerationModes = {STANDARD_PRODUCT_MODE, PRINT_PATTERN_MODE};
constexpr std::array<std::string_view, 2> kStyles = {AMAZON_STYLE, TAOBAO_STYLE};

}  // namespace

// Fills four rows of one grid column: tools in 0, the one-click frame in 1, the summary in 2 and
// the log card in 3. The panel path is kept in layout_.prompt_log_panel, because build_video_page
// creates its page inside this panel and covers the same four rows. That makes this method a step
// that must come before build_video_page.
void WindowPages::build_prompt_tools() {
  ui::Tk& tk = this->tk();
  auto& vars = variables();

  const std::string panel = layout_.mid + ".prompt_log";
  layout_.prompt_log_panel = panel;
  tk.eval({"ttk::labelframe", panel, "-text", "提示词与运行日志"});
  tk.eval({"grid", panel, "-row", 0, "-column", 1, "-sticky", "nsew", "-padx", pad(6, 0)});
  // The column never shrinks below 590 pixels, even when the window offers less; above that it
  // takes all spare width.
  tk.eval({"grid", "columnconfigure", panel, 0, "-weight", 1, "-minsize", 590});
  // Only the log row has weight, so extra height goes to the log and the three rows above keep
  // their natural height.
  tk.eval({"grid", "rowconfigure", panel, 3, "-weight", 1});

  // One command serves the source box and every one-click box made with bound set, so each of
  // those choices leads to the same refresh.
  const std::string prompt_source =
      handler("update_prompt_source_ui", [this](const auto&) { app_.update_prompt_source_ui(); });

  // Tool row.
  const std::string tools = panel + ".tools";
  tk.eval({"ttk::frame", tools});
  tk.eval({"grid", tools, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", 8, "-pady", 6});
  // The key is both the last part of the widget path and the handler name, so it must be unique in
  // both roles. Buttons are packed to the left, which makes the order of the calls the order on
  // screen.
  auto tool_button = [&](const char* key, const char* text, std::function<void()> fn, std::string_view name) {
    const std::string button = tools + "." + key;
    // fn is moved into the stored callback, since the parameter is gone once tool_button returns.
    // The wrapper exists to drop the argument list that handlers receive.
    tk.eval({"ttk::button", button, "-text", text, "-command",
             handler(key, [fn = std::move(fn)](const auto&) { fn(); })});
    tk.eval({"pack", button, "-side", "left", "-padx", pad(0, 8)});
    set_widget(name, button);
  };
  tool_button("view_products", "查看产品列表", [this] { app_.preview_groups(); }, names::VIEW_PRODUCTS_BTN);
  tool_button("preview_group", "预览一组图片", [this] { app_.open_group_preview(); }, names::PREVIEW_GROUP_BTN);
  tool_button("manual_prompt", "编辑10个图片提示", [this] { app_.edit_prompt_dialog(); }, names::MANUAL_PROMPT_BTN);
  tk.eval({"ttk::label", tools + ".source_label", "-text", "提示词来源"});
  tk.eval({"pack", tools + ".source_label", "-side", "left", "-padx", pad(8, 4)});
  const std::string source_box = tools + ".source";
  tk.eval({"ttk::combobox", source_box, "-state", "readonly", "-width", 18, "-textvariable",
           vars.tcl_name(names::PROMPT_SOURCE_MODE_VAR), "-values", values(kPromptSources)});
  tk.eval({"pack", source_box, "-side", "left"});
  tk.eval({"bind", source_box, "<<ComboboxSelected>>", layout::script(prompt_source)});
  set_widget(names::PROMPT_SOURCE_BOX, source_box);

  // One-click prompt frame: two label-control pairs per row.
  const std::string frame = panel + ".builtin";
  tk.eval({"ttk::labelframe", frame, "-text", "提示词一键出图"});
  tk.eval({"grid", frame, "-row", 1, "-column", 0, "-sticky", "ew", "-padx", 8, "-pady", pad(0, 6)});
  // Columns 1 and 3 hold the controls and share spare width equally, each at least 120 pixels
  // wide; columns 0 and 2 fit their captions.
  tk.eval({"grid", "columnconfigure", frame, 1, "-weight", 1, "-minsize", 120});
  tk.eval({"grid", "columnconfigure", frame, 3, "-weight", 1, "-minsize", 120});
  set_widget(names::BUILTIN_FRAME, frame);
  auto cell = [&](const std::string& path, int row, int column, const char* sticky) {
    tk.eval({"grid", path, "-row", row, "-column", column, "-sticky", sticky, "-padx", 6, "-pady", 4});
  };
  auto caption = [&](int row, int column, const char* text) {
    // Row and column are joined as digits, so row 1, column 2 gives ".caption12". This stays
    // unique while both are single digits.
    const std::string label = frame + ".caption" + std::to_string(row) + std::to_string(column);
    tk.eval({"ttk::label", label, "-text", text});
    cell(label, row, column, "w");
  };
  // Creates, places and registers one box. With bound set, a pick also runs the prompt source
  // refresh; the style box alone passes false, so a new style is only stored in its variable.
  auto choice = [&](int row, int column, const char* key, std::string_view var, ui::Obj choices, int width,
                    std::string_view name, bool bound) {
    const std::string box = frame + "." + key;
    tk.eval({"ttk::combobox", box, "-state", "readonly", "-width", width, "-textvariable", vars.tcl_name(var),
             "-values", choices});
    cell(box, row, column, "w");
    if (bound) tk.eval({"bind", box, "<<ComboboxSelected>>", layout::script(prompt_source)});
    set_widget(name, box);
  };

  caption(0, 0, "生成模式");
  choice(0, 1, "generation_mode", names::BUILTIN_GENERATION_MODE_VAR, values(kGenerationModes), 14,
         names::BUILTIN_GENERATION_MODE_BOX, true);
  caption(0, 2, "提示词模式");
  std::vector<std::string_view> kinds;
  // The table's display half fills the list, so BUILTIN_PROMPT_KIND_VAR holds display text and a
  // reader must map it back to the key. Binding by reference matters: the views in kinds point
  // into the table's entries, not into copies that end with each pass.
  for (const auto& [display, key] : BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY) kinds.push_back(display);
  choice(0, 3, "prompt_kind", names::BUILTIN_PROMPT_KIND_VAR, values(kinds), 18, names::BUILTIN_PROMPT_KIND_BOX,
         true);
  caption(1, 0, "风格");
  choice(1, 1, "style", names::BUILTIN_STYLE_VAR, values(kStyles), 14, names::BUILTIN_STYLE_BOX, false);
  caption(1, 2, "框架");
  choice(1, 3, "framework", names::BUILTIN_FRAMEWORK_VAR, values(FRAMEWORK_OPTIONS), 14, names::BUILTIN_FRAMEWORK_BOX,
         true);

  caption(2, 0, "多条提示词数量");
  const std::string count = frame + ".prompt_count";
  // The arrows stop at 1 and 10, but the field can also be typed into, so the variable may hold
  // other text.
  tk.eval({"ttk::spinbox", count, "-from", 1, "-to", 10, "-width", 10, "-textvariable",
           vars.tcl_name(names::BUILTIN_PROMPT_COUNT_VAR)});
  cell(count, 2, 1, "w");
  set_widget(names::BUILTIN_PROMPT_COUNT_SPIN, count);
  caption(2, 2, "产品名字");
  const std::string product_name = frame + ".product_name";
  tk.eval({"ttk::entry", product_name, "-textvariable", vars.tcl_name(names::BUILTIN_PRODUCT_NAME_VAR)});
  tk.eval({product_name, "configure", "-width", 14});
  cell(product_name, 2, 3, "w");
  set_widget(names::BUILTIN_PRODUCT_NAME_ENTRY, product_name);

  caption(3, 0, "产品实物尺寸");
  const std::string size = frame + ".product_size";
  // The three dimensions and their unit labels share one cell of the outer grid through this
  // frame, with a column count of its own.
  tk.eval({"ttk::frame", size});
  cell(size, 3, 1, "ew");
  // Even columns hold the entries and grow together; the odd ones hold the unit labels and stay
  // fixed.
  for (int c : {0, 2, 4}) tk.eval({"grid", "columnconfigure", size, c, "-weight", 1});
  auto dimension = [&](int column, const char* key, std::string_view var, std::string_view name) {
    const std::string entry = size + "." + key;
    tk.eval({"ttk::entry", entry, "-width", 5, "-textvariable", vars.tcl_name(var)});
    tk.eval({"grid", entry, "-row", 0, "-column", column, "-sticky", "ew"});
    set_widget(name, entry);
  };
  // padx is a Tcl value so that it can be one number or a pair: 3 pads both sides, while pad(3, 0)
  // leaves no space after the last label.
  auto unit = [&](int column, const char* key, const char* text, ui::Obj padx) {
    const std::string label = size + "." + key;
    tk.eval({"ttk::label", label, "-text", text});
    tk.eval({"grid", label, "-row", 0, "-column", column, "-padx", padx});
  };
  // Entry and label alternate from here: length in columns 0 and 1, width in 2 and 3, height in 4
  // and 5. The three entries are stored as separate variables.
  dimension(0, "length", names::BUILTIN_PRODUCT_LENGTH_VAR, names::BUILTIN_PRODUCT_LENGTH_ENTRY);
  unit(1, "length_unit", "长 ×", 3);
  dimension(2, "width", names::BUILTIN_PRODUCT_WIDTH_VAR, names::BUILTIN_PRODUCT_WIDTH_ENTRY);
  unit(3, "width_unit", "宽 ×", 3);
  dimension(4, "height", names::BUILTIN_PRODUCT_HEIGHT_VAR, names::BUILTIN_PRODUCT_HEIGHT_ENTRY);
  unit(5, "height_unit", "高 (cm)", pad(3, 0));
  caption(3, 2, "语言");
  choice(3, 3, "language", names::OUTPUT_LANGUAGE_VAR, values(OUTPUT_LANGUAGE_OPTIONS), 14, names::OUTPUT_LANGUAGE_BOX,
         true);

  // Prompt summary.
  const std::string summary = panel + ".summary";
  // The width of 55 characters is only what the label asks for; sticky "ew" then stretches it to
  // the column, and the binding below fits the wrapping to the real width.
  tk.eval({"ttk::label", summary, "-textvariable", vars.tcl_name(names::PROMPT_SUMMARY_VAR), "-foreground",
           UI_TEXT_MUTED, "-width", 55, "-anchor", "w"});
  tk.eval({"grid", summary, "-row", 2, "-column", 0, "-sticky", "ew", "-padx", 8, "-pady", pad(0, 6)});
  set_widget(names::PROMPT_SUMMARY_LABEL, summary);
  // A long summary wraps within the column instead of running past it.
  const std::string wrap = widgets::widget_command(tk, summary, "prompt_summary_wrap",
                                                   [&tk, summary](const std::vector<std::string>& a) {
                                                     // The one argument is the label's new width in
                                                     // pixels, sent as text. Tk takes a wrap length of 0
                                                     // as no wrapping at all, so a width of 0 is raised
                                                     // to 1. The path is captured by value because the
                                                     // local string ends with this method, while the
                                                     // callback runs later.
                                                     if (a.size() == 1)
                                                       tk.eval({summary, "configure", "-wraplength",
                                                                std::max(1, std::stoi(a[0]))});
                                                     return std::string();
                                                   });
  // Tk replaces %w before it runs the script, so a label resized to 480 pixels calls the wrap
  // command with 480.
  tk.eval({"bind", summary, "<Configure>", ui::Obj::list({wrap, "%w"})});

  // Run log card: the log only grows; the user may type into it and copy.
  const widgets::RoundedPanel& log_panel = make_panel(Panel::log, panel, 150);
  tk.eval({"grid", log_panel.path(), "-row", 3, "-column", 0, "-columnspan", 2, "-sticky", "nsew", "-padx", 8, "-pady",
           pad(0, 8)});
  set_widget(names::LOG_PANEL, log_panel.path());
  // The card has two paths: path() is what gets placed in the panel, and inner() is the parent for
  // the contents. Cell 0,0 inside it takes all spare room, so the text fills the card.
  const std::string inner = log_panel.inner();
  tk.eval({"grid", "columnconfigure", inner, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", inner, 0, "-weight", 1});
  const std::string log = inner + ".log";
  // No -state is given, so the text stays editable. The height of 7 lines is a request that the
  // sticky grid cell can exceed.
  tk.eval({"text", log, "-wrap", "word", "-height", 7, "-background", UI_FIELD, "-foreground", UI_TEXT,
           "-insertbackground", "#ffffff", "-selectbackground", "#145d91", "-selectforeground", "#ffffff", "-relief",
           "flat", "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", log, "-row", 0, "-column", 0, "-sticky", "nsew"});
  set_widget(names::LOG_TEXT, log);
  // Scrollbar and text are tied in both directions. This -command moves the text when the bar is
  // dragged, and -yscrollcommand reports the visible part back to the bar. The second half has to
  // wait until the scrollbar exists, as set_command() comes from it.
  widgets::AutoScrollbar scroll(tk, inner, {"-orient", "vertical", "-command", ui::Obj::list({log, "yview"})});
  tk.eval({"grid", scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({log, "configure", "-yscrollcommand", scroll.set_command()});
}

}  // namespace kestrune
