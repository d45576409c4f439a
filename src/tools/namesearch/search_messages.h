#pragma once
// What the name search page shows of its runs, apart from Tk: the messages a
// worker leaves for the page, the queue they wait in, and the status and
// record texts made from them. Pure except for the queue, which any thread
// may use.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/namesearch/name_search.h"

namespace kestrune::tools::namesearch {

// The page's texts.
inline constexpr std::string_view PAGE_TITLE = "按文档找图";
inline constexpr std::string_view MODE_EXACT = "文件名一致（忽略后缀）";
inline constexpr std::string_view MODE_CONTAINS = "文件名包含文本";
inline constexpr std::string_view IDLE_STATUS = "结果自动复制到桌面的日期文件夹，重复执行自动加序号。";
inline constexpr std::string_view SEARCHING_STATUS = "正在搜索图片……";
inline constexpr std::string_view READING_STATUS = "正在读取文档……";
inline constexpr std::string_view DOCUMENT_READ_STATUS = "文档已读取，请核对清单后开始查找。";
inline constexpr std::string_view FAILED_STATUS = "操作失败，请查看记录。";
// The most missing names and error texts one result writes into the record.
inline constexpr std::size_t SHOWN_MISSING = 100;
inline constexpr std::size_t SHOWN_ERRORS = 30;

// One message of a worker: "progress", "result", "document" (the text read)
// or "error" (the failure's text).
struct SearchEvent {
  std::string kind;
  std::variant<std::monostate, NameSearchProgress, NameSearchResult, std::string> value;
};

// Unbounded first-in first-out queue between a worker and the page.
class SearchEvents {
 public:
  void put(SearchEvent event);
  // Up to `max` messages, oldest first, without waiting.
  std::vector<SearchEvent> take(std::size_t max);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<SearchEvent> queue_;
};

// "已扫描200张，找到3张……" for the scan, "正在复制：2 / 3" for anything else.
std::string progress_status(const NameSearchProgress& record);
// "开始查找：3个名称，包含子文件夹。"
std::string start_line(std::size_t names);

// What a finished search changes on the page.
struct ResultView {
  std::optional<std::string> last_folder;  // set only for a non-empty folder text
  std::string status;
  std::vector<std::string> lines;  // record entries in order; one may span several lines
};
ResultView result_view(const NameSearchResult& result);

}  // namespace kestrune::tools::namesearch
