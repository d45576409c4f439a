// Closing the main window. An idle window closes at once. While a run has
// requests out, the replies may already be paid for: the user is asked
// first, the run submits nothing more, and the window stays until every
// request already sent has been saved or left as a pending result, so the
// run writes its records with their true end state. A small window says so
// and lets the user leave at once.
#include <chrono>
#include <string>

#include "mainwindow/product_image_app.h"

namespace kestrune {

namespace {

constexpr std::chrono::milliseconds kCloseWaitPoll{200};
constexpr std::string_view kCloseWaitWindow = ".close_wait";

}  // namespace

void ProductImageApp::install_close_request() {
  tk().eval({"wm", "protocol", ".", "WM_DELETE_WINDOW", handler("close_request", [this](const auto&) {
               request_close();
             })});
}

void ProductImageApp::request_close() {
  if (close_waiting) {
    // Already waiting: the waiting window comes back to the front.
    tk().eval({"catch", ui::Obj::list({"raise", std::string(kCloseWaitWindow)})});
    return;
  }
  if (!worker_alive.load()) {
    close_now();
    return;
  }
  const bool leave = dialogs().ask_yes_no(
      "关闭软件",
      "当前任务仍在运行，已发出的请求可能已经计费。\n\n"
      "点‘是’：不再提交新任务，等已发出的任务保存结果或记录为待取回后再关闭。\n"
      "点‘否’：继续运行。");
  if (!leave || !tk().root_exists()) return;
  // The run may have ended while the question was open.
  if (!worker_alive.load()) {
    close_now();
    return;
  }
  close_waiting = true;
  stop_generation();
  log("正在关闭：不再提交新任务，正在等待已发出的任务保存结果……");
  show_close_wait();
  poll_close_wait();
}

void ProductImageApp::show_close_wait() {
  ui::Tk& tk = this->tk();
  const std::string top(kCloseWaitWindow);
  tk.eval({"toplevel", top});
  const ColourPalette palette = prepare_child_window(top, "正在关闭", "460x170", 420, 150);
  tk.eval({"wm", "protocol", top, "WM_DELETE_WINDOW", "list"});
  tk.eval({"label", top + ".text", "-justify", "left", "-wraplength", 420, "-background", palette.panel,
           "-foreground", palette.text, "-text",
           "正在等待已发出的任务保存结果，完成后自动关闭。\n"
           "这些请求可能已经计费；立即退出时，未保存的结果可在下次启动后点‘继续取回旧结果’尝试取回。"});
  tk.eval({"pack", top + ".text", "-fill", "both", "-expand", 1, "-padx", 16, "-pady", ui::Obj::list({14, 8})});
  tk.eval({"ttk::button", top + ".leave", "-text", "立即退出", "-command",
           handler("close_at_once", [this](const auto&) { close_now(); })});
  tk.eval({"pack", top + ".leave", "-pady", ui::Obj::list({0, 14})});
  // Nothing else in the window may start a new run meanwhile.
  tk.eval({"catch", ui::Obj::list({"grab", "set", top})});
}

void ProductImageApp::poll_close_wait() {
  if (!tk().root_exists()) return;
  if (!worker_alive.load()) {
    close_now();
    return;
  }
  tk().after(kCloseWaitPoll, [this] { poll_close_wait(); });
}

void ProductImageApp::close_now() {
  if (tk().root_exists()) tk().eval({"destroy", "."});
}

}  // namespace kestrune
