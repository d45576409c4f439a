/*
 * Gives the main window's widgets and Tk variables one compile-time string each, so that code
 * which registers a thing and code which looks it up can share a constant. A misspelt constant
 * stops the build, while a misspelt literal would only miss at run time. Widget names come first
 * and variable names after them, and a box or spin often shares its stem with a variable, as
 * group_mode_box does with group_mode_var. Five values are taken from workspace_names instead of
 * being spelled out. BACKGROUND_WAITING_VAR is written by WindowQueues::change_background_waiting
 * as display text, not as a bare number.
 */
#pragma once
// The names under which the layout hands the window its widgets and creates
// its Tk variables; the window's own operations look them up by these names.
#include <string_view>

#include "workspace/workspace_app.h"

namespace kestrune::window_names {

// ---- Widgets (ProductImageApp::set_widget) ----

// Header.
inline constexpr std::string_view HEADER_BAR = "header_bar";
// This value is also the beginning of "header_brand_inner" and "header_brand_label", so the three
// stay distinct only when names are compared whole, not by prefix.
inline constexpr std::string_view HEADER_BRAND = "header_brand";
inline constexpr std::string_view HEADER_BRAND_INNER = "header_brand_inner";
inline constexpr std::string_view HEADER_ICON_LABEL = "header_icon_label";
inline constexpr std::string_view HEADER_BRAND_LABEL = "header_brand_label";
inline constexpr std::string_view MODE_SWITCH = "mode_switch";
// The one widget name here that spells out "button"; the other buttons end in "_btn", so a search
// for that suffix misses this one.
inline constexpr std::string_view CUSTOMER_SERVICE_BUTTON = "customer_service_button";
// The theme has a switch name but no variable name below. The starting colour mode is worked out
// by ui_theme_from_settings from the saved "ui_theme".
inline constexpr std::string_view THEME_SWITCH = "theme_switch";

// Materials and prompt panel.
inline constexpr std::string_view PROMPT_EDITOR_PANEL = "prompt_editor_panel";
// A separate widget from PROMPT_EDITOR_PANEL, although its value is the first part of that one's
// value.
inline constexpr std::string_view PROMPT_EDITOR = "prompt_editor";
// Taken from workspace_names, so both namespaces mean the same widget. A literal written here
// could drift from the other one without a compile error.
inline constexpr std::string_view TEXT_PROMPT_TEXT = workspace_names::TEXT_PROMPT_TEXT;
inline constexpr std::string_view TEXT_PROMPT_SCROLL = "text_prompt_scroll";
inline constexpr std::string_view TEXT_PROMPT_CONTROLS = "text_prompt_controls";
// Shares its stem with TEXT_PROMPT_COUNT_VAR. The built-in prompts have a count of their own under
// BUILTIN_PROMPT_COUNT_SPIN and BUILTIN_PROMPT_COUNT_VAR, so the two pairs must not be mixed.
inline constexpr std::string_view TEXT_PROMPT_COUNT_SPIN = "text_prompt_count_spin";
inline constexpr std::string_view INPUT_DIR_ENTRY = "input_dir_entry";
inline constexpr std::string_view INPUT_DIR_BTN = "input_dir_btn";
inline constexpr std::string_view COLLECTOR_QUICK_BTN = "collector_quick_btn";
inline constexpr std::string_view REFERENCE_DIR_ENTRY = "reference_dir_entry";
inline constexpr std::string_view REFERENCE_DIR_BTN = "reference_dir_btn";

// Image parameter panel.
inline constexpr std::string_view IMAGE_PARAMS_FRAME = "image_params_frame";
inline constexpr std::string_view GROUP_MODE_BOX = "group_mode_box";
inline constexpr std::string_view PROMPT_MODE_BOX = "prompt_mode_box";
inline constexpr std::string_view IMAGE_RATIO_BOX = "image_ratio_box";
inline constexpr std::string_view IMAGE_SIZE_LEVEL_BOX = "image_size_level_box";
// No variable below carries this stem; the nearest names, SIZE_VAR and IMAGE_SIZE_LEVEL_VAR, are
// different entries.
inline constexpr std::string_view IMAGE_PIXEL_SIZE_LABEL = "image_pixel_size_label";
// The variable for the format is FORMAT_VAR, without the "image_" part, so its name cannot be had
// by swapping the suffix.
inline constexpr std::string_view IMAGE_FORMAT_BOX = "image_format_box";
inline constexpr std::string_view IMAGE_BACKGROUND_BOX = "image_background_box";
inline constexpr std::string_view REF_MODE_BOX = "ref_mode_box";
inline constexpr std::string_view MAX_REFS_SPIN = "max_refs_spin";
inline constexpr std::string_view CONCURRENCY_SPIN = "concurrency_spin";
// The workspace task page's format box on format_var, once the page exists.
inline constexpr std::string_view TASK_FORMAT_BOX = "task_format_box";

// Prompt tools, one-click frame and run log.
inline constexpr std::string_view VIEW_PRODUCTS_BTN = "view_products_btn";
inline constexpr std::string_view PREVIEW_GROUP_BTN = "preview_group_btn";
inline constexpr std::string_view MANUAL_PROMPT_BTN = "manual_prompt_btn";
// The matching stem below is longer: PROMPT_SOURCE_MODE_VAR. PROMPT_MODE_BOX and PROMPT_MODE_VAR
// are another pair.
inline constexpr std::string_view PROMPT_SOURCE_BOX = "prompt_source_box";
inline constexpr std::string_view BUILTIN_FRAME = "builtin_frame";
inline constexpr std::string_view BUILTIN_GENERATION_MODE_BOX = "builtin_generation_mode_box";
inline constexpr std::string_view BUILTIN_PROMPT_KIND_BOX = "builtin_prompt_kind_box";
inline constexpr std::string_view BUILTIN_STYLE_BOX = "builtin_style_box";
inline constexpr std::string_view BUILTIN_FRAMEWORK_BOX = "builtin_framework_box";
inline constexpr std::string_view BUILTIN_PROMPT_COUNT_SPIN = "builtin_prompt_count_spin";
inline constexpr std::string_view BUILTIN_PRODUCT_NAME_ENTRY = "builtin_product_name_entry";
inline constexpr std::string_view BUILTIN_PRODUCT_LENGTH_ENTRY = "builtin_product_length_entry";
inline constexpr std::string_view BUILTIN_PRODUCT_WIDTH_ENTRY = "builtin_product_width_entry";
inline constexpr std::string_view BUILTIN_PRODUCT_HEIGHT_ENTRY = "builtin_product_height_entry";
// Carries no "builtin_" prefix although it stands among the built-in fields; the same holds for
// OUTPUT_LANGUAGE_VAR. The video page has its own language names.
inline constexpr std::string_view OUTPUT_LANGUAGE_BOX = "output_language_box";
inline constexpr std::string_view PROMPT_SUMMARY_LABEL = "prompt_summary_label";
inline constexpr std::string_view LOG_PANEL = "log_panel";
// Shared with workspace_names. WindowQueues does not use this name: its drain reaches the log
// through the LogPane interface, so renaming the widget leaves the queue code untouched.
inline constexpr std::string_view LOG_TEXT = workspace_names::LOG_TEXT;

// Video page.
inline constexpr std::string_view VIDEO_PAGE = "video_page";
inline constexpr std::string_view VIDEO_LEFT_FRAME = "video_left_frame";
inline constexpr std::string_view VIDEO_MODEL_BOX = "video_model_box";
inline constexpr std::string_view VIDEO_RATIO_BOX = "video_ratio_box";
inline constexpr std::string_view VIDEO_DURATION_SPIN = "video_duration_spin";
inline constexpr std::string_view VIDEO_RESOLUTION_BOX = "video_resolution_box";
inline constexpr std::string_view VIDEO_LANGUAGE_BOX = "video_language_box";
inline constexpr std::string_view VIDEO_TEMPLATE_BOX = "video_template_box";
// The stem differs from that of VIDEO_GPT_ENABLED_VAR, which has "enabled" in it.
inline constexpr std::string_view VIDEO_GPT_CHECK = "video_gpt_check";
inline constexpr std::string_view VIDEO_LOG_PANEL = "video_log_panel";
// A different widget name from LOG_TEXT, also shared with workspace_names; code that writes to one
// log does not reach the other through it.
inline constexpr std::string_view VIDEO_LOG_TEXT = workspace_names::VIDEO_LOG_TEXT;

// The web page image collector's log, once the collector page made one.
inline constexpr std::string_view COLLECTOR_LOG_BOX = "collector_log_box";

// Results pane, run bar and update bar.
inline constexpr std::string_view MAIN_PREVIEW_CANVAS = "main_preview_canvas";
inline constexpr std::string_view MAIN_PREVIEW_SCROLL = "main_preview_scroll";
inline constexpr std::string_view MAIN_PREVIEW_FRAME = "main_preview_frame";
// Not to be confused with UPDATE_PROGRESS, whose value ends in this same word.
inline constexpr std::string_view PROGRESS = "progress";
inline constexpr std::string_view START_BTN = "start_btn";
inline constexpr std::string_view RESUME_BTN = "resume_btn";
inline constexpr std::string_view RECOVER_RESULTS_BTN = "recover_results_btn";
inline constexpr std::string_view PAUSE_BTN = "pause_btn";
inline constexpr std::string_view STOP_BTN = "stop_btn";
inline constexpr std::string_view BATCH_QUERY_BTN = "batch_query_btn";
// The frame's name comes from workspace_names, while UPDATE_PROGRESS and UPDATE_STATUS_VAR are
// spelled out here, so a rename in workspace_names changes the frame alone.
inline constexpr std::string_view UPDATE_STATUS_FRAME = workspace_names::UPDATE_STATUS_FRAME;
inline constexpr std::string_view UPDATE_PROGRESS = "update_progress";

// ---- Tk variables (ProductImageApp::variables) ----

// Header.
inline constexpr std::string_view IMAGE_MODEL_FAMILY_VAR = "image_model_family_var";
// Shared with workspace_names so that both sides name one variable. The saved counterpart in the
// settings is the key "work_mode", a separate string that does not follow a rename here.
inline constexpr std::string_view WORK_MODE_VAR = workspace_names::WORK_MODE_VAR;

// Materials and prompt panel.
inline constexpr std::string_view MAIN_PROMPT_LABEL_VAR = "main_prompt_label_var";
inline constexpr std::string_view TEXT_PROMPT_COUNT_VAR = "text_prompt_count_var";
inline constexpr std::string_view TEXT_PROMPT_DETECTED_VAR = "text_prompt_detected_var";
// The settings use the plain keys "provider" and "base_url", while the variables add "_var"; the
// two kinds of name are not interchangeable. The settings can also hold a URL for each provider in
// "base_urls_by_provider", whereas there is a single BASE_URL_VAR.
inline constexpr std::string_view PROVIDER_VAR = "provider_var";
inline constexpr std::string_view BASE_URL_VAR = "base_url_var";
inline constexpr std::string_view MODEL_VAR = "model_var";
inline constexpr std::string_view SHOW_KEY_VAR = "show_key_var";
inline constexpr std::string_view INPUT_DIR_VAR = "input_dir_var";
// Has no entry or button name among the widgets above, unlike INPUT_DIR_VAR and REFERENCE_DIR_VAR,
// which have both.
inline constexpr std::string_view OUTPUT_DIR_VAR = "output_dir_var";
inline constexpr std::string_view REFERENCE_DIR_VAR = "reference_dir_var";
inline constexpr std::string_view COST_MODE_VAR = "cost_mode_var";
// Distinct from BUILTIN_GENERATION_MODE_VAR; the shorter value is contained in the longer one, so
// a text search finds both.
inline constexpr std::string_view GENERATION_MODE_VAR = "generation_mode_var";

// Image run variables.
inline constexpr std::string_view GROUP_MODE_VAR = "group_mode_var";
inline constexpr std::string_view SIZE_VAR = "size_var";
inline constexpr std::string_view IMAGE_RATIO_VAR = "image_ratio_var";
inline constexpr std::string_view IMAGE_SIZE_LEVEL_VAR = "image_size_level_var";
inline constexpr std::string_view QUALITY_VAR = "quality_var";
inline constexpr std::string_view GIF_FRAME_COUNT_VAR = "gif_frame_count_var";
inline constexpr std::string_view GIF_FRAME_DURATION_VAR = "gif_frame_duration_var";
// The task page's format box, TASK_FORMAT_BOX, is on this variable too, so a change of its value
// also concerns that page once it exists.
inline constexpr std::string_view FORMAT_VAR = "format_var";
inline constexpr std::string_view IMAGE_BACKGROUND_VAR = "image_background_var";
inline constexpr std::string_view STORAGE_MODE_VAR = "storage_mode_var";
inline constexpr std::string_view ART_STYLE_VAR = "art_style_var";
inline constexpr std::string_view ARTIST_STYLE_VAR = "artist_style_var";
inline constexpr std::string_view PATTERN_LAYOUT_VAR = "pattern_layout_var";
inline constexpr std::string_view ORNAMENT_PATTERN_VAR = "ornament_pattern_var";
inline constexpr std::string_view SIMILARITY_VAR = "similarity_var";
inline constexpr std::string_view MAX_REFS_VAR = "max_refs_var";
inline constexpr std::string_view TIMEOUT_VAR = "timeout_var";
inline constexpr std::string_view RETRIES_VAR = "retries_var";
inline constexpr std::string_view DELAY_VAR = "delay_var";
inline constexpr std::string_view CONCURRENCY_VAR = "concurrency_var";
inline constexpr std::string_view PROMPT_MODE_VAR = "prompt_mode_var";
inline constexpr std::string_view OUTPUT_LANGUAGE_VAR = "output_language_var";
inline constexpr std::string_view PROMPT_SOURCE_MODE_VAR = "prompt_source_mode_var";
inline constexpr std::string_view BUILTIN_GENERATION_MODE_VAR = "builtin_generation_mode_var";
inline constexpr std::string_view BUILTIN_STYLE_VAR = "builtin_style_var";
inline constexpr std::string_view BUILTIN_FRAMEWORK_VAR = "builtin_framework_var";
inline constexpr std::string_view BUILTIN_PROMPT_KIND_VAR = "builtin_prompt_kind_var";
inline constexpr std::string_view BUILTIN_PROMPT_COUNT_VAR = "builtin_prompt_count_var";
inline constexpr std::string_view BUILTIN_PRODUCT_NAME_VAR = "builtin_product_name_var";
// A variable beside the length, width and height ones, but with no entry widget name of its own;
// those three each have one.
inline constexpr std::string_view BUILTIN_PRODUCT_SIZE_VAR = "builtin_product_size_var";
inline constexpr std::string_view BUILTIN_PRODUCT_LENGTH_VAR = "builtin_product_length_var";
inline constexpr std::string_view BUILTIN_PRODUCT_WIDTH_VAR = "builtin_product_width_var";
inline constexpr std::string_view BUILTIN_PRODUCT_HEIGHT_VAR = "builtin_product_height_var";
inline constexpr std::string_view PET_OUTFIT_REQUIREMENT_VAR = "pet_outfit_requirement_var";
inline constexpr std::string_view HOT_ELEMENT_TEXT_VAR = "hot_element_text_var";
inline constexpr std::string_view VT_BACKGROUND_SCENE_VAR = "vt_background_scene_var";
inline constexpr std::string_view VT_MODEL_GENDER_VAR = "vt_model_gender_var";
inline constexpr std::string_view TRANSFER_MODEL_GENDER_VAR = "transfer_model_gender_var";
inline constexpr std::string_view REF_MODE_VAR = "ref_mode_var";
inline constexpr std::string_view PROMPT_SUMMARY_VAR = "prompt_summary_var";

// Video page.
inline constexpr std::string_view VIDEO_MODEL_VAR = "video_model_var";
// The saved key that video_page_settings reads is "aspect_ratio", not "ratio". The other video
// names also differ from their saved keys, at least by prefix and suffix, so changing a constant
// here does not change what is read from the settings file.
inline constexpr std::string_view VIDEO_RATIO_VAR = "video_ratio_var";
inline constexpr std::string_view VIDEO_DURATION_VAR = "video_duration_var";
inline constexpr std::string_view VIDEO_RESOLUTION_VAR = "video_resolution_var";
inline constexpr std::string_view VIDEO_GPT_ENABLED_VAR = "video_gpt_enabled_var";
inline constexpr std::string_view VIDEO_TEMPLATE_VAR = "video_template_var";
inline constexpr std::string_view VIDEO_LANGUAGE_VAR = "video_language_var";

// Run bar and update bar.
inline constexpr std::string_view BACKGROUND_WAITING_VAR = "background_waiting_var";
// Shares its stem with UPDATE_STATUS_FRAME, but this is a variable name and that is a widget name.
inline constexpr std::string_view UPDATE_STATUS_VAR = "update_status_var";

}  // namespace kestrune::window_names
