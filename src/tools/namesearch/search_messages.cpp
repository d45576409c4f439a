/*
 * Passes worker messages to the page through a mutex-guarded queue and turns progress records and
 * results into display text. The text functions read only their arguments and take no lock.
 */
#include "tools/namesearch/search_messages.h"

#include <fmt/format.h>

namespace kestrune::tools::namesearch {

void SearchEvents::put(SearchEvent event) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(event));
}

// Messages beyond `max` stay queued in order for the next call, and an empty queue gives an empty
// vector.
std::vector<SearchEvent> SearchEvents::take(std::size_t max) {
  std::lock_guard lock(mu_);
  std::vector<SearchEvent> out;
  while (out.size() < max && !queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

std::size_t SearchEvents::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::string progress_status(const NameSearchProgress& record) {
  if (record.stage == "scan") return fmt::format("已扫描{}张，找到{}张……", record.scanned, record.found);
  return fmt::format("正在复制：{} / {}", record.copied, record.total);
}

std::string start_line(std::size_t names) { return fmt::format("开始查找：{}个名称，包含子文件夹。", names); }

// An incomplete scan means nothing was copied, so its status carries no counts; a stop during
// copying keeps them.
ResultView result_view(const NameSearchResult& result) {
  ResultView view;
  if (result.folder && !result.folder->empty()) view.last_folder = result.folder;
  view.status = !result.scan_complete ? std::string("已停止：扫描尚未完成，未开始复制。")
                                      : fmt::format("{}：找到{}张，已复制{}张，{}个名称未找到。",
                                                    result.cancelled ? "已停止" : "查找完成", result.found,
                                                    result.copied, result.missing.size());
  view.lines.push_back(view.status);
  if (view.last_folder) view.lines.push_back("结果目录：" + *view.last_folder);
  if (!result.missing.empty()) {
    std::string entry = "未找到：";
    for (std::size_t i = 0; i < result.missing.size() && i < SHOWN_MISSING; ++i) entry += "\n" + result.missing[i];
    // With 130 missing names, 100 are listed and this closing line follows. It points to the
    // report only if a result folder exists.
    if (result.missing.size() > SHOWN_MISSING)
      entry += view.last_folder ? "\n其余名称请查看结果记录。" : "\n其余名称仍保留在左侧清单。";
    view.lines.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < result.errors.size() && i < SHOWN_ERRORS; ++i) view.lines.push_back(result.errors[i]);
  return view;
}

}  // namespace kestrune::tools::namesearch
