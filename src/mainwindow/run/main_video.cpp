// The video run's lines in the video page's log pane.
#include "core/local_time.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "records/client_messages.h"

namespace kestrune {

namespace names = window_names;

void ProductImageApp::append_video_log(std::string_view own_line) {
  auto log = widget(names::VIDEO_LOG_TEXT);
  if (!log) return;
  // Every line here is the run's own status text; a failure's detail goes to
  // the run log, where it shrinks to its code. Status wording keeps a summary
  // such as "成功 2，失败 0" from being read as an error.
  const std::string line = "[" + format_local_now("%H:%M:%S") + "] " + public_status_text(own_line) + "\n";
  // The pane refuses typing; it opens only for the run's own lines.
  tk().eval({*log, "configure", "-state", "normal"});
  tk().eval({*log, "insert", "end", line});
  tk().eval({*log, "configure", "-state", "disabled"});
  tk().eval({*log, "see", "end"});
}

}  // namespace kestrune
