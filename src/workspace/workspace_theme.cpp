/*
 * Recolours the workspace for the light or dark look by joining fixed tables with the widget paths
 * of a scene. theme_colours builds the colours of one look, Tables picks the rows of a role and
 * resolves their values through theme_value, and the two apply functions walk the scene and hand
 * the results to a ThemeLayer. TkThemeLayer turns those calls into Tcl commands, palette changes
 * on registered widgets, or hooks. Order matters in a pass: ttk styles are set before frames take
 * them, backgrounds before cards are painted, and read-only prompts come last in the task page's
 * part.
 */
#include "workspace/workspace_theme.h"

#include "ui/tk.h"
#include "widgets/widget_support.h"

namespace kestrune::workspace {

namespace {

constexpr ThemeValue same(std::string_view v) { return {v, v}; }
constexpr ThemeValue kept{"", ""};

// Colours several rows share.
constexpr ThemeValue kBlue = same("#1473e6");
constexpr ThemeValue kBlueActive = same("#0d66d0");
constexpr ThemeValue kWhite = same("#ffffff");
constexpr ThemeValue kDisabled{"#d4d9de", "#303030"};
constexpr ThemeValue kGreyFace{"#e1e6eb", "#353a40"};
constexpr ThemeValue kGreyActive{"#cfd6dd", "#484f57"};
constexpr ThemeValue kGreyText{"#20252b", "#ffffff"};
constexpr ThemeValue kBackFace{"#e2e6ea", "#30343a"};
constexpr ThemeValue kBackActive{"#d2d8de", "#414851"};
constexpr ThemeValue kBackText{"#20252b", "#f4f6f8"};
// A value starting with '@' names a field of ThemeColours, or a font, and is looked up by
// theme_value during a pass. That lets the tables be built once although some colours are known
// only at run time.
constexpr ThemeValue kPromptPanel = same("@prompt_panel_bg");
constexpr ThemeValue kWorkspaceBackground = same("@workspace_bg");
constexpr ThemeValue kParamsBg = same("@params_bg");

// The rows and the pass must spell this style alike, because style_options compares whole names
// and returns no options when none match.
constexpr std::string_view kWorksStyle = "PS.Works.TLabelframe";

}  // namespace

// Built on the first call and shared by reference after that. One style spans several rows, which
// style_options gathers in table order for a single configure command. A new style also has to be
// named in apply_workspace_theme, or its rows have no effect.
const std::vector<StyleRow>& theme_style_table() {
  static const std::vector<StyleRow> rows{
      {"PS.Workspace.TFrame", "background", kWorkspaceBackground},
      {"PS.Workspace.TLabel", "background", kWorkspaceBackground},
      {"PS.Workspace.TLabel", "foreground", {"#242424", "#d6d6d6"}},
      {"PS.WorkspaceTitle.TLabel", "background", kWorkspaceBackground},
      {"PS.WorkspaceTitle.TLabel", "foreground", {"#202020", "#e8e8e8"}},
      {"PS.Params.TFrame", "background", kParamsBg},
      {"PS.Params.TLabel", "background", kParamsBg},
      {"PS.Params.TLabel", "foreground", {"#20252b", "#edf2f7"}},
      {"PS.Params.TLabel", "font", same("@font10")},
      {"PS.ParamsTitle.TLabel", "background", kParamsBg},
      {"PS.ParamsTitle.TLabel", "foreground", {"#20252b", "#ffffff"}},
      {"PS.ParamsTitle.TLabel", "font", same("@font13bold")},
      {"PS.Params.TCombobox", "fieldbackground", {"#ffffff", "#181c20"}},
      {"PS.Params.TCombobox", "background", {"#ffffff", "#181c20"}},
      {"PS.Params.TCombobox", "foreground", {"#20252b", "#f4f6f8"}},
      {"PS.Params.TCombobox", "arrowcolor", {"#59636d", "#c8d0d8"}},
      {"PS.Params.TCombobox", "arrowsize", same("13")},
      {"PS.Params.TCombobox", "font", same("@font11")},
      {"PS.Params.TCombobox", "padding", same("5 3")},
      {"PS.Params.TSpinbox", "fieldbackground", {"#ffffff", "#181c20"}},
      {"PS.Params.TSpinbox", "background", {"#ffffff", "#181c20"}},
      {"PS.Params.TSpinbox", "foreground", {"#20252b", "#f4f6f8"}},
      {"PS.Params.TSpinbox", "insertcolor", {"#20252b", "#ffffff"}},
      {"PS.Params.TSpinbox", "insertwidth", same("2")},
      {"PS.Params.TSpinbox", "arrowcolor", {"#59636d", "#c8d0d8"}},
      {"PS.Params.TSpinbox", "arrowsize", same("13")},
      {"PS.Params.TSpinbox", "font", same("@font11")},
      {"PS.Params.TSpinbox", "padding", same("5 3")},
      {kWorksStyle, "background", kWorkspaceBackground},
      {kWorksStyle, "foreground", same("@sidebar_text")},
      {kWorksStyle, "bordercolor", {"#c8c8c8", "#333333"}},
      {kWorksStyle, "lightcolor", kWorkspaceBackground},
      {kWorksStyle, "darkcolor", kWorkspaceBackground},
  };
  return rows;
}

// The colours after the role are normal, active, parent_bg, fg, selected and disabled. parent_bg
// has to follow the surface the button stands on: task_save_btn uses kParamsBg and task_start_btn
// the workspace background, though their other colours are the same.
const std::vector<ButtonRow>& theme_button_table() {
  static const std::vector<ButtonRow> rows{
      {"new_task_button", kBlue, kBlueActive, same("@sidebar_bg"), kWhite, kept, kept},
      {"nav_buttons", same("@sidebar_bg"), same("@active_bg"), same("@sidebar_bg"), same("@sidebar_text"),
       same("@selected_bg"), kept},
      {"task_prompt_save_btn", kBlue, kBlueActive, kPromptPanel, kWhite, kept, kDisabled},
      {"task_prompt_add_btn", kGreyFace, kGreyActive, kPromptPanel, kGreyText, kept, kDisabled},
      {"task_prompt_delete_btn", kGreyFace, kGreyActive, kPromptPanel, kGreyText, kept, kDisabled},
      {"browse_buttons", kBlue, kBlueActive, same("@panel_fill"), kWhite, kept, kept},
      // The open-folder buttons follow the look with the browse buttons.
      {"open_buttons", kBlue, kBlueActive, same("@panel_fill"), kWhite, kept, kept},
      {"back_buttons", kBackFace, kBackActive, kWorkspaceBackground, kBackText, kept, kept},
      {"editor_back_btn", kBackFace, kBackActive, same("@palette_panel"), kBackText, kept, kept},
      {"task_save_btn", kBlue, kBlueActive, kParamsBg, kWhite, kept, kDisabled},
      {"task_start_btn", kBlue, kBlueActive, kWorkspaceBackground, kWhite, kept, kDisabled},
      {"other_action_buttons", kGreyFace, kGreyActive, kWorkspaceBackground, kGreyText, kept, kDisabled},
  };
  return rows;
}

// Serves panels and entries alike: panels read background, fill and border, entries also text and
// insert. A nested surface repeats the fill of the one around it as its background:
// prompt_row_card has #ffffff and #292929 there, the fill of task_prompt_panel, so change both
// together.
const std::vector<SurfaceRow>& theme_surface_table() {
  static const std::vector<SurfaceRow> rows{
      {"task_params_panel", kWorkspaceBackground, kParamsBg, {"#c8d0d8", "#343b44"}, kept, kept},
      {"task_prompt_panel", kWorkspaceBackground, {"#ffffff", "#292929"}, {"#c2c9d0", "#414141"}, kept, kept},
      {"prompt_row_card", {"#ffffff", "#292929"}, {"#ffffff", "#232323"}, {"#c6ced7", "#414141"}, kept, kept},
      {"task_folder_panels", kWorkspaceBackground, same("@panel_fill"), same("@panel_border"), kept, kept},
      {"folder_entries", same("@panel_fill"), {"#ffffff", "#1d1d1d"}, {"#c8cfd6", "#4a4a4a"}, {"#20252b", "#f4f6f8"},
       {"#20252b", "#ffffff"}},
  };
  return rows;
}

// One row sets one option, so a role with two colours has two rows. A role may cover several
// widgets: entrance_page colours the holder, canvas, frame and cards of the img2img page. The
// background of prompt_row_number equals the fill of prompt_row_card, so the number blends into
// its card.
const std::vector<WidgetRow>& theme_widget_table() {
  static const std::vector<WidgetRow> rows{
      {"update_status_frame", "background", same("@update_bg")},
      {"update_status_frame", "highlightbackground", {"#c8cfd6", "#3c4654"}},
      {"update_status_labels", "background", same("@update_bg")},
      {"update_status_labels", "foreground", {"#0875d1", "#43a5ff"}},
      {"nav", "background", same("@sidebar_bg")},
      {"nav_open_label", "background", same("@sidebar_bg")},
      {"nav_open_label", "foreground", same("@sidebar_text")},
      {"nav_separator", "background", {"#bdbdbd", "#3a3a3a"}},
      {"sidebar_slogan", "background", same("@sidebar_bg")},
      {"canvas", "background", same("@palette_root")},
      {"all_works_canvas", "background", kWorkspaceBackground},
      {"entrance_page", "background", kWorkspaceBackground},
      {"playbook_page", "background", kWorkspaceBackground},
      {"task_page", "background", kWorkspaceBackground},
      {"task_prompt_texts", "background", {"#ffffff", "#232323"}},
      {"task_prompt_texts", "foreground", {"#20252b", "#f2f2f2"}},
      {"task_prompt_texts", "insertbackground", {"#20252b", "#ffffff"}},
      {"prompt_panel_frames", "background", kPromptPanel},
      {"task_prompt_title_label", "background", kPromptPanel},
      {"task_prompt_title_label", "foreground", {"#20252b", "#f4f6f8"}},
      {"task_prompt_limit_label", "background", kPromptPanel},
      {"task_prompt_limit_label", "foreground", {"#68717a", "#929aa3"}},
      {"task_prompt_hint_label", "background", kPromptPanel},
      {"task_prompt_hint_label", "foreground", {"#68717a", "#c7cdd4"}},
      {"prompt_row_number", "background", {"#ffffff", "#232323"}},
      {"prompt_row_number", "foreground", {"#20252b", "#ffffff"}},
      {"folder_titles", "background", same("@panel_fill")},
      {"folder_titles", "foreground", same("#d96f3f")},
      {"folder_hints", "background", same("@panel_fill")},
      {"folder_hints", "foreground", {"#68717a", "#929aa3"}},
      {"cards", "background", kWorkspaceBackground},
      {"cards", "highlightbackground", kWorkspaceBackground},
  };
  return rows;
}

// The palette colours and the font family come from the caller and do not depend on light.
// panel_fill and prompt_panel_bg are separate fields because they agree only in the dark look, at
// #292929; in the light one they are #f7f7f7 and #ffffff.
ThemeColours theme_colours(bool light, std::string palette_root, std::string palette_panel, std::string font_family) {
  ThemeColours c;
  c.light = light;
  c.workspace_bg = light ? "#ececec" : "#1b1b1b";
  c.update_bg = light ? "#f7f7f7" : "#202329";
  c.sidebar_bg = light ? "#e3e3e3" : "#242424";
  c.sidebar_text = light ? "#222222" : "#f0f0f0";
  c.selected_bg = light ? "#cccccc" : "#3b3b3b";
  c.active_bg = light ? "#c3c3c3" : "#414141";
  c.params_bg = light ? "#f5f7f9" : "#24292f";
  c.prompt_panel_bg = light ? "#ffffff" : "#292929";
  c.panel_fill = light ? "#f7f7f7" : "#292929";
  c.panel_border = light ? "#b7bec5" : "#414141";
  c.palette_root = std::move(palette_root);
  c.palette_panel = std::move(palette_panel);
  c.font_family = std::move(font_family);
  return c;
}

// Picks the look's side of the pair first, then resolves it. In the light look kGreyFace gives
// #e1e6eb as it stands, while @sidebar_bg gives #e3e3e3, the field theme_colours filled in. An '@'
// name that matches nothing gives an empty string.
std::string theme_value(const ThemeValue& value, const ThemeColours& c) {
  const std::string_view v = c.light ? value.light : value.dark;
  if (v.empty() || v.front() != '@') return std::string(v);
  const std::string_view name = v.substr(1);
  const std::pair<std::string_view, const std::string*> derived[] = {
      {"workspace_bg", &c.workspace_bg},   {"update_bg", &c.update_bg},
      {"sidebar_bg", &c.sidebar_bg},       {"sidebar_text", &c.sidebar_text},
      {"selected_bg", &c.selected_bg},     {"active_bg", &c.active_bg},
      {"params_bg", &c.params_bg},         {"prompt_panel_bg", &c.prompt_panel_bg},
      {"panel_fill", &c.panel_fill},       {"panel_border", &c.panel_border},
      {"palette_root", &c.palette_root},   {"palette_panel", &c.palette_panel},
  };
  for (const auto& [key, colour] : derived)
    if (key == name) return *colour;
  // A Tk font description as Tcl reads the list; made without an
  // interpreter so the tables can be checked without one. Family names hold
  // no braces.
  std::string family = c.font_family;
  // Braces keep a family with a space one list element: Open Sans becomes {Open Sans} 10, where
  // the bare words would be read as the family Open with Sans in the place of the size. An empty
  // family becomes {}, which keeps the size second.
  if (family.empty() || family.find_first_of(" \t\n;$[]\\\"") != std::string::npos) family = "{" + family + "}";
  if (name == "font10") return family + " 10";
  if (name == "font11") return family + " 11";
  if (name == "font13bold") return family + " 13 bold";
  return {};
}

namespace {

// The pass's look-ups into the tables; a role missing from a table is a
// fault of this file, caught by its tests.
struct Tables {
  // A reference, so a Tables must not outlive the colours; each pass makes its own on the stack.
  const ThemeColours& c;

  ThemeOptions style_options(std::string_view style) const {
    ThemeOptions out;
    for (const auto& row : theme_style_table())
      if (row.style == style) out.emplace_back("-" + std::string(row.option), theme_value(row.value, c));
    return out;
  }
  // The options of a plain widget role; a colour not known (an empty one)
  // is left as it is.
  ThemeOptions widget_options(std::string_view role) const {
    ThemeOptions out;
    for (const auto& row : theme_widget_table()) {
      if (row.role != role) continue;
      std::string value = theme_value(row.value, c);
      if (!value.empty()) out.emplace_back("-" + std::string(row.option), std::move(value));
    }
    return out;
  }
  // The first row with the role decides. normal, active and parent_bg are passed on as plain
  // strings even when empty; TkThemeLayer::button answers an empty parent_bg by asking the widget.
  ButtonPalette button(std::string_view role) const {
    for (const auto& row : theme_button_table()) {
      if (row.role != role) continue;
      auto optional = [this](const ThemeValue& v) -> std::optional<std::string> {
        std::string s = theme_value(v, c);
        // An empty value becomes nullopt, so set_palette can tell that no colour was given.
        if (s.empty()) return std::nullopt;
        return s;
      };
      return {theme_value(row.normal, c), theme_value(row.active, c), theme_value(row.parent_bg, c),
              optional(row.fg),           optional(row.selected),     optional(row.disabled)};
    }
    return {};
  }
  // The pointer leads into the static table, which does not change once built, so it stays valid
  // after the call.
  const SurfaceRow* surface(std::string_view role) const {
    for (const auto& row : theme_surface_table())
      if (row.role == role) return &row;
    return nullptr;
  }
  PanelPalette panel(std::string_view role) const {
    const SurfaceRow* row = surface(role);
    if (!row) return {};
    return {theme_value(row->background, c), theme_value(row->fill, c), theme_value(row->border, c)};
  }
  EntryPalette entry(std::string_view role) const {
    const SurfaceRow* row = surface(role);
    if (!row) return {};
    return {theme_value(row->background, c), theme_value(row->fill, c), theme_value(row->border, c),
            theme_value(row->text, c), theme_value(row->insert, c)};
  }
};

// An empty path stands for a widget that is not there and is skipped. Code that calls
// layer.configure directly has to make that check itself where a path may be empty.
void configure_each(ThemeLayer& layer, const std::vector<std::string>& widgets, const ThemeOptions& options) {
  for (const auto& w : widgets)
    if (!w.empty()) layer.configure(w, options);
}

// First half of the task page, used by both apply functions. The caller colours the back button
// next and then runs task_page_theme_end, whose prompt update would be overwritten if it ran
// before this.
void task_page_theme(const TaskThemeScene& task, ThemeLayer& layer, const Tables& t) {
  // The page's scrolling area and the style strip.
  const ThemeOptions page = t.widget_options("task_page");
  layer.configure(task.task_holder, page);
  layer.configure(task.task_canvas, page);
  layer.configure(task.task_style_frame, page);
  // Every prompt box in the editable look; read-only ones get theirs back
  // from the prompt state at the end.
  configure_each(layer, task.task_prompt_texts, t.widget_options("task_prompt_texts"));
  // The panel's path decides for the frames and labels inside it as well: without a panel none of
  // them is touched, even if their own paths are set.
  if (!task.task_prompt_panel.empty()) {
    layer.panel(task.task_prompt_panel, t.panel("task_prompt_panel"));
    configure_each(layer,
                   {task.task_prompt_scroll_wrap, task.task_prompt_list, task.task_prompt_header,
                    task.task_prompt_footer},
                   t.widget_options("prompt_panel_frames"));
    for (std::string_view role : {"task_prompt_title_label", "task_prompt_limit_label", "task_prompt_hint_label"}) {
      const std::string& w = role == "task_prompt_title_label"   ? task.task_prompt_title_label
                             : role == "task_prompt_limit_label" ? task.task_prompt_limit_label
                                                                 : task.task_prompt_hint_label;
      if (!w.empty()) layer.configure(w, t.widget_options(role));
    }
  }
  for (const auto& [card, number] : task.task_prompt_rows) {
    layer.panel(card, t.panel("prompt_row_card"));
    layer.configure(number, t.widget_options("prompt_row_number"));
  }
  for (const auto& [button, role] :
       {std::pair{&task.task_prompt_save_btn, "task_prompt_save_btn"}, {&task.task_prompt_add_btn, "task_prompt_add_btn"},
        {&task.task_prompt_delete_btn, "task_prompt_delete_btn"}})
    if (!button->empty()) layer.button(*button, t.button(role));
  for (const auto& panel : task.task_folder_panels) layer.panel(panel, t.panel("task_folder_panels"));
  // The folder cards' contents, pass by pass over the four cards.
  for (const auto& card : task.folder_cards)
    if (!card.title.empty()) layer.configure(card.title, t.widget_options("folder_titles"));
  for (const auto& card : task.folder_cards)
    if (!card.hint.empty()) layer.configure(card.hint, t.widget_options("folder_hints"));
  for (const auto& card : task.folder_cards)
    if (!card.browse_button.empty()) layer.button(card.browse_button, t.button("browse_buttons"));
  for (const auto& card : task.folder_cards)
    if (!card.entry.empty()) layer.entry(card.entry, t.entry("folder_entries"));
  for (const auto& card : task.folder_cards)
    if (!card.open_button.empty()) layer.button(card.open_button, t.button("open_buttons"));
}

// The task page's action buttons and style cards, then its read-only prompts.
void task_page_theme_end(const TaskThemeScene& task, ThemeLayer& layer, const Tables& t) {
  // The path tells the save and start buttons apart from the rest. A button that matches neither
  // gets the ordinary grey look on the workspace background.
  for (const auto& button : task.task_action_buttons) {
    const char* role = button == task.task_save_btn    ? "task_save_btn"
                       : button == task.task_start_btn ? "task_start_btn"
                                                       : "other_action_buttons";
    layer.button(button, t.button(role));
  }
  const ThemeOptions page = t.widget_options("task_page");
  // The index given to paint is the card's place in task_style_cards, so the painter has to count
  // the cards in the same order.
  for (size_t i = 0; i < task.task_style_cards.size(); ++i) {
    layer.configure(task.task_style_cards[i], page);
    layer.paint("task_style_card", i);
  }
  // Last: read-only prompts get their read-only look back.
  layer.update_custom_prompt_state();
}

}  // namespace

// Only the frame_style calls are guarded here. An exception from another layer call, for an
// unregistered button say, ends the pass and leaves the widgets after it in their old colours.
void apply_workspace_theme(const ThemeScene& scene, ThemeLayer& layer, const ThemeColours& colours) {
  const Tables t{colours};
  // The main window's update bar: the frame and its plain labels only.
  if (!scene.update_status_frame.empty()) {
    layer.configure(scene.update_status_frame, t.widget_options("update_status_frame"));
    for (const auto& child : layer.plain_label_children(scene.update_status_frame))
      layer.configure(child, t.widget_options("update_status_labels"));
  }
  // Styles come before the frames further down, because TkThemeLayer::frame_style copies a style's
  // background into a plain Tk frame at the moment of the call. Set afterwards, a change of look
  // would leave those frames one pass behind.
  for (std::string_view style : {"PS.Workspace.TFrame", "PS.Workspace.TLabel", "PS.WorkspaceTitle.TLabel",
                                 "PS.Params.TFrame", "PS.Params.TLabel", "PS.ParamsTitle.TLabel",
                                 "PS.Params.TCombobox", "PS.Params.TSpinbox"})
    layer.style(std::string(style), t.style_options(style));
  if (!scene.task_params_panel.empty()) layer.panel(scene.task_params_panel, t.panel("task_params_panel"));
  layer.style(std::string(kWorksStyle), t.style_options(kWorksStyle));

  // The sidebar.
  layer.configure(scene.nav, t.widget_options("nav"));
  layer.configure(scene.nav_open_label, t.widget_options("nav_open_label"));
  layer.configure(scene.nav_separator, t.widget_options("nav_separator"));
  if (!scene.sidebar_slogan.empty()) {
    layer.configure(scene.sidebar_slogan, t.widget_options("sidebar_slogan"));
    layer.slogan(scene.sidebar_slogan, colours.light ? "sidebar_slogan_light.png" : "sidebar_slogan.png");
  }
  layer.button(scene.new_task_button, t.button("new_task_button"));
  // Only the home entry can be selected, and only while the home page shows.
  const bool home_shown = layer.mapped(scene.home);
  // With the home page showing, the first button gets true and the others false; with another page
  // showing they all get false. Telling the unselected ones too clears an earlier selection.
  for (size_t i = 0; i < scene.nav_buttons.size(); ++i) {
    layer.button(scene.nav_buttons[i], t.button("nav_buttons"));
    layer.button_selected(scene.nav_buttons[i], i == 0 && home_shown);
  }

  // Page frames; one that refuses its style (destroyed, say) is passed over.
  auto styled = [&layer](const std::vector<std::string>& frames, const std::string& style) {
    for (const auto& frame : frames) {
      try {
        layer.frame_style(frame, style);
      } catch (const std::exception&) {
      }
    }
  };
  styled(scene.classic_frames, "TFrame");
  styled(scene.workspace_frames, "PS.Workspace.TFrame");

  if (scene.title_writer) layer.neighbour_theme("title_writer", colours.light);
  if (scene.batch_image_tool) layer.neighbour_theme("batch_image_tool", colours.light);
  try {
    // Thrown to be caught just below, so a strip that is not there and one that refuses its style
    // end the same way and the pass goes on.
    if (scene.works.empty()) throw std::runtime_error("no works strip");
    layer.frame_style(scene.works, std::string(kWorksStyle));
  } catch (const std::exception&) {
  }

  // If palette_root is empty, widget_options drops the row and TkThemeLayer::configure, given no
  // options, sends no command, so the canvas keeps its colour.
  layer.configure(scene.canvas, t.widget_options("canvas"));
  if (!scene.all_works_canvas.empty()) layer.configure(scene.all_works_canvas, t.widget_options("all_works_canvas"));

  // The canvas path stands for the whole page: when it is set, the holder and the cards frame are
  // configured without a check of their own.
  if (!scene.img2img_canvas.empty()) {
    const ThemeOptions page = t.widget_options("entrance_page");
    layer.configure(scene.img2img_holder, page);
    layer.configure(scene.img2img_canvas, page);
    layer.configure(scene.img2img_cards_frame, page);
    for (size_t i = 0; i < scene.img2img_cards.size(); ++i) {
      layer.configure(scene.img2img_cards[i], page);
      layer.paint("img2img_card", i);
    }
  }
  if (!scene.playbook_canvas.empty()) {
    const ThemeOptions page = t.widget_options("playbook_page");
    layer.configure(scene.playbook_holder, page);
    layer.configure(scene.playbook_canvas, page);
    layer.configure(scene.playbook_frame, page);
    for (size_t i = 0; i < scene.playbook_cards.size(); ++i) {
      layer.configure(scene.playbook_cards[i], page);
      // A card beyond the end of playbook_names gets its background but is not painted: with four
      // cards and three names, the card at index 3 is only recoloured.
      if (i < scene.playbook_names.size())
        layer.paint_playbook_card(scene.playbook_cards[i], scene.current_img2img_category, i,
                                  scene.playbook_names[i]);
    }
  }
  // The back buttons whether or not the task page is built yet.
  if (scene.task) task_page_theme(*scene.task, layer, t);
  // Gives the conditional below an address to take when there is no task page; being empty, it is
  // then skipped by the same test as a button that is not built.
  const std::string no_task_back;
  for (const std::string* back :
       {&scene.works_back_btn, &scene.category_back_btn, scene.task ? &scene.task->task_back_btn : &no_task_back})
    if (!back->empty()) layer.button(*back, t.button("back_buttons"));
  if (!scene.editor_back_btn.empty()) layer.button(scene.editor_back_btn, t.button("editor_back_btn"));
  if (scene.task) task_page_theme_end(*scene.task, layer, t);

  const ThemeOptions card = t.widget_options("cards");
  for (const auto& c : scene.cards) layer.configure(c, card);
  for (size_t i = 0; i < scene.cards.size(); ++i) layer.paint("card", i);
}

// Repeats the task page's part of the full pass in the same order: parameter panel, first half,
// back button, second half. It sets no ttk styles, so it counts on apply_workspace_theme having
// set them for the current look. Without a task page it does nothing.
void apply_task_page_theme(const ThemeScene& scene, ThemeLayer& layer, const ThemeColours& colours) {
  if (!scene.task) return;
  const Tables t{colours};
  if (!scene.task_params_panel.empty()) layer.panel(scene.task_params_panel, t.panel("task_params_panel"));
  task_page_theme(*scene.task, layer, t);
  if (!scene.task->task_back_btn.empty()) layer.button(scene.task->task_back_btn, t.button("back_buttons"));
  task_page_theme_end(*scene.task, layer, t);
}

// ---- over Tk ----

namespace {

// Each option and each value is an element of its own, so a value with a space, such as the
// padding 5 3, is not split here. The head .nav configure with -background #e3e3e3 gives four
// words.
ui::Words option_words(ui::Words head, const ThemeOptions& options) {
  for (const auto& [option, value] : options) {
    head.emplace_back(option);
    head.emplace_back(value);
  }
  return head;
}

}  // namespace

void TkThemeLayer::style(const std::string& style, const ThemeOptions& options) {
  tk_.eval(option_words({"ttk::style", "configure", style}, options));
}

void TkThemeLayer::configure(const std::string& widget, const ThemeOptions& options) {
  // Tk answers a configure without options by listing them all, so the command would change
  // nothing.
  if (options.empty()) return;
  tk_.eval(option_words({widget, "configure"}, options));
}

// Looks at direct children only. Label is the class of Tk's own labels; ttk labels report TLabel
// and are left out.
std::vector<std::string> TkThemeLayer::plain_label_children(const std::string& frame) {
  std::vector<std::string> out;
  for (auto& child : widgets::split_words(tk_.eval({"winfo", "children", frame})))
    if (tk_.eval({"winfo", "class", child}) == "Label") out.push_back(std::move(child));
  return out;
}

// If the first test fails, the toplevel decides. Once the window shows it reports 1, so an
// unmapped page is false. While the window is still hidden, a page held by a geometry manager is
// true, and one for which winfo manager returns nothing is false.
bool TkThemeLayer::mapped(const std::string& widget) {
  if (tk_.eval({"winfo", "ismapped", widget}) == "1") return true;
  // Before the window first shows (the theme pass at start), the page the
  // stack holds is the one that will show.
  return tk_.eval({"winfo", "ismapped", tk_.eval({"winfo", "toplevel", widget})}) == "0" &&
         !tk_.eval({"winfo", "manager", widget}).empty();
}

// A plain Tk frame has no -style option, so it receives the style's background as a fixed colour
// and does not follow later changes of the style; that takes another pass. Other classes are given
// the style by name.
void TkThemeLayer::frame_style(const std::string& frame, const std::string& style) {
  if (tk_.eval({"winfo", "class", frame}) == "Frame") {
    const std::string background = tk_.eval({"ttk::style", "lookup", style, "-background"});
    if (background.empty()) throw ui::TclError("样式没有背景色：" + style);
    tk_.eval({frame, "configure", "-background", background});
    return;
  }
  tk_.eval({frame, "configure", "-style", style});
}

// Rounded buttons are reached through buttons_, keyed by widget path. A path that is not
// registered there throws before anything is changed.
void TkThemeLayer::button(const std::string& button, const ButtonPalette& p) {
  auto it = buttons_.find(button);
  if (it == buttons_.end()) throw ui::TclError("没有这个圆角按钮：" + button);
  // A parent colour the host cannot tell keeps the one the button has.
  const std::string parent_bg = p.parent_bg.empty() ? tk_.eval({button, "cget", "-background"}) : p.parent_bg;
  it->second.set_palette(p.normal, p.active, parent_bg, p.fg, p.selected, p.disabled);
}

void TkThemeLayer::button_selected(const std::string& button, bool selected) {
  auto it = buttons_.find(button);
  if (it == buttons_.end()) throw ui::TclError("没有这个圆角按钮：" + button);
  it->second.set_selected(selected);
}

// canvas_bg is the background of the surface row, the colour around the card, while fill is the
// card's own.
void TkThemeLayer::panel(const std::string& panel, const PanelPalette& p) {
  auto it = panels_.find(panel);
  if (it == panels_.end()) throw ui::TclError("没有这个圆角卡片：" + panel);
  it->second.set_palette(p.canvas_bg, p.fill, p.border);
}

void TkThemeLayer::entry(const std::string& entry, const EntryPalette& p) {
  auto it = entries_.find(entry);
  if (it == entries_.end()) throw ui::TclError("没有这个圆角输入框：" + entry);
  it->second.set_palette(p.parent_bg, p.fill, p.border, p.text, p.insert);
}

// This and the methods below pass the work to hooks. A hook that is not set turns its call into
// nothing, so the layer works with some of them left out.
void TkThemeLayer::slogan(const std::string& label, const std::string& file_name) {
  if (hooks_.slogan) hooks_.slogan(label, file_name);
}

void TkThemeLayer::neighbour_theme(const std::string& page, bool light) {
  if (hooks_.neighbour_theme) hooks_.neighbour_theme(page, light);
}

// painter names the kind of card, such as task_style_card, img2img_card or card, and index is its
// place in the scene's list of that kind.
void TkThemeLayer::paint(const std::string& painter, size_t index) {
  if (hooks_.paint) hooks_.paint(painter, index);
}

void TkThemeLayer::paint_playbook_card(const std::string& card, size_t entrance, size_t position,
                                       const std::string& name) {
  if (hooks_.paint_playbook_card) hooks_.paint_playbook_card(card, entrance, position, name);
}

// With no hook set, the prompts keep the editable colours configured earlier in the pass.
void TkThemeLayer::update_custom_prompt_state() {
  if (hooks_.update_custom_prompt_state) hooks_.update_custom_prompt_state();
}

}  // namespace kestrune::workspace
