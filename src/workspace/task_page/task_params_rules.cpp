/*
 * Decides what the parameter card holds, which pairs an entrance shows, where they go and when
 * placement reruns, without touching a widget. A static table describes the controls, and the list
 * functions filter it by the tag in its last column. The selection is read from the page state
 * first, then turned into visible lists; the caller measures those pairs in that order and passes
 * the sizes to the placement function. Resizes pass through a debounce timer, while nested
 * requests go through a small state machine that keeps one pass from running inside another.
 */
#include "workspace/task_page/task_params_rules.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "catalog/runner_playbook.h"
#include "catalog/task_styles.h"
#include "catalog/workflow_parameters.h"
#include "core/prompt_library.h"

namespace kestrune::workspace {

namespace {

constexpr std::string_view kQualities[] = {"low", "medium", "high"};
constexpr std::string_view kFormats[] = {"png", "jpg", "jpeg", "webp", "gif"};
constexpr std::string_view kStorageModes[] = {"单独文件夹", "总文件夹", "无文件夹"};
constexpr std::string_view kSimilarities[] = {"无", "高", "中", "低"};
constexpr std::string_view kReferenceModes[] = {"单参考图", "多参考图"};
constexpr std::string_view kGroupModes[] = {"自动识别", "每张图片一个产品", "每个子文件夹一组产品", "递归扫描全部图片"};
constexpr std::string_view kPromptKinds[] = {"Amazon A+ 提示词", "轮播图提示词"};
constexpr std::string_view kSelectModes[] = {"单选", "多选"};
// The second and third choices must stay spelled like RUNNER_TEXT_MANUAL and RUNNER_TEXT_NONE,
// because runner_control_states compares the chosen text with those constants.
constexpr std::string_view kRunnerTextModes[] = {"自动生成", "手动输入", "不添加文字"};
constexpr std::string_view kRunnerTextLayouts[] = {"自动多样", "单行", "两行"};

using enum ControlKind;
using enum PairList;
using enum ControlAction;
constexpr auto MAIN = VariableOwner::main_window;
constexpr auto OWN = VariableOwner::workspace;
constexpr auto FIXED = ValuesFrom::fixed;
// Rows using this leave their values empty and name a main-window box instead; FIXED comboboxes do
// the reverse.
constexpr auto FROM_BOX = ValuesFrom::main_window_box;

// The main window's style lists are the prompt library's; the card offers
// the same choices as the main window's boxes.
const ParamControl kControls[] = {
    // label, label attribute, attribute, kind, variable, owner, values from, values, box, from, to, width,
    // params style, params font, action, list
    {"尺寸", "task_ratio_label", "task_ratio_box", combobox, IMAGE_RATIO_VAR, MAIN, FROM_BOX, {}, "image_ratio_box",
     0, 0, 16, true, true, update_linked_image_size, base},
    {"分辨率", "", "task_level_box", combobox, "image_size_level_var", MAIN, FROM_BOX, {}, "image_size_level_box", 0,
     0, 6, true, true, update_linked_image_size, base},
    {"质量", "", "", combobox, "quality_var", MAIN, FIXED, kQualities, "", 0, 0, 7, true, true, none, base},
    {"背景", "", "task_background_box", combobox, "image_background_var", MAIN, FROM_BOX, {}, "image_background_box",
     0, 0, 7, true, true, none, base},
    {"格式", "", "task_format_box", combobox, "format_var", MAIN, FIXED, kFormats, "", 0, 0, 6, true, true,
     configure_gif_output, base},
    {"并发数", "", "", spinbox, "concurrency_var", MAIN, FIXED, {}, "", 1, 20, 5, true, true, none, base},
    {"提示词数量", "", "task_prompt_count_spin", spinbox, "task_prompt_count_var", OWN, FIXED, {}, "", 1, 999, 4,
     true, true, update_task_prompt_summary, base},
    {"储存位置", "", "task_storage_mode_box", combobox, "storage_mode_var", MAIN, FIXED, kStorageModes, "", 0, 0, 10,
     true, true, none, base},
    {"艺术风格", "", "task_art_style_box", combobox, "art_style_var", MAIN, FIXED, ART_STYLE_OPTIONS, "", 0, 0, 14,
     true, true, none, base},
    {"艺术家风格", "", "task_artist_style_box", combobox, "artist_style_var", MAIN, FIXED, ARTIST_STYLE_OPTIONS, "",
     0, 0, 14, true, true, none, base},
    {"图案排列", "", "task_pattern_layout_box", combobox, "pattern_layout_var", MAIN, FIXED, PATTERN_LAYOUT_OPTIONS,
     "", 0, 0, 12, true, true, none, base},
    {"装饰纹样", "", "task_ornament_pattern_box", combobox, "ornament_pattern_var", MAIN, FIXED,
     ORNAMENT_PATTERN_OPTIONS, "", 0, 0, 12, true, true, none, base},
    {"相似度", "", "task_similarity_box", combobox, "similarity_var", MAIN, FIXED, kSimilarities, "", 0, 0, 7, true,
     true, none, base},
    {"语言", "", "task_language_box", combobox, "output_language_var", MAIN, FROM_BOX, {}, "output_language_box", 0,
     0, 10, true, true, none, base},
    {"参考图模式", "", "task_reference_mode_box", combobox, "ref_mode_var", MAIN, FIXED, kReferenceModes, "", 0, 0,
     10, true, true, update_task_reference_mode_state, reference},
    {"每组参考图", "", "task_max_refs_spin", spinbox, "max_refs_var", MAIN, FIXED, {}, "", 2, 9, 5, true, true, none,
     reference},
    {"产品分组", "", "task_group_mode_box", combobox, "group_mode_var", MAIN, FIXED, kGroupModes, "", 0, 0, 17, true,
     true, none, custom_full},
    {"提示词模式", "", "task_builtin_prompt_mode_box", combobox, "builtin_prompt_kind_var", MAIN, FIXED,
     kPromptKinds, "", 0, 0, 16, true, true, update_one_click_prompt_mode_state, one_click},
    {"产品名字", "", "task_product_name_entry", entry, "builtin_product_name_var", MAIN, FIXED, {}, "", 0, 0, 14,
     false, false, none, one_click},
    {"产品实物尺寸", "", "task_product_size_frame", size_frame, "", MAIN, FIXED, {}, "", 0, 0, 0, true, false, none,
     one_click},
    {"换装要求", "", "task_pet_outfit_entry", entry, "pet_outfit_requirement_var", MAIN, FIXED, {}, "", 0, 0, 28,
     false, false, none, pet_outfit},
    {"增加文字", "", "task_hot_element_text_entry", entry, "hot_element_text_var", MAIN, FIXED, {}, "", 0, 0, 28,
     false, false, none, hot_element_text},
    {"入口选择", "", "task_style_select_mode_box", combobox, TASK_STYLE_SELECT_MODE_VAR, OWN, FIXED, kSelectModes,
     "", 0, 0, 10, true, true, change_task_style_select_mode, base},
    {"文字方式", "", "", combobox, RUNNER_TEXT_MODE_VAR, MAIN, FIXED, kRunnerTextModes, "", 0, 0, 12, true, false,
     none, runner},
    {"文字布局", "", "runner_layout_box", combobox, RUNNER_TEXT_LAYOUT_VAR, MAIN, FIXED, kRunnerTextLayouts, "", 0, 0,
     12, true, false, none, runner},
    // Made by the main window, which keeps their range and states; the card
    // only restyles them.
    {"GIF帧数（2–16）", "", "", gif_pair, "gif_frame_count_var", MAIN, FIXED, {}, "", 2, 16, 0, true, true, none,
     base},
    {"每帧时长ms（20–2000）", "", "", gif_pair, "gif_frame_duration_var", MAIN, FIXED, {}, "", 20, 2000, 0, true,
     true, none, base},
    {"背景场景", "", "task_vt_scene_entry", entry, "vt_background_scene_var", MAIN, FIXED, {}, "", 0, 0, 28, false,
     false, none, vt},
    {"模特性别", "", "task_vt_gender_entry", entry, "vt_model_gender_var", MAIN, FIXED, {}, "", 0, 0, 18, false,
     false, none, vt},
    {"模特性别", "", "task_transfer_gender_entry", entry, "transfer_model_gender_var", MAIN, FIXED, {}, "", 0, 0, 18,
     false, false, none, transfer_gender},
};

// Exact, case-sensitive comparison; an empty id matches only if the list holds an empty string.
bool one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// The switch has no default, so a compiler can warn when a new list lacks a name here.
std::string_view pair_list_name(PairList list) {
  switch (list) {
    case base: return "task_param_pairs";
    case vt: return "task_vt_param_pairs";
    case transfer_gender: return "task_transfer_gender_param_pairs";
    case one_click: return "task_one_click_param_pairs";
    case reference: return "task_reference_param_pairs";
    case custom_full: return "task_custom_full_param_pairs";
    case pet_outfit: return "task_pet_outfit_param_pairs";
    case hot_element_text: return "task_hot_element_text_param_pairs";
    case runner: return "runner_param_pairs";
  }
  return "";
}

std::span<const ParamControl> task_param_controls() { return kControls; }

// The pointers refer to the static table and stay valid for the whole run. The scan keeps table
// order, so moving a row in kControls moves its pair on the card within its own list.
std::vector<const ParamControl*> pair_list_controls(PairList list) {
  std::vector<const ParamControl*> out;
  for (const ParamControl& control : kControls)
    if (control.list == list) out.push_back(&control);
  return out;
}

// The push order is the placing order, so reordering these tests rearranges the card. The tests
// are independent apart from the scope pair: a custom image entrance collects one_click, reference
// and custom_full one after another behind base.
std::vector<PairList> visible_pair_lists(const ParamSelection& s) {
  std::vector<PairList> out{base};
  if (s.scope == catalog::SCOPE_VT_DETAIL) {
    out.push_back(vt);
  } else if (s.scope == catalog::SCOPE_TRANSFER_DETAIL) {
    out.push_back(transfer_gender);
  }
  const std::string_view id = s.entrance_id;
  if (one_of(id, {catalog::DETAIL_PAGE_ID, catalog::SMART_MOCKUP_ID, catalog::CUSTOM_IMG2IMG_ID}))
    out.push_back(one_click);
  if (one_of(id, {catalog::DETAIL_PAGE_ID, catalog::SMART_MOCKUP_ID, "reference_render", catalog::CUSTOM_IMG2IMG_ID}))
    out.push_back(reference);
  if (id == catalog::CUSTOM_IMG2IMG_ID) out.push_back(custom_full);
  if (id == "pet_outfit") out.push_back(pet_outfit);
  // One test covers both flags so that the list is added once even when both are set; a second
  // push would place the same pairs twice.
  if (s.hot_element_redraw || s.runner_design) out.push_back(hot_element_text);
  if (s.runner_design) out.push_back(runner);
  return out;
}

std::string task_parameter_scope(const catalog::TaskPageState& state, const catalog::CatalogTables& tables) {
  const catalog::EntranceRow& row = catalog::current_entrance(state, tables);
  // Both possible views refer to string literals, so nothing here depends on the lifetime of the
  // looked-up row.
  const std::string_view workflow =
      tables.catalog_transfer_category_ids.count(row.id) ? std::string_view("transfer_pipeline") : "";
  return catalog::parameter_scope(row.id, row.title, state.current_playbook_name, workflow);
}

ParamSelection task_param_selection(const catalog::TaskPageState& state, const catalog::CatalogView& catalog) {
  // The view's table pointer is dereferenced unchecked, so the caller must pass a view with its
  // tables set.
  const catalog::CatalogTables& tables = *catalog.tables;
  ParamSelection s;
  s.entrance_id = catalog::current_entrance(state, tables).id;
  s.scope = task_parameter_scope(state, tables);
  s.hot_element_redraw = catalog::is_hot_element_redraw(state, tables);
  s.runner_design = catalog::is_runner_design(state, catalog);
  return s;
}

// For a runner design, manual text gives a readonly layout box and a normal entry, no text
// disables both, and any other mode gives a readonly layout box and a disabled entry. The ratio
// box is disabled there because its ratio is fixed.
RunnerControlStates runner_control_states(bool runner_design, std::string_view runner_text_mode) {
  if (!runner_design) return {std::nullopt, "normal", IMAGE_RATIO_VAR, "readonly"};
  return {runner_text_mode == RUNNER_TEXT_NONE ? "disabled" : "readonly",
          runner_text_mode == RUNNER_TEXT_MANUAL ? "normal" : "disabled", RUNNER_RATIO_VAR, "disabled"};
}

// Works in one pass over the pairs with a cursor (x, y) and the height of the row being filled.
// With 300 px available and two pairs of label 40 and control 100, each is 145 wide; the second
// would start at 159 and end at 304, so it wraps to x 0.
std::optional<ParamsLayout> layout_task_params(const ParamsMeasure& m) {
  if (m.available < PARAMS_MIN_WIDTH) return std::nullopt;
  ParamsLayout out;
  out.title = {0, 0};
  out.family_label = {m.title.width + PARAMS_PAIR_GAP, PARAMS_FAMILY_LABEL_Y};
  // The label starts 14 px after the title and this gap is 18, which leaves 4 px between the
  // label's end and the box.
  out.family_box = {m.title.width + m.family_label.width + PARAMS_FAMILY_BOX_GAP, 0};

  int x = 0;
  int y = m.title.height + PARAMS_TITLE_GAP;
  int row_height = 0;
  out.pairs.reserve(m.pairs.size());
  for (const PairSize& pair : m.pairs) {
    const int w = pair.label.width + PARAMS_LABEL_GAP + pair.control.width;
    const int h = std::max(pair.label.height, pair.control.height);
    // An exact fit stays on the row, as the gap after a pair is not counted. The x > 0 test lets a
    // pair wider than the card overflow its own row instead of leaving an empty row above it.
    if (x > 0 && x + w > m.available) {
      // The finished row's height is stored before the reset, since both the step down and the row
      // index of later pairs depend on it.
      out.row_heights.push_back(row_height);
      y += row_height + PARAMS_ROW_GAP;
      x = 0;
      row_height = 0;
    }
    PairPlace place;
    // Centring uses the pair's own height, because the row's final height is not known yet. A 20
    // px label beside a 30 px control sits 5 px lower.
    place.label = {x, y + std::max(0, (h - pair.label.height) / 2)};
    place.control = {x + pair.label.width + PARAMS_LABEL_GAP, y + std::max(0, (h - pair.control.height) / 2)};
    // The number of closed rows is the zero-based index of the open one.
    place.row = out.row_heights.size();
    out.pairs.push_back(place);
    x += w + PARAMS_PAIR_GAP;
    row_height = std::max(row_height, h);
  }
  // The last row is not closed by a wrap, so it is added here; otherwise its pairs would carry an
  // index past the end of row_heights.
  if (!m.pairs.empty()) out.row_heights.push_back(row_height);

  // Without pairs row_height is still 0, and the button follows the title after the two gaps.
  y += row_height + PARAMS_SAVE_GAP;
  // Right-aligned, but held at the left edge when the button is wider than the card.
  out.save_button = {std::max(0, m.available - m.save_button.width), y};
  // The panel height is a minimum: with y 100, a 36 px button and insets of 10 the sum is 156, so
  // the card stays 164; with y 150 it grows to 206.
  out.card_height = std::max(PARAMS_PANEL_HEIGHT, y + m.save_button.height + 2 * m.inset_y);
  return out;
}

bool schedule_task_params_layout(std::optional<int> event_width, const std::function<int()>& measure,
                                 int& last_width, ui::TimerId& job, ui::Timers& timers,
                                 std::function<void()> layout) {
  // An event width of 0 still counts as given, so measure() is not called for it.
  const int width = event_width ? *event_width : measure();
  if (width < PARAMS_MIN_WIDTH) return false;
  // The comparison is with the last accepted width, so slow drift adds up: after 600, 603 is
  // ignored but 604 is taken. An ignored width leaves a pending timer running.
  if (std::abs(width - last_width) < PARAMS_LAYOUT_DEAD_BAND) return false;
  last_width = width;
  // Cancelled before the id is overwritten; otherwise the older timer would still fire with
  // nothing left to cancel it by.
  if (job) timers.cancel(job);
  job = timers.after(PARAMS_LAYOUT_DELAY, std::move(layout));
  return true;
}

// Only a reference to the timers is kept, so they must outlive this object.
ReentrantPass::ReentrantPass(ui::Timers& timers, std::function<void()> pass)
    : timers_(timers), pass_(std::move(pass)) {}

// The queued callback captures this, so it must not remain queued after destruction.
ReentrantPass::~ReentrantPass() { cancel(); }

// Does not stop a pass already on the stack; it only makes that pass forget the requests it has
// received so far.
void ReentrantPass::cancel() {
  if (deferred_) timers_.cancel(std::exchange(deferred_, 0));
  again_ = false;
}

void ReentrantPass::request() {
  if (running_) {
    again_ = true;
    return;
  }
  // The follow-up about to run, or one queued earlier, is this pass.
  if (deferred_) timers_.cancel(std::exchange(deferred_, 0));
  running_ = true;
  try {
    pass_();
  } catch (...) {
    // The state is reset on the error path too; otherwise running_ would stay true and later
    // requests would only be remembered, not run.
    finish_pass();
    throw;
  }
  finish_pass();
}

void ReentrantPass::finish_pass() {
  running_ = false;
  // The exchange comes first so the flag is cleared even when a follow-up is already queued.
  if (std::exchange(again_, false) && !deferred_)
    deferred_ = timers_.after_idle([this] {
      // Cleared before request(), which would otherwise try to cancel the timer that is firing
      // now.
      deferred_ = 0;
      request();
    });
}

}  // namespace kestrune::workspace
