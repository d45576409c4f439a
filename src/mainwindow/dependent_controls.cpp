// The handlers that keep dependent controls consistent: image size, GIF
// output, background, prompt source, prompt summary and the video options;
// and the guarded state change every one of them uses.
#include <array>
#include <memory>

#include "core/image_tables.h"
#include "core/text.h"
#include "mainwindow/layout_support.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"

namespace kestrune {

namespace names = window_names;

namespace {

// Only this family writes GIF output.
constexpr std::string_view kGifFamily = "gpt image2.6";
constexpr const char* kGifUnsupportedColour = "#9099a3";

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

void ProductImageApp::set_widget_state(const std::optional<std::string>& widget, std::string_view state) {
  if (!widget || widget->empty()) return;
  try {
    tk().eval({*widget, "configure", "-state", state});
  } catch (...) {
    // A widget without that state, or one already gone, keeps what it has.
  }
}

void ProductImageApp::update_linked_image_size() {
  // The pixel size of the chosen ratio and level comes with the settings
  // model.
}

void ProductImageApp::configure_gif_output() {
  // The GIF output rules of the format box come with the settings model.
}

void ProductImageApp::update_image_background_controls() {
  // The background and format rules come with the settings model.
}

void ProductImageApp::update_prompt_source_ui() {
  // The controls of each prompt source come with the settings model.
}

void ProductImageApp::update_prompt_summary() {
  // The "当前使用：" summary comes with the settings model.
}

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
    const bool supported = v.get(names::IMAGE_MODEL_FAMILY_VAR) == kGifFamily;
    if (format_box && this->tk().eval({"winfo", "exists", *format_box}) == "1") {
      this->tk().eval({*format_box, "configure", "-values",
                 supported ? layout::values(IMAGE_FORMAT_OPTIONS) : layout::values(IMAGE_STILL_FORMAT_OPTIONS)});
    }
    if (!supported && text::lower(v.get(format)) == "gif") v.set(format, "png");
    const bool enabled = supported && text::lower(v.get(format)) == "gif";
    for (size_t k = 0; k < pairs.size(); ++k) {
      if (this->tk().eval({"winfo", "exists", pairs[k].spin}) != "1") continue;
      set_widget_state(pairs[k].spin, enabled ? "normal" : "disabled");
      std::string caption = kGifOptions[k].caption;
      if (!supported) caption += " · 仅2.6";
      this->tk().eval({pairs[k].label, "configure", "-foreground", enabled ? "" : kGifUnsupportedColour, "-text", caption});
    }
  };
  // Both traces end with `parent`.
  auto traces = std::make_shared<std::vector<ui::VariableStore::TraceId>>();
  traces->push_back(vars.trace(format_var, [update](const std::string&) { update(); }));
  traces->push_back(vars.trace(names::IMAGE_MODEL_FAMILY_VAR, [update](const std::string&) { update(); }));
  const std::string cleanup = handler("gif_controls_cleanup", [this, traces](const auto&) {
    for (auto id : *traces) variables().untrace(id);
    traces->clear();
  });
  tk.eval({"bind", parent, "<Destroy>", "+" + layout::script(cleanup)});
  update();
  return pairs;
}

}  // namespace kestrune
