#pragma once
// The save reliability patch, applied to a template page every time the host
// prepares it for showing, so that pages packaged earlier get it without being
// rebuilt. After it the page and its background worker follow a bounded
// protocol with the host: inputs are listed by the host and fetched by the
// worker one at a time; every result is posted to the host's native save
// address with retries and a time limit; the worker renders the next result
// only after the page has confirmed the previous one saved or finally failed;
// the log and the plan preview are bounded. A marker element makes it
// idempotent.
#include <string>
#include <string_view>

namespace kestrune::mockups {

inline constexpr std::string_view RELIABLE_MARKER = R"(<meta id="xw-reliable-v1" name="xw-reliable" content="1">)";

inline constexpr const char* MSG_NO_WORKER = "套图模板缺少后台运行接口，不能安全加载";
inline constexpr const char* MSG_WORKER_PROTOCOL = "套图后台协议不兼容";
inline constexpr const char* MSG_FILES_ENTRY = "套图文件入口不兼容";
inline constexpr const char* MSG_SAVE_ENTRY = "套图保存接口不兼容";
inline constexpr const char* MSG_RESULT_ENTRY = "套图结果确认接口不兼容";
inline constexpr const char* MSG_DONE_ENTRY = "套图完成接口不兼容";

// Worker code: the acknowledgement slot `xwAck`, `xwError`, `xwRetry` and the
// acknowledged `run`.
extern const std::string_view WORKER_RUN;
// Page code: the host-listed `xwFiles`, `xwMessage` and `xwSavedCount`.
extern const std::string_view FILES;
// Page code: `xwSave` posting to the native save address.
extern const std::string_view SAVE;
// Page code: the `result` branch that saves, then acknowledges.
extern const std::string_view RESULT;

// The patched page; unchanged when it carries the marker already or is no
// template page ("window.ZEZBatchTest=" missing). Refusals (TemplateRejection)
// carry one of the messages above.
std::string apply_reliability(std::string_view html);

}  // namespace kestrune::mockups
