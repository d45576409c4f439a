// The workspace's theme pass against a recording widget layer, without a
// display: each colour table in both looks, the order of the steps, the
// presence tests, the failures that are ignored and those that are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "workspace/workspace_theme.h"

namespace kestrune::workspace {
namespace {

// Records every call as one line, in order, and the last palette or options
// given to each widget.
class RecordingLayer : public ThemeLayer {
 public:
  std::vector<std::string> log;
  // Pairs are appended, not merged, so an option set twice for one style stays twice in its list.
  // The Styles test relies on this when it compares the total number of options.
  std::map<std::string, ThemeOptions> styles;
  // Merged by option: a later configure call overwrites the options it repeats and keeps the
  // others, so this holds the final look of a widget whatever number of calls it took.
  std::map<std::string, std::map<std::string, std::string>> options;  // widget -> option -> value
  // Holds the last palette per button. A second call for the same button replaces the first and
  // leaves the size unchanged; the repetition shows up in the log alone.
  std::map<std::string, ButtonPalette> buttons;
  // The state passed to button_selected, kept apart from the optional `selected` colour inside a
  // ButtonPalette.
  std::map<std::string, bool> selected;
  std::map<std::string, PanelPalette> panels;
  std::map<std::string, EntryPalette> entries;
  // Filled after the refusal check, so a frame listed in refusing_frames appears in the log but
  // has no entry here.
  std::map<std::string, std::string> frame_styles;
  // Given as the answer to plain_label_children for any parent. A layer built without run() leaves
  // it empty, so no label is themed through that query.
  std::vector<std::string> labels_of_update_bar;
  // Empty by default, which makes every widget count as unmapped until a test adds its name.
  std::set<std::string> mapped_widgets;
  std::set<std::string> refusing_frames;  // frame_style throws for these
  // Compared with the painter's name, not with an index, so the first card of that painter is the
  // one that throws.
  std::string failing_painter;            // paint throws for this one

  // The log line carries the style name without its options; values are checked through `styles`,
  // order through `log`.
  void style(const std::string& s, const ThemeOptions& o) override {
    log.push_back("style " + s);
    for (const auto& kv : o) styles[s].push_back(kv);
  }
  void configure(const std::string& w, const ThemeOptions& o) override {
    log.push_back("configure " + w);
    for (const auto& [k, v] : o) options[w][k] = v;
  }
  // A query, not a step: neither this nor mapped() writes to the log, so the last log line is the
  // last thing the pass did or tried to do.
  std::vector<std::string> plain_label_children(const std::string&) override { return labels_of_update_bar; }
  bool mapped(const std::string& w) override { return mapped_widgets.count(w) > 0; }
  void frame_style(const std::string& f, const std::string& s) override {
    // Logged before the refusal, so a refused attempt still leaves its trace.
    log.push_back("frame_style " + f);
    if (refusing_frames.count(f)) throw std::runtime_error("refused");
    frame_styles[f] = s;
  }
  void button(const std::string& b, const ButtonPalette& p) override {
    log.push_back("button " + b);
    buttons[b] = p;
  }
  void button_selected(const std::string& b, bool s) override {
    log.push_back("selected " + b);
    selected[b] = s;
  }
  void panel(const std::string& p, const PanelPalette& pal) override {
    log.push_back("panel " + p);
    panels[p] = pal;
  }
  void entry(const std::string& e, const EntryPalette& p) override {
    log.push_back("entry " + e);
    entries[e] = p;
  }
  // The file name goes into the log line because it is the one thing that tells the light slogan
  // from the dark one.
  void slogan(const std::string& label, const std::string& file) override { log.push_back("slogan " + label + " " + file); }
  void neighbour_theme(const std::string& page, bool light) override {
    log.push_back("neighbour " + page + (light ? " light" : " dark"));
  }
  void paint(const std::string& painter, size_t index) override {
    // The line is written before the throw, which lets a test read the failing step from
    // log.back().
    log.push_back("paint " + painter + " " + std::to_string(index));
    if (painter == failing_painter) throw std::runtime_error("painter failed");
  }
  void paint_playbook_card(const std::string& card, size_t entrance, size_t position, const std::string& name) override {
    log.push_back("paint_playbook " + card + " " + std::to_string(entrance) + " " + std::to_string(position) + " " +
                  name);
  }
  void update_custom_prompt_state() override { log.push_back("update_custom_prompt_state"); }

  // Index of the first line equal to the whole text. A line that was not logged is reported by the
  // check inside and yields log.size(), larger than any real index, so the caller's comparison
  // still has a number to work with.
  size_t position(const std::string& line) const {
    auto it = std::find(log.begin(), log.end(), line);
    EXPECT_NE(it, log.end()) << "never done: " << line;
    return static_cast<size_t>(it - log.begin());
  }
};

// Every widget the pass knows, with names that say what they are.
ThemeScene full_scene() {
  ThemeScene s;
  s.update_status_frame = ".update";
  s.nav = ".nav";
  s.nav_open_label = ".nav.open";
  s.nav_separator = ".nav.separator";
  s.sidebar_slogan = ".nav.slogan";
  s.new_task_button = ".nav.new_task";
  // The entry at index 0 is the home entry: the selection test expects it selected while `.home`
  // is mapped, and the other two unselected.
  s.nav_buttons = {".nav.b0", ".nav.b1", ".nav.b2"};
  s.home = ".home";
  // The two frame lists get different styles: frames here are expected to take the plain "TFrame",
  // those in workspace_frames "PS.Workspace.TFrame". The order test also expects this list to be
  // handled first.
  s.classic_frames = {".editor", ".settings", ".results", ".collector"};
  s.workspace_frames = {".shell", ".body", ".home", ".img2img_task", ".task_inner"};
  s.works = ".home.works";
  s.canvas = ".editor.canvas";
  s.all_works_canvas = ".all_works.canvas";
  s.task_params_panel = ".task.params";
  s.title_writer = true;
  s.batch_image_tool = true;
  s.img2img_canvas = ".entrance.canvas";
  s.img2img_cards_frame = ".entrance.cards";
  s.img2img_cards = {".entrance.c0", ".entrance.c1"};
  s.playbook_canvas = ".playbook.canvas";
  s.playbook_holder = ".playbook.holder";
  s.playbook_frame = ".playbook.frame";
  // Three cards against two entries in playbook_names below, on purpose: the third has a
  // background to set but no name to paint, and StepsRunInOrder checks that case.
  s.playbook_cards = {".playbook.c0", ".playbook.c1", ".playbook.c2"};
  // Handed on as the entrance number of each playbook card, so the first card is logged as
  // "paint_playbook .playbook.c0 4 0" followed by its name.
  s.current_img2img_category = 4;
  s.playbook_names = {"自定义图案裂变", "经典"};
  s.works_back_btn = ".works_back";
  s.category_back_btn = ".category_back";
  s.editor_back_btn = ".editor_back";
  TaskThemeScene t;
  t.task_holder = ".task.holder";
  t.task_canvas = ".task.canvas";
  t.task_style_frame = ".task.styles";
  t.task_prompt_texts = {".task.text0", ".task.text1"};
  t.task_prompt_panel = ".task.prompts";
  t.task_prompt_scroll_wrap = ".task.prompts.wrap";
  t.task_prompt_list = ".task.prompts.list";
  t.task_prompt_header = ".task.prompts.header";
  t.task_prompt_footer = ".task.prompts.footer";
  t.task_prompt_title_label = ".task.prompts.title";
  t.task_prompt_limit_label = ".task.prompts.limit";
  t.task_prompt_hint_label = ".task.prompts.hint";
  // Each row pairs the rounded panel with the label lying on it. The panel goes through panel(),
  // the label through configure().
  t.task_prompt_rows = {{".task.row0", ".task.row0.n"}, {".task.row1", ".task.row1.n"}};
  t.task_prompt_save_btn = ".task.prompts.save";
  t.task_prompt_add_btn = ".task.prompts.add";
  t.task_prompt_delete_btn = ".task.prompts.delete";
  t.task_folder_panels = {".task.f0", ".task.f1", ".task.f2", ".task.f3"};
  // The fields are title, hint, browse button, entry and open-folder button. An empty last name
  // means the card has no such button, so four cards give four browse buttons but two open-folder
  // ones.
  t.folder_cards = {{".task.f0.title", ".task.f0.hint", ".task.f0.browse", ".task.f0.entry", ""},
                    {".task.f1.title", ".task.f1.hint", ".task.f1.browse", ".task.f1.entry", ".task.f1.open"},
                    {".task.f2.title", ".task.f2.hint", ".task.f2.browse", ".task.f2.entry", ""},
                    {".task.f3.title", ".task.f3.hint", ".task.f3.browse", ".task.f3.entry", ".task.f3.open"}};
  t.task_back_btn = ".task.back";
  // Save and start are named here and again on their own below. The button table expects those two
  // in blue and the other three in grey, and save on the parameter card's fill while the rest sit
  // on the page colour.
  t.task_action_buttons = {".task.save", ".task.start", ".task.resume", ".task.pause", ".task.stop"};
  t.task_save_btn = ".task.save";
  t.task_start_btn = ".task.start";
  t.task_style_cards = {".task.style0", ".task.style1"};
  s.task = t;
  // The home cards come last in the pass, so "paint card 1" as the final log line is what the
  // tests below take as the sign of a complete run.
  s.cards = {".home.card0", ".home.card1"};
  return s;
}

// The two host colours reach different widgets: the first becomes the background of
// `.editor.canvas`, the second the parent colour of `.editor_back`. In the dark look the first
// (#1e1e1e) differs from the workspace's page colour (#1b1b1b), so mixing them up would fail a
// table. The font family contains spaces and is therefore expected in braces, as in "{Noto Sans
// CJK SC} 10".
ThemeColours colours(bool light) {
  return theme_colours(light, light ? "#ececec" : "#1e1e1e", light ? "#f5f5f5" : "#2b2b2b", "Noto Sans CJK SC");
}

// The scene is taken by value and the default is built anew on each call, so tests cannot
// influence one another through it. The layer comes back with `.home` mapped and one label in the
// update bar; a test that needs neither builds its own RecordingLayer.
RecordingLayer run(bool light, ThemeScene scene = full_scene()) {
  RecordingLayer layer;
  layer.labels_of_update_bar = {".update.label"};
  layer.mapped_widgets = {".home"};
  apply_workspace_theme(scene, layer, colours(light));
  return layer;
}

// Light value first, dark second. `of` returns a std::string so that comparisons go by content and
// not by pointer.
struct Pair {
  const char* light;
  const char* dark;
  std::string of(bool l) const { return l ? light : dark; }
};

// Checks the style table in both directions: each row must be present with its value, and the
// totals must agree so that nothing beyond the rows is set.
TEST(WorkspaceThemeTable, Styles) {
  struct Row {
    const char* style;
    const char* option;
    Pair value;
  };
  const Row rows[] = {
      {"PS.Workspace.TFrame", "-background", {"#ececec", "#1b1b1b"}},
      {"PS.Workspace.TLabel", "-background", {"#ececec", "#1b1b1b"}},
      {"PS.Workspace.TLabel", "-foreground", {"#242424", "#d6d6d6"}},
      {"PS.WorkspaceTitle.TLabel", "-background", {"#ececec", "#1b1b1b"}},
      {"PS.WorkspaceTitle.TLabel", "-foreground", {"#202020", "#e8e8e8"}},
      {"PS.Params.TFrame", "-background", {"#f5f7f9", "#24292f"}},
      {"PS.Params.TLabel", "-background", {"#f5f7f9", "#24292f"}},
      {"PS.Params.TLabel", "-foreground", {"#20252b", "#edf2f7"}},
      {"PS.Params.TLabel", "-font", {"{Noto Sans CJK SC} 10", "{Noto Sans CJK SC} 10"}},
      {"PS.ParamsTitle.TLabel", "-background", {"#f5f7f9", "#24292f"}},
      {"PS.ParamsTitle.TLabel", "-foreground", {"#20252b", "#ffffff"}},
      {"PS.ParamsTitle.TLabel", "-font", {"{Noto Sans CJK SC} 13 bold", "{Noto Sans CJK SC} 13 bold"}},
      {"PS.Params.TCombobox", "-fieldbackground", {"#ffffff", "#181c20"}},
      {"PS.Params.TCombobox", "-background", {"#ffffff", "#181c20"}},
      {"PS.Params.TCombobox", "-foreground", {"#20252b", "#f4f6f8"}},
      {"PS.Params.TCombobox", "-arrowcolor", {"#59636d", "#c8d0d8"}},
      {"PS.Params.TCombobox", "-arrowsize", {"13", "13"}},
      {"PS.Params.TCombobox", "-font", {"{Noto Sans CJK SC} 11", "{Noto Sans CJK SC} 11"}},
      {"PS.Params.TCombobox", "-padding", {"5 3", "5 3"}},
      {"PS.Params.TSpinbox", "-fieldbackground", {"#ffffff", "#181c20"}},
      {"PS.Params.TSpinbox", "-background", {"#ffffff", "#181c20"}},
      {"PS.Params.TSpinbox", "-foreground", {"#20252b", "#f4f6f8"}},
      {"PS.Params.TSpinbox", "-insertcolor", {"#20252b", "#ffffff"}},
      {"PS.Params.TSpinbox", "-insertwidth", {"2", "2"}},
      {"PS.Params.TSpinbox", "-arrowcolor", {"#59636d", "#c8d0d8"}},
      {"PS.Params.TSpinbox", "-arrowsize", {"13", "13"}},
      {"PS.Params.TSpinbox", "-font", {"{Noto Sans CJK SC} 11", "{Noto Sans CJK SC} 11"}},
      {"PS.Params.TSpinbox", "-padding", {"5 3", "5 3"}},
      {"PS.Works.TLabelframe", "-background", {"#ececec", "#1b1b1b"}},
      {"PS.Works.TLabelframe", "-foreground", {"#222222", "#f0f0f0"}},
      {"PS.Works.TLabelframe", "-bordercolor", {"#c8c8c8", "#333333"}},
      {"PS.Works.TLabelframe", "-lightcolor", {"#ececec", "#1b1b1b"}},
      {"PS.Works.TLabelframe", "-darkcolor", {"#ececec", "#1b1b1b"}},
  };
  for (bool light : {true, false}) {
    const RecordingLayer layer = run(light);
    size_t expected_options = 0;
    for (const auto& r : rows) {
      // `at` throws when the style was not set at all, which fails the test before any option is
      // looked up.
      const auto& got = layer.styles.at(r.style);
      auto it = std::find_if(got.begin(), got.end(), [&](const auto& kv) { return kv.first == r.option; });
      ASSERT_NE(it, got.end()) << r.style << " " << r.option;
      EXPECT_EQ(it->second, r.value.of(light)) << r.style << " " << r.option << (light ? " light" : " dark");
      ++expected_options;
    }
    // Only the listed options are set.
    size_t set = 0;
    // The rows name 33 distinct style and option pairs, each found by now. A total of 33 therefore
    // leaves no room for an unlisted option or for one set twice. A new option in the theme needs
    // a new row here.
    for (const auto& [style, opts] : layer.styles) set += opts.size();
    EXPECT_EQ(set, expected_options);
  }
}

// Compares the palette of each listed button field by field, including the optional colours that
// must stay unset, then counts the buttons so that an unlisted one is noticed.
TEST(WorkspaceThemeTable, RoundedButtons) {
  struct Row {
    const char* button;
    Pair normal, active, parent;
    Pair fg;
    const char* selected;  // nullptr: kept
    Pair disabled;         // {"", ""}: kept
  };
  const Pair blue{"#1473e6", "#1473e6"}, blue_active{"#0d66d0", "#0d66d0"}, white{"#ffffff", "#ffffff"};
  const Pair grey{"#e1e6eb", "#353a40"}, grey_active{"#cfd6dd", "#484f57"}, grey_text{"#20252b", "#ffffff"};
  // `kept` has an empty string in both looks; the loop reads that as "the palette holds no
  // disabled colour", not as a colour to compare.
  const Pair off{"#d4d9de", "#303030"}, kept{"", ""};
  const Pair back{"#e2e6ea", "#30343a"}, back_active{"#d2d8de", "#414851"}, back_text{"#20252b", "#f4f6f8"};
  const Pair page{"#ececec", "#1b1b1b"}, sidebar{"#e3e3e3", "#242424"}, params{"#f5f7f9", "#24292f"};
  const Pair prompt_panel{"#ffffff", "#292929"}, panel_fill{"#f7f7f7", "#292929"};
  // There are 21 rows for 22 buttons: `.nav.b1` has no row, and only the count at the end covers
  // it.
  const Row rows[] = {
      {".nav.new_task", blue, blue_active, sidebar, white, nullptr, kept},
      {".nav.b0", sidebar, {"#c3c3c3", "#414141"}, sidebar, {"#222222", "#f0f0f0"}, "sel", kept},
      {".nav.b2", sidebar, {"#c3c3c3", "#414141"}, sidebar, {"#222222", "#f0f0f0"}, "sel", kept},
      {".task.prompts.save", blue, blue_active, prompt_panel, white, nullptr, off},
      {".task.prompts.add", grey, grey_active, prompt_panel, grey_text, nullptr, off},
      {".task.prompts.delete", grey, grey_active, prompt_panel, grey_text, nullptr, off},
      {".task.f0.browse", blue, blue_active, panel_fill, white, nullptr, kept},
      {".task.f1.browse", blue, blue_active, panel_fill, white, nullptr, kept},
      {".task.f2.browse", blue, blue_active, panel_fill, white, nullptr, kept},
      {".task.f3.browse", blue, blue_active, panel_fill, white, nullptr, kept},
      {".task.f1.open", blue, blue_active, panel_fill, white, nullptr, kept},
      {".task.f3.open", blue, blue_active, panel_fill, white, nullptr, kept},
      {".works_back", back, back_active, page, back_text, nullptr, kept},
      {".category_back", back, back_active, page, back_text, nullptr, kept},
      {".task.back", back, back_active, page, back_text, nullptr, kept},
      {".editor_back", back, back_active, {"#f5f5f5", "#2b2b2b"}, back_text, nullptr, kept},
      {".task.save", blue, blue_active, params, white, nullptr, off},
      {".task.start", blue, blue_active, page, white, nullptr, off},
      {".task.resume", grey, grey_active, page, grey_text, nullptr, off},
      {".task.pause", grey, grey_active, page, grey_text, nullptr, off},
      {".task.stop", grey, grey_active, page, grey_text, nullptr, off},
  };
  for (bool light : {true, false}) {
    const RecordingLayer layer = run(light);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.button) + (light ? " light" : " dark"));
      // Must end the test when the button is absent, since the `at` on the next line would throw
      // and hide which button it was.
      ASSERT_TRUE(layer.buttons.count(r.button));
      const ButtonPalette& p = layer.buttons.at(r.button);
      EXPECT_EQ(p.normal, r.normal.of(light));
      EXPECT_EQ(p.active, r.active.of(light));
      EXPECT_EQ(p.parent_bg, r.parent.of(light));
      EXPECT_EQ(p.fg, r.fg.of(light));
      // The text "sel" is just a flag and is not compared. The expected colour is written here
      // because the three navigation entries share it.
      if (r.selected) {
        EXPECT_EQ(p.selected, light ? "#cccccc" : "#3b3b3b");
      } else {
        EXPECT_FALSE(p.selected);
      }
      if (r.disabled.of(light).empty()) {
        EXPECT_FALSE(p.disabled);
      } else {
        EXPECT_EQ(p.disabled, r.disabled.of(light));
      }
    }
    // New task, three entries, three prompt buttons, four browse and two
    // open-folder buttons, four back buttons, five action buttons: nothing
    // else (the cards without an open-folder button get none).
    EXPECT_EQ(layer.buttons.size(), 1u + 3u + 3u + 4u + 2u + 4u + 5u);
  }
}

// Rounded cards are compared as whole palettes, so a wrong canvas, fill or border each fails.
// Folder cards 1 and 2 are covered by the count of eight panels, while all four folder entries are
// compared.
TEST(WorkspaceThemeTable, RoundedCardsAndFields) {
  struct PanelRow {
    const char* panel;
    Pair canvas, fill, border;
  };
  const Pair page{"#ececec", "#1b1b1b"};
  // A row's canvas colour is the fill of the prompt panel around it (#ffffff or #292929), whereas
  // the other cards lie on the page colour. Changing the panel's fill means changing the rows'
  // canvas too.
  const PanelRow panels[] = {
      {".task.params", page, {"#f5f7f9", "#24292f"}, {"#c8d0d8", "#343b44"}},
      {".task.prompts", page, {"#ffffff", "#292929"}, {"#c2c9d0", "#414141"}},
      {".task.row0", {"#ffffff", "#292929"}, {"#ffffff", "#232323"}, {"#c6ced7", "#414141"}},
      {".task.row1", {"#ffffff", "#292929"}, {"#ffffff", "#232323"}, {"#c6ced7", "#414141"}},
      {".task.f0", page, {"#f7f7f7", "#292929"}, {"#b7bec5", "#414141"}},
      {".task.f3", page, {"#f7f7f7", "#292929"}, {"#b7bec5", "#414141"}},
  };
  for (bool light : {true, false}) {
    const RecordingLayer layer = run(light);
    for (const auto& r : panels) {
      SCOPED_TRACE(std::string(r.panel) + (light ? " light" : " dark"));
      ASSERT_TRUE(layer.panels.count(r.panel));
      EXPECT_EQ(layer.panels.at(r.panel), (PanelPalette{r.canvas.of(light), r.fill.of(light), r.border.of(light)}));
    }
    EXPECT_EQ(layer.panels.size(), 1u + 1u + 2u + 4u);
    for (const char* e : {".task.f0.entry", ".task.f1.entry", ".task.f2.entry", ".task.f3.entry"}) {
      ASSERT_TRUE(layer.entries.count(e)) << e;
      // The first colour equals the fill of the folder card that holds the entry, #f7f7f7 or
      // #292929, so the two have to change together.
      const EntryPalette expected = light ? EntryPalette{"#f7f7f7", "#ffffff", "#c8cfd6", "#20252b", "#20252b"}
                                          : EntryPalette{"#292929", "#1d1d1d", "#4a4a4a", "#f4f6f8", "#ffffff"};
      EXPECT_EQ(layer.entries.at(e), expected) << e;
    }
  }
}

// Samples the plain widgets, often one member of a group, such as `.playbook.c2` for the playbook
// cards. Unlike the styles test it does not count, so an extra option on a widget passes unnoticed
// here.
TEST(WorkspaceThemeTable, PlainWidgets) {
  struct Row {
    const char* widget;
    const char* option;
    Pair value;
  };
  const Pair page{"#ececec", "#1b1b1b"}, sidebar{"#e3e3e3", "#242424"}, prompt_panel{"#ffffff", "#292929"};
  const Pair panel_fill{"#f7f7f7", "#292929"};
  const Row rows[] = {
      {".update", "-background", {"#f7f7f7", "#202329"}},
      {".update", "-highlightbackground", {"#c8cfd6", "#3c4654"}},
      {".update.label", "-background", {"#f7f7f7", "#202329"}},
      {".update.label", "-foreground", {"#0875d1", "#43a5ff"}},
      {".nav", "-background", sidebar},
      {".nav.open", "-background", sidebar},
      {".nav.open", "-foreground", {"#222222", "#f0f0f0"}},
      {".nav.separator", "-background", {"#bdbdbd", "#3a3a3a"}},
      {".nav.slogan", "-background", sidebar},
      {".editor.canvas", "-background", {"#ececec", "#1e1e1e"}},
      {".all_works.canvas", "-background", page},
      {".entrance.canvas", "-background", page},
      {".entrance.cards", "-background", page},
      {".entrance.c1", "-background", page},
      {".playbook.holder", "-background", page},
      {".playbook.canvas", "-background", page},
      {".playbook.frame", "-background", page},
      {".playbook.c2", "-background", page},
      {".task.holder", "-background", page},
      {".task.canvas", "-background", page},
      {".task.styles", "-background", page},
      {".task.style1", "-background", page},
      {".task.text1", "-background", {"#ffffff", "#232323"}},
      {".task.text1", "-foreground", {"#20252b", "#f2f2f2"}},
      {".task.text1", "-insertbackground", {"#20252b", "#ffffff"}},
      {".task.prompts.wrap", "-background", prompt_panel},
      {".task.prompts.list", "-background", prompt_panel},
      {".task.prompts.header", "-background", prompt_panel},
      {".task.prompts.footer", "-background", prompt_panel},
      {".task.prompts.title", "-background", prompt_panel},
      {".task.prompts.title", "-foreground", {"#20252b", "#f4f6f8"}},
      {".task.prompts.limit", "-background", prompt_panel},
      {".task.prompts.limit", "-foreground", {"#68717a", "#929aa3"}},
      {".task.prompts.hint", "-background", prompt_panel},
      {".task.prompts.hint", "-foreground", {"#68717a", "#c7cdd4"}},
      {".task.row1.n", "-background", {"#ffffff", "#232323"}},
      {".task.row1.n", "-foreground", {"#20252b", "#ffffff"}},
      {".task.f2.title", "-background", panel_fill},
      {".task.f2.title", "-foreground", {"#d96f3f", "#d96f3f"}},
      {".task.f2.hint", "-background", panel_fill},
      {".task.f2.hint", "-foreground", {"#68717a", "#929aa3"}},
      {".home.card1", "-background", page},
      {".home.card1", "-highlightbackground", page},
  };
  for (bool light : {true, false}) {
    const RecordingLayer layer = run(light);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.widget) + " " + r.option + (light ? " light" : " dark"));
      // Both levels are checked before `at` is used, so a missing widget and a missing option give
      // separate failures under the trace above.
      ASSERT_TRUE(layer.options.count(r.widget));
      ASSERT_TRUE(layer.options.at(r.widget).count(r.option));
      EXPECT_EQ(layer.options.at(r.widget).at(r.option), r.value.of(light));
    }
  }
}

TEST(WorkspaceTheme, StepsRunInOrder) {
  const RecordingLayer layer = run(true);
  // A selection of the steps, not the full log: other lines may come between two entries. Entrance
  // cards are configured and painted one at a time, while both home cards are configured before
  // either is painted.
  const std::vector<std::string> order = {
      "configure .update",
      "configure .update.label",
      "style PS.Workspace.TFrame",
      "style PS.Workspace.TLabel",
      "style PS.WorkspaceTitle.TLabel",
      "style PS.Params.TFrame",
      "style PS.Params.TLabel",
      "style PS.ParamsTitle.TLabel",
      "style PS.Params.TCombobox",
      "style PS.Params.TSpinbox",
      "panel .task.params",
      "style PS.Works.TLabelframe",
      "configure .nav",
      "configure .nav.open",
      "configure .nav.separator",
      "configure .nav.slogan",
      "slogan .nav.slogan sidebar_slogan_light.png",
      "button .nav.new_task",
      "button .nav.b0",
      "selected .nav.b0",
      "button .nav.b2",
      "frame_style .editor",
      "frame_style .collector",
      "frame_style .shell",
      "frame_style .task_inner",
      "neighbour title_writer light",
      "neighbour batch_image_tool light",
      "frame_style .home.works",
      "configure .editor.canvas",
      "configure .all_works.canvas",
      "configure .entrance.canvas",
      "configure .entrance.c0",
      "paint img2img_card 0",
      "configure .entrance.c1",
      "paint img2img_card 1",
      "configure .playbook.holder",
      "configure .playbook.c0",
      "paint_playbook .playbook.c0 4 0 自定义图案裂变",
      "paint_playbook .playbook.c1 4 1 经典",
      "configure .playbook.c2",
      "configure .task.holder",
      "configure .task.text0",
      "panel .task.prompts",
      "configure .task.prompts.wrap",
      "configure .task.prompts.hint",
      "panel .task.row0",
      "configure .task.row0.n",
      "panel .task.row1",
      "button .task.prompts.save",
      "button .task.prompts.add",
      "button .task.prompts.delete",
      "panel .task.f0",
      "panel .task.f3",
      "configure .task.f0.title",
      "configure .task.f3.title",
      "configure .task.f0.hint",
      "configure .task.f3.hint",
      "button .task.f0.browse",
      "button .task.f3.browse",
      "entry .task.f0.entry",
      "entry .task.f3.entry",
      "button .works_back",
      "button .category_back",
      "button .task.back",
      "button .editor_back",
      "button .task.save",
      "button .task.stop",
      "configure .task.style0",
      "paint task_style_card 0",
      "paint task_style_card 1",
      "update_custom_prompt_state",
      "configure .home.card0",
      "configure .home.card1",
      "paint card 0",
      "paint card 1",
  };
  // Comparing neighbours is enough, since order carries over from pair to pair. The comparison is
  // strict and position() returns the first occurrence, so a step that runs twice is judged by its
  // first run.
  for (size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(layer.position(order[i - 1]), layer.position(order[i])) << order[i - 1] << " before " << order[i];
  // A card beyond the name list only gets its background.
  for (const auto& line : layer.log) EXPECT_EQ(line.find("paint_playbook .playbook.c2"), std::string::npos);
  // The dark look takes the other slogan.
  EXPECT_NO_FATAL_FAILURE(run(false).position("slogan .nav.slogan sidebar_slogan.png"));
}

// `.home` being mapped is what selects the first entry. The colours play no part, so the two
// halves can use different looks.
TEST(WorkspaceTheme, HomeEntrySelectedOnlyWhileHomeShows) {
  RecordingLayer shown = run(true);
  EXPECT_TRUE(shown.selected.at(".nav.b0"));
  EXPECT_FALSE(shown.selected.at(".nav.b1"));
  EXPECT_FALSE(shown.selected.at(".nav.b2"));
  RecordingLayer other;
  apply_workspace_theme(full_scene(), other, colours(false));  // nothing mapped
  // `at` also demands that button_selected was called for each entry: an unselected entry must be
  // told so, not merely left alone, or it would keep an earlier highlight.
  for (const char* b : {".nav.b0", ".nav.b1", ".nav.b2"}) EXPECT_FALSE(other.selected.at(b)) << b;
}

TEST(WorkspaceTheme, AbsentWidgetsAreSkipped) {
  // A workspace without an update bar, slogan, task page, parameter card,
  // entrance or playbook page, embedded pages or back buttons.
  ThemeScene s = full_scene();
  // An empty name stands for a widget that does not exist; the task page as a whole is optional
  // and is reset instead.
  s.update_status_frame.clear();
  s.sidebar_slogan.clear();
  s.task.reset();
  // Belongs to the scene and not to the task part, so resetting the task does not remove it. Left
  // in place, it would produce a ".task." line and fail the loop below.
  s.task_params_panel.clear();
  // The card names and the cards frame stay in the scene. The loop below accepts no ".entrance"
  // line, so the missing canvas alone must switch off the whole group; the playbook canvas works
  // the same way.
  s.img2img_canvas.clear();
  s.playbook_canvas.clear();
  s.title_writer = s.batch_image_tool = false;
  s.works_back_btn.clear();
  s.category_back_btn.clear();
  s.editor_back_btn.clear();
  s.works.clear();
  RecordingLayer layer;
  ASSERT_NO_THROW(apply_workspace_theme(s, layer, colours(true)));
  for (const auto& line : layer.log) {
    EXPECT_EQ(line.find(".update"), std::string::npos) << line;
    // The closing dot matters: `.task_inner` is still a workspace frame of this scene and is
    // styled as usual, so searching for ".task" would fail wrongly.
    EXPECT_EQ(line.find(".task."), std::string::npos) << line;
    EXPECT_EQ(line.find("slogan"), std::string::npos) << line;
    EXPECT_EQ(line.find(".entrance"), std::string::npos) << line;
    EXPECT_EQ(line.find(".playbook"), std::string::npos) << line;
    EXPECT_EQ(line.find("neighbour"), std::string::npos) << line;
    // Safe to search for such a short word because configure lines name the widget and leave out
    // options like -background.
    EXPECT_EQ(line.find("back"), std::string::npos) << line;
    EXPECT_NE(line, "update_custom_prompt_state");
  }
  EXPECT_NO_FATAL_FAILURE(layer.position("paint card 1"));

  // A task page with no prompt panel, no buttons and some folder widgets
  // missing: each is skipped alone.
  ThemeScene partial = full_scene();
  // Clearing the panel takes its inner widgets with it, such as the wrap, but not its buttons:
  // delete is still expected, and add is gone because its own name is cleared.
  partial.task->task_prompt_panel.clear();
  partial.task->task_prompt_add_btn.clear();
  // Empties the five names of card 2 while its panel stays in task_folder_panels. Card 3 must
  // still be themed, which shows that the gap does not end the loop over the cards.
  partial.task->folder_cards[2] = {};
  partial.task->task_back_btn.clear();
  RecordingLayer p;
  apply_workspace_theme(partial, p, colours(false));
  EXPECT_FALSE(p.panels.count(".task.prompts"));
  EXPECT_FALSE(p.options.count(".task.prompts.wrap"));
  EXPECT_FALSE(p.buttons.count(".task.prompts.add"));
  EXPECT_TRUE(p.buttons.count(".task.prompts.delete"));
  EXPECT_FALSE(p.options.count(".task.f2.title"));
  EXPECT_TRUE(p.options.count(".task.f3.title"));
  EXPECT_FALSE(p.buttons.count(".task.back"));
  EXPECT_EQ(p.log.back(), "paint card 1");
}

TEST(WorkspaceTheme, RefusedFramesAndWorksStripAreIgnoredOtherFailuresEndThePass) {
  RecordingLayer layer;
  // One frame from the classic list, one from the workspace list and the works strip, so each
  // place where a refusal is tolerated is hit once. `.home` and `.task_inner` come after `.body`
  // in their list and must still get their style.
  layer.refusing_frames = {".collector", ".body", ".home.works"};
  ASSERT_NO_THROW(apply_workspace_theme(full_scene(), layer, colours(true)));
  EXPECT_TRUE(layer.frame_styles.count(".results"));
  EXPECT_TRUE(layer.frame_styles.count(".home"));
  EXPECT_TRUE(layer.frame_styles.count(".task_inner"));
  EXPECT_EQ(layer.frame_styles.at(".editor"), "TFrame");
  EXPECT_EQ(layer.frame_styles.at(".shell"), "PS.Workspace.TFrame");
  EXPECT_FALSE(layer.frame_styles.count(".home.works"));
  EXPECT_EQ(layer.log.back(), "paint card 1");

  // A failing painter ends the pass there; what was done stays done.
  RecordingLayer failing;
  failing.failing_painter = "task_style_card";
  EXPECT_THROW(apply_workspace_theme(full_scene(), failing, colours(true)), std::runtime_error);
  // Card 0 is logged and then throws, so card 1 is not tried. The action buttons come earlier in
  // the pass and keep their palettes; the home cards come later and are not reached.
  EXPECT_EQ(failing.log.back(), "paint task_style_card 0");
  EXPECT_TRUE(failing.buttons.count(".task.stop"));
  EXPECT_FALSE(failing.options.count(".home.card0"));
}

TEST(WorkspaceTheme, UnknownPaletteColoursAreLeftAlone) {
  // A host without a palette: the editor's canvas keeps its colour, the
  // editor back button gets no parent colour it could not know.
  RecordingLayer layer;
  apply_workspace_theme(full_scene(), layer, theme_colours(true, "", "", "Noto Sans CJK SC"));
  // Passes if the canvas was not configured at all, or was configured without a background; either
  // way its existing colour is kept.
  EXPECT_FALSE(layer.options.count(".editor.canvas") && layer.options.at(".editor.canvas").count("-background"));
  // The button still gets its palette, with an empty parent colour. Had the pass skipped it, `at`
  // would throw.
  EXPECT_EQ(layer.buttons.at(".editor_back").parent_bg, "");
}

}  // namespace
}  // namespace kestrune::workspace
