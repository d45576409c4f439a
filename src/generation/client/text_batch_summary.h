#pragma once
// The closing line of a text-to-image batch in its run log. Pure; any thread.
#include <string>

namespace kestrune {

// "文生图本轮结束" (or "文生图任务已停止" when stopped), then the saved prompts,
// the finished but unsaved ones and the unprocessed ones; a difference below
// zero shows as 0.
std::string text_batch_summary(long long total, long long success, long long processed, bool stopped = false);

}  // namespace kestrune
