// Dialogs: Tk's own boxes get every text as a word of its own; the recorder
// answers from its queue.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tk_fixture.h"
#include "ui/dialogs.h"
#include "ui/tk.h"

namespace kestrune::ui {
namespace {

class TkDialogBoxes : public BareTkTest {
 protected:
  void SetUp() override {
    BareTkTest::SetUp();
    if (IsSkipped()) return;
    // Stand-ins for the boxes that record their words and answer.
    for (const char* cmd : {"tk_messageBox", "tk_chooseDirectory", "tk_getOpenFile"})
      tk_->create_command(
          cmd,
          [this, cmd](const std::vector<std::string>& args) {
            calls_.push_back({cmd, args});
            return answer_;
          },
          OnError::propagate);
  }
  std::string option(size_t call, const std::string& name) {
    const auto& args = calls_.at(call).second;
    for (size_t i = 0; i + 1 < args.size(); i += 2)
      if (args[i] == name) return args[i + 1];
    return "<absent>";
  }
  std::unique_ptr<TkDialogs> dialogs() { return std::make_unique<TkDialogs>(*tk_); }
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
  std::string answer_ = "ok";
};

TEST_F(TkDialogBoxes, TextsThatLookLikeScriptShowLiterally) {
  const std::string hostile = "[exit 3]$x {未闭合 \\";
  dialogs()->error("打开失败", hostile);
  dialogs()->info(hostile, "信息");
  dialogs()->warning("配置同步失败", hostile);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(option(0, "-message"), hostile);
  EXPECT_EQ(option(0, "-icon"), "error");
  EXPECT_EQ(option(0, "-title"), "打开失败");
  EXPECT_EQ(option(0, "-parent"), ".");
  EXPECT_EQ(option(1, "-title"), hostile);
  EXPECT_EQ(option(1, "-icon"), "info");
  EXPECT_EQ(option(2, "-icon"), "warning");
  EXPECT_EQ(option(2, "-type"), "ok");
  EXPECT_EQ(option(2, "-message"), hostile);
}

TEST_F(TkDialogBoxes, AnswersAndChoosers) {
  struct Case {
    const char* answer;
    bool yes;
  };
  for (Case c : {Case{"yes", true}, Case{"no", false}}) {
    answer_ = c.answer;
    EXPECT_EQ(dialogs()->ask_yes_no("确认", "继续吗？"), c.yes);
  }
  EXPECT_EQ(option(0, "-type"), "yesno");

  answer_ = "";
  EXPECT_EQ(dialogs()->choose_folder("选择文件夹", "/tmp/起点"), std::nullopt) << "cancel";
  answer_ = "/tmp/选中 [1]";
  EXPECT_EQ(dialogs()->choose_file("选择表格", {}, {{"表格", {"*.xlsx", "*.xls"}}, {"全部", {"*"}}}),
            std::filesystem::path("/tmp/选中 [1]"));
  EXPECT_EQ(option(2, "-initialdir"), "/tmp/起点");
  EXPECT_EQ(option(3, "-initialdir"), "<absent>");
  EXPECT_EQ(tk_->eval({"lindex", option(3, "-filetypes"), 0, 1, 1}), "*.xls");
  EXPECT_EQ(tk_->eval({"llength", option(3, "-filetypes")}), "2");
}

TEST(RecordingDialogs, RecordsAndAnswersFromItsQueues) {
  RecordingDialogs d;
  d.yes_no_answers = {false};
  d.folder_answers = {std::filesystem::path("/a")};
  EXPECT_FALSE(d.ask_yes_no("t1", "m1"));
  EXPECT_TRUE(d.ask_yes_no("t2", "m2")) << "yes once the queue is empty";
  EXPECT_EQ(d.choose_folder("f", "/start"), std::filesystem::path("/a"));
  EXPECT_EQ(d.choose_folder("f"), std::nullopt);
  EXPECT_EQ(d.choose_file("g"), std::nullopt);
  d.error("错", "误");
  ASSERT_EQ(d.calls.size(), 6u);
  EXPECT_EQ(d.calls[2].kind, "folder");
  EXPECT_EQ(d.calls[2].message, "/start");
  EXPECT_EQ(d.calls[5].kind, "error");
  EXPECT_EQ(d.calls[5].message, "误");
}

// Tk's own boxes speak Chinese whatever the locale, and a yes/no box's
// buttons read "是" and "否", the words our questions tell the user to press.
TEST(TkDialogLanguage, BoxButtonsReadChineseUnderACLocale) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  kestrune::testing::EnvGuard env;
  env.set("LANG", "C.UTF-8").set("LC_ALL", "C.UTF-8").set("LC_MESSAGES", std::nullopt).set("LANGUAGE", std::nullopt);
  auto tk = bare_tk();
  // Once the box is up, its buttons' texts are read and the last one pressed.
  tk->eval_script(R"tcl(
    set ::seen {}
    proc ::read_box {} {
      set box .__tk__messagebox
      set buttons {}
      foreach b {yes no ok} { if {[winfo exists $box.$b]} { lappend buttons $b } }
      if {$buttons eq {}} { after 20 ::read_box; return }
      foreach b $buttons { lappend ::seen [$box.$b cget -text] }
      $box.[lindex $buttons end] invoke
    }
  )tcl");
  tk->eval_script("after 20 ::read_box");
  EXPECT_EQ(tk->eval({"tk_messageBox", "-type", "yesno", "-title", "确认", "-message", "继续吗？"}), "no");
  EXPECT_EQ(tk->eval({"set", "::seen"}), "是 否");
  tk->eval_script("set ::seen {}; after 20 ::read_box");
  EXPECT_EQ(tk->eval({"tk_messageBox", "-type", "ok", "-title", "提示", "-message", "好"}), "ok");
  EXPECT_EQ(tk->eval({"set", "::seen"}), "确定");
}

// Tk's real box: a sentence one character longer than the box's line shows
// its full stop with the character before it, never alone on a line, and a
// short message still makes the box wide enough for its title beside the
// window manager's buttons.
TEST(TkDialogLayout, TheFullStopNeverStandsAloneAndTheTitleFits) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  auto tk = bare_tk();
  tk->eval_script(R"tcl(
    set ::shown {}
    proc ::read_box {} {
      set box .__tk__messagebox
      if {![winfo exists $box.ok] || ![winfo ismapped $box]} { after 20 ::read_box; return }
      update idletasks
      lappend ::shown [list [$box.msg cget -text] [winfo reqwidth $box]]
      $box.ok invoke
    }
  )tcl");
  const int line = std::stoi(tk->eval({"winfo", "pixels", ".", "3i"}));
  const int glyph = std::stoi(tk->eval({"font", "measure", "TkCaptionFont", "字"}));
  std::string sentence;
  for (int i = 0; i < line / glyph; ++i) sentence += "字";
  sentence += "。";
  TkDialogs dialogs(*tk);
  tk->eval_script("after 20 ::read_box");
  dialogs.info("提示", sentence);
  tk->eval_script("after 20 ::read_box");
  dialogs.error("无法打开模板", "服务器未配置");
  ASSERT_EQ(tk->eval_script("llength $::shown"), "2");
  const std::string shown = tk->eval_script("lindex $::shown 0 0");
  std::string joined;
  for (char c : shown)
    if (c != '\n') joined += c;
  EXPECT_EQ(joined, sentence);
  EXPECT_EQ(shown.find("\n。"), std::string::npos) << shown;
  EXPECT_NE(shown.find("字\n字"), std::string::npos) << "filled to the box's line: " << shown;
  const int title = std::stoi(tk->eval({"font", "measure", "TkCaptionFont", "无法打开模板"}));
  EXPECT_GE(std::stoi(tk->eval_script("lindex $::shown 1 1")), title + line / 3);
}

// Every text Tk's own boxes and choosers ask their catalogue for has a
// Chinese entry: the texts are read from Tk's scripts themselves, as the
// scripts pass them.
TEST(TkDialogLanguage, EveryTextOfTksDialogScriptsHasAChineseEntry) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  kestrune::testing::EnvGuard env;
  env.set("LANG", "C.UTF-8").set("LC_ALL", "C.UTF-8").set("LC_MESSAGES", std::nullopt).set("LANGUAGE", std::nullopt);
  auto tk = bare_tk();
  const std::string missing = tk->eval_script(R"tcl(
    set missing {}
    set count 0
    foreach script {tkfbox.tcl choosedir.tcl msgbox.tcl dialog.tcl} {
      set f [open [file join $::tk_library $script]]
      fconfigure $f -encoding utf-8
      set text [read $f]
      close $f
      # A text split over lines is one word to Tcl.
      regsub -all {\\\n\s*} $text " " text
      foreach {all quoted} [regexp -all -inline {\[mc "((?:[^"\\]|\\.)*)"} $text] {
        set key [subst -nocommands -novariables $quoted]
        incr count
        if {[namespace eval ::tk [list ::msgcat::mc $key]] eq $key} { lappend missing $key }
      }
    }
    if {$count < 20} { lappend missing "only $count texts found" }
    set missing
  )tcl");
  EXPECT_EQ(missing, "");
}

// The file chooser under a C locale: its own words, and the box it shows for
// a file that does not exist, read back in Chinese.
TEST(TkDialogLanguage, FileChooserAndItsMessagesReadChineseUnderACLocale) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  kestrune::testing::EnvGuard env;
  env.set("LANG", "C.UTF-8").set("LC_ALL", "C.UTF-8").set("LC_MESSAGES", std::nullopt).set("LANGUAGE", std::nullopt);
  kestrune::testing::TempDir dir;
  auto tk = bare_tk();
  tk->eval({"set", "::missing_file", (dir / "无此文件.png").string()});
  tk->eval_script(R"tcl(
    set ::seen {}
    proc ::read_chooser {} {
      set w .__tk_filedialog
      if {![winfo exists $w.contents.f2.ent] || ![winfo viewable $w]} { after 20 ::read_chooser; return }
      foreach label {f1.lab f2.lab f2.ok f2.cancel} { lappend ::seen [$w.contents.$label cget -text] }
      $w.contents.f2.ent delete 0 end
      $w.contents.f2.ent insert 0 $::missing_file
      after 20 ::read_box
      $w.contents.f2.ok invoke
    }
    proc ::read_box {} {
      set box .__tk_filedialog.__tk__messagebox
      if {![winfo exists $box.ok]} { after 20 ::read_box; return }
      lappend ::seen [$box.msg cget -text] [$box.ok cget -text]
      $box.ok invoke
      after 20 {.__tk_filedialog.contents.f2.cancel invoke}
    }
    after 20 ::read_chooser
  )tcl");
  EXPECT_EQ(tk->eval({"tk_getOpenFile", "-initialdir", dir.path().string(), "-title", "选择图片"}), "");
  const std::string seen = tk->eval({"set", "::seen"});
  EXPECT_EQ(tk->eval({"lrange", seen, 0, 3}), "目录： 文件名： 打开 取消");
  EXPECT_EQ(tk->eval({"lindex", seen, 4}), "文件“" + (dir / "无此文件.png").string() + "”不存在。");
  EXPECT_EQ(tk->eval({"lindex", seen, 5}), "确定");
}

}  // namespace
}  // namespace kestrune::ui
