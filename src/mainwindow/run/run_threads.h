#pragma once
// What every run start of the main window shares: the disk facts its checks
// read, and the daemon thread that becomes the window's worker.
#include <functional>
#include <string>

#include "mainwindow/run/start_checks.h"

namespace kestrune {

class ProductImageApp;

// The checks' view of the real disk and prompt settings.
start_checks::StartProbe disk_probe();

// The daemon thread of a run: registered as a window job while it runs, and
// the window's worker (`worker_alive`) until it ends.
void spawn_run_thread(ProductImageApp& app, std::string name, long long run_id, std::function<void()> body);

}  // namespace kestrune
