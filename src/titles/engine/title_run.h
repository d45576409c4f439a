#pragma once
// A title run without Tk: the start checks over a snapshot of the page's
// fields, the run on its own daemon thread, its end results (workbooks,
// failure list, risk folders) and Stop. The page binds its buttons to
// TitleRunner and gives it a sink that changes its widgets; everything the run
// thread reports reaches that sink through the main window's UI queue, in
// posting order, never through Tcl from a worker.
//
// Every title of a run was paid for: a title is written into its copy, its
// workbook row and the failure list before the run ends, and no output ever
// replaces a file that stands at its name (copies and risk-folder moves take
// the next free name; workbooks and the failure list go through a temporary
// sibling).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace kestrune::titles {

namespace fs = std::filesystem;

// --- Start checks -------------------------------------------------------------

// The page's fields as start reads them, taken on the Tk thread.
struct TitleStartFields {
  std::string input_folder;
  std::string output_folder;
  std::string platform;            // "亚马逊" or "TEMU"
  std::string instruction_source;  // "无", "亚马逊" or "TEMU"
  std::string prompt_text;         // the instruction box without its final newline
  std::string language;
  std::string product_name;
  bool excel = true;
  bool rename = false;
  std::string prefix;
  std::string suffix;
  std::string model_name;
};

struct TitleRunOptions {
  bool excel = true;
  bool rename = false;
  std::string prefix;  // trimmed
  std::string suffix;  // trimmed
};

// The eight run arguments, in the order the run takes them.
struct TitleRunArguments {
  std::vector<fs::path> files;  // natural order, never empty
  fs::path output;
  ojson config;  // the chosen title model record
  std::string platform;
  std::string instruction;
  std::string language;
  std::string product_name;  // trimmed
  TitleRunOptions options;
};

enum class BoxKind { info, warning };

// A refused start: the message box to show, owned by the page.
struct StartRefusal {
  BoxKind kind = BoxKind::warning;
  std::string title;
  std::string text;
  bool operator==(const StartRefusal&) const = default;
};

// The photos of a run: the regular files directly inside `folder` whose
// suffix, lower-cased, is one of SUPPORTED_IMAGES, in natural order (stable).
// A folder that cannot be listed has none.
std::vector<fs::path> list_title_photos(const fs::path& folder);

// The suffix of a file name: from its last dot on when that dot is neither
// its first nor its last character, else empty. The stem is the rest.
std::string name_suffix(const std::string& name);
std::string name_stem(const std::string& name);

// The template file of a platform: "亚马逊标题格式.xlsx" for "亚马逊", else
// "TEMU标题格式.xlsx", in the folder "title_templates" of `program_dir`.
fs::path title_template_path(const std::string& platform, const fs::path& program_dir);

// The start checks in their order: a run still alive; the input folder; the
// output folder; the photos; the models; the outputs; with "生成Excel表格" on,
// the platform's workbook template ("缺少标题模板：" and its name), so that no
// photo is paid for when the workbooks could not be written. The first that
// fails gives its box; otherwise the run arguments.
std::variant<StartRefusal, TitleRunArguments> check_title_start(
    const TitleStartFields& fields, bool worker_alive, const ojson& models,
    const std::map<std::string, std::string>& builtin_prompts, const fs::path& program_dir = platform::runtime_dir());

// --- What a run reports -------------------------------------------------------

// The page's side of a run. Every call runs on the Tk thread.
class TitleRunSink {
 public:
  virtual ~TitleRunSink() = default;
  virtual void set_status(const std::string& text) = 0;
  // Start: the progress bar's maximum, its value set to 0.
  virtual void reset_progress(std::size_t maximum) = 0;
  virtual void set_progress(std::size_t value) = 0;
  // One task-log line, already in its public wording.
  virtual void append_log(const std::string& line) = 0;
  virtual void set_start_enabled(bool enabled) = 0;
};

// Hands a call to the Tk thread (ProductImageApp::queue_ui_call, or the
// page's mailbox sender): calls run there in posting order; posting never
// blocks.
using UiPost = std::function<void(std::function<void()>)>;

// The text shown while stopping.
inline constexpr const char* TITLE_STOPPING_TEXT = "正在停止，已提交的当前图片处理完后结束。";

// --- The run ------------------------------------------------------------------

// What a run reports through and where its templates lie. Copyable; the run
// thread keeps its own copy, so nothing it reaches goes away before it ends.
struct TitleRunContext {
  std::shared_ptr<TitleRunSink> sink;
  UiPost post;
  std::map<std::string, std::string> api_keys;  // the run's own copy
  std::shared_ptr<const platform::StopEvent> stop;
  fs::path program_dir;

  // One task-log line: its public wording (is_error = `error`), posted;
  // nothing when the wording is empty.
  void append(const std::string& text, bool error = false) const;
};

// The whole run on the calling thread: folders, ordered results, titles,
// copies, rows, workbooks, failure list, risk folders and the final line,
// the start button enabled last. Never throws.
void run_titles(const TitleRunArguments& args, const TitleRunContext& context);

// A record's text under `key`: "" when absent or null, any other value as
// its text form.
std::string record_text(const ojson& record, const char* key);

// One photo's result row: its file name and its record.
using TitleRow = std::pair<std::string, ojson>;

// The two result workbooks of a run in `output` (see save_excel_result), and
// their log lines. Throws "缺少标题模板：" with the template's name when it is
// gone; failures of reading or saving pass through.
void write_excel(const fs::path& output, const std::string& platform, const std::vector<TitleRow>& rows,
                 const std::string& stamp, const TitleRunContext& context);

// The template filled with `rows` from row 2 of its active sheet, each row
// coloured by its risk level, written to a temporary sibling of `destination`
// and renamed over it. The template is only read.
void save_excel_result(const fs::path& template_path, const std::string& platform, const std::vector<TitleRow>& rows,
                       const fs::path& destination);

// Moves each (photo, "medium" | "high") into "中风险图片" or "高风险图片" beside
// it under a free name, skipping photos already gone, and logs the counts.
void move_risk_sources(const std::vector<std::pair<fs::path, std::string>>& items, const TitleRunContext& context);

// The assembled title: prefix, title and suffix trimmed, the blank ones
// dropped, joined by one space.
std::string assemble_title(const std::string& prefix, const std::string& title, const std::string& suffix);

// One failure-list line: position, ". ", file name, " | ", reason.
std::string failure_list_line(std::size_t position, const std::string& file_name, const std::string& reason);

// --- Start and Stop -----------------------------------------------------------

// Holds the latest run's thread and the stop event; used on the Tk thread.
class TitleRunner {
 public:
  TitleRunner(std::shared_ptr<TitleRunSink> sink, UiPost post, std::map<std::string, std::string> api_keys,
              fs::path program_dir = platform::runtime_dir());

  // The start button. A refusal is returned for the page to show, with
  // nothing changed; otherwise the progress is reset, the start button
  // disabled and the run started on the daemon thread "title-run".
  std::optional<StartRefusal> start(const TitleStartFields& fields, const ojson& models,
                                    const std::map<std::string, std::string>& builtin_prompts);
  // The keys the next run takes (a run already going keeps its own copy).
  void set_api_keys(std::map<std::string, std::string> api_keys) { api_keys_ = std::move(api_keys); }
  // The stop button: sets the stop event and shows the stopping text, running
  // or not.
  void stop();
  // Whether the latest run's thread is still alive.
  bool running() const { return alive_ && alive_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<TitleRunSink> sink_;
  UiPost post_;
  std::map<std::string, std::string> api_keys_;
  fs::path program_dir_;
  std::shared_ptr<platform::StopEvent> stop_ = std::make_shared<platform::StopEvent>();
  std::shared_ptr<std::atomic<bool>> alive_;  // the worker: null until the first start
};

}  // namespace kestrune::titles
