// The task page's frame: the header with the back button, the scrolling
// canvas and its two columns, the order the sections are built in, the
// variables the fields show, and the page's scrolling.
#include "workspace/task_page/task_page_parts.h"

#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune::workspace {

using ui::Obj;
using State = TaskPage::State;
using task_page_detail::kWheelEvents;
using task_page_detail::wheel_script;

// The Tcl variable a field shows for the store's variable `name`, created
// with `initial` when the store has none yet.
std::string State::field_variable(std::string_view name, std::optional<std::string_view> initial) {
  ui::VariableStore& vars = host.variables();
  // An existing value is never overwritten here. Without an initial value the variable is not
  // created either.
  if (initial && !vars.exists(name)) vars.set(name, *initial);
  // A store backed by Tcl needs no copy: the widget shows the store's own variable.
  if (auto* tk_vars = dynamic_cast<ui::TkVariableStore*>(&vars)) return tk_vars->tcl_name(name);
  // A store held in memory (a host without Tcl variables): a variable of
  // the page's own, kept equal to the store's in both directions.
  const std::string var = "::" + tk.unique_name("task_page_field");
  // The first value is copied before the write trace below is attached, so it does not travel back
  // to the store.
  tk.eval({"set", var, vars.get(name)});
  const std::string key(name);
  // The comparison stops the two directions from setting each other off without end. Typed text
  // goes from the Tcl variable to the store, the store's trace finds both equal, and the round
  // ends there. The weak reference makes a late notification harmless once the page's state is
  // gone.
  store_traces.push_back(vars.trace(name, [weak = self, var, key](const std::string&) {
    auto st = weak.lock();
    if (!st) return;
    const std::string value = st->host.variables().get(key);
    if (st->tk.eval({"set", var}) != value) st->tk.eval({"set", var, value});
  }));
  // Tcl adds the variable's name, index and operation to the call; they are ignored, as the
  // variable is already captured.
  const std::string copy = command("task_page_field_write", [var, key](State& st, const std::vector<std::string>&) {
    const std::string value = st.tk.eval({"set", var});
    if (st.host.variables().get(key) != value) st.host.variables().set(key, value);
    return std::string();
  });
  tk.eval({"trace", "add", "variable", var, "write", Obj::list({copy})});
  return var;
}

// The commands are registered first because the widgets built further down bind them by name.
// After that build_frame has to lead the sections, since it creates the left column that the
// folder cards are placed in.
void State::build(const std::string& page) {
  family = tk.ui_font_family();
  wheel_cmd = command("task_page_wheel", [](State& st, const std::vector<std::string>& a) {
    // A call with the wrong number of words scrolls nothing but still answers "break", the same
    // result as a handled turn.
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
  // Entering paints the card at once, but leaving waits for idle time and then checks the pointer.
  // Moving from the panel to its entry gives a Leave followed by an Enter, and resting the card at
  // once would make it flicker.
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
  // Set before the style strip and cards are built, and only when absent, so an earlier choice is
  // kept.
  if (!vars.exists(TASK_STYLE_VAR)) vars.set(TASK_STYLE_VAR, "0");

  build_frame(page);
  build_folder_cards();
  build_style_strip();
  build_style_cards();  // Task page filling.
  build_prompt_panel();
  build_params_panel();
  build_actions();
  build_preview();
  // Walks the widgets that exist at this moment, so it has to follow all the sections; a widget
  // created later is not reached by this call.
  bind_task_mousewheel(at("task_canvas"));
  build_prompt_popup();  // Prompt pop-up.
}

// Builds the nesting that makes the page scroll: the holder has the canvas and its scrollbar, the
// canvas shows the inner frame as a window item, and the inner frame carries the two columns. Only
// the left column's frame is made here.
void State::build_frame(const std::string& page) {
  const std::string header = page + ".task_header";
  tk.eval({"ttk::frame", header, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", header, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 8})});
  keep("task_header", header);
  back_btn.emplace(tk, header, "← 返回上级目录", callback([](State& st) {
                     // The hook may be unset, and calling an empty function would throw.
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
  // Both directions are needed: the bar moves the canvas through yview, and the canvas reports its
  // position back through the scroll command.
  widgets::AutoScrollbar scroll(tk, holder, {"-orient", "vertical", "-command", Obj::list({canvas, "yview"})});
  tk.eval({"grid", scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({canvas, "configure", "-yscrollcommand", scroll.set_command()});
  const std::string inner = canvas + ".inner";
  tk.eval({"ttk::frame", inner, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", "columnconfigure", inner, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", inner, 0, "-weight", 1});
  // The item's id is kept because a canvas does not stretch its window items; resize_task_canvas
  // uses it to set the width.
  task_window = tk.eval({canvas, "create", "window", 0, 0, "-window", inner, "-anchor", "nw"});
  keep("task_holder", holder);
  keep("task_canvas", canvas);
  keep("task_scroll", scroll.path());
  keep("task_inner", inner);
  // A size change of the inner frame alters how much there is to scroll, while one of the canvas
  // alters the width the content gets, so each has its own handler.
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
  // Weights in one uniform group fix the ratio whatever the content asks for: 1000 pixels are
  // split into 600 and 400.
  tk.eval({"grid", "columnconfigure", columns, 0, "-weight", 60, "-uniform", "task_columns"});
  tk.eval({"grid", "columnconfigure", columns, 1, "-weight", 40, "-uniform", "task_columns"});
  // The columns stay at least 1200 pixels high, so a shorter window scrolls instead of squeezing
  // the sections.
  tk.eval({"grid", "rowconfigure", columns, 0, "-weight", 1, "-minsize", 1200});
  keep("task_columns", columns);
  const std::string left = columns + ".left";
  tk.eval({"ttk::frame", left, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", left, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", Obj::list({0, 7})});
  tk.eval({"grid", "columnconfigure", left, 0, "-weight", 1});
  // Spare height in the left column goes to whatever section stands in row 5.
  tk.eval({"grid", "rowconfigure", left, 5, "-weight", 1});
  keep("task_left_panel", left);
}

std::string State::scroll_task_canvas(const WheelTurn& turn) {
  const std::string& canvas = at("task_canvas");
  const int step = task_wheel_step(turn);
  if (step != 0) tk.eval({canvas, "yview", "scroll", step, "units"});
  // A negative step moves up. The first number of yview is the fraction of the region above the
  // visible part, 0 at the very top; when task_view_snaps_to_top accepts it, the small rest is
  // closed.
  if (step < 0) {
    const auto view = widgets::split_words(tk.eval({canvas, "yview"}));
    if (!view.empty() && task_view_snaps_to_top(step, std::stod(view[0]))) tk.eval({canvas, "yview", "moveto", 0});
  }
  return "break";
}

// Compares the size the inner frame asks for with the size the canvas really has, so it must run
// again whenever either changes.
void State::update_task_scrollregion() {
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
    // Back to the top before the bar goes, or a page scrolled down earlier would stay shifted with
    // no bar to bring it back.
    tk.eval({canvas, "yview", "moveto", 0});
    tk.eval({"grid", "remove", scroll});
  }
}

void State::resize_task_canvas(int width) {
  tk.eval({at("task_canvas"), "itemconfigure", task_window, "-width", width});
  // The new width can change the content's height, for instance when a folder card wraps its
  // buttons, so the region is measured at idle time and not straight away.
  host.timers().after_idle(callback([](State& st) { st.update_task_scrollregion(); }));
}

// Binds the widget and everything below it, because the wheel event goes to the widget under the
// pointer and not to the canvas behind it. The script is appended, so binding the same widget
// twice would scroll twice per turn.
void State::bind_task_mousewheel(const std::string& widget) {
  const std::string script = "+" + wheel_script(wheel_cmd);
  for (const char* event : kWheelEvents) tk.eval({"bind", widget, event, script});
  for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", widget}))) bind_task_mousewheel(child);
}

}  // namespace kestrune::workspace
