#include "mainwindow/product_image_app.h"

#include "core/app_identity.h"
#include "core/builtin_service.h"
#include "core/video_models.h"
#include "service/client_context.h"
#include "service/runtime_config.h"
#include "service/task_report_channel.h"

namespace kestrune {

namespace {

// The application's tables are built once, when the first main window is
// made: the provider keys are in the key store by then, and the relay row of
// the provider defaults needs the route block's edit address.
void initialize_application_tables() {
  static bool done = false;
  if (done) return;
  // Builds the route block and then the size and provider tables from it.
  initialize_builtin_service([] { return service::active_runtime_config(); });
  install_video_models(builtin_service()->admin_video_model);
  // The report thread starts with the first task-history write.
  service::install_task_report(service::default_client_context());
  done = true;
}

}  // namespace

ProductImageApp::ProductImageApp(Hooks hooks) : tk_((initialize_application_tables(), ui::Tk::create())) {
  if (hooks.window_created) hooks.window_created(*tk_);
  tk_->eval({"wm", "title", ".", std::string(APP_TITLE)});
  tk_->eval({"wm", "minsize", ".", "960", "640"});
  tk_->eval({"wm", "geometry", ".", "1280x800"});
  tk_->eval({".", "configure", "-background", std::string(UI_BG)});
  // The queue drain re-arms itself, so a failing item never stops it.
  ui_queue_.start_draining(*tk_, std::chrono::milliseconds(150), 100, std::chrono::milliseconds(25),
                           [](std::exception_ptr e) { ui::report_callback_failure(e); });
}

ProductImageApp::~ProductImageApp() = default;

void ProductImageApp::mainloop() { tk_->mainloop(); }

}  // namespace kestrune
