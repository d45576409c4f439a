#include "workspace/task_page/task_page.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "catalog/entry_catalog.h"
#include "catalog/task_page_state.h"
#include "core/text.h"
#include "platform/process.h"
#include "workspace/task_page/task_prompt_rows_rules.h"
#include "records/client_messages.h"
#include "ui/dialogs.h"
#include "ui/timers.h"
#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"
#include "workspace/task_page/task_page_rules.h"
#include "workspace/task_page/prompt_popup.h"
#include "workspace/task_page/task_params_panel.h"
#include "workspace/task_page/task_prompt_rows_rules.h"
// Task launch and preview.
#include "workspace/galleries/gallery_grid.h"
#include "workspace/galleries/gallery_rules.h"
#include "workspace/task_page/task_launch.h"
// Task page filling.
#include "catalog/prompt_store.h"
#include "catalog/task_styles.h"
#include "workspace/task_page/task_mode_rules.h"
#include "workspace/task_page/task_style_cards.h"

namespace kestrune::workspace {

namespace {

namespace fs = std::filesystem;
using ui::Obj;

constexpr const char* kWheelEvents[] = {"<MouseWheel>", "<Button-4>", "<Button-5>"};
// Task page filling: the main window's reference variables.
constexpr std::string_view kRefModeVar = "ref_mode_var";
constexpr std::string_view kMaxRefsVar = "max_refs_var";

// Build-time colours of the folder cards' labels (the dark look's).
constexpr const char* kCardFill = "#292929";
constexpr const char* kTitleColour = "#d96f3f";
constexpr const char* kHintColour = "#929aa3";

// The script of a wheel binding: the page's handler, whose "break" ends the
// event for every later binding (the class's and the window-wide router's).
std::string wheel_script(const std::string& command) { return "if {[" + command + " %b %D] eq \"break\"} break"; }

// The opener reports on a thread of its own; its report reaches the page
// only while the page (and so its host's queue) still exists.
struct OpenerGate {
  std::mutex mu;
  WorkspaceApp* host = nullptr;
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (host) host->queue_ui_call(std::move(fn));
  }
  void close() {
    std::lock_guard lock(mu);
    host = nullptr;
  }
};

}  // namespace

struct TaskPage::State {
  WorkspaceApp& host;
  ui::Tk& tk;
  TaskPageHooks hooks;
  std::weak_ptr<State> self;
  std::string family;

  std::map<std::string, std::string, std::less<>> paths;
  std::string task_window;
  std::optional<widgets::RoundedButton> back_btn;
  std::map<std::string, widgets::RoundedButton, std::less<>> buttons;
  std::map<std::string, widgets::RoundedEntry, std::less<>> entries;
  std::vector<widgets::RoundedPanel> folder_panels;
  std::optional<widgets::RoundedPanel> prompt_panel;
  std::vector<std::string> prompt_texts;
  std::vector<PromptRow> prompt_rows;
  std::vector<std::string> custom_prompt_cache;
  // Task parameter panel.
  std::unique_ptr<TaskParamsPanel> params;

  // Tcl commands of the page's bindings.
  std::string wheel_cmd, focus_cmd, hover_enter_cmd, hover_leave_cmd, summary_cmd, popup_cmd, hide_popup_cmd;

  // Variables the fields show when the store keeps its variables outside
  // Tcl: each mirrors its store variable both ways.
  std::vector<ui::VariableStore::TraceId> store_traces;
  std::shared_ptr<OpenerGate> opener = std::make_shared<OpenerGate>();
  // Prompt pop-up: the rows it edits, then the pop-up, ended before them.
  std::unique_ptr<TextPromptRows> popup_rows;
  std::unique_ptr<PromptPopup> popup;
  // Task launch and preview: the workspace's navigation hook, the preview
  // box's grid, the snapshot it shows and its pending debounced render.
  std::function<void(const std::string&)> set_last_task_view;
  std::unique_ptr<GalleryGrid> preview_grid;
  std::optional<gallery::TaskPreviewSnapshot> preview_snapshot;
  ui::TimerId preview_job = 0;
  // Task page filling: the style strip's cards and selection.
  std::unique_ptr<TaskStyleCards> style_cards;

  bool light() { return host.current_ui_theme() == "light"; }
  std::string workspace_background() { return light() ? "#ececec" : "#1b1b1b"; }
  Obj font(int size, bool bold = false) {
    return bold ? Obj::list({family, size, "bold"}) : Obj::list({family, size});
  }
  const std::string& at(std::string_view name) const {
    auto it = paths.find(name);
    if (it == paths.end()) throw std::out_of_range("task page has no widget " + std::string(name));
    return it->second;
  }
  void keep(const std::string& name, const std::string& path) { paths[name] = path; }

  // A command whose handler runs while the page exists.
  std::string command(const std::string& stem, std::function<std::string(State&, const std::vector<std::string>&)> fn) {
    std::string name = tk.unique_name(stem);
    tk.create_command(name, [weak = self, fn = std::move(fn)](const std::vector<std::string>& args) {
      if (auto st = weak.lock()) return fn(*st, args);
      return std::string();
    });
    return name;
  }
  std::string action(const std::string& stem, std::function<void(State&)> fn) {
    return command(stem, [fn = std::move(fn)](State& st, const std::vector<std::string>&) {
      fn(st);
      return std::string();
    });
  }
  std::function<void()> callback(std::function<void(State&)> fn) {
    return [weak = self, fn = std::move(fn)] {
      if (auto st = weak.lock()) fn(*st);
    };
  }

  // The Tcl variable a field shows for the store's variable `name`, created
  // with `initial` when the store has none yet.
  std::string field_variable(std::string_view name, std::optional<std::string_view> initial = std::nullopt) {
    ui::VariableStore& vars = host.variables();
    if (initial && !vars.exists(name)) vars.set(name, *initial);
    if (auto* tk_vars = dynamic_cast<ui::TkVariableStore*>(&vars)) return tk_vars->tcl_name(name);
    // A store held in memory (a host without Tcl variables): a variable of
    // the page's own, kept equal to the store's in both directions.
    const std::string var = "::" + tk.unique_name("task_page_field");
    tk.eval({"set", var, vars.get(name)});
    const std::string key(name);
    store_traces.push_back(vars.trace(name, [weak = self, var, key](const std::string&) {
      auto st = weak.lock();
      if (!st) return;
      const std::string value = st->host.variables().get(key);
      if (st->tk.eval({"set", var}) != value) st->tk.eval({"set", var, value});
    }));
    const std::string copy = command("task_page_field_write", [var, key](State& st, const std::vector<std::string>&) {
      const std::string value = st.tk.eval({"set", var});
      if (st.host.variables().get(key) != value) st.host.variables().set(key, value);
      return std::string();
    });
    tk.eval({"trace", "add", "variable", var, "write", Obj::list({copy})});
    return var;
  }

  // ---- build ----
  void build(const std::string& page) {
    family = tk.ui_font_family();
    wheel_cmd = command("task_page_wheel", [](State& st, const std::vector<std::string>& a) {
      if (a.size() != 2) return std::string("break");
      return st.scroll_task_canvas({event_int(a[0]), event_int(a[1])});
    });
    focus_cmd = command("task_page_focus_row", [](State& st, const std::vector<std::string>& a) {
      if (a.size() == 1) st.tk.eval({"focus", a[0]});
      return std::string();
    });
    hover_enter_cmd = command("task_page_hover_enter", [](State& st, const std::vector<std::string>& a) {
      if (a.size() == 1) st.set_task_folder_hover(static_cast<FolderCard>(std::stoul(a[0])), true);
      return std::string();
    });
    hover_leave_cmd = command("task_page_hover_leave", [](State& st, const std::vector<std::string>& a) {
      if (a.size() != 1) return std::string();
      const auto card = static_cast<FolderCard>(std::stoul(a[0]));
      st.host.timers().after_idle(st.callback([card](State& s) { s.refresh_task_folder_hover(card); }));
      return std::string();
    });
    summary_cmd = action("task_page_summary", [](State& st) { st.update_task_prompt_summary(); });
    popup_cmd = command("task_page_popup", [](State& st, const std::vector<std::string>& a) {
      if (a.size() == 2) st.schedule_prompt_popup(std::stoul(a[0]), a[1]);
      return std::string();
    });
    hide_popup_cmd = action("task_page_hide_popup", [](State& st) { st.schedule_hide_prompt_popup(); });

    ui::VariableStore& vars = host.variables();
    if (!vars.exists(TASK_STYLE_VAR)) vars.set(TASK_STYLE_VAR, "0");

    build_frame(page);
    build_folder_cards();
    build_style_strip();
    build_style_cards();  // Task page filling.
    build_prompt_panel();
    build_params_panel();
    build_actions();
    build_preview();
    bind_task_mousewheel(at("task_canvas"));
    build_prompt_popup();  // Prompt pop-up.
  }

  // Prompt pop-up: every row's <Enter> and <Leave> (the row builder's
  // bindings) reach it through schedule_prompt_popup and
  // schedule_hide_prompt_popup; the editor writes back into the row, the
  // custom style's cache and the summary.
  void build_prompt_popup() {
    popup_rows = std::make_unique<TextPromptRows>(
        tk, TextPromptRows::Hooks{
                .editable =
                    [weak = self] {
                      auto st = weak.lock();
                      return st && tk_integer(st->host.variables().get(TASK_STYLE_VAR)).value_or(-1) == 0;
                    },
                .refresh_custom_prompt_cache = callback([](State& st) {
                  st.custom_prompt_cache = st.task_custom_prompt_values();
                }),
                .update_prompt_summary = callback([](State& st) { st.update_task_prompt_summary(); }),
            });
    PromptPopup::Options options;
    options.light = [weak = self] {
      auto st = weak.lock();
      return st && st->light();
    };
    popup = std::make_unique<PromptPopup>(tk, host.timers(), *popup_rows, std::move(options));
  }

  void build_frame(const std::string& page) {
    const std::string header = page + ".task_header";
    tk.eval({"ttk::frame", header, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", header, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 8})});
    keep("task_header", header);
    back_btn.emplace(tk, header, "← 返回上级目录", callback([](State& st) {
                       if (st.hooks.show_img2img_category) st.hooks.show_img2img_category();
                     }),
                     widgets::RoundedButton::Options{.width = 152, .height = 36, .bg = "#30343a",
                                                     .active = "#414851", .radius = 9});
    tk.eval({"pack", back_btn->path(), "-side", "left"});
    buttons.emplace("task_back_btn", *back_btn);
    const std::string title = header + ".title";
    tk.eval({"ttk::label", title, "-style", "PS.WorkspaceTitle.TLabel", "-text", ""});
    tk.eval({"pack", title, "-side", "left", "-padx", 18});
    keep("task_title", title);

    const std::string background = workspace_background();
    const std::string holder = page + ".task_holder";
    tk.eval({"frame", holder, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
    tk.eval({"grid", holder, "-row", 1, "-column", 0, "-sticky", "nsew"});
    tk.eval({"grid", "columnconfigure", holder, 0, "-weight", 1});
    tk.eval({"grid", "rowconfigure", holder, 0, "-weight", 1});
    const std::string canvas = holder + ".canvas";
    tk.eval({"canvas", canvas, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
    tk.eval({"grid", canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
    widgets::AutoScrollbar scroll(tk, holder, {"-orient", "vertical", "-command", Obj::list({canvas, "yview"})});
    tk.eval({"grid", scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
    tk.eval({canvas, "configure", "-yscrollcommand", scroll.set_command()});
    const std::string inner = canvas + ".inner";
    tk.eval({"ttk::frame", inner, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", "columnconfigure", inner, 0, "-weight", 1});
    tk.eval({"grid", "rowconfigure", inner, 0, "-weight", 1});
    task_window = tk.eval({canvas, "create", "window", 0, 0, "-window", inner, "-anchor", "nw"});
    keep("task_holder", holder);
    keep("task_canvas", canvas);
    keep("task_scroll", scroll.path());
    keep("task_inner", inner);
    tk.eval({"bind", inner, "<Configure>", action("task_page_region", [](State& st) { st.update_task_scrollregion(); })});
    tk.eval({"bind", canvas, "<Configure>",
             Obj::list({command("task_page_resize",
                                [](State& st, const std::vector<std::string>& a) {
                                  if (a.size() == 1) st.resize_task_canvas(std::stoi(a[0]));
                                  return std::string();
                                }),
                        "%w"})});

    const std::string columns = inner + ".columns";
    tk.eval({"ttk::frame", columns, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", columns, "-row", 0, "-column", 0, "-sticky", "nsew", "-pady", Obj::list({0, 12})});
    tk.eval({"grid", "columnconfigure", columns, 0, "-weight", 60, "-uniform", "task_columns"});
    tk.eval({"grid", "columnconfigure", columns, 1, "-weight", 40, "-uniform", "task_columns"});
    tk.eval({"grid", "rowconfigure", columns, 0, "-weight", 1, "-minsize", 1200});
    keep("task_columns", columns);
    const std::string left = columns + ".left";
    tk.eval({"ttk::frame", left, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", left, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", Obj::list({0, 7})});
    tk.eval({"grid", "columnconfigure", left, 0, "-weight", 1});
    tk.eval({"grid", "rowconfigure", left, 5, "-weight", 1});
    keep("task_left_panel", left);
  }

  // ---- folder cards ----
  struct CardButton {
    const char* attribute;
    const char* text;
    int width;
    std::function<void(State&)> command;
    int column;
    bool gap;  // 8 px before it
  };
  widgets::RoundedPanel build_folder_card(const std::string& parent, const char* title_attr, const char* title,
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
  void add_card_field(const widgets::RoundedPanel& card, const char* attribute, std::string_view variable,
                      std::optional<std::string_view> initial) {
    widgets::RoundedEntry field(tk, card.inner(), field_variable(variable, initial));
    tk.eval({"grid", field.path(), "-row", 2, "-column", 0, "-sticky", "ew", "-padx", Obj::list({0, 8})});
    entries.emplace(attribute, field);
    keep(attribute, field.path());
  }
  void add_card_button(const widgets::RoundedPanel& card, CardButton b) {
    widgets::RoundedButton button(tk, card.inner(), b.text, callback(b.command),
                                  widgets::RoundedButton::Options{.width = b.width, .height = 36, .bg = "#1473e6",
                                                                  .active = "#0d66d0", .radius = 8});
    if (b.gap) {
      tk.eval({"grid", button.path(), "-row", 2, "-column", b.column, "-padx", Obj::list({8, 0})});
    } else {
      tk.eval({"grid", button.path(), "-row", 2, "-column", b.column});
    }
    buttons.emplace(b.attribute, button);
    keep(b.attribute, button.path());
  }
  void hover_wire(FolderCard card) {
    const auto& panel = folder_panels[static_cast<size_t>(card)];
    bind_task_folder_hover(panel.path(), card);
  }

  void build_folder_cards() {
    const std::string left = at("task_left_panel");
    const std::string row = left + ".folders";
    tk.eval({"ttk::frame", row, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", row, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 14})});
    for (int c : {0, 1}) tk.eval({"grid", "columnconfigure", row, c, "-weight", 1, "-uniform", "task_folder"});
    keep("task_folder_row", row);

    widgets::RoundedPanel input = build_folder_card(row, "task_input_title_label", "▰  选择图片文件夹",
                                                    "task_input_hint_label", "选择需要处理的原始图片文件夹", 2);
    tk.eval({"grid", input.path(), "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", Obj::list({0, 7})});
    add_card_field(input, "task_input_entry", workspace_names::INPUT_DIR_VAR, "");
    add_card_button(input, {"task_input_browse_btn", "浏览", 92, [](State& st) { st.choose_task_input(); }, 1, false});
    folder_panels.push_back(input);

    widgets::RoundedPanel output = build_folder_card(row, "task_output_title_label", "▰  保存图片文件夹",
                                                     "task_output_hint_label", "选择生成结果的保存文件夹", 3);
    tk.eval({"grid", output.path(), "-row", 0, "-column", 1, "-sticky", "nsew", "-padx", Obj::list({7, 0})});
    add_card_field(output, "task_output_entry", workspace_names::OUTPUT_DIR_VAR, "");
    add_card_button(output,
                    {"task_output_browse_btn", "浏览", 92, [](State& st) { st.choose_task_output(); }, 1, false});
    add_card_button(output,
                    {"task_output_open_btn", "打开文件夹", 108, [](State& st) { st.open_task_output(); }, 2, true});
    folder_panels.push_back(output);
    for (FolderCard card : {FolderCard::input, FolderCard::output}) hover_wire(card);

    widgets::RoundedPanel document =
        build_folder_card(left, "custom_name_document_title", "▰  选择定制文档", "custom_name_document_hint",
                          "按SKU货号匹配图片，读取文字内容，按定制ID保存并附核对原图", 2);
    tk.eval({"grid", document.path(), "-row", 1, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 14})});
    add_card_field(document, "custom_name_document_entry", CUSTOM_NAME_DOCUMENT_VAR, "");
    add_card_button(document, {"custom_name_document_button", "选择文档", 108,
                               [](State& st) { st.choose_custom_name_document(); }, 1, false});
    folder_panels.push_back(document);
    keep("custom_name_document_panel", document.path());
    hover_wire(FolderCard::custom_name_document);
    tk.eval({"grid", "remove", document.path()});

    widgets::RoundedPanel reference =
        build_folder_card(left, "task_reference_title_label", "▰  选择参考图文件夹（可选）", "task_reference_hint_label",
                          "留空时不上传参考图；选择后固定使用文件夹内第一张图片", 3);
    tk.eval({"grid", reference.path(), "-row", 1, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 14})});
    const std::string usage = reference.inner() + ".usage";
    ui::Words usages;
    for (auto u : REFERENCE_USAGES) usages.emplace_back(u);
    tk.eval({"ttk::combobox", usage, "-state", "readonly", "-width", 28, "-style", "PS.Params.TCombobox",
             "-textvariable", field_variable(TASK_REFERENCE_USAGE_VAR, REFERENCE_USAGES[0]), "-values",
             Obj::list(usages)});
    tk.eval({"bind", usage, "<<ComboboxSelected>>",
             action("task_page_reference_usage", [](State& st) { st.update_reference_usage(); })});
    tk.eval({"grid", usage, "-row", 3, "-column", 0, "-columnspan", 3, "-sticky", "w", "-pady", Obj::list({8, 0})});
    keep("task_reference_usage_box", usage);
    add_card_field(reference, "task_reference_entry", TASK_REFERENCE_DIR_VAR, "");
    add_card_button(reference, {"task_reference_browse_btn", "浏览", 92,
                                [](State& st) { st.choose_task_reference(); }, 1, false});
    add_card_button(reference, {"task_reference_open_btn", "打开文件夹", 108,
                                [](State& st) { st.open_task_reference(); }, 2, true});
    folder_panels.push_back(reference);
    keep("task_reference_folder_panel", reference.path());
    hover_wire(FolderCard::reference);
  }

  // ---- style strip and prompt panel ----
  void build_style_strip() {
    const std::string row = at("task_left_panel") + ".style_prompt_row";
    tk.eval({"ttk::frame", row, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", row, "-row", 2, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 12})});
    tk.eval({"grid", "columnconfigure", row, 0, "-weight", 1});
    const std::string box = row + ".style_box";
    tk.eval({"ttk::frame", box, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", box, "-row", 0, "-column", 0, "-sticky", "nsew"});
    const std::string heading = box + ".heading";
    tk.eval({"ttk::label", heading, "-text", "✿  选择风格", "-style", "PS.Workspace.TLabel", "-font", font(12, true)});
    tk.eval({"pack", heading, "-fill", "x", "-padx", 4, "-pady", Obj::list({0, 5})});
    const std::string frame = box + ".cards";
    tk.eval({"frame", frame, "-background", workspace_background(), "-borderwidth", 0, "-highlightthickness", 0});
    tk.eval({"pack", frame, "-fill", "x", "-padx", 8, "-pady", 8});
    tk.eval({"bind", frame, "<Configure>",
             Obj::list({command("task_page_style_layout",
                                [](State& st, const std::vector<std::string>& a) {
                                  st.layout_task_style_cards(a.size() == 1 ? event_int(a[0]) : std::nullopt);
                                  return std::string();
                                }),
                        "%w"})});
    keep("task_style_prompt_row", row);
    keep("task_style_box", box);
    keep("task_style_heading", heading);
    keep("task_style_frame", frame);
  }

  std::string plain_frame(const std::string& path, const char* background) {
    tk.eval({"frame", path, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
    return path;
  }

  void build_prompt_panel() {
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
    prompt_texts.clear();
    prompt_rows.clear();
    // The fixed rows take the dark look until the theme pass recolours them.
    for (size_t i = 0; i < TASK_PROMPT_FIXED_ROWS; ++i) build_prompt_row(prompt_row_look(false), false);

    const std::string hint_var = field_variable(TASK_PROMPT_HINT_VAR, "已填写 0 条 · 本次使用前 10 条");
    const std::string footer = plain_frame(frame + ".footer", "#292929");
    tk.eval({"grid", footer, "-row", 2, "-column", 0, "-sticky", "ew", "-pady", Obj::list({9, 0})});
    tk.eval({"grid", "columnconfigure", footer, 0, "-weight", 1});
    const std::string hint = footer + ".hint";
    tk.eval({"label", hint, "-textvariable", hint_var, "-background", "#292929", "-foreground", "#c7cdd4", "-font",
             font(9)});
    tk.eval({"grid", hint, "-row", 0, "-column", 0, "-sticky", "w"});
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
    int column = 1;
    for (const FooterButton& b : footer_buttons) {
      widgets::RoundedButton button(tk, footer, b.text, callback(b.command),
                                    widgets::RoundedButton::Options{.width = 112, .height = 34, .bg = b.bg,
                                                                    .active = b.active, .radius = 8});
      if (column == 1) {
        tk.eval({"grid", button.path(), "-row", 0, "-column", column, "-sticky", "e"});
      } else {
        tk.eval({"grid", button.path(), "-row", 0, "-column", column, "-sticky", "e", "-padx", Obj::list({8, 0})});
      }
      buttons.emplace(b.attribute, button);
      keep(b.attribute, button.path());
      ++column;
    }
    for (const std::string& w : {wrap, list})
      for (const char* event : kWheelEvents) tk.eval({"bind", w, event, wheel_script(wheel_cmd)});
  }

  // One prompt row at the end of the list, in `look`. A row added after the
  // build keeps at least a card's height and is recoloured at once; the
  // built rows share the list's height with no minimum.
  std::string build_prompt_row(const PromptRowLook& look, bool added) {
    const std::string& list = at("task_prompt_list");
    const size_t n = prompt_texts.size();
    const auto row_index = static_cast<long long>(n);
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

    tk.eval({"bind", text, "<KeyRelease>", summary_cmd});
    tk.eval({"bind", text, "<Enter>", Obj::list({popup_cmd, row_index, text})});
    tk.eval({"bind", text, "<Leave>", hide_popup_cmd});
    for (const std::string& w : {text, number, card.path(), row})
      for (const char* event : kWheelEvents) tk.eval({"bind", w, event, wheel_script(wheel_cmd)});
    const Obj focus = Obj::list({focus_cmd, text});
    tk.eval({"bind", number, "<Button-1>", focus});
    for (const std::string& w : {card.path(), row}) tk.eval({"bind", w, "<Button-1>", "+" + focus.str()});

    prompt_texts.push_back(text);
    prompt_rows.push_back({card, number});
    return text;
  }

  // ---- action row and preview box ----
  void build_actions() {
    const std::string left = at("task_left_panel");
    const std::string row = left + ".actions";
    tk.eval({"ttk::frame", row, "-style", "PS.Workspace.TFrame", "-padding", Obj::list({2, 10})});
    tk.eval({"grid", row, "-row", 4, "-column", 0, "-sticky", "ew"});
    keep("task_actions_row", row);
    const std::string status_column = row + ".status";
    tk.eval({"ttk::frame", status_column, "-style", "PS.Workspace.TFrame"});
    tk.eval({"pack", status_column, "-side", "left", "-fill", "x", "-expand", 1, "-padx", Obj::list({8, 16})});
    const std::string status = status_column + ".line";
    tk.eval({"ttk::label", status, "-style", "PS.Workspace.TLabel", "-textvariable", field_variable(TASK_STATUS_VAR, "")});
    tk.eval({"pack", status, "-anchor", "w", "-pady", Obj::list({0, 5})});
    keep("task_status_label", status);
    const std::string line = status_column + ".progress_line";
    tk.eval({"ttk::frame", line, "-style", "PS.Workspace.TFrame"});
    tk.eval({"pack", line, "-fill", "x"});
    const std::string progress = line + ".progress";
    tk.eval({"ttk::progressbar", progress, "-mode", "determinate", "-length", 280});
    tk.eval({"pack", progress, "-side", "left", "-fill", "x", "-expand", 1, "-padx", Obj::list({0, 8})});
    keep("task_progress", progress);
    const std::string waiting = line + ".waiting";
    tk.eval({"ttk::label", waiting, "-style", "PS.Workspace.TLabel", "-foreground", "#1473e6", "-textvariable",
             field_variable(TASK_BACKGROUND_WAITING_VAR, "后台等待：0")});
    tk.eval({"pack", waiting, "-side", "left", "-padx", Obj::list({0, 12})});
    keep("task_background_waiting_label", waiting);
    const std::string percent = line + ".percent";
    tk.eval({"ttk::label", percent, "-style", "PS.Workspace.TLabel", "-width", 5, "-anchor", "e", "-textvariable",
             field_variable(TASK_PROGRESS_PERCENT_VAR, "0%")});
    tk.eval({"pack", percent, "-side", "left", "-padx", Obj::list({0, 14})});
    keep("task_progress_percent_label", percent);

    const std::string group = row + ".buttons";
    tk.eval({"ttk::frame", group, "-style", "PS.Workspace.TFrame"});
    tk.eval({"pack", group, "-side", "right", "-padx", Obj::list({8, 18})});
    struct RunButton {
      const char* attribute;
      const char* text;
      int width;
      std::function<void(State&)> command;
      const char* bg;
      const char* active;
    };
    const RunButton run_buttons[] = {
        {"task_start_btn", "开始生成", 104, [](State& st) { st.start_tertiary_generation(); }, "#1473e6", "#0d66d0"},
        {"task_resume_btn", "继续未完成", 112, [](State& st) { st.host.confirm_resume_generation(); }, "#353a40",
         "#484f57"},
        {"task_pause_btn", "暂停", 88, [](State& st) { st.host.toggle_pause_generation(); }, "#353a40", "#484f57"},
        {"task_stop_btn", "停止", 88, [](State& st) { st.host.stop_generation(); }, "#353a40", "#484f57"},
    };
    for (const RunButton& b : run_buttons) {
      widgets::RoundedButton button(tk, group, b.text, callback(b.command),
                                    widgets::RoundedButton::Options{.width = b.width, .height = 38, .bg = b.bg,
                                                                    .active = b.active, .radius = 9});
      tk.eval({"pack", button.path(), "-side", "left", "-padx", Obj::list({0, 8})});
      buttons.emplace(b.attribute, button);
      keep(b.attribute, button.path());
    }
    buttons.at("task_pause_btn").set_enabled(false);
    buttons.at("task_stop_btn").set_enabled(false);
  }

  void build_preview() {
    const std::string box = at("task_left_panel") + ".preview";
    tk.eval({"ttk::frame", box, "-style", "PS.Workspace.TFrame", "-padding", Obj::list({14, 12})});
    tk.eval({"grid", box, "-row", 5, "-column", 0, "-sticky", "nsew", "-pady", Obj::list({6, 0})});
    tk.eval({"grid", "columnconfigure", box, 0, "-weight", 1});
    tk.eval({"grid", "rowconfigure", box, 1, "-weight", 1, "-minsize", 250});
    keep("task_preview_box", box);
    const std::string heading = box + ".heading";
    tk.eval({"ttk::label", heading, "-text", "▦  图片预览", "-style", "PS.Workspace.TLabel", "-font", font(12, true)});
    tk.eval({"grid", heading, "-row", 0, "-column", 0, "-sticky", "w", "-pady", Obj::list({0, 7})});
    const std::string frame = box + ".frame";
    tk.eval({"ttk::frame", frame, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", frame, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
    tk.eval({"bind", frame, "<Configure>", action("task_page_preview", [](State& st) { st.schedule_task_preview(); })});
    keep("task_preview_frame", frame);
    const std::string empty = frame + ".empty";
    tk.eval({"ttk::label", empty, "-text", "生成后的图片将在这里显示", "-style", "PS.Workspace.TLabel"});
    tk.eval({"grid", empty, "-row", 0, "-column", 0, "-sticky", "w", "-padx", 12, "-pady", 36});
    keep("task_empty_preview", empty);
  }

  // ---- scrolling ----
  std::string scroll_task_canvas(const WheelTurn& turn) {
    const std::string& canvas = at("task_canvas");
    const int step = task_wheel_step(turn);
    if (step != 0) tk.eval({canvas, "yview", "scroll", step, "units"});
    if (step < 0) {
      const auto view = widgets::split_words(tk.eval({canvas, "yview"}));
      if (!view.empty() && task_view_snaps_to_top(step, std::stod(view[0]))) tk.eval({canvas, "yview", "moveto", 0});
    }
    return "break";
  }

  void update_task_scrollregion() {
    const std::string& canvas = at("task_canvas");
    const std::string& inner = at("task_inner");
    const TaskScrollLayout layout =
        task_scroll_layout(widgets::winfo_int(tk, "width", canvas), widgets::winfo_int(tk, "height", canvas),
                           widgets::winfo_int(tk, "reqwidth", inner), widgets::winfo_int(tk, "reqheight", inner));
    tk.eval({canvas, "configure", "-scrollregion", Obj::list({0, 0, layout.region_width, layout.region_height})});
    const std::string& scroll = at("task_scroll");
    if (layout.scrollbar) {
      tk.eval({"grid", scroll});
    } else {
      tk.eval({canvas, "yview", "moveto", 0});
      tk.eval({"grid", "remove", scroll});
    }
  }

  void resize_task_canvas(int width) {
    tk.eval({at("task_canvas"), "itemconfigure", task_window, "-width", width});
    host.timers().after_idle(callback([](State& st) { st.update_task_scrollregion(); }));
  }

  void bind_task_mousewheel(const std::string& widget) {
    const std::string script = "+" + wheel_script(wheel_cmd);
    for (const char* event : kWheelEvents) tk.eval({"bind", widget, event, script});
    for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", widget}))) bind_task_mousewheel(child);
  }

  // ---- folder cards ----
  void bind_task_folder_hover(const std::string& widget, FolderCard card) {
    const auto n = static_cast<long long>(card);
    tk.eval({"bind", widget, "<Enter>", "+" + Obj::list({hover_enter_cmd, n}).str()});
    tk.eval({"bind", widget, "<Leave>", "+" + Obj::list({hover_leave_cmd, n}).str()});
    for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", widget})))
      bind_task_folder_hover(child, card);
  }

  void set_task_folder_hover(FolderCard card, bool hover) {
    const FolderCardPalette p = folder_card_palette(light(), hover);
    widgets::RoundedPanel& panel = folder_panels.at(static_cast<size_t>(card));
    panel.set_palette(p.canvas, p.fill, p.border);
    bool first = true;
    for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", panel.inner()}))) {
      if (tk.eval({"winfo", "class", child}) != "Label") continue;
      tk.eval({child, "configure", "-background", p.fill, "-foreground", first ? p.title : p.hint});
      first = false;
    }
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

  void refresh_task_folder_hover(FolderCard card) {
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

  void choose_folder_into(const char* title, std::string_view variable) {
    const auto chosen = host.dialogs().choose_folder(title, ui::chooser_start_folder(host.variables().get(variable)));
    if (chosen && !chosen->empty()) host.variables().set(variable, chosen->string());
  }
  void choose_task_input() { choose_folder_into("选择图片文件夹", workspace_names::INPUT_DIR_VAR); }
  void choose_task_output() { choose_folder_into("选择保存图片文件夹", workspace_names::OUTPUT_DIR_VAR); }
  void choose_task_reference() { choose_folder_into("选择参考图文件夹（可选）", TASK_REFERENCE_DIR_VAR); }
  void choose_custom_name_document() {
    const auto chosen = host.dialogs().choose_file(
        "选择定制文档", {}, {{"定制文档", {"*.xlsx", "*.xlsm", "*.csv"}}, {"所有文件", {"*.*"}}});
    if (chosen && !chosen->empty()) host.variables().set(CUSTOM_NAME_DOCUMENT_VAR, chosen->string());
  }
  void open_task_output() {
    open_task_folder(text::strip(host.variables().get(workspace_names::OUTPUT_DIR_VAR)),
                     "请先选择有效的保存图片文件夹。");
  }
  void open_task_reference() {
    open_task_folder(text::strip(host.variables().get(TASK_REFERENCE_DIR_VAR)), "请先选择有效的参考图文件夹。");
  }

  void open_task_folder(const std::string& folder, const std::string& missing_message) {
    const std::string trimmed = text::strip(folder);
    std::error_code ec;
    // Made absolute, the path never starts with "-", so the opener cannot
    // take it for one of its options.
    const fs::path path = trimmed.empty() ? fs::path() : fs::absolute(fs::path(trimmed), ec);
    if (trimmed.empty() || ec || !fs::is_directory(path, ec)) {
      host.dialogs().warning("文件夹不存在", missing_message);
      return;
    }
    try {
      platform::open_with_default_app_reporting(path, [gate = opener, weak = self](int status) {
        if (status == 0) return;
        gate->post([weak, status] {
          if (auto st = weak.lock())
            st->host.dialogs().error("打开失败", public_message(platform::default_app_failure_text(status)));
        });
      });
    } catch (...) {
      host.dialogs().error("打开失败", public_message(std::current_exception()));
    }
  }

  // ---- task parameter panel ----
  void build_params_panel() {
    TaskParamsHooks h;
    h.field_variable = [this](std::string_view name, std::optional<std::string_view> initial) {
      return field_variable(name, initial);
    };
    h.selection = [this] { return current_param_selection(); };
    h.update_task_prompt_summary = [this] { update_task_prompt_summary(); };
    h.update_task_scrollregion = [this] { update_task_scrollregion(); };
    // Task page filling: the mode boxes' handlers.
    h.update_task_reference_mode_state = [this] { update_task_reference_mode_state(); };
    h.update_one_click_prompt_mode_state = [this] { update_one_click_prompt_mode_state(); };
    h.change_task_style_select_mode = [this] { style_cards->change_task_style_select_mode(); };
    params = std::make_unique<TaskParamsPanel>(host, at("task_left_panel"), std::move(h));
    for (const auto& [name, path] : params->named_widgets()) keep(name, path);
    buttons.emplace("task_save_btn", params->save_button());
  }
  catalog::TaskPageState page_state() {
    return read_task_page_state(host.variables(), selection(), prompt_row_texts());
  }
  ParamSelection current_param_selection() {
    auto catalog = host.entrance_catalog();
    return task_param_selection(page_state(), catalog::catalog_view(*catalog));
  }
  std::string task_parameter_scope() {
    auto catalog = host.entrance_catalog();
    return workspace::task_parameter_scope(page_state(), *catalog->tables());
  }

  // ---- prompt rows ----
  // The rows' texts as they hold them (without the text widget's final
  // newline).
  std::vector<std::string> prompt_row_texts() {
    std::vector<std::string> out;
    out.reserve(prompt_texts.size());
    for (const auto& text : prompt_texts) out.push_back(tk.eval({text, "get", "1.0", "end-1c"}));
    return out;
  }
  std::vector<std::string> task_custom_prompt_values() {
    return catalog::task_custom_prompt_values(catalog::TaskPageState{.prompt_rows = prompt_row_texts()});
  }
  std::vector<std::string> task_custom_prompts() {
    return catalog::task_custom_prompts(catalog::TaskPageState{.prompt_rows = prompt_row_texts()});
  }
  bool custom_style_selected() { return tk_integer(host.variables().get(TASK_STYLE_VAR)) == 0; }

  void resize_task_prompt_panel(std::optional<size_t> visible_count) {
    tk.eval({prompt_panel->path(), "configure", "-height",
             prompt_panel_height(visible_count.value_or(prompt_rows.size()))});
  }

  // The last row goes; its grid row takes no space any more.
  void remove_last_prompt_row() {
    const auto row_index = static_cast<long long>(prompt_texts.size() - 1);
    tk.eval({"destroy", prompt_texts.back()});
    prompt_texts.pop_back();
    tk.eval({"destroy", prompt_rows.back().card.path()});
    prompt_rows.pop_back();
    tk.eval({"grid", "rowconfigure", at("task_prompt_list"), row_index, "-weight", 0, "-minsize", 0, "-uniform", ""});
  }

  void set_prompt_boxes(const std::vector<std::string>& values) {
    std::vector<bool> read_only;
    read_only.reserve(prompt_texts.size());
    for (const auto& text : prompt_texts) read_only.push_back(tk.eval({text, "cget", "-state"}) == "disabled");
    const PromptRefillPlan plan = prompt_refill_plan(read_only, values, custom_style_selected());
    for (size_t k = 0; k < plan.remove; ++k) remove_last_prompt_row();
    for (size_t k = 0; k < plan.append; ++k) build_prompt_row(prompt_row_look(light()), true);
    const std::string& list = at("task_prompt_list");
    for (size_t i = 0; i < plan.rows.size(); ++i) {
      const std::string& text = prompt_texts[i];
      const auto row_index = static_cast<long long>(i);
      tk.eval({text, "configure", "-state", "normal"});
      tk.eval({text, "delete", "1.0", "end"});
      if (!plan.rows[i].text.empty()) tk.eval({text, "insert", "1.0", plan.rows[i].text});
      if (plan.rows[i].read_only) tk.eval({text, "configure", "-state", "disabled"});
      const std::string& card = prompt_rows[i].card.path();
      tk.eval({"grid", card, "-row", row_index, "-column", 0, "-sticky", "nsew", "-pady", PROMPT_ROW_PADY});
      tk.eval({"grid", "rowconfigure", list, row_index, "-weight", 1, "-minsize", PROMPT_ROW_HEIGHT, "-uniform",
               std::string(PROMPT_ROWS_GROUP)});
      tk.eval({card, "configure", "-height", PROMPT_ROW_HEIGHT});
      tk.eval({text, "configure", "-height", PROMPT_TEXT_LINES});
    }
    if (host.variables().exists(TASK_PROMPT_COUNT_VAR))
      host.variables().set(TASK_PROMPT_COUNT_VAR, std::to_string(plan.prompt_count));
    resize_task_prompt_panel(std::nullopt);
    buttons.at("task_prompt_delete_btn").set_enabled(plan.delete_enabled);
  }

  void update_custom_prompt_state() {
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
    if (auto it = paths.find("task_prompt_count_spin"); it != paths.end())
      tk.eval({it->second, "configure", "-state", std::string(st.count_spin_state)});
    buttons.at("task_prompt_save_btn").set_enabled(st.save_enabled);
    buttons.at("task_prompt_add_btn").set_enabled(st.add_enabled);
    buttons.at("task_prompt_delete_btn").set_enabled(st.delete_enabled);
    tk.eval({"grid", prompt_panel->path(), "-row", 0, "-column", 1, "-sticky", "new", "-padx", Obj::list({7, 0})});
    tk.eval({"grid", "configure", at("task_left_panel"), "-columnspan", 1, "-padx", Obj::list({0, 7})});
  }

  void add_task_prompt() {
    const auto plan = prompt_add_plan(prompt_rows.size(), custom_style_selected());
    if (!plan) return;
    const std::string text = build_prompt_row(prompt_row_look(light()), true);
    update_task_prompt_summary();
    resize_task_prompt_panel(std::nullopt);
    buttons.at("task_prompt_delete_btn").set_enabled(true);
    tk.eval({"focus", text});
    host.timers().after_idle(callback([](State& st) { st.update_task_scrollregion(); }));
  }

  void delete_task_prompt() {
    const auto plan = prompt_delete_plan(prompt_rows.size(), custom_style_selected(),
                                         tk_integer(host.variables().get(TASK_PROMPT_COUNT_VAR)));
    if (!plan) return;
    remove_last_prompt_row();
    host.variables().set(TASK_PROMPT_COUNT_VAR, std::to_string(plan->prompt_count));
    custom_prompt_cache = task_custom_prompt_values();
    resize_task_prompt_panel(std::nullopt);
    buttons.at("task_prompt_delete_btn").set_enabled(plan->delete_enabled);
    update_task_prompt_summary();
    host.timers().after_idle(callback([](State& st) { st.update_task_scrollregion(); }));
  }

  // ---- handlers completed by the neighbouring work ----
  // Task launch and preview.
  void start_tertiary_generation() {
    launch_task_generation(host, TaskLaunchPage{page_state(), selected_style_indices(), set_last_task_view});
  }
  void update_reference_usage() {
    const ReferenceUsageOutcome out =
        reference_usage(host.variables().get(TASK_REFERENCE_USAGE_VAR), task_custom_prompts().size(),
                        print_transfer_texts(host.workspace_neighbours()));
    tk.eval({at("task_reference_title_label"), "configure", "-text", out.title});
    tk.eval({at("task_reference_hint_label"), "configure", "-text", out.hint});
    if (out.prompt_rows) set_prompt_boxes(*out.prompt_rows);
  }
  void layout_task_style_cards(std::optional<int> width) {
    if (style_cards) style_cards->layout_task_style_cards(width);
  }
  // Prompt pop-up.
  void schedule_prompt_popup(size_t index, const std::string& text) {
    if (popup) popup->schedule(index, text);
  }
  void schedule_hide_prompt_popup() {
    if (popup) popup->schedule_hide();
  }
  // Task launch and preview.
  // The style cards' multiple selection, in selection order.
  std::vector<long long> selected_style_indices() {
    return style_cards ? style_cards->task_selected_style_indices() : std::vector<long long>{};
  }
  // A burst of size events gives one render, 140 ms after the last.
  void schedule_task_preview() {
    cancel_task_preview();
    preview_job = host.timers().after(gallery::TASK_PREVIEW.debounce, callback([](State& st) {
                                        st.preview_job = 0;
                                        st.render_task_preview();
                                      }));
  }
  void cancel_task_preview() {
    if (preview_job) host.timers().cancel(preview_job);
    preview_job = 0;
  }
  void render_task_preview() {
    // A timer still pending from an earlier request would find nothing new.
    cancel_task_preview();
    const std::string& frame = at("task_preview_frame");
    if (tk.eval({"winfo", "exists", frame}) != "1") return;
    const int width = widgets::winfo_int(tk, "width", frame);
    gallery::TaskPreviewSnapshot snapshot =
        gallery::task_preview_snapshot(host.gallery_preview_paths(), host.gallery_preview_revision(), width);
    if (preview_snapshot && *preview_snapshot == snapshot) return;
    preview_snapshot = snapshot;
    if (!preview_grid)
      preview_grid = std::make_unique<GalleryGrid>(
          tk, frame, gallery::TASK_PREVIEW, GalleryTileStyle{.card = false, .pad_x = 7, .pad_y = 7},
          GalleryGridHooks{[&host = host](std::function<void()> fn) { host.queue_ui_call(std::move(fn)); },
                           [weak = self](const std::string& path) {
                             if (auto st = weak.lock()) st->host.open_gallery_viewer(path);
                           },
                           {}});
    preview_grid->clear();
    if (snapshot.paths.empty()) {
      const std::string empty = frame + ".empty";
      tk.eval({"ttk::label", empty, "-text", std::string(gallery::TASK_PREVIEW.empty_text), "-style",
               "PS.Workspace.TLabel"});
      tk.eval({"grid", empty, "-row", 0, "-column", 0, "-padx", 12, "-pady", 36, "-sticky", "w"});
      return;
    }
    const int columns = gallery::task_preview_columns(width);
    for (int c = 0; c < columns; ++c) tk.eval({"grid", "columnconfigure", frame, c, "-weight", 1});
    preview_grid->place(snapshot.paths, columns);
  }

  TaskSelection selection() { return hooks.selection ? hooks.selection() : TaskSelection{}; }
  void update_task_prompt_summary() {
    auto catalog = host.entrance_catalog();
    const catalog::TaskPageState state =
        read_task_page_state(host.variables(), selection(), prompt_row_texts());
    apply_task_prompt_summary(host.variables(), state, *catalog->tables());
  }
  void save_task_prompts() {
    auto catalog = host.entrance_catalog();
    const catalog::TaskPageState state =
        read_task_page_state(host.variables(), selection(), prompt_row_texts());
    apply_save_task_prompts(host.variables(), host.dialogs(), state, catalog::catalog_view(*catalog),
                            custom_prompt_cache);
  }

  // Task page filling.
  void build_style_cards() {
    TaskStyleCardsHooks h;
    // The styles and the entrance depend on the selection alone, not on the
    // rows.
    h.styles = [this] {
      auto catalog = host.entrance_catalog();
      return catalog::task_style_definitions(read_task_page_state(host.variables(), selection(), {}),
                                             *catalog->tables());
    };
    h.entrance_id = [this] {
      auto catalog = host.entrance_catalog();
      return catalog::current_entrance(read_task_page_state(host.variables(), selection(), {}), *catalog->tables()).id;
    };
    h.asset_path = [this](std::string_view relative) { return host.entrance_catalog()->asset_path(relative); };
    h.bind_wheel = [this](const std::string& card) { bind_task_mousewheel(card); };
    h.hide_prompt_popup = [this] {
      if (popup) popup->hide();
    };
    h.custom_prompt_values = [this] { return task_custom_prompt_values(); };
    h.custom_prompt_cache = [this]() -> std::vector<std::string>& { return custom_prompt_cache; };
    h.saved_prompts_for_current = [this] {
      auto catalog = host.entrance_catalog();
      return catalog::saved_prompts_for_current(catalog->paths().saved_prompts_file, page_state(),
                                                *catalog->tables());
    };
    h.set_prompt_boxes = [this](const std::vector<std::string>& values) { set_prompt_boxes(values); };
    h.update_custom_prompt_state = [this] { update_custom_prompt_state(); };
    h.update_one_click_prompt_mode_state = [this] { update_one_click_prompt_mode_state(); };
    h.update_task_prompt_summary = [this] { update_task_prompt_summary(); };
    h.schedule_layout_task_params = [this] {
      if (params) params->request_layout_when_idle();
    };
    style_cards = std::make_unique<TaskStyleCards>(host, at("task_style_frame"), std::move(h));
  }

  void update_one_click_prompt_mode_state() {
    auto catalog = host.entrance_catalog();
    const PromptCountOutcome out =
        one_click_prompt_mode(prompt_count_snapshot(page_state(), *catalog->tables(), params->last_builtin_multi_count));
    ui::VariableStore& vars = host.variables();
    const std::string& spin = at("task_prompt_count_spin");
    if (out.count_first && out.count) vars.set(TASK_PROMPT_COUNT_VAR, std::to_string(*out.count));
    tk.eval({spin, "configure", "-from", out.from, "-to", out.to, "-state",
             std::string(out.enabled ? STATE_NORMAL : STATE_DISABLED)});
    params->last_builtin_multi_count = out.remembered;
    if (!out.count_first && out.count) vars.set(TASK_PROMPT_COUNT_VAR, std::to_string(*out.count));
  }

  void update_task_reference_mode_state() {
    auto spin = paths.find("task_max_refs_spin");
    if (spin == paths.end()) return;
    ui::VariableStore& vars = host.variables();
    const ReferenceModeOutcome out =
        task_reference_mode(vars.get(kRefModeVar), tk_integer(vars.get(kMaxRefsVar)));
    vars.set(kMaxRefsVar, std::to_string(out.max_refs));
    tk.eval({spin->second, "configure", "-state", std::string(out.enabled ? STATE_NORMAL : STATE_DISABLED)});
  }

  void apply_task_section_order(std::string_view category_key) {
    const auto order = task_section_order(category_key);
    for (size_t i = 0; i < order.size(); ++i)
      tk.eval({"grid", "configure", section_path(order[i]), "-row", FIRST_SECTION_ROW + static_cast<int>(i)});
  }
  const std::string& section_path(TaskSection section) {
    switch (section) {
      case TaskSection::style_prompt_row: return at("task_style_prompt_row");
      case TaskSection::params_panel: return at("task_params_panel");
      case TaskSection::actions_row: return at("task_actions_row");
      case TaskSection::preview_box: break;
    }
    return at("task_preview_box");
  }

  void shown(std::string_view attribute, bool show) {
    if (show) {
      tk.eval({"grid", at(attribute)});
    } else {
      tk.eval({"grid", "remove", at(attribute)});
    }
  }

  // The steps after the entrance is found again, in their order; each reads
  // what the step before it left.
  void populate_img2img_task(const TaskFillPlan& plan) {
    ui::VariableStore& vars = host.variables();
    if (popup) popup->hide();
    tk.eval({at("task_title"), "configure", "-text", plan.title});
    tk.eval({at("task_style_heading"), "configure", "-text", plan.style_heading});
    style_cards->reset_selection();
    vars.set(TASK_PROMPT_COUNT_VAR, std::to_string(plan.prompt_count));
    vars.set(TASK_STATUS_VAR, plan.status);
    style_cards->rebuild(plan.styles.size());

    apply_task_section_order(plan.entrance_id);
    tk.eval({"grid", "remove", at("task_reference_usage_box")});
    tk.eval({at("task_reference_title_label"), "configure", "-text", plan.reference_title});
    tk.eval({at("task_reference_hint_label"), "configure", "-text", plan.reference_hint});
    tk.eval({"grid", at("task_reference_hint_label")});
    shown("custom_name_document_panel", plan.document_panel_shown);
    tk.eval({at("task_input_title_label"), "configure", "-text", plan.input_title});
    tk.eval({at("task_input_hint_label"), "configure", "-text", plan.input_hint});
    tk.eval({at("task_output_hint_label"), "configure", "-text", plan.output_hint});
    shown("task_reference_folder_panel", plan.reference_panel_shown);
    shown("task_style_prompt_row", plan.style_row_shown);

    auto catalog = host.entrance_catalog();
    const std::vector<std::string> saved =
        catalog::saved_prompts_for_current(catalog->paths().saved_prompts_file, plan.page, *catalog->tables());
    custom_prompt_cache = saved;
    set_prompt_boxes(saved);

    for (const VariableWrite& write : plan.defaults) vars.set(write.name, write.value);
    for (const char* box : {"task_art_style_box", "task_artist_style_box", "task_pattern_layout_box",
                            "task_ornament_pattern_box", "task_similarity_box"})
      tk.eval({at(box), "configure", "-state", std::string(plan.art_boxes_state)});
    tk.eval({at("task_builtin_prompt_mode_box"), "configure", "-state", std::string(plan.prompt_mode_box_state)});
    tk.eval({at("task_product_name_entry"), "configure", "-state", std::string(plan.product_name_state)});

    host.timers().after_idle(callback([](State& st) { st.layout_task_style_cards(std::nullopt); }));
    update_custom_prompt_state();
    update_one_click_prompt_mode_state();
    update_task_reference_mode_state();
    update_task_prompt_summary();
    params->request_layout_when_idle();
    schedule_task_preview();
  }
};

TaskPage::TaskPage(WorkspaceApp& host, const std::string& page, TaskPageHooks hooks)
    : state_(std::make_shared<State>(State{.host = host, .tk = host.tk(), .hooks = std::move(hooks)})) {
  state_->self = state_;
  state_->opener->host = &host;
  state_->build(page);
}

TaskPage::~TaskPage() {
  state_->opener->close();
  // Prompt pop-up: an open one goes with the page.
  try {
    hide_prompt_popup();
  } catch (const ui::TclError&) {
  }
  state_->params.reset();
  for (auto id : state_->store_traces) state_->host.variables().untrace(id);
  // Task launch and preview.
  state_->cancel_task_preview();
  state_->preview_grid.reset();
}

const std::string& TaskPage::path(std::string_view attribute) const { return state_->at(attribute); }
const std::string& TaskPage::task_window() const { return state_->task_window; }
const std::vector<widgets::RoundedPanel>& TaskPage::task_folder_panels() const { return state_->folder_panels; }
const widgets::RoundedPanel& TaskPage::folder_panel(FolderCard card) const {
  return state_->folder_panels.at(static_cast<size_t>(card));
}
const widgets::RoundedPanel& TaskPage::task_prompt_panel() const { return *state_->prompt_panel; }
const widgets::RoundedButton& TaskPage::button(std::string_view attribute) const {
  auto it = state_->buttons.find(attribute);
  if (it == state_->buttons.end()) throw std::out_of_range("task page has no button " + std::string(attribute));
  return it->second;
}
const widgets::RoundedEntry& TaskPage::entry(std::string_view attribute) const {
  auto it = state_->entries.find(attribute);
  if (it == state_->entries.end()) throw std::out_of_range("task page has no field " + std::string(attribute));
  return it->second;
}
std::vector<widgets::RoundedButton> TaskPage::task_action_buttons() const {
  std::vector<widgets::RoundedButton> out;
  for (const char* name : {"task_save_btn", "task_start_btn", "task_resume_btn", "task_pause_btn", "task_stop_btn"}) {
    auto it = state_->buttons.find(name);
    if (it != state_->buttons.end()) out.push_back(it->second);
  }
  return out;
}
const std::vector<std::string>& TaskPage::task_prompt_texts() const { return state_->prompt_texts; }
const std::vector<TaskPage::PromptRow>& TaskPage::task_prompt_rows() const { return state_->prompt_rows; }

std::string TaskPage::scroll_task_canvas(const WheelTurn& turn) { return state_->scroll_task_canvas(turn); }
void TaskPage::update_task_scrollregion() { state_->update_task_scrollregion(); }
void TaskPage::resize_task_canvas(int width) { state_->resize_task_canvas(width); }
void TaskPage::bind_task_mousewheel(const std::string& widget) { state_->bind_task_mousewheel(widget); }
void TaskPage::move_to_top() { state_->tk.eval({state_->at("task_canvas"), "yview", "moveto", 0}); }

void TaskPage::bind_task_folder_hover(const std::string& widget, FolderCard card) {
  state_->bind_task_folder_hover(widget, card);
}
void TaskPage::set_task_folder_hover(FolderCard card, bool hover) { state_->set_task_folder_hover(card, hover); }
void TaskPage::refresh_task_folder_hover(FolderCard card) { state_->refresh_task_folder_hover(card); }
void TaskPage::choose_task_input() { state_->choose_task_input(); }
void TaskPage::choose_task_output() { state_->choose_task_output(); }
void TaskPage::choose_task_reference() { state_->choose_task_reference(); }
void TaskPage::choose_custom_name_document() { state_->choose_custom_name_document(); }
void TaskPage::open_task_output() { state_->open_task_output(); }
void TaskPage::open_task_reference() { state_->open_task_reference(); }
void TaskPage::open_task_folder(const std::string& folder, const std::string& missing_message) {
  state_->open_task_folder(folder, missing_message);
}

std::string TaskPage::append_task_prompt_row() {
  return state_->build_prompt_row(prompt_row_look(state_->light()), true);
}
std::vector<std::string> TaskPage::task_custom_prompt_values() const { return state_->task_custom_prompt_values(); }

void TaskPage::start_tertiary_generation() { state_->start_tertiary_generation(); }
void TaskPage::update_reference_usage() { state_->update_reference_usage(); }
void TaskPage::layout_task_style_cards(std::optional<int> width) { state_->layout_task_style_cards(width); }
void TaskPage::schedule_prompt_popup(size_t index, const std::string& text_widget) {
  state_->schedule_prompt_popup(index, text_widget);
}
void TaskPage::schedule_hide_prompt_popup() { state_->schedule_hide_prompt_popup(); }
void TaskPage::add_task_prompt() { state_->add_task_prompt(); }
void TaskPage::delete_task_prompt() { state_->delete_task_prompt(); }
void TaskPage::save_task_prompts() { state_->save_task_prompts(); }
void TaskPage::update_task_prompt_summary() { state_->update_task_prompt_summary(); }
void TaskPage::schedule_task_preview() { state_->schedule_task_preview(); }
const std::vector<std::string>& TaskPage::custom_prompt_cache() const { return state_->custom_prompt_cache; }

// Prompt pop-up.
void TaskPage::hide_prompt_popup() {
  if (state_->popup) state_->popup->hide();
}
PromptPopup& TaskPage::prompt_popup() { return *state_->popup; }

// Theme.
void TaskPage::restore_read_only_prompt_looks() {
  State& s = *state_;
  const PromptRowColours c = prompt_row_colours(s.light(), false);
  const std::string fill(c.fill), number(c.number), text(c.text);
  for (size_t i = 0; i < s.prompt_texts.size() && i < s.prompt_rows.size(); ++i) {
    const std::string& box = s.prompt_texts[i];
    if (s.tk.eval({"winfo", "exists", box}) != "1" || s.tk.eval({box, "cget", "-state"}) != "disabled") continue;
    s.prompt_rows[i].card.set_palette(std::string(c.panel), fill, std::string(c.border));
    s.tk.eval({s.prompt_rows[i].number_label, "configure", "-background", fill, "-foreground", number});
    s.tk.eval({box, "configure", "-background", fill, "-foreground", text});
  }
}
// Task launch and preview.
void TaskPage::set_last_task_view_hook(std::function<void(const std::string& view)> hook) {
  state_->set_last_task_view = std::move(hook);
}
void TaskPage::render_task_preview() { state_->render_task_preview(); }
ui::TimerId TaskPage::task_preview_render_job() const { return state_->preview_job; }
void TaskPage::cancel_task_preview() { state_->cancel_task_preview(); }
std::string TaskPage::task_preview_thumbnail(size_t index) const {
  return state_->preview_grid ? state_->preview_grid->label(index) : std::string();
}
size_t TaskPage::task_preview_pending() const {
  return state_->preview_grid ? state_->preview_grid->pending() : 0;
}
// Task parameter panel and prompt rows.
TaskParamsPanel& TaskPage::params_panel() const { return *state_->params; }
void TaskPage::layout_task_params() { state_->params->layout_task_params(); }
void TaskPage::schedule_task_params_layout(std::optional<int> width) {
  state_->params->schedule_task_params_layout(width);
}
std::string TaskPage::task_parameter_scope() { return state_->task_parameter_scope(); }
std::vector<std::string> TaskPage::task_custom_prompts() const { return state_->task_custom_prompts(); }
void TaskPage::resize_task_prompt_panel(std::optional<size_t> visible_count) {
  state_->resize_task_prompt_panel(visible_count);
}
std::string TaskPage::scroll_prompt_list(const WheelTurn& turn) { return state_->scroll_task_canvas(turn); }
void TaskPage::set_prompt_boxes(const std::vector<std::string>& values) { state_->set_prompt_boxes(values); }
void TaskPage::update_custom_prompt_state() { state_->update_custom_prompt_state(); }

// Task page filling.
void TaskPage::populate_img2img_task(const TaskFillPlan& plan) { state_->populate_img2img_task(plan); }
TaskStyleCards& TaskPage::style_cards() const { return *state_->style_cards; }
const std::vector<long long>& TaskPage::task_selected_style_indices() const {
  return state_->style_cards->task_selected_style_indices();
}
void TaskPage::select_task_style(long long index) { state_->style_cards->select_task_style(index); }
void TaskPage::change_task_style_select_mode() { state_->style_cards->change_task_style_select_mode(); }
void TaskPage::update_one_click_prompt_mode_state() { state_->update_one_click_prompt_mode_state(); }
void TaskPage::update_task_reference_mode_state() { state_->update_task_reference_mode_state(); }
void TaskPage::apply_task_section_order(std::string_view category_key) {
  state_->apply_task_section_order(category_key);
}

}  // namespace kestrune::workspace
