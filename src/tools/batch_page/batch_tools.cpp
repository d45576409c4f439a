// The table of the batch page's tools and what each record calls: its form,
// its reading of the form, its checks and its run.
#include "tools/batch_page/batch_tools.h"

#include <array>
#include <chrono>
#include <tuple>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "tools/batch_page/batch_image_state.h"
#include "tools/fileops/batch_convert.h"
#include "tools/fileops/batch_files.h"
#include "tools/fileops/batch_rename.h"
#include "tools/fileops/batch_runs.h"
#include "tools/runner/runner_batch.h"

namespace kestrune::tools::batch_page {

namespace {

using ToolPage = BatchImageTool::State;
using ToolFiles = std::vector<fs::path>;

// The error carries the field's label and the entered text, so the seller can tell which number
// was refused.
long long tool_whole_field(const std::string& text, const char* what) {
  const std::optional<long long> value = parse_whole_number(text);
  if (!value) throw Error(fmt::format("{}不是整数：{}", what, text));
  return *value;
}

// --- What the tools share -------------------------------------------------------

void read_nothing(ToolPage&, BatchJob&) {}
// Stands in the records of tools whose settings need no check after the listing, so that those
// records still hold a callable function.
std::optional<BatchRefusal> check_nothing(BatchJob&) { return std::nullopt; }
fs::path output_as_chosen(const BatchJob& job) { return job.output; }

// What is listed depends on job.listing, which a tool's read step may set; tools that leave it
// alone get the job's default listing. The output folder is passed along with the source.
ToolFiles list_tool_items(const BatchJob& job, const BatchReport&) {
  return list_batch_items(job.listing, job.source, job.output);
}

// --- Renaming -------------------------------------------------------------------

void rename_form(ToolPage& page) {
  page.add_combo("命名方式", page.v.rename_mode, {"按顺序命名", "随机命名"}, 0);
  page.add_field("名称前缀", page.v.prefix, 1);
  page.add_spin("起始数字", page.v.start, 0, 1);
  page.add_spin("数字位数", page.v.digits, 1, 1);
  page.tk.eval({page.w.params_title, "configure", "-text", "重命名参数"});
}

// Start and digits are parsed here, so a bad number throws at the press, before anything is
// listed. Any naming choice other than "随机命名" counts as naming in order.
void rename_read(ToolPage& page, BatchJob& job) {
  job.listing = BatchListing::images_at_any_depth;
  job.rename = {page.get(page.v.prefix), tool_whole_field(page.get(page.v.start), "起始数字"),
                tool_whole_field(page.get(page.v.digits), "数字位数"), page.get(page.v.rename_mode) == "随机命名"};
}

// What a batch cut short by a kill left behind is settled before the next
// renaming lists the folder.
ToolFiles rename_list(const BatchJob& job, const BatchReport& report) {
  // The recovery runs even when the report has no log function; only its lines are dropped then.
  // It must come before the listing below, because the files on disk may still be in a
  // half-renamed state.
  for (const std::string& line : recover_interrupted_renames_report())
    if (report.log) report.log(line);
  return list_tool_items(job, report);
}

std::string rename_run(const BatchJob& job, const ToolFiles& files, const fs::path& output,
                       const platform::StopEvent& stop, const BatchReport& report) {
  return run_renaming(files, output, job.rename, stop, report);
}

// --- Formats, sizes and circles -------------------------------------------------

void format_form(ToolPage& page) {
  page.add_combo("输出格式", page.v.format, {"JPG", "PNG", "WEBP", "BMP", "TIFF"}, 0);
  page.tk.eval({page.w.params_title, "configure", "-text", "格式转换参数"});
}

// The choice is read into its format once, here: the run and its files never
// see the words of the form.
void format_read(ToolPage& page, BatchJob& job) {
  // An unknown format word throws here, so job.output_format is only set from a recognised choice.
  const std::string choice = page.get(page.v.format);
  const std::optional<OutputFormat> format = output_format_named(choice);
  if (!format) throw Error("不支持的输出格式：" + choice);
  job.output_format = *format;
}

std::string format_run(const BatchJob& job, const ToolFiles& files, const fs::path& output,
                       const platform::StopEvent& stop, const BatchReport& report) {
  // Formats, sizes and circles share run_per_file and differ only in the Conversion field they
  // set; the fields not named keep their defaults.
  return run_per_file(files, output, Conversion{.format = job.output_format}, stop, report);
}

// The three entry names are stored on the page because the size rules enable and disable them
// later, whenever the sizing method changes. All three must therefore exist before
// sync_size_controls is called.
void resize_form(ToolPage& page) {
  const std::string mode_box = page.add_combo("尺寸方式", page.v.resize_mode, {"指定宽高", "按百分比"}, 0).second;
  page.width_box = page.add_field("宽度（像素）", page.v.width, 1).second;
  page.height_box = page.add_field("高度（像素）", page.v.height, 2).second;
  // The percentage and the ratio switch take a second line: five fields in
  // one line run past the card's edge in a window of ordinary size.
  page.percent_box = page.add_field("缩放百分比", page.v.percent, 0, 1).second;
  // The event fires only when the user picks a choice, not when the form is built, so the call
  // after it sets the first states. A form rebuilt while "按百分比" is chosen then opens with the
  // percentage entry enabled.
  page.tk.eval({"bind", mode_box, "<<ComboboxSelected>>", page.call({"size_mode"})});
  page.sync_size_controls();
  const std::string check = page.next_name("ratio");
  page.tk.eval({"checkbutton", check, "-text", "保持原图比例", "-variable", page.v.ratio, "-background", PANEL,
                "-foreground", "#eeeeee", "-activebackground", PANEL, "-activeforeground", "#ffffff",
                "-selectcolor", "#171b20"});
  page.tk.eval({"grid", check, "-row", 1, "-column", 2, "-columnspan", 2, "-sticky", "w", "-pady", 8});
  page.tk.eval({page.w.params_title, "configure", "-text", "尺寸修改参数"});
}

// Width, height and percentage stay as text here; resize_check parses them once items have been
// found. A bad size is thus refused with a warning box instead of thrown.
void resize_read(ToolPage& page, BatchJob& job) {
  job.resize_mode = page.get(page.v.resize_mode);
  job.width = page.get(page.v.width);
  job.height = page.get(page.v.height);
  job.percent = page.get(page.v.percent);
  // Tcl itself evaluates the variable, and bool() turns any of its true spellings into 1, so a
  // single comparison is enough.
  job.resize.ratio = page.tk.eval({"expr", "bool($" + page.v.ratio + ")"}) == "1";
}

// The ratio read at the press goes in with the three texts and comes back inside the settings,
// which replace job.resize whole. The run takes the job as const, so the parsed values must be
// stored here.
std::optional<BatchRefusal> resize_check(BatchJob& job) {
  const auto settings =
      read_resize_settings(job.resize_mode, job.width, job.height, job.percent, job.resize.ratio);
  if (!settings || !resize_settings_valid(*settings))
    return BatchRefusal{"尺寸无效", "请输入大于0的宽高或有效百分比。"};
  job.resize = *settings;
  return std::nullopt;
}

std::string resize_run(const BatchJob& job, const ToolFiles& files, const fs::path& output,
                       const platform::StopEvent& stop, const BatchReport& report) {
  return run_per_file(files, output, Conversion{.size = job.resize}, stop, report);
}

// The task has no parameters, so the form is a note alone and its record uses read_nothing and
// check_nothing.
void circle_form(ToolPage& page) {
  const std::string note = page.next_name("note");
  page.tk.eval({"label", note, "-text", "自动识别圆形主体、修正偏移并放大至上下左右顶格；结果保存为透明背景 PNG。",
                "-background", PANEL, "-foreground", "#eeeeee", "-font", page.font(10)});
  page.tk.eval({"grid", note, "-row", 0, "-column", 0, "-columnspan", 8, "-sticky", "w", "-padx",
                Obj::list({0, 8}), "-pady", 8});
  page.tk.eval({page.w.params_title, "configure", "-text", "圆形顶格调整参数"});
}

// Unlike output_as_chosen, the folder is worked out from both source and output, so the outputs
// may go somewhere other than the chosen path.
fs::path circle_folder(const BatchJob& job) { return circle_output(job.source, job.output); }

std::string circle_run(const BatchJob&, const ToolFiles& files, const fs::path& output,
                       const platform::StopEvent& stop, const BatchReport& report) {
  return run_per_file(files, output, Conversion{.circle = true}, stop, report);
}

// --- Grouping -------------------------------------------------------------------

void group_form(ToolPage& page) {
  // The grouping object is read before the rows are built, because both the count's label and the
  // source hint depend on it. With "文件夹" the label reads "每组文件夹数量", otherwise "每组图片张数".
  const std::string kind = page.get(page.v.group_kind);
  const std::string kind_box = page.add_combo("归类对象", page.v.group_kind, {"图片", "文件夹"}, 0).second;
  page.tk.eval({"bind", kind_box, "<<ComboboxSelected>>", page.call({"group_kind"})});
  page.add_field(std::string(group_count_label(kind)), page.v.group_count, 1);
  page.tk.eval({page.w.params_title, "configure", "-text", "分组参数（剪切归类）"});
  // The record's hint describes images only, so it is replaced here to match the current grouping
  // object.
  page.tk.eval({page.source_panel->hint_label, "configure", "-text", group_hint(kind)});
}

// The grouping object decides what is listed: direct subfolders for "文件夹", images of the source
// folder for any other word. The count stays text until group_check.
void group_read(ToolPage& page, BatchJob& job) {
  job.group_kind = page.get(page.v.group_kind);
  job.listing = job.group_kind == "文件夹" ? BatchListing::folders_here : BatchListing::images_here;
  job.group_count = page.get(page.v.group_count);
}

// The count is parsed only after items were found; job.groups, which the run uses, holds the
// entered number only once this has returned no refusal.
std::optional<BatchRefusal> group_check(BatchJob& job) {
  const std::optional<long long> count = group_count_setting(job.group_count);
  if (!count) return BatchRefusal{"分组参数", "请输入大于0的整数。"};
  job.groups = *count;
  return std::nullopt;
}

std::string group_run(const BatchJob& job, const ToolFiles& files, const fs::path& output,
                      const platform::StopEvent& stop, const BatchReport& report) {
  return run_grouping(files, output, job.groups, job.group_kind, stop, report);
}

// --- The table runner -----------------------------------------------------------

void runner_form(ToolPage& page) {
  page.add_combo("分辨率", page.v.runner_level, {"1K", "2K", "4K"}, 0);
  page.add_combo("文字方式", page.v.runner_text_mode, {"自动生成", "手动输入", "不添加文字"}, 1);
  // The label and box names are kept in the page's widgets because the text mode changes both: the
  // box's state and the label's colour. They have to be filled before sync_runner_text_controls at
  // the end of the form.
  std::tie(page.w.runner_manual_label, page.w.runner_manual_entry) =
      page.add_field("手动文字", page.v.runner_text, 2);
  std::tie(page.w.runner_layout_label, page.w.runner_layout_box) =
      page.add_combo("文字布局", page.v.runner_text_layout, {"自动多样", "单行", "两行"}, 0, 1);
  page.add_spin("并发数", page.v.runner_concurrency, 1, 1, 20);
  page.tk.eval({page.w.params_title, "configure", "-text", "桌旗爆款生成参数"});
  page.sync_runner_text_controls();
}

// The words of the choices are passed on as they are. Only the manual text is stripped, and the
// concurrency must be a whole number before runner_concurrency settles the value used; other text
// throws.
void runner_read(ToolPage& page, BatchJob& job) {
  job.runner_level = page.get(page.v.runner_level);
  job.runner_text_mode = page.get(page.v.runner_text_mode);
  job.runner_text = text::strip(page.get(page.v.runner_text));
  job.runner_text_layout = page.get(page.v.runner_text_layout);
  job.runner_concurrency = runner_concurrency(tool_whole_field(page.get(page.v.runner_concurrency), "并发数"));
}

// The folder name is stamped with the current time, so two calls can give two different folders.
// Call it once per run and pass the result on, rather than asking again.
fs::path runner_folder(const BatchJob& job) {
  return runner_task_folder(job.output, runner_stamp(std::chrono::system_clock::now()));
}

// The pool keeps its own handle on the stop: `stop` is the job's.
std::string runner_run(const BatchJob& job, const ToolFiles& files, const fs::path& output, const platform::StopEvent&,
                       const BatchReport& report) {
  // The settings are filled by position, so their order must follow the fields of
  // RunnerBatchSettings.
  table_runner::RunnerBatchSettings settings{job.runner_level, job.runner_text_mode, job.runner_text,
                                             job.runner_text_layout, job.runner_concurrency};
  table_runner::TableRunnerBatch batch(settings, job.stop, job.source, report);
  return batch.run_table_runner_parallel(files, output);
}

constexpr std::string_view TOOL_IMAGES_ONLY_HINT = "只读取当前文件夹中的图片";

// Fields left out keep BatchTool's defaults: the table runner names no card and so gets NO_CARD,
// and "format" is not in place. Card 4 is missing because it opens the name-search page.
// Initializers must follow the declaration order of BatchTool, and an added record needs the array
// size raised. Keep the carded tools first and in card order, as batch_tools promises.
const std::array<BatchTool, 6> BATCH_TOOL_TABLE = {{
    {.mode = "rename",
     .card = 0,
     .in_place = true,
     .hint = "直接修改原图片名称，包含子文件夹，不另存图片",
     .own_lines = true,
     .form = rename_form,
     .read = rename_read,
     .list = rename_list,
     .validate = check_nothing,
     .output = output_as_chosen,
     .run = rename_run},
    {.mode = "format",
     .card = 1,
     .hint = TOOL_IMAGES_ONLY_HINT,
     .output_named_after_card = true,
     .form = format_form,
     .read = format_read,
     .list = list_tool_items,
     .validate = check_nothing,
     .output = output_as_chosen,
     .run = format_run},
    {.mode = "resize",
     .card = 2,
     .hint = TOOL_IMAGES_ONLY_HINT,
     .output_named_after_card = true,
     .form = resize_form,
     .read = resize_read,
     .list = list_tool_items,
     .validate = resize_check,
     .output = output_as_chosen,
     .run = resize_run},
    {.mode = "circle",
     .card = 3,
     .hint = TOOL_IMAGES_ONLY_HINT,
     .output_folder = CIRCLE_OUTPUT_FOLDER,
     .form = circle_form,
     .read = read_nothing,
     .list = list_tool_items,
     .validate = check_nothing,
     .output = circle_folder,
     .run = circle_run},
    {.mode = "group",
     .card = 5,
     .in_place = true,
     .hint = "剪切当前文件夹图片到分组子目录，不另选保存位置",
     .folders_title = "▰  选择待归类的父文件夹",
     .form = group_form,
     .read = group_read,
     .list = list_tool_items,
     .validate = group_check,
     .output = output_as_chosen,
     .run = group_run},
    {.mode = "table_runner",
     .hint = TOOL_IMAGES_ONLY_HINT,
     .shows_previews = true,
     .form = runner_form,
     .read = runner_read,
     .list = list_tool_items,
     .validate = check_nothing,
     .output = runner_folder,
     .run = runner_run},
}};

}  // namespace

// The span views a table that lives as long as the program, so callers may keep it and the
// records' addresses.
std::span<const BatchTool> batch_tools() { return BATCH_TOOL_TABLE; }

// The match is exact and the first record wins, so a second record with the same mode would never
// be found. Callers must test for null before using the record.
const BatchTool* find_batch_tool(std::string_view mode) {
  for (const BatchTool& tool : BATCH_TOOL_TABLE)
    if (tool.mode == mode) return &tool;
  return nullptr;
}

std::string unknown_tool_text(std::string_view mode) { return fmt::format("没有这个批量任务：{}。", mode); }

}  // namespace kestrune::tools::batch_page
