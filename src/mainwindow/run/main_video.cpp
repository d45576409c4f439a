// The video run's lines in the video page's log pane.
#include "core/local_time.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "records/client_messages.h"

namespace kestrune {

namespace names = window_names;

void ProductImageApp::append_video_log(std::string_view message) {
  auto log = widget(names::VIDEO_LOG_TEXT);
  if (!log) return;
  const std::string line = "[" + format_local_now("%H:%M:%S") + "] " + public_display_text(message) + "\n";
  // The pane refuses typing; it opens only for the run's own lines.
  tk().eval({*log, "configure", "-state", "normal"});
  tk().eval({*log, "insert", "end", line});
  tk().eval({*log, "configure", "-state", "disabled"});
  tk().eval({*log, "see", "end"});
}

}  // namespace kestrune
