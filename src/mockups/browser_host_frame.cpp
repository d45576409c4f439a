// The template host's frame: the host is started into it, its reports are
// read each tick, and it is stopped when the frame goes.
#include "mockups/mockup_browser_state.h"

namespace kestrune::mockups {

// Seconds from an arbitrary start, so only differences mean anything. The steady clock keeps a
// change of the system time from moving the start limit.
double MockupBrowser::State::now() const {
  if (services.clock) return services.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void MockupBrowser::State::drop_host_frame() {
  forget_shown_frame();
  // Puts back the canvas that launch() took out of the grid.
  tk.eval({"grid", canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
}

// The common end of both opening steps, launch() and start_host_when_mapped(). The host is stopped
// before the frame it draws into goes, and the dialog comes last, when the canvas is already back.
void MockupBrowser::State::opening_failed(const std::exception_ptr& failure) {
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "未知错误";
  }
  stop_host();
  drop_host_frame();
  if (services.dialogs) services.dialogs->error(HOST_OPEN_FAILED_TITLE, message);
}

// Checks the program files and builds the frame, but starts no process: that waits for an idle
// turn, when Tk can have mapped the frame whose window id the host needs.
void MockupBrowser::State::launch(const ojson& item, const fs::path& root, const fs::path& target) {
  tk.eval({heading, "configure", "-text", record_text(item, "title")});
  try {
    const fs::path program = program_dir();
    // A failed check and an unreadable file get the same wording; other exceptions reach the
    // dialog with their own text.
    try {
      service::verify_mockup_manifest(program, true);
    } catch (const service::MockupIntegrityError&) {
      throw Error(HOST_INTEGRITY_FAILED);
    } catch (const FileError&) {
      throw Error(HOST_INTEGRITY_FAILED);
    }
    const fs::path host = service::helper_executable(program, service::MOCKUP_HOST_PROGRAM);
    std::error_code ec;
    if (!fs::is_regular_file(host, ec)) throw Error(HOST_MISSING);
    const std::vector<std::string> command{host.string()};
    stop_host();
    // Reset only after stop_host(), which needs it. A tick still pending for the old host then
    // finds another `process` and ends.
    process.reset();
    tk.eval({"grid", "remove", canvas});
    // Each launch gets a new name, ".a.host1" and then ".a.host2" for an area ".a", so a late
    // callback can tell that its frame was replaced.
    const std::string frame = area + ".host" + std::to_string(++host_serial);
    tk.eval({"frame", frame, "-background", bg(), "-borderwidth", 0, "-highlightthickness", 0});
    host_frame = frame;
    native_surface = frame;
    // Without this the frame would shrink or grow to fit whatever is put inside it.
    tk.eval({"grid", "propagate", frame, 0});
    tk.eval({"pack", "propagate", frame, 0});
    layout_host_surface();
    set_status(HOST_PREPARING);
    if (ui::Timers* timers = host_timers()) {
      // The callback holds copies, because the arguments are gone by then, and only a weak
      // reference, so it does nothing once the browser is closed.
      timers->after_idle([weak = self, item, root, target, command, frame] {
        if (auto st = weak.lock()) st->start_host_when_mapped(item, root, target, command, frame, 0);
      });
    }
  } catch (...) {
    opening_failed(std::current_exception());
  }
}

// Lays the frame over the whole area and tells whether it is usable: mapped and more than 20
// pixels each way. A frame Tk has not laid out yet, still 1 by 1, gives false.
bool MockupBrowser::State::layout_host_surface() {
  if (host_frame.empty() || host_frame != native_surface) return false;
  if (!exists(host_frame) || tk.eval({"winfo", "ismapped", area}) != "1") return false;
  if (tk.eval({"winfo", "manager", host_frame}) == "grid") tk.eval({"grid", "forget", host_frame});
  // A relative size of 1 with 0 added pixels makes the frame follow the area when it is resized.
  tk.eval({"place", host_frame, "-x", 0, "-y", 0, "-relwidth", 1, "-relheight", 1, "-width", 0, "-height", 0});
  tk.eval({"raise", host_frame});
  return tk.eval({"winfo", "ismapped", host_frame}) == "1" && widgets::winfo_int(tk, "width", host_frame) > 20 &&
         widgets::winfo_int(tk, "height", host_frame) > 20;
}

void MockupBrowser::State::start_host_when_mapped(const ojson& item, const fs::path& root, const fs::path& target,
                                                  const std::vector<std::string>& command, const std::string& frame,
                                                  int attempt) {
  // A retry for a frame since replaced or destroyed ends here without a message.
  if (host_frame != frame || !exists(frame)) return;
  try {
    layout_host_surface();
    // The first call places the frame, this lets Tk carry out the pending layout, and the second
    // call measures the outcome.
    tk.eval({"update", "idletasks"});
    if (!layout_host_surface()) {
      // Attempts count from 0: a limit of 3 would mean four tries in all.
      if (attempt >= SURFACE_RETRIES) throw Error(HOST_SURFACE_FAILED);
      host_timers()->after(SURFACE_RETRY_DELAY, [weak = self, item, root, target, command, frame, attempt] {
        if (auto st = weak.lock()) st->start_host_when_mapped(item, root, target, command, frame, attempt + 1);
      });
      return;
    }
    theme_path = root / "theme.txt";
    atomic_write_bytes(*theme_path, theme_name());
    // Noted as this process's before the host can write it: a kill from here
    // on leaves nothing the next start does not remove.
    host_status_path = new_host_status_file(root);
    ojson request = ojson::object();
    request["status_file"] = host_status_path->string();
    request["item"] = item;
    request["package"] = target.string();
    request["root"] = root.string();
    request["base_url"] = host_base_url(service_base());
    // Tk gives the id as text such as "0x1a"; base 0 makes stoull heed the prefix and return 26.
    request["parent_hwnd"] = std::stoull(tk.eval({"winfo", "id", host_frame}), nullptr, 0);
    request["parent_pid"] = static_cast<long long>(::getpid());
    request["theme"] = theme_name();
    request["theme_file"] = theme_path->string();
    // Non-ASCII text stays raw UTF-8: dump's default writes no escapes.
    const std::string line = request.dump() + "\n";
    // What the previous host left is cleared before the new one starts; an old `host_error` would
    // otherwise show as the reason this one closed.
    last_host_event.reset();
    host_error.clear();
    stopped_host.reset();
    // A new queue for each host: the reader of an earlier one keeps its own, so its late lines
    // never mix with these.
    auto queue = std::make_shared<HostEventQueue>();
    host_events = queue;
    host_ready = false;
    ended_ticks = 0;
    host_started = now();
    host_owner = std::make_unique<platform::ProcessTree>(program_dir() / platform::KEEPER_PROGRAM);
    process = host_owner->start(command);
    host_owner->attach(process);
    write_launch_line(process->stdin_fd(), line);
    // The request is the only input; closing the pipe lets the host see its end.
    process->close_stdin();
    const int output = process->take_stdout();
    platform::spawn_daemon("mockup-host-events", [output, queue] { read_host_events(output, *queue); });
    set_status(HOST_LOADING);
    schedule_check(process);
  } catch (...) {
    opening_failed(std::current_exception());
  }
}

// Each tick sets the next one. `expected` ties the chain to one process, so ticks of a replaced
// host die out in check_host().
void MockupBrowser::State::schedule_check(const platform::Process& expected) {
  host_timers()->after(HOST_TICK, [weak = self, expected] {
    if (auto st = weak.lock()) st->check_host(expected);
  });
}

// A second way for reports to arrive beside the host's output; both end in the same queue and are
// handled alike.
void MockupBrowser::State::take_status_file() {
  std::optional<std::string> text;
  try {
    text = read_file_bytes(*host_status_path);
  } catch (...) {
    return;  // not readable now: the next tick reads again
  }
  if (!text) return;  // not written yet
  HostEvent value = HostEvent::parse(*text, nullptr, false);
  if (value.is_discarded()) return;  // half written, or not UTF-8 JSON
  // The file is read again each tick, so an unchanged report must not be queued twice.
  if (last_host_event && *last_host_event == value) return;
  last_host_event = value;
  host_events->push(std::move(value));
}

// Folds one report into the outcome of the tick; a later message replaces an earlier one. A
// "ready" report sets a fixed status, and its own message is not looked at.
void MockupBrowser::State::handle_event(const HostEvent& event, TickOutcome& out) {
  // Reports of other shapes are not the host's; they change nothing.
  if (!event.is_object()) return;
  const auto stage = event.find("stage");
  const bool has_stage = stage != event.end() && stage->is_string();
  if (has_stage && stage->get<std::string>() == "ready") {
    const bool proven = host_ready_proof(event);
    // Only a proven report lifts the start limit; an unproven one changes the status text and the
    // clock runs on.
    if (proven) host_ready = true;
    out.status = proven ? HOST_LOADED : HOST_VIEW_UNCONFIRMED;
    out.status_is_host_text = false;
    return;
  }
  const auto message = event.find("message");
  if (message == event.end() || !message->is_string() || message->get<std::string>().empty()) return;
  out.status = message->get<std::string>();
  out.status_is_host_text = true;
  if (has_stage && stage->get<std::string>() == "error") out.error = *out.status;
}

void MockupBrowser::State::apply(const TickOutcome& out) {
  // The host's own words may hold addresses or keys: the public wording
  // shows, as a status text (the error wording would speak of image work).
  auto worded = [](const std::string& text) { return public_message(text, {}, false); };
  if (out.error) {
    const std::string text = worded(*out.error);
    // Kept beyond this tick: check_host() shows it when the process ends.
    if (!text.empty()) host_error = text;
  }
  if (!out.status) return;
  const std::string text = out.status_is_host_text ? worded(*out.status) : *out.status;
  if (!text.empty()) set_status(text);
}

void MockupBrowser::State::check_host(const platform::Process& expected) {
  if (expected && expected != process) return;
  if (!native_surface.empty()) layout_host_surface();
  // A share of its own keeps the queue alive through the tick.
  const std::shared_ptr<HostEventQueue> queue = host_events;
  if (queue && host_status_path) take_status_file();
  // Takes all waiting reports but sets the status once, from the last that carried one.
  auto drain = [&] {
    if (!queue) return;
    TickOutcome outcome;
    while (auto event = queue->pop()) handle_event(*event, outcome);
    apply(outcome);
  };
  drain();
  std::optional<int> status;
  if (process) status = process->poll();
  if (!process || status) {
    // The last lines of a host that just ended may still be on their way
    // through the reader: its final report must not lose to "closed".
    if (process && queue && !queue->finished() && ended_ticks < kEndedTicksForLastLines) {
      // The count bounds the wait: a reader that never finishes delays the closing by
      // kEndedTicksForLastLines ticks at most.
      ++ended_ticks;
      schedule_check(process);
      return;
    }
    // Lines may have arrived between the first drain and the look at `finished`.
    drain();
    stop_host();
    if (host_status_path) remove_status_file(*host_status_path);
    const bool failed = process && status && *status != 0;
    if (!host_frame.empty()) {
      drop_host_frame();
      render();
    }
    // The host's own error comes first, then the exit code: code 1 with no reported error shows
    // HOST_CRASHED, code 0 HOST_CLOSED. No further tick is set.
    set_status(!host_error.empty() ? host_error : failed ? std::string(HOST_CRASHED) : std::string(HOST_CLOSED));
    return;
  }
  // Ticks go on after the stop, so a later one sees the process end and cleans up as for any other
  // ending, with the timeout text as the reason.
  if (!host_ready && now() - host_started > HOST_START_LIMIT_SECONDS) {
    host_error = HOST_TIMEOUT;
    set_status(host_error);
    stop_host();
  }
  schedule_check(process);
}

void MockupBrowser::State::remove_status_file(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  fs::remove(status_file_temporary(file), ignored);
}

void MockupBrowser::State::stop_host() {
  // A second stop of the same process does nothing, as when a tick follows a timeout.
  // `stopped_host` is weak and does not keep the process object alive.
  if (process && process == stopped_host.lock()) return;
  stopped_host = process;
  for (const fs::path& file : stopped_status_files) remove_status_file(file);
  stopped_status_files.clear();
  // The current status file is only noted, after the earlier ones are deleted; it goes when
  // check_host() sees the host end, or at the next stop.
  if (host_status_path && (process || host_owner)) stopped_status_files.push_back(*host_status_path);
  // `host_owner` is empty from here on, and the tree itself is destroyed when this function
  // returns.
  std::unique_ptr<platform::ProcessTree> tree = std::move(host_owner);
  try {
    platform::stop_tree(process, tree.get());
  } catch (const platform::PlatformError&) {
    // Without a tree (or one that failed) the host itself still goes.
    try {
      if (process && process->running()) process->terminate();
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace kestrune::mockups
