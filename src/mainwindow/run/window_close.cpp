// Closing the main window. An idle window closes at once. While a run has
// requests out, the replies may already be paid for: the user is asked
// first, the run submits nothing more, and the window stays until every
// request already sent has been saved or left as a pending result, so the
// run writes its records with their true end state. A small window says so
// and lets the user leave early; while a paid reply is still on its way
// (sent, and not yet answered in a form the journal can fetch again), leaving
// loses that result for good, so the user is told how many and must agree
// twice. A stop signal from the system (logout, kill, Ctrl+C) closes the
// same way without asking: nobody may be there to answer.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "platform/stop_signals.h"
#include "records/paid_requests.h"

namespace kestrune {

namespace {

constexpr std::chrono::milliseconds kCloseWaitPoll{200};
constexpr std::string_view kCloseWaitWindow = ".close_wait";
const std::string kCloseWaitText = std::string(kCloseWaitWindow) + ".text";

// What leaving now means, from what is out at this moment.
std::string close_wait_text(size_t on_wire) {
  std::string text = "正在等待已发出的任务保存结果，完成后自动关闭。\n";
  if (on_wire > 0)
    return text + fmt::format(
                      "还有{}个请求已经计费，正在等待服务商返回结果；这些结果只随回复送达，"
                      "立即退出会丢失它们，之后无法取回。",
                      on_wire);
  return text +
         "已发出的请求都已收到服务商的回复或任务编号；立即退出时，未保存的结果可在下次启动后点"
         "‘继续取回旧结果’取回，不会再次生成或扣费。";
}

// Clears the flag however the question ends.
struct Asking {
  bool& flag;
  explicit Asking(bool& f) : flag(f) { flag = true; }
  ~Asking() { flag = false; }
};

}  // namespace

void ProductImageApp::install_close_request() {
  tk().eval({"wm", "protocol", ".", "WM_DELETE_WINDOW", handler("close_request", [this](const auto&) {
               run_control_->request_close();
             })});
  if (const int fd = platform::stop_signal_fd(); fd >= 0)
    tk().on_readable(fd, [this] {
      if (platform::take_stop_signal()) run_control_->close_on_signal();
    });
}

void RunControl::close_on_signal() {
  if (!app_.tk().root_exists() || close_waiting_) return;
  if (!worker_alive_.load() && !close_asking_) {
    app_.close_now();
    return;
  }
  // From now on the wait closes the window once the run has ended; a
  // question already open is answered first, as on a close request.
  close_waiting_ = true;
  if (worker_alive_.load()) {
    app_.stop_generation();
    app_.log("收到系统的关闭请求：不再提交新任务，正在等待已发出的任务保存结果，完成后自动退出……");
    show_close_wait();
  }
  poll_close_wait();
}

void ProductImageApp::request_close() { run_control_->request_close(); }

void RunControl::request_close() {
  // A close request while a question about closing is open is that same
  // request again: the open question answers it.
  if (close_asking_) return;
  if (close_waiting_) {
    // Already waiting: the waiting window comes back to the front.
    app_.tk().eval({"catch", ui::Obj::list({"raise", std::string(kCloseWaitWindow)})});
    return;
  }
  if (!worker_alive_.load()) {
    app_.close_now();
    return;
  }
  bool leave = false;
  {
    Asking asking(close_asking_);
    leave = app_.dialogs().ask_yes_no(
        "关闭软件",
        "当前任务仍在运行，已发出的请求可能已经计费。\n\n"
        "点‘是’：不再提交新任务，等已发出的任务保存结果或记录为待取回后再关闭。\n"
        "点‘否’：继续运行。");
  }
  // A stop signal meanwhile started the wait already, whatever the answer.
  if (!leave || !app_.tk().root_exists() || close_waiting_) return;
  // The run may have ended while the question was open.
  if (!worker_alive_.load()) {
    app_.close_now();
    return;
  }
  close_waiting_ = true;
  app_.stop_generation();
  app_.log("正在关闭：不再提交新任务，正在等待已发出的任务保存结果……");
  show_close_wait();
  poll_close_wait();
}

void RunControl::show_close_wait() {
  ui::Tk& tk = app_.tk();
  const std::string top(kCloseWaitWindow);
  tk.eval({"toplevel", top});
  const ColourPalette palette = app_.child_windows().prepare(top, "正在关闭", "460x190", 420, 170);
  // Its own close button is a close request of the program like any other.
  tk.eval({"wm", "protocol", top, "WM_DELETE_WINDOW", app_.handler("close_wait_close", [this](const auto&) {
             request_close();
           })});
  tk.eval({"label", kCloseWaitText, "-justify", "left", "-wraplength", 420, "-background", palette.panel,
           "-foreground", palette.text, "-text", close_wait_text(paid_requests::on_wire())});
  tk.eval({"pack", kCloseWaitText, "-fill", "both", "-expand", 1, "-padx", 16, "-pady", ui::Obj::list({14, 8})});
  tk.eval({"ttk::button", top + ".leave", "-text", "立即退出", "-command",
           app_.handler("close_at_once", [this](const auto&) { leave_during_close_wait(); })});
  tk.eval({"pack", top + ".leave", "-pady", ui::Obj::list({0, 14})});
  // Nothing else in the window may start a new run meanwhile.
  tk.eval({"catch", ui::Obj::list({"grab", "set", top})});
  // The task page says at once that it waits, not that the run ended.
  if (VisualWorkspace* ws = app_.pages().workspace()) ws->refresh_now();
}

void RunControl::poll_close_wait() {
  if (!app_.tk().root_exists()) return;
  // An open question is answered first; its answer decides.
  if (!close_asking_) {
    if (!worker_alive_.load()) {
      app_.close_now();
      return;
    }
    const std::string text = close_wait_text(paid_requests::on_wire());
    if (app_.tk().eval({"winfo", "exists", kCloseWaitText}) == "1" &&
        app_.tk().eval({kCloseWaitText, "cget", "-text"}) != text)
      app_.tk().eval({kCloseWaitText, "configure", "-text", text});
  }
  app_.tk().after(kCloseWaitPoll, [this] { poll_close_wait(); });
}

void RunControl::leave_during_close_wait() {
  if (close_asking_) return;
  size_t lost = paid_requests::on_wire();
  while (lost > 0 && worker_alive_.load()) {
    bool confirmed = false;
    {
      Asking asking(close_asking_);
      confirmed = app_.dialogs().ask_yes_no_default_no(
          "立即退出", fmt::format("还有{}个请求已经计费，服务商正在生成结果。\n\n"
                                  "现在退出，这{}个已付费的结果会丢失，之后无法取回。\n\n"
                                  "点‘是’：放弃这{}个结果并退出。\n点‘否’：继续等待，结果保存后自动关闭。",
                                  lost, lost, lost));
      // Replies that came while the first question was open are saved: the
      // second one names what leaving loses now, and none is asked when
      // nothing would be lost any more.
      if (confirmed && app_.tk().root_exists()) {
        lost = paid_requests::on_wire();
        if (lost > 0)
          confirmed = app_.dialogs().ask_yes_no_default_no(
              "再次确认", fmt::format("再次确认：立即退出将丢失{}个已付费的结果。\n\n"
                                      "点‘是’：确定丢失并退出。\n点‘否’：继续等待。",
                                      lost));
      }
    }
    if (!app_.tk().root_exists()) return;
    if (!confirmed) {
      app_.log(fmt::format("继续等待：{} 个已付费的请求仍在等待结果，保存后自动关闭。", paid_requests::on_wire()));
      return;
    }
    // Replies only arrive meanwhile; should one more have gone out, the user
    // agreed to fewer losses than leaving would now bring.
    const size_t now = paid_requests::on_wire();
    if (now <= lost) break;
    lost = now;
  }
  app_.close_now();
}

void ProductImageApp::close_now() {
  // A folder typed and never run is still there at the next start.
  if (tk().root_exists() && window_made_) settings_->save_remembered_folders();
  if (tk().root_exists()) tk().eval({"destroy", "."});
}

}  // namespace kestrune
