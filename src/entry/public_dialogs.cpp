#include "entry/public_dialogs.h"

#include "core/error.h"
#include "core/uregex.h"
#include "records/client_messages.h"
#include "ui/tk.h"

namespace kestrune::entry {

namespace {

constexpr const char* kOriginal = "::kestrune::_qvrn_original_messageBox";
constexpr const char* kInstallFlag = "::kestrune::_qvrn_private";

bool is_show_box(const std::vector<std::string>& args) {
  // showerror/showwarning/showinfo are one-button boxes with those icons; the
  // question boxes (and retry/cancel with a warning icon) stay unfiltered.
  std::string icon = "info", type = "ok";
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "-icon") icon = args[i + 1];
    else if (args[i] == "-type") type = args[i + 1];
  }
  return type == "ok" && (icon == "error" || icon == "warning" || icon == "info");
}

}  // namespace

bool message_needs_filter(const std::string& message) {
  static const Regex& trigger = *new Regex(
      R"((?:https?://|(?:\d{1,3}\.){3}\d{1,3}|HTTPSConnectionPool|Bearer|\bsk-|api[_ -]?key))", Regex::icase);
  // The name of one of our own key variables is no secret: a box that tells
  // the seller which one to set keeps its text.
  static const Regex& key_variable = *new Regex(R"(\bQVRN_[A-Z0-9_]*API_KEY\b)");
  return !message.empty() && trigger.search(key_variable.remove_all(message));
}

void install_message_box_filter(ui::Tk& tk) {
  tk.eval_script("namespace eval ::kestrune {}");
  if (tk.eval({"info", "exists", kInstallFlag}) == "1") return;
  // On X11 tk_messageBox is a script procedure; where Tk's start-up did not
  // define it, it is loaded on first use. Loading the index for nothing
  // would cost the start-up a few milliseconds.
  if (!tk.command_exists("::tk_messageBox")) tk.eval({"auto_load", "tk_messageBox"});
  if (!tk.command_exists("::tk_messageBox")) throw Error("消息框组件不可用。");
  tk.eval({"rename", "::tk_messageBox", kOriginal});
  tk.create_command(
      "::tk_messageBox",
      [&tk](const std::vector<std::string>& args) {
        ui::Words words{kOriginal};
        bool filter = is_show_box(args);
        for (size_t i = 0; i < args.size(); ++i) {
          if (filter && args[i] == "-message" && i + 1 < args.size()) {
            const std::string& message = args[i + 1];
            words.emplace_back(args[i]);
            words.emplace_back(message_needs_filter(message) ? public_message(message, {}, true) : message);
            ++i;
            continue;
          }
          words.emplace_back(args[i]);
        }
        return tk.eval(words);
      },
      ui::OnError::propagate);
  tk.eval({"set", kInstallFlag, "1"});
}

}  // namespace kestrune::entry
