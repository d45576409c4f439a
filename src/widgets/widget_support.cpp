/*
 * Turns Tcl's text replies into C++ values and ties callbacks to the life of a widget. Numbers
 * from `cget` and `winfo` go through one strict parser, so a malformed reply raises ui::TclError
 * instead of passing on a partial value. redraw_on_configure builds on widget_command, so its
 * callback goes when the canvas does.
 */
#include "widgets/widget_support.h"

#include <tcl.h>

#include <charconv>

namespace kestrune::widgets {

namespace {

int parse_int(const std::string& text, const std::string& what) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text has to be the number: "12px" stops before `end` and throws instead of giving
  // 12.
  if (ec != std::errc() || ptr != end || text.empty()) throw ui::TclError("不是整数（" + what + "）：" + text);
  return value;
}

}  // namespace

std::string child_path(const std::string& parent, const std::string& stem) {
  // Widgets are made on the Tk thread only, so a plain counter is enough.
  static unsigned long serial = 0;
  std::string name = stem + std::to_string(++serial);
  return parent == "." ? "." + name : parent + "." + name;
}

std::string path_parent(const std::string& path) {
  if (path.size() < 2 || path.front() != '.') return {};
  size_t dot = path.rfind('.');
  // For ".a" the last dot is at 0 and substr would give an empty text, so the root is named
  // outright.
  return dot == 0 ? "." : path.substr(0, dot);
}

std::string widget_command(ui::Tk& tk, const std::string& widget, const std::string& stem, ui::CommandFn fn) {
  const std::string name = tk.unique_name(stem);
  tk.create_command(name, std::move(fn), ui::OnError::report);
  ui::Obj rename = ui::Obj::list({"rename", name, ""});
  // Without a "+" this sets the <Destroy> script anew, so it has to run before others add theirs.
  tk.eval({"bind", widget, "<Destroy>", ui::Obj::list({"after", "idle", rename})});
  return name;
}

void redraw_on_configure(ui::Tk& tk, const std::string& canvas, const std::string& stem, std::function<void()> redraw) {
  const std::string name = widget_command(tk, canvas, stem, [redraw = std::move(redraw)](const auto&) {
    redraw();
    return std::string();
  });
  tk.eval({"bind", canvas, "<Configure>", name});
}

std::vector<std::string> split_words(const std::string& list) {
  int count = 0;
  const char** items = nullptr;
  if (Tcl_SplitList(nullptr, list.c_str(), &count, &items) != TCL_OK) throw ui::TclError("不是列表：" + list);
  std::vector<std::string> words(items, items + count);
  // The items point into the block freed here, so they are copied into `words` first.
  Tcl_Free(reinterpret_cast<char*>(items));
  return words;
}

int int_option(ui::Tk& tk, const std::string& widget, const std::string& option) {
  return parse_int(tk.eval({widget, "cget", option}), widget + " " + option);
}

int winfo_int(ui::Tk& tk, const std::string& what, const std::string& widget) {
  return parse_int(tk.eval({"winfo", what, widget}), "winfo " + what);
}

void replace_text(ui::Tk& tk, const std::string& widget, const std::string& text) {
  tk.eval({widget, "configure", "-state", "normal"});
  tk.eval({widget, "delete", "1.0", "end"});
  if (!text.empty()) tk.eval({widget, "insert", "1.0", text});
}

}  // namespace kestrune::widgets
