// The title writer as a seller sets it up from the README alone on a fresh
// clone: no maker's service, no per-user model copy, the README's own
// OpenAI-style model list written beside the program, the templates the
// program's build made, a run against the loopback chat model ending in both
// workbooks, read back with openpyxl.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fakes/chat_completions_fake.h"
#include "images/image_fixtures.h"
#include "records/task_history.h"
#include "support/test_support.h"
#include "titles/title_run_support.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {
namespace {

namespace fs = std::filesystem;
using testing::ChatCompletionsFake;

// The first JSON block after `marker` in the README.
ojson readme_example(const std::string& marker) {
  std::ifstream in(fs::path(KESTRUNE_TEST_SOURCE_DIR).parent_path() / "README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::size_t at = readme.find(marker);
  if (at == std::string::npos) return ojson();
  const std::size_t open = readme.find("```json\n", at);
  const std::size_t close = readme.find("\n```", open + 8);
  if (open == std::string::npos || close == std::string::npos) return ojson();
  return ojson::parse(readme.substr(open + 8, close - open - 8));
}

// The one file of `folder` whose name begins with `prefix`.
fs::path workbook_named(const fs::path& folder, const std::string& prefix) {
  fs::path found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) found = e.path();
  return found;
}

TEST(TitleWriterFromTheReadme, AModelFileBesideTheProgramEndsInBothWorkbooks) {
  testing::TempDir home;
  testing::EnvGuard env;
  env.set("APPDATA", (home / "roaming").string()).set("LOCALAPPDATA", (home / "local").string());
  env.set("HOME", home.path().string());
  task_history::restore_current("");
  // The program folder as the build leaves it: the templates, no model list.
  const fs::path built = fs::path(KESTRUNE_APP_BINARY).parent_path();
  const fs::path program = home / "app";
  fs::create_directories(program / "title_templates");
  for (const char* name : {"TEMU标题格式.xlsx", "亚马逊标题格式.xlsx"})
    fs::copy_file(built / "title_templates" / fs::u8path(name), program / "title_templates" / fs::u8path(name));

  const fs::path input = home / "照片";
  const fs::path output = home / "结果";
  fs::create_directories(input);
  ChatCompletionsFake fake;
  for (const char* name : {"1.jpg", "2.jpg"}) {
    testing::write_file(input / name, testing::jpeg_of(testing::photo(48, 32)));
    fake.script_for(name, {ChatCompletionsFake::title(std::string("Mug ") + name, "低风险")});
  }
  auto sink = std::make_shared<testing_support::RecordingSink>();
  testing_support::UiQueue queue;
  TitleRunner runner(sink, queue.poster(), {{"openai", "sk-title-readme-0123456789"}}, program);
  TitleStartFields fields;
  fields.input_folder = input.string();
  fields.output_folder = output.string();
  fields.platform = "TEMU";
  fields.instruction_source = "无";
  fields.language = "English";
  fields.excel = true;
  fields.rename = false;

  // No list anywhere: the box names the file the README describes.
  ASSERT_TRUE(load_title_models(program).empty());
  const auto refusal = runner.start(fields, load_title_models(program), {});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "没有可用的标题模型，请先在管理端添加。\n没有管理端时，把模型列表写入 " +
                               (program / "title_models.json").string() + "（写法见 README.md 的“全自动图片写标题”）。");
  EXPECT_EQ(fake.request_count(), 0u);

  ojson list = readme_example("An OpenAI-style list:");
  ASSERT_TRUE(list.is_object()) << "the README's model list is gone";
  ojson& model = list["models"][0];
  EXPECT_EQ(model["provider"], "openai");
  const std::string chat = fake.chat_url();
  model["base_url"] = chat.substr(0, chat.size() - std::string(testing::CHAT_COMPLETIONS_PATH).size()) + "/v1";
  testing::write_file(program / "title_models.json", list.dump());
  const ojson models = load_title_models(program);
  ASSERT_EQ(models.size(), 1u);
  fields.model_name = models[0]["name"].get<std::string>();

  const auto started = runner.start(fields, models, {});
  ASSERT_FALSE(started) << started->text;
  testing_support::finish(runner, queue);
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(sink->log().back(), "任务结束：成功 2 条，失败/未处理 0 条。");
  for (const char* prefix : {"TEMU标题_完整结果_", "TEMU标题_纯低风险_"}) {
    SCOPED_TRACE(prefix);
    const fs::path book = workbook_named(output, prefix);
    ASSERT_FALSE(book.empty());
    const ojson cells = testing_support::read_back(book)["cells"]["标题"];
    EXPECT_EQ(cells["A2"]["value"], "1.jpg");
    EXPECT_EQ(cells["B2"]["value"], "Mug 1.jpg");
    EXPECT_EQ(cells["B3"]["value"], "Mug 2.jpg");
  }
}

}  // namespace
}  // namespace kestrune::titles
