#include "entry/launch.h"

#include "core/error.h"
#include "core/text.h"
#include "entry/crash_log.h"
#include "entry/leftover_sweep.h"
#include "entry/public_dialogs.h"
#include "entry/runtime_paths.h"
#include "entry/ui_watchdog.h"
#include "imaging/image_bytes.h"
#include "mainwindow/product_image_app.h"
#include "platform/keystore.h"
#include "platform/owned_temporaries.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "platform/stop_signals.h"
#include "platform/threads.h"
#include "records/client_messages.h"
#include "records/journal_files.h"
#include "service/control_settings.h"
#include "service/credentials.h"
#include "ui/input_contexts.h"
#include "ui/native_window.h"
#include "ui/tk.h"

namespace kestrune::entry {

namespace fs = std::filesystem;

namespace {

// Every box the entry shows before the main window ends the start: its text
// is said on standard error and kept in the fault log as well, so that a start
// that ends is never silent, box or no box.
MessageBoxFn ending_message(fs::path runtime) {
  return [runtime = std::move(runtime)](const std::string& title, const std::string& message, ui::Icon icon) {
    report_ending(runtime, message);
    ui::show_pre_window_message(title, message, icon);
  };
}

// The picture library (libvips and the libraries behind it) is opened on a
// worker soon after the main window first shows: the start does not wait for
// it, and the first picture the seller opens finds it ready instead of opening
// it on the Tk thread.
void open_image_library_once_shown(ui::Tk& tk) {
  const std::string command = tk.unique_name("window_shown");
  auto opened = std::make_shared<bool>(false);
  tk.create_command(command, [&tk, opened](const std::vector<std::string>& args) {
    if (*opened || args.empty() || args.front() != ".") return std::string();
    *opened = true;
    tk.after(imaging::IMAGE_LIBRARY_AFTER_SHOWN, [] {
      // A library that cannot be opened is reported by the picture work that needs it.
      platform::spawn_daemon("image-library", [] { imaging::ensure_image_library(); });
    });
    return std::string();
  });
  tk.eval({"bind", ".", "<Map>", "+" + command + " %W"});
}

}  // namespace

StartupSteps default_startup_steps(const std::vector<std::string>& args) {
  StartupSteps s;
  s.runtime_dir = platform::runtime_dir();
  s.executable = platform::executable_path();
  s.args = args;
  s.configure_runtime_paths = configure_runtime_paths;
  s.display_reachable = ui::display_reachable;
  s.prepare_display = [] {
    ui::use_compose_cache(platform::local_dir() / "KestruneAI" / "compose-cache");
    ui::open_input_method_once();
    ui::defer_input_method_until_mapped();
  };
  // There is no interpreter yet: the filter is put into every interpreter the
  // program creates from now on.
  s.install_message_box_filter = [] { ui::Tk::add_setup(install_message_box_filter); };
  s.show_message = ending_message(s.runtime_dir);
  s.acquire_single_instance = [show = s.show_message] { return acquire_single_instance(show); };
  s.load_secret_store_keys = [] { platform::load_keys_from_secret_store(); };
  s.enforce_minimum_client_version = service::enforce_minimum_client_version;
  s.server_enabled = [] { return service::server_enabled(); };
  s.install_runtime_credentials = service::install_runtime_credentials;
  fs::path runtime = s.runtime_dir;
  s.install_thread_exception_hook = [runtime] { install_thread_exception_hook(runtime); };
  s.open_native_fault_log = [runtime] { open_native_fault_log(runtime); };
  s.install_stop_signals = platform::install_stop_signals;
  s.notices = std::make_shared<StartupNotices>();
  s.make_main_window = [notices = s.notices] {
    ProductImageApp::Hooks hooks;
    hooks.window_created = [](ui::Tk& tk) {
      ui::defer_input_contexts_until_mapped(tk);
      start_ui_watchdog(tk);
      open_image_library_once_shown(tk);
    };
    auto app = std::make_shared<ProductImageApp>(hooks);
    notices->show_in(*app);
    return std::function<void()>([app] { app->mainloop(); });
  };
  s.spawn_daemon = platform::spawn_daemon;
  s.sync_desktop_shortcuts = [](const fs::path& exe) { service::sync_desktop_shortcuts(exe); };
  s.remove_leftovers = [runtime, notices = s.notices] {
    for (const std::string& line : remove_leftovers(leftover_folders(runtime)).notices) notices->add(line);
  };
  return s;
}

int run_main(const StartupSteps& s) {
  s.configure_runtime_paths(s.runtime_dir);
  if (s.prepare_display) s.prepare_display();
  s.install_message_box_filter();
  if (!s.acquire_single_instance()) return 0;
  // A start from the desktop's menu has none of the keys a shell exported.
  // Off the start's path: the store's session (a key exchange) costs tens of
  // milliseconds of processor time, and nothing reads a key before a run. After
  // the paths' variables are set, since the D-Bus library keeps a thread.
  if (s.load_secret_store_keys) s.spawn_daemon("secret-store", s.load_secret_store_keys);

  try {
    s.enforce_minimum_client_version();
  } catch (...) {
    s.show_message("KestruneAI · 必须更新",
                   public_message(std::current_exception(), {}, true) + "\n\n版本检查未通过，请检查网络后重试。",
                   ui::Icon::error);
    return 0;
  }

  if (s.server_enabled()) {
    std::exception_ptr failure;
    try {
      if (!s.install_runtime_credentials(true)) throw Error("服务器没有返回图片API凭证。");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      s.show_message("KestruneAI",
                     "安全凭证获取失败：\n" + public_message(failure, {}, true) + "\n\n请检查网络或联系管理员。",
                     ui::Icon::error);
      return 0;
    }
  }

  // The refusals above say why on standard error also without a display;
  // from here on a window is needed, and its absence is no fault to log.
  if (s.display_reachable && !s.display_reachable()) {
    report_ending(s.runtime_dir, NO_DISPLAY_MESSAGE);
    return 1;
  }

  s.install_thread_exception_hook();
  try {
    s.open_native_fault_log();
  } catch (...) {
    // Without a fault log the program still starts.
  }

  // Off the Tk thread: the folders swept may be large.
  if (s.remove_leftovers) s.spawn_daemon("leftover-sweep", s.remove_leftovers);

  // From here on a stop signal is a close of the window; before, nothing has
  // been sent that it could lose.
  if (s.install_stop_signals) s.install_stop_signals();
  auto mainloop = s.make_main_window();

  bool updated = false;
  for (const auto& a : s.args) updated = updated || a == "--updated";
  if (!updated) {
    fs::path exe = s.executable;
    auto sync = s.sync_desktop_shortcuts;
    s.spawn_daemon("desktop-shortcut", [sync, exe] {
      try {
        sync(exe);
      } catch (...) {
        // The launcher is a convenience; its failure is not the user's problem.
      }
    });
  }

  mainloop();
  return 0;
}

CrashSteps default_crash_steps() {
  CrashSteps c;
  c.runtime_dir = platform::runtime_dir();
  c.check_startup_updates = service::check_startup_updates;
  c.show_message = ending_message(c.runtime_dir);
  return c;
}

int crash_path(std::exception_ptr failure, const CrashSteps& c) {
  try {
    std::string detail = format_exception_report(failure);
    fs::path log_path;
    try {
      log_path = write_crash_log(c.runtime_dir, "主程序异常", detail);
    } catch (...) {
      // No box without the log it would name, but the end is still said.
      report_ending(c.runtime_dir, "软件发生异常，日志无法保存。错误摘要：" +
                                       text::prefix(public_message(failure, {}, true), 500));
      return 1;
    }

    bool recovery_started = false;
    std::string recovery_error;
    try {
      auto result = c.check_startup_updates(false);
      recovery_started = result.full_update_started;
      recovery_error = text::strip(result.error);
    } catch (...) {
      recovery_error = failure_text(std::current_exception());
    }

    if (recovery_started) {
      c.show_message("KestruneAI自动修复",
                     "主程序启动失败，但检测到可修复的新版本。\n\n自动更新窗口已经打开，旧版本将退出并完成修复。",
                     ui::Icon::info);
      return 0;
    }

    std::string hint = recovery_error.empty() ? "\n\n服务器暂无更高版本可用于自动修复。"
                                              : "\n\n自动修复检查：" + public_message(recovery_error);
    // The summary is the failure's public wording: the raw report line may
    // carry addresses or keys.
    std::string summary = text::prefix(public_message(failure, {}, true), 500);
    c.show_message("KestruneAI",
                   "软件发生异常，已保存日志：\n" + log_path.string() + "\n\n错误摘要：" + summary + hint +
                       "\n\n请把日志发给作者。",
                   ui::Icon::error);
  } catch (...) {
  }
  return 1;
}

int process_entry(int argc, char** argv) {
  platform::ThreadRegistration main_thread("MainThread");
  // The keys are read once, before any other thread exists.
  platform::KeyStore::instance().load_from_environment();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_to_end([&args] { return default_startup_steps(args); });
}

int run_to_end(const std::function<StartupSteps()>& make_steps) {
  try {
    install_early_fault_report(platform::runtime_dir());
  } catch (...) {
    // Without the runtime folder the crash path below says why.
  }
  int status = 0;
  try {
    status = run_main(make_steps());
  } catch (...) {
    status = crash_path(std::current_exception(), default_crash_steps());
  }
  // Worker threads are not waited for: a state file one of them is replacing
  // is finished within the grace or abandoned, never left as a temporary.
  platform::finish_temp_writes(STATE_WRITE_GRACE);
  // No journal is written any more: the files kept for reuse go with the
  // process, as every other temporary of a normal close does.
  journal_files::remove_spares();
  return status;
}

}  // namespace kestrune::entry
