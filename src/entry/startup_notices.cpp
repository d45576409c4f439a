#include "entry/startup_notices.h"

#include "mainwindow/product_image_app.h"

namespace kestrune::entry {

void StartupNotices::post(const ui::Mailbox::Sender& sender, ProductImageApp* app, const std::string& line) {
  // Runs on the Tk thread from the window's own queue, so the window is there.
  sender.post([app, line] { app->queues().log_as_is(line); });
}

void StartupNotices::add(const std::string& own_line) {
  std::lock_guard lock(mu_);
  if (sender_)
    post(*sender_, app_, own_line);
  else
    held_.push_back(own_line);
}

void StartupNotices::show_in(ProductImageApp& app) {
  std::lock_guard lock(mu_);
  sender_ = app.worker_mailbox.sender();
  app_ = &app;
  for (const std::string& line : held_) post(*sender_, app_, line);
  held_.clear();
}

}  // namespace kestrune::entry
