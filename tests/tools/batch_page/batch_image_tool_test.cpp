// The batch image tool page under Xvfb, read back through Tcl: the home grid
// and its cards, each task's folder cards and parameter rows, what a task
// switch keeps, the folder choosers with recorded dialogs, opening a folder
// with a fake opener on PATH, and both looks.
#include "tools/batch_page/batch_image_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "imaging/image_bytes.h"
#include "images/image_fixtures.h"
#include "support/fake_opener.h"
#include "support/file_access.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "tools/batch_page/batch_tables.h"
#include "tools/fileops/batch_rename.h"
#include "fakes/provider_fake.h"
#include "generation/image_client_fixture.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/source_leases.h"
#include "tools/runner/runner_replies.h"
#include "ui/dialogs.h"
#include "ui/timers.h"
#include "ui/tk.h"
#include "widgets/widget_support.h"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

class BatchImageToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    ui::Tk::Options o;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    ui::set_callback_error_handler([this](std::exception_ptr e) { reported_.push_back(failure_text(e)); });
    tk_->eval({"wm", "geometry", ".", "1400x900+0+0"});
    tk_->eval({"grid", "columnconfigure", ".", 0, "-weight", 1});
    tk_->eval({"grid", "rowconfigure", ".", 0, "-weight", 1});
    BatchToolHost host;
    host.ui_theme = [this] { return theme_; };
    host.post = [this](std::function<void()> fn) {
      std::lock_guard lock(post_mu_);
      posted_.push_back(std::move(fn));
    };
    host.dialogs = &dialogs_;
    host.timers = &timers_;
    host.log = [this](std::string_view line) {
      std::lock_guard lock(post_mu_);
      main_log_.emplace_back(line);
    };
    host.open_media_preview = [this](const fs::path& file) { opened_media_.push_back(file); };
    host.add_main_preview = [this](const fs::path& file) {
      main_previews_.push_back(file);
      throw Error("结果区不可用");
    };
    page_ = std::make_unique<BatchImageTool>(*tk_, ".batch", host);
    tk_->eval({"grid", ".batch", "-sticky", "nsew"});
    tk_->update();
  }
  void TearDown() override {
    if (tk_) {
      EXPECT_TRUE(reported_.empty()) << (reported_.empty() ? "" : reported_.front());
    }
    page_.reset();
    tk_.reset();
    ui::set_callback_error_handler({});
  }

  std::string eval(const ui::Words& words) { return tk_->eval(words); }
  std::string cget(const std::string& widget, const std::string& option) { return eval({widget, "cget", option}); }
  std::map<std::string, std::string> grid_info(const std::string& widget) {
    std::map<std::string, std::string> info;
    const auto words = widgets::split_words(eval({"grid", "info", widget}));
    for (size_t i = 0; i + 1 < words.size(); i += 2) info[words[i]] = words[i + 1];
    return info;
  }
  bool gridded(const std::string& widget) { return !eval({"grid", "info", widget}).empty(); }
  const BatchPageWidgets& w() { return page_->widgets(); }
  const BatchPageVariables& v() { return page_->variables(); }
  std::string var(const std::string& name) { return page_->value(name); }
  void set(const std::string& name, const std::string& value) { eval({"set", name, value}); }
  // A press on a button that is on screen.
  void press(const widgets::RoundedButton& button) {
    tk_->update();
    eval({"event", "generate", button.path(), "<Button-1>"});
    tk_->update();
  }
  // The widget in a cell of the parameter grid; empty when none.
  std::string param_at(int row, int column) {
    return eval({"grid", "slaves", w().param_host, "-row", row, "-column", column});
  }
  std::string log_text() { return eval({w().log, "get", "1.0", "end-1c"}); }
  // The cap only bounds a test that has already failed: a whole batch under
  // the sanitizers on a loaded machine can take many seconds.
  template <class Condition>
  bool pump_until(Condition done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < end) {
      run_posted();
      tk_->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  void run_posted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(post_mu_);
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
  }

  std::unique_ptr<ui::Tk> tk_;
  std::unique_ptr<BatchImageTool> page_;
  ui::RecordingDialogs dialogs_;
  ui::ManualTimers timers_;
  std::string theme_ = "dark";
  std::mutex post_mu_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> reported_;
  std::vector<fs::path> opened_media_, main_previews_;
  std::vector<std::string> main_log_;  // under post_mu_
};

TEST_F(BatchImageToolTest, OpensOnTheHomeGridAndEachCardButtonOpensItsOwnTask) {
  EXPECT_EQ(page_->mode(), "rename");
  EXPECT_TRUE(gridded(w().home));
  EXPECT_FALSE(gridded(w().task));
  EXPECT_EQ(cget(w().home_title, "-text"), "批量图片处理");
  EXPECT_EQ(cget(w().home_subtitle, "-text"), "选择需要执行的图片处理任务");
  ASSERT_EQ(page_->cards().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    auto info = grid_info(page_->cards()[i].first.path());
    EXPECT_EQ(info["-row"], std::to_string(i / 3)) << i;
    EXPECT_EQ(info["-column"], std::to_string(i % 3)) << i;
    EXPECT_EQ(info["-sticky"], "nesw") << i;
    EXPECT_EQ(page_->cards()[i].second.label(), "进入任务");
  }
  // A press beside the button, on the card and on its title, does nothing.
  const auto& card = page_->cards()[1].first;
  for (const std::string& target : {card.path(), card.inner(), card.inner() + ".title"}) {
    eval({"event", "generate", target, "<Button-1>"});
    tk_->update();
  }
  EXPECT_TRUE(gridded(w().home));
  EXPECT_EQ(page_->mode(), "rename");

  const std::vector<std::pair<size_t, std::string>> tasks = {
      {0, "rename"}, {1, "format"}, {2, "resize"}, {3, "circle"}, {5, "group"}};
  for (const auto& [index, mode] : tasks) {
    press(page_->cards()[index].second);
    EXPECT_EQ(page_->mode(), mode);
    EXPECT_TRUE(gridded(w().task)) << mode;
    EXPECT_FALSE(gridded(w().home)) << mode;
    EXPECT_EQ(cget(w().task_title, "-text"), std::string(batch_page::MODES[index].title));
    press(page_->back());
    EXPECT_TRUE(gridded(w().home)) << mode;
    EXPECT_FALSE(gridded(w().task)) << mode;
  }
  // The name-search card keeps the task and comes back to the home grid.
  press(page_->cards()[4].second);
  ASSERT_FALSE(w().image_search_page.empty());
  EXPECT_TRUE(gridded(w().image_search_page));
  EXPECT_FALSE(gridded(w().task));
  EXPECT_FALSE(gridded(w().home));
  EXPECT_EQ(cget(w().image_search_page + ".top.title", "-text"), "按文档找图");
  EXPECT_EQ(page_->mode(), "group");
  const std::string search = w().image_search_page;
  const std::string search_back = widgets::split_words(eval({"winfo", "children", search + ".top"}))[0];
  eval({"event", "generate", search_back, "<Button-1>"});
  tk_->update();
  EXPECT_TRUE(gridded(w().home));
  EXPECT_FALSE(gridded(search));
  press(page_->cards()[4].second);
  EXPECT_EQ(w().image_search_page, search) << "built once";
  page_->open_mode(1);
  EXPECT_FALSE(gridded(search));
  EXPECT_TRUE(gridded(w().task));
}

// One row of a task's parameter grid: the label's text in column 2·col and
// the control's class in column 2·col+1.
struct Row {
  int row, col;
  const char* label;
  const char* control;
};

struct TaskCase {
  size_t card;
  bool output_card;
  const char* hint;
  const char* params_title;
  std::vector<Row> rows;
};

TEST_F(BatchImageToolTest, EachTaskLaysOutItsFolderCardsAndParameterRows) {
  const std::vector<TaskCase> cases = {
      {0, false, "直接修改原图片名称，包含子文件夹，不另存图片", "重命名参数",
       {{0, 0, "命名方式", "TCombobox"}, {0, 1, "名称前缀", "TEntry"}, {1, 0, "起始数字", "TSpinbox"},
        {1, 1, "数字位数", "TSpinbox"}}},
      {1, true, "只读取当前文件夹中的图片", "格式转换参数", {{0, 0, "输出格式", "TCombobox"}}},
      {2, true, "只读取当前文件夹中的图片", "尺寸修改参数",
       {{0, 0, "尺寸方式", "TCombobox"}, {0, 1, "宽度（像素）", "TEntry"}, {0, 2, "高度（像素）", "TEntry"},
        {1, 0, "缩放百分比", "TEntry"}}},
      {3, true, "只读取当前文件夹中的图片", "圆形顶格调整参数", {}},
      {5, false, "剪切当前文件夹图片到分组子目录，不另选保存位置", "分组参数（剪切归类）",
       {{0, 0, "归类对象", "TCombobox"}, {0, 1, "每组图片张数", "TEntry"}}},
  };
  for (const TaskCase& c : cases) {
    SCOPED_TRACE(batch_page::MODES[c.card].title);
    page_->open_mode(c.card);
    tk_->update();
    EXPECT_EQ(gridded(page_->output_panel().card.path()), c.output_card);
    EXPECT_EQ(grid_info(page_->source_panel().card.path())["-columnspan"], c.output_card ? "1" : "2");
    EXPECT_EQ(cget(page_->source_panel().hint_label, "-text"), c.hint);
    EXPECT_EQ(cget(page_->source_panel().title_label, "-text"), "▰  选择图片文件夹");
    EXPECT_EQ(cget(w().params_title, "-text"), c.params_title);
    size_t cells = 0;
    for (const Row& r : c.rows) {
      const std::string label = param_at(r.row, 2 * r.col);
      const std::string control = param_at(r.row, 2 * r.col + 1);
      ASSERT_FALSE(label.empty()) << r.label;
      ASSERT_FALSE(control.empty()) << r.label;
      EXPECT_EQ(cget(label, "-text"), r.label);
      EXPECT_EQ(grid_info(label)["-sticky"], "w");
      EXPECT_EQ(eval({"winfo", "class", control}), r.control) << r.label;
      if (std::string(r.control) == "TCombobox") {
        EXPECT_EQ(cget(control, "-state"), "readonly");
      }
      cells += 2;
    }
    const size_t extra = c.card == 2 || c.card == 3 ? 1 : 0;  // the check button, the note
    EXPECT_EQ(widgets::split_words(eval({"winfo", "children", w().param_host})).size(), cells + extra);
  }
  // The resize task's check button and the circle task's note.
  page_->open_mode(2);
  // The percentage and the check button take the second line: five
  // controls in one ran past the card's edge.
  const std::string check = param_at(1, 2);
  EXPECT_EQ(eval({"winfo", "class", check}), "Checkbutton");
  EXPECT_EQ(cget(check, "-text"), "保持原图比例");
  EXPECT_EQ(param_at(0, 7), "") << "the first line holds three fields";
  page_->open_mode(0);
  EXPECT_EQ(cget(param_at(1, 1), "-to"), "999999");
  EXPECT_EQ(cget(param_at(1, 1), "-from"), "1");
  page_->open_mode(3);
  EXPECT_EQ(cget(param_at(0, 0), "-text"),
            "自动识别圆形主体、修正偏移并放大至上下左右顶格；结果保存为透明背景 PNG。");
  EXPECT_EQ(grid_info(param_at(0, 0))["-columnspan"], "8");
}

TEST_F(BatchImageToolTest, SwitchingTasksKeepsPathsValuesLogAndStatus) {
  page_->open_mode(1);
  set(v().source, "/photos/夏季");
  set(v().output, "/photos/out");
  set(v().format, "WEBP");
  page_->append("完成：a.jpg");
  ASSERT_TRUE(pump_until([&] { return log_text() == "完成：a.jpg\n"; }));
  set(v().status, "已完成 3 张");
  page_->open_mode(0);
  eval({"set", v().prefix, "夏装"});
  set(v().resize_mode, "按百分比");
  page_->show_home();
  page_->open_mode(2);
  EXPECT_EQ(var(v().source), "/photos/夏季");
  EXPECT_EQ(var(v().output), "/photos/out");
  EXPECT_EQ(var(v().status), "已完成 3 张");
  EXPECT_EQ(log_text(), "完成：a.jpg\n");
  EXPECT_EQ(cget(w().log, "-state"), "disabled");
  // Opened on the percentage: only the percent entry takes input.
  EXPECT_EQ(cget(param_at(0, 3), "-state"), "disabled");
  EXPECT_EQ(cget(param_at(0, 5), "-state"), "disabled");
  EXPECT_EQ(cget(param_at(1, 1), "-state"), "normal");
  set(v().resize_mode, "指定宽高");
  eval({"event", "generate", param_at(0, 1), "<<ComboboxSelected>>"});
  EXPECT_EQ(cget(param_at(0, 3), "-state"), "normal");
  EXPECT_EQ(cget(param_at(1, 1), "-state"), "disabled");
  page_->open_mode(0);
  EXPECT_EQ(var(eval({param_at(0, 3), "cget", "-textvariable"})), "夏装");
  page_->open_mode(1);
  EXPECT_EQ(var(v().format), "WEBP");
  // Blank wording writes nothing.
  page_->append("   ");
  run_posted();
  EXPECT_EQ(log_text(), "完成：a.jpg\n");
}

// A run's end line with its main reason wraps beside the buttons: before, it
// asked for its whole length, which widened the left column and narrowed the
// log of the run it reported.
TEST_F(BatchImageToolTest, ALongEndLineWrapsAndLeavesTheColumnsAsTheyWere) {
  page_->open_mode(1);
  tk_->update();
  auto width = [&](const std::string& widget) { return std::stoi(eval({"winfo", "width", widget})); };
  const int left = width(w().task_left), right = width(w().task_right);
  const int one_line = std::stoi(eval({"winfo", "height", w().status_label}));
  set(v().status,
      "任务结束：成功 12 张，未完成 1 张。主要原因：内容无法识别为图片（错误代码：E-RESULT-NOT-IMAGE），"
      "未完成的图片已放入单独的文件夹，可稍后重新处理。");
  tk_->update();
  tk_->update();
  EXPECT_EQ(width(w().task_left), left);
  EXPECT_EQ(width(w().task_right), right);
  const int shown = width(w().status_label);
  EXPECT_LE(std::stoi(eval({"winfo", "reqwidth", w().status_label})), shown);
  EXPECT_LE(std::stoi(cget(w().status_label, "-wraplength")), shown);
  // All of it shows, on more lines, none cut off at the side.
  EXPECT_GT(std::stoi(eval({"winfo", "height", w().status_label})), one_line);
  EXPECT_EQ(eval({"winfo", "ismapped", w().progress}), "1");
}

TEST_F(BatchImageToolTest, TheGroupingObjectRebuildsThePanelAndItsHint) {
  theme_ = "light";
  page_->open_mode(5);
  set(v().group_kind, "文件夹");
  eval({"event", "generate", param_at(0, 1), "<<ComboboxSelected>>"});
  EXPECT_EQ(cget(param_at(0, 2), "-text"), "每组文件夹数量");
  EXPECT_EQ(cget(page_->source_panel().title_label, "-text"), "▰  选择待归类的父文件夹");
  EXPECT_EQ(cget(page_->source_panel().hint_label, "-text"),
            "选择套图文件夹的上一级目录；仅读取直接子文件夹，按每组数量剪切");
  EXPECT_EQ(cget(param_at(0, 2), "-foreground"), "#20252b") << "the rebuilt rows take the light look";
  EXPECT_EQ(widgets::split_words(eval({"winfo", "children", w().param_host})).size(), 4u);
  // Another task titles the source card for images; grouping keeps the folders.
  page_->open_mode(1);
  EXPECT_EQ(cget(page_->source_panel().title_label, "-text"), "▰  选择图片文件夹");
  page_->open_mode(5);
  EXPECT_EQ(cget(page_->source_panel().title_label, "-text"), "▰  选择待归类的父文件夹");
  set(v().group_kind, "图片");
  eval({"event", "generate", param_at(0, 1), "<<ComboboxSelected>>"});
  EXPECT_EQ(cget(param_at(0, 2), "-text"), "每组图片张数");
  EXPECT_EQ(cget(page_->source_panel().hint_label, "-text"), "剪切当前文件夹图片到分组子目录，不另选保存位置");
}

TEST_F(BatchImageToolTest, TheTableRunnerTextRowsFollowTheTextMode) {
  page_->set_mode("table_runner");
  page_->render_params();
  EXPECT_EQ(cget(w().params_title, "-text"), "桌旗爆款生成参数");
  EXPECT_EQ(cget(param_at(1, 3), "-to"), "20");
  for (const bool light : {false, true}) {
    theme_ = light ? "light" : "dark";
    page_->apply_theme(light);
    for (const char* mode : {"自动生成", "手动输入", "不添加文字"}) {
      set(v().runner_text_mode, mode);  // the trace re-runs the rule
      const auto want = batch_page::runner_text_controls(mode, light);
      EXPECT_EQ(cget(w().runner_layout_box, "-state"), want.layout_state) << mode;
      EXPECT_EQ(cget(w().runner_manual_entry, "-state"), want.manual_state) << mode;
      EXPECT_EQ(cget(w().runner_layout_label, "-foreground"), want.layout_fg) << mode;
      EXPECT_EQ(cget(w().runner_manual_label, "-foreground"), want.manual_fg) << mode;
    }
  }
  // Another task removes the rows; a later write finds nothing to change.
  page_->open_mode(0);
  EXPECT_TRUE(w().runner_layout_box.empty());
  set(v().runner_text_mode, "手动输入");
}

TEST_F(BatchImageToolTest, ChoosersProposeTheOutputAndCreateNothing) {
  testing::TempDir tmp;
  const fs::path source = tmp.path() / "夏季 新品";
  fs::create_directories(source);
  page_->open_mode(1);
  set(v().output, "/by/hand");
  // Cancelled: nothing changes.
  dialogs_.folder_answers.push_back(std::nullopt);
  page_->choose_source();
  EXPECT_EQ(var(v().source), "");
  EXPECT_EQ(var(v().output), "/by/hand");
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].title, "选择图片文件夹");
  // The proposal replaces the hand-chosen output.
  dialogs_.folder_answers.push_back(source);
  page_->choose_source();
  EXPECT_EQ(var(v().source), source.string());
  EXPECT_EQ(var(v().output), (source / "处理完成_批量改格式").string());
  // Per task.
  const std::vector<std::pair<size_t, fs::path>> proposals = {{0, source},
                                                               {2, source / "处理完成_批量改尺寸"},
                                                               {3, source / "圆形顶格调整完成"},
                                                               {5, source}};
  for (const auto& [card, want] : proposals) {
    page_->open_mode(card);
    dialogs_.folder_answers.push_back(source);
    page_->choose_source();
    EXPECT_EQ(var(v().output), want.string()) << card;
  }
  // The output chooser leaves the source alone; cancelled, it leaves both.
  page_->open_mode(1);
  dialogs_.calls.clear();
  dialogs_.folder_answers.push_back(tmp.path() / "别处");
  page_->choose_output();
  EXPECT_EQ(var(v().output), (tmp.path() / "别处").string());
  EXPECT_EQ(var(v().source), source.string());
  page_->choose_output();
  EXPECT_EQ(var(v().output), (tmp.path() / "别处").string());
  EXPECT_EQ(dialogs_.calls.back().title, "选择保存文件夹");
  // Nothing was made on disk.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // The browse buttons reach the choosers.
  dialogs_.calls.clear();
  press(page_->folder_buttons()[0]);
  press(page_->folder_buttons()[2]);
  ASSERT_EQ(dialogs_.calls.size(), 2u);
  EXPECT_EQ(dialogs_.calls[1].title, "选择保存文件夹");
}

class BatchImageToolRunTest : public BatchImageToolTest {
 protected:
  void SetUp() override {
    BatchImageToolTest::SetUp();
    if (IsSkipped()) return;
    imaging::ensure_image_library();
    fs::create_directories(src_);
  }
  fs::path put(const std::string& name, const std::string& bytes) {
    testing::write_file(src_ / name, bytes);
    return src_ / name;
  }
  // Presses start and drains the page's posted calls one at a time until the
  // batch has ended; records the status each time the start button changes.
  void run_to_end() {
    press(page_->start_btn());
    ASSERT_TRUE(pump_until([&] { return !page_->running(); }));
  }
  std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  testing::TempDir tmp_;
  fs::path src_ = tmp_ / "src";
  fs::path out_ = tmp_ / "out";
};

TEST_F(BatchImageToolRunTest, RefusalsShowTheirBoxAndLeaveTheButtonEnabled) {
  testing::write_file(tmp_ / "plain.png", "x");
  fs::create_directories(tmp_ / "empty");
  put("a.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  const struct {
    std::size_t card;
    std::string source, output;
    std::function<void()> form;
    std::string title, message;
  } cases[] = {
      {1, "", out_.string(), {}, "提示", "请选择有效的图片文件夹。"},
      {1, (tmp_ / "plain.png").string(), out_.string(), {}, "提示", "请选择有效的图片文件夹。"},
      {1, src_.string(), "", {}, "提示", "请选择有效的保存文件夹。"},
      {3, src_.string(), "out", {}, "提示", "请选择有效的保存文件夹。"},
      {1, (tmp_ / "empty").string(), out_.string(), {}, "提示", "文件夹内没有支持的图片。"},
      {1, src_.string(), tmp_.path().string(), {}, "提示", "文件夹内没有支持的图片。"},
      {5, src_.string(), "", [&] { set(v().group_kind, "文件夹"); }, "提示", "当前目录中没有可归类的文件夹。"},
      {5, src_.string(), "", [&] { set(v().group_kind, "图片"); set(v().group_count, "1.5"); }, "分组参数",
       "请输入大于0的整数。"},
      {2, src_.string(), out_.string(), [&] { set(v().resize_mode, "按百分比"); set(v().percent, "10000.5"); },
       "尺寸无效", "请输入大于0的宽高或有效百分比。"},
      {2, src_.string(), out_.string(), [&] { set(v().resize_mode, "指定宽高"); set(v().height, "800.5"); },
       "尺寸无效", "请输入大于0的宽高或有效百分比。"},
  };
  for (const auto& c : cases) {
    page_->open_mode(c.card);
    set(v().source, c.source);
    set(v().output, c.output);
    if (c.form) c.form();
    dialogs_.calls.clear();
    press(page_->start_btn());
    ASSERT_TRUE(pump_until([&] { return !dialogs_.calls.empty(); })) << c.message;
    ASSERT_TRUE(pump_until([&] { return !page_->running(); }));
    EXPECT_EQ(dialogs_.calls[0].kind, "warning");
    EXPECT_EQ(dialogs_.calls[0].title, c.title);
    EXPECT_EQ(dialogs_.calls[0].message, c.message);
    EXPECT_TRUE(page_->start_btn().look().enabled) << c.message;
  }
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_TRUE(log_text().empty()) << log_text();
}

// A task the page has no tool for starts nothing and says so; the tasks the
// page has keep their folder refusals.
TEST_F(BatchImageToolRunTest, AModeWithoutAToolIsRefusedInWordsAndTouchesNothing) {
  const fs::path photo = put("a.png", testing::png_of(testing::solid(4, 4, {1, 2, 3})));
  const struct {
    std::string mode, source, message;
  } cases[] = {
      {"blur", src_.string(), "没有这个批量任务：blur。"},
      {"", src_.string(), "没有这个批量任务：。"},
      {"blur", "", "没有这个批量任务：blur。"},
      {"format", "", "请选择有效的图片文件夹。"},
  };
  for (const auto& c : cases) {
    page_->open_mode(1);
    page_->set_mode(c.mode);
    set(v().source, c.source);
    set(v().output, out_.string());
    dialogs_.calls.clear();
    press(page_->start_btn());
    ASSERT_EQ(dialogs_.calls.size(), 1u) << c.mode;
    EXPECT_EQ(dialogs_.calls[0].kind, "warning");
    EXPECT_EQ(dialogs_.calls[0].title, "提示");
    EXPECT_EQ(dialogs_.calls[0].message, c.message);
    EXPECT_FALSE(page_->running()) << c.mode;
    EXPECT_TRUE(page_->start_btn().look().enabled) << c.mode;
  }
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_EQ(files_in(src_), (std::vector<std::string>{"a.png"}));
  EXPECT_TRUE(log_text().empty()) << log_text();
}

TEST_F(BatchImageToolRunTest, AFormatRunKeepsItsSnapshotAndEndsWithTheStatusBeforeTheButton) {
  put("b10.png", testing::png_of(testing::solid(4, 4, {0, 0, 0, 0})));
  put("b9.png", testing::png_of(testing::solid(4, 4, {9, 9, 9})));
  put("bad.webp", "not a picture");
  page_->open_mode(1);
  set(v().source, src_.string());
  set(v().output, out_.string());
  set(v().format, "JPG");
  press(page_->start_btn());
  EXPECT_TRUE(page_->running());
  EXPECT_FALSE(page_->start_btn().look().enabled);
  // A second press, another card and another format change nothing of it.
  dialogs_.calls.clear();
  press(page_->start_btn());
  page_->open_mode(2);
  set(v().format, "PNG");
  // The posted calls run one at a time: when the button comes back, the
  // status already holds the summary.
  std::string status_when_enabled;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (page_->running() && std::chrono::steady_clock::now() < end) {
    std::function<void()> next;
    {
      std::lock_guard lock(post_mu_);
      if (!posted_.empty()) {
        next = std::move(posted_.front());
        posted_.pop_front();
      }
    }
    if (next) next();
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (page_->start_btn().look().enabled && status_when_enabled.empty()) status_when_enabled = var(v().status);
  }
  ASSERT_FALSE(page_->running());
  run_posted();
  EXPECT_EQ(status_when_enabled,
            "任务结束：成功 2 张，未完成 1 张。主要原因：内容无法识别为图片（错误代码：E-RESULT-NOT-IMAGE）。");
  EXPECT_TRUE(dialogs_.calls.empty());
  EXPECT_EQ(files_in(out_), (std::vector<std::string>{"b10.jpg", "b9.jpg"}));
  const std::string log = log_text();
  // The failure's line is in public wording: no path, no library text.
  EXPECT_TRUE(log.starts_with("完成：b9.png → b9.jpg\n完成：b10.png → b10.jpg\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_EQ(log.find(tmp_.path().string()), std::string::npos) << log;
  // The bar ends on what was made, not full as if every file were done.
  EXPECT_EQ(eval({w().progress, "cget", "-maximum"}), "3");
  EXPECT_EQ(eval({w().progress, "cget", "-value"}), "2");
  EXPECT_TRUE(page_->start_btn().look().enabled);
}

TEST_F(BatchImageToolRunTest, CircleRenameAndRunnerRunsEndOnTheirOwnTerms) {
  put("c.png", testing::png_of(testing::solid(6, 6, {255, 0, 0, 255})));
  page_->open_mode(3);
  set(v().source, src_.string());
  set(v().output, src_.string());
  run_to_end();
  run_posted();
  const fs::path circle = src_ / "圆形顶格调整完成";
  EXPECT_EQ(var(v().output), circle.string());
  EXPECT_EQ(files_in(circle), (std::vector<std::string>{"c.png"}));
  EXPECT_EQ(var(v().status), "任务结束：调整并保存 1 张，原图输出 0 张，未输出 0 张。");

  page_->open_mode(0);
  set(v().prefix, "夏装");
  set(v().digits, "2");
  run_to_end();
  run_posted();
  // The renaming walks the subfolder too.
  EXPECT_EQ(files_in(src_).size(), 2u);
  EXPECT_EQ(files_in(circle).size(), 1u);
  EXPECT_TRUE(fs::exists(src_ / "夏装01.png") || fs::exists(src_ / "夏装02.png"));
  EXPECT_EQ(var(v().status), "任务结束：成功 2 张，未完成 0 张。");

  {
    // The table runner's requests go to a loopback provider.
    kestrune::testing::PrivateUserFolders folders;
    kestrune::testing::KeyGuard keys;
    kestrune::testing::RoutesGuard routes;
    kestrune::testing::ProviderFake fake;
    keys.set("QVRN_IMAGE_API_KEY", "sk-route");
    routes.use(ojson{{"r1", kestrune::testing::fake_route(fake)}}, "r1");
    page_->set_mode("table_runner");
    set(v().output, out_.string());
    set(v().runner_text_mode, "不添加文字");
    run_to_end();
    run_posted();
    EXPECT_TRUE(var(v().output).starts_with((out_ / "桌旗任务_").string())) << var(v().output);
    EXPECT_EQ(var(v().status), "任务结束：成功 1 张，未完成 0 张。");
    EXPECT_EQ(files_in(var(v().output)), (std::vector<std::string>{"夏装01.png"}));
    EXPECT_EQ(fake.post_count(), 1u);
  }

  // An output folder under a regular file cannot be made: one line that
  // names it and says why, a summary and the button back.
  page_->open_mode(1);
  set(v().output, (tmp_ / "plain" / "x").string());
  testing::write_file(tmp_ / "plain", "x");
  const std::string before = log_text();
  run_to_end();
  run_posted();
  const std::string added = log_text().substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_TRUE(added.starts_with("失败：文件操作失败：" + (tmp_ / "plain" / "x").string() + "（")) << added;
  EXPECT_TRUE(added.ends_with("（错误代码：E-GENERATION）\n")) << added;
  // The one listed photo was not done.
  EXPECT_TRUE(var(v().status).starts_with("任务结束：成功 0 张，未完成 1 张。")) << var(v().status);
  EXPECT_TRUE(page_->start_btn().look().enabled);
  EXPECT_FALSE(page_->stop_requested());
  press(page_->stop_btn());
  EXPECT_TRUE(page_->stop_requested());
}

// Twelve photos and an output folder the seller cannot write: the end line
// counts all twelve as unfinished and says why, whether the folder exists
// read-only or would have to be made inside a read-only one.
TEST_F(BatchImageToolRunTest, AnOutputFolderThatCannotBeWrittenLeavesEveryPhotoCounted) {
  for (int i = 1; i <= 12; ++i)
    put(fmt::format("p{:02}.png", i), testing::png_of(testing::solid(4, 4, {10, 20, 30})));
  const fs::path locked = tmp_ / "只读";
  fs::create_directories(locked / "已有");
  const std::string status = "任务结束：成功 0 张，未完成 12 张。主要原因：" + code_explanation("E-FILE-PERMISSION") +
                             "（错误代码：E-FILE-PERMISSION）。";
  // The log names the folder that refused and why, before the code.
  const struct {
    const char* name;
    fs::path output;
    std::string line;
  } cases[] = {{"existing folder", locked / "已有", "失败：p01.png · 文件夹无法写入（错误代码：E-FILE-PERMISSION）"},
               {"folder to make", locked / "新建",
                "失败：文件操作失败：" + (locked / "新建").string() + "（没有访问权限）（错误代码：E-FILE-PERMISSION）"}};
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(locked / "已有", read_only);
  fs::permissions(locked, read_only);
  page_->open_mode(1);
  set(v().source, src_.string());
  set(v().format, "JPG");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(v().output, c.output.string());
    const std::string before = log_text();
    {
      testing::PermissionBitsHold hold;
      ASSERT_TRUE(hold.ok());
      run_to_end();
    }
    run_posted();
    EXPECT_EQ(var(v().status), status);
    const std::string added = log_text().substr(before.size());
    EXPECT_NE(added.find(c.line), std::string::npos) << added;
    EXPECT_FALSE(fs::exists(c.output / "p01.jpg"));
  }
  fs::permissions(locked, fs::perms::owner_all);
  fs::permissions(locked / "已有", fs::perms::owner_all);
}

// A prefix so long that no folder takes the new name: the file keeps its
// name, and the log says which file and why, then the code.
TEST_F(BatchImageToolRunTest, ARenamingSaysWhichFileKeptItsNameAndWhy) {
  testing::TempDir data;
  testing::EnvGuard env;
  env.set("LOCALAPPDATA", data.path().string());
  put("a.png", testing::png_of(testing::solid(6, 6, {255, 0, 0, 255})));
  page_->open_mode(0);
  set(v().source, src_.string());
  std::string prefix;
  for (int i = 0; i < 90; ++i) prefix += "图";
  set(v().prefix, prefix);
  set(v().digits, "1");
  run_to_end();
  run_posted();
  EXPECT_EQ(files_in(src_), (std::vector<std::string>{"a.png"}));
  EXPECT_EQ(var(v().status), "任务结束：成功 0 张，未完成 1 张。");
  const std::string log = log_text();
  EXPECT_NE(log.find("失败：a.png · 无法重命名 .qvrn_rename_"), std::string::npos) << log;
  EXPECT_NE(log.find("任务结束：成功 0 张，未完成 1 张。"), std::string::npos) << log;
  EXPECT_NE(log.find("）\n"), std::string::npos) << log;
  EXPECT_NE(log.find("（错误代码：E-"), std::string::npos) << log;
  EXPECT_EQ(log.find("\xEE\x80"), std::string::npos) << log;  // no mark of the wording left
}

class BatchImagePreviewTest : public BatchImageToolRunTest,
                              public ::testing::WithParamInterface<std::string> {};

TEST_P(BatchImagePreviewTest, TilesKeepTheirCellsInBothLooks) {
  theme_ = GetParam();
  page_->open_mode(1);
  tk_->update();
  const std::string tile_bg = theme_ == "light" ? "#ffffff" : "#1b1b1b";
  const std::string name_fg = theme_ == "light" ? "#20252b" : "#dddddd";
  auto tile_cells = [&] {
    std::map<std::string, std::string> cells;  // "row,column" -> file name
    for (const std::string& tile : widgets::split_words(eval({"winfo", "children", w().preview_host}))) {
      auto info = grid_info(tile);
      cells[info["-row"] + "," + info["-column"]] = cget(tile + ".name", "-text");
    }
    return cells;
  };
  // The third of five cannot be read: its cell stays empty.
  for (int i = 1; i <= 5; ++i) {
    const fs::path file = out_ / fmt::format("r{}.png", i);
    testing::write_file(file, i == 3 ? std::string("broken") : testing::png_of(testing::solid(300, 100, {200, 10, 10})));
    page_->add_runner_preview(file);
  }
  const int columns = std::max(1, std::max(320, std::stoi(eval({"winfo", "width", w().preview_canvas}))) / 190);
  ASSERT_TRUE(pump_until([&] { return tile_cells().size() == 4; }));
  run_posted();
  tk_->update();
  const auto cells = tile_cells();
  ASSERT_EQ(cells.size(), 4u);
  for (int index : {0, 1, 3, 4}) {
    const std::string cell = fmt::format("{},{}", index / columns, index % columns);
    ASSERT_TRUE(cells.count(cell)) << cell;
    EXPECT_EQ(cells.at(cell), fmt::format("r{}.png", index + 1));
  }
  const std::string first = w().preview_host + ".tile0";
  EXPECT_EQ(cget(first, "-background"), tile_bg);
  EXPECT_EQ(cget(first + ".name", "-foreground"), name_fg);
  EXPECT_EQ(eval({"image", "width", cget(first + ".label", "-image")}), "170");  // 300 x 100 into 170 x 110
  // The main window's failing card changes nothing here.
  EXPECT_EQ(main_previews_.size(), 5u);

  // A click on a name opens that tile's file, also after more results.
  eval({"event", "generate", w().preview_host + ".tile1.name", "<Button-1>"});
  for (int i = 6; i <= 101; ++i) page_->add_runner_preview(out_ / "r1.png");
  ASSERT_TRUE(pump_until([&] { return tile_cells().size() == 99; }));
  tk_->update();
  eval({"event", "generate", w().preview_host + ".tile0.name", "<Button-1>"});
  EXPECT_EQ(opened_media_, (std::vector<fs::path>{out_ / "r2.png", out_ / "r2.png"}));
  // 101 results: the strip shows results 2 to 101, and the broken third has no tile.
  EXPECT_EQ(page_->runner_preview_paths().size(), 101u);
  EXPECT_EQ(tile_cells().at("0,0"), "r2.png");

  // The wheel over a tile scrolls the strip.
  tk_->update();
  eval({w().preview_canvas, "configure", "-scrollregion", eval({w().preview_canvas, "bbox", "all"})});
  eval({"event", "generate", w().preview_host + ".tile5.label", "<MouseWheel>", "-delta", -120});
  const std::string down = widgets::split_words(eval({w().preview_canvas, "yview"}))[0];
  EXPECT_NE(down, "0.0");
  eval({"event", "generate", w().preview_host + ".tile5.label", "<MouseWheel>", "-delta", 120});
  EXPECT_EQ(widgets::split_words(eval({w().preview_canvas, "yview"}))[0], "0.0");
}

INSTANTIATE_TEST_SUITE_P(Looks, BatchImagePreviewTest, ::testing::Values("light", "dark"));

class BatchImageToolOpenFolderTest : public BatchImageToolTest {
 protected:
  fs::path dir() { return tmp_.path(); }
  std::vector<std::string> opened() { return opener_.opened(); }

  testing::TempDir tmp_;
  testing::FakeOpener opener_{tmp_.path()};
};

TEST_F(BatchImageToolOpenFolderTest, OnlyAFolderReachesTheOpenerAsOneAbsoluteArgument) {
  const fs::path spaced = dir() / "my results 2";
  const fs::path dashed = dir() / "-x";
  for (const auto& p : {spaced, dashed}) fs::create_directories(p);
  testing::write_file(dir() / "run.desktop", "[Desktop Entry]\nExec=true\n");
  // Empty, missing, a file, a .desktop file: nothing opened, nothing shown.
  for (const std::string& bad : std::vector<std::string>{"", "  ", (dir() / "missing").string(),
                                                         (dir() / "run.desktop").string(), "/bin/sh"})
    page_->open_folder(bad);
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(dialogs_.calls.empty());

  // The card's button reads the field as it stands, trimmed.
  page_->open_mode(1);
  set(v().source, "  " + spaced.string() + "\t");
  press(page_->folder_buttons()[1]);
  ASSERT_TRUE(pump_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], "1|" + spaced.string());
  // A relative "-x" is made absolute first, so the opener never sees an option.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir());
  set(v().output, "-x");
  press(page_->folder_buttons()[3]);
  fs::current_path(cwd);
  ASSERT_TRUE(pump_until([&] { return opened().size() == 2; }));
  EXPECT_EQ(opened()[1], "1|" + dashed.string());
  run_posted();
  EXPECT_TRUE(dialogs_.calls.empty());

  // A failing opener is shown, in the words of every folder button.
  const std::pair<int, std::string> failures[] = {
      {3, "无法打开文件夹：找不到打开此类文件所需的程序（xdg-open 退出码 3）"},
      {4, "无法打开文件夹：系统没有可以打开此类文件的程序，或打开失败（xdg-open 退出码 4）"}};
  for (const auto& [status, message] : failures) {
    dialogs_.calls.clear();
    opener_.fail_with(status);
    page_->open_folder(spaced.string());
    ASSERT_TRUE(pump_until([&] { return !dialogs_.calls.empty(); }));
    EXPECT_EQ(dialogs_.calls[0].kind, "error");
    EXPECT_EQ(dialogs_.calls[0].title, "打开失败");
    EXPECT_EQ(dialogs_.calls[0].message, message);
  }
  // No opener at all: shown at once.
  dialogs_.calls.clear();
  opener_.remove_from_path();
  page_->open_folder(spaced.string());
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].title, "打开失败");
  EXPECT_EQ(dialogs_.calls[0].message, "无法打开文件夹：系统没有安装打开命令 xdg-open（请安装 xdg-utils）");
}

// A renaming cut short before the page existed (here by a failing progress
// call, as a kill in its second phase leaves it): the page built afterwards
// gives every file a visible name and says so in words, not as a bare code.
class BatchPageRenameRecoveryTest : public BatchImageToolTest {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", data_.path().string());
    for (const char* name : {"a.png", "b.png", "c.png"}) testing::write_file(photos_ / name, name);
    try {
      rename_images({photos_ / "a.png", photos_ / "b.png", photos_ / "c.png"}, photos_, "p", 1, 1, false, nullptr,
                    [](std::size_t processed, std::size_t, std::size_t) {
                      if (processed == 1) throw std::runtime_error("cut short");
                    });
    } catch (const std::runtime_error&) {
    }
    BatchImageToolTest::SetUp();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(photos_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir data_, tmp_;
  testing::EnvGuard env_;
  // A folder name that public wording would take for a host name.
  fs::path photos_ = tmp_ / "my.shop" / "店铺主图";
};

TEST_F(BatchPageRenameRecoveryTest, ThePageBuiltAfterACutShortRenamingSaysWhatItRestored) {
  ASSERT_EQ(names().size(), 3u);
  ASSERT_TRUE(pump_until([&] { return log_text().find("已恢复上次中断") != std::string::npos; })) << log_text();
  EXPECT_EQ(log_text(), "已恢复上次中断的批量重命名：2 张图片已恢复到 " + photos_.string() +
                            "（原名 2 张，新名 0 张）；该批重命名在中途停止，共 3 张，其中 1 张已改为新名\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"b.png", "c.png", "p1.png"}));
  EXPECT_EQ(testing::read_file(photos_ / "p1.png"), "a.png");
}

// Both looks, widget by widget, with the task page up and with the
// name-search page up.
TEST_F(BatchImageToolTest, BothLooksPaintTheTableColours) {
  page_->open_mode(2);
  page_->open_mode(4);
  page_->open_mode(2);
  for (const bool light : {true, false, true}) {
    SCOPED_TRACE(light ? "light" : "dark");
    theme_ = light ? "light" : "dark";
    page_->apply_theme(light);
    const batch_page::BatchPalette& p = batch_page::batch_palette(light);
    EXPECT_EQ(cget(".batch", "-background"), p.page);
    EXPECT_EQ(cget(w().home, "-background"), p.page);
    EXPECT_EQ(cget(w().home_subtitle, "-foreground"), p.text);
    EXPECT_EQ(cget(w().task_left, "-background"), p.page);
    for (const auto& [card, button] : page_->cards()) {
      EXPECT_EQ(cget(card.path(), "-background"), p.page);
      EXPECT_EQ(card.fill(), p.panel);
      EXPECT_EQ(card.border(), p.border);
      EXPECT_EQ(cget(card.inner() + ".icon", "-foreground"), "#1473e6");
      EXPECT_EQ(cget(card.inner() + ".title", "-foreground"), p.text);
      EXPECT_EQ(cget(card.inner() + ".sub", "-foreground"), p.muted);
      EXPECT_EQ(cget(card.inner() + ".sub", "-background"), p.panel);
      EXPECT_EQ(button.look().normal_bg, "#1473e6");
    }
    EXPECT_EQ(cget(w().log, "-background"), p.field);
    EXPECT_EQ(cget(w().log, "-foreground"), p.text);
    EXPECT_EQ(cget(w().log, "-insertbackground"), p.insert);
    EXPECT_EQ(cget(page_->source_entry().entry(), "-insertbackground"), p.insert);
    EXPECT_EQ(page_->source_entry().fill(), p.field);
    EXPECT_EQ(page_->output_entry().border(), p.border);
    // The folder cards' title and hint keep their colours.
    EXPECT_EQ(cget(page_->source_panel().title_label, "-foreground"), "#d96f3f");
    EXPECT_EQ(cget(page_->source_panel().hint_label, "-foreground"), "#929292");
    EXPECT_EQ(cget(page_->source_panel().hint_label, "-background"), p.panel);
    EXPECT_EQ(page_->params().fill(), p.panel);
    EXPECT_EQ(page_->log_panel().border(), p.border);
    EXPECT_EQ(page_->preview_panel().fill(), p.preview_bg);
    EXPECT_EQ(cget(w().preview_canvas, "-background"), p.preview_bg);
    EXPECT_EQ(cget(w().status_label, "-foreground"), p.text);
    for (const auto& button : page_->folder_buttons()) EXPECT_EQ(button.look().normal_bg, "#1473e6");
    EXPECT_EQ(page_->start_btn().look().normal_bg, "#1473e6");
    EXPECT_EQ(page_->back().look().normal_bg, p.back);
    EXPECT_EQ(page_->back().look().fg, p.back_text);
    EXPECT_EQ(page_->stop_btn().look().normal_bg, p.stop);
    const std::string check = param_at(1, 2);
    EXPECT_EQ(cget(check, "-selectcolor"), p.field);
    EXPECT_EQ(cget(check, "-background"), p.panel);
    EXPECT_EQ(cget(param_at(0, 0), "-foreground"), p.text);
    EXPECT_EQ(cget(w().image_search_page, "-background"), light ? "#ffffff" : "#1b1b1b");
  }
  // Opening a task in the dark look turns the construction colours into the table's.
  theme_ = "dark";
  page_->open_mode(0);
  EXPECT_EQ(cget(page_->cards()[0].first.inner() + ".title", "-foreground"), "#eeeeee");
}

// ---- the table runner's batch ---------------------------------------------------

// The page in its table-runner mode (no card selects it) with the route on a
// loopback provider that answers the extraction with a half and can hold
// requests until the test lets them go.
class RunnerBatchPageTest : public BatchImageToolRunTest {
 protected:
  void SetUp() override {
    BatchImageToolRunTest::SetUp();
    if (IsSkipped()) return;
    keys_.set("QVRN_IMAGE_API_KEY", "sk-route");
    routes_.use(ojson{{"r1", kestrune::testing::fake_route(fake_)}}, "r1");
    fake_.set_responder(kestrune::testing::PROVIDER_EDITS_PATH, [this](const kestrune::testing::ProviderRequest&) {
      int number;
      {
        std::unique_lock lock(mu_);
        number = ++requests_;
        released_.wait_for(lock, std::chrono::seconds(60), [&] { return !hold_; });
      }
      if (number == failing_request_) return std::optional(kestrune::testing::ProviderReply::error(500, "upstream at 127.0.0.1"));
      return std::optional(
          kestrune::testing::runner_image_reply(testing::png_of(testing::textured(336, 1008, number))));
    });
    page_->open_mode(1);
    page_->set_mode("table_runner");
    set(v().source, src_.string());
    set(v().output, out_.string());
    set(v().runner_text_mode, "不添加文字");
  }
  void TearDown() override {
    release();
    BatchImageToolRunTest::TearDown();
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::string text = log_text(), line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  fs::path task_folder() { return fs::u8path(var(v().output)); }
  void expect_no_leases(const std::vector<fs::path>& sources) {
    for (const fs::path& source : sources) EXPECT_EQ(source_lease_count(source_key(source)), 0) << source;
  }

  // The fake's responder uses these, so they outlive the fake's threads.
  std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;
  int requests_ = 0;
  int failing_request_ = 0;
  kestrune::testing::PrivateUserFolders folders_;
  kestrune::testing::KeyGuard keys_;
  kestrune::testing::RoutesGuard routes_;
  kestrune::testing::ProviderFake fake_;
};

TEST_F(RunnerBatchPageTest, OneAtATimeEveryFileIsReportedAndTheUnfinishedGoAside) {
  const fs::path a = put("a.png", testing::png_of(testing::solid(30, 90, {200, 90, 40})));
  const fs::path b = put("b.png", testing::png_of(testing::solid(30, 90, {40, 90, 200})));
  const fs::path c = put("c.png", testing::png_of(testing::solid(30, 90, {40, 200, 90})));
  set(v().runner_concurrency, "1");
  failing_request_ = 2;
  press(page_->start_btn());
  // The folder the run judges its sources by is the one of the start.
  const fs::path elsewhere = tmp_ / "别处";
  fs::create_directories(elsewhere);
  set(v().source, elsewhere.string());
  ASSERT_TRUE(pump_until([&] { return !page_->running(); }));
  run_posted();

  // A pool thread takes up the next file as soon as one settles, so each
  // "发送" line comes before its own outcome; outcomes come in settle order.
  // A failure line names the photo, the reason and the code.
  const std::vector<std::string> lines = log_lines();
  const std::string kFailed = "失败：b.png · 服务出错，请稍后重试（错误代码：HTTP-500）";
  ASSERT_EQ(lines.size(), 7u) << log_text();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_EQ(at("发送 a.png 任务"), 0);
  EXPECT_LT(at("a.png 任务完成"), at(kFailed));
  EXPECT_LT(at("发送 b.png 任务"), at(kFailed));
  EXPECT_LT(at(kFailed), at("c.png 任务完成"));
  EXPECT_LT(at("发送 c.png 任务"), at("c.png 任务完成"));
  EXPECT_EQ(at("c.png 任务完成"), 5);
  EXPECT_TRUE(lines[6].starts_with("未完成原图归集：")) << lines[6];
  EXPECT_TRUE(lines[6].ends_with("（1 张）")) << lines[6];
  EXPECT_EQ(var(v().status), "任务结束：成功 2 张，未完成 1 张。");
  {
    std::lock_guard lock(post_mu_);
    // The failure line, to the main log too, which words it as it words every line.
    ASSERT_EQ(main_log_.size(), 1u);
    EXPECT_EQ(public_display_text(main_log_[0]), kFailed);
  }
  EXPECT_EQ(eval({w().progress, "cget", "-value"}), "3");
  EXPECT_TRUE(page_->start_btn().look().enabled);

  const fs::path folder = task_folder();
  EXPECT_TRUE(folder.filename().string().starts_with("桌旗任务_"));
  ASSERT_EQ(page_->runner_preview_paths(), (std::vector<fs::path>{folder / "a.png", folder / "c.png"}));
  for (const fs::path& design : page_->runner_preview_paths()) {
    const vips::VImage image = testing::load(testing::read_file(design));
    EXPECT_EQ(image.width(), 336);
    EXPECT_EQ(image.height(), 2016);
  }
  const std::string failures = testing::read_file(folder / "失败详情.log");
  EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 1) << failures;
  EXPECT_TRUE(failures.ends_with("] " + kFailed + "\n")) << failures;
  EXPECT_EQ(failures.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(failures[0], '[');
  EXPECT_EQ(failures[20], ']');  // [YYYY-MM-DDTHH:MM:SS]

  // The failed source left the source folder of the start, listed.
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(a));
  std::vector<fs::path> unfinished;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("未完成图片_")) unfinished.push_back(e.path());
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_TRUE(fs::exists(unfinished[0] / "b.png"));
  EXPECT_NE(testing::read_file(unfinished[0] / "未完成清单.csv").find("HTTP-500"), std::string::npos);
  expect_no_leases({a, b, c});
}

TEST_F(RunnerBatchPageTest, AStopCancelsWhatWaitsAndTheRunStillEnds) {
  std::vector<fs::path> sources;
  for (const char* name : {"p1.png", "p2.png", "p3.png", "p4.png"})
    sources.push_back(put(name, testing::png_of(testing::solid(30, 90, {200, 90, 40}))));
  set(v().runner_concurrency, "1");
  hold_ = true;
  press(page_->start_btn());
  ASSERT_TRUE(pump_until([&] { return requests() == 1; }));
  press(page_->stop_btn());
  release();
  ASSERT_TRUE(pump_until([&] { return !page_->running(); }));
  run_posted();

  // The file under way finishes; the rest never reach the provider.
  EXPECT_EQ(fake_.post_count(), 1u);
  EXPECT_EQ(var(v().status), "任务结束：成功 1 张，未完成 3 张。");
  EXPECT_EQ(eval({w().progress, "cget", "-value"}), "4");
  std::size_t cancelled = 0;
  for (const std::string& line : log_lines()) {
    if (line.find("错误代码：") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("失败：p")) << line;
    EXPECT_TRUE(line.ends_with(".png · 任务已停止（错误代码：E-STOPPED）")) << line;
    ++cancelled;
  }
  // A piece a pool thread took up after the stop ends without a line; one
  // the loop cancelled first is reported as stopped.
  const fs::path folder = task_folder();
  const std::string failures = fs::exists(folder / "失败详情.log") ? testing::read_file(folder / "失败详情.log") : "";
  EXPECT_EQ(static_cast<std::size_t>(std::count(failures.begin(), failures.end(), '\n')), cancelled);
  std::size_t moved = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    moved += e.path().extension() == ".png" && e.path().parent_path().filename().string().starts_with("未完成图片_");
  EXPECT_EQ(moved, 3u);
  expect_no_leases(sources);
}

TEST_F(RunnerBatchPageTest, ThePoolRunsUpToItsSizeAndAFailedRunReturnsItsLeases) {
  std::vector<fs::path> sources;
  for (const char* name : {"q1.png", "q2.png", "q3.png"})
    sources.push_back(put(name, testing::png_of(testing::solid(30, 90, {200, 90, 40}))));
  {
    SCOPED_TRACE("concurrency 20 over three files: all three at once");
    set(v().runner_concurrency, "20");
    hold_ = true;
    press(page_->start_btn());
    ASSERT_TRUE(pump_until([&] { return requests() == 3; }));
    release();
    ASSERT_TRUE(pump_until([&] { return !page_->running(); }));
    run_posted();
    EXPECT_EQ(var(v().status), "任务结束：成功 3 张，未完成 0 张。");
    EXPECT_EQ(page_->runner_preview_paths().size(), 3u);
    expect_no_leases(sources);
  }
  {
    SCOPED_TRACE("a task folder under a regular file");
    testing::write_file(tmp_ / "plain", "x");
    set(v().output, (tmp_ / "plain" / "x").string());
    const std::size_t before = log_lines().size();
    run_to_end();
    run_posted();
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), before + 1) << log_text();
    // The page's log shows an error as its code alone.
    EXPECT_TRUE(lines.back().starts_with("错误代码：")) << lines.back();
    EXPECT_EQ(lines.back().find(tmp_.path().string()), std::string::npos) << lines.back();
    EXPECT_EQ(var(v().status), "任务结束：成功 0 张，未完成 3 张。");
    EXPECT_TRUE(page_->start_btn().look().enabled);
    expect_no_leases(sources);
    for (const fs::path& source : sources) EXPECT_TRUE(fs::exists(source));
  }
}

// The name-search page is built in the dark look the first time its card
// opens; a light window recolours it at once, and later look switches reach
// it while it is the view that is up.
TEST_F(BatchImageToolTest, TheNameSearchPageFollowsTheLookWhileItIsUp) {
  theme_ = "light";
  page_->open_mode(4);
  tk_->update();
  const std::string search = w().image_search_page;
  ASSERT_TRUE(gridded(search));
  // The name list and the record: every Text widget below the page.
  std::vector<std::string> todo = {search}, texts;
  while (!todo.empty()) {
    const std::string at = todo.back();
    todo.pop_back();
    if (eval({"winfo", "class", at}) == "Text") texts.push_back(at);
    for (const std::string& child : widgets::split_words(eval({"winfo", "children", at}))) todo.push_back(child);
  }
  ASSERT_EQ(texts.size(), 2u);
  const struct {
    bool light;
    const char *page, *panel;
  } looks[] = {{true, "#ffffff", "#f2f4f6"}, {false, "#1b1b1b", "#232323"}, {true, "#ffffff", "#f2f4f6"}};
  for (const auto& look : looks) {
    SCOPED_TRACE(look.light ? "light" : "dark");
    if (&look != &looks[0]) {
      theme_ = look.light ? "light" : "dark";
      page_->apply_theme(look.light);
    }
    EXPECT_TRUE(gridded(search));
    EXPECT_EQ(cget(search, "-background"), look.page);
    for (const std::string& text : texts) EXPECT_EQ(cget(text, "-background"), look.panel) << text;
    // The hidden task page follows too, so that going back shows one look.
    EXPECT_EQ(cget(w().task, "-background"), batch_page::batch_palette(look.light).page);
  }
}

}  // namespace
}  // namespace kestrune::tools
