#include "mainwindow/product_image_app.h"

#include "core/app_identity.h"

namespace kestrune {

ProductImageApp::ProductImageApp(Hooks hooks) : tk_(ui::Tk::create()) {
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
