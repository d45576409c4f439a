// The provider switch and the model manager dialog in the real main window
// under Xvfb, driven in-process (no control opens them): the dialog's lists
// and buttons, adding, deleting and using names with recorded dialogs, two
// dialogs at once, and a relay read against the loopback relay while the Tk
// thread keeps turning. After every change settings.json holds the lists and
// no key.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/image_tables.h"
#include "core/text.h"
#include "mainwindow/provider_window_fixture.h"
#include "records/client_messages.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

namespace names = window_names;
namespace fs = std::filesystem;
using testing::ProviderFault;
using testing::ProviderReply;
using testing::ProviderRequest;

constexpr const char* RELAY_KEY = "sk-relay-gui-secret-81c2";
constexpr const char* OPENAI_KEY = "sk-openai-gui-secret-55d0";

class ModelManagerWindowTest : public testing::ProviderWindowTest {
 protected:
  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  std::string button(const std::string& top, const char* name) { return top + ".form.buttons." + name; }
  bool exists(const std::string& path) { return eval({"winfo", "exists", path}) == "1"; }
  std::vector<std::string> rows(const std::string& list) {
    std::vector<std::string> out;
    const int n = std::stoi(eval({list, "size"}));
    for (int i = 0; i < n; ++i) out.push_back(eval({list, "get", i}));
    return out;
  }
  void press(const std::string& top, const char* name) {
    eval({button(top, name), "invoke"});
    settle();
  }
  std::string open(const std::string& provider) {
    app_->variables().set(names::PROVIDER_VAR, provider);
    const std::string top = app_->window_settings().manage_models_dialog();
    settle();
    return top;
  }
  // The relay's dialog on the loopback relay with one own name "own-1"; a
  // read uses the window's key and address, as the settings left them.
  std::string open_relay_dialog() {
    use_fake_route();
    app_->window_settings().set_own_models("中转站", {"own-1"});
    const std::string top = open("中转站");
    app_->window_settings().set_image_key(RELAY_KEY);
    app_->variables().set(names::BASE_URL_VAR, fake_.edit_url());
    return top;
  }
  // settings.json as text, and the check that it holds no key of this test.
  std::string settings_text() {
    const std::string text = testing::read_file(runtime_.path() / "settings.json");
    EXPECT_EQ(text.find(RELAY_KEY), std::string::npos);
    EXPECT_EQ(text.find(OPENAI_KEY), std::string::npos);
    return text;
  }
  ojson stored_lists() { return ojson::parse(settings_text())["custom_model_options"]; }
};

TEST_F(ModelManagerWindowTest, TheDialogOfTheRelayAndOfOpenAI) {
  ASSERT_TRUE(app_);
  const std::string relay = open("");
  EXPECT_EQ(eval({"wm", "title", relay}), "管理模型 - 服务");
  EXPECT_NE(eval({relay + ".header", "cget", "-text"}).find("当前接口：服务。"), std::string::npos);
  EXPECT_EQ(rows(relay + ".lists.builtin").size(), 9u);
  EXPECT_EQ(rows(relay + ".lists.builtin").front(), "gpt-image-2");
  for (const char* list : {".lists.builtin", ".lists.custom"})
    EXPECT_EQ(eval({relay + list, "cget", "-exportselection"}), "0");
  EXPECT_TRUE(exists(button(relay, "relay")));
  EXPECT_EQ(eval({button(relay, "relay"), "cget", "-text"}), "从接口读取模型");
  // Its size once Tk has drawn it: a transient dialog maps only after the
  // window it belongs to, whose first map a loaded display may delay.
  ASSERT_TRUE(pump_until([&] { return eval({"winfo", "ismapped", relay}) == "1"; }, std::chrono::seconds(30)));
  eval({"update", "idletasks"});
  EXPECT_EQ(eval({"wm", "geometry", relay}).substr(0, 7), "720x520");

  const std::string openai = open("OpenAI");
  // Provider names are shown only in their customer-facing form.
  EXPECT_EQ(eval({"wm", "title", openai}), "管理模型 - " + public_display_text("OpenAI"));
  EXPECT_EQ(rows(openai + ".lists.builtin"),
            (std::vector<std::string>{"gpt-image-2", "gpt-image-1.5", "gpt-image-1", "gpt-image-1-mini"}));
  EXPECT_FALSE(exists(button(openai, "relay")));
  const std::string other = open("其他服务");
  EXPECT_TRUE(rows(other + ".lists.builtin").empty());
  EXPECT_FALSE(exists(button(other, "relay")));
  // Each list keeps its own selection.
  eval({relay + ".lists.builtin", "selection", "set", 1});
  eval({relay + ".lists.custom", "insert", "end", "x"});
  eval({relay + ".lists.custom", "selection", "set", 0});
  EXPECT_EQ(eval({relay + ".lists.builtin", "curselection"}), "1");
  press(openai, "close");
  EXPECT_FALSE(exists(openai));
}

TEST_F(ModelManagerWindowTest, AddDeleteAndUseWithTheRecordingDialogs) {
  ASSERT_TRUE(app_);
  app_->window_settings().set_provider_key("OpenAI", OPENAI_KEY);
  const std::string top = open("中转站");
  const std::string entry_var = "new_model_var" + top;
  // The entry starts as the window's model.
  EXPECT_EQ(app_->variables().get(entry_var), text::strip(app_->variables().get(names::MODEL_VAR)));

  app_->variables().set(entry_var, "  my-model  ");
  press(top, "add");
  EXPECT_TRUE(dialogs_->calls.empty());
  EXPECT_EQ(rows(top + ".lists.custom"), std::vector<std::string>{"my-model"});
  EXPECT_EQ(stored_lists()["中转站"], ojson::array({"my-model"}));
  // The entry keeps its text: a second press finds the name.
  press(top, "add");
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls.back().kind, "info");
  EXPECT_EQ(dialogs_->calls.back().message, "这个模型已经存在。");
  app_->variables().set(entry_var, " flux-kontext-pro ");
  press(top, "add");
  EXPECT_EQ(dialogs_->calls.back().message, "这个模型已经存在。");
  app_->variables().set(entry_var, "  ");
  press(top, "add");
  EXPECT_EQ(dialogs_->calls.back().kind, "warning");
  EXPECT_EQ(dialogs_->calls.back().message, "请输入模型名称。");

  // A built-in row is no custom row.
  eval({top + ".lists.builtin", "selection", "set", 0});
  press(top, "delete");
  EXPECT_EQ(dialogs_->calls.back().message, "请先选择要删除的自定义模型。");
  eval({top + ".lists.custom", "selection", "set", 0});
  press(top, "delete");
  EXPECT_TRUE(rows(top + ".lists.custom").empty());
  EXPECT_EQ(stored_lists()["中转站"], ojson::array());

  // Using a built-in name sets the model and closes, without a save.
  const std::string before = settings_text();
  eval({top + ".lists.builtin", "selection", "clear", 0, "end"});
  press(top, "use");
  EXPECT_TRUE(exists(top));  // nothing selected: nothing happens
  eval({top + ".lists.builtin", "selection", "set", 2});
  press(top, "use");
  EXPECT_FALSE(exists(top));
  EXPECT_EQ(app_->variables().get(names::MODEL_VAR), "gemini-3-pro-image");
  EXPECT_EQ(settings_text(), before);
}

TEST_F(ModelManagerWindowTest, TwoDialogsDeleteByName) {
  ASSERT_TRUE(app_);
  const std::string a = open("OpenAI");
  for (const char* name : {"x1", "x2"}) {
    app_->variables().set("new_model_var" + a, name);
    press(a, "add");
  }
  const std::string b = open("OpenAI");
  EXPECT_EQ(rows(b + ".lists.custom"), (std::vector<std::string>{"x1", "x2"}));
  eval({a + ".lists.custom", "selection", "set", 0});
  press(a, "delete");
  EXPECT_EQ(stored_lists()["OpenAI"], ojson::array({"x2"}));
  // B still shows x1 first: deleting that row removes nothing and refills.
  eval({b + ".lists.custom", "selection", "set", 0});
  press(b, "delete");
  EXPECT_EQ(app_->window_settings().own_models("OpenAI"), std::vector<std::string>({"x2"}));
  EXPECT_EQ(rows(b + ".lists.custom"), std::vector<std::string>{"x2"});
  eval({b + ".lists.custom", "selection", "set", 0});
  press(b, "delete");
  EXPECT_EQ(stored_lists()["OpenAI"], ojson::array());
}

TEST_F(ModelManagerWindowTest, ARelayReadRunsOffTheTkThreadAndMergesWhenItReturns) {
  ASSERT_TRUE(app_);
  const std::string top = open_relay_dialog();
  // The second read is held until the test has turned the Tk loop: a read on
  // the Tk thread would keep the button's command from returning before the
  // gate opens, and its answer would be there before the loop turned once.
  struct ReadGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int seen = 0;
  };
  auto gate = std::make_shared<ReadGate>();
  fake_.set_get_responder("/v1/skills/models", [gate](const ProviderRequest&) {
    std::unique_lock lock(gate->mutex);
    if (gate->seen++ == 0) return std::optional<ProviderReply>(ProviderReply::error(404, "not here"));
    // A gate never opened still lets the fake stop.
    gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    return std::optional<ProviderReply>(ProviderReply::model_list({"own-1", "gpt-image-2", "relay-new"}));
  });
  eval({button(top, "relay"), "invoke"});
  EXPECT_EQ(eval({button(top, "add"), "cget", "-state"}), "disabled");
  for (int turn = 0; turn < 20; ++turn) app_->tk().update();
  EXPECT_TRUE(dialogs_->calls.empty()) << "the read answered before the Tk loop turned";
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  ASSERT_TRUE(pump_until([&] {
    app_->tk().update();
    return !dialogs_->calls.empty();
  }));
  ASSERT_EQ(dialogs_->calls.size(), 1u) << dialogs_->calls[0].message;
  EXPECT_EQ(dialogs_->calls[0].title, "成功");
  EXPECT_EQ(dialogs_->calls[0].message, "已读取 3 个模型，并加入模型列表。");
  settle();
  EXPECT_EQ(eval({button(top, "add"), "cget", "-state"}), "normal");
  EXPECT_EQ(rows(top + ".lists.custom"), (std::vector<std::string>{"own-1", "relay-new"}));
  EXPECT_EQ(stored_lists()["中转站"], ojson::array({"own-1", "relay-new"}));
  EXPECT_EQ(app_->variables().get(names::COST_MODE_VAR), "标准批量模式");
  const auto asked = fake_.received("/v1/skills/models");
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + RELAY_KEY);

  // An address whose host the relay route does not own gets no key.
  dialogs_->calls.clear();
  app_->variables().set(names::BASE_URL_VAR, "https://elsewhere.example/v1/images/edits");
  app_->window_settings().set_image_key(RELAY_KEY);
  eval({button(top, "relay"), "invoke"});
  ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }));
  EXPECT_EQ(dialogs_->calls[0].kind, "warning");
  EXPECT_EQ(dialogs_->calls[0].message.rfind("没有读取到模型列表。", 0), 0u);
  EXPECT_EQ(dialogs_->calls[0].message.find("elsewhere.example"), std::string::npos) << dialogs_->calls[0].message;
  EXPECT_EQ(fake_.received("/v1/skills/models").size(), 2u);
  settings_text();

  // Another provider is told that only the relay reads its list.
  dialogs_->calls.clear();
  bool done = false;
  app_->window_settings().fetch_relay_models("OpenAI", [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(dialogs_->calls.at(0).message, "只有当前兼容接口支持一键读取模型。");
}

TEST_F(ModelManagerWindowTest, ARelayThatNeverAnswersEndsTheReadWithinTheWindowsTimeouts) {
  ASSERT_TRUE(app_);
  const std::string top = open_relay_dialog();
  // Both list addresses take the request and never answer; with the default
  // 30 seconds each the read would outlast the wait below.
  app_->window_settings().set_relay_list_timeouts(5, 0.3);
  fake_.script("/v1/skills/models",
               {ProviderReply::failing(ProviderFault::hang), ProviderReply::failing(ProviderFault::hang)});
  eval({button(top, "relay"), "invoke"});
  ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].kind, "warning");
  EXPECT_EQ(dialogs_->calls[0].message.rfind("没有读取到模型列表。", 0), 0u) << dialogs_->calls[0].message;
  EXPECT_EQ(dialogs_->calls[0].message.find(RELAY_KEY), std::string::npos);
  EXPECT_EQ(fake_.received("/v1/skills/models").size(), 2u);
  // The dialog is usable again and the own list is as it was.
  settle();
  EXPECT_EQ(eval({button(top, "add"), "cget", "-state"}), "normal");
  EXPECT_EQ(rows(top + ".lists.custom"), std::vector<std::string>{"own-1"});
  EXPECT_EQ(app_->window_settings().own_models("中转站"), std::vector<std::string>{"own-1"});
  settings_text();
}

TEST_F(ModelManagerWindowTest, TheProviderSwitchAndTheKeyToggleOnTheWindow) {
  ASSERT_TRUE(app_);
  auto& vars = app_->variables();
  app_->window_settings().set_provider_key("OpenAI", OPENAI_KEY);
  app_->window_settings().set_image_key(RELAY_KEY);
  vars.set(names::BASE_URL_VAR, "https://relay.mine/v1/images/edits");
  vars.set(names::PROVIDER_VAR, "OpenAI");
  app_->window_settings().on_provider_change();
  EXPECT_EQ(app_->window_settings().image_key(), OPENAI_KEY);
  EXPECT_EQ(app_->window_settings().key_provider(), "OpenAI");
  EXPECT_EQ(vars.get(names::BASE_URL_VAR), find_provider_default(*provider_defaults(), "OpenAI")->base_url);
  EXPECT_EQ(app_->window_settings().provider_key("中转站"), RELAY_KEY);
  // No key in any Tcl variable.
  EXPECT_EQ(eval({"info", "vars"}).find("sk-"), std::string::npos);
  vars.set(names::PROVIDER_VAR, "火山引擎");
  vars.set(names::SIZE_VAR, "1024x1024");
  app_->window_settings().on_provider_change();
  EXPECT_EQ(vars.get(names::IMAGE_SIZE_LEVEL_VAR), "2K");
  EXPECT_EQ(vars.get(names::SIZE_VAR), "2048x2048");
  EXPECT_EQ(vars.get(names::MODEL_VAR), "doubao-seedream-5-0-260128");

  // The save puts the provider back to the relay and keeps keys out of the file.
  app_->window_settings().save_models_only();
  EXPECT_EQ(vars.get(names::PROVIDER_VAR), "中转站");
  settings_text();

  // Without a key entry the toggle does nothing; with one it masks and shows.
  app_->window_settings().toggle_key();
  eval({"entry", ".keyentry"});
  app_->window_settings().set_key_entry(".keyentry");
  vars.set(names::SHOW_KEY_VAR, "1");
  app_->window_settings().toggle_key();
  EXPECT_EQ(eval({".keyentry", "cget", "-show"}), "");
  vars.set(names::SHOW_KEY_VAR, "0");
  app_->window_settings().toggle_key();
  EXPECT_EQ(eval({".keyentry", "cget", "-show"}), "*");
  eval({"destroy", ".keyentry"});
  app_->window_settings().toggle_key();
}

}  // namespace
}  // namespace kestrune
