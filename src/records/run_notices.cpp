/*
 * Turns bare counts into Chinese status sentences for runs that are closing, stopping or leaving
 * results behind. The advice functions return an empty string when there is nothing to say, so
 * their text can be appended without a test; resumed_unresolved_words relies on this when it adds
 * unfetchable_words to its own text.
 */
#include "records/run_notices.h"

#include <fmt/format.h>

namespace kestrune::run_notices {

std::string closing_status(std::size_t on_wire) {
  if (on_wire == 0) return "正在关闭：正在等待已发出的任务保存结果，完成后自动关闭。";
  return fmt::format("正在关闭：还有 {} 个已发出的请求在等待服务商返回结果，保存后自动关闭。", on_wire);
}

std::string stopping_status(std::size_t on_wire) {
  if (on_wire == 0) return "正在停止：正在等待已发出的任务保存结果。";
  return fmt::format("正在停止：还有 {} 个已发出的请求在等待服务商返回结果。", on_wire);
}

std::string kept_results_advice(std::size_t kept) {
  if (kept == 0) return {};
  return fmt::format("已付费的 {} 张结果已完整保留；释放空间或改正文件夹权限后，点‘继续取回旧结果’保存，不会再次扣费。",
                     kept);
}

std::string fetchable_advice(std::size_t fetchable) {
  if (fetchable == 0) return {};
  return fmt::format("其中 {} 项的结果已有记录，可稍后点‘继续取回旧结果’尝试取回。", fetchable);
}

std::string unfetchable_words(std::size_t unresolved, std::size_t fetchable) {
  // Also keeps the unsigned subtraction below from wrapping. With 5 unresolved and 2 fetchable,
  // the last sentence names 3.
  if (fetchable >= unresolved) return {};
  if (fetchable == 0) return "这些任务在结果送达前被中断，结果无法取回。";
  return fmt::format("其余 {} 项在结果送达前被中断，结果无法取回。", unresolved - fetchable);
}

std::string resumed_unresolved_words(std::size_t unresolved, std::size_t fetchable, bool listed) {
  std::string words;
  if (fetchable > 0) words = fmt::format("其中 {} 项的结果已有记录，本次只取回，不再提交。", fetchable);
  words += unfetchable_words(unresolved, fetchable);
  if (listed) words += "详见未完成清单。";
  return words;
}

}  // namespace kestrune::run_notices
