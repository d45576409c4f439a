// The window keeps itself current while it runs: the visible start-up update
// check, the entrance catalogue check and the runtime configuration check, the
// application of a new runtime configuration to future requests, and the offer
// of a client update once no work is active.
//
// Each check is a starter and a finisher on the Tk thread around one named
// daemon worker. The worker calls only the update services (and, after them,
// the entrance catalogue reload and the key install, which may touch the disk
// or the network) and posts its outcome through the window's gate to the UI
// queue; it never calls Tcl.
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/image_tables.h"
#include "core/settings_values.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_queues.h"
#include "platform/process.h"
#include "service/credentials.h"
#include "service/runtime_config.h"

namespace kestrune {

namespace names = window_names;
using std::chrono::milliseconds;

// ---- services, gate and job registry ----------------------------------------

UpdateServices default_update_services() {
  UpdateServices s;
  s.server_enabled = [] { return service::server_enabled(); };
  s.check_updates_in_app = [](const service::UpdateProgress& progress) {
    return service::check_updates_in_app(progress);
  };
  s.check_entry_updates = [] { return service::check_entry_updates(); };
  s.check_runtime_and_version = [] { return service::check_runtime_and_version(); };
  s.refresh_runtime_config = [] { return service::refresh_runtime_config(); };
  s.install_runtime_credentials = [](bool force) { return service::install_runtime_credentials(force); };
  s.active_runtime_config = [] { return service::active_runtime_config(); };
  s.launch_client_update = service::launch_client_update;
  s.open_download_page = [] { platform::open_web_address(service::download_page_address()); };
  return s;
}

UpdateServices update_services_for(const service::ServiceClientContext& context) {
  UpdateServices s = default_update_services();
  s.server_enabled = [root = context.root] { return service::server_enabled(root); };
  s.check_updates_in_app = [context](const service::UpdateProgress& progress) {
    return service::check_updates_in_app_with(context, progress);
  };
  s.check_entry_updates = [context] { return service::check_entry_updates_with(context); };
  s.check_runtime_and_version = [context] { return service::check_runtime_and_version_with(context); };
  s.refresh_runtime_config = [context] { return service::refresh_runtime_config_with(context); };
  s.install_runtime_credentials = [context](bool force) {
    return service::install_runtime_credentials_with(context, force);
  };
  s.active_runtime_config = [root = context.root] { return service::active_runtime_config(root); };
  return s;
}

ActiveJobs::Token ActiveJobs::enter() {
  count_->fetch_add(1);
  return Token(nullptr, [count = count_](void*) { count->fetch_sub(1); });
}

namespace {

std::string failure_or(const std::exception_ptr& e, const char* fallback) {
  std::string text = failure_text(e);
  return text.empty() ? std::string(fallback) : text;
}

// The body of a check's worker: `call`, whose failure becomes the outcome's
// `error` (`fallback` when it has no text of its own), then what follows on
// the same thread: a newly installed entrance bundle is loaded into the
// catalogue (disk work, so not on the Tk thread), and when an application of
// the configuration follows, the provider keys are put into the key store
// here, where waiting on the service costs the window nothing. Last, `finish`
// is posted to the Tk thread.
using CheckCall = std::function<service::UpdateCheckResult(const UpdateServices&)>;
std::function<void()> check_worker(ui::Mailbox::Sender post, UpdateServices services,
                                   std::shared_ptr<catalog::EntryCatalog> catalog, CheckCall call,
                                   const char* fallback, bool apply_follows,
                                   std::function<void(const CheckOutcome&)> finish) {
  return [post = std::move(post), services = std::move(services), catalog = std::move(catalog),
          call = std::move(call), fallback, apply_follows, finish = std::move(finish)] {
    CheckOutcome outcome;
    try {
      outcome.result = call(services);
    } catch (...) {
      outcome.result = service::UpdateCheckResult{};
      outcome.result.error = failure_or(std::current_exception(), fallback);
    }
    const auto& r = outcome.result;
    if (r.entry_updated && catalog) catalog->reload_entry_catalog_if_changed(true);
    if (r.runtime_updated || r.credentials_updated || apply_follows) {
      try {
        services.install_runtime_credentials(false);
      } catch (...) {
        outcome.key_install_error = failure_or(std::current_exception(), "API Key安装失败。");
      }
    }
    post([finish, outcome] { finish(outcome); });
  };
}

// The version of the client a manifest offers; "" when it names none.
std::string offered_version(const ojson& manifest) {
  const ojson* client = settings_value(manifest, "client");
  return client ? settings_stored_text(*client, "version") : std::string();
}

}  // namespace

// ---- visible start-up update check ------------------------------------------

void RunControl::start_visible_update_check() {
  if (visible_update_started_) return;
  visible_update_started_ = true;
  app_.show_update_progress(0.0, "正在检查软件更新……");
  auto post = app_.worker_sender();
  const service::UpdateProgress progress = [this, post](double value, const std::string& message) {
    post([this, value, message] { app_.show_update_progress(value, message); });
  };
  spawn_worker_(VISIBLE_UPDATE_THREAD,
                check_worker(
                    post, update_services_, app_.pages().entry_catalog(),
                    [progress](const UpdateServices& services) { return services.check_updates_in_app(progress); },
                    "更新检查失败。", runtime_apply_pending_,
                    [this](const CheckOutcome& outcome) { finish_visible_update_check(outcome); }));
}

void RunControl::finish_visible_update_check(const CheckOutcome& outcome) {
  const auto& r = outcome.result;
  visible_update_completed_ = true;
  const bool configuration = r.runtime_updated || r.credentials_updated || runtime_apply_pending_;
  if (configuration) {
    app_.show_update_progress(100.0, "运行配置小更新完成；新价格、模型、线路和API Key已生效");
    // At once, even while a task runs: this check runs only at start-up.
    apply_runtime_configuration(outcome.key_install_error);
  }
  if (r.client_update_available) {
    remember_client_update(r);
    app_.show_update_progress(100.0, "发现新版本");
  }
  auto offer_or_hide = [this, &r](milliseconds hide_after) {
    if (r.client_update_available) {
      check_timer_(milliseconds(200), [this] { maybe_prompt_pending_update(); });
    } else {
      check_timer_(hide_after, [this] { app_.hide_global_update_bar(); });
    }
  };
  if (r.entry_updated) {
    // A configuration that could not be applied keeps its code in the status
    // line rather than being announced as done.
    if (r.client_update_available || !configuration || runtime_apply_ok_)
      app_.show_update_progress(100.0, r.client_update_available ? "发现新版本"
                                  : r.runtime_updated       ? "入口与运行配置更新完成"
                                                            : "入口更新完成，重新进入相应板块即可加载新内容");
    // The worker has already loaded the new catalogue.
    offer_or_hide(milliseconds(6000));
    return;
  }
  if (configuration) {
    offer_or_hide(milliseconds(6000));
    return;
  }
  if (!r.error.empty()) {
    try {
      app_.log("后台更新检查暂时不可用，稍后启动软件时会自动重试。");
    } catch (...) {
    }
    check_timer_(milliseconds(300), [this] { app_.hide_global_update_bar(); });
    return;
  }
  offer_or_hide(milliseconds(1200));
}

// ---- entrance catalogue check -------------------------------------------------

void RunControl::start_entry_catalog_check() {
  if (!visible_update_completed_ || entry_catalog_check_running_) {
    check_timer_(milliseconds(30000), [this] { start_entry_catalog_check(); });
    return;
  }
  entry_catalog_check_running_ = true;
  try {
    // A failure of the call is told by this one text only.
    auto call = [](const UpdateServices& services) {
      try {
        return services.check_entry_updates();
      } catch (...) {
        service::UpdateCheckResult unavailable;
        unavailable.error = "入口更新暂时不可用";
        return unavailable;
      }
    };
    spawn_worker_(ENTRY_CATALOG_THREAD,
                  check_worker(app_.worker_sender(), update_services_, app_.pages().entry_catalog(), call, "入口更新暂时不可用",
                               false, [this](const CheckOutcome& outcome) { finish_entry_catalog_check(outcome); }));
  } catch (...) {
    // No thread, no finisher: the check must still come round again.
    entry_catalog_check_running_ = false;
    check_timer_(milliseconds(60000), [this] { start_entry_catalog_check(); });
    throw;
  }
}

void RunControl::finish_entry_catalog_check(const CheckOutcome& outcome) {
  entry_catalog_check_running_ = false;
  if (outcome.result.entry_updated) app_.log("入口已更新，返回上级目录后重新进入即可查看。");
  check_timer_(milliseconds(60000), [this] { start_entry_catalog_check(); });
}

// ---- runtime configuration check --------------------------------------------

void RunControl::start_hourly_config_check() {
  if (hourly_config_check_running_) {
    check_timer_(milliseconds(10000), [this] { start_hourly_config_check(); });
    return;
  }
  hourly_config_check_running_ = true;
  try {
    spawn_worker_(HOURLY_CONFIG_THREAD,
                  check_worker(
                      app_.worker_sender(), update_services_, app_.pages().entry_catalog(),
                      [](const UpdateServices& services) { return services.check_runtime_and_version(); },
                      "运行配置检查失败。", runtime_apply_pending_,
                      [this](const CheckOutcome& outcome) { finish_hourly_config_check(outcome); }));
  } catch (...) {
    hourly_config_check_running_ = false;
    check_timer_(milliseconds(60000), [this] { start_hourly_config_check(); });
    throw;
  }
}

void RunControl::finish_hourly_config_check(const CheckOutcome& outcome) {
  const auto& r = outcome.result;
  hourly_config_check_running_ = false;
  // A new entrance bundle was loaded into the catalogue by the worker.
  if (r.runtime_updated || r.credentials_updated || runtime_apply_pending_) {
    bool applied = true;
    if (has_active_task_for_update()) {
      runtime_apply_pending_ = true;
    } else {
      apply_runtime_configuration(outcome.key_install_error);
      applied = runtime_apply_ok_;
      runtime_apply_pending_ = false;
    }
    if (applied) {
      app_.show_update_progress(100.0, "运行配置已自动更新，新任务将使用最新配置");
    } else {
      // The status line keeps the failure's code: nothing new is in force.
      app_.show_global_update_bar();
    }
    if (!r.client_update_available) check_timer_(milliseconds(6000), [this] { app_.hide_global_update_bar(); });
  }
  if (r.client_update_available) {
    remember_client_update(r);
    app_.show_update_progress(100.0, "发现新版本");
    check_timer_(milliseconds(200), [this] { maybe_prompt_pending_update(); });
  }
  check_timer_(milliseconds(60000), [this] { start_hourly_config_check(); });
}

// ---- runtime configuration application --------------------------------------

void RunControl::apply_runtime_configuration(const std::string& key_install_error) {
  runtime_apply_ok_ = false;
  try {
    if (!key_install_error.empty()) throw Error(key_install_error);
    // Builds the new route values whole and swaps them in; a failure leaves
    // every one as it was, and the window's fields below untouched.
    apply_runtime_route_values(update_services_.active_runtime_config());
    const auto values = builtin_service();
    app_.window_settings().set_title_api_keys(values->title_openai_api_key, values->title_volcengine_api_key);
    app_.window_settings().set_provider_base_url(BUILTIN_PROVIDER, values->edit_url);
    // The address field shows the relay's address only while the relay is
    // the chosen provider: another provider's key must never be sent there.
    auto& vars = app_.variables();
    const std::string provider =
        vars.exists(names::PROVIDER_VAR) ? vars.get(names::PROVIDER_VAR) : app_.window_settings().key_provider();
    if (provider == BUILTIN_PROVIDER && vars.get(names::BASE_URL_VAR) != values->edit_url)
      vars.set(names::BASE_URL_VAR, values->edit_url);
    update_cost_note();
    // The title writer offers the models the new configuration brought.
    if (VisualWorkspace* ws = app_.pages().workspace()) ws->reload_title_models();
    runtime_apply_ok_ = true;
  } catch (...) {
    app_.variables().set(names::UPDATE_STATUS_VAR, "错误代码：E-CONFIG-APPLY");
  }
}

void RunControl::update_cost_note() {
  // No control offers the half-price mode: the mode goes back to real time
  // and the query button follows it.
  auto& vars = app_.variables();
  if (vars.get(names::GENERATION_MODE_VAR) != GENERATION_MODES.front())
    vars.set(names::GENERATION_MODE_VAR, GENERATION_MODES.front());
  app_.refresh_batch_query_button_state();
}

// ---- pending client update --------------------------------------------------

bool RunControl::has_active_task_for_update() {
  return worker_alive_.load() || app_.queues().background_waiting_count() > 0 || active_jobs_.any();
}

void RunControl::remember_client_update(const service::UpdateCheckResult& result) {
  const ojson& manifest = result.manifest;
  if (!manifest.is_object() || manifest.empty()) return;
  const std::string old_version =
      pending_client_update_ ? offered_version(pending_client_update_->value("manifest", ojson::object())) : "";
  // A newer version is offered even after an older one was declined.
  if (offered_version(manifest) != old_version) pending_update_prompted_ = false;
  ojson record = ojson::object();
  record["manifest"] = manifest;
  record["base_url"] = result.base_url;
  pending_client_update_ = std::move(record);
}

void RunControl::maybe_prompt_pending_update() {
  if (!pending_client_update_ || pending_client_update_->empty() || pending_update_prompted_) return;
  if (has_active_task_for_update()) return;
  // Set before the question: the drain keeps ticking while it is open.
  pending_update_prompted_ = true;
  app_.show_update_progress(100.0, "发现新版本");
  if (!app_.dialogs().ask_yes_no("发现新版本", "当前任务已经结束。是否现在重启并更新？")) {
    app_.variables().set(names::UPDATE_STATUS_VAR, "发现新版本");
    return;
  }
  std::exception_ptr failure;
  try {
    const ojson record = *pending_client_update_;
    // A running template host and everything it started end before the
    // updater replaces the program's files.
    if (VisualWorkspace* ws = app_.pages().workspace()) ws->stop_mockup_host();
    const ojson manifest = record.value("manifest", ojson::object());
    const std::string base_url = settings_stored_text(record, "base_url");
    if (update_services_.launch_client_update && update_services_.launch_client_update(manifest, base_url)) {
      app_.variables().set(names::UPDATE_STATUS_VAR, "正在打开更新程序……");
      check_timer_(milliseconds(250), [this] {
        if (app_.tk().root_exists()) app_.tk().eval({"destroy", "."});
      });
      return;
    }
    throw Error("未能启动更新程序");
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    update_services_.open_download_page();
  } catch (...) {
    // The box still tells the user where to go.
  }
  app_.dialogs().error("更新失败", failure_or(failure, "未能启动更新程序") + "\n\n已打开官网，请下载最新完整版本。");
  // Asked again at the next idle tick while the update is still pending.
  pending_update_prompted_ = false;
}

}  // namespace kestrune
