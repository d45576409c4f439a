#pragma once
// The template host's side of the page that needs no display: the texts the
// page shows about the host, the queue of the host's reports, the reader of
// its output lines, the ready proof, and the one write of the launch line.
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::mockups {

inline constexpr const char* HOST_INTEGRITY_FAILED =
    "套图组件不完整或版本不一致（E-MOCKUP-INTEGRITY）。请将完整客户端解压到新目录后使用。";
inline constexpr const char* HOST_MISSING = "免费套图运行器缺失，请完整安装新版客户端";
inline constexpr const char* HOST_SURFACE_FAILED = "模板显示区域未能展开（E-SURFACE），请返回上级后重试";
inline constexpr const char* HOST_OPEN_FAILED_TITLE = "无法打开模板";
inline constexpr const char* HOST_PREPARING = "正在准备模板显示区域……";
inline constexpr const char* HOST_LOADING = "正在加载模板，请稍候……";
inline constexpr const char* HOST_LOADED = "模板已加载";
inline constexpr const char* HOST_VIEW_UNCONFIRMED = "模板显示状态未确认，请完整更新套图运行器（E-VIEW）。";
inline constexpr const char* HOST_TIMEOUT =
    "模板启动超时（E-TIMEOUT），请返回上级重试，并确认已完整更新套图运行器。";
inline constexpr const char* HOST_CRASHED = "套图运行器异常退出，请检查网络和网页显示组件后重新打开模板。";
inline constexpr const char* HOST_CLOSED = "模版已关闭";
inline constexpr const char* HOST_CLOSE_TITLE = "关闭模板";
inline constexpr const char* HOST_CLOSE_QUESTION = "关闭当前模板会停止其中未完成的任务。是否关闭？";

// Reports compare by value whatever their member order, so plain json.
using HostEvent = nlohmann::json;

// One start's reports, filled by its reader thread and emptied by the
// supervision tick on the Tk thread.
class HostEventQueue {
 public:
  void push(HostEvent event);
  std::optional<HostEvent> pop();
  size_t size();
  // The reader reached the end of the host's output: nothing more comes.
  void finish();
  bool finished();

 private:
  std::mutex mutex_;
  std::deque<HostEvent> events_;
  bool finished_ = false;
};

// Reads the host's output from `fd` line by line until its end, putting each
// line that parses as one JSON value into `queue`; lines that are not UTF-8
// or not JSON (empty ones among them) are skipped. Closes `fd` and finishes
// the queue.
void read_host_events(int fd, HostEventQueue& queue);

// Whether a "ready" report proves the template shown: `visible` and
// `ui_ready` exactly true, and the smaller of the numeric `width` and
// `height` (missing ones count as 0) above 20. Any other shape proves nothing.
bool host_ready_proof(const HostEvent& event);

// Writes the whole launch line to the host's standard input. A host that is
// gone is a PlatformError, never a SIGPIPE that ends this program.
void write_launch_line(int fd, std::string_view bytes);

}  // namespace kestrune::mockups
