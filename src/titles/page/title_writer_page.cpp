/*
 * Connects the page's widgets and Tcl variables with the title run. The field values live in Tcl:
 * start gathers them into one TitleStartFields and gives it to the runner, whose reports come back
 * through PageRunSink to the status, progress bar, log and start button. The constructor loads
 * models and built-in instructions, builds the widgets and only then creates the runner. The
 * public methods mostly forward to the shared State, which callbacks and the sink hold weakly.
 */
#include "titles/page/title_writer_page.h"

#include <algorithm>

#include "core/text.h"
#include "titles/engine/title_run.h"
#include "titles/engine/title_writer.h"
#include "titles/page/title_page_rules.h"
#include "titles/page/title_writer_page_state.h"
#include "widgets/widget_support.h"

namespace kestrune::titles {

using ui::Obj;
using ui::Words;

// --- Instruction source and models --------------------------------------------

void TitleWriterPage::State::reload_models() {
  // The next start passes these two to the runner, so a reload decides what a later run works
  // with.
  models = load_title_models(services.program_dir);
  builtin_title_prompts = load_builtin_title_prompts(services.program_dir);
  Words names;
  for (const auto& record : models) names.emplace_back(record_text(record, "name"));
  tk.eval({w.model_box, "configure", "-values", Obj::list(names)});
  set(v.model, reloaded_title_model(models, get(v.model)));
}

void TitleWriterPage::State::change_system_prompt() {
  // `source` and `platform_choosable` can stay at their defaults, as pick_instruction_source sets
  // both whichever way it goes.
  InstructionPanel now;
  now.text = prompt_text();
  now.editable = prompt_editable();
  now.buffer = custom_prompt_buffer;
  now.platform = get(v.platform);
  const InstructionPanel next = pick_instruction_source(now, get(v.system_prompt));
  // When the pick changes neither text nor state, the text widget is left alone; picking "无" again
  // does not rewrite what the user is typing.
  if (next.text != now.text || next.editable != now.editable) {
    widgets::replace_text(tk, w.prompt, next.text);
    tk.eval({w.prompt, "configure", "-state", next.editable ? "normal" : "disabled"});
  }
  colour_prompt(palette(light));
  custom_prompt_buffer = next.buffer;
  if (next.platform != now.platform) set(v.platform, next.platform);
  tk.eval({w.platform_box, "configure", "-state", next.platform_choosable ? "readonly" : "disabled"});
  // An open pop-up still holds the earlier text, and its next key release would copy that over the
  // instruction. Closing copies nothing back.
  close_prompt_popup();
}

void TitleWriterPage::State::choose_folder(bool input) {
  if (!services.dialogs) return;
  const auto chosen =
      services.dialogs->choose_folder(input ? "选择待写标题的图片文件夹" : "选择标题结果保存文件夹");
  // No choice or an empty path leaves both folders as they were.
  if (!chosen || chosen->empty()) return;
  const std::string folder = chosen->string();
  if (input) {
    set(v.input, folder);
    // Only an empty output follows the input: choosing /a first sets both to /a, and choosing /b
    // afterwards changes the input alone.
    if (get(v.output).empty()) set(v.output, folder);
  } else {
    set(v.output, folder);
  }
}

void TitleWriterPage::State::open_folder(const std::string& value) {
  // The callback captures this pointer instead of the State, so reporting an error does not depend
  // on the page still being there.
  ui::Dialogs* dialogs = services.dialogs;
  ui::open_folder_reporting(
      fs::u8path(text::strip(value)), services.post,
      [dialogs](const std::string& message) {
        if (dialogs) dialogs->error("打开失败", message);
      },
      services.open_folder);
}

// --- The run ----------------------------------------------------------------------

TitleStartFields TitleWriterPage::State::fields() const {
  TitleStartFields f;
  f.input_folder = get(v.input);
  f.output_folder = get(v.output);
  f.platform = get(v.platform);
  f.instruction_source = get(v.system_prompt);
  f.prompt_text = prompt_text();
  f.language = get(v.prompt_language);
  f.product_name = get(v.product_name);
  // Tcl variables hold text; "1" means ticked and anything else counts as off.
  f.excel = get(v.excel) == "1";
  f.rename = get(v.rename) == "1";
  f.prefix = get(v.prefix);
  f.suffix = get(v.suffix);
  f.model_name = get(v.model);
  return f;
}

void TitleWriterPage::State::start() {
  // There is no runner when the page was built without `post`.
  if (!runner) return;
  // The keys must be set before start is called for this run to use the renewed ones.
  if (services.current_keys) runner->set_api_keys(services.current_keys());
  // An empty result means the run has started; otherwise it holds the title, text and kind of the
  // box to show. Without dialogs a refusal goes unshown.
  const auto refusal = runner->start(fields(), models, builtin_title_prompts);
  if (!refusal && services.started) services.started();
  if (!refusal || !services.dialogs) return;
  if (refusal->kind == BoxKind::info) services.dialogs->info(refusal->title, refusal->text);
  else services.dialogs->warning(refusal->title, refusal->text);
}

void PageRunSink::set_status(const std::string& text) {
  if (auto st = page_.lock()) st->set(st->v.status, text);
}

void PageRunSink::reset_progress(std::size_t maximum) {
  if (auto st = page_.lock()) {
    // The maximum is at least 1, so a run of 0 steps still gives the bar a valid range, and the
    // value returns to 0 with it.
    st->tk.eval({st->w.progress, "configure", "-maximum", static_cast<long long>(std::max<std::size_t>(maximum, 1)),
                 "-value", 0});
  }
}

void PageRunSink::set_progress(std::size_t value) {
  if (auto st = page_.lock()) st->tk.eval({st->w.progress, "configure", "-value", static_cast<long long>(value)});
}

void PageRunSink::append_log(const std::string& line) {
  if (auto st = page_.lock()) {
    // A disabled Tk text ignores inserts from code as well as from the keyboard, so the log is
    // unlocked for the new line, scrolled to it and locked again.
    st->tk.eval({st->w.log, "configure", "-state", "normal"});
    st->tk.eval({st->w.log, "insert", "end", line + "\n"});
    st->tk.eval({st->w.log, "see", "end"});
    st->tk.eval({st->w.log, "configure", "-state", "disabled"});
  }
}

void PageRunSink::set_start_enabled(bool enabled) {
  // The button is used without a check, so it has to exist before a run reports anything.
  if (auto st = page_.lock()) st->start_btn->set_enabled(enabled);
}

// --- The page -------------------------------------------------------------------

TitleWriterPage::TitleWriterPage(ui::Tk& tk, const std::string& path,
                                 const std::map<std::string, std::string>& api_keys, TitleWriterServices services)
    : state_(std::make_shared<State>(tk, path, api_keys, std::move(services))) {
  State& s = *state_;
  s.models = load_title_models(s.services.program_dir);
  s.builtin_title_prompts = load_builtin_title_prompts(s.services.program_dir);
  // build receives the State as a weak_ptr, so the commands it is handed on to need not keep a
  // closed page alive.
  s.build(state_);
  if (s.services.post) {
    // Created after build, as the sink writes to the page's widgets. The sink holds the page
    // weakly because the State owns the runner: a shared pointer back would form a cycle and
    // neither would be freed.
    s.runner.emplace(std::make_shared<PageRunSink>(state_), s.services.post, s.api_keys, s.services.program_dir);
  }
}

TitleWriterPage::~TitleWriterPage() = default;

// The references returned by this and the other getters point into the State and are valid only
// while it lives.
const std::string& TitleWriterPage::path() const { return state_->path; }
const TitleWriterWidgets& TitleWriterPage::widgets() const { return state_->w; }
const TitleWriterVariables& TitleWriterPage::variables() const { return state_->v; }
std::string TitleWriterPage::value(const std::string& variable) const { return state_->get(variable); }
void TitleWriterPage::apply_theme(bool light) { state_->apply_theme(light); }
void TitleWriterPage::reload_models() { state_->reload_models(); }
void TitleWriterPage::change_system_prompt() { state_->change_system_prompt(); }
void TitleWriterPage::start() { state_->start(); }
void TitleWriterPage::stop() {
  if (state_->runner) state_->runner->stop();
}
void TitleWriterPage::open_folder(const std::string& value) { state_->open_folder(value); }
// Asks Tk as well, since the stored path can outlast its window when that was destroyed without
// close_prompt_popup.
std::string TitleWriterPage::prompt_popup() const {
  return state_->exists(state_->prompt_popup) ? state_->prompt_popup : std::string();
}
std::string TitleWriterPage::prompt_popup_editor() const {
  // Follows the pop-up's check, so an editor path is not reported for a window that has gone.
  return prompt_popup().empty() ? std::string() : state_->prompt_popup_editor;
}
void TitleWriterPage::choose_input() { state_->choose_folder(true); }
void TitleWriterPage::choose_output() { state_->choose_folder(false); }
// reload_models assigns to this same object: a kept reference shows the new list, but references
// to single records do not survive a reload.
const ojson& TitleWriterPage::models() const { return state_->models; }
const std::map<std::string, std::string>& TitleWriterPage::builtin_title_prompts() const {
  return state_->builtin_title_prompts;
}
const std::string& TitleWriterPage::custom_prompt_buffer() const { return state_->custom_prompt_buffer; }

}  // namespace kestrune::titles
