// The handlers that keep dependent controls consistent: image size, GIF
// output, background, prompt source, prompt summary and the video options;
// and the guarded state change every one of them uses.
#include <array>
#include <memory>

#include "core/image_tables.h"
#include "core/module_records.h"
#include "mainwindow/settings/dependent_rules.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_names.h"

namespace kestrune {

namespace names = window_names;

namespace {

// What every choice of GIF sets the background to.
constexpr std::string_view kOpaqueBackground = IMAGE_BACKGROUND_OPTIONS[1];
// The opaque choice is picked by its index in the options table, so this stops the build if the
// table is reordered and the index lands on another entry.
static_assert(kOpaqueBackground == "正常");

// One row per spin box; `from` and `to` become the box's limits. The row's index also numbers the
// widget paths and pairs each row with its built controls, so building and updating have to walk
// the table in the same order.
struct GifOption {
  const char* caption;
  std::string_view var;
  int from;
  int to;
};
constexpr std::array<GifOption, 2> kGifOptions = {{
    {"GIF帧数（2–16）", names::GIF_FRAME_COUNT_VAR, 2, 16},
    {"每帧时长ms（20–2000）", names::GIF_FRAME_DURATION_VAR, 20, 2000},
}};

}  // namespace

// Takes an optional path so that callers can hand over a lookup's result unchecked: an absent or
// empty path is skipped, and a Tcl error from the widget is swallowed. One missing control
// therefore does not stop the rest of a handler from running.
void ProductImageApp::set_widget_state(const std::optional<std::string>& widget, std::string_view state) {
  if (!widget || widget->empty()) return;
  try {
    tk().eval({*widget, "configure", "-state", state});
  } catch (...) {
    // A widget without that state, or one already gone, keeps what it has.
  }
}

// The size variable is derived, so it is rewritten from the ratio and the level and has to be
// refreshed after either of them changes. With the automatic ratio it receives a caption instead
// of pixel numbers.
void ProductImageApp::update_linked_image_size() {
  auto& vars = variables();
  vars.set(names::SIZE_VAR, linked_image_size(vars.get(names::IMAGE_RATIO_VAR), vars.get(names::IMAGE_SIZE_LEVEL_VAR)));
}

void ProductImageApp::configure_gif_output() { configure_gif_output(names::FORMAT_VAR, names::IMAGE_BACKGROUND_VAR); }

// An empty variable name stands for the main window's own variable, so a page with its own format
// and background passes their names. The model family is shared by all callers. A refusal changes
// the format and logs but leaves the background alone; an acceptance changes the background alone.
void ProductImageApp::configure_gif_output(std::string_view format_variable, std::string_view background_variable) {
  auto& vars = variables();
  const std::string_view format = format_variable.empty() ? names::FORMAT_VAR : format_variable;
  switch (gif_gate(vars.get(format), vars.get(names::IMAGE_MODEL_FAMILY_VAR))) {
    case GifGate::not_gif:
      return;
    case GifGate::refused:
      vars.set(format, "png");
      log(GIF_REFUSED_LOG);
      return;
    case GifGate::accepted:
      // Every choice of GIF starts from an opaque background.
      vars.set(background_variable.empty() ? names::IMAGE_BACKGROUND_VAR : background_variable,
               kOpaqueBackground);
      return;
  }
}

// Both variables have to exist before either is read, so a call made before they are created does
// nothing.
void ProductImageApp::update_image_background_controls() {
  auto& vars = variables();
  if (!vars.exists(names::IMAGE_BACKGROUND_VAR) || !vars.exists(names::FORMAT_VAR)) return;
  // For example, a transparent background with "jpg" writes "png" and disables both boxes. Going
  // back to an opaque one then makes the boxes read-only again, with "png" still chosen.
  const BackgroundFormatLock lock =
      background_format_lock(vars.get(names::IMAGE_BACKGROUND_VAR), vars.get(names::FORMAT_VAR));
  // Leaving the transparent background keeps the format it forced.
  if (lock.format) vars.set(names::FORMAT_VAR, *lock.format);
  set_widget_state(built_widget(names::IMAGE_FORMAT_BOX), lock.format_boxes);
  set_widget_state(widget(names::TASK_FORMAT_BOX), lock.format_boxes);
}

// Applies the decision of prompt_source_states to the widgets and variables, and ends by
// rebuilding the summary line, which reads some of the same variables. Controls that are not built
// are passed over by set_widget_state.
void ProductImageApp::update_prompt_source_ui() {
  auto& vars = variables();
  const PromptSourceStates st =
      prompt_source_states(vars.get(names::PROMPT_SOURCE_MODE_VAR), vars.get(names::BUILTIN_PROMPT_KIND_VAR),
                           vars.get(names::REF_MODE_VAR), vars.get(names::WORK_MODE_VAR));
  auto state = [this](std::string_view name, std::string_view s) { set_widget_state(built_widget(name), s); };
  state(names::MANUAL_PROMPT_BTN, st.manual_button);
  for (auto box : {names::BUILTIN_GENERATION_MODE_BOX, names::BUILTIN_STYLE_BOX, names::BUILTIN_FRAMEWORK_BOX,
                   names::BUILTIN_PROMPT_KIND_BOX})
    state(box, st.one_click_boxes);
  state(names::BUILTIN_PRODUCT_NAME_ENTRY, st.product_name);
  state(names::BUILTIN_PROMPT_COUNT_SPIN, st.prompt_count);
  for (auto entry : {names::BUILTIN_PRODUCT_LENGTH_ENTRY, names::BUILTIN_PRODUCT_WIDTH_ENTRY,
                     names::BUILTIN_PRODUCT_HEIGHT_ENTRY})
    state(entry, st.product_size);
  state(names::OUTPUT_LANGUAGE_BOX, st.output_language);
  if (st.prompt_mode) vars.set(names::PROMPT_MODE_VAR, *st.prompt_mode);
  state(names::PROMPT_MODE_BOX, st.prompt_mode_box);
  if (st.max_refs) vars.set(names::MAX_REFS_VAR, std::to_string(*st.max_refs));
  state(names::MAX_REFS_SPIN, st.max_refs_spin);
  state(names::REFERENCE_DIR_ENTRY, st.reference_row);
  state(names::REFERENCE_DIR_BTN, st.reference_row);

  // Outside the image-to-image work mode the rule says `untouched`, and then the box keeps its
  // state and its colours.
  if (st.prompt_box != PromptBoxAccess::untouched) {
    if (!editor_page_built()) pages_->hold_field_colours(false);
    const ColourPalette palette = chrome().theme_palette();
    if (auto box = built_widget(names::TEXT_PROMPT_TEXT)) {
      const bool editable = st.prompt_box == PromptBoxAccess::editable;
      // A Tk text widget knows just the normal and disabled states, so read-only is expressed as
      // disabled plus the button colour as background. A disabled text also ignores inserts made
      // by the program, so code that fills it has to enable it first.
      tk().eval({*box, "configure", "-state", editable ? STATE_NORMAL : STATE_DISABLED, "-background",
                 editable ? palette.field : palette.button, "-foreground", palette.text, "-insertbackground",
                 insert_cursor_colour(chrome().ui_theme())});
    }
  }
  if (st.prompt_caption) vars.set(names::MAIN_PROMPT_LABEL_VAR, *st.prompt_caption);
  if (st.text_count_spin) state(names::TEXT_PROMPT_COUNT_SPIN, *st.text_count_spin);
  update_prompt_summary();
}

// Gathers the raw texts and leaves trimming and defaults to prompt_summary. A prompt count that is
// not a number can make that call throw, and the summary variable then keeps its former text.
void ProductImageApp::update_prompt_summary() {
  auto& vars = variables();
  PromptSummaryInputs in;
  if (vars.exists(names::PROMPT_SOURCE_MODE_VAR)) in.source = vars.get(names::PROMPT_SOURCE_MODE_VAR);
  in.prompt_text = pages_->prompt_box_text();
  in.reference_dir = vars.get(names::REFERENCE_DIR_VAR);
  in.generation_mode = vars.get(names::BUILTIN_GENERATION_MODE_VAR);
  in.style = vars.get(names::BUILTIN_STYLE_VAR);
  in.prompt_kind = vars.get(names::BUILTIN_PROMPT_KIND_VAR);
  in.output_language = vars.get(names::OUTPUT_LANGUAGE_VAR);
  in.reference_mode = vars.get(names::REF_MODE_VAR);
  in.framework = vars.get(names::BUILTIN_FRAMEWORK_VAR);
  in.prompt_count = vars.get(names::BUILTIN_PROMPT_COUNT_VAR);
  in.prompt_values = settings_->prompt_values();
  vars.set(names::PROMPT_SUMMARY_VAR, prompt_summary(in));
}

// Builds a label and a spin box per GIF option under `parent`, hooks them to the format and the
// model family, and returns their paths. Placing them is left to the caller. The hooks last until
// `parent` is destroyed, and an absent `format_box` merely skips the update of its choices.
std::vector<ProductImageApp::GifControl> ProductImageApp::build_gif_parameter_controls(
    const std::string& parent, std::string_view format_var, const std::optional<std::string>& format_box) {
  ui::Tk& tk = this->tk();
  auto& vars = variables();
  std::vector<GifControl> pairs;
  for (size_t k = 0; k < kGifOptions.size(); ++k) {
    const GifOption& option = kGifOptions[k];
    GifControl c{parent + ".gif_label" + std::to_string(k), parent + ".gif_spin" + std::to_string(k)};
    tk.eval({"ttk::label", c.label, "-text", option.caption});
    tk.eval({"ttk::spinbox", c.spin, "-from", option.from, "-to", option.to, "-width", 9, "-textvariable",
             vars.tcl_name(option.var), "-state", "disabled"});
    pairs.push_back(std::move(c));
  }

  // The GIF options are usable only for the GIF family with "gif" chosen;
  // another family loses "gif" from the format box and from the format.
  auto update = [this, pairs, format = std::string(format_var), format_box] {
    auto& v = variables();
    ui::Tk& t = this->tk();
    const GifOptionsState st = gif_options_state(v.get(names::IMAGE_MODEL_FAMILY_VAR), v.get(format));
    // The format box may lie outside `parent` and be destroyed on its own, so it is checked
    // separately at each update.
    if (format_box && t.eval({"winfo", "exists", *format_box}) == "1")
      t.eval({*format_box, "configure", "-values", layout::values(st.formats)});
    // This write can set off the format trace and so run the update again. The nested pass finds
    // "png", for which no replacement is given, so it goes no deeper.
    if (st.format) v.set(format, *st.format);
    for (size_t k = 0; k < pairs.size(); ++k) {
      if (t.eval({"winfo", "exists", pairs[k].spin}) != "1") continue;
      set_widget_state(pairs[k].spin, st.enabled ? STATE_NORMAL : STATE_DISABLED);
      // The caption is rebuilt from the table on each pass; appending to the label's present text
      // would pile up one suffix after another.
      std::string caption = kGifOptions[k].caption;
      if (!st.supported) caption += GIF_ONLY_SUFFIX;
      // An empty foreground hands the ttk label back to its style's colour, so the enabled look
      // follows the theme.
      t.eval({pairs[k].label, "configure", "-foreground", st.enabled ? std::string_view() : GIF_DISABLED_COLOUR,
              "-text", caption});
    }
  };
  // Writes after the controls are gone change nothing.
  auto changed = [this, parent, update](const std::string&) {
    if (this->tk().eval({"winfo", "exists", parent}) == "1") update();
  };
  // Exactly these two traces end with `parent` itself: a <Destroy> binding
  // of a toplevel also fires for each of its children.
  auto traces = std::make_shared<std::vector<ui::VariableStore::TraceId>>();
  traces->push_back(vars.trace(format_var, changed));
  traces->push_back(vars.trace(names::IMAGE_MODEL_FAMILY_VAR, changed));
  // The handler has to delete its own Tcl command, whose name is known once handler() has
  // returned. The shared string is captured empty and filled by this assignment, before the event
  // can fire.
  auto command = std::make_shared<std::string>();
  *command = handler("gif_controls_cleanup", [this, parent, traces, command](const std::vector<std::string>& args) {
    if (args.empty() || args[0] != parent) return;
    for (auto id : *traces) variables().untrace(id);
    traces->clear();
    // Not while it runs: the command goes once the event is handled.
    this->tk().eval({"after", "idle", ui::Obj::list({"rename", *command, ""})});
  });
  // The leading "+" adds this script to the bindings `parent` already has instead of replacing
  // them, and %W passes the path of the widget being destroyed.
  tk.eval({"bind", parent, "<Destroy>", "+" + layout::script(*command, {"%W"})});
  // The spin boxes were created disabled; this first pass gives them the state that fits the
  // present family and format, since the traces report later writes alone.
  update();
  return pairs;
}

}  // namespace kestrune
