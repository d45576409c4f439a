#pragma once
// The workspace's light and dark look: one pass that recolours everything the
// workspace built, in a fixed order, from four colour tables kept as data.
// The pass sees the widgets through a ThemeScene (their paths; an empty path
// or list is a widget that is not there) and acts on them only through a
// ThemeLayer, so the tables can be checked against a recording layer without
// a display. TkThemeLayer is the layer over Tk. Tk thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "widgets/rounded_button.h"
#include "widgets/rounded_entry.h"
#include "widgets/rounded_panel.h"

namespace kestrune::ui {
class Tk;
}

namespace kestrune::workspace {

// A value of a table: the light look's, then the dark look's. A value that
// starts with "@" names a colour derived for the pass (see ThemeColours) or
// a font ("@font10", "@font11", "@font13bold"); "" in a button or card
// column means "kept" (the argument is not passed).
struct ThemeValue {
  std::string_view light;
  std::string_view dark;
};

// Table 1: themed-widget styles.
struct StyleRow {
  std::string_view style;
  std::string_view option;  // without the leading "-"
  ThemeValue value;
};
// Table 2: rounded buttons, by role.
struct ButtonRow {
  std::string_view role;
  ThemeValue normal, active, parent_bg, fg, selected, disabled;
};
// Table 3: rounded cards (canvas_bg, fill, border) and fields (parent_bg,
// fill, border, text, insert), by role.
struct SurfaceRow {
  std::string_view role;
  ThemeValue background, fill, border, text, insert;
};
// Table 4: plain Tk widgets, by role.
struct WidgetRow {
  std::string_view role;
  std::string_view option;
  ThemeValue value;
};

const std::vector<StyleRow>& theme_style_table();
const std::vector<ButtonRow>& theme_button_table();
const std::vector<SurfaceRow>& theme_surface_table();
const std::vector<WidgetRow>& theme_widget_table();

// The colours the pass derives once per call.
struct ThemeColours {
  bool light = false;
  std::string workspace_bg, update_bg, sidebar_bg, sidebar_text, selected_bg, active_bg, params_bg, prompt_panel_bg,
      panel_fill, panel_border;
  std::string palette_root, palette_panel;  // of the main window's palette
  std::string font_family;
};
// `root` and `panel` of the main window's palette for the look.
ThemeColours theme_colours(bool light, std::string palette_root, std::string palette_panel, std::string font_family);
// A table value for the look; "" for a kept one.
std::string theme_value(const ThemeValue& value, const ThemeColours& colours);

using ThemeOptions = std::vector<std::pair<std::string, std::string>>;  // "-option", value

struct ButtonPalette {
  std::string normal, active, parent_bg;
  std::optional<std::string> fg, selected, disabled;
  bool operator==(const ButtonPalette&) const = default;
};
struct PanelPalette {
  std::string canvas_bg, fill, border;
  bool operator==(const PanelPalette&) const = default;
};
struct EntryPalette {
  std::string parent_bg, fill, border, text, insert;
  bool operator==(const EntryPalette&) const = default;
};

// What the pass does to widgets.
class ThemeLayer {
 public:
  virtual ~ThemeLayer() = default;
  virtual void style(const std::string& style, const ThemeOptions& options) = 0;
  virtual void configure(const std::string& widget, const ThemeOptions& options) = 0;
  // The direct children of `frame` that are plain Tk labels.
  virtual std::vector<std::string> plain_label_children(const std::string& frame) = 0;
  // Whether the widget shows: mapped, or, before its window first appears,
  // held by a geometry manager (the page that will show).
  virtual bool mapped(const std::string& widget) = 0;
  // Gives a page frame a style; throws when the frame refuses it.
  virtual void frame_style(const std::string& frame, const std::string& style) = 0;
  virtual void button(const std::string& button, const ButtonPalette& palette) = 0;
  virtual void button_selected(const std::string& button, bool selected) = 0;
  virtual void panel(const std::string& panel, const PanelPalette& palette) = 0;
  virtual void entry(const std::string& entry, const EntryPalette& palette) = 0;
  // Shows the packaged picture `file_name` on the slogan label; a missing
  // or undecodable file leaves the label's picture.
  virtual void slogan(const std::string& label, const std::string& file_name) = 0;
  // "title_writer" or "batch_image_tool".
  virtual void neighbour_theme(const std::string& page, bool light) = 0;
  // "card", "img2img_card" or "task_style_card" at `index`.
  virtual void paint(const std::string& painter, size_t index) = 0;
  virtual void paint_playbook_card(const std::string& card, size_t entrance, size_t position,
                                   const std::string& name) = 0;
  virtual void update_custom_prompt_state() = 0;
};

// The task page's widgets as far as the look touches them.
struct TaskThemeScene {
  std::string task_holder, task_canvas, task_style_frame;
  std::vector<std::string> task_prompt_texts;
  std::string task_prompt_panel;
  std::string task_prompt_scroll_wrap, task_prompt_list, task_prompt_header, task_prompt_footer,
      task_prompt_title_label, task_prompt_limit_label, task_prompt_hint_label;
  // (rounded card, number label) of each row.
  std::vector<std::pair<std::string, std::string>> task_prompt_rows;
  std::string task_prompt_save_btn, task_prompt_add_btn, task_prompt_delete_btn;
  std::vector<std::string> task_folder_panels;
  // The four folder cards in the order source, output, custom-name document,
  // reference; each widget "" when absent.
  struct FolderCard {
    std::string title, hint, browse_button, entry, open_button;
  };
  std::vector<FolderCard> folder_cards;
  std::string task_back_btn;
  std::vector<std::string> task_action_buttons;
  std::string task_save_btn, task_start_btn;
  std::vector<std::string> task_style_cards;
};

// The workspace's widgets as far as the look touches them.
struct ThemeScene {
  std::string update_status_frame;  // the main window's update bar
  std::string nav, nav_open_label, nav_separator, sidebar_slogan;
  std::string new_task_button;
  std::vector<std::string> nav_buttons;
  std::string home;
  // Step 11's two lists: frames of the main window's palette ("TFrame") and
  // the workspace's page frames.
  std::vector<std::string> classic_frames, workspace_frames;
  std::string works;
  std::string canvas, all_works_canvas;
  std::string task_params_panel;
  bool title_writer = false, batch_image_tool = false;
  // Entrance page.
  std::string img2img_canvas, img2img_holder, img2img_cards_frame;
  std::vector<std::string> img2img_cards;
  // Playbook page and the entrance it shows: its playbook names, the custom
  // one first.
  std::string playbook_canvas, playbook_holder, playbook_frame;
  std::vector<std::string> playbook_cards;
  size_t current_img2img_category = 0;
  std::vector<std::string> playbook_names;
  std::string works_back_btn, category_back_btn, editor_back_btn;
  // Present once the task page's canvas exists.
  std::optional<TaskThemeScene> task;
  std::vector<std::string> cards;
};

// The pass: every step in order. Errors other than the ignored ones (a page
// frame refusing its style, the works strip's style) go to the caller; the
// steps already done stay applied.
void apply_workspace_theme(const ThemeScene& scene, ThemeLayer& layer, const ThemeColours& colours);
// The task page's steps of the pass alone (its parameter card, its widgets,
// its back button), in the same order: for a task page built after the pass.
void apply_task_page_theme(const ThemeScene& scene, ThemeLayer& layer, const ThemeColours& colours);

// The layer over Tk. Rounded widgets are found by their canvas path among
// those added; the painters and pages through the hooks (an empty hook does
// nothing).
class TkThemeLayer : public ThemeLayer {
 public:
  struct Hooks {
    std::function<void(const std::string& label, const std::string& file_name)> slogan;
    std::function<void(const std::string& page, bool light)> neighbour_theme;
    std::function<void(const std::string& painter, size_t index)> paint;
    std::function<void(const std::string& card, size_t entrance, size_t position, const std::string& name)>
        paint_playbook_card;
    std::function<void()> update_custom_prompt_state;
  };
  TkThemeLayer(ui::Tk& tk, Hooks hooks) : tk_(tk), hooks_(std::move(hooks)) {}

  void add(const widgets::RoundedButton& button) { buttons_.insert_or_assign(button.path(), button); }
  void add(const widgets::RoundedPanel& panel) { panels_.insert_or_assign(panel.path(), panel); }
  void add(const widgets::RoundedEntry& entry) { entries_.insert_or_assign(entry.path(), entry); }

  void style(const std::string& style, const ThemeOptions& options) override;
  void configure(const std::string& widget, const ThemeOptions& options) override;
  std::vector<std::string> plain_label_children(const std::string& frame) override;
  bool mapped(const std::string& widget) override;
  // A plain Tk frame cannot take a style: it takes the style's background.
  void frame_style(const std::string& frame, const std::string& style) override;
  void button(const std::string& button, const ButtonPalette& palette) override;
  void button_selected(const std::string& button, bool selected) override;
  void panel(const std::string& panel, const PanelPalette& palette) override;
  void entry(const std::string& entry, const EntryPalette& palette) override;
  void slogan(const std::string& label, const std::string& file_name) override;
  void neighbour_theme(const std::string& page, bool light) override;
  void paint(const std::string& painter, size_t index) override;
  void paint_playbook_card(const std::string& card, size_t entrance, size_t position,
                           const std::string& name) override;
  void update_custom_prompt_state() override;

 private:
  ui::Tk& tk_;
  Hooks hooks_;
  std::map<std::string, widgets::RoundedButton> buttons_;
  std::map<std::string, widgets::RoundedPanel> panels_;
  std::map<std::string, widgets::RoundedEntry> entries_;
};

}  // namespace kestrune::workspace
