// A batch run: the form taken at the press, the worker that runs the tool
// through its record, and its end on the page.
#include "core/text.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"
#include "tools/batch_page/batch_image_state.h"
#include "tools/batch_page/batch_tools.h"
#include "tools/fileops/batch_files.h"
#include "tools/fileops/fileops_errors.h"
#include "ui/dialogs.h"

namespace kestrune::tools {

// --- Actions ------------------------------------------------------------------

void BatchImageTool::State::start() {
  if (running) return;
  const batch_page::BatchTool* tool = batch_page::find_batch_tool(mode);
  if (!tool) {
    if (host.dialogs) host.dialogs->warning("提示", batch_page::unknown_tool_text(mode));
    return;
  }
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
  if (tool->in_place) {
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
  tool->read(*this, job);
  stop_event = std::make_shared<platform::StopEvent>();
  job.stop = stop_event;
  job.main_log = host.log;
  running = true;
  start_btn->set_enabled(false);
  PageLink link{host.post, self_, log_queue};
  platform::spawn_daemon("批量处理", [job = std::move(job), link, tool] { run_batch(*tool, job, link); });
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

void BatchImageTool::State::run_batch(const batch_page::BatchTool& tool, const BatchJob& job,
                                      const PageLink& link) {
  const auto log = [&link](const std::string& line) { link.log->append(line); };
  std::size_t listed = 0;  // the files the batch was to handle, once known
  try {
    // A tool's own lines about the seller's files (the file, then why it
    // kept its name) are shown whole.
    const std::function<void(const std::string&)> run_log =
        tool.own_lines ? std::function<void(const std::string&)>(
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
    const std::vector<fs::path> items = tool.list(job, report);
    if (items.empty()) return refuse_batch(link, "提示", std::string(empty_listing_text(job.listing)));
    listed = items.size();
    BatchJob checked = job;
    if (const std::optional<batch_page::BatchRefusal> refusal = tool.validate(checked))
      return refuse_batch(link, refusal->title, refusal->message);
    const fs::path output = tool.output(checked);
    const std::size_t total = items.size();
    link.on_page([output, changed = output != job.output, previews = tool.shows_previews,
                  total](BatchImageTool::State& st) {
      if (changed) st.set(st.v.output, output.string());
      if (previews) {
        st.runner_preview_paths.clear();
        st.render_runner_previews();
      }
      st.tk.eval({st.w.progress, "configure", "-maximum", static_cast<long long>(total),
                  "-value", 0});
    });
    finish_batch(link, tool.run(checked, items, output, *job.stop, report));
  } catch (...) {
    // Creating the output folder or listing the source failed: nothing was
    // handled, and every listed file is still to be done. The failure's
    // sentence names the folder; a code alone would not.
    const std::exception_ptr failure = std::current_exception();
    log(own_line("失败：" + failure_reason(failure_text(failure), error_code(failure))));
    BatchTally nothing_done;
    nothing_done.begin(listed);
    nothing_done.failed(error_code(failure));
    finish_batch(link, nothing_done.end_line());
  }
}

}  // namespace kestrune::tools
