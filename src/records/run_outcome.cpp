/*
 * Reduces the result of a run to the sentences shown at its end. most_common_code yields a code
 * with its count, the same pair RunOutcome carries; run_end_status and counted_end_line put such a
 * code into words through code_explanation and keep no state between calls.
 */
#include "records/run_outcome.h"

#include <fmt/format.h>

#include <algorithm>

#include "records/generation_outcome.h"
#include "records/run_notices.h"

namespace kestrune {

std::pair<std::string, std::size_t> most_common_code(const std::vector<std::string>& codes) {
  std::vector<std::pair<std::string, std::size_t>> counted;  // in order of first appearance
  for (const std::string& code : codes) {
    if (code.empty()) continue;
    auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == code; });
    if (it == counted.end())
      counted.emplace_back(code, 1);
    else
      ++it->second;
  }
  // Stays empty with count 0 when no code was counted. The strict comparison keeps the earlier
  // entry on a tie: for B, A, A, B both reach 2 and B is returned.
  std::pair<std::string, std::size_t> best;
  for (const auto& c : counted)
    if (c.second > best.second) best = c;
  return best;
}

std::string run_end_status(const RunOutcome& outcome) {
  // A stopped run goes on to the counts even with nothing unfinished, so it is not reported as an
  // ordinary end.
  if (outcome.unfinished == 0 && !outcome.stopped) return std::string(RUN_ALL_DONE_STATUS);
  // "已结束" is the word of a run that made everything; one that left tasks
  // unfinished says so in its first words, however many it made.
  const char* head = outcome.stopped ? "生成任务已停止" : "生成任务未完成";
  const std::string& unit = outcome.unit;
  std::string text =
      fmt::format("{}：完成 {} {}，未完成 {} {}。", head, outcome.done, unit, outcome.unfinished, unit);
  if (!outcome.main_code.empty())
    text += fmt::format("主要原因：{}（错误代码：{}，{} {}）。", code_explanation(outcome.main_code), outcome.main_code,
                        outcome.main_code_count, unit);
  if (outcome.unfinished_folder)
    text += fmt::format("未完成的原图已移到输出文件夹中的“{}”。", outcome.unfinished_folder->filename().string());
  // Adds nothing when no results were kept.
  return text + run_notices::kept_results_advice(outcome.kept_results);
}

std::string counted_end_line(std::string_view head, std::size_t done, std::size_t unfinished, std::string_view unit,
                             const std::string& main_code) {
  std::string line = fmt::format("{}：成功 {} {}，未完成 {} {}。", head, done, unit, unfinished, unit);
  if (unfinished > 0 && !main_code.empty())
    line += fmt::format("主要原因：{}（错误代码：{}）。", code_explanation(main_code), main_code);
  return line;
}

}  // namespace kestrune
