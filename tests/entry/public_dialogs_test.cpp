// The message-box filter in a real interpreter (needs a display).
#include <gtest/gtest.h>

#include "entry/public_dialogs.h"
#include "support/skips.h"
#include "support/x11_windows.h"
#include "ui/tk.h"

namespace kestrune::entry {
namespace {

// Checks which message texts get replaced by public wording, first by calling the deciding
// function over a table, then through a real Tcl interpreter. The interpreter tests call
// tk_messageBox as the program would, and a recording procedure beneath the filter keeps the
// options that reach it. SetUp defines that procedure first and each test installs the filter
// afterwards; defining it later would overwrite the filtered command.
TEST(MessageBoxTrigger, Table) {
  struct Case {
    const char* message;
    bool filtered;
  };
  // Case does not matter for the address scheme, and a four-part address triggers while a
  // three-part version such as 1.2.3 does not. The exempt variable name excuses itself and nothing
  // else: adding "api key 无效" or "=sk-abc" to it still triggers.
  const std::vector<Case> cases = {
      {"打开 https://api.example.com 失败", true},
      {"HTTP://X", true},
      {"服务器 10.2.3.4 无响应", true},
      {"HTTPSConnectionPool(host=...)", true},
      {"bearer abc", true},
      {"key sk-123", true},
      {"缺少 API_KEY", true},
      {"api key 无效", true},
      {"apikey", true},
      {"图片保存失败，请检查磁盘空间。", false},
      {"", false},
      {"版本 1.2.3", false},
      // Our own key variables are named so the seller knows which one to set.
      {"请设置 QVRN_VIDEO_API_KEY 后重新启动软件。", false},
      {"QVRN_VIDEO_API_KEY 未设置，api key 无效", true},
      {"QVRN_VIDEO_API_KEY=sk-abc", true},
      {"qvrn_video_api_key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_needs_filter(c.message), c.filtered);
  }
}

class FilterInInterpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    ui::Tk::Options o;
    o.withdraw = true;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    // A stand-in for the toolkit's box that records what it was asked to show.
    tk_->eval_script("proc ::tk_messageBox {args} { lappend ::shown $args; return ok }");
  }
  // Returns one string per recorded call, each holding that call's whole option list. While
  // ::shown is unset the script yields an empty list, so no box gives an empty vector instead of a
  // Tcl error.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    std::string list = tk_->eval_script("if {[info exists ::shown]} {set ::shown} else {list}");
    int n = std::stoi(tk_->eval({"llength", list}));
    for (int i = 0; i < n; ++i) out.push_back(tk_->eval({"lindex", list, std::to_string(i)}));
    return out;
  }
  // A call's options are name and value pairs, so Tcl can read them as a dict. "dict get" fails on
  // an absent key, which is why a missing option is tested with "dict exists".
  std::string option(const std::string& call, const std::string& name) {
    return tk_->eval({"dict", "get", call, name});
  }
  std::unique_ptr<ui::Tk> tk_;
};

TEST_F(FilterInInterpreter, ShowBoxesWithAnAddressShowPublicWording) {
  install_message_box_filter(*tk_);
  tk_->eval({"tk_messageBox", "-icon", "error", "-title", "出错了 https://t.example.com", "-message",
             "第2张：下载失败 https://cdn.example.com/a.png", "-parent", ".", "-default", "ok"});
  auto calls = shown();
  ASSERT_EQ(calls.size(), 1u);
  // The leading "第2张：" survives, so the user still learns which picture failed; the rest becomes
  // the code.
  EXPECT_EQ(option(calls[0], "-message"), "第2张：错误代码：E-GENERATION");
  EXPECT_EQ(option(calls[0], "-title"), "出错了 https://t.example.com");  // titles are never changed
  EXPECT_EQ(option(calls[0], "-parent"), ".");
  EXPECT_EQ(option(calls[0], "-default"), "ok");
}

TEST_F(FilterInInterpreter, PlainMessagesQuestionsAndEmptyMessagesPassUnchanged) {
  install_message_box_filter(*tk_);
  tk_->eval({"tk_messageBox", "-icon", "warning", "-message", "图片保存失败，请检查磁盘空间。"});
  // The same kind of address is replaced in an error box, but a question has to keep its wording.
  tk_->eval({"tk_messageBox", "-icon", "question", "-type", "yesno", "-message", "继续访问 https://x.example.com ？"});
  tk_->eval({"tk_messageBox", "-icon", "info", "-message", ""});
  tk_->eval({"tk_messageBox", "-icon", "info", "-title", "无消息"});
  auto calls = shown();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(option(calls[0], "-message"), "图片保存失败，请检查磁盘空间。");
  EXPECT_EQ(option(calls[1], "-message"), "继续访问 https://x.example.com ？");
  EXPECT_EQ(option(calls[2], "-message"), "");
  // A call without -message must not gain an empty one on its way through.
  EXPECT_EQ(tk_->eval({"dict", "exists", calls[3], "-message"}), "0");
}

TEST_F(FilterInInterpreter, SecondInstallChangesNothing) {
  install_message_box_filter(*tk_);
  install_message_box_filter(*tk_);
  tk_->eval({"tk_messageBox", "-icon", "info", "-message", "Bearer abc"});
  auto calls = shown();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(option(calls[0], "-message"), "错误代码：E-GENERATION");
  // A filter stacked on itself could still give one box with this wording, so the extra command is
  // looked for by name.
  EXPECT_FALSE(tk_->command_exists("::kestrune::_qvrn_original_messageBox_2"));
}

TEST_F(FilterInInterpreter, UserTextIsNeverEvaluated) {
  install_message_box_filter(*tk_);
  // Pasted into a script, this text would set ::pwned or fail on the open brace. It holds no
  // trigger, so it must arrive unchanged.
  tk_->eval({"tk_messageBox", "-icon", "info", "-message", "[set ::pwned 1] $::shown {"});
  EXPECT_EQ(tk_->eval({"info", "exists", "::pwned"}), "0");
  EXPECT_EQ(option(shown()[0], "-message"), "[set ::pwned 1] $::shown {");
}

}  // namespace
}  // namespace kestrune::entry
