// A title run from the start checks to its last log line. The run thread owns
// its rows, counters and files; the page sees only what is posted to it.
#include "titles/engine/title_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "core/atomic_json.h"
#include "core/error.h"
#include "core/file_error.h"
#include "core/file_names.h"
#include "core/local_time.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "platform/files.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "service/title_models.h"
#include "titles/engine/title_choices.h"
#include "titles/engine/title_keep.h"
#include "titles/engine/title_tables.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {

namespace {

// The two names ending in an underscore get the run's time stamp appended. The two risk folder
// names are fixed and serve twice: inside the rename folder for copies, and beside the source
// photos for the originals moved at the end.
constexpr std::string_view RENAME_FOLDER = "AI标题重命名_";
constexpr std::string_view MEDIUM_FOLDER = "中风险图片";
constexpr std::string_view HIGH_FOLDER = "高风险图片";
constexpr std::string_view FAILURE_LIST = "写标题失败清单_";
constexpr std::string_view FAILURE_LIST_HEAD = "以下图片已保留原始序号和表格位置，可单独补跑：";
constexpr std::string_view NOT_PROCESSED_REASON = "任务停止，尚未处理";

// An entry whose type cannot be read counts as no photo, because the error code overload answers
// false instead of throwing. The suffix is lower-cased first, so "A.JPG" and "a.jpg" are judged
// alike.
bool supported_photo(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  const std::string suffix = text::lower(name_suffix(entry.path().filename().string()));
  return std::find(SUPPORTED_IMAGES.begin(), SUPPORTED_IMAGES.end(), suffix) != SUPPORTED_IMAGES.end();
}

// A row for a photo without a title still carries every text field, so it keeps its place in the
// complete workbook. The "_failed" mark is what failed() looks for; the reason travels in the risk
// text.
ojson unsuccessful_record(const std::string& risk) {
  return ojson{{"title", ""}, {"highlights", ""}, {"search_terms", ""}, {"risk", risk}, {"_failed", true}};
}

// Only a boolean true counts. Records of written titles normally lack the key and so read as
// successful.
bool failed(const ojson& record) {
  const auto it = record.find("_failed");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// The first free name of a copy: base + ext, then base_2 + ext, base_3 ... The
// copy itself takes the name, so a file appearing meanwhile is passed over.
fs::path copy_under_free_name(const fs::path& photo, const fs::path& folder, const std::string& base,
                              const std::string& ext) {
  // There is no upper limit: the loop ends with the first copy that succeeds or with an exception.
  // Three .jpg photos titled "Red Mug" become "Red Mug.jpg", "Red Mug_2.jpg" and "Red Mug_3.jpg".
  for (std::size_t serial = 1;; ++serial) {
    const fs::path target = folder / (serial == 1 ? base + ext : fmt::format("{}_{}{}", base, serial, ext));
    if (platform::copy_no_replace(photo, target)) return target;
  }
}

// A folder that already exists is no error, so callers may ask for the same one for each photo. A
// real failure becomes an exception whose text names the folder, which the task log later shows.
void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_file_error("无法创建文件夹 " + folder.string(), ec);
}

// The run's reports other than log lines, each posted to the page.
struct Posted {
  // Each closure takes its own shared_ptr to the sink and its own value. It may therefore run on
  // the page's thread after this object, a local of run_titles, is gone.
  std::shared_ptr<TitleRunSink> sink;
  UiPost post;
  void status(std::string text) const {
    post([sink = sink, text = std::move(text)] { sink->set_status(text); });
  }
  void progress(std::size_t value) const {
    post([sink = sink, value] { sink->set_progress(value); });
  }
  void start_enabled() const {
    post([sink = sink] { sink->set_start_enabled(true); });
  }
};

}  // namespace

// The object check comes first so that a reply of another shape reads as empty text, and callers
// need not test it themselves.
std::string record_text(const ojson& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : json_text_form(*it);
}

// "a.b.JPG" gives ".JPG", while ".jpg" and "photo." give nothing. The case is kept; callers that
// compare or build names lower it themselves.
std::string name_suffix(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// The suffix is cut off by its length, so stem plus suffix is exactly the name again. A name
// without a suffix is all stem.
std::string name_stem(const std::string& name) { return name.substr(0, name.size() - name_suffix(name).size()); }

std::vector<fs::path> list_title_photos(const fs::path& folder) {
  std::vector<fs::path> photos;
  std::error_code ec;
  // With the error code a folder that cannot be opened yields the end iterator, so the loop body
  // never runs. An error while stepping on also ends the loop, and the photos found up to then are
  // kept.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (supported_photo(*it)) photos.push_back(it->path());
  // Keys computed once: the sort compares each photo many times.
  std::vector<std::pair<NaturalKey, fs::path>> keyed;
  keyed.reserve(photos.size());
  // Moving p in the same call as its key is sound: std::move is only a cast, and the path is
  // emptied inside emplace_back, after the key has been computed.
  for (fs::path& p : photos) keyed.emplace_back(natural_sort_key(p), std::move(p));
  // Only the keys are compared, so photos with equal keys stay in the order the folder listed
  // them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  photos.clear();
  for (auto& [key, p] : keyed) photos.push_back(std::move(p));
  return photos;
}

fs::path title_template_path(const std::string& platform, const fs::path& program_dir) {
  return program_dir / "title_templates" / (platform == AMAZON ? "亚马逊标题格式.xlsx" : "TEMU标题格式.xlsx");
}

std::variant<StartRefusal, TitleRunArguments> check_title_start(
    const TitleStartFields& fields, bool worker_alive, const ojson& models,
    const std::map<std::string, std::string>& builtin_prompts, const fs::path& program_dir) {
  auto warn = [](std::string text) { return StartRefusal{BoxKind::warning, "提示", std::move(text)}; };
  // This check comes before anything touches the disk. It is information rather than a warning,
  // since nothing the seller entered is wrong.
  if (worker_alive) return StartRefusal{BoxKind::info, "提示", "标题任务正在运行。"};
  const std::string input = text::strip(fields.input_folder);
  const std::string output = text::strip(fields.output_folder);
  std::error_code ec;
  if (input.empty() || !fs::is_directory(fs::path(input), ec)) return warn("请选择有效的图片文件夹。");
  if (output.empty()) return warn("请选择保存文件夹。");
  // The list is taken once and handed on in the arguments. The run works through this snapshot, so
  // photos added to the folder later are not part of it, and its size fixes the total.
  std::vector<fs::path> files = list_title_photos(input);
  if (files.empty()) return warn("所选文件夹没有支持的图片。");
  // Without the maker's service no list ever arrives: the seller writes one,
  // and the box says where.
  if (!models.is_array() || models.empty())
    return warn("没有可用的标题模型，请先在管理端添加。\n没有管理端时，把模型列表写入 " +
                (program_dir / service::TITLE_MODELS_FILE).string() + "（写法见 README.md 的“全自动图片写标题”）。");
  if (!fields.excel && !fields.rename) return warn("请至少勾选一种结果输出方式。");
  if (fields.excel) {
    const fs::path template_path = title_template_path(fields.platform, program_dir);
    if (!fs::exists(template_path, ec)) return warn("缺少标题模板：" + template_path.filename().string());
  }

  TitleRunArguments args;
  args.files = std::move(files);
  args.output = output;
  // The first model is the fallback when no record bears the chosen name; front() is valid because
  // an empty list was refused above. Among records with the same name the first wins.
  args.config = models.front();
  for (const ojson& model : models) {
    // A record that is not an object gets its end iterator here and is skipped by the test below,
    // so one malformed entry does not stop the search.
    const auto name = model.is_object() ? model.find("name") : model.end();
    if (model.is_object() && name != model.end() && name->is_string() &&
        name->get_ref<const std::string&>() == fields.model_name) {
      args.config = model;
      break;
    }
  }
  args.platform = fields.platform;
  // A built-in source without an entry gives an empty instruction rather than a refusal. An empty
  // or blank instruction, from here or from the box, is replaced by DEFAULT_INSTRUCTION in
  // title_prompt.
  if (fields.instruction_source != NO_BUILTIN) {
    const auto it = builtin_prompts.find(fields.instruction_source);
    args.instruction = it == builtin_prompts.end() ? std::string() : it->second;
  } else {
    args.instruction = fields.prompt_text;
  }
  args.language = fields.language.empty() ? "English" : fields.language;
  args.product_name = text::strip(fields.product_name);
  args.options = {fields.excel, fields.rename, text::strip(fields.prefix), text::strip(fields.suffix)};
  return args;
}

// The public wording is made on the calling thread, before posting, so the raw text never enters
// the page's queue.
void TitleRunContext::append(const std::string& text, bool error) const {
  std::string wording = public_message(text, {}, error);
  if (wording.empty()) return;
  post([sink = sink, wording = std::move(wording)] { sink->append_log(wording); });
}

std::string assemble_title(const std::string& prefix, const std::string& title, const std::string& suffix) {
  std::vector<std::string> parts;
  // Each part is trimmed before it is tested, so blanks alone leave no double space behind: "New
  // ", "Mug" and "  " give "New Mug".
  for (const std::string* part : {&prefix, &title, &suffix}) {
    std::string trimmed = text::strip(*part);
    if (!trimmed.empty()) parts.push_back(std::move(trimmed));
  }
  return text::join(parts, " ");
}

std::string failure_list_line(std::size_t position, const std::string& file_name, const std::string& reason) {
  return fmt::format("{}. {} | {}", position, file_name, reason);
}

void move_risk_sources(const std::vector<std::pair<fs::path, std::string>>& items, const TitleRunContext& context) {
  std::size_t medium = 0;
  std::size_t high = 0;
  for (const auto& [source, level] : items) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is moved like any other entry.
    if (!fs::exists(fs::symlink_status(source, ec))) continue;
    // Whatever is not "medium" goes to the high-risk folder, so callers must pass only those two
    // levels, as run_titles does. The folder lies one level below the photos, where
    // list_title_photos does not look, so a later run over the same input leaves moved photos out.
    const fs::path folder = source.parent_path() / (level == "medium" ? MEDIUM_FOLDER : HIGH_FOLDER);
    create_folder(folder);
    // The photo's own name, else the first free stem_2, stem_3 ...; a name
    // taken meanwhile is passed over, never replaced.
    publish_no_replace(source, folder / source.filename());
    ++(level == "medium" ? medium : high);
  }
  if (medium > 0) context.append(fmt::format("已剪切 {} 张原图到‘中风险图片’文件夹。", medium));
  if (high > 0) context.append(fmt::format("已剪切 {} 张原图到‘高风险图片’文件夹。", high));
}

void write_excel(const fs::path& output, const std::string& platform, const std::vector<TitleRow>& rows,
                 const std::string& stamp, const TitleRunContext& context) {
  const fs::path template_path = title_template_path(platform, context.program_dir);
  std::error_code ec;
  // The start check saw the template, but a long run lies between the two, so it is looked for
  // again.
  if (!fs::exists(template_path, ec)) throw Error("缺少标题模板：" + template_path.filename().string());
  const fs::path complete = output / (platform + "标题_完整结果_" + stamp + ".xlsx");
  const fs::path low_only = output / (platform + "标题_纯低风险_" + stamp + ".xlsx");
  save_excel_result(template_path, platform, rows, complete);
  // Failed rows are dropped by their mark before the risk text is graded, because for them that
  // text holds a failure reason. The complete workbook above keeps them, so its rows match the
  // photo order. With no low-risk row the second workbook is still saved and logged with a count
  // of 0.
  std::vector<TitleRow> low_rows;
  for (const TitleRow& row : rows)
    if (!failed(row.second) && risk_level(record_text(row.second, "risk")) == "low") low_rows.push_back(row);
  save_excel_result(template_path, platform, low_rows, low_only);
  context.append(own_line("完整表格已保存：" + complete.string()));
  context.append(own_line(fmt::format("纯低风险表格已保存：{}（{} 条）", low_only.string(), low_rows.size())));
}

// Works in phases whose order matters: request and deliver each photo in order, fill up rows never
// reached, write the workbooks, drop or hold back the kept titles, write the failure list, and
// move risky originals last. A photo's failure is caught inside the loop and costs only its own
// row; a failure of the run's folders or files goes to the outer catch. Both ways lead to the
// summary and the re-enabled start button.
void run_titles(const TitleRunArguments& args, const TitleRunContext& context) {
  const Posted posted{context.sink, context.post};
  // Taken once, so that the rename folder, both workbooks and the failure list of one run carry
  // the same stamp.
  const std::string stamp = format_local_now("%Y%m%d_%H%M%S");
  std::vector<TitleRow> result_rows;
  std::vector<std::pair<fs::path, std::string>> classified_sources;
  struct FailedRow {
    std::size_t position;
    std::string file_name;
    std::string reason;
  };
  std::vector<FailedRow> failed_rows;
  std::size_t success = 0;
  const fs::path rename_dir = args.output / (std::string(RENAME_FOLDER) + stamp);
  std::set<std::string> copied;
  const auto api_keys = context.api_keys;
  // Each title is kept on disk as soon as its reply is read, on the request's
  // own thread: whatever fails afterwards, the paid title stays for the next
  // run of the same photo. The job hands over {"record", "key", "kept",
  // "keep_failure"}.
  const KeptTitles keeper;
  // Runs on the request threads. It holds args and keeper by reference, so both must outlive the
  // results object that calls it; keeper is declared before it for that reason.
  TitleJob analyze_one = [&args, api_keys, &keeper](const fs::path& image) {
    std::string key;
    try {
      key = KeptTitles::request_key(image, args);
    } catch (...) {
      // A photo that cannot be read fails in the request with its own words.
    }
    // An empty key means the photo could not be identified, so no kept title is looked up. A hit
    // returns at once, without a request and without a new charge.
    if (!key.empty()) {
      if (std::optional<ojson> kept = keeper.find(key)) return ojson{{"record", *kept}, {"key", key}, {"kept", true}};
    }
    ojson outcome{{"record", analyze_title(image, args.platform, args.instruction, args.language, args.product_name,
                                          args.config, api_keys)},
                  {"key", key},
                  {"kept", false}};
    try {
      // The throw lands in the catch just below, which turns it into a "keep_failure" note.
      // Failing to keep a title must not lose it, so the outcome is still returned, with an empty
      // key so that nothing is later counted or dropped for it.
      if (key.empty()) throw Error("无法读取图片。");
      keeper.keep(key, image.filename().string(), outcome["record"]);
    } catch (...) {
      outcome["key"] = "";
      outcome["keep_failure"] = failure_reason(std::current_exception());
    }
    return outcome;
  };
  // The keys of the titles kept for rows whose outputs all stand so far, and
  // how many kept titles stay because an output of their photo failed.
  std::vector<std::string> delivered_keys;
  // A key adds to this count either when its photo's delivery fails or when a later step fails for
  // the whole run. Only successfully delivered rows enter delivered_keys, so no photo is counted
  // by both.
  std::size_t held_back = 0;
  const std::size_t total = args.files.size();

  try {
    create_folder(args.output);
    if (args.options.rename) create_folder(rename_dir);
    {
      // The inner braces end the life of the results object before the remaining rows are filled
      // in and the outputs are written.
      OrderedTitleResults results(args.files, analyze_one, title_workers(args.config), context.stop);
      while (std::optional<TitleItem> item = results.next()) {
        const std::string file_name = item->image.filename().string();
        std::string key;
        posted.status(fmt::format("正在分析 {}/{}：{}", item->index, total, file_name));
        try {
          // An error from the request thread is thrown again here, so it takes the same path as a
          // failed copy. The key is still empty then, and nothing counts as held back.
          if (item->error) std::rethrow_exception(item->error);
          const ojson outcome = std::move(item->data);
          key = record_text(outcome, "key");
          const bool reused = outcome.value("kept", false);
          if (const std::string why = record_text(outcome, "keep_failure"); !why.empty())
            context.append(own_line(fmt::format("标题未能保留在本机：{} · {}", file_name, why)), true);
          ojson record = outcome.contains("record") ? outcome["record"] : ojson::object();
          if (!record.is_object()) record = ojson::object();
          std::string title = assemble_title(args.options.prefix, record_text(record, "title"), args.options.suffix);
          // clean_title_result limited the bare title, but prefix and suffix may have made it too
          // long again, so the limit is applied to the whole. The end of a long suffix may be cut
          // off; rstrip removes a blank left at the cut.
          if (args.platform == AMAZON) title = text::rstrip(text::prefix(title, AMAZON_TITLE_CHARS));
          record["title"] = title;
          const std::string level = risk_level(record_text(record, "risk"));
          if (reused)
            context.append(own_line("已用保留的标题（未再请求模型）：" + file_name + " → " + title));
          else if (args.options.excel)
            context.append(own_line("已分析：" + file_name + " → " + title));
          if (args.options.rename) {
            // Low and any other level share the rename folder itself; only medium and high get a
            // folder of their own.
            const fs::path folder = level == "medium" ? rename_dir / MEDIUM_FOLDER
                                    : level == "high" ? rename_dir / HIGH_FOLDER
                                                      : rename_dir;
            create_folder(folder);
            const std::string base = safe_filename(title, name_stem(file_name));
            copy_under_free_name(item->image, folder, base, text::lower(name_suffix(file_name)));
            // Remembers that this photo was already counted, so that the workbook pass below does
            // not add it a second time when both outputs are on.
            copied.insert(file_name);
            ++success;
            context.append(own_line("完成：" + file_name + " → " + title));
          }
          result_rows.emplace_back(file_name, std::move(record));
          if (level == "medium" || level == "high") classified_sources.emplace_back(item->image, level);
          // Comes last in the try block: the key counts as delivered only once the copy, if asked
          // for, and the row both stand.
          if (!key.empty()) delivered_keys.push_back(key);
        } catch (...) {
          if (!key.empty()) ++held_back;
          const std::exception_ptr failure = std::current_exception();
          const std::string reason = friendly_title_error(failure);
          // The failed photo still gets a row, which keeps the row count equal to the number of
          // photos handled. The fill-up loop below relies on that.
          result_rows.emplace_back(file_name, unsuccessful_record("生成失败：" + reason));
          failed_rows.push_back({item->index, file_name, reason});
          context.append(own_line(fmt::format("失败（已保留第 {} 行）：{} · {}", item->index, file_name,
                                              failure_reason(reason, error_code(failure)))),
                         true);
        }
        posted.progress(item->index);
      }
    }
    // Each handled photo has left one row, so the first one not reached has position size + 1. If
    // a run of 5 is stopped after 3, positions 4 and 5 are added as not processed.
    for (std::size_t p = result_rows.size() + 1; p <= total; ++p) {
      const std::string file_name = args.files[p - 1].filename().string();
      result_rows.emplace_back(file_name, unsuccessful_record("未处理：" + std::string(NOT_PROCESSED_REASON)));
      failed_rows.push_back({p, file_name, std::string(NOT_PROCESSED_REASON)});
    }

    // A workbook that fails still lets the failure list be written: every
    // failed photo stays listed for its second run.
    std::exception_ptr workbook_failure;
    if (args.options.excel && !result_rows.empty()) {
      try {
        write_excel(args.output, args.platform, result_rows, stamp, context);
        // Counts titles only after both workbooks are saved. Rows already counted through their
        // copy are passed over, so success stays within the total when both outputs are on.
        for (const TitleRow& row : result_rows)
          if (!copied.contains(row.first) && !failed(row.second)) ++success;
      } catch (...) {
        workbook_failure = std::current_exception();
      }
    }
    // Kept titles are dropped only now, when every output holding them stands. After a failed
    // workbook they all stay, so the next run can reuse them without paying again.
    if (workbook_failure) {
      held_back += delivered_keys.size();
    } else {
      for (const std::string& key : delivered_keys) keeper.drop(key);
    }
    // Emptied so that the outer catch, which adds what is left in this list, does not count the
    // same titles twice when the workbook failure is rethrown below.
    delivered_keys.clear();
    if (!failed_rows.empty()) {
      const fs::path failure_file = args.output / (std::string(FAILURE_LIST) + stamp + ".txt");
      // The text starts with a UTF-8 byte order mark, so that Windows editors recognise the
      // encoding. The heading ends its own line and each entry begins with a line break, which
      // leaves one blank line between them and none at the end.
      std::string body = "\xEF\xBB\xBF" + std::string(FAILURE_LIST_HEAD) + "\r\n";
      for (const FailedRow& row : failed_rows)
        body += "\r\n" + failure_list_line(row.position, row.file_name, row.reason);
      atomic_write_bytes(failure_file, body);
      context.append(own_line("失败清单已保存：" + failure_file.string()));
    }
    // Rethrown only after the failure list is on disk. It also skips the move below, so the
    // originals stay in the input folder for a second run.
    if (workbook_failure) std::rethrow_exception(workbook_failure);
    if (!classified_sources.empty()) move_risk_sources(classified_sources, context);
  } catch (...) {
    // The failure itself gives the code: its text alone cannot tell a
    // refused folder from any other failure. Every failure here is the
    // run's own about the seller's folders and files ("无法创建文件夹 …"),
    // so its sentence, which names the folder, stays in front of the code:
    // a code's fixed explanation would not say which folder.
    const std::exception_ptr failure = std::current_exception();
    context.append(own_line("任务异常：" + failure_reason(failure_text(failure), error_code(failure))), true);
    // Adds the delivered titles whose keys were not yet dropped when the run broke off. After the
    // list was cleared this adds 0.
    held_back += delivered_keys.size();
  }
  if (held_back > 0) context.append(kept_titles_line(held_back));

  // Everything not counted as a success falls into the second number, including photos never
  // reached because an output folder could not be created.
  const std::string summary = fmt::format("任务结束：成功 {} 条，失败/未处理 {} 条。", success, total - success);
  context.append(summary);
  posted.status(held_back > 0 ? summary + fmt::format("已付费的 {} 条标题已保留，详见任务日志。", held_back) : summary);
  posted.start_enabled();
}

TitleRunner::TitleRunner(std::shared_ptr<TitleRunSink> sink, UiPost post, std::map<std::string, std::string> api_keys,
                         fs::path program_dir)
    : sink_(std::move(sink)), post_(std::move(post)), api_keys_(std::move(api_keys)),
      program_dir_(std::move(program_dir)) {}

std::optional<StartRefusal> TitleRunner::start(const TitleStartFields& fields, const ojson& models,
                                               const std::map<std::string, std::string>& builtin_prompts) {
  // Uses the stored program folder, the same one the run later takes its template from, so the
  // check and the run look at the same file.
  auto checked = check_title_start(fields, running(), models, builtin_prompts, program_dir_);
  if (auto* refusal = std::get_if<StartRefusal>(&checked)) return *refusal;
  auto args = std::make_shared<const TitleRunArguments>(std::move(std::get<TitleRunArguments>(checked)));
  // A fresh event is a cleared one; the run keeps the one it started with.
  stop_ = std::make_shared<platform::StopEvent>();
  sink_->reset_progress(args->files.size());
  sink_->set_start_enabled(false);
  const TitleRunContext context{sink_, post_, api_keys_, stop_, program_dir_};
  // Each run gets its own flag, shared between its thread and this object, so neither depends on
  // the other's lifetime.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  try {
    platform::spawn_daemon("title-run", [args, context, alive] {
      // Cleared however the body ends, after its last post.
      struct Done {
        // The release store pairs with the acquire load in running(): a page that sees false also
        // sees everything the run thread wrote before it.
        std::atomic<bool>& flag;
        ~Done() { flag.store(false, std::memory_order_release); }
      } done{*alive};
      run_titles(*args, context);
    });
  } catch (...) {
    // The button was disabled before the thread was started. If the thread cannot be created, no
    // run exists to enable it again, so it is done here before the error is passed on.
    sink_->set_start_enabled(true);
    throw;
  }
  // Set only after the thread has started. After a failed start running() still answers from the
  // earlier run's flag, or false if there was none, and a new start is possible.
  alive_ = std::move(alive);
  return std::nullopt;
}

void TitleRunner::stop() {
  // The event exists from construction on, so this works before the first start too; start() then
  // replaces it, and an early stop does not reach the next run.
  stop_->set();
  sink_->set_status(TITLE_STOPPING_TEXT);
}

}  // namespace kestrune::titles
