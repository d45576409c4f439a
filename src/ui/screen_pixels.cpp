/*
 * Translates Tcl commands and their results between layout pixels and screen pixels. Tk::eval
 * passes a command's words through screen_pixel_words before running it and the answer through
 * layout_pixel_result afterwards; both pick what to convert by the command, its subcommand and the
 * option names, using the tables below. Where only a widget's path is known, its class is asked of
 * Tk through raw_eval, which keeps clear of Tk::eval. Event fields reach scripts without passing
 * through eval's result, so bindings are rewritten to call a Tcl procedure that converts them.
 */
#include "ui/screen_pixels.h"

#include <tcl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::ui {

namespace {

// The view points into the Tcl object's own string, so it is good only while that object lives
// unchanged.
std::string_view text_of(const Obj& word) {
  int length = 0;
  const char* text = Tcl_GetStringFromObj(word.get(), &length);
  return {text, static_cast<size_t>(length)};
}

template <size_t N>
bool one_of(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Options that are a screen distance wherever they appear: geometry
// managers, widgets, styles, canvas items. "-border" is where a theme's image
// element cuts its picture, which is drawn at the screen's density.
constexpr std::string_view kDistances[] = {
    "-padx",        "-pady",        "-ipadx",       "-ipady",          "-padding",       "-borderwidth",
    "-bd",          "-wraplength",  "-length",      "-minsize",        "-pad",           "-insertwidth",
    "-highlightthickness", "-selectborderwidth", "-spacing1", "-spacing2", "-spacing3", "-arrowsize",
    "-indicatorsize", "-thickness", "-sliderlength", "-scrollregion", "-yscrollincrement", "-xscrollincrement",
    "-indicatormargin", "-focusthickness", "-troughborderwidth", "-labelmargins", "-sashthickness", "-arrowpadding", "-border"};
// Widgets whose -width and -height are distances (the others count
// characters or lines).
constexpr std::string_view kBoxCommands[] = {"frame",     "ttk::frame",      "canvas",        "toplevel",
                                             "labelframe", "ttk::labelframe", "ttk::separator"};
// The same widgets by the class name `winfo class` reports, for configure and cget, where the
// command is a path and no longer the creating command.
constexpr std::string_view kBoxClasses[] = {"Frame", "TFrame", "Canvas", "Toplevel", "Labelframe", "TLabelframe",
                                            "TSeparator"};
// Commands whose first argument is the new widget's path, so that their options start at word 2.
constexpr std::string_view kCreators[] = {
    "frame",       "ttk::frame",  "canvas",        "toplevel",       "labelframe",   "ttk::labelframe",
    "ttk::separator", "label",    "ttk::label",    "button",         "ttk::button",  "entry",
    "ttk::entry",  "text",        "listbox",       "message",        "checkbutton",  "ttk::checkbutton",
    "radiobutton", "ttk::radiobutton", "ttk::combobox", "ttk::spinbox", "spinbox",    "ttk::progressbar",
    "ttk::scrollbar", "scrollbar", "scale",        "ttk::scale",     "menubutton",   "ttk::menubutton",
    "panedwindow", "ttk::panedwindow", "ttk::notebook", "ttk::treeview"};
// `winfo` queries that answer in pixels.
constexpr std::string_view kWinfoPixels[] = {
    "width",       "height",      "reqwidth",     "reqheight",   "x",           "y",          "rootx",
    "rooty",       "screenwidth", "screenheight", "vrootwidth",  "vrootheight", "vrootx",     "vrooty",
    "pointerx",    "pointery",    "pointerxy",    "pixels",      "fpixels"};
// Event fields that are positions or sizes.
constexpr std::string_view kEventFields[] = {"%w", "%h", "%x", "%y", "%X", "%Y"};

// The letter after the dash is what keeps a negative coordinate such as "-5" from being taken for
// an option.
bool is_option(std::string_view word) {
  return word.size() >= 2 && word.front() == '-' && std::isalpha(static_cast<unsigned char>(word[1]));
}

// A whole number or a list of up to four of them, times `factor`; empty for
// anything else.
std::optional<Obj> times(const Obj& value, double factor, bool whole = true) {
  // At factor 1.5 "4 8" becomes "6 12". One item that does not parse, such as "3i" or "auto",
  // leaves the whole value alone, and in whole mode so does "2.5". The null interpreter keeps a
  // failed parse from leaving an error message behind.
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(nullptr, value.get(), &count, &items) != TCL_OK || count < 1 || count > 4)
    return std::nullopt;
  std::vector<Obj> out;
  for (int i = 0; i < count; ++i) {
    double n = 0;
    if (whole) {
      Tcl_WideInt w = 0;
      if (Tcl_GetWideIntFromObj(nullptr, items[i], &w) != TCL_OK) return std::nullopt;
      n = static_cast<double>(w);
    } else if (Tcl_GetDoubleFromObj(nullptr, items[i], &n) != TCL_OK) {
      return std::nullopt;
    }
    if (whole)
      out.emplace_back(static_cast<long long>(std::lround(n * factor)));
    else
      out.emplace_back(n * factor);
  }
  // A single number goes back as a plain number object, several as a Tcl list.
  return count == 1 ? out.front() : Obj::list(out);
}

// Asks Tcl directly because Tk::eval calls the functions here and would translate the question
// again. A failing command gives an empty string, not an exception.
std::string raw_eval(Tk& tk, std::initializer_list<std::string_view> words) {
  std::vector<Tcl_Obj*> objs;
  for (std::string_view w : words) {
    Tcl_Obj* o = Tcl_NewStringObj(w.data(), static_cast<int>(w.size()));
    // Tcl_EvalObjv needs its words referenced while it runs. The references are dropped only after
    // the result has been copied.
    Tcl_IncrRefCount(o);
    objs.push_back(o);
  }
  const int rc = Tcl_EvalObjv(tk.interp(), static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
  std::string result = rc == TCL_OK ? Tcl_GetStringResult(tk.interp()) : "";
  for (Tcl_Obj* o : objs) Tcl_DecrRefCount(o);
  // The probe's answer must not stay behind as the interpreter's result.
  Tcl_ResetResult(tk.interp());
  return result;
}

std::string widget_class(Tk& tk, std::string_view path) {
  // `winfo class` is an error for a path that does not exist, so existence is asked first and a
  // missing widget has an empty class.
  if (raw_eval(tk, {"winfo", "exists", path}) != "1") return {};
  return raw_eval(tk, {"winfo", "class", path});
}

// Every run of digits (with its sign) in a geometry text, times `factor`.
std::string scaled_numbers(std::string_view text, double factor) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Signs, "x" and other characters are copied as they are and only the digits change:
    // "800x600+10-20" at 1.5 becomes "1200x900+15-30". A run starts with a digit, so stod finds a
    // number in it.
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      size_t j = i;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
      const double n = std::stod(std::string(text.substr(i, j - i)));
      out += fmt::format("{}", std::lround(n * factor));
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Each word of a list result that is a number, times `factor`.
std::string scaled_list(const std::string& result, double factor, bool whole) {
  Obj list(result);
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(nullptr, list.get(), &count, &items) != TCL_OK) return result;
  std::vector<Obj> out;
  // The limit of four numbers in `times` applies to one element here, so the list itself may have
  // any length. "10 20 110 220" at factor 0.5 becomes "5 10 55 110", and a word that is not a
  // number stays in its place.
  for (int i = 0; i < count; ++i) {
    Obj item{Tcl_DuplicateObj(items[i])};
    if (auto v = times(item, factor, whole)) out.push_back(*v);
    else out.push_back(item);
  }
  return Obj::list(out).str();
}

bool canvas_command(Tk& tk, std::string_view path) { return widget_class(tk, path) == "Canvas"; }

}  // namespace

std::optional<Words> screen_pixel_words(Tk& tk, const Words& words) {
  if (words.size() < 2) return std::nullopt;
  const double s = tk.pixel_scale();
  const std::string_view command = text_of(words[0]);
  const std::string_view sub = text_of(words[1]);
  std::optional<Words> out;
  // The words are copied at the first change only. `words` itself is never written, so the views
  // taken from it stay good, and an untouched command returns empty without a copy.
  auto replace = [&](size_t i, Obj value) {
    if (!out) out = words;
    (*out)[i] = std::move(value);
  };
  auto scale_word = [&](size_t i, bool whole = true) {
    if (i < words.size())
      if (auto v = times(words[i], s, whole)) replace(i, *v);
  };
  // Options from `first` on: the distances, and -width/-height where `boxes`.
  auto scale_options = [&](size_t first, bool boxes, bool place) {
    for (size_t i = first; i + 1 < words.size(); ++i) {
      const std::string_view name = text_of(words[i]);
      if (!is_option(name)) continue;
      const bool size = name == "-width" || name == "-height";
      if (one_of(name, kDistances) || (boxes && size) || (place && (size || name == "-x" || name == "-y")))
        scale_word(i + 1);
      // Steps over the option's value, so that a value which looks like an option, such as the
      // text "-bd", is not read as one.
      ++i;
    }
  };

  if (command == "wm") {
    // Only the setting form carries a width and a height, at words 3 and 4. The shorter query form
    // passes unchanged.
    if ((sub == "minsize" || sub == "maxsize") && words.size() == 5) {
      scale_word(3);
      scale_word(4);
    } else if (sub == "geometry" && words.size() == 4) {
      replace(3, Obj(scaled_numbers(text_of(words[3]), s)));
    }
    return out;
  }
  if (command == "pack" || command == "grid" || command == "place") {
    // Window paths and subcommands before the options are skipped because they do not look like
    // options. For `place` alone -x, -y, -width and -height are distances too.
    scale_options(1, false, command == "place");
    return out;
  }
  if (command == "ttk::style") {
    scale_options(2, false, false);
    return out;
  }
  if (command == "event" && sub == "generate") {
    // The caller gives -x and -y in layout pixels, so they are scaled like those of `place`; a
    // binding that receives the event converts them back.
    scale_options(3, false, true);
    return out;
  }
  // Covers `bind tag sequence script` and the widget form `path bind tag sequence script`. The
  // script is the last word in both, and shorter forms, which query, are left alone.
  const bool widget_bind = !command.empty() && command.front() == '.' && sub == "bind" && words.size() == 5;
  if ((command == "bind" && words.size() == 4) || widget_bind) {
    const size_t at_script = words.size() - 1;
    std::string script(text_of(words[at_script]));
    bool changed = false;
    for (std::string_view field : kEventFields) {
      for (size_t at = script.find(field); at != std::string::npos; at = script.find(field, at)) {
        // "go %x" becomes "go [::kestrune::layout_px %x]". Tk puts the number in place of %x
        // before the script runs, so the procedure receives screen pixels.
        const std::string with = fmt::format("[::kestrune::layout_px {}]", field);
        script.replace(at, field.size(), with);
        // The inserted text contains the field itself, so the search has to go on behind it or it
        // would never end.
        at += with.size();
        changed = true;
      }
    }
    if (changed) replace(at_script, Obj(script));
    return out;
  }
  if (one_of(command, kCreators)) {
    // -width is scaled only for the box widgets: a label's -width of 20 means 20 characters and
    // must stay 20.
    scale_options(2, one_of(command, kBoxCommands), false);
    return out;
  }
  if (command.empty() || command.front() != '.') return std::nullopt;
  if (sub == "configure") {
    const std::string cls = widget_class(tk, command);
    scale_options(2, one_of(cls, kBoxClasses), false);
    return out;
  }
  if (sub == "create" || sub == "coords" || sub == "move" || sub == "itemconfigure" || sub == "canvasx" ||
      sub == "canvasy" || sub == "scan") {
    if (!canvas_command(tk, command)) return std::nullopt;
    // In `create line`, `coords tag`, `move tag` and `scan mark` the numbers start at word 3,
    // while canvasx and canvasy take theirs at word 2.
    size_t i = 3;
    if (sub == "canvasx" || sub == "canvasy") {
      scale_word(2, false);
      return out;
    }
    // Coordinates run up to the first option and may be fractions, so they are not rounded: 2.5 at
    // scale 1.5 becomes 3.75. For itemconfigure word 3 is already the first option.
    if (sub != "itemconfigure")
      for (; i < words.size() && !is_option(text_of(words[i])); ++i) scale_word(i, false);
    for (; i + 1 < words.size(); ++i) {
      const std::string_view name = text_of(words[i]);
      if (!is_option(name)) continue;
      // On a canvas item -width and -height are distances, such as a line's thickness, and keep
      // their fractions as well.
      if (name == "-width" || name == "-height" || one_of(name, kDistances)) scale_word(i + 1, false);
      ++i;
    }
    return out;
  }
  return out;
}

// Takes the words as the caller gave them and the result Tk returned, and divides by the scale:
// 1200 screen pixels at 1.5 are 800 layout pixels. Results that are not known to be pixels come
// back untouched.
std::string layout_pixel_result(Tk& tk, const Words& words, std::string result) {
  if (words.size() < 2 || result.empty()) return result;
  const double back = 1 / tk.pixel_scale();
  const std::string_view command = text_of(words[0]);
  const std::string_view sub = text_of(words[1]);
  if (command == "winfo") {
    if (sub == "geometry") return scaled_numbers(result, back);
    // `fpixels` answers with a fraction, so it alone is not rounded.
    if (one_of(sub, kWinfoPixels)) return scaled_list(result, back, sub != "fpixels");
    return result;
  }
  if (command == "wm" && sub == "geometry" && words.size() == 3) return scaled_numbers(result, back);
  if (command == "font" && (sub == "measure" || sub == "metrics")) {
    if (sub == "measure") return scaled_list(result, back, true);
    // "-ascent 12 -descent 3 -linespace 15 -fixed 0" or one number.
    Obj list(result);
    int count = 0;
    Tcl_Obj** items = nullptr;
    if (Tcl_ListObjGetElements(nullptr, list.get(), &count, &items) != TCL_OK) return result;
    if (count == 1) return scaled_list(result, back, true);
    std::vector<Obj> out;
    for (int i = 0; i < count; ++i) {
      Obj item{Tcl_DuplicateObj(items[i])};
      // Names sit at even places and values at odd ones. The value of -fixed is a flag and not a
      // size: at scale 4 a 1 would be divided and rounded to 0.
      const bool value = i % 2 == 1 && std::string_view(Tcl_GetString(items[i - 1])) != "-fixed";
      if (auto v = value ? times(item, back) : std::nullopt) out.push_back(*v);
      else out.push_back(item);
    }
    return Obj::list(out).str();
  }
  if (command == "grid" && sub == "bbox") return scaled_list(result, back, true);
  if (command == "image" && (sub == "width" || sub == "height")) {
    // Pictures grow by picture_zoom and not by the scale, so their size is divided by the zoom. At
    // scale 1.5 the zoom is 1 and a picture 16 wide reads back as 16.
    const int zoom = picture_zoom(tk.pixel_scale());
    return zoom == 1 ? result : scaled_list(result, 1.0 / zoom, true);
  }
  if (command.empty() || command.front() != '.') return result;
  if (sub == "cget" && words.size() == 3) {
    const std::string_view name = text_of(words[2]);
    const bool size = name == "-width" || name == "-height";
    // As when setting, -width and -height count as pixels only for the box classes; the class is
    // looked up only when one of these two is asked for.
    if (one_of(name, kDistances) || (size && one_of(widget_class(tk, command), kBoxClasses)))
      return scaled_list(result, back, true);
    return result;
  }
  if (sub == "bbox" || sub == "coords" || sub == "canvasx" || sub == "canvasy" || sub == "itemcget") {
    if (!canvas_command(tk, command)) return result;
    if (sub == "itemcget") {
      const std::string_view name = words.size() == 4 ? text_of(words[3]) : std::string_view();
      if (name != "-width" && name != "-height") return result;
    }
    // `bbox` answers in whole pixels and is rounded. Coordinates and item sizes keep their
    // fractions.
    return scaled_list(result, back, sub == "bbox");
  }
  return result;
}

int picture_zoom(double scale) {
  const double whole = std::round(scale);
  // 2 gives 2 and 3 gives 3, while 1.5 and 2.25 give 1. The small tolerance lets a scale that
  // misses a whole number by a rounding error still count as whole.
  return whole >= 2 && std::abs(scale - whole) < 1e-9 ? static_cast<int>(whole) : 1;
}

void define_layout_pixel_commands(Tk& tk) {
  // The namespace has to exist before a procedure can be defined in it.
  tk.eval({"namespace", "eval", "::kestrune", ""});
  tk.eval({"proc", "::kestrune::layout_px", "value",
           fmt::format("if {{![string is double -strict $value]}} {{return $value}}; "
                       "return [expr {{int(round($value / {}))}}]",
                       tk.pixel_scale())});
}

}  // namespace kestrune::ui
