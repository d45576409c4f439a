#pragma once
// Plumbing shared by the canvas widgets of this folder: child path names,
// the one Tcl command of each widget and its removal when the widget goes.
#include <functional>
#include <string>
#include <vector>

#include "ui/tk.h"

namespace kestrune::widgets {

// A new path for a child of `parent` ("." or a widget path), unique in the
// process: ".roundedbutton3", ".f.roundedbutton4".
std::string child_path(const std::string& parent, const std::string& stem);

// The Tk parent of a widget path: ".a" for ".a.b", "." for ".a", empty for "."
// (and for anything that is not a path).
std::string path_parent(const std::string& path);

// Makes the one Tcl command of `widget`, a callback whose failure is reported
// rather than raised, and deletes it once the widget is destroyed; returns its
// name. The deletion waits for the next idle moment: the widget may be
// destroyed from inside that very command (a button whose action closes its
// own window), and a command must not be deleted while it runs. Code that
// binds <Destroy> on such a widget adds its script ("+") beside this one.
std::string widget_command(ui::Tk& tk, const std::string& widget, const std::string& stem, ui::CommandFn fn);

// Binds `redraw` to every <Configure> of `canvas`, unmerged.
void redraw_on_configure(ui::Tk& tk, const std::string& canvas, const std::string& stem, std::function<void()> redraw);

// An integer option of a widget (`cget`), such as a canvas's configured width.
int int_option(ui::Tk& tk, const std::string& widget, const std::string& option);

// The elements of a Tcl list text (such as `winfo children`); throws
// ui::TclError when the text is not a list.
std::vector<std::string> split_words(const std::string& list);

// Puts `text` in place of everything in the text widget `widget`, enabling
// it first (a read-only box stays writable after).
void replace_text(ui::Tk& tk, const std::string& widget, const std::string& text);

// A geometry value from `winfo` (width, height) as an integer.
int winfo_int(ui::Tk& tk, const std::string& what, const std::string& widget);

}  // namespace kestrune::widgets
