// Opening a template: the pending and download pages shown instead of the
// tiles, the check of a template's bytes, then the start of its host.
#include "mockups/mockup_browser_state.h"

namespace kestrune::mockups {

// Without a palette colour the text is dark on a light theme and light on a dark one.
std::string MockupBrowser::State::text_colour() const {
  const std::string text = services.palette ? services.palette("text") : std::string();
  return text.empty() ? (light() ? "#1b1b1b" : "#e8e8e8") : text;
}

// Hands out a function instead of a path, so that the lookup, which may throw, runs inside the
// caller's own try and, for imports, on the worker. catalog_fn and machine_fn follow the same
// pattern.
std::function<fs::path()> MockupBrowser::State::template_root_fn() const {
  if (services.template_root) return services.template_root;
  return [] { return cache_root(); };
}

std::function<std::vector<ojson>()> MockupBrowser::State::catalog_fn() const {
  if (services.fetch_catalog) return services.fetch_catalog;
  return [] { return fetch_catalog(); };
}

std::function<std::optional<std::string>()> MockupBrowser::State::machine_fn() const {
  if (services.machine_id) return services.machine_id;
  return [] { return platform::machine_id(); };
}

// A TemplateRejection carries a message meant for the user; other exceptions are replaced by the
// general text. It uses no state, so workers call it directly from their catch blocks.
std::string MockupBrowser::State::failure_text(const std::exception_ptr& failure, const char* general) {
  try {
    std::rethrow_exception(failure);
  } catch (const TemplateRejection& rejection) {
    if (is_no_service(failure)) return NO_SERVICE_NEEDED;
    return rejection.message();
  } catch (...) {
    return general;
  }
}

// Works also when Tk has already destroyed the frame. Resetting page ends the life of references
// into it, so callers must have copied what they still need.
void MockupBrowser::State::forget_shown_frame() {
  if (!host_frame.empty() && exists(host_frame)) tk.eval({"destroy", host_frame});
  host_frame.clear();
  page.reset();
}

// Chooses between a custom template, a pending page and a published template. A filled host_frame,
// be it a host or a page, or a check still under way makes the call do nothing more.
void MockupBrowser::State::open_template(const ojson& item, bool auto_download) {
  const OpenStep step = open_step(item);
  if (step == OpenStep::launch_local) {
    if (!host_frame.empty() || opening) return;
    const fs::path file(record_text(item, "local_path"));
    // A custom template has nothing to download again, so a failed check ends in an error message
    // instead of the download page.
    check_then_launch(item, file.parent_path(), file, [](State& st) {
      st.set_status(PERSONAL_CHANGED);
      if (st.services.dialogs) st.services.dialogs->error(HOST_OPEN_FAILED_TITLE, PERSONAL_CHANGED);
    });
    return;
  }
  hide_preview();
  if (!host_frame.empty() || opening) return;
  if (step == OpenStep::pending_page) {
    pending_page(item);
    return;
  }
  // The root is needed by both outcomes of the check, so it is found here first, and a failure
  // stops the opening with a dialog.
  fs::path root;
  try {
    root = template_root_fn()();
  } catch (...) {
    if (services.dialogs)
      services.dialogs->error(FOLDER_ERROR_TITLE, failure_text(std::current_exception(), MSG_FOLDER));
    return;
  }
  // A failed check is no error for a published template: it leads to the download page, which
  // starts by itself when auto_download is set.
  check_then_launch(item, root, package_path(root, item),
                    [item, root, auto_download](State& st) { st.download_page(item, root, auto_download); });
}

// Checks the package against the record's sha256 on a worker, then launches it or calls differs.
// opening is set before the thread starts, which keeps a second click from starting another check,
// and is cleared before either outcome runs.
void MockupBrowser::State::check_then_launch(const ojson& item, const fs::path& root, const fs::path& target,
                                             std::function<void(State&)> differs) {
  opening = true;
  set_status(STATUS_CHECKING);
  platform::spawn_daemon("mockup-check", [item, root, target, digest = record_text(item, "sha256"),
                                          differs = std::move(differs), sender = mailbox.sender(), weak = self] {
    const bool valid = package_valid(target, digest);
    arrive(sender, weak, [item, root, target, valid, differs](State& st) {
      st.opening = false;
      if (valid) st.launch(item, root, target);
      else differs(st);
    });
  });
}

// Builds the page in place of the tiles, for pending and download pages alike. The returned
// reference points into page and lasts until page is reset or replaced.
MockupBrowser::State::Page& MockupBrowser::State::show_page(const ojson& item, const fs::path& root, bool download) {
  // Tk's "grid remove" remembers the canvas's grid options, so it can be put back later without
  // naming them again.
  tk.eval({"grid", "remove", canvas});
  const std::string panel = bg();
  Page p{.item = item, .root = root, .download = download};
  // The serial gives every page a fresh widget path: after ".page4" comes ".page5". Late results
  // of a worker can thus be told from those of the page now shown.
  p.frame = area + ".page" + std::to_string(++page_serial);
  tk.eval({"frame", p.frame, "-background", panel, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", p.frame, "-row", 0, "-column", 0, "-sticky", "nsew"});
  // From here on the page counts as an open template, which makes open_template refuse and
  // show_preview stay away.
  host_frame = p.frame;
  tk.eval({heading, "configure", "-text", record_text(item, "title")});
  set_status("");
  p.label = p.frame + ".text";
  tk.eval({"label", p.label, "-text", PAGE_NEEDS_DOWNLOAD, "-background", panel, "-foreground", text_colour(),
           "-font", ui::Obj::list({tk.ui_font_family(), 12}), "-padx", 24, "-pady", download ? 20 : 30});
  if (download) tk.eval({p.label, "configure", "-wraplength", 460});
  tk.eval({"pack", p.label});
  p.button = p.frame + ".first";
  tk.eval({"ttk::button", p.button, "-style", "Accent.TButton", "-text", PAGE_DOWNLOAD_BUTTON});
  tk.eval({"pack", p.button, "-pady", 12});
  // The frame travels with the command so that page_command can recognise a page that has been
  // replaced.
  tk.eval({p.button, "configure", "-command", ui::Obj::list({command, "page", p.frame, "first"})});
  p.import_button = p.frame + ".import";
  tk.eval({"ttk::button", p.import_button, "-style", "Accent.TButton", "-text", PAGE_IMPORT_BUTTON, "-command",
           ui::Obj::list({command, "page", p.frame, "import"})});
  tk.eval({"pack", p.import_button, "-pady", 8});
  page = std::move(p);
  return *page;
}

// The automatic start waits until Tk is idle. By then another page may be shown, so the frame's
// name is compared before starting. Without timers the page waits for its button.
void MockupBrowser::State::download_page(const ojson& item, const fs::path& root, bool auto_start) {
  const std::string frame = show_page(item, root, true).frame;
  if (auto_start && services.timers) {
    services.timers->after_idle([weak = self, frame] {
      auto st = weak.lock();
      if (st && st->page && st->page->frame == frame) st->start();
    });
  }
}

// The first button starts the transfer on a download page and asks the catalogue again on a
// pending one. Import hands over the page's item, which lets import_local refuse a package of
// another template.
void MockupBrowser::State::page_command(const std::string& frame, const std::string& what) {
  if (!page || page->frame != frame) return;
  if (what == "import") {
    import_local(page->item);
  } else if (what == "first") {
    if (page->download) start();
    else retry();
  }
}

void MockupBrowser::State::set_page_text(const std::string& label, const std::string& text) {
  if (exists(label)) tk.eval({label, "configure", "-text", text});
}

// Needs a page to be set; page_command has tested that. It fetches the catalogue again and, once
// the opened entry is published, opens it with the download starting by itself.
void MockupBrowser::State::retry() {
  const Page& p = *page;
  tk.eval({p.button, "configure", "-state", "disabled"});
  set_page_text(p.label, PAGE_FETCHING);
  platform::spawn_daemon("mockup-retry", [fetch = catalog_fn(), catalogue = services.catalog, opened = p.item,
                                          frame = p.frame, label = p.label, button = p.button,
                                          sender = mailbox.sender(), weak = self] {
    std::vector<ojson> fetched;
    std::optional<ojson> match;
    bool no_service = false;
    try {
      fetched = fetch();
      std::vector<catalog::MockupEntrance> entrances;
      if (catalogue) {
        // The tables are swapped whole under the catalogue's lock: the Tk
        // thread's readers keep the tables they hold.
        catalogue->reload_entry_catalog_if_changed();
        // Without a catalogue the entrances stay empty and the fetched records are merged with
        // nothing.
        entrances = catalogue->tables()->catalog_mockup_entrances;
      }
      const std::string entry = record_text(opened, "entry_id");
      for (const ojson& record : merge_entrances(fetched, entrances)) {
        if (record_flag(record, "pending")) continue;
        // The entry id decides when the opened item has one: "e7" matches a record of entry "e7"
        // whatever its id. Without one, both records must carry the same id.
        const bool same = entry.empty() ? opened.contains("id") && record.contains("id") && record["id"] == opened["id"]
                                        : record_text(record, "entry_id") == entry;
        if (same) {
          match = record;
          break;
        }
      }
    } catch (...) {
      // Any other failure reads as a template not published yet.
      no_service = is_no_service(std::current_exception());
      fetched.clear();
      match.reset();
    }
    arrive(sender, weak, [frame, label, button, fetched = std::move(fetched), match, no_service](State& st) mutable {
      // If the page was left meanwhile, the whole answer is dropped, the fetched list included.
      if (!st.exists(frame)) return;
      if (!match) {
        st.set_page_text(label, no_service ? NO_SERVICE_NEEDED : PAGE_UNPUBLISHED);
        st.tk.eval({button, "configure", "-state", "normal"});
        return;
      }
      st.items = std::move(fetched);
      // Must come before open_template, which returns at once while host_frame is filled.
      st.forget_shown_frame();
      st.open_template(*match, true);
    });
  });
}

// Both the button and the idle callback end here, so the guard also stops a second transfer and
// one beside a running import.
void MockupBrowser::State::start() {
  if (importing || transferring || !page || !page->download) return;
  const Page& p = *page;
  transferring = true;
  tk.eval({p.button, "configure", "-state", "disabled"});
  auto download_fn = services.download;
  if (!download_fn)
    download_fn = [](const fs::path& root, const ojson& item, const DownloadProgress& progress) {
      return download(root, item, progress);
    };
  platform::spawn_daemon("mockup-download", [download_fn, item = p.item, root = p.root, frame = p.frame,
                                             label = p.label, button = p.button, sender = mailbox.sender(),
                                             weak = self] {
    // Only a changed text goes to the Tk thread: one report per received
    // piece would queue thousands of identical texts.
    auto shown = std::make_shared<std::string>();
    // The last text sits behind a shared pointer, so copies of this callback compare with the same
    // one. Two reports that format to equal text send one update.
    const DownloadProgress progress = [shown, label, sender, weak](std::uint64_t done, std::uint64_t total) {
      std::string text = download_progress_text(done, total);
      if (text == *shown) return;
      *shown = text;
      arrive(sender, weak, [label, text](State& st) { st.set_page_text(label, text); });
    };
    std::optional<fs::path> installed;
    std::string error;
    try {
      installed = download_fn(root, item, progress);
    } catch (...) {
      error = failure_text(std::current_exception(), DOWNLOAD_FAILED);
    }
    arrive(sender, weak, [item, root, frame, label, button, installed, error](State& st) {
      // Cleared before the frame is tested: otherwise leaving the page during a transfer would
      // block later downloads and imports.
      st.transferring = false;
      // With its page gone, a finished download is not launched.
      if (!st.exists(frame)) return;
      if (!installed) {
        st.set_page_text(label, error);
        st.tk.eval({button, "configure", "-state", "normal"});
        return;
      }
      // The closure holds its own item and root, so dropping the page does not touch what is
      // launched.
      st.forget_shown_frame();
      st.launch(item, root, *installed);
    });
  });
}

}  // namespace kestrune::mockups
