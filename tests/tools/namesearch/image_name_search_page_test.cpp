// The name search page under Xvfb with recorded dialogs, hand-run timers and
// a recording folder opener: its first state, the running state, both looks,
// the start checks, an import and a search run end to end, the guard against
// a second run, the polling limit and the destroy handler.
#include "tools/namesearch/image_name_search_page.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "support/fake_opener.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "tools/documents/document_fixtures.h"
#include "ui/dialogs.h"
#include "ui/timers.h"
#include "ui/tk.h"

namespace kestrune::tools::namesearch {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::write_file;

// Fixture that builds the page on a host made of test doubles. Timers and posted calls wait until
// a test runs them, through wait_for or timers_.run_pending(), so the page's state between two
// steps is fixed except for what its worker thread does.
class NameSearchPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    // The home and configuration folders lie inside the temporary folder, so results meant for the
    // desktop land there and not on the real one.
    env_.set("HOME", tmp_.path().string()).set("XDG_CONFIG_HOME", (tmp_ / "config").string());
    fs::create_directories(tmp_ / "Desktop");
    ui::Tk::Options o;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    // Exceptions from Tk callbacks do not reach the test body; they are counted here and TearDown
    // expects none.
    ui::set_callback_error_handler([this](std::exception_ptr) { ++reported_; });
    tk_->eval({"wm", "geometry", ".", "1300x800+0+0"});
    BatchToolHost host;
    host.ui_theme = [] { return std::string("dark"); };
    host.dialogs = &dialogs_;
    host.timers = &timers_;
    // The lock is needed because the page's worker may call this from its own thread. The call is
    // only stored; wait_for runs it on the test's thread, which is the one that owns Tk.
    host.post = [this](std::function<void()> fn) {
      std::lock_guard lock(posted_mutex_);
      posted_.push_back(std::move(fn));
    };
    // By default the folder is only recorded and `on_exit` is not called. With desktop_opener_
    // set, the request goes through the platform's real opener, and nothing is added to opened_.
    host.open_folder = [this](const fs::path& p, std::function<void(int)> on_exit) {
      if (desktop_opener_) return platform::open_folder(p, std::move(on_exit));
      opened_.push_back(p);
      return true;
    };
    page_ = std::make_unique<ImageNameSearchPage>(*tk_, ".search", host, [this] { ++backs_; });
    tk_->eval({"pack", ".search", "-fill", "both", "-expand", 1});
    tk_->update();
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp ended early, as without a display, and then there
    // is no page to stop.
    if (page_) {
      page_->stop();
      // A worker left running would still read the environment.
      wait_for([&] { return !page_->worker_alive(); });
    }
    // Checked after the wait, so that errors from callbacks run during the shutdown count too.
    EXPECT_EQ(reported_, 0);
    // The page holds a reference to the Tk object and has to go first. The error handler is
    // cleared last because it captures this fixture.
    page_.reset();
    tk_.reset();
    ui::set_callback_error_handler({});
  }

  std::string eval(const ui::Words& words) { return tk_->eval(words); }
  // Tcl's `set` with a name and no value returns the variable's value.
  std::string var(const std::string& name) { return eval({"set", name}); }
  const NameSearchWidgets& w() { return page_->widgets(); }
  // A Tk text widget keeps a newline of its own at the end; "end-1c" leaves it out.
  std::string log_text() { return eval({w().log, "get", "1.0", "end-1c"}); }
  // Runs the page's timers and Tk until `done`, for at most 30 s.
  template <typename F>
  bool wait_for(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      // The queue is swapped out under the lock and run after it is released. A posted call may
      // then post again without locking the mutex twice; what it adds runs in the next round.
      std::vector<std::function<void()>> posted;
      {
        std::lock_guard lock(posted_mutex_);
        posted.swap(posted_);
      }
      for (auto& fn : posted) fn();
      timers_.run_pending();
      tk_->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the time is up, since the final round may have met the condition.
    return done();
  }
  std::vector<bool> enabled() {
    std::vector<bool> out;
    for (const auto& b : page_->buttons()) out.push_back(b.look().enabled);
    return out;
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the environment
  // guard and everything that may still use files in it.
  kestrune::testing::TempDir tmp_;
  kestrune::testing::EnvGuard env_;
  std::unique_ptr<ui::Tk> tk_;
  ui::RecordingDialogs dialogs_;
  ui::ManualTimers timers_;
  std::vector<fs::path> opened_;
  bool desktop_opener_ = false;  // the page's opener is the desktop's own
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;  // calls handed to the Tk thread
  std::unique_ptr<ImageNameSearchPage> page_;
  int reported_ = 0;
  int backs_ = 0;
};

TEST_F(NameSearchPageTest, FirstStateRunningStateAndBothLooks) {
  // The flags follow the order of the labels below: back, choose folder, import, start, stop, open
  // result. With no search run yet there is nothing to stop or open.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true, false, false}));
  std::vector<std::string> labels;
  for (const auto& b : page_->buttons()) labels.push_back(b.label());
  EXPECT_EQ(labels, (std::vector<std::string>{"← 返回上级目录", "选择文件夹", "导入文字文件", "开始查找并复制", "停止",
                                              "打开结果文件夹"}));
  // A disabled Tk text widget ignores inserts from code as well as typing, so whoever writes to
  // the log has to enable it for that moment.
  EXPECT_EQ(eval({w().log, "cget", "-state"}), "disabled");
  EXPECT_EQ(eval({w().query, "cget", "-state"}), "normal");
  EXPECT_EQ(eval({w().query, "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(var(w().source), "");
  EXPECT_EQ(var(w().mode), MODE_EXACT);
  EXPECT_EQ(var(w().status), IDLE_STATUS);
  EXPECT_EQ(eval({w().mode_box, "cget", "-state"}), "readonly");
  // Tcl hands the list back as one string joined by blanks. Neither mode name contains a blank, so
  // no braces appear around them.
  EXPECT_EQ(eval({w().mode_box, "cget", "-values"}), "文件名一致（忽略后缀） 文件名包含文本");
  EXPECT_EQ(eval({w().status_label, "cget", "-wraplength"}), "360");
  EXPECT_EQ(w().frames.size(), 9u);
  EXPECT_EQ(w().labels.size(), 7u);
  // Building the page arms exactly one timer, the one that polls the message queue.
  ASSERT_EQ(timers_.pending().size(), 1u);
  EXPECT_EQ(timers_.pending()[0].delay, std::chrono::milliseconds(100));

  // busy() is called directly, without a worker, to look at the running state alone. The back
  // button stays enabled in it.
  page_->busy(true);
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false, true, false}));
  EXPECT_EQ(eval({w().mode_box, "cget", "-state"}), "disabled");
  EXPECT_EQ(eval({w().source_entry, "cget", "-state"}), "disabled");
  EXPECT_EQ(eval({w().query, "cget", "-state"}), "disabled");
  page_->busy(false);
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_EQ(eval({w().source_entry, "cget", "-state"}), "normal");

  struct Look {
    bool light;
    const char *page, *panel, *text;
  };
  // Dark, light and dark again: the third round shows that nothing of the light look stays behind
  // after switching back.
  for (const Look& l : {Look{false, "#1b1b1b", "#232323", "#eeeeee"}, Look{true, "#ffffff", "#f2f4f6", "#20252b"},
                        Look{false, "#1b1b1b", "#232323", "#eeeeee"}}) {
    page_->apply_theme(l.light);
    EXPECT_EQ(eval({w().page, "cget", "-background"}), l.page);
    EXPECT_EQ(eval({w().frames[4], "cget", "-background"}), l.page);
    EXPECT_EQ(eval({w().labels[3], "cget", "-foreground"}), l.text);
    EXPECT_EQ(eval({w().query, "cget", "-background"}), l.panel);
    EXPECT_EQ(eval({w().log, "cget", "-insertbackground"}), l.text);
    EXPECT_EQ(eval({w().log, "cget", "-selectbackground"}), "#1473e6");
    // The buttons keep their blue and white in both looks; only the background of the button's own
    // widget follows the page.
    for (const auto& b : page_->buttons()) {
      EXPECT_EQ(b.look().normal_bg, "#1473e6");
      EXPECT_EQ(b.look().active_bg, "#0d66d0");
      EXPECT_EQ(b.look().fg, "#ffffff");
      EXPECT_EQ(eval({b.path(), "cget", "-background"}), l.page);
    }
  }
}

TEST_F(NameSearchPageTest, StartChecksTheListBeforeTheFolderAndChangesNothing) {
  // Three starts, each with one thing wrong first. The list is empty and the folder missing, and
  // the list is what gets reported; then the list is filled and the folder still missing; then the
  // folder is only blanks, which counts as no folder.
  eval({"set", w().source, (tmp_ / "missing").string()});
  page_->start();
  eval({w().query, "insert", "1.0", "a\nb"});
  page_->start();
  eval({"set", w().source, "   "});
  page_->start();
  ASSERT_EQ(dialogs_.calls.size(), 3u);
  EXPECT_EQ(dialogs_.calls[0].message, "请粘贴文件名或导入文字文档，每行一个名称");
  EXPECT_EQ(dialogs_.calls[1].message, "请选择有效的图片搜索文件夹");
  EXPECT_EQ(dialogs_.calls[2].message, "请选择有效的图片搜索文件夹");
  // Kind and title are joined so that one comparison covers both.
  for (const auto& c : dialogs_.calls) EXPECT_EQ(c.kind + c.title, "warning按文档找图");
  EXPECT_EQ(var(w().status), IDLE_STATUS);
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(page_->worker_alive());

  // The folder chooser: a cancel keeps the typed folder.
  eval({"set", w().source, "/typed"});
  dialogs_.folder_answers.push_back(std::nullopt);
  page_->choose_source();
  EXPECT_EQ(var(w().source), "/typed");
  dialogs_.folder_answers.push_back(tmp_.path());
  page_->choose_source();
  EXPECT_EQ(var(w().source), tmp_.path().string());
  EXPECT_EQ(dialogs_.calls.back().title, "选择图片搜索文件夹（递归搜索子文件夹）");
}

TEST_F(NameSearchPageTest, ASearchCopiesIntoTheDesktopAndEnablesOpening) {
  fs::create_directories(tmp_ / "src" / "sub");
  write_file(tmp_ / "src" / "sub" / "A1.jpg", "a");
  write_file(tmp_ / "src" / "B2.png", "b");
  // The blanks around the folder have to be trimmed by the page, or no such folder would be found.
  eval({"set", w().source, "  " + (tmp_ / "src").string() + " "});
  // "a1" has to find A1.jpg in the subfolder, whatever its case and suffix; B2 matches B2.png and
  // C3 matches nothing. That gives the two copies and one missing name in the status below.
  eval({w().query, "insert", "1.0", "a1\nB2\nC3"});
  page_->start();
  // Read before any timer or posted call has run, so start() itself must have written this line
  // and the status.
  EXPECT_EQ(log_text(), "开始查找：3个名称，包含子文件夹。\n");
  EXPECT_EQ(var(w().status), SEARCHING_STATUS);
  ASSERT_TRUE(wait_for([&] { return var(w().status).rfind("查找完成", 0) == 0; })) << var(w().status);
  EXPECT_EQ(var(w().status), "查找完成：找到2张，已复制2张，1个名称未找到。");
  ASSERT_TRUE(page_->last_folder());
  const fs::path out = *page_->last_folder();
  EXPECT_EQ(out.parent_path(), tmp_ / "Desktop");
  EXPECT_EQ(kestrune::testing::read_file(out / "A1.jpg"), "a");
  EXPECT_TRUE(page_->open_btn().look().enabled);
  EXPECT_FALSE(page_->stop_btn().look().enabled);
  EXPECT_TRUE(page_->start_btn().look().enabled);
  EXPECT_EQ(log_text(), "开始查找：3个名称，包含子文件夹。\n查找完成：找到2张，已复制2张，1个名称未找到。\n结果目录：" +
                            out.string() + "\n未找到：\nC3\n");
  EXPECT_EQ(eval({w().query, "get", "1.0", "end-1c"}), "a1\nB2\nC3");
  page_->open_result();
  EXPECT_EQ(opened_, std::vector<fs::path>{out});

  // The desktop's own opener with no program for a folder: said in a box,
  // as every folder button says it.
  {
    kestrune::testing::FakeOpener opener(tmp_ / "opener");
    opener.fail_with(4);
    desktop_opener_ = true;
    page_->open_result();
    // The opener's failure is reported after open_result() has returned, so the box only shows up
    // while the queue and the timers are run.
    ASSERT_TRUE(wait_for([&] { return !dialogs_.calls.empty(); }));
    // Back to the recording opener, so that an attempt to open the deleted folder below would show
    // in opened_.
    desktop_opener_ = false;
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"1|" + out.string()});
    EXPECT_EQ(dialogs_.calls[0].kind, "error");
    EXPECT_EQ(dialogs_.calls[0].title, "打开失败");
    EXPECT_EQ(dialogs_.calls[0].message, "无法打开文件夹：系统没有可以打开此类文件的程序，或打开失败（xdg-open 退出码 4）");
  }
  fs::remove_all(out);
  page_->open_result();
  // Still the single entry from the first opening, as the second went through the desktop's opener
  // and was not recorded.
  EXPECT_EQ(opened_.size(), 1u) << "a deleted folder is not opened";
}

TEST_F(NameSearchPageTest, ImportsFillTheListOrShowTheirFailure) {
  write_file(tmp_ / "names.docx",
             kestrune::testing::docx_bytes("<w:p><w:r><w:t>甲</w:t></w:r></w:p><w:p><w:r><w:t>乙</w:t></w:r></w:p>"));
  // Typed text is put in first to show that an import replaces the list and does not add to it.
  eval({w().query, "insert", "1.0", "typed"});
  dialogs_.file_answers.push_back(tmp_ / "names.docx");
  page_->import_file();
  EXPECT_EQ(dialogs_.calls.at(0).title, "导入文件名清单");
  ASSERT_TRUE(wait_for([&] { return var(w().status) == DOCUMENT_READ_STATUS; })) << var(w().status);
  EXPECT_EQ(eval({w().query, "get", "1.0", "end-1c"}), "甲\n乙");
  EXPECT_TRUE(page_->start_btn().look().enabled);

  write_file(tmp_ / "old.doc", "\xD0\xCF\x11\xE0");
  dialogs_.file_answers.push_back(tmp_ / "old.doc");
  page_->import_file();
  ASSERT_TRUE(wait_for([&] { return var(w().status) == FAILED_STATUS; }));
  EXPECT_EQ(dialogs_.calls.back().kind, "error");
  EXPECT_EQ(dialogs_.calls.back().message, "旧版.doc请先在Word中另存为.docx或.txt，再导入");
  // The log holds the failure and nothing else, so the successful import before it wrote no line.
  EXPECT_EQ(log_text(), "旧版.doc请先在Word中另存为.docx或.txt，再导入\n");
  // A failed import leaves the earlier list as it was.
  EXPECT_EQ(eval({w().query, "get", "1.0", "end-1c"}), "甲\n乙");
}

// Lists written on Windows: whatever their line ends and encoding, no carriage
// return reaches the list, which would draw each as a box.
TEST_F(NameSearchPageTest, ListsWithWindowsLineEndsReachTheListWithoutCarriageReturns) {
  struct Case {
    const char* file;
    std::string bytes;
  };
  // The UTF-16 text contains zero bytes, so its length of 18 is given; built from the literal
  // alone, the string would stop after five bytes. It also ends in a carriage return with no line
  // feed after it.
  const std::vector<Case> cases = {
      {"crlf.txt", "甲\r\n乙\r\n丙\r\n"},
      {"bom.txt", "\xEF\xBB\xBF甲\r\n乙\r\n丙\r\n"},
      {"utf16.txt", std::string("\xFF\xFE\x32\x75\x0D\x00\x0A\x00\x59\x4E\x0D\x00\x0A\x00\x19\x4E\x0D\x00", 18)},
      {"old_mac.csv", "甲\r乙\r丙"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(tmp_ / c.file, c.bytes);
    dialogs_.file_answers.push_back(tmp_ / c.file);
    page_->import_file();
    ASSERT_TRUE(wait_for([&] { return var(w().status) == DOCUMENT_READ_STATUS; })) << var(w().status);
    const std::string list = eval({w().query, "get", "1.0", "end-1c"});
    EXPECT_EQ(list.find('\r'), std::string::npos);
    // Only the beginning is compared, because some of the files end in a line break and others do
    // not.
    EXPECT_EQ(list.rfind("甲\n乙\n丙", 0), 0u) << list;
    // Cleared so that the wait for the next file cannot be met by the status this one left.
    eval({"set", w().status, ""});
  }
}

// A home without a Desktop folder takes the results in the home folder; one
// where nothing can take them is told so before any scan starts.
TEST_F(NameSearchPageTest, WithoutADesktopFolderTheHomeTakesTheResultsOrTheStartSaysWhy) {
  fs::remove_all(tmp_ / "Desktop");
  write_file(tmp_ / "src" / "A1.jpg", "a");
  eval({"set", w().source, (tmp_ / "src").string()});
  eval({w().query, "insert", "1.0", "a1"});
  page_->start();
  ASSERT_TRUE(wait_for([&] { return var(w().status).rfind("查找完成", 0) == 0; })) << var(w().status);
  ASSERT_TRUE(page_->last_folder());
  EXPECT_EQ(fs::path(*page_->last_folder()).parent_path(), tmp_.path());
  EXPECT_EQ(kestrune::testing::read_file(fs::path(*page_->last_folder()) / "A1.jpg"), "a");
  EXPECT_TRUE(dialogs_.calls.empty());

  // This folder is never made, so the home and both desktop folders inside it are all missing.
  const fs::path gone = tmp_ / "gone";
  env_.set("HOME", gone.string());
  // The first search has already filled the log; its length is kept so that only what the second
  // start adds is compared.
  const std::size_t logged = log_text().size();
  // The source folder and the list are still in their fields from the first run, so the place for
  // the results is all that can stop this start.
  page_->start();
  const std::string said = "无法找到系统桌面目录：" + (gone / "Desktop").string() + "、" + (gone / "桌面").string() + "、" +
                           gone.string() + " 都不存在或不能写入，结果无处保存。";
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].kind + dialogs_.calls[0].title, "warning按文档找图");
  EXPECT_EQ(dialogs_.calls[0].message, said);
  EXPECT_EQ(log_text().substr(logged), said + "\n") << "nothing but the reason, no start line";
  EXPECT_FALSE(page_->worker_alive());
  EXPECT_TRUE(page_->start_btn().look().enabled);
}

// A walk over thousands of images outlasts the few calls after the start by
// far; a start or an import meanwhile does nothing, and the stop button ends
// the run.
TEST_F(NameSearchPageTest, NothingStartsWhileTheWorkerRunsAndStopEndsTheSearch) {
  // 4000 empty files in eight folders, d0 to d7, with 500 in each.
  for (int i = 0; i < 4000; ++i) write_file(tmp_ / "src" / fmt::format("d{}", i / 500) / fmt::format("{}.jpg", i), "");
  eval({"set", w().source, (tmp_ / "src").string()});
  eval({w().query, "insert", "1.0", "nothing"});
  page_->start();
  // Neither call may have an effect: the checks below find no dialog, not even the file chooser,
  // and a single start line in the log.
  page_->start();
  page_->import_file();
  EXPECT_TRUE(dialogs_.calls.empty());
  EXPECT_EQ(log_text(), "开始查找：1个名称，包含子文件夹。\n");
  EXPECT_TRUE(page_->stop_btn().look().enabled);
  // A generated click goes through the button's binding, which Tk runs before the call returns, so
  // the stop flag can be checked on the next line.
  eval({"event", "generate", page_->stop_btn().path(), "<Button-1>"});
  EXPECT_TRUE(page_->stop_requested());
  // The stop button going dark tells that the page has left the running state, so the status read
  // next is the final one.
  ASSERT_TRUE(wait_for([&] { return !page_->stop_btn().look().enabled; }));
  const std::string status = var(w().status);
  // The worker may finish its scan before it notices the stop, so either ending is right. Neither
  // has copied a file, which is why the desktop must be empty.
  EXPECT_TRUE(status == "已停止：扫描尚未完成，未开始复制。" || status == "查找完成：找到0张，已复制0张，1个名称未找到。")
      << status;
  EXPECT_FALSE(page_->open_btn().look().enabled);
  EXPECT_TRUE(fs::is_empty(tmp_ / "Desktop"));
}

TEST_F(NameSearchPageTest, PollTakesAHundredMessagesATickAndDropsUnknownKinds) {
  // With the unknown message there are 151 in the queue. The first tick takes 100 and leaves 51;
  // the second takes the last 50 progress messages and the unknown one.
  for (std::size_t i = 1; i <= 150; ++i) page_->post_event({"progress", NameSearchProgress{.stage = "scan", .scanned = i}});
  page_->post_event({"bogus", std::string("x")});
  // Run by hand and not through wait_for, so that exactly one tick happens; the poll it arms again
  // waits for the next call.
  EXPECT_EQ(timers_.run_pending(), 1u);
  EXPECT_EQ(var(w().status), "已扫描100张，找到0张……");
  EXPECT_EQ(page_->queued(), 51u);
  EXPECT_EQ(timers_.run_pending(), 1u);
  // The unknown message came last, so the status still shows the progress before it and the log
  // stays empty.
  EXPECT_EQ(var(w().status), "已扫描150张，找到0张……");
  EXPECT_EQ(page_->queued(), 0u);
  EXPECT_EQ(log_text(), "");
  ASSERT_EQ(timers_.pending().size(), 1u) << "polling goes on";
}

TEST_F(NameSearchPageTest, OnlyThePagesOwnDestroySetsTheStopFlag) {
  // Parts of the page may be destroyed without ending the search; only the destruction of the
  // page's own widget counts.
  eval({"destroy", w().frames[4]});  // the list header with its caption and button
  eval({"destroy", w().labels[0]});
  EXPECT_FALSE(page_->stop_requested());
  // The id is read while the timer is still pending, to compare it with the one cancelled by the
  // destroy.
  const ui::TimerId armed = timers_.pending().at(0).id;
  eval({"destroy", w().page});
  EXPECT_TRUE(page_->stop_requested());
  EXPECT_EQ(timers_.cancelled(), std::vector<ui::TimerId>{armed});
}

}  // namespace
}  // namespace kestrune::tools::namesearch
