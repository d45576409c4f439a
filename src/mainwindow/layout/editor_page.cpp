// The editor page of the main window: its variables, made with the window,
// and its widgets, made when the page is first shown or asked for. A page
// made late shows what one made with the window would show now: the
// variables as they stand, the prompt text and log lines kept meanwhile, the
// states of the settings and work mode, and the current look.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/app_identity.h"
#include "core/builtin_service.h"
#include "core/image_tables.h"
#include "core/module_records.h"
#include "core/product_discovery.h"
#include "core/prompt_library.h"
#include "core/task_plan.h"
#include "generation/client/image_client_family.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/settings/dependent_rules.h"
#include "mainwindow/settings/settings_mapping.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace names = window_names;

namespace {

// Every widget the editor page registers: asking for one of them builds the page.
constexpr std::array kEditorWidgets = {
    names::BUILTIN_FRAME,
    names::BUILTIN_FRAMEWORK_BOX,
    names::BUILTIN_GENERATION_MODE_BOX,
    names::BUILTIN_PRODUCT_HEIGHT_ENTRY,
    names::BUILTIN_PRODUCT_LENGTH_ENTRY,
    names::BUILTIN_PRODUCT_NAME_ENTRY,
    names::BUILTIN_PRODUCT_WIDTH_ENTRY,
    names::BUILTIN_PROMPT_COUNT_SPIN,
    names::BUILTIN_PROMPT_KIND_BOX,
    names::BUILTIN_STYLE_BOX,
    names::COLLECTOR_QUICK_BTN,
    names::CONCURRENCY_SPIN,
    names::GROUP_MODE_BOX,
    names::IMAGE_BACKGROUND_BOX,
    names::IMAGE_FORMAT_BOX,
    names::IMAGE_PARAMS_FRAME,
    names::IMAGE_PIXEL_SIZE_LABEL,
    names::IMAGE_RATIO_BOX,
    names::IMAGE_SIZE_LEVEL_BOX,
    names::INPUT_DIR_BTN,
    names::INPUT_DIR_ENTRY,
    names::LOG_PANEL,
    names::LOG_TEXT,
    names::MANUAL_PROMPT_BTN,
    names::MAX_REFS_SPIN,
    names::OUTPUT_LANGUAGE_BOX,
    names::PREVIEW_GROUP_BTN,
    names::PROMPT_EDITOR,
    names::PROMPT_EDITOR_PANEL,
    names::PROMPT_MODE_BOX,
    names::PROMPT_SOURCE_BOX,
    names::PROMPT_SUMMARY_LABEL,
    names::REFERENCE_DIR_BTN,
    names::REFERENCE_DIR_ENTRY,
    names::REF_MODE_BOX,
    names::TEXT_PROMPT_CONTROLS,
    names::TEXT_PROMPT_COUNT_SPIN,
    names::TEXT_PROMPT_SCROLL,
    names::TEXT_PROMPT_TEXT,
    names::VIDEO_DURATION_SPIN,
    names::VIDEO_GPT_CHECK,
    names::VIDEO_LANGUAGE_BOX,
    names::VIDEO_LEFT_FRAME,
    names::VIDEO_LOG_PANEL,
    names::VIDEO_LOG_TEXT,
    names::VIDEO_MODEL_BOX,
    names::VIDEO_PAGE,
    names::VIDEO_RATIO_BOX,
    names::VIDEO_RESOLUTION_BOX,
    names::VIDEO_TEMPLATE_BOX,
    names::VIEW_PRODUCTS_BTN,
    names::BATCH_QUERY_BTN,
    names::MAIN_PREVIEW_CANVAS,
    names::MAIN_PREVIEW_FRAME,
    names::MAIN_PREVIEW_SCROLL,
    names::PAUSE_BTN,
    names::PROGRESS,
    names::RECOVER_RESULTS_BTN,
    names::RESUME_BTN,
    names::START_BTN,
    names::STOP_BTN,
};

}  // namespace

std::span<const std::string_view> WindowPages::editor_page_widgets() { return kEditorWidgets; }

void ProductImageApp::init_editor_variables() {
  auto& vars = variables();
  // The materials panel's.
  vars.set(names::MAIN_PROMPT_LABEL_VAR, "提示词\n（每段一条）");
  vars.set(names::TEXT_PROMPT_COUNT_VAR, "1");
  vars.set(names::TEXT_PROMPT_DETECTED_VAR, "已识别 0 段");
  // Provider values without a widget; the key stays out of the interpreter.
  const auto service = builtin_service();
  vars.set(names::PROVIDER_VAR, BUILTIN_PROVIDER);
  settings_->set_image_key(service->api_key);
  vars.set(names::BASE_URL_VAR, service->edit_url);
  vars.set(names::MODEL_VAR, service->model);
  vars.set(names::SHOW_KEY_VAR, "0");
  for (auto var : {names::INPUT_DIR_VAR, names::OUTPUT_DIR_VAR, names::REFERENCE_DIR_VAR}) vars.set(var, "");
  vars.set(names::COST_MODE_VAR, "标准批量模式");
  vars.set(names::GENERATION_MODE_VAR, GENERATION_MODES.front());
  pages_->reset_editor_lists();

  // The run variables, in their order.
  vars.set(names::GROUP_MODE_VAR, GROUP_MODE_AUTO);
  vars.set(names::SIZE_VAR, "1024x1024");
  vars.set(names::IMAGE_RATIO_VAR, IMAGE_RATIO_PRESETS.front().name);
  vars.set(names::IMAGE_SIZE_LEVEL_VAR, IMAGE_SIZE_LEVELS.front());
  vars.set(names::QUALITY_VAR, "high");
  vars.set(names::GIF_FRAME_COUNT_VAR, "");
  vars.set(names::GIF_FRAME_DURATION_VAR, "");
  vars.set(names::FORMAT_VAR, "jpg");
  vars.set(names::IMAGE_BACKGROUND_VAR, "正常");
  vars.set(names::STORAGE_MODE_VAR, "总文件夹");
  vars.set(names::ART_STYLE_VAR, ART_STYLE_OPTIONS.front());
  vars.set(names::ARTIST_STYLE_VAR, ARTIST_STYLE_OPTIONS.front());
  vars.set(names::PATTERN_LAYOUT_VAR, "无");
  vars.set(names::ORNAMENT_PATTERN_VAR, "无");
  vars.set(names::SIMILARITY_VAR, "无");
  vars.set(names::MAX_REFS_VAR, "3");
  vars.set(names::TIMEOUT_VAR, "1800");
  vars.set(names::RETRIES_VAR, "1");
  vars.set(names::DELAY_VAR, "1.0");
  vars.set(names::CONCURRENCY_VAR, "20");
  vars.set(names::PROMPT_MODE_VAR, PROMPT_MODE_ALL_PROMPTS);
  vars.set(names::OUTPUT_LANGUAGE_VAR, DEFAULT_OUTPUT_LANGUAGE);
  vars.set(names::PROMPT_SOURCE_MODE_VAR, DEFAULT_PROMPT_SOURCE_MODE);
  vars.set(names::BUILTIN_GENERATION_MODE_VAR, DEFAULT_BUILTIN_GENERATION_MODE);
  vars.set(names::BUILTIN_STYLE_VAR, DEFAULT_BUILTIN_STYLE);
  vars.set(names::BUILTIN_FRAMEWORK_VAR, FRAMEWORK_OPTIONS.front());
  vars.set(names::BUILTIN_PROMPT_KIND_VAR, DEFAULT_BUILTIN_PROMPT_KIND);
  vars.set(names::BUILTIN_PROMPT_COUNT_VAR, "6");
  for (auto name : {names::BUILTIN_PRODUCT_NAME_VAR, names::BUILTIN_PRODUCT_SIZE_VAR,
                    names::BUILTIN_PRODUCT_LENGTH_VAR, names::BUILTIN_PRODUCT_WIDTH_VAR,
                    names::BUILTIN_PRODUCT_HEIGHT_VAR, names::PET_OUTFIT_REQUIREMENT_VAR, names::HOT_ELEMENT_TEXT_VAR,
                    names::VT_BACKGROUND_SCENE_VAR, names::VT_MODEL_GENDER_VAR, names::TRANSFER_MODEL_GENDER_VAR})
    vars.set(name, "");
  vars.set(names::REF_MODE_VAR, SINGLE_REFERENCE_KEY);

  // The format follows the model family whether or not the GIF controls
  // exist: a family without GIF takes "gif" from it.
  auto narrow_format = [this](const std::string&) {
    auto& v = variables();
    const GifOptionsState st = gif_options_state(v.get(names::IMAGE_MODEL_FAMILY_VAR), v.get(names::FORMAT_VAR));
    if (st.format && *st.format != v.get(names::FORMAT_VAR)) v.set(names::FORMAT_VAR, std::string(*st.format));
  };
  vars.trace(names::FORMAT_VAR, narrow_format);
  vars.trace(names::IMAGE_MODEL_FAMILY_VAR, narrow_format);
  narrow_format({});
  vars.trace(names::IMAGE_BACKGROUND_VAR, [this](const std::string&) { update_image_background_controls(); });

  vars.set(names::PROMPT_SUMMARY_VAR, "当前已填写 0 / 10 条提示词");

  const VideoPageSettings video = video_page_settings(settings_->settings());
  vars.set(names::VIDEO_MODEL_VAR, video.model);
  vars.set(names::VIDEO_RATIO_VAR, video.aspect_ratio);
  vars.set(names::VIDEO_DURATION_VAR, std::to_string(video.duration));
  vars.set(names::VIDEO_RESOLUTION_VAR, video.resolution);
  vars.set(names::VIDEO_GPT_ENABLED_VAR, video.gpt_enabled ? "1" : "0");
  settings_->set_image_video_template_enabled(video.gpt_enabled);
  vars.set(names::VIDEO_TEMPLATE_VAR, video.prompt_template);
  vars.set(names::VIDEO_LANGUAGE_VAR, video.language);
  // Choosing an aspect, a template or a language runs nothing.
  for (auto var : {names::VIDEO_MODEL_VAR, names::VIDEO_RESOLUTION_VAR, names::VIDEO_DURATION_VAR,
                   names::VIDEO_GPT_ENABLED_VAR})
    vars.trace(var, [this](const std::string&) { update_video_controls(); });
  update_video_controls();

  vars.set(names::BACKGROUND_WAITING_VAR, "后台等待：0");
  results_previews().reset();
}

void ProductImageApp::ensure_editor_page() {
  if (!pages_->editor_due()) return;
  build_editor_page();
}

void ProductImageApp::build_editor_page() {
  ui::Tk& tk = this->tk();
  pages_->set_editor_building(true);
  struct Done {
    WindowPages& pages;
    ~Done() { pages.set_editor_building(false); }
  } done{*pages_};
  pages_->build_editor_widgets();
  pages_->set_editor_built();

  // The passes below only give the new controls their states: a variable one
  // of them writes (a work mode pass puts the generation mode back to real
  // time, the prompt source fixes the reference count) keeps the value it has
  // now, as it would beside a page made with the window.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const std::string& var : widgets::split_words(tk.eval({"info", "vars", variables_->tcl_name("*")})))
    if (tk.eval({"array", "exists", var}) == "0" && tk.eval({"info", "exists", var}) == "1")
      kept.emplace_back(var, tk.eval({"set", var}));

  // What the rest of the start gives a page made with the window, in its order:
  // the work mode, the boxes' font, the look, then the settings' states.
  work_modes_->apply();
  const ui::Obj font = ui::Obj::list({tk.ui_font_family(), 8});
  for (auto name : {names::TEXT_PROMPT_TEXT, names::LOG_TEXT, names::VIDEO_LOG_TEXT})
    if (auto w = built_widget(name)) tk.eval({*w, "configure", "-font", font});
  apply_editor_colours(chrome().theme_palette());
  chrome().refresh_button_surfaces();
  if (auto box = built_widget(names::TEXT_PROMPT_TEXT)) {
    widgets::replace_text(tk, *box, pages_->take_held_prompt_text());
  }
  const std::string held_log = pages_->take_held_log();
  if (auto log = built_widget(names::LOG_TEXT); log && !held_log.empty()) {
    tk.eval({*log, "insert", "end", held_log});
    tk.eval({*log, "see", "end"});
  }
  if (auto box = built_widget(names::IMAGE_SIZE_LEVEL_BOX)) {
    std::vector<ui::Obj> levels;
    for (auto level : size_levels_of_family(variables().get(names::IMAGE_MODEL_FAMILY_VAR))) levels.emplace_back(level);
    tk.eval({*box, "configure", "-values", ui::Obj::list(levels)});
  }
  update_image_background_controls();
  update_video_controls();
  work_modes_->apply();
  update_prompt_source_ui();
  update_prompt_summary();
  const bool field_colours = pages_->field_colours_held();
  work_modes_->apply();
  if (field_colours) apply_editor_colours(chrome().theme_palette());
  pages_->hold_field_colours(false);
  for (const auto& [var, value] : kept)
    if (tk.eval({"set", var}) != value) tk.eval({"set", var, value});
  refresh_batch_query_button_state();
}

std::string WindowPages::prompt_box_text() {
  if (!editor_built_) return held_prompt_text_;
  auto box = app_.built_widget(names::TEXT_PROMPT_TEXT);
  return box ? tk().eval({*box, "get", "1.0", "end-1c"}) : std::string();
}

void WindowPages::set_prompt_box_text(const std::string& text) {
  if (!editor_built_) {
    held_prompt_text_ = text;
    return;
  }
  if (auto box = app_.built_widget(names::TEXT_PROMPT_TEXT)) widgets::replace_text(tk(), *box, text);
}

}  // namespace kestrune
