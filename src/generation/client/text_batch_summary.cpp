/*
 * Builds a batch's closing line from its counts: total 10, success 7 and processed 8 give 1
 * unfinished and 2 unprocessed.
 */
#include "generation/client/text_batch_summary.h"

#include <fmt/format.h>

#include <algorithm>

namespace kestrune {

std::string text_batch_summary(long long total, long long success, long long processed, bool stopped) {
  return fmt::format("{}：成功 {}，未完成 {}，未处理 {}。", stopped ? "文生图任务已停止" : "文生图本轮结束", success,
                     std::max(0LL, processed - success), std::max(0LL, total - processed));
}

}  // namespace kestrune
