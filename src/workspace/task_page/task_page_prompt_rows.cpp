// The prompt panel on the right: its rows (built, refilled, added, deleted,
// made editable or read-only for the chosen style), the pop-up editor over
// them, the summary under them and the saving of the custom rows.
#include "workspace/task_page/task_page_parts.h"

#include "catalog/entry_catalog.h"
#include "catalog/task_page_state.h"
#include "catalog/task_prompts.h"
#include "core/error.h"
#include "ui/dialogs.h"
#include "workspace/task_page/task_prompt_rows_rules.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune::workspace {

using ui::Obj;
using State = TaskPage::State;
using task_page_detail::kWheelEvents;
using task_page_detail::wheel_script;

// Prompt pop-up: every row's <Enter> and <Leave> (the row builder's
// bindings) reach it through schedule_prompt_popup and
// schedule_hide_prompt_popup; the editor writes back into the row, the
// custom style's cache and the summary.
void State::build_prompt_popup() {
  // The hooks hold the page weakly: the page owns popup_rows, so a strong pointer would be a
  // cycle. Once the page is gone, editable answers false and the two callbacks do nothing.
  popup_rows = std::make_unique<TextPromptRows>(
      tk, TextPromptRows::Hooks{
              .editable =
                  [weak = self] {
                    auto st = weak.lock();
                    // Style index 0 is the editable one. A value that is no integer becomes -1 and
                    // so counts as read-only.
                    return st && tk_integer(st->host.variables().get(TASK_STYLE_VAR)).value_or(-1) == 0;
                  },
              .refresh_custom_prompt_cache = callback([](State& st) {
                st.custom_prompt_cache = st.task_custom_prompt_values();
              }),
              .update_prompt_summary = callback([](State& st) { st.update_task_prompt_summary(); }),
          });
  PromptPopup::Options options;
  // Asked through a function, not stored as a flag, so that an answer given after a theme change
  // is the current one.
  options.light = [weak = self] {
    auto st = weak.lock();
    return st && st->light();
  };
  // The pop-up is given the rows object itself, so popup_rows must be made before it.
  popup = std::make_unique<PromptPopup>(tk, host.timers(), *popup_rows, std::move(options));
}

// Does nothing until build_prompt_popup has run, so the row bindings may exist before the pop-up
// does.
void State::schedule_prompt_popup(size_t index, const std::string& text) {
  if (popup) popup->schedule(index, text);
}

void State::schedule_hide_prompt_popup() {
  if (popup) popup->schedule_hide();
}

// Returns the path it was given, so a caller can create the frame and name it in one statement.
std::string State::plain_frame(const std::string& path, const char* background) {
  tk.eval({"frame", path, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
  return path;
}

// Stacks a header, the row list and a footer in the panel's inner frame; only the list's row has
// weight and takes the spare height. The height of 1200 holds until resize_task_prompt_panel sets
// one from the row count. Needs "task_columns" to be kept and wheel_cmd, summary_cmd, popup_cmd,
// hide_popup_cmd and focus_cmd to be set, since the bindings copy their names.
void State::build_prompt_panel() {
  prompt_panel.emplace(tk, at("task_columns"),
                       widgets::RoundedPanel::Options{.height = 1200, .fill = "#292929", .border = "#414141"});
  tk.eval({"grid", prompt_panel->path(), "-row", 0, "-column", 1, "-sticky", "new", "-padx", Obj::list({7, 0})});
  keep("task_prompt_panel", prompt_panel->path());
  const std::string frame = prompt_panel->inner();
  keep("custom_prompt_frame", frame);
  tk.eval({"grid", "columnconfigure", frame, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", frame, 1, "-weight", 1});

  const std::string header = plain_frame(frame + ".header", "#292929");
  tk.eval({"grid", header, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 9})});
  tk.eval({"grid", "columnconfigure", header, 0, "-weight", 1});
  const std::string title = header + ".title";
  tk.eval({"label", title, "-text", "✎  提示词列表", "-background", "#292929", "-foreground", "#f4f6f8", "-font",
           font(13, true)});
  tk.eval({"grid", title, "-row", 0, "-column", 0, "-sticky", "w"});
  const std::string limit = header + ".limit";
  tk.eval({"label", limit, "-text", "固定10条，可继续新增", "-background", "#292929", "-foreground", "#929aa3",
           "-font", font(9)});
  tk.eval({"grid", limit, "-row", 0, "-column", 1, "-sticky", "e"});
  keep("task_prompt_header", header);
  keep("task_prompt_title_label", title);
  keep("task_prompt_limit_label", limit);

  const std::string wrap = plain_frame(frame + ".scroll_wrap", "#292929");
  tk.eval({"grid", wrap, "-row", 1, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", wrap, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", wrap, 0, "-weight", 1});
  const std::string list = plain_frame(wrap + ".list", "#292929");
  tk.eval({"grid", list, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", list, 0, "-weight", 1});
  keep("task_prompt_scroll_wrap", wrap);
  keep("task_prompt_list", list);
  // build_prompt_row numbers a row by the size of prompt_texts, so both lists start empty, and
  // "task_prompt_list" must be kept by now because the builder looks it up.
  prompt_texts.clear();
  prompt_rows.clear();
  // The fixed rows take the dark look until the theme pass recolours them.
  for (size_t i = 0; i < TASK_PROMPT_FIXED_ROWS; ++i) build_prompt_row(prompt_row_look(false), false);

  // The label follows a variable, so the counts can change without touching the widget.
  const std::string hint_var = field_variable(TASK_PROMPT_HINT_VAR, "已填写 0 条 · 本次使用前 10 条");
  const std::string footer = plain_frame(frame + ".footer", "#292929");
  tk.eval({"grid", footer, "-row", 2, "-column", 0, "-sticky", "ew", "-pady", Obj::list({9, 0})});
  tk.eval({"grid", "columnconfigure", footer, 0, "-weight", 1});
  const std::string hint = footer + ".hint";
  tk.eval({"label", hint, "-textvariable", hint_var, "-background", "#292929", "-foreground", "#c7cdd4", "-font",
           font(9)});
  // Its own line over the buttons: in a narrow column the counts would
  // otherwise run under "删除提示词".
  tk.eval({"grid", hint, "-row", 0, "-column", 0, "-columnspan", 4, "-sticky", "w", "-pady", Obj::list({0, 6})});
  keep("task_prompt_footer", footer);
  keep("task_prompt_hint_label", hint);
  struct FooterButton {
    const char* attribute;
    const char* text;
    std::function<void(State&)> command;
    const char* bg;
    const char* active;
  };
  const FooterButton footer_buttons[] = {
      {"task_prompt_delete_btn", "删除提示词", [](State& st) { st.delete_task_prompt(); }, "#353a40", "#484f57"},
      {"task_prompt_add_btn", "新增提示词", [](State& st) { st.add_task_prompt(); }, "#353a40", "#484f57"},
      {"task_prompt_save_btn", "保存提示词", [](State& st) { st.save_task_prompts(); }, "#1473e6", "#0d66d0"},
  };
  // Column 0 has the weight and pushes the buttons to the right edge in columns 1, 2 and 3; these
  // four columns are the hint's columnspan of 4.
  int column = 1;
  for (const FooterButton& b : footer_buttons) {
    widgets::RoundedButton button(tk, footer, b.text, callback(b.command),
                                  widgets::RoundedButton::Options{.width = 92, .height = 34, .bg = b.bg,
                                                                  .active = b.active, .radius = 8});
    // The first button has no gap on its left; each later one has 8 px.
    if (column == 1) {
      tk.eval({"grid", button.path(), "-row", 1, "-column", column, "-sticky", "e"});
    } else {
      tk.eval({"grid", button.path(), "-row", 1, "-column", column, "-sticky", "e", "-padx", Obj::list({8, 0})});
    }
    // Kept twice: the button object for set_enabled, its path for lookups through at().
    buttons.emplace(b.attribute, button);
    keep(b.attribute, button.path());
    ++column;
  }
  // Tk does not pass an event from a child to its parent frame, so each widget under the pointer
  // needs the wheel binding itself; the rows bind their own parts in build_prompt_row.
  for (const std::string& w : {wrap, list})
    for (const char* event : kWheelEvents) tk.eval({"bind", w, event, wheel_script(wheel_cmd)});
}

// One prompt row at the end of the list, in `look`. A row added after the
// build keeps at least a card's height and is recoloured at once; the
// built rows share the list's height with no minimum.
std::string State::build_prompt_row(const PromptRowLook& look, bool added) {
  const std::string& list = at("task_prompt_list");
  // The count before this row is added is the new row's index from 0: with twelve rows present, n
  // is 12, and the card goes into grid row 12, below rows 0 to 11.
  const size_t n = prompt_texts.size();
  const auto row_index = static_cast<long long>(n);
  // Rows of one uniform group with equal weights get equal heights, whatever their content asks
  // for.
  tk.eval({"grid", "rowconfigure", list, row_index, "-weight", 1, "-uniform", "prompt_rows", "-minsize",
           added ? 72 : 0});
  widgets::RoundedPanel card(tk, list, widgets::RoundedPanel::Options{.height = 72, .fill = look.fill,
                                                                      .border = look.border, .inset_x = 5,
                                                                      .inset_y = 4});
  if (added) card.set_palette(look.panel, look.fill, look.border);
  tk.eval({"grid", card.path(), "-row", row_index, "-column", 0, "-sticky", "nsew", "-pady", 4});
  const std::string& row = card.inner();
  tk.eval({"grid", "columnconfigure", row, 1, "-weight", 1});
  tk.eval({"grid", "rowconfigure", row, 0, "-weight", 1});
  const std::string number = row + ".number";
  tk.eval({"label", number, "-text", prompt_row_number(n), "-width", 3, "-background", look.fill, "-foreground",
           look.number, "-font", font(9, true)});
  tk.eval({"grid", number, "-row", 0, "-column", 0, "-sticky", "ns", "-padx", Obj::list({3, 0})});
  const std::string text = row + ".text";
  tk.eval({"text", text, "-height", 2, "-wrap", "word", "-undo", 1, "-background", look.fill, "-foreground",
           look.text, "-insertbackground", look.insert, "-relief", "flat", "-borderwidth", 0, "-padx", 10, "-pady", 8,
           "-font", font(10)});
  tk.eval({"grid", text, "-row", 0, "-column", 1, "-sticky", "nsew"});

  // On release, not on press: by then the text widget has taken the character in, so the summary
  // counts the text as it now stands.
  tk.eval({"bind", text, "<KeyRelease>", summary_cmd});
  // The index is fixed in the script when the row is built. It stays right because rows leave only
  // from the end, so no row changes its number.
  tk.eval({"bind", text, "<Enter>", Obj::list({popup_cmd, row_index, text})});
  tk.eval({"bind", text, "<Leave>", hide_popup_cmd});
  for (const std::string& w : {text, number, card.path(), row})
    for (const char* event : kWheelEvents) tk.eval({"bind", w, event, wheel_script(wheel_cmd)});
  const Obj focus = Obj::list({focus_cmd, text});
  // A click on the number puts the cursor in the row's text, so the whole card acts as the field.
  tk.eval({"bind", number, "<Button-1>", focus});
  // The leading "+" appends the script; without it, bind would replace any script the panel
  // already has for this event.
  for (const std::string& w : {card.path(), row}) tk.eval({"bind", w, "<Button-1>", "+" + focus.str()});

  // Both lists grow here and shrink in remove_last_prompt_row, always together, so index i names
  // the same row in each.
  prompt_texts.push_back(text);
  prompt_rows.push_back({card, number});
  return text;
}

// The rows' texts as they hold them (without the text widget's final
// newline).
std::vector<std::string> State::prompt_row_texts() {
  std::vector<std::string> out;
  out.reserve(prompt_texts.size());
  // Reading works on a disabled text widget too, so read-only rows are included.
  for (const auto& text : prompt_texts) out.push_back(tk.eval({text, "get", "1.0", "end-1c"}));
  return out;
}

std::vector<std::string> State::task_custom_prompt_values() {
  // Only the row texts are filled in; the other fields of the state keep their defaults, so no
  // store variable is read here.
  return catalog::task_custom_prompt_values(catalog::TaskPageState{.prompt_rows = prompt_row_texts()});
}

std::vector<std::string> State::task_custom_prompts() {
  // Takes the same rows-only state as task_custom_prompt_values, but applies the catalog's other
  // rule to it.
  return catalog::task_custom_prompts(catalog::TaskPageState{.prompt_rows = prompt_row_texts()});
}

bool State::custom_style_selected() {
  // An empty result from tk_integer also differs from 0, so a value that is no integer means no
  // custom style.
  if (tk_integer(host.variables().get(TASK_STYLE_VAR)) != 0) return false;
  // A custom-name preset's only style is the first one, and it is no custom style.
  try {
    auto catalog = host.entrance_catalog();
    const catalog::TaskPageState state = read_task_page_state(host.variables(), selection(), prompt_row_texts());
    return catalog::style_takes_prompt_rows(state, *catalog->tables(), 0);
  } catch (const Error&) {
    // When the catalog or the page state cannot be read, the style index alone decides, and it is
    // known to be 0 here.
    return true;
  }
}

void State::resize_task_prompt_panel(std::optional<size_t> visible_count) {
  // Without a count, the rows now in the list decide the height, so callers that add or remove
  // rows must do so first.
  tk.eval({prompt_panel->path(), "configure", "-height",
           prompt_panel_height(visible_count.value_or(prompt_rows.size()))});
}

// The last row goes; its grid row takes no space any more.
void State::remove_last_prompt_row() {
  // Needs at least one row: on an empty list the unsigned size would wrap round. It is taken
  // before the pops, so with twelve rows it is 11, the grid row being emptied.
  const auto row_index = static_cast<long long>(prompt_texts.size() - 1);
  tk.eval({"destroy", prompt_texts.back()});
  prompt_texts.pop_back();
  tk.eval({"destroy", prompt_rows.back().card.path()});
  prompt_rows.pop_back();
  // Grid keeps a row's settings after its widgets are gone. Left alone, the minimum height would
  // remain as a blank strip, and a later look at the group would still count this row.
  tk.eval({"grid", "rowconfigure", at("task_prompt_list"), row_index, "-weight", 0, "-minsize", 0, "-uniform", ""});
}

// Refills the rows in three steps: the plan is made from the present rows, the list is brought to
// the planned length at its end, then each planned row is written and sized. The plan must come
// before the length changes, since it is worked out from the rows as they stand.
void State::set_prompt_boxes(const std::vector<std::string>& values) {
  std::vector<bool> read_only;
  read_only.reserve(prompt_texts.size());
  // The text widget's own state is the record of which rows are read-only; no separate flag is
  // kept.
  for (const auto& text : prompt_texts) read_only.push_back(tk.eval({text, "cget", "-state"}) == "disabled");
  const PromptRefillPlan plan = prompt_refill_plan(read_only, values, custom_style_selected());
  for (size_t k = 0; k < plan.remove; ++k) remove_last_prompt_row();
  // Appended rows are coloured for the current theme as they are built, as no theme pass need
  // follow.
  for (size_t k = 0; k < plan.append; ++k) build_prompt_row(prompt_row_look(light()), true);
  const std::string& list = at("task_prompt_list");
  for (size_t i = 0; i < plan.rows.size(); ++i) {
    const std::string& text = prompt_texts[i];
    const auto row_index = static_cast<long long>(i);
    // A disabled text widget ignores insert and delete from scripts as well as from the keyboard,
    // so the row is opened for the refill and locked again only after the new text is in.
    tk.eval({text, "configure", "-state", "normal"});
    tk.eval({text, "delete", "1.0", "end"});
    if (!plan.rows[i].text.empty()) tk.eval({text, "insert", "1.0", plan.rows[i].text});
    if (plan.rows[i].read_only) tk.eval({text, "configure", "-state", "disabled"});
    const std::string& card = prompt_rows[i].card.path();
    tk.eval({"grid", card, "-row", row_index, "-column", 0, "-sticky", "nsew", "-pady", PROMPT_ROW_PADY});
    // Gives built and appended rows the same minimum height and group; until a refill, the built
    // ones have a minimum of 0 and the added ones 72.
    tk.eval({"grid", "rowconfigure", list, row_index, "-weight", 1, "-minsize", PROMPT_ROW_HEIGHT, "-uniform",
             std::string(PROMPT_ROWS_GROUP)});
    tk.eval({card, "configure", "-height", PROMPT_ROW_HEIGHT});
    tk.eval({text, "configure", "-height", PROMPT_TEXT_LINES});
  }
  // The count is written only where the store already has the variable, so a refill does not
  // create it.
  if (host.variables().exists(TASK_PROMPT_COUNT_VAR))
    host.variables().set(TASK_PROMPT_COUNT_VAR, std::to_string(plan.prompt_count));
  // Comes after the removals and additions, because the height is taken from the final number of
  // rows.
  resize_task_prompt_panel(std::nullopt);
  buttons.at("task_prompt_delete_btn").set_enabled(plan.delete_enabled);
}

// Changes how the rows look and whether they can be typed in, but not their texts or number. The
// rules get the style's editability with the row count for the states, and with the theme for the
// colours, so it has to run again when one of these changes.
void State::update_custom_prompt_state() {
  const bool editable = custom_style_selected();
  const PromptEditingState st = prompt_editing_state(editable, prompt_rows.size());
  const PromptRowColours c = prompt_row_colours(light(), editable);
  for (size_t i = 0; i < prompt_texts.size(); ++i) {
    tk.eval({prompt_texts[i], "configure", "-state", std::string(st.text_state), "-foreground",
             std::string(c.text), "-background", std::string(c.fill)});
    prompt_rows[i].card.set_palette(std::string(c.panel), std::string(c.fill), std::string(c.border));
    tk.eval({prompt_rows[i].number_label, "configure", "-background", std::string(c.fill), "-foreground",
             std::string(c.number)});
  }
  // The count field is optional, so it is looked up with find; at() would throw where the page has
  // none.
  if (auto it = paths.find("task_prompt_count_spin"); it != paths.end())
    tk.eval({it->second, "configure", "-state", std::string(st.count_spin_state)});
  buttons.at("task_prompt_save_btn").set_enabled(st.save_enabled);
  buttons.at("task_prompt_add_btn").set_enabled(st.add_enabled);
  buttons.at("task_prompt_delete_btn").set_enabled(st.delete_enabled);
  // Both sides are gridded again whichever style is chosen: the prompt panel in column 1, the left
  // panel over one column, with 7 px from each making a 14 px gap between them.
  tk.eval({"grid", prompt_panel->path(), "-row", 0, "-column", 1, "-sticky", "new", "-padx", Obj::list({7, 0})});
  tk.eval({"grid", "configure", at("task_left_panel"), "-columnspan", 1, "-padx", Obj::list({0, 7})});
}

void State::add_task_prompt() {
  const auto plan = prompt_add_plan(prompt_rows.size(), custom_style_selected());
  // An empty plan means that no row may be added now; the check is made here too, not just through
  // the button's enabled state.
  if (!plan) return;
  const std::string text = build_prompt_row(prompt_row_look(light()), true);
  // The summary reads the text widgets, so the new row must exist before it is called.
  update_task_prompt_summary();
  resize_task_prompt_panel(std::nullopt);
  buttons.at("task_prompt_delete_btn").set_enabled(true);
  // Typing goes straight into the new row without a click.
  tk.eval({"focus", text});
  // Tk works out the new layout when idle, so measuring the scroll region at once could still give
  // the size without the new row.
  host.timers().after_idle(callback([](State& st) { st.update_task_scrollregion(); }));
}

void State::delete_task_prompt() {
  // Planned from the row count and the stored prompt count before the removal; the removal would
  // change the first of them.
  const auto plan = prompt_delete_plan(prompt_rows.size(), custom_style_selected(),
                                       tk_integer(host.variables().get(TASK_PROMPT_COUNT_VAR)));
  if (!plan) return;
  remove_last_prompt_row();
  host.variables().set(TASK_PROMPT_COUNT_VAR, std::to_string(plan->prompt_count));
  // Read again after the removal, so the deleted row's text does not come back from the cache.
  custom_prompt_cache = task_custom_prompt_values();
  resize_task_prompt_panel(std::nullopt);
  buttons.at("task_prompt_delete_btn").set_enabled(plan->delete_enabled);
  // Runs after the new count is stored, because the page state is read from the variables as well
  // as from the rows.
  update_task_prompt_summary();
  host.timers().after_idle(callback([](State& st) { st.update_task_scrollregion(); }));
}

void State::update_task_prompt_summary() {
  // Builds a fresh page state from the variables, the selection and the row texts at each call, so
  // callers need only finish their own changes first.
  auto catalog = host.entrance_catalog();
  const catalog::TaskPageState state =
      read_task_page_state(host.variables(), selection(), prompt_row_texts());
  apply_task_prompt_summary(host.variables(), state, *catalog->tables());
}

void State::save_task_prompts() {
  auto catalog = host.entrance_catalog();
  // The rows are read at the moment of saving, so text typed since the last refill is included.
  const catalog::TaskPageState state =
      read_task_page_state(host.variables(), selection(), prompt_row_texts());
  // The cache goes along with the state, and dialogs come from the host, so the rule code needs no
  // access to the page.
  apply_save_task_prompts(host.variables(), host.dialogs(), state, catalog::catalog_view(*catalog),
                          custom_prompt_cache);
}

}  // namespace kestrune::workspace
