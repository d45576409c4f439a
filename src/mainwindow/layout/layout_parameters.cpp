// The image parameter panel "生成参数" with its model row, and the run
// variables of an image run (also those whose controls live elsewhere or
// only on the workspace's task page).
#include <array>

#include "core/app_identity.h"
#include "core/image_tables.h"
#include "core/module_records.h"
#include "core/product_discovery.h"
#include "core/prompt_library.h"
#include "core/task_plan.h"
#include "generation/client/image_client_family.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"

namespace kestrune {

namespace names = window_names;
using layout::pad;
using layout::values;

namespace {

// The dropdown shows these strings in this order, and the readonly box writes the picked string
// itself into GROUP_MODE_VAR. The text on screen is therefore also the value that readers of the
// variable must compare with.
constexpr std::array<std::string_view, 4> kGroupModes = {GROUP_MODE_AUTO, GROUP_MODE_PER_IMAGE,
                                                         GROUP_MODE_PER_SUBFOLDER, GROUP_MODE_RECURSIVE};
constexpr std::array<std::string_view, 2> kPromptModes = {PROMPT_MODE_ALL_PROMPTS, PROMPT_MODE_SEQUENTIAL};
// The keys double as the visible choices, with no table between display text and stored value, so
// rewording one also changes what REF_MODE_VAR can hold.
constexpr std::array<std::string_view, 2> kReferenceModes = {SINGLE_REFERENCE_KEY, MULTI_REFERENCE_KEY};

}  // namespace

// Issues Tcl commands in parent-before-child order, because Tk refuses a widget whose parent path
// does not exist yet; layout_.mid must already name a container. Values travel through the Tcl
// variables, and other code reaches the widgets by the names given to set_widget. build_video_page
// later looks up IMAGE_PARAMS_FRAME and lays its own frame over these rows, so this method has to
// run first.
void WindowPages::build_image_parameters() {
  ui::Tk& tk = this->tk();
  auto& vars = variables();

  // The panel's title is its model row.
  const std::string panel = layout_.mid + ".params";
  tk.eval({"ttk::labelframe", panel, "-text", "生成参数"});
  const std::string title = panel + ".model_row";
  tk.eval({"ttk::frame", title});
  tk.eval({"ttk::label", title + ".label", "-text", "模型选择："});
  tk.eval({"pack", title + ".label", "-side", "left", "-padx", 4});
  tk.eval({"ttk::combobox", title + ".family", "-state", "readonly", "-width", 17, "-textvariable",
           vars.tcl_name(names::IMAGE_MODEL_FAMILY_VAR), "-values", values(client_model_families())});
  tk.eval({"pack", title + ".family", "-side", "left", "-padx", 6});
  // A label widget takes the place of the -text title, so the caption given at creation no longer
  // shows. The row must exist before this line names it.
  tk.eval({panel, "configure", "-labelwidget", title});
  tk.eval({"grid", panel, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(0, 6)});
  // Only the control column takes spare width; the caption column stays as wide as its longest
  // caption.
  tk.eval({"grid", "columnconfigure", panel, 1, "-weight", 1});
  set_widget(names::IMAGE_PARAMS_FRAME, panel);

  // One row: its caption in column 0.
  auto caption = [&](int row, const char* text) {
    // The row number makes the path unique: row 3 gives ".caption3" under the panel. A second
    // caption for the same row would fail, since Tk rejects a path already in use.
    const std::string label = panel + ".caption" + std::to_string(row);
    tk.eval({"ttk::label", label, "-text", text});
    tk.eval({"grid", label, "-row", row, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", 6});
  };
  // Creates the box but does not show it; it stays invisible until the caller grids it, through
  // place or directly inside a nested row.
  auto choice_box = [&](const std::string& path, std::string_view var, ui::Obj choices) {
    tk.eval({"ttk::combobox", path, "-state", "readonly", "-textvariable", vars.tcl_name(var), "-values", choices});
  };
  auto place = [&](const std::string& path, int row, const char* sticky) {
    tk.eval({"grid", path, "-row", row, "-column", 1, "-sticky", sticky, "-padx", 8, "-pady", 6});
  };
  // Tk raises this event when the user picks an entry, not when code sets the variable. Code that
  // changes the variable has to run the matching update itself. The bind also replaces an earlier
  // script for the same event on that box.
  auto on_select = [&](const std::string& box, const std::string& command) {
    tk.eval({"bind", box, "<<ComboboxSelected>>", layout::script(command)});
  };
  // The ratio and level boxes share this one command, as either choice can change the resulting
  // size. The callback drops its arguments and captures this, so the object must outlive the
  // registered command.
  const std::string linked_size =
      handler("update_linked_image_size", [this](const auto&) { app_.update_linked_image_size(); });
  // build_prompt_tools registers the same handler name with the same call. Keep the two bodies
  // alike, so that it does not matter which registration a box reaches.
  const std::string prompt_source =
      handler("update_prompt_source_ui", [this](const auto&) { app_.update_prompt_source_ui(); });

  caption(0, "产品分组方式");
  const std::string group_mode = panel + ".group_mode";
  choice_box(group_mode, names::GROUP_MODE_VAR, values(kGroupModes));
  place(group_mode, 0, "ew");
  set_widget(names::GROUP_MODE_BOX, group_mode);

  caption(1, "提示词分配模式");
  const std::string prompt_mode = panel + ".prompt_mode";
  choice_box(prompt_mode, names::PROMPT_MODE_VAR, values(kPromptModes));
  place(prompt_mode, 1, "ew");
  set_widget(names::PROMPT_MODE_BOX, prompt_mode);

  caption(2, "图片尺寸");
  const std::string ratio = panel + ".ratio";
  choice_box(ratio, names::IMAGE_RATIO_VAR, values(IMAGE_RATIO_OPTIONS));
  place(ratio, 2, "ew");
  on_select(ratio, linked_size);
  set_widget(names::IMAGE_RATIO_BOX, ratio);

  caption(3, "分辨率级别");
  const std::string level_row = panel + ".level_row";
  // A nested frame lets the level box and the pixel size share row 3 while the panel itself keeps
  // just two columns.
  tk.eval({"ttk::frame", level_row});
  tk.eval({"grid", "columnconfigure", level_row, 0, "-weight", 1});
  place(level_row, 3, "ew");
  const std::string level = level_row + ".level";
  choice_box(level, names::IMAGE_SIZE_LEVEL_VAR, values(IMAGE_SIZE_LEVELS));
  // choice_box sets no width, so the ttk default of 20 characters would apply; 8 leaves room for
  // the size label beside it.
  tk.eval({level, "configure", "-width", 8});
  tk.eval({"grid", level, "-row", 0, "-column", 0, "-sticky", "ew"});
  on_select(level, linked_size);
  set_widget(names::IMAGE_SIZE_LEVEL_BOX, level);
  const std::string pixel_size = level_row + ".pixels";
  // The label follows SIZE_VAR by itself, so a new size needs only a write to the variable.
  tk.eval({"ttk::label", pixel_size, "-textvariable", vars.tcl_name(names::SIZE_VAR), "-foreground", UI_TEXT_MUTED});
  tk.eval({"grid", pixel_size, "-row", 0, "-column", 1, "-padx", pad(8, 0)});
  set_widget(names::IMAGE_PIXEL_SIZE_LABEL, pixel_size);

  caption(4, "质量");
  const std::string quality = panel + ".quality";
  // No select handler and no registered name here: the choice is passed on through QUALITY_VAR
  // alone.
  choice_box(quality, names::QUALITY_VAR, values(IMAGE_QUALITY_OPTIONS));
  place(quality, 4, "ew");

  caption(5, "格式 / 背景");
  const std::string format_row = panel + ".format_row";
  tk.eval({"ttk::frame", format_row});
  // Equal weights split spare width between the two columns, which the GIF labels and spin boxes
  // further down also use.
  tk.eval({"grid", "columnconfigure", format_row, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", format_row, 1, "-weight", 1});
  place(format_row, 5, "ew");
  const std::string format = format_row + ".format";
  choice_box(format, names::FORMAT_VAR, values(IMAGE_FORMAT_OPTIONS));
  tk.eval({format, "configure", "-width", 8});
  tk.eval({"grid", format, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", pad(0, 4)});
  on_select(format, handler("configure_gif_output", [this](const auto&) { app_.configure_gif_output(); }));
  set_widget(names::IMAGE_FORMAT_BOX, format);
  const std::string background = format_row + ".background";
  choice_box(background, names::IMAGE_BACKGROUND_VAR, values(IMAGE_BACKGROUND_OPTIONS));
  tk.eval({background, "configure", "-width", 10});
  // Four pixels here and four after the format box make an 8-pixel gap, while the outer edges stay
  // flush with the other controls.
  tk.eval({"grid", background, "-row", 0, "-column", 1, "-sticky", "ew", "-padx", pad(4, 0)});
  set_widget(names::IMAGE_BACKGROUND_BOX, background);
  // Its first refresh already narrows the format box to the model family.
  auto gif = app_.build_gif_parameter_controls(format_row, names::FORMAT_VAR, format);
  // Row 0 of format_row holds the two boxes, so the controls start one lower: k = 0 goes to row 1,
  // k = 1 to row 2. The paths in gif name widgets that already exist and need only be placed.
  for (size_t k = 0; k < gif.size(); ++k) {
    const int row = static_cast<int>(k) + 1;
    tk.eval({"grid", gif[k].label, "-row", row, "-column", 0, "-sticky", "w", "-pady", 3});
    tk.eval({"grid", gif[k].spin, "-row", row, "-column", 1, "-sticky", "ew", "-pady", 3});
  }

  caption(6, "参考图模式");
  const std::string ref_mode = panel + ".ref_mode";
  choice_box(ref_mode, names::REF_MODE_VAR, values(kReferenceModes));
  place(ref_mode, 6, "ew");
  // The reference mode runs the same refresh as the prompt source box in the neighbouring panel,
  // so a change here can be reflected there.
  on_select(ref_mode, prompt_source);
  set_widget(names::REF_MODE_BOX, ref_mode);

  caption(7, "每组最多参考图");
  const std::string max_refs = panel + ".max_refs";
  // The limits 1 and 9 bound the arrow steps. Typed text reaches MAX_REFS_VAR as entered, so a
  // reader has to expect an empty or larger value.
  tk.eval({"ttk::spinbox", max_refs, "-from", 1, "-to", 9, "-width", 12, "-textvariable",
           vars.tcl_name(names::MAX_REFS_VAR)});
  place(max_refs, 7, "w");
  set_widget(names::MAX_REFS_SPIN, max_refs);

  caption(8, "并发任务数");
  const std::string concurrency = panel + ".concurrency";
  tk.eval({"ttk::spinbox", concurrency, "-from", 1, "-to", 20, "-width", 12, "-textvariable",
           vars.tcl_name(names::CONCURRENCY_VAR)});
  // With "w" the spin box keeps its 12-character width; "ew" would stretch it across the column as
  // the combo boxes are.
  place(concurrency, 8, "w");
  set_widget(names::CONCURRENCY_SPIN, concurrency);

  // The nine rows stay at the top.
  tk.eval({"grid", "rowconfigure", panel, 9, "-weight", 1});
}

}  // namespace kestrune
