// Imports: a local template package, a custom one, and a custom template's
// cover picture.
#include "mockups/mockup_browser_state.h"

namespace kestrune::mockups {

// A missing dialog service, a cancelled dialog and an empty path all come back as nullopt, so
// callers need a single test.
std::optional<fs::path> MockupBrowser::State::choose(const char* title, const ui::FileType& type) {
  if (!services.dialogs) return std::nullopt;
  std::optional<fs::path> chosen = services.dialogs->choose_file(title, {}, {type});
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

// The worker reads the package's manifest, finds the catalogue record it belongs to and installs
// it; the closure given to arrive then updates the state and launches. handed is the item of the
// page whose import button was pressed.
void MockupBrowser::State::import_local(const std::optional<ojson>& handed) {
  if (importing || transferring) return;
  // A page also fills host_frame, so the process is asked too: an open page does not stop an
  // import, a running host does.
  if (!host_frame.empty() && process && process->running()) {
    if (services.dialogs) services.dialogs->info(IMPORT_HOST_RUNNING_TITLE, IMPORT_HOST_RUNNING);
    return;
  }
  const std::optional<fs::path> chosen = choose(IMPORT_CHOOSER_TITLE, {"加密模板包", {"*.zip"}});
  if (!chosen) return;
  importing = true;
  set_status(STATUS_IMPORTING);
  // The thread works on copies and a weak reference, so it neither reads the state's fields nor
  // keeps the state alive.
  platform::spawn_daemon("mockup-import", [file = *chosen, handed, fetch = catalog_fn(), root_of = template_root_fn(),
                                           sender = mailbox.sender(), weak = self] {
    std::vector<ojson> list;
    ojson found;
    fs::path root, installed;
    std::string error;
    try {
      const ojson manifest = read_ready(file).manifest;
      list = fetch();
      // A key missing on both sides does not count as equal.
      auto same = [](const ojson& a, const ojson& b, const char* key) {
        return a.contains(key) && b.contains(key) && a[key] == b[key];
      };
      // Id and version must both agree: a package of version 2 passes over a record with the same
      // id and version 1.
      for (const ojson& record : list)
        if (same(record, manifest, "id") && same(record, manifest, "version")) {
          found = record;
          break;
        }
      if (found.is_null()) throw TemplateRejection(IMPORT_NOT_PUBLISHED);
      // A download page's import takes only its own template; a pending
      // entrance or the header takes any published one.
      if (handed && !record_flag(*handed, "pending") && !same(found, *handed, "id"))
        throw TemplateRejection(IMPORT_OTHER_ENTRANCE);
      // Reached after both refusals, so a package turned down above is not installed.
      root = root_of();
      installed = import_template_package(file, root, found);
    } catch (...) {
      error = failure_text(std::current_exception(), IMPORT_FAILED);
    }
    // importing is cleared before the error test, so a failed import can be tried again.
    arrive(sender, weak, [list = std::move(list), found, root, installed, error](State& st) mutable {
      st.importing = false;
      if (!error.empty()) {
        st.set_status(error);
        if (st.services.dialogs) st.services.dialogs->error(IMPORT_FAILED_TITLE, error);
        return;
      }
      st.items = std::move(list);
      // A host may have started while the worker ran, after the test at the top, so it is looked
      // for again and its frame dropped before the launch.
      if (!st.host_frame.empty()) {
        if (st.process && st.process->running()) st.stop_host();
        st.forget_shown_frame();
      }
      if (const auto g = found.find("group"); g != found.end() && g->is_string()) st.group = g->get<std::string>();
      st.launch(found, root, installed);
    });
  });
}

// No catalogue record is needed here: the package goes into a folder derived from the template
// root and the machine id, and the tiles are drawn again instead of launching a host.
void MockupBrowser::State::import_personal() {
  if (personal_importing) return;
  const std::optional<fs::path> chosen = choose(PERSONAL_CHOOSER_TITLE, {"模板ZIP", {"*.zip", "*.xwtemplate"}});
  if (!chosen) return;
  personal_importing = true;
  set_status(STATUS_PERSONAL_IMPORTING);
  platform::spawn_daemon("mockup-personal-import", [file = *chosen, root_of = template_root_fn(),
                                                    machine = machine_fn(), sender = mailbox.sender(), weak = self] {
    std::string error;
    try {
      const fs::path base = root_of();
      const std::optional<std::string> id = machine();
      if (!id) throw TemplateRejection(PERSONAL_NO_MACHINE);
      import_package(file, local_root(base, *id));
    } catch (...) {
      error = failure_text(std::current_exception(), PERSONAL_FAILED);
    }
    arrive(sender, weak, [error](State& st) {
      st.personal_importing = false;
      if (!error.empty()) {
        st.set_status(error);
        if (st.services.dialogs) st.services.dialogs->error(PERSONAL_FAILED_TITLE, error);
        return;
      }
      st.group = CUSTOM_GROUP;
      st.render();
      st.set_status(PERSONAL_IMPORTED);
    });
  });
}

// The cached picture, the loading mark and the framed photos go together. With the mark left in
// place, artwork would not start a new load for this source.
void MockupBrowser::State::forget_picture(const fs::path& file) {
  const std::string source = local_source(file);
  art_cache->forget(source);
  art_loading.erase(source);
  // Keys begin with the source and a newline, so this drops every side and colour of one source,
  // while "a.png" does not take "a.png2" along.
  for (auto it = framed.begin(); it != framed.end();)
    it = it->first.rfind(source + "\n", 0) == 0 ? framed.erase(it) : ++it;
}

void MockupBrowser::State::choose_personal_cover(const ojson& item) {
  const std::optional<fs::path> chosen = choose(COVER_CHOOSER_TITLE, {"图片", {"*.png", "*.jpg", "*.jpeg", "*.webp"}});
  if (!chosen) return;
  try {
    const std::string cover = set_cover(item, *chosen);
    // The new cover may have the path of an earlier one, so its old pixels are dropped as well as
    // those of the cover shown so far, both before the tiles are drawn again.
    forget_picture(cover);
    if (const std::string shown = record_text(item, "local_image"); !shown.empty()) forget_picture(shown);
    render();
    set_status(COVER_SAVED);
  } catch (...) {
    if (services.dialogs)
      services.dialogs->error(COVER_FAILED_TITLE, failure_text(std::current_exception(), COVER_FAILED));
  }
}

}  // namespace kestrune::mockups
