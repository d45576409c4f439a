// The folder cards: input, output, custom-name document and reference, their
// hover look, the folder and document choosers, the opening of a folder in
// the file manager, and the reference card's usage box.
#include "workspace/task_page/task_page_parts.h"

#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "ui/desktop_open.h"
#include "ui/dialogs.h"
#include "widgets/widget_support.h"

namespace kestrune::workspace {

namespace {

namespace fs = std::filesystem;

// Build-time colours of the folder cards' labels (the dark look's).
constexpr const char* kCardFill = "#292929";
constexpr const char* kTitleColour = "#d96f3f";
constexpr const char* kHintColour = "#929aa3";

}  // namespace

using ui::Obj;
using State = TaskPage::State;

// Lays out rows 0 and 1 of the card and leaves row 2 for the field and the buttons. The span
// counts the columns of row 2, so it is 2 for a field with one button and 3 for a field with two.
// The caller grids the returned panel itself. Both labels are kept under their attribute names,
// because the page's text is changed later through those names.
widgets::RoundedPanel State::build_folder_card(const std::string& parent, const char* title_attr, const char* title,
                                               const char* hint_attr, const char* hint, int span) {
  widgets::RoundedPanel card(tk, parent);
  const std::string& inner = card.inner();
  tk.eval({"grid", "columnconfigure", inner, 0, "-weight", 1});
  const std::string title_label = inner + ".title";
  tk.eval({"label", title_label, "-text", title, "-background", kCardFill, "-foreground", kTitleColour, "-font",
           font(12, true)});
  tk.eval({"grid", title_label, "-row", 0, "-column", 0, "-columnspan", span, "-sticky", "w"});
  keep(title_attr, title_label);
  const std::string hint_label = inner + ".hint";
  tk.eval({"label", hint_label, "-text", hint, "-background", kCardFill, "-foreground", kHintColour, "-font",
           font(10)});
  tk.eval({"grid", hint_label, "-row", 1, "-column", 0, "-columnspan", span, "-sticky", "w", "-pady",
           Obj::list({4, 12})});
  keep(hint_attr, hint_label);
  return card;
}

// The field takes the stretching column 0, and its 8 pixels on the right are the gap to the first
// button. The initial text counts only when the store has no such variable yet, so an existing
// path survives. An attribute name may be used once only, since emplace does not replace an entry
// that is already there.
void State::add_card_field(const widgets::RoundedPanel& card, const char* attribute, std::string_view variable,
                           std::optional<std::string_view> initial) {
  widgets::RoundedEntry field(tk, card.inner(), field_variable(variable, initial));
  tk.eval({"grid", field.path(), "-row", 2, "-column", 0, "-sticky", "ew", "-padx", Obj::list({0, 8})});
  entries.emplace(attribute, field);
  keep(attribute, field.path());
}

void State::add_card_button(const widgets::RoundedPanel& card, CardButton b) {
  widgets::RoundedButton button(tk, card.inner(), b.text, callback(b.command),
                                widgets::RoundedButton::Options{.width = b.width, .height = 36, .bg = "#1473e6",
                                                                .active = "#0d66d0", .radius = 8});
  // The first button already has the field's right padding beside it, so only a button that
  // follows another one asks for a gap of its own.
  if (b.gap) {
    tk.eval({"grid", button.path(), "-row", 2, "-column", b.column, "-padx", Obj::list({8, 0})});
  } else {
    tk.eval({"grid", button.path(), "-row", 2, "-column", b.column});
  }
  buttons.emplace(b.attribute, button);
  keep(b.attribute, button.path());
}

// Call this after the field and the buttons are added: their paths are looked up now and stored in
// the command. The list needs at least one button, because the fitting reads the first one to
// learn the current layout.
void State::wrap_when_narrow(const widgets::RoundedPanel& card, const char* field_attr,
                             std::vector<const char*> button_attrs) {
  std::vector<std::string> row;
  for (const char* attr : button_attrs) row.push_back(at(attr));
  const std::string name = command(
      "task_folder_card_fit", [canvas = card.path(), field = at(field_attr), row = std::move(row)](
                                  State& st, const std::vector<std::string>& a) {
        if (a.size() == 1) st.fit_folder_card(canvas, field, row, std::stoi(a[0]));
        return std::string();
      });
  // The plus sign adds the script to the bindings the panel already has, and Tk replaces %w with
  // the new width on each resize.
  tk.eval({"bind", card.inner(), "<Configure>", "+" + Obj::list({name, "%w"}).str()});
}

// Moves the buttons under the field when the card is too narrow for one row, and back again when
// there is room. If two buttons ask for 92 and 108 pixels, the row needs 160 + 8 + 100 + 116 =
// 384, so the card wraps at 383 and not at 384.
void State::fit_folder_card(const std::string& canvas, const std::string& field, const std::vector<std::string>& row,
                            int width) {
  constexpr int kFieldLeast = 160;  // a path's start stays readable
  constexpr int kRowGap = 8;
  int beside = kFieldLeast + kRowGap;
  for (const std::string& button : row) beside += std::stoi(tk.eval({"winfo", "reqwidth", button})) + kRowGap;
  const bool wrap = width < beside;
  // The present layout is read from the grid itself, where row 3 means wrapped, so no separate
  // flag can drift from it.
  const bool wrapped = tk.eval({"dict", "get", tk.eval({"grid", "info", row.front()}), "-row"}) == "3";
  // Without this return each further resize event would add or take the extra height again,
  // including the events that the height change below sets off.
  if (wrap == wrapped) return;
  const int columns = static_cast<int>(row.size()) + 1;
  // When wrapped, the field covers its own column and those of the buttons, and it drops the right
  // gap that no longer separates anything.
  tk.eval({"grid", "configure", field, "-columnspan", wrap ? columns : 1, "-padx",
           wrap ? Obj::list({0, 0}) : Obj::list({0, kRowGap})});
  for (const std::string& button : row)
    tk.eval({"grid", "configure", button, "-row", wrap ? 3 : 2, "-pady", wrap ? Obj::list({kRowGap, 0}) : Obj(0)});
  // The panel's canvas is given its height explicitly, so the new row has to be added by hand. A
  // button 36 pixels high makes the card 44 higher, and the same 44 come off when the row unwraps.
  const int added = std::stoi(tk.eval({"winfo", "reqheight", row.front()})) + kRowGap;
  const int height = std::stoi(tk.eval({"winfo", "reqheight", canvas}));
  tk.eval({canvas, "configure", "-height", wrap ? height + added : height - added});
}

// Uses the card's number as an index without a check, so the panel must already be in
// folder_panels. Its children must exist as well, because the binding walks those present at the
// time of the call.
void State::hover_wire(FolderCard card) {
  const auto& panel = folder_panels[static_cast<size_t>(card)];
  bind_task_folder_hover(panel.path(), card);
}

// Input and output stand side by side in row 0 of the left column; document and reference both use
// row 1. For each card the order is fixed: panel, field and buttons, folder_panels, narrow
// wrapping, and hover last.
void State::build_folder_cards() {
  const std::string left = at("task_left_panel");
  const std::string row = left + ".folders";
  tk.eval({"ttk::frame", row, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", row, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 14})});
  // The shared uniform group keeps both columns equally wide whatever their labels ask for.
  for (int c : {0, 1}) tk.eval({"grid", "columnconfigure", row, c, "-weight", 1, "-uniform", "task_folder"});
  keep("task_folder_row", row);

  widgets::RoundedPanel input = build_folder_card(row, "task_input_title_label", "▰  选择图片文件夹",
                                                  "task_input_hint_label", "选择需要处理的原始图片文件夹", 2);
  tk.eval({"grid", input.path(), "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", Obj::list({0, 7})});
  add_card_field(input, "task_input_entry", workspace_names::INPUT_DIR_VAR, "");
  add_card_button(input, {"task_input_browse_btn", "浏览", 92, [](State& st) { st.choose_task_input(); }, 1, false});
  // The order of these push_back calls is the index by which FolderCard finds its panel, so it
  // must follow the enumeration: input, output, custom-name document, reference.
  folder_panels.push_back(input);
  wrap_when_narrow(input, "task_input_entry", {"task_input_browse_btn"});

  widgets::RoundedPanel output = build_folder_card(row, "task_output_title_label", "▰  保存图片文件夹",
                                                   "task_output_hint_label", "选择生成结果的保存文件夹", 3);
  tk.eval({"grid", output.path(), "-row", 0, "-column", 1, "-sticky", "nsew", "-padx", Obj::list({7, 0})});
  add_card_field(output, "task_output_entry", workspace_names::OUTPUT_DIR_VAR, "");
  add_card_button(output,
                  {"task_output_browse_btn", "浏览", 92, [](State& st) { st.choose_task_output(); }, 1, false});
  add_card_button(output,
                  {"task_output_open_btn", "打开文件夹", 108, [](State& st) { st.open_task_output(); }, 2, true});
  folder_panels.push_back(output);
  wrap_when_narrow(output, "task_output_entry", {"task_output_browse_btn", "task_output_open_btn"});
  for (FolderCard card : {FolderCard::input, FolderCard::output}) hover_wire(card);

  widgets::RoundedPanel document =
      build_folder_card(left, "custom_name_document_title", "▰  选择定制文档", "custom_name_document_hint",
                        "按SKU货号匹配图片，读取文字内容，按定制ID保存并附核对原图", 2);
  tk.eval({"grid", document.path(), "-row", 1, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 14})});
  add_card_field(document, "custom_name_document_entry", CUSTOM_NAME_DOCUMENT_VAR, "");
  add_card_button(document, {"custom_name_document_button", "选择文档", 108,
                             [](State& st) { st.choose_custom_name_document(); }, 1, false});
  folder_panels.push_back(document);
  wrap_when_narrow(document, "custom_name_document_entry", {"custom_name_document_button"});
  keep("custom_name_document_panel", document.path());
  hover_wire(FolderCard::custom_name_document);
  // Removed only after it was gridded with its options, so that filling the page can show it again
  // in the same cell.
  tk.eval({"grid", "remove", document.path()});

  widgets::RoundedPanel reference =
      build_folder_card(left, "task_reference_title_label", "▰  选择参考图文件夹（可选）", "task_reference_hint_label",
                        "留空时不上传参考图；选择后固定使用文件夹内第一张图片", 3);
  tk.eval({"grid", reference.path(), "-row", 1, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 14})});
  // The box is made before the hover binding at the end, so entering it counts as entering the
  // card.
  const std::string usage = reference.inner() + ".usage";
  ui::Words usages;
  for (auto u : REFERENCE_USAGES) usages.emplace_back(u);
  tk.eval({"ttk::combobox", usage, "-state", "readonly", "-width", 28, "-style", "PS.Params.TCombobox",
           "-textvariable", field_variable(TASK_REFERENCE_USAGE_VAR, REFERENCE_USAGES[0]), "-values",
           Obj::list(usages)});
  // ttk sends this event when the user picks an entry, not when the variable is set from code; a
  // change made in code therefore does not run update_reference_usage.
  tk.eval({"bind", usage, "<<ComboboxSelected>>",
           action("task_page_reference_usage", [](State& st) { st.update_reference_usage(); })});
  // Row 3 is for the buttons when the card is too narrow for them beside the field.
  tk.eval({"grid", usage, "-row", 4, "-column", 0, "-columnspan", 3, "-sticky", "w", "-pady", Obj::list({8, 0})});
  keep("task_reference_usage_box", usage);
  add_card_field(reference, "task_reference_entry", TASK_REFERENCE_DIR_VAR, "");
  add_card_button(reference, {"task_reference_browse_btn", "浏览", 92,
                              [](State& st) { st.choose_task_reference(); }, 1, false});
  add_card_button(reference, {"task_reference_open_btn", "打开文件夹", 108,
                              [](State& st) { st.open_task_reference(); }, 2, true});
  folder_panels.push_back(reference);
  wrap_when_narrow(reference, "task_reference_entry", {"task_reference_browse_btn", "task_reference_open_btn"});
  keep("task_reference_folder_panel", reference.path());
  hover_wire(FolderCard::reference);
}

// Tk reports Leave on a widget when the pointer moves onto one of its children, so the whole tree
// below the card is bound, not just the panel. The scripts are added to the widgets' own bindings.
// Calling this twice for one card would therefore run them twice. The card travels as its number,
// which the hover commands turn back into a FolderCard.
void State::bind_task_folder_hover(const std::string& widget, FolderCard card) {
  const auto n = static_cast<long long>(card);
  tk.eval({"bind", widget, "<Enter>", "+" + Obj::list({hover_enter_cmd, n}).str()});
  tk.eval({"bind", widget, "<Leave>", "+" + Obj::list({hover_leave_cmd, n}).str()});
  for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", widget})))
    bind_task_folder_hover(child, card);
}

// Repaints the panel, its labels, the button beside the field and the field itself from one
// palette. The lookups by name throw when an entry is absent, so the card must have been built.
void State::set_task_folder_hover(FolderCard card, bool hover) {
  const FolderCardPalette p = folder_card_palette(light(), hover);
  widgets::RoundedPanel& panel = folder_panels.at(static_cast<size_t>(card));
  panel.set_palette(p.canvas, p.fill, p.border);
  bool first = true;
  for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", panel.inner()}))) {
    // Only classic Tk labels pass; the entry, the buttons and the ttk combobox are skipped. The
    // first label gets the title colour and the rest the hint colour, which works because
    // build_folder_card creates the title before the hint.
    if (tk.eval({"winfo", "class", child}) != "Label") continue;
    tk.eval({child, "configure", "-background", p.fill, "-foreground", first ? p.title : p.hint});
    first = false;
  }
  // The names start out as the output card's pair, so its case below has nothing to set.
  const char* button = "task_output_browse_btn";
  const char* field = "task_output_entry";
  switch (card) {
    case FolderCard::input: button = "task_input_browse_btn", field = "task_input_entry"; break;
    case FolderCard::custom_name_document:
      button = "custom_name_document_button", field = "custom_name_document_entry";
      break;
    case FolderCard::reference: button = "task_reference_browse_btn", field = "task_reference_entry"; break;
    case FolderCard::output: break;
  }
  buttons.at(button).set_palette(p.button_normal, p.button_active, p.fill, p.button_text);
  entries.at(field).set_palette(p.fill, p.field_fill, p.field_border, p.field_text, p.field_insert);
}

// Decides from where the pointer is now instead of trusting the Leave event, which also comes when
// the pointer only moves from the panel to its field or button.
void State::refresh_task_folder_hover(FolderCard card) {
  std::optional<int> x, y;
  std::optional<ScreenRect> rect;
  try {
    const std::string& panel = folder_panels.at(static_cast<size_t>(card)).path();
    x = std::stoi(tk.eval({"winfo", "pointerx", "."}));
    y = std::stoi(tk.eval({"winfo", "pointery", "."}));
    rect = ScreenRect{widgets::winfo_int(tk, "rootx", panel), widgets::winfo_int(tk, "rooty", panel),
                      widgets::winfo_int(tk, "width", panel), widgets::winfo_int(tk, "height", panel)};
  } catch (const ui::TclError&) {
    // Read while the window goes away: the card rests.
    rect.reset();
  }
  set_task_folder_hover(card, pointer_over_card(x, y, rect));
}

// The chooser's start folder is worked out from the variable's present value. A cancelled or empty
// choice leaves the variable as it was; otherwise setting it is enough, since the field shows that
// same variable.
void State::choose_folder_into(const char* title, std::string_view variable) {
  const auto chosen = host.dialogs().choose_folder(title, ui::chooser_start_folder(host.variables().get(variable)));
  if (chosen && !chosen->empty()) host.variables().set(variable, chosen->string());
}

void State::choose_task_input() { choose_folder_into("选择图片文件夹", workspace_names::INPUT_DIR_VAR); }

void State::choose_task_output() { choose_folder_into("选择保存图片文件夹", workspace_names::OUTPUT_DIR_VAR); }

void State::choose_task_reference() { choose_folder_into("选择参考图文件夹（可选）", TASK_REFERENCE_DIR_VAR); }

void State::choose_custom_name_document() {
  // The second filter admits any file, so the stored path need not end in one of the three listed
  // extensions.
  const auto chosen = host.dialogs().choose_file(
      "选择定制文档", {}, {{"定制文档", {"*.xlsx", "*.xlsm", "*.csv"}}, {"所有文件", {"*.*"}}});
  if (chosen && !chosen->empty()) host.variables().set(CUSTOM_NAME_DOCUMENT_VAR, chosen->string());
}

void State::open_task_output() {
  open_task_folder(text::strip(host.variables().get(workspace_names::OUTPUT_DIR_VAR)),
                   "请先选择有效的保存图片文件夹。");
}

void State::open_task_reference() {
  open_task_folder(text::strip(host.variables().get(TASK_REFERENCE_DIR_VAR)), "请先选择有效的参考图文件夹。");
}

void State::open_task_folder(const std::string& folder, const std::string& missing_message) {
  const std::string trimmed = text::strip(folder);
  // With an error code, is_directory returns false for a path it cannot read instead of throwing,
  // so such a path gets the same warning as a missing or empty one.
  std::error_code ec;
  if (trimmed.empty() || !fs::is_directory(fs::path(trimmed), ec)) {
    host.dialogs().warning("文件夹不存在", missing_message);
    return;
  }
  // The posting function carries its own copy of opener and does not reach through the page's
  // state. The error handler holds the state weakly, so a failure reported after the page is gone
  // shows no dialog.
  ui::open_folder_reporting(
      fs::path(trimmed), [gate = opener](std::function<void()> fn) { gate->post(std::move(fn)); },
      [weak = self](const std::string& message) {
        if (auto st = weak.lock()) st->host.dialogs().error("打开失败", message);
      });
}

void State::update_reference_usage() {
  const ReferenceUsageOutcome out =
      reference_usage(host.variables().get(TASK_REFERENCE_USAGE_VAR), task_custom_prompts().size(),
                      print_transfer_texts(host.workspace_neighbours()));
  tk.eval({at("task_reference_title_label"), "configure", "-text", out.title});
  tk.eval({at("task_reference_hint_label"), "configure", "-text", out.hint});
  // Without prompt rows in the outcome, the boxes keep the text they hold.
  if (out.prompt_rows) set_prompt_boxes(*out.prompt_rows);
}

}  // namespace kestrune::workspace
