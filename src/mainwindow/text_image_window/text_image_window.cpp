// The stand-alone text-to-image window: its layout, its record, its controls,
// its run start and stop, and the worker that carries a run to its end.
#include "mainwindow/text_image_window/text_image_window.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "core/app_identity.h"
#include "core/used_folders.h"
#include "core/builtin_service.h"
#include "core/error.h"
#include "core/file_names.h"
#include "core/image_tables.h"
#include "core/module_records.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_family.h"
#include "imaging/image_bytes_format.h"
#include "imaging/picture_workers.h"
#include "generation/sizes/image_client_sizes.h"
#include "generation/sizes/size_model.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/run/text_run.h"
#include "mainwindow/settings/dependent_rules.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/text_image_window/text_image_rounds.h"
#include "mainwindow/window_names.h"
#include "platform/keystore.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace fs = std::filesystem;
namespace names = window_names;
using layout::pad;

namespace {

// Goes into the timeout of the client that window_client builds. It is fixed here and is not read
// from the run's settings.
constexpr long long kRequestTimeout = 180;

// What the start fixes for the worker; read-only afterwards.
struct WindowRun {
  // Built once on the Tk thread and then read by several pool threads together, without a lock.
  // That holds only while nothing writes to it after the worker is spawned.
  ojson settings;
  // Already cut to the number of prompts the run may send. run_rounds numbers them from 1, so the
  // task with index 3 carries prompts[2].
  std::vector<std::string> prompts;
  // Planned for prompts.size() files before the run begins, so tasks that finish out of order
  // still write to the name that belongs to their own prompt.
  text_run::NamePlan names;
  // Shared through the run, which the pool tasks hold as well. The reservation therefore lasts
  // until the last task lets go, even if the window has closed by then.
  std::shared_ptr<OutputReservations::Lease> names_lease;
  // The same event as the window's active_stop_event: the Tk thread sets it, while run_rounds and
  // the tasks read it.
  std::shared_ptr<platform::StopEvent> stop;
};

// The thumbnails the pool threads decode after each save, taken by the
// worker when it reports the saved prompt.
class Thumbnails {
 public:
  // Holds a picture, or the reason there is none. Both are empty when nothing was stored for the
  // index.
  struct Entry {
    std::optional<imaging::RgbaPicture> picture;
    std::string failure;
  };
  // Called on pool threads. The entry has to be in place before the task returns, because the
  // worker takes it as soon as the result reaches it.
  void put(std::size_t index, Entry entry) {
    std::lock_guard lock(mutex_);
    entries_[index] = std::move(entry);
  }
  // Moves the entry out and erases it, so decoded pixels stay in the map only from the save until
  // its report. An index that is not there gives an empty entry, not an error.
  Entry take(std::size_t index) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return {};
    Entry out = std::move(it->second);
    entries_.erase(it);
    return out;
  }

 private:
  // Guards the map, since several pool threads may put while the worker takes.
  std::mutex mutex_;
  std::map<std::size_t, Entry> entries_;
};

// A missing key and a value that is not a string both give an empty string, so a damaged or
// partial setting does not throw here.
std::string text_of(const ojson& settings, const char* key) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts JSON integers only: 12 gives 12, while 12.0, "12" and a missing key give no value, and
// the client's field is then left without a number.
std::optional<long long> optional_number(const ojson& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// The run's one client: the record's route, no log and no stop, so Stop never
// cuts a request that is already paid for.
std::shared_ptr<MultiProviderImageClient> window_client(const ojson& settings) {
  ImageClientSettings c;
  c.provider = text_of(settings, "provider");
  c.api_key = text_of(settings, "api_key");
  c.base_url = text_of(settings, "base_url");
  c.model = text_of(settings, "model");
  c.size = normalize_openai_image_size(text_of(settings, "size"));
  c.quality = text_of(settings, "quality");
  // The format sent depends on the background too. start_generation passes the same pair through
  // the same function when it plans the file names, and the two calls must stay alike or the names
  // and the requested format could differ.
  c.output_format = image_request_output_format(text_of(settings, "format"), text_of(settings, "background"));
  c.timeout = kRequestTimeout;
  // run_rounds does not put a failed prompt back either, so a failure is reported once and the run
  // goes on to the other prompts.
  c.retries = 0;
  c.background = text_of(settings, "background");
  c.gif_frame_count = optional_number(settings, "gif_frame_count");
  c.gif_frame_duration_ms = optional_number(settings, "gif_frame_duration_ms");
  return std::make_shared<MultiProviderImageClient>(std::move(c));
}

// The image key the service client installed, as it stands now.
std::string builtin_image_key() { return platform::KeyStore::instance().get(IMAGE_API_KEY_VAR); }

// One numbered prompt to one saved file; no pause gate in this window.
fs::path window_run_one(MultiProviderImageClient& client, const WindowRun& run, std::size_t index,
                        const std::string& prompt) {
  // Catches a task that was submitted before Stop but reaches this point after it. It throws
  // before the image is asked for, and run_rounds counts the prompt as failed.
  if (run.stop->is_set()) throw Error("任务已停止");
  // The index starts at 1 and the planned paths at 0, hence index - 1. The job points into
  // run.settings and does not copy it, so the run must outlive this call; the task's shared
  // pointer sees to that.
  return text_run::generate_prompt_image(
      client, text_run::PromptImageJob{&run.settings, prompt, run.names.output_paths.at(index - 1),
                                       run.names.png_output_paths.at(index - 1), text_of(run.settings, "format"),
                                       text_of(run.settings, "background")});
}

// A Tcl command of the window that runs `fn` on the live window state. The
// window deletes all of its commands once it is gone (on_destroyed); a
// <Destroy> binding per widget would fire for every child of the toplevel.
std::string window_command(const std::shared_ptr<TextImageWindow>& w, const std::string& stem,
                           std::function<void(TextImageWindow&, const std::vector<std::string>&)> fn) {
  // A weak link, because a strong one would keep the window's state alive for as long as the
  // command is registered. Only the command made at the end of open holds the state on purpose.
  std::weak_ptr<TextImageWindow> weak = w;
  ui::Tk& tk = w->app->tk();
  std::string name = tk.unique_name(stem);
  tk.create_command(
      name,
      [weak, fn = std::move(fn)](const std::vector<std::string>& args) {
        // Commands are deleted at idle time, a little after the window is gone, so a late event
        // can still arrive here. It then does nothing and returns an empty string.
        if (auto self = weak.lock(); self && !self->destroyed) fn(*self, args);
        return std::string();
      },
      ui::OnError::report);
  // on_destroyed deletes the commands by this list. One created without being added to it would
  // stay in the interpreter after the window.
  w->commands.push_back(name);
  return name;
}

// X11 reports the wheel as buttons 4 and 5, so these pass a fixed 120 or -120 where MouseWheel
// passes its own delta. The receiving command looks only at the sign.
void bind_wheel(ui::Tk& tk, const std::string& widget, const std::string& command) {
  tk.eval({"bind", widget, "<MouseWheel>", layout::script(command, {"%D"}, true)});
  tk.eval({"bind", widget, "<Button-4>", layout::script(command, {"120"}, true)});
  tk.eval({"bind", widget, "<Button-5>", layout::script(command, {"-120"}, true)});
}

}  // namespace

// ---- operations of the window ---------------------------------------------

std::vector<std::string> TextImageWindow::parsed_prompts() {
  // Tk keeps a newline of its own at the end of a text widget; end-1c leaves it out.
  return text_image::parsed_prompts(app->tk().eval({prompt_text, "get", "1.0", "end-1c"}));
}

// Counts the prompts for the label and, if asked, copies the number into the count box. Typing
// asks for that, opening does not: a record with a count of 3 and 5 prompts opens showing 5
// detected and a count of 3, and the next key release sets the count to 5. An empty list leaves
// the count as it was.
void TextImageWindow::update_detected(bool sync_count) {
  const std::size_t count = parsed_prompts().size();
  auto& vars = app->variables();
  vars.set(detected_var, text_image::detected_text(count));
  if (count > 0 && sync_count) vars.set(prompt_count_var, std::to_string(count));
}

// The pixel size is only shown. start_generation works it out again from ratio and level, so both
// must use the same function for the label to match what is sent.
void TextImageWindow::update_size() {
  auto& vars = app->variables();
  vars.set(pixel_var, selected_image_pixel_size(vars.get(ratio_var), vars.get(level_var)));
}

// A transparent background forces png and locks the format box. Leaving transparent only unlocks
// the box: the format stays png until another is picked. Runs once at opening and then from the
// trace on background_var.
void TextImageWindow::update_popup_background() {
  auto& vars = app->variables();
  if (normalize_image_background(vars.get(background_var)) == "transparent") {
    vars.set(format_var, "png");
    app->set_widget_state(popup_format_box, STATE_DISABLED);
  } else {
    app->set_widget_state(popup_format_box, STATE_READONLY);
  }
}

// Changes the connection fields from one provider to another. provider_var already names the new
// provider while current_popup_provider still names the old one, and the steps below rely on that
// difference.
void TextImageWindow::update_provider() {
  auto& vars = app->variables();
  const std::shared_ptr<const ProviderDefaults> table = provider_defaults();
  // Must come before the fields are overwritten: it files the values now shown under the provider
  // being left. Done later, they would be lost or filed under the wrong provider.
  text_image::remember_connection(
      popup_maps, {current_popup_provider, api_key_var, vars.get(base_url_var), vars.get(model_var)}, *table);
  const std::string provider = vars.get(provider_var);
  const ProviderDefault* row = find_provider_default(*table, provider);
  // A provider without a row of its own takes the defaults of the built-in one. The row can still
  // be null after this, which the two fallbacks below allow for.
  if (!row) row = find_provider_default(*table, BUILTIN_PROVIDER);
  auto remembered = [](const ojson& map, const std::string& key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The key has no default in the table, so a provider without a remembered key gets an empty one
  // and not the key of the provider just left.
  api_key_var = remembered(popup_maps.api_keys, provider);
  const std::string model = remembered(popup_maps.models, provider);
  // The remembered model wins, then the table's, then an empty text. The base URL below follows
  // the same order.
  vars.set(model_var, !model.empty() ? model : row ? row->model : "");
  const std::string base_url = remembered(popup_maps.base_urls, provider);
  vars.set(base_url_var, !base_url.empty() ? base_url : row ? row->base_url : "");
  // Moved on last, so the next change files its values under this provider.
  current_popup_provider = provider;
}

// Gathers the controls into the window's record and writes it to the settings file. Throws when
// that fails; start_generation then warns and goes on, while close_window asks whether to close
// anyway.
void TextImageWindow::save_text_to_image_settings() {
  auto& vars = app->variables();
  // The maps are brought up to date first because record_of writes them into the record; otherwise
  // the connection now in the fields would be missing from it.
  text_image::remember_connection(
      popup_maps, {current_popup_provider, api_key_var, vars.get(base_url_var), vars.get(model_var)},
      *provider_defaults());
  text_image::WindowValues values;
  values.prompts = app->tk().eval({prompt_text, "get", "1.0", "end-1c"});
  // The recorded model comes from the main window's model family and the built-in service, not
  // from this window's model_var.
  values.model = text_image::record_model(vars.get(names::IMAGE_MODEL_FAMILY_VAR), builtin_service()->model);
  values.output_dir = vars.get(output_dir_var);
  values.prompt_count = vars.get(prompt_count_var);
  values.ratio = vars.get(ratio_var);
  values.level = vars.get(level_var);
  values.quality = vars.get(quality_var);
  values.format = vars.get(format_var);
  // The two GIF values are read from the main window's variables. This window has none of its own,
  // so a change in one place shows in both.
  values.gif_frame_count = vars.get(names::GIF_FRAME_COUNT_VAR);
  values.gif_frame_duration = vars.get(names::GIF_FRAME_DURATION_VAR);
  values.background = vars.get(background_var);
  values.concurrency = vars.get(concurrency_var);
  ojson record = text_image::record_of(values, popup_maps);
  // Afresh from the file: what other windows saved meanwhile stays.
  ojson settings = load_settings(app->runtime_dir());
  settings[std::string(text_image::RECORD_KEY)] = std::move(record);
  save_settings(settings, app->runtime_dir());
  // Comes after the file is written: if save_settings throws, the settings held in memory stay as
  // they were.
  app->window_settings().replace_settings(std::move(settings));
}

// Checks the input, fixes it in a WindowRun, then hands that to a worker thread. The checks come
// first and return with a message before any name is reserved, setting saved or button changed.
// From the spawn onwards the worker reports back only through functions posted to the Tk thread.
void TextImageWindow::start_generation() {
  ui::Tk& tk = app->tk();
  auto& vars = app->variables();
  ui::Dialogs& dialogs = app->dialogs();
  std::vector<std::string> prompts = parsed_prompts();
  if (prompts.empty()) return dialogs.warning("缺少提示词", "请按行输入至少一条提示词。");
  text_image::RunLimits limits;
  try {
    // Throws Error when the count or the concurrency cannot be used, and that becomes the warning
    // below. Both boxes accept free typing, so their arrow limits do not replace this check.
    limits = text_image::run_limits(prompts.size(), vars.get(prompt_count_var), vars.get(concurrency_var));
  } catch (const Error&) {
    return dialogs.warning("参数错误", std::string(text_image::LIMITS_ERROR));
  }
  const std::string output = text::strip(vars.get(output_dir_var));
  if (output.empty()) return dialogs.warning("缺少输出文件夹", "请选择输出文件夹。");
  const fs::path folder = fs::u8path(output);
  // Throws if the folder cannot be created, which ends the start here and leaves the window's
  // buttons and the previous previews untouched.
  fs::create_directories(folder);
  note_used_folders({}, folder);
  prompts.resize(limits.prompts);

  const std::string format = vars.get(format_var);
  const std::string background = vars.get(background_var);
  const std::string family = vars.get(names::IMAGE_MODEL_FAMILY_VAR);
  auto run = std::make_shared<WindowRun>();
  const std::shared_ptr<const BuiltinServiceValues> builtin = builtin_service();
  text_image::RunInputs inputs;
  // The route is read from the built-in service at this moment, not from the window's own
  // connection fields, so a key or address that changed since the window opened is the one used.
  inputs.provider = std::string(BUILTIN_PROVIDER);
  inputs.api_key = builtin_image_key();
  inputs.base_url = builtin->generation_url;
  inputs.model = text_image::record_model(family, builtin->model);
  inputs.size = selected_image_pixel_size(vars.get(ratio_var), vars.get(level_var));
  inputs.quality = vars.get(quality_var);
  inputs.format = format;
  inputs.gif_frame_count = vars.get(names::GIF_FRAME_COUNT_VAR);
  inputs.gif_frame_duration = vars.get(names::GIF_FRAME_DURATION_VAR);
  inputs.background = background;
  inputs.concurrency = limits.concurrency;
  run->settings = text_image::run_settings(inputs);
  // The folder belongs to the work a prompt's task key names.
  run->settings["output_dir"] = output;
  // A false result ends the start. It has to be asked before names are reserved and settings
  // saved, so that declining leaves neither behind. The question is put with No as its default
  // answer.
  if (!text_run::hold_unconfirmed(
          [&dialogs](std::string_view title, std::string_view text) {
            return dialogs.ask_yes_no_default_no(std::string(title), std::string(text));
          },
          [this](std::string_view line) { app->variables().set(status_var, std::string(line)); }, run->settings,
          prompts))
    return;
  // Created before the plan because plan_output_names fills it, and stored in the run so that the
  // reservation lasts as long as the tasks that write those files.
  run->names_lease = std::make_shared<OutputReservations::Lease>();
  run->names = text_run::plan_output_names(folder, prompts.size(), image_request_output_format(format, background),
                                           *run->names_lease);
  // Moved only after the list has been checked and counted. From here on run->prompts is the one
  // to read, as it is for the total below.
  run->prompts = std::move(prompts);

  // A run does not depend on its settings being saved: the worker uses run->settings, which is
  // already complete, so a failure here only warns.
  try {
    save_text_to_image_settings();
  } catch (...) {
    dialogs.warning("保存设置失败",
                    "本次仍会继续生成，但设置未能保存：" + public_display_text(std::current_exception()));
  }
  // A new event for this run. One still set by an earlier Stop would keep run_rounds from
  // beginning even its first round.
  run->stop = std::make_shared<platform::StopEvent>();
  active_stop_event = run->stop;
  // Start stays disabled until the worker's closing message, which keeps a second run from being
  // started by the button while this one is going.
  app->set_widget_state(start_btn, STATE_DISABLED);
  app->set_widget_state(stop_btn, STATE_NORMAL);
  const std::size_t total = run->prompts.size();
  tk.eval({progress, "configure", "-maximum", static_cast<long long>(total), "-value", 0});
  vars.set(status_var, text_image::ready_text(family, total));
  // Cards are named and placed by prompt index, which begins at 1 again, so those of the last run
  // go first. The labels are destroyed before the photos they show are dropped.
  for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", preview_frame})))
    tk.eval({"destroy", child});
  cards.clear();
  preview_refs.clear();

  // Everything the worker reaches it holds itself; the window only through
  // the mailbox and a weak link checked on the Tk thread.
  const std::weak_ptr<TextImageWindow> weak_self = weak_from_this();
  const ui::Mailbox::Sender sender = mailbox->sender();
  // A shared counter and not a plain member, since a worker may still be counting down after the
  // window's state is gone.
  auto live = live_runs;
  auto client_maker = make_client;
  // Posts a function to the Tk thread and gives it the window only if that still exists. The check
  // has to run there and not here on the worker, because the window is destroyed on the Tk thread
  // and could vanish between a check here and the call.
  auto on_tk = [sender, weak = weak_self](std::function<void(TextImageWindow&)> fn) {
    sender.post([weak, fn = std::move(fn)] {
      if (auto w = weak.lock(); w && !w->destroyed) fn(*w);
    });
  };
  // Raised before the thread exists, so there is no moment when a run is going but not counted. If
  // spawning throws, the handler at the end takes it back.
  ++*live;
  try {
    platform::spawn_daemon("文生图窗口", [run, live, client_maker, on_tk] {
      // Counts down in its destructor, so the early returns for a failed client or failed rounds
      // are covered as well as the normal end.
      struct Ended {
        std::shared_ptr<std::atomic<int>> live;
        ~Ended() { --*live; }
      } ended{live};
      // The closing message of a run: shows the final text and gives Start back. Each way out of
      // the worker below calls it once; a new exit without it would leave Start disabled.
      auto give_back = [on_tk](std::string status) {
        on_tk([status = std::move(status)](TextImageWindow& w) {
          w.app->variables().set(w.status_var, status);
          w.app->set_widget_state(w.start_btn, STATE_NORMAL);
          w.app->set_widget_state(w.stop_btn, STATE_DISABLED);
        });
      };
      std::shared_ptr<MultiProviderImageClient> client;
      try {
        // make_client, when set, takes the place of the built-in construction. The client is made
        // on the worker, so a failure arrives as a status text and not as an exception in the
        // Start button's command.
        client = client_maker ? client_maker(run->settings) : window_client(run->settings);
      } catch (...) {
        give_back(text_image::start_failure_text(public_display_text(std::current_exception())));
        return;
      }
      auto thumbnails = std::make_shared<Thumbnails>();
      // Runs on pool threads, several at once with one shared client. It holds shared pointers by
      // value because run_rounds may leave with an exception while tasks are still running, and
      // these must not lose what they use.
      auto task = [run, client, thumbnails](std::size_t index, const std::string& prompt) {
        fs::path saved = window_run_one(*client, *run, index, prompt);
        Thumbnails::Entry entry;
        // By now the image is on disk, so a thumbnail that cannot be made is only noted. Letting
        // the exception out would report a saved prompt as failed.
        try {
          entry.picture = imaging::image_thumbnail(saved, text_image::THUMBNAIL_BOX, text_image::THUMBNAIL_BOX);
        } catch (...) {
          entry.failure = public_display_text(std::current_exception());
        }
        // Stored before the return, since run_rounds calls the saved report after the task's
        // result is queued and the report then looks for this entry.
        thumbnails->put(index, std::move(entry));
        return saved;
      };
      text_image::RoundReports reports;
      // The text is made on the worker and only the finished string crosses over. The same goes
      // for the failure report below, so the exception itself is not handed to the Tk thread.
      reports.round_started = [on_tk](int round, std::size_t pending) {
        on_tk([text = text_image::round_text(round, pending)](TextImageWindow& w) {
          w.app->variables().set(w.status_var, text);
        });
      };
      reports.saved = [on_tk, thumbnails](std::size_t index, const fs::path& path, long long done) {
        // Taken here on the worker, so the map is emptied even when the window has gone and the
        // posted function does nothing. The shared pointer lets the function be copied without
        // copying the pixels.
        auto entry = std::make_shared<Thumbnails::Entry>(thumbnails->take(index));
        on_tk([index, path, entry](TextImageWindow& w) {
          if (entry->picture) {
            w.add_preview(index, path, *entry->picture);
          } else {
            w.app->variables().set(w.status_var, text_image::preview_failure_text(entry->failure));
          }
        });
        // The bar counts saved prompts only: with 10 prompts of which 2 fail, it ends at 8 of 10.
        // It is posted apart from the preview, so it moves on whether or not there was a picture
        // to show.
        on_tk([done](TextImageWindow& w) { w.app->tk().eval({w.progress, "configure", "-value", done}); });
      };
      reports.failed = [on_tk](int round, std::size_t index, const std::exception_ptr& failure) {
        on_tk([text = text_image::failure_text(round, index, error_summary(failure))](TextImageWindow& w) {
          w.app->variables().set(w.status_var, text);
        });
      };
      text_image::RoundsOutcome outcome;
      try {
        text_image::RoundsOptions options;
        // Falls back to 1 if the settings hold no concurrency; run_rounds also raises anything
        // below 1 to 1.
        options.concurrency = static_cast<int>(run->settings.value("concurrency", 1LL));
        // Blocks this worker until nothing is in flight, which after a Stop includes requests
        // already sent. The reports are called on this same thread while it waits.
        outcome = text_image::run_rounds(run->prompts, run->stop, task, reports, options);
      } catch (...) {
        give_back(text_image::start_failure_text(public_display_text(std::current_exception())));
        return;
      }
      give_back(text_image::end_text(outcome.stopped, outcome.done, outcome.failed, outcome.remaining));
    });
  } catch (...) {
    // The thread did not start, so no Ended object will count this run down.
    --*live;
    throw;
  }
}

// Only asks for the stop. Requests in flight still finish and are reported, and Start comes back
// with the worker's closing message, not here.
void TextImageWindow::request_stop() {
  // Empty until the first run has been started.
  if (active_stop_event) active_stop_event->set();
  app->variables().set(status_var, text_image::STOPPING_STATUS);
  app->set_widget_state(stop_btn, STATE_DISABLED);
}

// Stops the run first and then saves, so no further prompt is submitted while a dialog waits. If
// saving fails and the user chooses to stay, the window remains open but its run has still been
// told to stop.
void TextImageWindow::close_window() {
  if (active_stop_event) active_stop_event->set();
  try {
    save_text_to_image_settings();
  } catch (...) {
    ui::Dialogs& dialogs = app->dialogs();
    dialogs.error("保存失败", "文生图设置未能保存：" + public_display_text(std::current_exception()));
    // A folder that stays unwritable must not keep the window open for good.
    if (!dialogs.ask_yes_no("保存失败", "仍要关闭窗口（本次设置不保存）吗？")) return;
  }
  // The state is not cleaned up here: destroying the toplevel fires its Destroy binding, which
  // calls on_destroyed. A window destroyed in some other way thus takes the same path.
  app->tk().eval({"destroy", win});
}

// Moves one unit per wheel event whatever the size of the delta.
void TextImageWindow::scroll_preview(bool up) {
  app->tk().eval({canvas, "yview", "scroll", up ? -1 : 1, "units"});
}

// Cancelling the dialog leaves the present folder in place.
void TextImageWindow::choose_output_folder() {
  if (auto chosen = app->dialogs().choose_folder("选择文生图输出文件夹"))
    app->variables().set(output_dir_var, chosen->string());
}

// Adds the card of one saved prompt; Tk thread only, reached through a posted function. Prompts
// finish in any order, so name and position both come from the index and not from the order of
// arrival. An error only changes the status, as the image file is already saved.
void TextImageWindow::add_preview(std::size_t index, const fs::path& path, const imaging::RgbaPicture& picture) {
  ui::Tk& tk = app->tk();
  try {
    // Made before any widget, so a picture Tk refuses leaves no empty card behind.
    ui::Photo photo = ui::Photo::from_rgba(tk, picture.width, picture.height, picture.rgba);
    const std::string card = fmt::format("{}.card{}", preview_frame, index);
    // Tk refuses to create a widget under a path already in use, so an earlier card with this
    // index has to go first.
    if (tk.eval({"winfo", "exists", card}) == "1") tk.eval({"destroy", card});
    tk.eval({"ttk::frame", card, "-padding", 6, "-relief", "ridge"});
    const text_image::Cell cell = text_image::preview_cell(index);
    tk.eval({"grid", card, "-row", cell.row, "-column", cell.column, "-padx", 6, "-pady", 6, "-sticky", "n"});
    const std::string thumb = card + ".thumb";
    tk.eval({"ttk::label", thumb, "-image", photo.name()});
    tk.eval({"pack", thumb});
    const std::string name = card + ".name";
    tk.eval({"ttk::label", name, "-text", path.filename().string(), "-width", 25, "-anchor", "center"});
    tk.eval({"pack", name, "-pady", pad(4, 0)});
    // Tk sends wheel events to the widget under the pointer, so without bindings of its own a card
    // would stop the scrolling. They are copied from the canvas, where open has already set them.
    const std::string scroll = tk.eval({"bind", canvas, "<Button-4>"});
    for (const std::string& w : {card, thumb, name}) {
      tk.eval({"bind", w, "<MouseWheel>", tk.eval({"bind", canvas, "<MouseWheel>"})});
      tk.eval({"bind", w, "<Button-4>", scroll});
      tk.eval({"bind", w, "<Button-5>", tk.eval({"bind", canvas, "<Button-5>"})});
    }
    // The label only names the photo, so the object must live as long as the card. Left as a local
    // it would end with this function.
    preview_refs.push_back(std::move(photo));
    cards[index] = card;
  } catch (const std::exception& e) {
    app->variables().set(status_var, text_image::preview_failure_text(public_display_text(e.what())));
  }
}

// The one clean-up of the window, called on the Tk thread from the toplevel's Destroy binding. It
// cuts the ways back into the window at once and leaves commands and variables for idle time, when
// no script of the window is still using them.
void TextImageWindow::on_destroyed() {
  if (destroyed) return;
  // Set before anything else: posted functions, commands and the trace check it, so from here on
  // they leave the window alone.
  destroyed = true;
  // A run still going stops submitting; its requests in flight finish.
  if (active_stop_event) active_stop_event->set();
  if (mailbox) mailbox->close();
  // Removed before the unset below, so that the trace does not outlast the variable it watches.
  for (unsigned long id : traces) app->variables().untrace(id);
  traces.clear();
  preview_refs.clear();
  // Not now: one of them may be running (the close button's); the last one
  // holds this state.
  ui::Tk& tk = app->tk();
  // Renaming a Tcl command to the empty name deletes it.
  for (const std::string& command : commands)
    tk.eval({"after", "idle", ui::Obj::list({"rename", command, ""})});
  commands.clear();
  // The window's variables go with it; its widgets are gone by idle time.
  auto& vars = app->variables();
  // api_key_var is not in this list because it holds the key itself and not the name of a
  // variable. A new window variable has to be added here, or it stays in the interpreter after the
  // window has closed.
  for (const std::string* var : {&provider_var, &model_var, &base_url_var, &output_dir_var, &prompt_count_var,
                                 &ratio_var, &level_var, &pixel_var, &quality_var, &format_var, &background_var,
                                 &concurrency_var, &detected_var, &status_var})
    tk.eval({"after", "idle", ui::Obj::list({"unset", "-nocomplain", vars.tcl_name(*var)})});
}

// ---- opening -----------------------------------------------------------------

std::shared_ptr<TextImageWindow> TextImageWindow::open(ProductImageApp& app) {
  // Builds the whole window on the Tk thread: toplevel, variables from the record, controls,
  // bindings, and last the command that owns the state. Variables are filled before the controls
  // tied to them are made. Until that last command exists, only the local pointer keeps the state
  // alive.
  ui::Tk& tk = app.tk();
  auto& vars = app.variables();
  auto w = std::make_shared<TextImageWindow>();
  w->app = &app;
  const std::weak_ptr<TextImageWindow> weak = w;

  const ojson& settings = app.window_settings().settings();
  const auto stored_it = settings.is_object() ? settings.find(std::string(text_image::RECORD_KEY)) : settings.end();
  // Settings that are not an object and a missing record both give an empty object, so read_record
  // gets an object in these cases. This is a copy, independent of later changes to the settings.
  const ojson stored = settings.is_object() && stored_it != settings.end() ? *stored_it : ojson::object();

  w->win = widgets::child_path(".", "text2image");
  tk.eval({"toplevel", w->win, "-background", UI_BG});
  const ColourPalette palette =
      app.child_windows().prepare(w->win, text_image::WINDOW_TITLE, "1280x860", 1080, 720, /*transient=*/false);
  tk.eval({"grid", "columnconfigure", w->win, 0, "-weight", 1});
  // The rows are prompts 0, settings 1, actions 2 and previews 3. Only the last has a weight, so
  // extra height goes to the previews.
  tk.eval({"grid", "rowconfigure", w->win, 3, "-weight", 1});
  // Forwards through the main window's sender but is a mailbox of its own, so on_destroyed can
  // close it without closing the main window's.
  w->mailbox = std::make_unique<ui::Mailbox>(
      [main = app.worker_sender()](std::function<void()> fn) { main.post(std::move(fn)); });

  // The prompt and preview boxes: a titled frame in a row of the window whose
  // first cell takes its extra space.
  auto box_row = [&](const std::string& path, std::string_view title, int row, const ui::Obj& pady) {
    tk.eval({"ttk::labelframe", path, "-text", title});
    tk.eval({"grid", path, "-row", row, "-column", 0, "-sticky", "nsew", "-padx", pad(14, 14), "-pady", pady});
    tk.eval({"grid", "columnconfigure", path, 0, "-weight", 1});
    tk.eval({"grid", "rowconfigure", path, 0, "-weight", 1});
  };

  // Prompt area.
  w->prompt_box = w->win + ".prompts";
  box_row(w->prompt_box, "提示词列表 · 每个非空行作为一条提示词", 0, pad(14, 7));
  w->prompt_text = w->prompt_box + ".text";
  tk.eval({"text", w->prompt_text, "-height", 11, "-wrap", "word", "-undo", 1, "-relief", "flat", "-borderwidth", 0,
           "-padx", 10, "-pady", 8, "-background", palette.field, "-foreground", palette.text, "-selectbackground",
           palette.select, "-selectforeground", "#ffffff", "-insertbackground",
           insert_cursor_colour(app.chrome().ui_theme())});
  tk.eval({"grid", w->prompt_text, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(8, 0), "-pady",
           pad(8, 8)});
  widgets::AutoScrollbar prompt_scroll(
      tk, w->prompt_box, {"-orient", "vertical", "-command", ui::Obj::list({w->prompt_text, "yview"})});
  tk.eval({"grid", prompt_scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns", "-padx", pad(0, 8), "-pady",
           pad(8, 8)});
  // The link runs both ways: the scrollbar moves the text through yview, and the text reports its
  // position back here. The preview canvas is joined to its scrollbar in the same way.
  tk.eval({w->prompt_text, "configure", "-yscrollcommand", prompt_scroll.set_command()});

  // Settings frames.
  w->settings_frame = w->win + ".settings";
  tk.eval({"ttk::frame", w->settings_frame});
  tk.eval({"grid", w->settings_frame, "-row", 1, "-column", 0, "-sticky", "ew", "-padx", pad(14, 14), "-pady",
           pad(7, 7)});
  tk.eval({"grid", "columnconfigure", w->settings_frame, 0, "-weight", 3});
  tk.eval({"grid", "columnconfigure", w->settings_frame, 1, "-weight", 2});
  w->connection_frame = w->settings_frame + ".output";
  tk.eval({"ttk::labelframe", w->connection_frame, "-text", "输出目录"});
  tk.eval({"grid", w->connection_frame, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(0, 7)});
  w->generation_frame = w->settings_frame + ".params";
  tk.eval({"ttk::labelframe", w->generation_frame, "-text", "生成参数"});
  tk.eval({"grid", w->generation_frame, "-row", 0, "-column", 1, "-sticky", "nsew", "-padx", pad(7, 0)});
  for (const std::string& f : {w->connection_frame, w->generation_frame}) {
    tk.eval({"grid", "columnconfigure", f, 1, "-weight", 1});
    tk.eval({"grid", "columnconfigure", f, 3, "-weight", 1});
  }

  // Variables, from the record, in the main window's store under the
  // window's own names.
  const std::string prefix = w->win.substr(1) + ".";
  auto name = [&prefix](std::string_view n) { return prefix + std::string(n); };
  w->provider_var = name("provider_var");
  w->model_var = name("model_var");
  w->base_url_var = name("base_url_var");
  w->output_dir_var = name("output_dir_var");
  w->prompt_count_var = name("prompt_count_var");
  w->ratio_var = name("ratio_var");
  w->level_var = name("level_var");
  w->pixel_var = name("pixel_var");
  w->quality_var = name("quality_var");
  w->format_var = name("format_var");
  w->background_var = name("background_var");
  w->concurrency_var = name("concurrency_var");
  w->detected_var = name("detected_var");
  w->status_var = name("status_var");
  const std::shared_ptr<const BuiltinServiceValues> builtin = builtin_service();
  const text_image::Connection connection{std::string(BUILTIN_PROVIDER), builtin_image_key(), builtin->generation_url,
                                          builtin->model};
  vars.set(w->provider_var, connection.provider);
  // The key stays in this member and gets no Tcl variable, unlike its neighbours, whose members
  // hold variable names.
  w->api_key_var = connection.api_key;
  vars.set(w->model_var, connection.model);
  vars.set(w->base_url_var, connection.base_url);
  text_image::MainValues main;
  main.output_dir = vars.get(names::OUTPUT_DIR_VAR);
  main.ratio = vars.get(names::IMAGE_RATIO_VAR);
  main.level = vars.get(names::IMAGE_SIZE_LEVEL_VAR);
  main.quality = vars.get(names::QUALITY_VAR);
  main.format = vars.get(names::FORMAT_VAR);
  main.background = vars.get(names::IMAGE_BACKGROUND_VAR);
  main.concurrency = vars.get(names::CONCURRENCY_VAR);
  text_image::OpenedRecord opened = text_image::read_record(stored, main, app.window_settings().filed_base_urls(), app.window_settings().filed_provider_keys(),
                                                            *provider_defaults(), connection);
  vars.set(w->output_dir_var, opened.output_dir);
  vars.set(w->prompt_count_var, std::to_string(opened.prompt_count));
  vars.set(w->ratio_var, opened.ratio);
  vars.set(w->level_var, opened.level);
  vars.set(w->pixel_var, selected_image_pixel_size(opened.ratio, opened.level));
  vars.set(w->quality_var, opened.quality);
  vars.set(w->format_var, opened.format);
  vars.set(w->background_var, opened.background);
  vars.set(w->concurrency_var, std::to_string(opened.concurrency));
  // A first value for the label; the real count follows once the prompt text is in place.
  vars.set(w->detected_var, text_image::detected_text(0));
  vars.set(w->status_var, text_image::IDLE_STATUS);
  w->popup_maps = std::move(opened.maps);
  w->current_popup_provider = connection.provider;
  if (!opened.prompts.empty()) tk.eval({w->prompt_text, "insert", "1.0", opened.prompts});

  // Output folder row.
  const std::string& cf = w->connection_frame;
  tk.eval({"ttk::label", cf + ".caption", "-text", "输出文件夹"});
  tk.eval({"grid", cf + ".caption", "-row", 0, "-column", 0, "-sticky", "w", "-padx", pad(10, 6), "-pady",
           pad(16, 16)});
  w->output_entry = cf + ".entry";
  tk.eval({"ttk::entry", w->output_entry, "-textvariable", vars.tcl_name(w->output_dir_var)});
  tk.eval({"grid", w->output_entry, "-row", 0, "-column", 1, "-columnspan", 2, "-sticky", "ew", "-padx", pad(6, 6),
           "-pady", pad(16, 16)});
  w->browse_btn = cf + ".browse";
  tk.eval({"ttk::button", w->browse_btn, "-text", "浏览…"});
  tk.eval({w->browse_btn, "configure", "-command",
           window_command(w, "t2i_browse", [](TextImageWindow& s, const auto&) {
             s.choose_output_folder();
           })});
  tk.eval({"grid", w->browse_btn, "-row", 0, "-column", 3, "-sticky", "e", "-padx", pad(6, 10), "-pady", pad(16, 16)});

  // Parameter rows.
  const std::string& gf = w->generation_frame;
  auto caption = [&](const std::string& path, std::string_view text, int row, int column, const ui::Obj& pady) {
    tk.eval({"ttk::label", path, "-text", text});
    tk.eval({"grid", path, "-row", row, "-column", column, "-sticky", "w", "-padx", column == 0 ? pad(10, 6) : pad(12, 6),
             "-pady", pady});
  };
  auto control = [&](const std::string& path, int row, int column, const ui::Obj& pady) {
    tk.eval({"grid", path, "-row", row, "-column", column, "-sticky", "ew", "-padx", column == 1 ? pad(6, 6) : pad(6, 10),
             "-pady", pady});
  };
  caption(gf + ".count_caption", "提示词数量", 0, 0, pad(10, 6));
  w->count_spin = gf + ".count";
  tk.eval({"ttk::spinbox", w->count_spin, "-from", 1, "-to", 10000, "-width", 9, "-textvariable",
           vars.tcl_name(w->prompt_count_var)});
  control(w->count_spin, 0, 1, pad(10, 6));
  caption(gf + ".concurrency_caption", "并发任务数", 0, 2, pad(10, 6));
  w->concurrency_spin = gf + ".concurrency";
  tk.eval({"ttk::spinbox", w->concurrency_spin, "-from", 1, "-to", 20, "-width", 9, "-textvariable",
           vars.tcl_name(w->concurrency_var)});
  control(w->concurrency_spin, 0, 3, pad(10, 6));
  // The spin box takes a typed value as typed; -from/-to bind the arrows only.
  tk.eval({"set", vars.tcl_name(w->prompt_count_var), std::to_string(opened.prompt_count)});
  // As with the prompt count above, the recorded value is put back after the spin box has been
  // made.
  tk.eval({"set", vars.tcl_name(w->concurrency_var), std::to_string(opened.concurrency)});

  caption(gf + ".ratio_caption", "图片比例", 1, 0, pad(6, 6));
  w->ratio_box = gf + ".ratio";
  std::vector<std::string_view> ratios;
  for (const auto& preset : IMAGE_RATIO_PRESETS) ratios.push_back(preset.name);
  tk.eval({"ttk::combobox", w->ratio_box, "-state", "readonly", "-width", 14, "-values", layout::values(ratios),
           "-textvariable", vars.tcl_name(w->ratio_var)});
  control(w->ratio_box, 1, 1, pad(6, 6));
  caption(gf + ".level_caption", "分辨率", 1, 2, pad(6, 6));
  w->level_box = gf + ".level";
  tk.eval({"ttk::combobox", w->level_box, "-state", "readonly", "-width", 7, "-values",
           layout::values(IMAGE_SIZE_LEVELS), "-textvariable", vars.tcl_name(w->level_var)});
  control(w->level_box, 1, 3, pad(6, 6));

  caption(gf + ".quality_caption", "质量", 2, 0, pad(6, 10));
  w->quality_box = gf + ".quality";
  tk.eval({"ttk::combobox", w->quality_box, "-state", "readonly", "-width", 9, "-values",
           layout::values(IMAGE_QUALITY_OPTIONS), "-textvariable", vars.tcl_name(w->quality_var)});
  control(w->quality_box, 2, 1, pad(6, 10));
  caption(gf + ".format_caption", "输出格式", 2, 2, pad(6, 10));
  w->popup_format_box = gf + ".format";
  tk.eval({"ttk::combobox", w->popup_format_box, "-state", "readonly", "-width", 9, "-values",
           layout::values(IMAGE_FORMAT_OPTIONS), "-textvariable", vars.tcl_name(w->format_var)});
  control(w->popup_format_box, 2, 3, pad(6, 10));

  // Rows 0 to 2 hold the parameters and row 3 the size line, so the GIF controls begin at row 4: k
  // = 0 goes to row 4, k = 1 to row 5. A further parameter row would have to move both.
  w->gif_controls = app.build_gif_parameter_controls(gf, w->format_var, w->popup_format_box);
  for (std::size_t k = 0; k < w->gif_controls.size(); ++k) {
    const int row = 4 + static_cast<int>(k);
    tk.eval({"grid", w->gif_controls[k].label, "-row", row, "-column", 0, "-columnspan", 2, "-sticky", "w", "-padx",
             pad(10, 10), "-pady", pad(4, 4)});
    tk.eval({"grid", w->gif_controls[k].spin, "-row", row, "-column", 2, "-columnspan", 2, "-sticky", "ew", "-padx",
             pad(10, 10), "-pady", pad(4, 4)});
  }

  w->size_status = gf + ".status";
  tk.eval({"ttk::frame", w->size_status});
  tk.eval({"grid", w->size_status, "-row", 3, "-column", 0, "-columnspan", 4, "-sticky", "ew", "-padx", pad(10, 10),
           "-pady", pad(0, 9)});
  const std::string& ss = w->size_status;
  tk.eval({"ttk::label", ss + ".pixel", "-textvariable", vars.tcl_name(w->pixel_var), "-foreground", "#5f6875"});
  tk.eval({"ttk::label", ss + ".dot", "-text", "  ·  ", "-foreground", "#9aa1aa"});
  tk.eval({"ttk::label", ss + ".detected", "-textvariable", vars.tcl_name(w->detected_var), "-foreground", "#0875d1"});
  tk.eval({"ttk::label", ss + ".background_caption", "-text", "背景模式"});
  w->popup_background_box = ss + ".background";
  tk.eval({"ttk::combobox", w->popup_background_box, "-state", "readonly", "-width", 10, "-values",
           layout::values(IMAGE_BACKGROUND_OPTIONS), "-textvariable", vars.tcl_name(w->background_var)});
  for (const char* part : {".pixel", ".dot", ".detected"}) tk.eval({"pack", ss + part, "-side", "left"});
  tk.eval({"pack", ss + ".background_caption", "-side", "left", "-padx", pad(14, 5)});
  tk.eval({"pack", w->popup_background_box, "-side", "left"});

  // The leading + adds this script to the box's bindings. The box was handed to
  // build_gif_parameter_controls just before, and a plain bind would replace anything bound there.
  tk.eval({"bind", w->popup_format_box, "<<ComboboxSelected>>",
           "+" + layout::script(window_command(w, "t2i_format", [](TextImageWindow& s, const auto&) {
             s.app->configure_gif_output(s.format_var, s.background_var);
           }))});
  // The id is kept so that on_destroyed can remove the trace. The weak pointer keeps the variable
  // store from holding the window's state.
  w->traces.push_back(vars.trace(w->background_var, [weak](const std::string&) {
    if (auto s = weak.lock(); s && !s->destroyed) s->update_popup_background();
  }));
  // The background was set from the record before the trace existed, so the format box has to be
  // brought into line once by hand.
  w->update_popup_background();

  // Action row.
  w->action_frame = w->win + ".actions";
  tk.eval({"ttk::frame", w->action_frame});
  tk.eval({"grid", w->action_frame, "-row", 2, "-column", 0, "-sticky", "ew", "-padx", pad(14, 14), "-pady",
           pad(3, 7)});
  w->progress = w->action_frame + ".progress";
  tk.eval({"ttk::progressbar", w->progress, "-mode", "determinate"});
  tk.eval({"pack", w->progress, "-side", "left", "-fill", "x", "-expand", 1, "-padx", pad(0, 8)});
  w->status_label = w->action_frame + ".status";
  tk.eval({"ttk::label", w->status_label, "-textvariable", vars.tcl_name(w->status_var), "-width", 34});
  tk.eval({"pack", w->status_label, "-side", "left", "-padx", pad(6, 6)});

  // Preview area.
  w->preview_box = w->win + ".preview";
  box_row(w->preview_box, "预览图", 3, pad(0, 14));
  w->canvas = w->preview_box + ".canvas";
  tk.eval({"canvas", w->canvas, "-highlightthickness", 0});
  tk.eval({"grid", w->canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar preview_scroll(tk, w->preview_box,
                                        {"-orient", "vertical", "-command", ui::Obj::list({w->canvas, "yview"})});
  tk.eval({"grid", preview_scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({w->canvas, "configure", "-yscrollcommand", preview_scroll.set_command()});
  w->preview_frame = w->canvas + ".cards";
  tk.eval({"ttk::frame", w->preview_frame});
  // The id of the canvas item that carries the card frame, needed later to change its width.
  w->canvas_window = tk.eval({w->canvas, "create", "window", 0, 0, "-window", w->preview_frame, "-anchor", "nw"});
  tk.eval({"bind", w->preview_frame, "<Configure>",
           "+" + layout::script(window_command(w, "t2i_region", [](TextImageWindow& s, const auto&) {
             ui::Tk& t = s.app->tk();
             // Each change in the frame's size, such as a new row of cards, sets the scrollable
             // area again; without this the canvas could not scroll to the added cards.
             t.eval({s.canvas, "configure", "-scrollregion", t.eval({s.canvas, "bbox", "all"})});
           }))});
  tk.eval({"bind", w->canvas, "<Configure>",
           "+" + layout::script(window_command(w, "t2i_width",
                                               [](TextImageWindow& s, const std::vector<std::string>& args) {
                                                 // A canvas does not stretch the window items inside
                                                 // it, so the frame is given the canvas's new width
                                                 // by hand. Its height is left to the cards.
                                                 if (!args.empty())
                                                   s.app->tk().eval({s.canvas, "itemconfigure", s.canvas_window,
                                                                     "-width", args[0]});
                                               }),
                                {"%w"})});
  const std::string wheel = window_command(w, "t2i_wheel", [](TextImageWindow& s, const auto& args) {
    const std::optional<long long> delta = args.empty() ? std::nullopt : text::parse_int(args[0]);
    s.scroll_preview(delta && *delta > 0);
  });
  // The wheel is bound to the empty areas here. Cards do not exist yet and copy the canvas's
  // bindings when they are added.
  for (const std::string& target : {w->canvas, w->preview_frame, w->preview_box}) bind_wheel(tk, target, wheel);

  // Prompt count and pixel size follow their controls.
  tk.eval({"bind", w->prompt_text, "<KeyRelease>",
           "+" + layout::script(window_command(w, "t2i_detected", [](TextImageWindow& s, const auto&) {
             s.update_detected(true);
           }))});
  // Text inserted by code raises no KeyRelease, so the recorded prompts are counted here. False
  // keeps the recorded prompt count.
  w->update_detected(false);
  const std::string size_command = window_command(w, "t2i_size", [](TextImageWindow& s, const auto&) {
    s.update_size();
  });
  for (const std::string& box : {w->ratio_box, w->level_box})
    tk.eval({"bind", box, "<<ComboboxSelected>>", "+" + layout::script(size_command)});

  // Start and stop.
  w->stop_btn = w->action_frame + ".stop";
  tk.eval({"ttk::button", w->stop_btn, "-text", "停止", "-state", "disabled"});
  tk.eval({w->stop_btn, "configure", "-command",
           window_command(w, "t2i_stop", [](TextImageWindow& s, const auto&) { s.request_stop(); })});
  // Packed to the right before Start, so Stop takes the outer edge and Start stands to its left.
  tk.eval({"pack", w->stop_btn, "-side", "right", "-padx", pad(6, 0)});
  w->start_btn = w->action_frame + ".start";
  tk.eval({"ttk::button", w->start_btn, "-text", "开始生成"});
  tk.eval({"pack", w->start_btn, "-side", "right"});
  tk.eval({w->start_btn, "configure", "-command",
           window_command(w, "t2i_start", [](TextImageWindow& s, const auto&) { s.start_generation(); })});

  // Replaces Tk's own answer to the close button, which would destroy the window at once, without
  // saving the settings or asking when that fails.
  tk.eval({"wm", "protocol", w->win, "WM_DELETE_WINDOW",
           window_command(w, "t2i_close", [](TextImageWindow& s, const auto&) { s.close_window(); })});
  // The window's state lives as long as its toplevel: this command holds it.
  const std::string destroyed = tk.unique_name("t2i_destroyed");
  tk.create_command(
      destroyed,
      [w, top = w->win](const std::vector<std::string>& args) {
        // Children of a toplevel also trigger its Destroy binding, so the path passed as %W is
        // compared and only the toplevel's own end counts.
        if (!args.empty() && args[0] == top) w->on_destroyed();
        return std::string();
      },
      ui::OnError::report);
  // Pushed last and so deleted last. Deleting the command frees its function and with it the
  // shared pointer that kept the state alive.
  w->commands.push_back(destroyed);
  tk.eval({"bind", w->win, "<Destroy>", "+" + layout::script(destroyed, {"%W"})});
  return w;
}

}  // namespace kestrune
