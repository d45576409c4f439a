// A batch of photos whose names read like failures or name a provider, run
// to its end in the real window against the loopback provider: each saved
// picture is told done under its own name in the window's log, and the task
// history keeps the name the task was logged under.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/image_batch_run.h"
#include "images/image_fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The file_name of every task row, read straight from the database file.
std::vector<std::string> stored_file_names(const fs::path& database) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return names;
  }
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT json_extract(payload, '$.file_name') FROM tasks", -1, &select, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(select) == SQLITE_ROW)
      if (const unsigned char* text = sqlite3_column_text(select, 0)) names.emplace_back(reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return names;
}

TEST(OwnNamesRun, SavedPicturesWhoseNamesReadLikeFailuresAreToldDoneUnderTheirNames) {
  testing::ProviderFake fake;
  fake.set_standing(testing::PROVIDER_EDITS_PATH, testing::ProviderReply::image());
  testing::ProgramRun run{KESTRUNE_DRIVEN_APP_BINARY};
  ASSERT_TRUE(run.display_ok());
  const fs::path input = run.dir() / "输入", output = run.dir() / "输出";
  fs::create_directories(input);
  fs::create_directories(output);
  const std::vector<std::string> bases = {"失败_01", "OpenAI_01"};
  for (const std::string& base : bases)
    testing::write_file(input / (base + ".jpg"), testing::jpeg_of(testing::solid(64, 48, {200.0, 80.0, 40.0})));
  testing::write_image_batch_setup(run, input, output, 2, "openai_image", fake, "sk-acceptance-own-names");

  const pid_t pid = run.start();
  const auto window = run.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window";
  ASSERT_EQ(run.drive("press start_btn", 30s), "ok");
  // Both pictures on disk, then the run's end.
  const auto end = Clock::now() + 180s;
  std::vector<fs::path> saved;
  while (Clock::now() < end) {
    saved.clear();
    for (const fs::path& p : testing::files_under(output)) {
      bool result = p.extension() == ".png";
      for (const auto& part : fs::relative(p, output))
        if (part.string().starts_with("未完成图片") || part.string() == "KestruneAI任务记录") result = false;
      if (result) saved.push_back(p);
    }
    if (saved.size() == bases.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(saved.size(), bases.size()) << run.drive("log").value_or("");
  ASSERT_TRUE(testing::wait_driven_idle(run, 120s)) << run.drive("log").value_or("");

  const std::string log = run.drive("log").value_or("");
  for (const fs::path& picture : saved) {
    const std::string name = picture.filename().string();
    EXPECT_NE((log + "\n").find("完成：" + name + "\n"), std::string::npos) << name << "\n" << log;
  }
  for (const std::string& base : bases)
    EXPECT_NE(log.find("发送任务：" + base + " 第 1/1 张"), std::string::npos) << base << "\n" << log;
  EXPECT_EQ(log.find("错误代码"), std::string::npos) << log;
  EXPECT_EQ(log.find("图片服务"), std::string::npos) << log;

  ASSERT_TRUE(run.close_window(*window));
  EXPECT_EQ(run.wait_exit(pid, 60s), 0);
  const std::vector<std::string> stored = stored_file_names(run.dir() / "roaming" / "Pelorin_Auth" / "task_history.sqlite3");
  for (const std::string& base : bases)
    EXPECT_NE(std::find(stored.begin(), stored.end(), base + " 第 1 张"), stored.end()) << base;
  for (const std::string& name : stored) EXPECT_EQ(name.find("错误代码"), std::string::npos) << name;
}

}  // namespace
}  // namespace kestrune
