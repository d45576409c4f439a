/*
 * Drives the title batch from its start check to its last log line against a fake provider and
 * real folders, then compares what it leaves behind. A test puts photos into `input`, sets the
 * fake's answers by file name and calls run(), which starts the TitleRunner and finishes it
 * together with the UI queue. The run reports through that queue to the recording sink, so the
 * events may be read only after the queue has been drained. Some tests call run_titles or
 * move_risk_sources themselves and drain afterwards. Later tests make the output refuse writes,
 * and check that titles already paid for are kept and used again.
 */
#include "titles/engine/title_run.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/mount.h>

#include <cstdio>
#include <iostream>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "fakes/chat_completions_fake.h"
#include "images/image_fixtures.h"
#include "records/task_history.h"
#include "support/file_access.h"
#include "support/test_support.h"
#include "titles/title_run_support.h"
#include "titles/engine/title_keep.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {
namespace {

using testing::ChatCompletionsFake;
using testing::EnvGuard;
using testing::ProviderReply;
using testing::TempDir;
using testing_support::RecordingSink;
using testing_support::UiQueue;

// Holds just the openai key, which is the provider that models() names.
const std::map<std::string, std::string> RUN_KEYS = {{"openai", "sk-run-openai-0123456789"}};

// The templates the build writes beside the program.
fs::path shipped_program_dir() { return fs::path(KESTRUNE_APP_BINARY).parent_path(); }

// Lists regular files by their path below `folder`, sorted so that whole lists can be compared.
// Folders are not listed, and a missing or empty folder gives an empty list.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The one entry of `folder` whose name begins with `prefix`.
fs::path one_named(const fs::path& folder, const std::string& prefix) {
  // Output names carry the time of the run after a fixed beginning, so they are found by prefix.
  // None or several matches fail the test through EXPECT, yet the function still returns: an empty
  // path or the last match.
  fs::path found;
  int count = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) {
      found = e.path();
      ++count;
    }
  EXPECT_EQ(count, 1) << prefix;
  return found;
}

// Gives each test its own input folder, fake provider, sink and runner. Tests with several cases
// replace the sink and the runner together, since a runner keeps the sink it was built with.
class TitleRunTest : public ::testing::Test {
 protected:
  TempDir home;
  EnvGuard env;
  ChatCompletionsFake fake;
  fs::path input;
  fs::path output;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  UiQueue queue;
  // Declared last and so destroyed first, while the sink, the queue and the fake it works with
  // still exist.
  std::unique_ptr<TitleRunner> runner;

  void SetUp() override {
    env.set("APPDATA", home.path().string());
    env.set("LOCALAPPDATA", home.path().string());
    env.set("HOME", home.path().string());
    task_history::restore_current("");
    input = home / "照片";
    // Only named here, not created: the run must make both levels itself.
    output = home / "结果" / "本次";
    fs::create_directories(input);
    runner = std::make_unique<TitleRunner>(sink, queue.poster(), RUN_KEYS, shipped_program_dir());
  }

  std::string base() const {
    // Cuts the fixed path off the end of the fake's URL and leaves the base ending in /v1, from
    // which the engine builds the endpoint again.
    const std::string chat = fake.chat_url();
    return chat.substr(0, chat.size() - std::string(testing::CHAT_COMPLETIONS_PATH).size()) + "/v1";
  }

  // A title model: 20 at once for the built-in OpenAI model, else one.
  ojson models(bool twenty = false) const {
    // The name must equal model_name in fields(), and the provider must be a key of RUN_KEYS. With
    // `twenty` off the photos are handled one after another, which gives the log a fixed order.
    return ojson::array({{{"name", "模型"},
                          {"provider", "openai"},
                          {"model", twenty ? "gpt-5.6-sol" : "gpt-4o"},
                          {"base_url", base()}}});
  }

  void photo(const std::string& name, std::optional<ProviderReply> reply = std::nullopt) {
    // The bytes are JPEG whatever extension `name` has; copies take their extension from the name,
    // as 2.png becoming Red Cup.png shows.
    testing::write_file(input / name, testing::jpeg_of(testing::photo(48, 32)));
    // Tied to the photo's name and not to the order of requests. Without a reply here the test has
    // to answer through fake.respond or expect no request.
    if (reply) fake.script_for(name, {*reply});
  }

  TitleStartFields fields(const std::string& platform = "TEMU", bool excel = true, bool rename = true) const {
    // A form that passes the start check once `input` holds a photo, so a test changes just the
    // field it is about. The source "无" means the prompt text is used, which is blank here.
    TitleStartFields f;
    f.input_folder = input.string();
    f.output_folder = output.string();
    f.platform = platform;
    f.instruction_source = "无";
    f.language = "English";
    f.excel = excel;
    f.rename = rename;
    f.model_name = "模型";
    return f;
  }

  void run(const TitleStartFields& f, bool twenty = false) {
    const auto refusal = runner->start(f, models(twenty), {});
    // An ASSERT that fails in this helper leaves the helper only; the calling test goes on with
    // its own checks.
    ASSERT_FALSE(refusal) << refusal->text;
    // Files and events can be compared only when the run is over and its queued calls are
    // delivered, hence both the runner and the queue.
    testing_support::finish(*runner, queue);
    ASSERT_FALSE(runner->running());
  }
};

// --- Start checks -------------------------------------------------------------

TEST_F(TitleRunTest, StartChecksInTheirOrder) {
  // A program folder without templates, for the cases in which one is missing.
  TempDir empty_program;
  fs::create_directories(home / "空");
  testing::write_file(home / "只有文字" / "a.txt", "x");
  // A folder with a picture's name: it must not count as a photo, so this input still has none.
  fs::create_directories(home / "只有文字" / "sub.jpg");
  // The capital extension counts as supported; without this photo the cases after the photo check
  // could not be reached.
  photo("A.JPG");
  struct Case {
    std::string name;
    std::function<void(TitleStartFields&, ojson&, fs::path&, bool&)> change;
    std::optional<StartRefusal> refusal;
  };
  const auto warn = [](std::string text) { return StartRefusal{BoxKind::warning, "提示", std::move(text)}; };
  // The messages show which check speaks first. With both folders blank the input's message is
  // given, so the input is checked before the output. A template is needed only for the workbook,
  // so the copies-only case passes with the empty program folder.
  const std::vector<Case> cases = {
      {"running", [](auto&, auto&, auto&, bool& alive) { alive = true; },
       StartRefusal{BoxKind::info, "提示", "标题任务正在运行。"}},
      {"both folders empty",
       [](TitleStartFields& f, auto&, auto&, auto&) { f.input_folder = "  "; f.output_folder = ""; },
       warn("请选择有效的图片文件夹。")},
      {"input missing", [this](TitleStartFields& f, auto&, auto&, auto&) { f.input_folder = (home / "无").string(); },
       warn("请选择有效的图片文件夹。")},
      {"output blank", [](TitleStartFields& f, auto&, auto&, auto&) { f.output_folder = " \t"; },
       warn("请选择保存文件夹。")},
      {"no photos", [this](TitleStartFields& f, auto&, auto&, auto&) { f.input_folder = (home / "只有文字").string(); },
       warn("所选文件夹没有支持的图片。")},
      {"no models", [](auto&, ojson& m, auto&, auto&) { m = ojson::array(); },
       warn("没有可用的标题模型，请先在管理端添加。\n没有管理端时，把模型列表写入 " +
            (shipped_program_dir() / "title_models.json").string() + "（写法见 README.md 的“全自动图片写标题”）。")},
      {"no output chosen", [](TitleStartFields& f, auto&, auto&, auto&) { f.excel = f.rename = false; },
       warn("请至少勾选一种结果输出方式。")},
      {"template missing", [&](auto&, auto&, fs::path& program, auto&) { program = empty_program.path(); },
       warn("缺少标题模板：TEMU标题格式.xlsx")},
      {"amazon template missing",
       [&](TitleStartFields& f, auto&, fs::path& program, auto&) { f.platform = "亚马逊"; program = empty_program.path(); },
       warn("缺少标题模板：亚马逊标题格式.xlsx")},
      {"copies only need no template",
       [&](TitleStartFields& f, auto&, fs::path& program, auto&) { f.excel = false; program = empty_program.path(); },
       std::nullopt},
      {"output need not exist", [](auto&, auto&, auto&, auto&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The form, models, folder and flag are built anew for each case, so one case's change cannot
    // reach the next.
    TitleStartFields f = fields();
    ojson m = models();
    fs::path program = shipped_program_dir();
    bool alive = false;
    c.change(f, m, program, alive);
    // Gives either a refusal for the message box or the arguments for the run, never both.
    const auto checked = check_title_start(f, alive, m, {}, program);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<StartRefusal>(checked)) << c.name;
      EXPECT_EQ(std::get<StartRefusal>(checked), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<TitleRunArguments>(checked)) << c.name;
    }
  }
}

TEST_F(TitleRunTest, StartCollectsTheRunArguments) {
  // Four of these are photos. ".jpg" and "y.jpg." have no suffix by the rules of name_suffix, and
  // .gif is not supported.
  for (const char* name : {"10.png", "2.jpg", "b1.WEBP", "B1.jpeg", ".jpg", "x.gif", "y.jpg."}) photo(name);
  fs::create_directories(input / "子" );
  // A photo in a subfolder, which the result leaves out: only the input folder itself is searched.
  testing::write_file(input / "子" / "3.jpg", "x");
  TitleStartFields f = fields();
  // The folder fields are trimmed before use; the checks below compare with the paths without
  // blanks.
  f.input_folder = "  " + input.string() + " ";
  f.output_folder = " " + output.string();
  // Names an entry that the built-in map passed below lacks. The instruction then becomes empty,
  // and the typed prompt text is not used in its place.
  f.instruction_source = "亚马逊";
  f.prompt_text = "不会用到";
  f.language = "";
  f.product_name = "  杯子 ";
  f.prefix = " New ";
  f.suffix = "   ";
  f.model_name = "第二";
  ojson m = models();
  // Two models share the name "第二"; the first in the list wins, so "doubao" is expected and not
  // "later".
  m.push_back({{"name", "第二"}, {"provider", "volcengine"}, {"model", "doubao"}, {"base_url", base()}});
  m.push_back({{"name", "第二"}, {"provider", "openai"}, {"model", "later"}, {"base_url", base()}});
  auto checked = check_title_start(f, false, m, {{"TEMU", "T"}}, shipped_program_dir());
  ASSERT_TRUE(std::holds_alternative<TitleRunArguments>(checked));
  const TitleRunArguments& args = std::get<TitleRunArguments>(checked);
  std::vector<std::string> names;
  for (const fs::path& p : args.files) names.push_back(p.filename().string());
  // Numbers sort by value, so 2 comes before 10, and letters sort without regard to case, so
  // B1.jpeg and b1.WEBP are ordered by their extensions. This order fixes each photo's row number
  // in the workbook and the failure list.
  EXPECT_EQ(names, (std::vector<std::string>{"2.jpg", "10.png", "B1.jpeg", "b1.WEBP"}));
  EXPECT_EQ(args.output, output);
  EXPECT_EQ(args.config.value("model", ""), "doubao");
  EXPECT_EQ(args.instruction, "");  // no built-in entry of that name
  EXPECT_EQ(args.language, "English");
  EXPECT_EQ(args.product_name, "杯子");
  EXPECT_EQ(args.options.prefix, "New");
  // A suffix of blanks becomes empty and so adds nothing to a title.
  EXPECT_EQ(args.options.suffix, "");

  f.instruction_source = "无";
  // With the source "无" the typed text is passed on as it stands, outer blanks and line break
  // included.
  f.prompt_text = " 自己的\n说明 ";
  f.model_name = "没有这个";
  checked = check_title_start(f, false, m, {}, shipped_program_dir());
  EXPECT_EQ(std::get<TitleRunArguments>(checked).instruction, " 自己的\n说明 ");
  // An unknown model name falls back to the first model in the list.
  EXPECT_EQ(std::get<TitleRunArguments>(checked).config.value("model", ""), "gpt-4o");
}

TEST_F(TitleRunTest, RefusedStartChangesNothingAndStopWorksWhileIdle) {
  TitleStartFields f = fields();
  // The input folder is still empty at this point, so the start is refused. The exact event list
  // below shows that the refusal itself sends nothing to the sink.
  EXPECT_EQ(runner->start(f, models(), {})->text, "所选文件夹没有支持的图片。");
  // With no run going on, stop() does no more than post its status line.
  runner->stop();
  queue.drain();
  EXPECT_EQ(sink->events(), (std::vector<std::string>{"status:正在停止，已提交的当前图片处理完后结束。"}));
  EXPECT_EQ(fake.request_count(), 0u);
  // The next start clears the stop again.
  photo("1.jpg", ChatCompletionsFake::title("Mug", "风险等级：低"));
  // Had the earlier stop stayed set, this photo would be counted as unprocessed.
  run(fields("TEMU", true, false));
  EXPECT_EQ(sink->log().back(), "任务结束：成功 1 条，失败/未处理 0 条。");
}

// --- Runs -----------------------------------------------------------------------

struct PhotoCase {
  std::string name;
  std::string title;  // empty: the request fails with a policy refusal
  std::string risk;
};

// One batch: the photos with the provider's answers, and what must then stand in the output
// folder, the input folder, the failure list and the last log line.
struct RunCase {
  std::string name;
  std::string platform;
  bool excel;
  bool rename;
  std::vector<PhotoCase> photos;
  std::vector<std::string> copies;           // files below the rename folder; none when `rename` is off
  std::vector<std::string> input_after;      // files below the input folder after the run
  std::vector<std::string> failure_lines;    // after the header and the empty line; none: no list
  std::string final_line;
};

// Runs whole batches with varied outputs and answers, and holds each against the same rules for
// files, workbooks and the order of events.
TEST_F(TitleRunTest, RunsFromTable) {
  // The level is read from the provider's risk text, which may name it in different ways. A text
  // without a level, such as "没有等级" below, is handled like low risk: its copy stays at the top and
  // its source is not moved.
  const std::string low = "风险等级：低，原创图案";
  const std::string medium = "中风险：图案近似知名角色";
  const std::string high = "高风险，含商标";
  const std::vector<RunCase> cases = {
      {"all succeed",
       "TEMU", true, true,
       {{"1.jpg", "Blue Mug", low}, {"2.png", "Red Cup", medium}, {"3.JPG", "Green Bowl", high}},
       {"Blue Mug.jpg", "中风险图片/Red Cup.png", "高风险图片/Green Bowl.jpg"},
       {"1.jpg", "中风险图片/2.png", "高风险图片/3.JPG"},
       {},
       "任务结束：成功 3 条，失败/未处理 0 条。"},
      {"second of three fails",
       "TEMU", true, true,
       {{"a.jpg", "Alpha", low}, {"b.jpg", "", ""}, {"c.jpg", "Gamma", "没有等级"}},
       {"Alpha.jpg", "Gamma.jpg"},
       {"a.jpg", "b.jpg", "c.jpg"},
       {"2. b.jpg | 违反平台政策"},
       "任务结束：成功 2 条，失败/未处理 1 条。"},
      {"every photo fails",
       "亚马逊", true, false,
       {{"a.jpg", "", ""}, {"b.jpg", "", ""}},
       {},
       {"a.jpg", "b.jpg"},
       {"1. a.jpg | 违反平台政策", "2. b.jpg | 违反平台政策"},
       "任务结束：成功 0 条，失败/未处理 2 条。"},
      {"excel only counts good rows",
       "TEMU", true, false,
       {{"a.jpg", "Alpha", high}, {"b.jpg", "Beta", low}},
       {},
       {"b.jpg", "高风险图片/a.jpg"},
       {},
       "任务结束：成功 2 条，失败/未处理 0 条。"},
      {"copies only",
       "TEMU", false, true,
       {{"a.jpg", "Alpha", low}, {"b.jpg", "", ""}},
       {"Alpha.jpg"},
       {"a.jpg", "b.jpg"},
       {"2. b.jpg | 违反平台政策"},
       "任务结束：成功 1 条，失败/未处理 1 条。"},
      {"duplicate titles and forbidden names",
       "TEMU", false, true,
       {{"a.jpg", "Same: Title", low}, {"b.jpg", "Same: Title", low}, {"c.jpg", "Same: Title", medium},
        {"IMG_7.JPG", "???", low}, {"d.jpg", "Same: Title", low}},
       {"IMG_7.jpg", "Same Title.jpg", "Same Title_2.jpg", "Same Title_3.jpg", "中风险图片/Same Title.jpg"},
       {"IMG_7.JPG", "a.jpg", "b.jpg", "d.jpg", "中风险图片/c.jpg"},
       {},
       "任务结束：成功 5 条，失败/未处理 0 条。"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so both folders are emptied; files of an earlier batch would
    // otherwise enter the lists and break one_named.
    fs::remove_all(input);
    fs::remove_all(home / "结果");
    fs::create_directories(input);
    sink = std::make_shared<RecordingSink>();
    runner = std::make_unique<TitleRunner>(sink, queue.poster(), RUN_KEYS, shipped_program_dir());
    // An empty title scripts a 400 whose text mentions content_policy, which is reported as
    // "违反平台政策".
    for (const PhotoCase& p : c.photos)
      photo(p.name, p.title.empty() ? ChatCompletionsFake::error(400, "blocked by content_policy")
                                    : ChatCompletionsFake::title(p.title, p.risk));
    run(fields(c.platform, c.excel, c.rename));

    EXPECT_EQ(files_in(input), c.input_after);
    const std::vector<std::string> out = files_in(output);
    const bool has_rename_folder =
        std::any_of(out.begin(), out.end(), [](const std::string& f) { return f.rfind("AI标题重命名_", 0) == 0; });
    if (c.rename) {
      EXPECT_EQ(files_in(one_named(output, "AI标题重命名_")), c.copies);
    } else {
      EXPECT_FALSE(has_rename_folder);
      // "完成：" lines announce finished copies, so none may appear when copies are switched off.
      for (const std::string& line : sink->log()) EXPECT_NE(line.rfind("完成：", 0), 0u) << line;
    }
    const auto workbooks = std::count_if(out.begin(), out.end(), [](const std::string& f) {
      return f.size() > 5 && f.substr(f.size() - 5) == ".xlsx";
    });
    // One workbook holds the complete result and one the low-risk rows; both are written even when
    // every photo failed.
    EXPECT_EQ(workbooks, c.excel ? 2 : 0);
    if (c.failure_lines.empty()) {
      EXPECT_TRUE(std::none_of(out.begin(), out.end(),
                               [](const std::string& f) { return f.rfind("写标题失败清单_", 0) == 0; }));
    } else {
      // The list begins with a UTF-8 byte order mark, uses CRLF, and has an empty line after the
      // header but no line break at its end.
      std::string expected = "\xEF\xBB\xBF以下图片已保留原始序号和表格位置，可单独补跑：\r\n";
      for (const std::string& line : c.failure_lines) expected += "\r\n" + line;
      EXPECT_EQ(testing::read_file(one_named(output, "写标题失败清单_")), expected);
    }
    const std::vector<std::string> events = sink->events();
    // Guards the indexing from the end of the list just below.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "button:1");
    // The closing order is fixed: the log line, the same text as status, and last the button that
    // allows a new start.
    EXPECT_EQ(events[events.size() - 2], "status:" + c.final_line);
    EXPECT_EQ(events[events.size() - 3], "log:" + c.final_line);
    // The progress range is set before the button is switched off, and counts every photo of the
    // batch.
    EXPECT_EQ(events[0], "reset:" + std::to_string(c.photos.size()));
    EXPECT_EQ(events[1], "button:0");
    // The sink must be called on the thread that drains the queue, which is this one, and not from
    // the run's workers.
    EXPECT_TRUE(sink->all_on(std::this_thread::get_id()));
  }
}

// The model that takes one photo at a time makes the whole list of events predictable, so it is
// compared in full.
TEST_F(TitleRunTest, LogLinesOfOneRunInOrder) {
  // Inner runs of blanks shrink to one and the prefix is trimmed, so "  Blue   Mug " with " New "
  // becomes "New Blue Mug".
  photo("1.jpg", ChatCompletionsFake::title("  Blue   Mug ", "中风险"));
  photo("2.jpg", ChatCompletionsFake::error(400, "content_filter"));
  TitleStartFields f = fields("TEMU", true, true);
  f.prefix = " New ";
  run(f);
  // The three paths carry the time of the run, so they are looked up on disk before the expected
  // lines are built.
  const fs::path failure_list = one_named(output, "写标题失败清单_");
  const fs::path complete = one_named(output, "TEMU标题_完整结果_");
  const fs::path low = one_named(output, "TEMU标题_纯低风险_");
  std::vector<std::string> events = sink->events();
  // A failure line names the photo, the reason and the code.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "reset:2",
                        "button:0",
                        "status:正在分析 1/2：1.jpg",
                        "log:已分析：1.jpg → New Blue Mug",
                        "log:完成：1.jpg → New Blue Mug",
                        "progress:1",
                        "status:正在分析 2/2：2.jpg",
                        "log:失败（已保留第 2 行）：2.jpg · 违反平台政策（错误代码：HTTP-400）",
                        "progress:2",
                        "log:完整表格已保存：" + complete.string(),
                        "log:纯低风险表格已保存：" + low.string() + "（0 条）",
                        "log:失败清单已保存：" + failure_list.string(),
                        "log:已剪切 1 张原图到‘中风险图片’文件夹。",
                        "log:任务结束：成功 1 条，失败/未处理 1 条。",
                        "status:任务结束：成功 1 条，失败/未处理 1 条。",
                        "button:1",
                    }));
  // The reason itself stands in the failure list.
  EXPECT_NE(testing::read_file(failure_list).find("2. 2.jpg | 违反平台政策"), std::string::npos);
}

// The limit applies to the assembled title with its prefix and suffix, and counts code points, not
// bytes.
TEST_F(TitleRunTest, AmazonTitlesAreCutTo45CodePointsTemuTitlesAreNot) {
  const std::string title = "Ceramic Coffee Mug With Handle";  // 30
  photo("1.jpg", ChatCompletionsFake::title(title, "低风险"));
  TitleStartFields f = fields("亚马逊", false, true);
  f.prefix = "Kitchen Gift";  // 12 + 1 + 30 + 1 + suffix
  f.suffix = "Large Size";    // 53 code points in all
  run(f);
  // The prefix, the title and the two joining blanks take 12 + 1 + 30 + 1 = 44, so just the L of
  // the suffix still fits.
  const std::string amazon = "Kitchen Gift Ceramic Coffee Mug With Handle L";
  ASSERT_EQ(text::length(amazon), 45u);
  EXPECT_EQ(files_in(one_named(output, "AI标题重命名_")), std::vector<std::string>{amazon + ".jpg"});

  // Clears the first run's folder, so that one_named finds a single rename folder after the
  // second.
  fs::remove_all(output);
  fake.script_for("1.jpg", {ChatCompletionsFake::title(title, "低风险")});
  f.platform = "TEMU";
  f.suffix = "Large    ";  // trimmed: the cut would leave a trailing blank under Amazon
  run(f);
  // 44 code points plus "Large" make 49, above Amazon's limit, and TEMU keeps them all.
  EXPECT_EQ(files_in(one_named(output, "AI标题重命名_")),
            std::vector<std::string>{"Kitchen Gift Ceramic Coffee Mug With Handle Large.jpg"});
}

TEST_F(TitleRunTest, StopWithTwentyInFlightDeliversThemAndListsTheRest) {
  // No replies are scripted here, since the handler below answers every request.
  for (int i = 1; i <= 30; ++i) photo(std::to_string(i) + ".jpg");
  // Stop is pressed once all twenty requests are out and before any reply
  // leaves: the twenty photos sent are paid for and must all be delivered.
  // Every request waits for the twentieth, so no worker's start can race the
  // press (the fake answers on more threads than twenty).
  std::mutex arrived_mutex;
  std::condition_variable all_arrived;
  std::size_t arrived = 0;
  std::once_flag pressed;
  // Runs on the fake's own threads, several at once, so `arrived` is touched only under the mutex.
  fake.respond([&](const testing::ProviderRequest& request) -> std::optional<ProviderReply> {
    {
      std::unique_lock lock(arrived_mutex);
      if (++arrived == 20) all_arrived.notify_all();
      // Bounded so that a run sending fewer than twenty fails instead of hanging.
      all_arrived.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= 20; });
    }
    // call_once makes the other threads wait until the first has returned from stop(), so no
    // answer can leave before the stop is set. The lock has been released by then.
    std::call_once(pressed, [&] { runner->stop(); });
    return ChatCompletionsFake::title("Title " + ChatCompletionsFake::photo_name(request), "低");
  });
  // The second argument picks the model that may have twenty requests open at once.
  run(fields("TEMU", true, true), true);
  // The stop keeps the other ten photos from being sent.
  EXPECT_EQ(fake.request_count(), 20u);
  const std::vector<std::string> events = sink->events();
  std::vector<std::string> progress;
  for (const std::string& e : events)
    if (e.rfind("progress:", 0) == 0) progress.push_back(e);
  // Progress moves only for photos that were sent and answered, so it ends at 20 of 30.
  ASSERT_EQ(progress.size(), 20u);
  EXPECT_EQ(progress.back(), "progress:20");
  EXPECT_EQ(files_in(one_named(output, "AI标题重命名_")).size(), 20u);
  std::string expected = "\xEF\xBB\xBF以下图片已保留原始序号和表格位置，可单独补跑：\r\n";
  // The names are numbers sorted by value, so photo p also stands at place p.
  for (int p = 21; p <= 30; ++p) expected += fmt::format("\r\n{}. {}.jpg | 任务停止，尚未处理", p, p);
  EXPECT_EQ(testing::read_file(one_named(output, "写标题失败清单_")), expected);
  EXPECT_EQ(sink->log().back(), "任务结束：成功 20 条，失败/未处理 10 条。");
  // The complete workbook holds every photo at its own row.
  const ojson cells = testing_support::read_back(one_named(output, "TEMU标题_完整结果_"))["cells"]["标题"];
  // Row 1 holds the headings, so photo n is in row n + 1: photo 20 in row 21 and photo 30 in row
  // 31. Column A holds the name, B the title, and C the reason when a photo was not processed.
  EXPECT_EQ(cells["B21"]["value"], "Title 20.jpg");
  EXPECT_EQ(cells["A31"]["value"], "30.jpg");
  EXPECT_EQ(cells["C31"]["value"], "未处理：任务停止，尚未处理");
}

TEST_F(TitleRunTest, StopBeforeTheFirstSubmissionLeavesEveryPhotoUnprocessed) {
  photo("1.jpg");
  photo("2.jpg");
  // Only the arguments are wanted here; the run is called directly, because runner->start() would
  // clear the stop.
  auto checked = check_title_start(fields("TEMU", true, true), false, models(), {}, shipped_program_dir());
  auto stop = std::make_shared<platform::StopEvent>();
  // Set before the run begins, so that even the first submission is held back.
  stop->set();
  run_titles(std::get<TitleRunArguments>(checked), {sink, queue.poster(), RUN_KEYS, stop, shipped_program_dir()});
  // run_titles was called on this thread, so its queued events reach the sink only with this
  // drain.
  queue.drain();
  EXPECT_EQ(fake.request_count(), 0u);
  // The rename folder exists although nothing was copied: one_named requires it, and the list
  // shows it holds no file.
  EXPECT_EQ(files_in(one_named(output, "AI标题重命名_")), std::vector<std::string>{});
  EXPECT_EQ(testing::read_file(one_named(output, "写标题失败清单_")),
            "\xEF\xBB\xBF以下图片已保留原始序号和表格位置，可单独补跑：\r\n\r\n1. 1.jpg | 任务停止，尚未处理"
            "\r\n2. 2.jpg | 任务停止，尚未处理");
  EXPECT_EQ(sink->log().back(), "任务结束：成功 0 条，失败/未处理 2 条。");
  for (const std::string& e : sink->events()) EXPECT_NE(e.rfind("progress:", 0), 0u) << e;
}

// Names cannot be settled when the run starts; whether one is free has to be seen when the copy is
// made.
TEST_F(TitleRunTest, NameTakenDuringTheRunGetsTheNextFreeName) {
  photo("1.jpg");
  // The handler runs while the photo's request is open, after the run has made the rename folder
  // and before the title is known.
  fake.respond([&](const testing::ProviderRequest&) -> std::optional<ProviderReply> {
    // Another program writes the very name while the photo is analysed.
    testing::write_file(one_named(output, "AI标题重命名_") / "Blue Mug.jpg", "theirs");
    return ChatCompletionsFake::title("Blue Mug", "低");
  });
  run(fields("TEMU", false, true));
  const fs::path folder = one_named(output, "AI标题重命名_");
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"Blue Mug.jpg", "Blue Mug_2.jpg"}));
  // The other program's file must keep its content; the copy goes to the next name instead of
  // replacing it.
  EXPECT_EQ(testing::read_file(folder / "Blue Mug.jpg"), "theirs");
  // A copy is the source byte for byte. The source is still in the input folder because its risk
  // is low.
  EXPECT_EQ(testing::read_file(folder / "Blue Mug_2.jpg"), testing::read_file(input / "1.jpg"));
}

// Each failed photo's line names it, says why in words and ends in the code;
// what the provider said stays out of it.
TEST_F(TitleRunTest, AFailedPhotosLineNamesItAndSaysWhy) {
  // The provider's texts carry a key and an address on purpose, so that the log can be searched
  // for both.
  photo("a.b.jpg", ChatCompletionsFake::error(401, "invalid key sk-abc123 at api.example.com"));
  photo("iPhone.15.Case.jpg", ChatCompletionsFake::error(500, "upstream https://api.example.com failed"));
  photo("c.jpg", ChatCompletionsFake::error(429, "slow down"));
  run(fields("TEMU", true, false));
  const std::vector<std::string> log = sink->log();
  // The numbers are places in the sorted batch, a.b, c, iPhone.15.Case, and not the order in which
  // the photos were added here. The wording follows from the status alone.
  for (const std::string line : {"失败（已保留第 1 行）：a.b.jpg · 密钥未被服务接受（错误代码：HTTP-401）",
                                 "失败（已保留第 3 行）：iPhone.15.Case.jpg · 服务出错，请稍后重试（错误代码：HTTP-500）",
                                 "失败（已保留第 2 行）：c.jpg · 请求过于频繁，请稍后重试（错误代码：HTTP-429）"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << "\n" << ::testing::PrintToString(log);
  for (const std::string& line : log) {
    EXPECT_EQ(line.find("example"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
  }
}

// Photos whose names hold dots and provider or route names, titled with
// their names: the log shows each name and title exactly as the workbook
// holds them.
TEST_F(TitleRunTest, TheLogShowsTheNamesAndTitlesTheWorkbookHolds) {
  // Inner dots, an underscore and full-width brackets, which have to pass through the log and the
  // workbook unchanged.
  const std::vector<std::string> names = {"OpenAI_Pelorin.v2.jpg", "photo.final.jpg", "失败_Gemini（全角）.jpg"};
  for (const std::string& name : names) {
    // Takes off the four characters of ".jpg" and leaves the inner dots in the stem.
    const std::string stem = name.substr(0, name.size() - 4);
    photo(name, ChatCompletionsFake::title("Handmade " + stem + " Gift", "低风险"));
  }
  run(fields("TEMU", true, false));
  const ojson cells = testing_support::read_back(one_named(output, "TEMU标题_完整结果_"))["cells"]["标题"];
  const std::vector<std::string> log = sink->log();
  // Starts at 2, below the headings. Name and title are read from the workbook, so the test need
  // not know the sort order.
  for (std::size_t row = 2; row < 2 + names.size(); ++row) {
    const std::string name = cells["A" + std::to_string(row)]["value"].get<std::string>();
    const std::string title = cells["B" + std::to_string(row)]["value"].get<std::string>();
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    EXPECT_EQ(title, "Handmade " + name.substr(0, name.size() - 4) + " Gift");
    EXPECT_NE(std::find(log.begin(), log.end(), "已分析：" + name + " → " + title), log.end());
  }
  for (const std::string& line : log) EXPECT_EQ(line.find("图片服务"), std::string::npos) << line;
}

TEST_F(TitleRunTest, ACopyThatFailsFailsItsPhotoOnly) {
  photo("1.jpg");
  photo("2.jpg", ChatCompletionsFake::title("Beta", "低风险"));
  fake.respond([&](const testing::ProviderRequest& request) -> std::optional<ProviderReply> {
    // Returning nullopt leaves the answer to the reply scripted for that photo, here the one for
    // 2.jpg.
    if (ChatCompletionsFake::photo_name(request) != "1.jpg") return std::nullopt;
    // The medium-risk folder cannot be made: a file holds its name.
    testing::write_file(one_named(output, "AI标题重命名_") / "中风险图片", "in the way");
    return ChatCompletionsFake::title("Alpha", "中风险");
  });
  run(fields("TEMU", true, true));
  const std::vector<std::string> log = sink->log();
  ASSERT_GE(log.size(), 4u);
  // The title is logged before the copy is tried, so a photo can have its analysed line and then a
  // failure line.
  EXPECT_EQ(log[0], "已分析：1.jpg → Alpha");
  EXPECT_TRUE(log[1].starts_with("失败（已保留第 1 行）：1.jpg · ")) << log[1];  // the photo's failure line
  EXPECT_NE(log[1].find(" · 无法创建文件夹 "), std::string::npos) << log[1];
  EXPECT_TRUE(log[1].ends_with("（错误代码：E-FILE-MISSING）")) << log[1];
  EXPECT_EQ(log[2], "已分析：2.jpg → Beta");
  EXPECT_EQ(log[3], "完成：2.jpg → Beta");
  // The photo counts as failed although its title arrived, since one of the wanted results is
  // missing.
  EXPECT_EQ(log.back(), "任务结束：成功 1 条，失败/未处理 1 条。");
  // Its source stays: a failed photo is not moved aside.
  EXPECT_EQ(files_in(input), (std::vector<std::string>{"1.jpg", "2.jpg"}));
  const std::string list = testing::read_file(one_named(output, "写标题失败清单_"));
  // A photo that failed at its copy goes into the failure list just like one whose request failed.
  EXPECT_NE(list.find("\r\n1. 1.jpg | "), std::string::npos) << list;
}

// Whether a run's failure line, "任务异常：" then the reason then `code`,
// starts with `starts` and ends with `ends`. The paths in the reason are
// shown whole, however long TMPDIR makes them.
::testing::AssertionResult failure_line_reads(const std::string& line, const std::string& starts,
                                              const std::string& ends, const std::string& code) {
  // The code is checked first, so a line without one is reported as such and not as a wrong
  // ending.
  if (!line.ends_with(code)) return ::testing::AssertionFailure() << "no code at its end: " << line;
  if (line.starts_with(starts) && line.ends_with(ends)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << line;
}

// A failure outside any single photo ends the run with a "任务异常：" line, the final count and the
// button switched on again.
TEST_F(TitleRunTest, FailuresOfTheWholeRun) {
  photo("1.jpg", ChatCompletionsFake::error(400, "content_policy"));
  // An output folder that cannot be made: nothing is sent.
  testing::write_file(home / "文件", "x");
  TitleStartFields f = fields("TEMU", true, false);
  f.output_folder = (home / "文件" / "子").string();
  run(f);
  // The output folder is made before the first request, so nothing is paid for when it cannot
  // exist.
  EXPECT_EQ(fake.request_count(), 0u);
  std::vector<std::string> log = sink->log();
  // Exactly two lines: the run's failure and the closing count, with no line for the photo.
  ASSERT_EQ(log.size(), 2u);
  // The run's failure in words, the folder it could not make named, then its code.
  EXPECT_TRUE(failure_line_reads(log[0], "任务异常：无法创建文件夹 " + f.output_folder + "：", "（错误代码：E-FILE-MISSING）",
                                 "（错误代码：E-FILE-MISSING）"));
  EXPECT_EQ(log[1], "任务结束：成功 0 条，失败/未处理 1 条。");
  EXPECT_EQ(sink->events().back(), "button:1");
}

TEST_F(TitleRunTest, AnOutputFolderThatRefusesWritesIsReportedAsSuch) {
  photo("1.jpg", ChatCompletionsFake::title("Alpha", "低风险"));
  const fs::path locked = home / "只读";
  fs::create_directories(locked);
  // Reading and entering stay allowed and writing is taken from everyone, so the folder passes for
  // a valid one until something is created in it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::string name;
    fs::path output;
    // The run's failure: what could not be written, why, then the code
    // (the workbook's name carries the run's time between the two).
    std::string starts, ends;
  };
  const std::string code = "（错误代码：E-FILE-PERMISSION）";
  // The first case fails when the output folder is created. In the second the folder already
  // exists, so the failure comes later, at the workbook, and names that file.
  const std::vector<Case> cases = {
      {"a folder to be made inside it", locked / "本次",
       "任务异常：无法创建文件夹 " + (locked / "本次").string() + "：没有访问权限" + code, code},
      {"the folder itself: workbook and failure list refused", locked,
       "任务异常：写入文件失败：" + (locked / "TEMU标题_完整结果_").string(), ".xlsx（没有访问权限）" + code},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<RecordingSink>();
    runner = std::make_unique<TitleRunner>(sink, queue.poster(), RUN_KEYS, shipped_program_dir());
    TitleStartFields f = fields("TEMU", true, false);
    f.output_folder = c.output.string();
    {
      // Lasts for the run only; the block ends before the log is looked at.
      testing::PermissionBitsHold hold;
      ASSERT_TRUE(hold.ok());
      run(f);
    }
    // The folder that refused, why, then the code: a bare code told the
    // seller nothing of what to mend.
    const std::vector<std::string> log = sink->log();
    // Searched for and not indexed, because the second case gets further and logs other lines
    // first.
    const auto line =
        std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("任务异常："); });
    ASSERT_NE(line, log.end()) << ::testing::PrintToString(log);
    EXPECT_TRUE(failure_line_reads(*line, c.starts, c.ends, code));
  }
  // Neither case may leave anything behind, not even a partly written workbook.
  EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(TitleRunTest, WorkbookFailureStillWritesTheFailureList) {
  photo("1.jpg", ChatCompletionsFake::title("Alpha", "高风险"));
  photo("2.jpg", ChatCompletionsFake::error(400, "content_policy"));
  // The template goes after the start check passed: the run finds it gone.
  TempDir program;
  // A program folder of its own, so the template can be deleted without touching the one other
  // tests use.
  fs::create_directories(program / "title_templates");
  fs::copy_file(shipped_program_dir() / "title_templates" / "TEMU标题格式.xlsx",
                program.path() / "title_templates" / "TEMU标题格式.xlsx");
  runner = std::make_unique<TitleRunner>(sink, queue.poster(), RUN_KEYS, program.path());
  // run() cannot be used here: the template must be there when start() checks for it and be gone
  // when the run comes to fill it.
  ASSERT_FALSE(runner->start(fields("TEMU", true, false), models(), {}));
  fs::remove(program.path() / "title_templates" / "TEMU标题格式.xlsx");
  testing_support::finish(*runner, queue);
  const std::vector<std::string> log = sink->log();
  // The order is: the title of photo 1, the failure of photo 2, the saved failure list, the run's
  // failure, the kept titles and the closing count.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "已分析：1.jpg → Alpha");
  EXPECT_EQ(log[2].rfind("失败清单已保存：", 0), 0u);
  EXPECT_EQ(log[3], "任务异常：缺少标题模板：TEMU标题格式.xlsx（错误代码：E-GENERATION）");
  // The one paid title is kept for the next run, which the log explains.
  EXPECT_EQ(log[4], kept_titles_line(1));
  // No count of rows that only the workbook would have held, no risk folders.
  EXPECT_EQ(log[5], "任务结束：成功 0 条，失败/未处理 2 条。");
  // Alpha is of high risk, yet its source is not moved, because the workbook that would show it
  // was not written.
  EXPECT_EQ(files_in(input), (std::vector<std::string>{"1.jpg", "2.jpg"}));
  // Lists only photo 2. Photo 1 has its title, so it needs no new request, although the count
  // above treats both as not done.
  EXPECT_EQ(testing::read_file(one_named(output, "写标题失败清单_")),
            "\xEF\xBB\xBF以下图片已保留原始序号和表格位置，可单独补跑：\r\n\r\n2. 2.jpg | 违反平台政策");
}

// A tmpfs mounted on a folder, unmounted however the test ends; only where
// this process may mount.
class SmallDisk {
 public:
  // mount() needs rights that many test machines do not give; on failure `mounted_` stays false
  // and the caller has to ask mounted(). The size of 256k makes the disk quick to fill and keeps
  // the machine's own disk out of it.
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open, so
    // the folder below can be removed.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Fills the disk up to its last byte.
  void fill() const {
    std::FILE* file = std::fopen((at_ / "filler").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string block(4096, 'x');
    // The flush after each block matters: stdio may buffer the data, and a full disk shows up only
    // when it is really written.
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
    }
    std::fclose(file);
    // A second file takes what the 4096-byte blocks may have left over, one byte at a time. fopen
    // may itself fail on a full disk, hence the tests for null.
    std::FILE* byte = std::fopen((at_ / "byte").c_str(), "wb");
    while (byte && std::fputc('x', byte) != EOF && std::fflush(byte) == 0) {
    }
    if (byte) std::fclose(byte);
  }
  void free_space() const {
    // Removes just the two filler files, so whatever the run managed to write stays for the next
    // one.
    fs::remove(at_ / "filler");
    fs::remove(at_ / "byte");
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Each case runs the same nine photos twice: first with an output that refuses writes, then with a
// working one that must be served from the kept titles.
TEST_F(TitleRunTest, PaidTitlesOutliveAnOutputThatCannotBeWrittenAndAreNotPaidAgain) {
  // Answers every request in the same way, so a second request for a photo would succeed
  // unnoticed; only the request count gives it away.
  fake.respond([](const testing::ProviderRequest& request) -> std::optional<ProviderReply> {
    return ChatCompletionsFake::title("Title " + ChatCompletionsFake::photo_name(request), "风险等级：低");
  });
  for (int i = 1; i <= 9; ++i) photo(std::to_string(i) + ".jpg");
  // `rename` switches the copies on, so the full-disk case fails at the copies as well as at the
  // workbooks.
  struct Case {
    std::string name;
    bool rename;
    // Makes the output refuse what the run writes, and undoes it; false when
    // this machine cannot make it.
    std::function<bool()> refuse;
    std::function<void()> mend;
  };
  const fs::path locked = home / "只读";
  // Both live outside the case functions, as `refuse` creates them and `mend` or the end of the
  // loop lets them go. They are destroyed before the fixture's folders, so the small disk is
  // unmounted first.
  std::unique_ptr<testing::PermissionBitsHold> hold;
  std::unique_ptr<SmallDisk> disk;
  const std::vector<Case> cases = {
      {"a folder that refuses writes", false,
       [&] {
         fs::create_directories(locked);
         fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
         // Changes the fixture's member, from which fields() takes the output folder for both runs
         // of the case.
         output = locked;
         hold = std::make_unique<testing::PermissionBitsHold>();
         return hold->ok();
       },
       [&] {
         hold.reset();
         fs::permissions(locked, fs::perms::owner_all);
       }},
      {"a full disk, workbooks and copies", true,
       [&] {
         disk = std::make_unique<SmallDisk>(home / "小盘");
         if (!disk->mounted()) return false;
         disk->fill();
         // Lies on the small disk, so the copies and the workbooks both meet the lack of space.
         output = home / "小盘" / "本次";
         return true;
       },
       [&] { disk->free_space(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake.request_count();
    sink = std::make_shared<RecordingSink>();
    runner = std::make_unique<TitleRunner>(sink, queue.poster(), RUN_KEYS, shipped_program_dir());
    // A machine without the needed rights skips the case with a printed note and does not fail the
    // test.
    if (!c.refuse()) {
      std::cout << "[ NOTE ] this machine cannot make " << c.name << "; that case did not run\n";
      disk.reset();
      continue;
    }
    run(fields("TEMU", true, c.rename));
    c.mend();
    // The refused output does not stop the requests: all nine photos were asked for and answered.
    EXPECT_EQ(fake.request_count() - before, 9u);
    std::vector<std::string> log = sink->log();
    EXPECT_NE(std::find(log.begin(), log.end(), kept_titles_line(9)), log.end()) << ::testing::PrintToString(log);
    // Next to last, as the button event closes the run. The status adds the number of kept titles
    // to the usual count.
    EXPECT_EQ(sink->events()[sink->events().size() - 2],
              "status:任务结束：成功 0 条，失败/未处理 9 条。已付费的 9 条标题已保留，详见任务日志。");

    // Once the output takes writes again, the same photos cost nothing.
    sink = std::make_shared<RecordingSink>();
    runner = std::make_unique<TitleRunner>(sink, queue.poster(), RUN_KEYS, shipped_program_dir());
    run(fields("TEMU", true, c.rename));
    // `before` is still the count from the start of the case, so a total of 9 means the second run
    // sent nothing.
    EXPECT_EQ(fake.request_count() - before, 9u) << "the second run asked the model again";
    log = sink->log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("已用保留的标题（未再请求模型）："); }),
              9)
        << ::testing::PrintToString(log);
    EXPECT_EQ(log.back(), "任务结束：成功 9 条，失败/未处理 0 条。");
    const ojson cells = testing_support::read_back(one_named(output, "TEMU标题_完整结果_"))["cells"]["标题"];
    for (int i = 1; i <= 9; ++i) {
      // Photo i stands in row i + 1 under the headings, with the same title the first run paid
      // for.
      EXPECT_EQ(cells[fmt::format("A{}", i + 1)]["value"], fmt::format("{}.jpg", i));
      EXPECT_EQ(cells[fmt::format("B{}", i + 1)]["value"], fmt::format("Title {}.jpg", i));
    }
    if (c.rename) {
      const std::vector<std::string> out = files_in(output);
      EXPECT_EQ(std::count_if(out.begin(), out.end(),
                              [](const std::string& f) { return f.starts_with("AI标题重命名_"); }),
                9)
          << ::testing::PrintToString(out);
    }
    // Written whole, the kept titles are gone.
    EXPECT_TRUE(fs::is_empty(kept_titles_root()));
    // Unmounts the small disk before the next case; it does nothing when the case had none.
    disk.reset();
  }
}

// --- Risk folders ------------------------------------------------------------------

TEST_F(TitleRunTest, RiskFoldersCountCollideAndSkipGoneSources) {
  const std::shared_ptr<RecordingSink> local = std::make_shared<RecordingSink>();
  // Moving needs only the sink and the poster; the keys, the stop event and the program folder are
  // left empty.
  const TitleRunContext context{local, queue.poster(), {}, nullptr, {}};
  // Each file contains its own name, so a moved file can be recognised under a new one.
  for (const char* name : {"a.jpg", "b.png", "c.jpg", "d.tar.gz"}) testing::write_file(input / name, name);
  fs::create_directories(input / "高风险图片");
  // c.jpg and c_2.jpg are taken in the high-risk folder, so the moved c.jpg has to become c_3.jpg
  // and the earlier files stay.
  testing::write_file(input / "高风险图片" / "c.jpg", "earlier");
  testing::write_file(input / "高风险图片" / "c_2.jpg", "earlier 2");
  // gone.jpg does not exist: it is passed over without an error and not counted. Three entries are
  // marked high, yet the line reports 2.
  move_risk_sources({{input / "a.jpg", "medium"},
                     {input / "gone.jpg", "high"},
                     {input / "b.png", "medium"},
                     {input / "c.jpg", "high"},
                     {input / "d.tar.gz", "high"}},
                    context);
  queue.drain();
  EXPECT_EQ(files_in(input), (std::vector<std::string>{"中风险图片/a.jpg", "中风险图片/b.png", "高风险图片/c.jpg",
                                                      "高风险图片/c_2.jpg", "高风险图片/c_3.jpg",
                                                      "高风险图片/d.tar.gz"}));
  EXPECT_EQ(testing::read_file(input / "高风险图片" / "c_3.jpg"), "c.jpg");
  // One line for each level, medium first, whatever the order of the entries.
  EXPECT_EQ(local->log(), (std::vector<std::string>{"已剪切 2 张原图到‘中风险图片’文件夹。",
                                                    "已剪切 2 张原图到‘高风险图片’文件夹。"}));

  // Only medium moved: only its line; nothing moved: no line.
  testing::write_file(input / "e.jpg", "e");
  move_risk_sources({{input / "e.jpg", "medium"}, {input / "gone.jpg", "high"}}, context);
  move_risk_sources({{input / "gone.jpg", "medium"}}, context);
  queue.drain();
  // Two lines from the first call and one from the second; the third call moved nothing and added
  // none.
  EXPECT_EQ(local->log().size(), 3u);
  EXPECT_EQ(local->log().back(), "已剪切 1 张原图到‘中风险图片’文件夹。");
}

TEST(TitleRunPieces, AssembledTitleFailureLineAndSuffix) {
  // Each part is trimmed and blank parts are left out, so a missing prefix or suffix leaves no
  // stray blank at the ends.
  EXPECT_EQ(assemble_title("A", "  Blue Mug ", ""), "A Blue Mug");
  EXPECT_EQ(assemble_title("   ", " Blue Mug ", " \t"), "Blue Mug");
  EXPECT_EQ(assemble_title(" Pre ", "T", " Post "), "Pre T Post");
  EXPECT_EQ(failure_list_line(12, "猫 1.jpg", "接口连接失败"), "12. 猫 1.jpg | 接口连接失败");
  // The suffix starts at the last dot, but only with something before and after it: ".jpg" and
  // "a." have none, "a.tar.gz" gives ".gz", and "..a" gives ".a" because a dot stands in front.
  for (const auto& [name, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"a.JPG", ".JPG"}, {".jpg", ""}, {"a.", ""}, {"a", ""}, {"a.tar.gz", ".gz"}, {"..a", ".a"}}) {
    EXPECT_EQ(name_suffix(name), suffix) << name;
    // Stem and suffix must join to the full name again, so a new name built from them loses
    // nothing.
    EXPECT_EQ(name_stem(name) + name_suffix(name), name);
  }
}

}  // namespace
}  // namespace kestrune::titles
