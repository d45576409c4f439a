/*
 * Puts dialogs to the user through Tk, or records them and replies from queues. TkDialogs builds
 * each dialog as a list of command words, evaluates it and interprets the text that comes back;
 * its notices and yes/no questions share message_box, which lays the message out first.
 * RecordingDialogs appends a Call before it takes an answer, so a dialog is on record even when no
 * answer was queued.
 */
#include "ui/dialogs.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "core/text_lines.h"
#include "platform/paths.h"
#include "ui/tk.h"

namespace kestrune::ui {

namespace fs = std::filesystem;

namespace {

// Tk's choosers return an empty string on cancel, and otherwise a path in UTF-8.
std::optional<fs::path> chosen_path(const std::string& result) {
  if (result.empty()) return std::nullopt;
  return fs::u8path(result);
}

// Answers are used up from the front, one per dialog.
template <class T>
T take_answer(std::deque<T>& answers, T fallback) {
  if (answers.empty()) return fallback;
  T a = std::move(answers.front());
  answers.pop_front();
  return a;
}

// Tk's own message box wraps its message at 3 inches wherever a line runs
// full, so a sentence one character too long left its "。" alone on the last
// line, and a short message made a box too narrow for its title, which the
// window manager cut to "无法… 模板". The message is filled to lines first,
// broken only where Chinese text may break, and the box is made wide enough
// for its title. A command standing in for the box (the tests' recording
// sink) gets the sentence as written.
std::string laid_out_message(Tk& tk, const std::string& title, const std::string& message) {
  // "info procs" lists only procedures written in Tcl, so a command registered from native code
  // gives an empty reply here.
  if (tk.eval({"info", "procs", "::tk_messageBox"}).empty()) return message;
  const int wrap = std::stoi(tk.eval({"winfo", "pixels", ".", "3i"}));
  const auto measure = [&tk](std::string_view line) {
    return std::stoi(tk.eval({"font", "measure", "TkCaptionFont", std::string(line)}));
  };
  // The title bar also holds the window manager's buttons and the icon.
  const int title_room = std::stoi(tk.eval({"font", "measure", "TkCaptionFont", title})) +
                         std::stoi(tk.eval({"winfo", "pixels", ".", "1.4i"}));
  // At least 1, as the value is a divisor below.
  const int zero = std::max(1, std::stoi(tk.eval({"font", "measure", "TkCaptionFont", "0"})));
  // The width is counted in "0" characters and capped at the wrap width: with 8 pixels per "0" and
  // a wrap of 288, a title needing 200 gives 25, and one needing 400 gives 36.
  const int characters = static_cast<int>(std::ceil(std::min(title_room, wrap) / static_cast<double>(zero)));
  // A negative width is a minimum for Tk's themed labels, so longer lines can still widen the box.
  // The entry stays in the option database, where the one added for the next message takes
  // precedence over it.
  tk.eval({"option", "add", "*Dialog.msg.width", -characters, "interactive"});
  // Filling to two pixels less than the wrap keeps Tk from breaking a full line a second time.
  return text::join(text::fill_lines(message, wrap - 2, measure), "\n");
}

}  // namespace

// Returns the name of the button pressed, such as "ok" or "yes". With a null `default_button` the
// option is left out and Tk decides.
std::string TkDialogs::message_box(const char* icon, const char* type, const std::string& title,
                                   const std::string& message, const char* default_button) {
  Words w = {"tk_messageBox", "-parent", parent_, "-icon", icon, "-type", type, "-title", title,
             "-message", laid_out_message(tk_, title, message)};
  if (default_button) {
    w.emplace_back("-default");
    w.emplace_back(default_button);
  }
  return tk_.eval(w);
}

void TkDialogs::info(const std::string& title, const std::string& message) {
  message_box("info", "ok", title, message);
}

void TkDialogs::warning(const std::string& title, const std::string& message) {
  message_box("warning", "ok", title, message);
}

void TkDialogs::error(const std::string& title, const std::string& message) {
  message_box("error", "ok", title, message);
}

bool TkDialogs::ask_yes_no(const std::string& title, const std::string& message) {
  return message_box("question", "yesno", title, message) == "yes";
}

bool TkDialogs::ask_yes_no_default_no(const std::string& title, const std::string& message) {
  return message_box("warning", "yesno", title, message, "no") == "yes";
}

std::optional<fs::path> TkDialogs::choose_folder(const std::string& title, const fs::path& initial_dir) {
  Words w = {"tk_chooseDirectory", "-parent", parent_, "-title", title};
  if (!initial_dir.empty()) {
    w.emplace_back("-initialdir");
    w.emplace_back(initial_dir.string());
  }
  return chosen_path(tk_.eval(w));
}

std::optional<fs::path> TkDialogs::choose_file(const std::string& title, const fs::path& initial_dir,
                                               const std::vector<FileType>& types) {
  Words w = {"tk_getOpenFile", "-parent", parent_, "-title", title};
  if (!initial_dir.empty()) {
    w.emplace_back("-initialdir");
    w.emplace_back(initial_dir.string());
  }
  if (!types.empty()) {
    std::vector<Obj> entries;
    for (const auto& t : types) {
      std::vector<Obj> patterns(t.patterns.begin(), t.patterns.end());
      // Each entry is a label followed by a list of patterns, as in {图片 {*.png *.jpg}}; building
      // them as list objects keeps a label with blanks in one piece.
      entries.push_back(Obj::list({Obj(t.label), Obj::list(patterns)}));
    }
    w.emplace_back("-filetypes");
    w.push_back(Obj::list(entries));
  }
  return chosen_path(tk_.eval(w));
}

fs::path chooser_start_folder(std::string_view field) {
  // Blanks around a typed path are dropped before the test, and a lookup that fails counts as no
  // folder.
  const std::string text = text::strip(field);
  std::error_code ec;
  if (!text.empty() && fs::is_directory(fs::u8path(text), ec)) return fs::u8path(text);
  return platform::home_dir();
}

void RecordingDialogs::info(const std::string& title, const std::string& message) {
  calls.push_back({"info", title, message});
}

void RecordingDialogs::warning(const std::string& title, const std::string& message) {
  calls.push_back({"warning", title, message});
}

void RecordingDialogs::error(const std::string& title, const std::string& message) {
  calls.push_back({"error", title, message});
}

bool RecordingDialogs::ask_yes_no(const std::string& title, const std::string& message) {
  calls.push_back({"yes_no", title, message});
  return take_answer(yes_no_answers, true);
}

bool RecordingDialogs::ask_yes_no_default_no(const std::string& title, const std::string& message) {
  calls.push_back({"yes_no_default_no", title, message});
  // Both kinds of question draw from the same queue, so answers must be queued in the order the
  // questions come, whichever kind they are; only the fallback differs.
  return take_answer(yes_no_answers, false);
}

std::optional<fs::path> RecordingDialogs::choose_folder(const std::string& title, const fs::path& initial_dir) {
  calls.push_back({"folder", title, initial_dir.string()});
  // A queued nullopt acts as a cancel, just as an empty queue does. The type is spelled out
  // because nullopt alone would make the deduction of T conflict.
  return take_answer<std::optional<fs::path>>(folder_answers, std::nullopt);
}

std::optional<fs::path> RecordingDialogs::choose_file(const std::string& title, const fs::path& initial_dir,
                                                      const std::vector<FileType>&) {
  // The type list is not recorded, so a test cannot check it through `calls`.
  calls.push_back({"file", title, initial_dir.string()});
  return take_answer<std::optional<fs::path>>(file_answers, std::nullopt);
}

}  // namespace kestrune::ui
