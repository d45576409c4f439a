/*
 * Drives a whole title run through a real Tk page against a fake chat server, then checks the log,
 * progress bar, status and number of requests. The models file and photos live in a temporary
 * home. The environment and the models file must be in place before the page is built, because its
 * model choice is checked straight after construction. The run's reports show only when the test
 * drains the queue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "fakes/chat_completions_fake.h"
#include "images/image_fixtures.h"
#include "records/task_history.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "titles/title_run_support.h"
#include "titles/page/title_writer_page.h"
#include "ui/dialogs.h"
#include "ui/tk.h"

namespace kestrune::titles {
namespace {

namespace fs = std::filesystem;
using testing::ChatCompletionsFake;

// One run started from the page's start button, its reports drained on the
// test's thread as the main window's UI queue would.
TEST(TitleWriterPageRun, StartRunsThePhotosAndReportsOnThePage) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  testing::TempDir home;
  testing::EnvGuard env;
  env.set("APPDATA", home.path().string());
  env.set("LOCALAPPDATA", home.path().string());
  env.set("HOME", home.path().string());
  task_history::restore_current("");
  ChatCompletionsFake fake;
  const std::string chat = fake.chat_url();
  // Cuts the endpoint path off the end of the chat address by length, which relies on the address
  // ending in exactly that path, and puts "/v1" in its place.
  const std::string base =
      chat.substr(0, chat.size() - std::string(testing::CHAT_COMPLETIONS_PATH).size()) + "/v1";
  const ojson models = {{"version", 999},
                        {"models", ojson::array({{{"name", "页面模型"},
                                                  {"provider", "openai"},
                                                  {"model", "gpt-4o"},
                                                  {"base_url", base}}})}};
  testing::write_file(home.path() / "KestruneAI" / fs::u8path("标题模型") / "title_models.json", models.dump());
  const fs::path input = home / "照片";
  fs::create_directories(input);
  // Replies are scripted by file name, so each photo gets its own title whichever request arrives
  // first.
  for (const char* name : {"1.jpg", "2.jpg"}) {
    testing::write_file(input / name, testing::jpeg_of(testing::photo(48, 32)));
    fake.script_for(name, {ChatCompletionsFake::title(std::string("Mug ") + name, "低风险")});
  }

  ui::Tk::Options o;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  testing_support::UiQueue queue;
  ui::RecordingDialogs dialogs;
  TitleWriterServices services;
  services.dialogs = &dialogs;
  services.post = queue.poster();
  services.program_dir = fs::path(KESTRUNE_APP_BINARY).parent_path();
  services.current_keys = [] { return std::map<std::string, std::string>{{"openai", "sk-page-0123456789"}}; };
  // Created after the queue, dialogs and Tk root it uses, so an early return from a failed ASSERT
  // also destroys the page before them.
  auto page = std::make_unique<TitleWriterPage>(*tk, ".title", std::map<std::string, std::string>{}, services);
  const TitleWriterVariables& v = page->variables();
  ASSERT_EQ(page->value(v.model), "页面模型");
  tk->eval({"set", v.input, input.string()});
  tk->eval({"set", v.output, input.string()});
  tk->eval({"set", v.rename, "0"});

  page->start();
  // A refused start shows up as a dialog, so this fails at once instead of waiting out the time
  // limit below. The message is read only on failure, when there is a first call.
  ASSERT_TRUE(dialogs.calls.empty()) << dialogs.calls[0].message;
  const std::string log = page->widgets().log;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (tk->eval({log, "get", "1.0", "end"}).find("任务结束") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    queue.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Picks up reports posted after the drain that brought the closing line.
  queue.drain();
  const std::string text = tk->eval({log, "get", "1.0", "end-1c"});
  ASSERT_NE(text.find("已分析：1.jpg → Mug 1.jpg"), std::string::npos) << text;
  EXPECT_LT(text.find("已分析：1.jpg"), text.find("已分析：2.jpg")) << text;
  EXPECT_NE(text.find("完整表格已保存："), std::string::npos) << text;
  EXPECT_NE(text.find("任务结束：成功 2 条"), std::string::npos) << text;
  EXPECT_EQ(tk->eval({page->widgets().progress, "cget", "-value"}), "2");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(page->value(v.status).rfind("任务结束", 0), 0u) << page->value(v.status);
  // One request for each photo, so a repeated or extra call would fail here.
  EXPECT_EQ(fake.request_count(), 2u);
  // `v` refers to the page's own variables and must not be used after this.
  page.reset();
}

}  // namespace
}  // namespace kestrune::titles
