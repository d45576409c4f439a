#pragma once
// What a finished run tells the seller on its page: how many of its tasks are
// done and how many are not, the reason most of the unfinished ones share in
// words, and where their source photos went. Pure; any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The sentence of a run that finished every task.
inline constexpr std::string_view RUN_ALL_DONE_STATUS = "生成任务已结束，可在下方查看结果。";
// The sentence of a start that began no run and gave no reason of its own
// (a question answered no); a refusal adds its reason after "生成任务未开始：".
inline constexpr std::string_view RUN_NOT_STARTED_STATUS = "生成任务未开始。";
// The button beside the status that opens the folder of the unfinished photos.
inline constexpr std::string_view OPEN_UNFINISHED_TEXT = "打开未完成图片文件夹";

struct RunOutcome {
  std::size_t done = 0;
  std::size_t unfinished = 0;
  // The failure code most of the unfinished tasks got; empty when none has one.
  std::string main_code;
  std::size_t main_code_count = 0;
  // Where the source photos of the unfinished tasks were moved.
  std::optional<std::filesystem::path> unfinished_folder;
  bool stopped = false;
  // Unfinished tasks whose paid result is kept whole for "继续取回旧结果"
  // (received, then refused by the output folder).
  std::size_t kept_results = 0;
  // What one task makes: "张" for pictures, "个" for videos.
  std::string unit = "张";
};

// The code that occurs most often in `codes` (empty ones skipped); on a tie
// the one met first. Empty when there is none.
std::pair<std::string, std::size_t> most_common_code(const std::vector<std::string>& codes);

// The page's status for `outcome`: RUN_ALL_DONE_STATUS only when every task is
// done and the run was not stopped; otherwise the counts, the main reason in
// words with its code, and the folder of the unfinished photos, e.g.
// "生成任务未完成：完成 0 张，未完成 2 张。主要原因：服务出错，请稍后重试（错误代码：HTTP-500，2 张）。
// 未完成的原图已移到“未完成图片_20260507_140309”。", then what to do about
// the kept results, when there are any.
std::string run_end_status(const RunOutcome& outcome);

// The closing line of a tool's run that counts what did not finish:
// "<head>：成功 N <unit>，未完成 M <unit>。" and, when some did not finish and
// a code is known, "主要原因：<reason>（错误代码：<code>）。".
std::string counted_end_line(std::string_view head, std::size_t done, std::size_t unfinished,
                             std::string_view unit, const std::string& main_code = {});

}  // namespace kestrune
