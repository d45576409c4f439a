// The folders the settings remember: whichever page ran or the window closed
// from, the main window's own photo and output folders stay under their own
// keys (never another task's folders, never the custom-name Desktop
// fallback), the task pages' other folders under theirs, and the title
// writer's two beside them.
#include <string>

#include "core/settings_file.h"
#include "core/text.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "titles/page/title_writer_page.h"
#include "workspace/shell/visual_workspace.h"

namespace kestrune {

namespace {

// The keys a close or a title run writes into the saved settings.
constexpr const char* kFolderKeys[] = {"input_dir", "output_dir", "reference_dir", "task_folders",
                                       "title_input_dir", "title_output_dir"};

}  // namespace

void WindowSettings::remember_folders(ojson& s) {
  if (VisualWorkspace* ws = app_.pages().workspace()) ws->remember_folders(s);
  if (const auto page = app_.pages().title_writer_page()) {
    s["title_input_dir"] = text::strip(page->value(page->variables().input));
    s["title_output_dir"] = text::strip(page->value(page->variables().output));
  } else {
    // A page not built this session keeps what the settings held.
    for (const char* key : {"title_input_dir", "title_output_dir"})
      if (settings_.is_object() && settings_.contains(key)) s[key] = settings_[key];
  }
}

namespace {

// The window's copy of the settings takes the folders just written, so that
// a later save from that copy (a look switch, a batch job) keeps them.
void take_folders(ojson& into, const ojson& from) {
  if (!into.is_object()) into = ojson::object();
  for (const char* key : kFolderKeys)
    if (from.contains(key)) into[key] = from[key];
}

}  // namespace

ojson WindowSettings::save_remembering(const ojson& run_settings) {
  ojson saved = run_settings;
  remember_folders(saved);
  save_settings(saved, app_.runtime_dir());
  take_folders(settings_, saved);
  return saved;
}

void WindowSettings::save_remembered_folders() noexcept {
  try {
    ojson folders = collect();
    remember_folders(folders);
    ojson stored = load_settings(app_.runtime_dir());
    bool changed = false;
    for (const char* key : kFolderKeys) {
      if (!folders.contains(key)) continue;
      if (stored.contains(key) && stored[key] == folders[key]) continue;
      stored[key] = folders[key];
      changed = true;
    }
    if (changed) save_settings(stored, app_.runtime_dir());
    take_folders(settings_, stored);
  } catch (...) {
    // Folders not kept this time cost no work: nothing to report at a close.
  }
}

void WindowSettings::restore_title_folders(titles::TitleWriterPage& page) {
  if (!settings_.is_object()) return;
  for (const auto& [key, variable] :
       {std::pair{"title_input_dir", page.variables().input}, std::pair{"title_output_dir", page.variables().output}}) {
    const auto found = settings_.find(key);
    if (found != settings_.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
      app_.tk().eval({"set", variable, found->get<std::string>()});
  }
}

}  // namespace kestrune
