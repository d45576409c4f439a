#pragma once
// What every run start of the main window shares: the disk facts its checks
// read, the daemon thread that becomes the window's worker, and the run bar's
// widgets.
#include <functional>
#include <string>
#include <string_view>

#include "mainwindow/run/start_checks.h"
#include "ui/tk.h"

namespace kestrune {

class ProductImageApp;

// The checks' view of the real disk and prompt settings.
start_checks::StartProbe disk_probe();

// The daemon thread of a run: registered as a window job while it runs, and
// the window's worker (RunControl::worker_alive) until it ends.
void spawn_run_thread(ProductImageApp& app, std::string name, long long run_id, std::function<void()> body);

// Configures the window's widget `name` with `options`; nothing when the
// widget does not exist. UI thread only.
void configure_widget(ProductImageApp& app, std::string_view name, ui::Words options);

}  // namespace kestrune
