/*
 * Puts message boxes on screen through Tk or, when the environment names a sink file, appends them
 * there as JSON lines and answers without waiting. The sink is reached in two ways: through a
 * replaced tk_messageBox inside an interpreter, and directly from the box shown without a main
 * window, which looks for the sink before it creates an interpreter and so needs no display. Both
 * fill the same four basic keys and write through one helper.
 */
#include "ui/message_box.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "core/json_text.h"
#include "ui/tk.h"

namespace kestrune::ui {

const char* icon_name(Icon icon) {
  switch (icon) {
    case Icon::info: return "info";
    case Icon::warning: return "warning";
    case Icon::error: return "error";
    case Icon::question: return "question";
  }
  return "info";
}

std::optional<std::string> dialog_sink_path() {
  const char* v = std::getenv("KESTRUNE_DIALOG_SINK");
  // A variable that is set but empty counts as not set.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

namespace {

void append_sink_line(const std::string& path, const ojson& record) {
  std::string line = dumps(record, compact_style(false)) + "\n";
  // Append mode and a single write put the whole line at the end of the file, after what other
  // processes have added. When the file cannot be opened the record is dropped and the box is
  // still answered.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

// The answer a person would give by pressing the default button.
std::string default_answer(const std::string& type, const std::string& explicit_default) {
  if (!explicit_default.empty()) return explicit_default;
  static const std::map<std::string, std::string> first = {
      {"ok", "ok"}, {"okcancel", "ok"}, {"yesno", "yes"}, {"yesnocancel", "yes"},
      {"retrycancel", "retry"}, {"abortretryignore", "abort"}};
  // With no explicit default, "yesnocancel" answers "yes"; a type missing from the table answers
  // "ok".
  auto it = first.find(type);
  return it == first.end() ? "ok" : it->second;
}

}  // namespace

void install_dialog_sink_if_configured(Tk& tk) {
  auto path = dialog_sink_path();
  if (!path) return;
  tk.create_command(
      "tk_messageBox",
      [p = *path](const std::vector<std::string>& args) {
        // These defaults stand for options the caller leaves out; the type must be present because
        // it is read back for the answer. "detail" appears only when passed.
        ojson record = ojson::object();
        record["icon"] = "info";
        record["title"] = "";
        record["message"] = "";
        record["type"] = "ok";
        std::string def;
        // Options come as name and value pairs: "-type yesno" sets "type" to "yesno". A last name
        // without a value is ignored, as are options not listed here.
        for (size_t i = 0; i + 1 < args.size(); i += 2) {
          // Drops the leading dash; an empty argument starts at 0, since substr(1) on it would
          // throw.
          std::string key = args[i].substr(args[i].empty() ? 0 : 1);
          if (key == "default") def = args[i + 1];
          else if (key == "icon" || key == "title" || key == "message" || key == "type" || key == "detail")
            record[key] = args[i + 1];
        }
        append_sink_line(p, record);
        return default_answer(record["type"].get<std::string>(), def);
      },
      OnError::propagate);
}

bool show_pre_window_message(const std::string& title, const std::string& message, Icon icon) {
  if (auto sink = dialog_sink_path()) {
    ojson record = ojson::object();
    record["icon"] = icon_name(icon);
    record["title"] = title;
    record["message"] = message;
    record["type"] = "ok";
    append_sink_line(*sink, record);
    return true;
  }
  try {
    Tk::Options opts;
    opts.withdraw = true;
    opts.bare = true;  // callers put their texts into public wording themselves
    auto tk = Tk::create(opts);
    tk->eval({"tk_messageBox", "-icon", icon_name(icon), "-type", "ok", "-title", title, "-message", message});
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune::ui
