// A batch run: the form taken at the press, the worker that runs the mode,
// and its end on the page.
#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"
#include "tools/batch_page/batch_image_state.h"
#include "tools/fileops/batch_convert.h"
#include "tools/fileops/batch_files.h"
#include "tools/fileops/batch_rename.h"
#include "tools/fileops/batch_runs.h"
#include "tools/fileops/fileops_errors.h"
#include "tools/runner/runner_batch.h"
#include "ui/dialogs.h"

namespace kestrune::tools {

// --- Actions ------------------------------------------------------------------

namespace {

long long integer_of(const std::string& text, const char* what) {
  const std::optional<long long> value = parse_whole_number(text);
  if (!value) throw Error(fmt::format("{}不是整数：{}", what, text));
  return *value;
}

}  // namespace

void BatchImageTool::State::start() {
  if (running) return;
  const std::string source_text = get(v.source);
  std::error_code ec;
  const fs::path source = fs::u8path(source_text);
  if (source_text.empty() || !fs::is_directory(source, ec)) {
    if (host.dialogs) host.dialogs->warning("提示", "请选择有效的图片文件夹。");
    return;
  }
  BatchJob job;
  job.mode = mode;
  job.source = source;
  if (mode == "rename" || mode == "group") {
    job.output = source;
  } else {
    // An empty or relative entry would name the program's working folder.
    const std::string output_text = get(v.output);
    if (text::is_blank(output_text) || !fs::u8path(output_text).is_absolute()) {
      if (host.dialogs) host.dialogs->warning("提示", "请选择有效的保存文件夹。");
      return;
    }
    job.output = fs::u8path(output_text);
  }
  job.group_kind = get(v.group_kind);
  job.group_count = get(v.group_count);
  job.snapshot.mode = mode;
  job.snapshot.format_choice = get(v.format);
  job.resize_mode = get(v.resize_mode);
  job.width = get(v.width);
  job.height = get(v.height);
  job.percent = get(v.percent);
  job.snapshot.resize.ratio = tk.eval({"expr", "bool($" + v.ratio + ")"}) == "1";
  if (mode == "rename") {
    job.rename = {get(v.prefix), integer_of(get(v.start), "起始数字"), integer_of(get(v.digits), "数字位数"),
                  get(v.rename_mode) == "随机命名"};
  }
  if (mode == "table_runner") {
    job.runner_level = get(v.runner_level);
    job.runner_text_mode = get(v.runner_text_mode);
    job.runner_text = text::strip(get(v.runner_text));
    job.runner_text_layout = get(v.runner_text_layout);
    job.runner_concurrency = runner_concurrency(integer_of(get(v.runner_concurrency), "并发数"));
  }
  stop_event = std::make_shared<platform::StopEvent>();
  job.stop = stop_event;
  job.main_log = host.log;
  running = true;
  start_btn->set_enabled(false);
  PageLink link{host.post, self_, log_queue};
  platform::spawn_daemon("批量处理", [job = std::move(job), link] { run_batch(job, link); });
}

// Ends a batch: the status first, then the start button, both on the Tk thread.
static void finish_batch(const PageLink& link, const std::string& status) {
  link.on_page([status](BatchImageTool::State& st) {
    st.set(st.v.status, status);
    st.running = false;
    st.start_btn->set_enabled(true);
  });
}

static void refuse_batch(const PageLink& link, const std::string& title, const std::string& message) {
  link.on_page([title, message](BatchImageTool::State& st) {
    if (st.host.dialogs) st.host.dialogs->warning(title, message);
    st.running = false;
    st.start_btn->set_enabled(true);
  });
}

void BatchImageTool::State::run_batch(const BatchJob& job, const PageLink& link) {
  const auto log = [&link](const std::string& line) { link.log->append(line); };
  std::size_t listed = 0;  // the files the batch was to handle, once known
  try {
    if (job.mode == "rename") {
      // What a batch cut short by a kill left behind is settled before the
      // next renaming lists the folder.
      for (const std::string& line : recover_interrupted_renames_report()) link.log->append_own(line);
    }
    const std::vector<fs::path> items = collect_batch_items(job.mode, job.group_kind, job.source, job.output);
    if (items.empty()) return refuse_batch(link, "提示", std::string(empty_collection_text(job.mode, job.group_kind)));
    listed = items.size();
    std::optional<long long> group_count;
    if (job.mode == "group" && !(group_count = group_count_setting(job.group_count)))
      return refuse_batch(link, "分组参数", "请输入大于0的整数。");
    BatchSnapshot snapshot = job.snapshot;
    if (job.mode == "resize") {
      const auto settings = read_resize_settings(job.resize_mode, job.width, job.height, job.percent,
                                                 snapshot.resize.ratio);
      if (!settings || !resize_settings_valid(*settings))
        return refuse_batch(link, "尺寸无效", "请输入大于0的宽高或有效百分比。");
      snapshot.resize = *settings;
    }
    fs::path output = job.output;
    if (job.mode == "circle") output = circle_output(job.source, job.output);
    if (job.mode == "table_runner") output = runner_task_folder(job.output, runner_stamp(std::chrono::system_clock::now()));
    const std::size_t total = items.size();
    link.on_page([output, changed = output != job.output, runner = job.mode == "table_runner",
                  total](BatchImageTool::State& st) {
      if (changed) st.set(st.v.output, output.string());
      if (runner) {
        st.runner_preview_paths.clear();
        st.render_runner_previews();
      }
      st.tk.eval({st.w.progress, "configure", "-maximum", static_cast<long long>(total),
                  "-value", 0});
    });
    // A renaming's lines are the program's own about the seller's files (the
    // file, then why it kept its name): they are shown whole.
    const std::function<void(const std::string&)> run_log =
        job.mode == "rename" ? std::function<void(const std::string&)>(
                                   [&link](const std::string& line) { link.log->append_own(line); })
                             : std::function<void(const std::string&)>(log);
    BatchReport report{run_log,
                       [&link](std::size_t n) {
                         link.on_page([n](BatchImageTool::State& st) {
                           st.tk.eval({st.w.progress, "configure", "-value", static_cast<long long>(n)});
                         });
                       },
                       [&link](const std::string& text) {
                         link.on_page([text](BatchImageTool::State& st) { st.set(st.v.status, text); });
                       },
                       {},
                       [&link](const fs::path& file) {
                         link.on_page([file](BatchImageTool::State& st) { st.add_runner_preview(file); });
                       }};
    if (job.main_log) report.main_log = [main_log = job.main_log](const std::string& line) { main_log(line); };
    std::string summary;
    if (job.mode == "group") {
      summary = run_grouping(items, output, *group_count, job.group_kind, *job.stop, report);
    } else if (job.mode == "rename") {
      summary = run_renaming(items, output, job.rename, *job.stop, report);
    } else if (job.mode == "table_runner") {
      table_runner::RunnerBatchSettings settings{job.runner_level, job.runner_text_mode, job.runner_text,
                                                 job.runner_text_layout, job.runner_concurrency};
      table_runner::TableRunnerBatch batch(settings, job.stop, job.source, report);
      summary = batch.run_table_runner_parallel(items, output);
    } else {
      summary = run_per_file(items, output, snapshot, *job.stop, report);
    }
    finish_batch(link, summary);
  } catch (...) {
    // Creating the output folder or listing the source failed: nothing was
    // handled, and every listed file is still to be done. The failure's
    // sentence names the folder; a code alone would not.
    const std::exception_ptr failure = std::current_exception();
    log(own_line("失败：" + failure_reason(failure_text(failure), error_code(failure))));
    finish_batch(link, counted_end_line("任务结束", 0, listed, "张", error_code(failure)));
  }
}

}  // namespace kestrune::tools
