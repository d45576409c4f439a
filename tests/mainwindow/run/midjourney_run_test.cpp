// Midjourney in the real main window under Xvfb, against an https loopback
// relay trusted through the TLS bundle setting: a text-to-image run whose
// route names the Midjourney model creates one task at the family's relay,
// polls it, and keeps every picture of the one submission as a file with a
// card of its own. A run killed (SIGKILL, in a process of its own) while its
// task was out leaves a journal, from which "继续取回旧结果" saves all the
// pictures without a second POST.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/builtin_service.h"
#include "core/tls_trust.h"
#include "generation/image_client_test_support.h"
#include "imaging/image_bytes_urls.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "records/result_recovery.h"
#include "support/skips.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;
using testing::ProviderFake;
using testing::ProviderReply;

constexpr const char* kCreatePath = testing::PROVIDER_GENERATIONS_PATH;
constexpr const char* kMidjourneyModel = "Midjourney-全系列";
// What the parent hands the run it kills: where its route, bundle and output
// folder are.
constexpr const char* kMidjourneyChildVariable = "KESTRUNE_MIDJOURNEY_KILLED_RUN";
constexpr const char* kMidjourneyChildTest = "MidjourneyRunTest.KilledRunChild";
// The line of the child's log that names its folder of journals.
constexpr const char* kJournalsLine = "JOURNALS ";

// The four pictures of one submission, all of other sizes so that each file
// shows which it holds.
std::vector<std::string> four_pictures() {
  std::vector<std::string> out;
  for (int i = 1; i <= 4; ++i) out.push_back(testing::png_of(testing::solid(10 + i, 8, {60.0 * i, 90, 200})));
  return out;
}

class MidjourneyRunTest : public testing::ProviderWindowTest {
 protected:
  // In the child the parent's folders, route and bundle come from the
  // environment; the parent makes its own.
  const char* child_ = std::getenv(kMidjourneyChildVariable);
  std::optional<testing::PrivateUserFolders> folders_ = child_ ? std::nullopt : std::make_optional<testing::PrivateUserFolders>();

  testing::TempDir certs_;
  std::optional<testing::TrustedTlsIdentity> identity_;
  std::optional<ProviderFake> relay_;

  void SetUp() override {
    testing::ProviderWindowTest::SetUp();
    if (!app_) return;
    app_->pages().workspace()->show_editor();
    testing::set_family_keys(keys_, "sk-route");
    if (child_) {
      const ojson spec = ojson::parse(child_);
      set_default_ca_bundle(spec.at("ca").get<std::string>());
      use_route(spec.at("route"));
      return;
    }
    identity_.emplace(certs_.path());
    relay_.emplace(*identity_);
    use_route(route());
  }

  // Active as a runtime configuration makes it: the window's model is the
  // route's 1K model.
  void use_route(const ojson& r) {
    routes_.use(ojson{{"r1", r}}, "r1");
    BuiltinServiceValues values = *builtin_service();
    values.model = r.at("models").at("1K").get<std::string>();
    replace_builtin_service(std::move(values));
    settle();
  }

  // The active route names the Midjourney model; the family's own record
  // (its relay on the https fake) carries every Midjourney request.
  ojson route() const {
    ojson r = testing::fake_route(*relay_, "ruruzode_async");
    r["models"] = {{"1K", kMidjourneyModel}, {"2K", kMidjourneyModel}, {"4K", kMidjourneyModel}};
    r["families"] = {{"midjourney", testing::fake_family_profile(*relay_, kMidjourneyModel)}};
    return r;
  }

  // The finished task: two pictures inline, two at links on the relay.
  ProviderReply finished(const std::string& task_id) {
    const std::vector<std::string> pictures = four_pictures();
    ojson data = ojson::array();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (i % 2 == 0) {
        data.push_back(ojson{{"b64_json", base64_encode(pictures[i])}});
      } else {
        const std::string path = "/files/" + task_id + "_" + std::to_string(i + 1) + ".png";
        data.push_back(ojson{{"url", relay_->serve_result(path, ProviderReply::image_file(pictures[i]))}});
      }
    }
    return ProviderReply::json({{"task_id", task_id}, {"status", "succeeded"}, {"data", data}});
  }

  void start_text_run(const fs::path& output, const std::string& prompt) {
    choose_text_to_image(output, prompt, 1);
    app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  }

  static std::vector<std::string> names_of(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const auto& p : files) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Each expected file holds the picture of its place, re-encoded as PNG.
  static void expect_pictures(const std::vector<fs::path>& files) {
    const std::vector<std::string> names = names_of(files);
    ASSERT_EQ(names, (std::vector<std::string>{"text2image_00001.png", "text2image_00001_mj2.png",
                                                "text2image_00001_mj3.png", "text2image_00001_mj4.png"}));
    for (const fs::path& p : files) {
      const std::string stem = p.stem().string();
      const int number = stem.ends_with("_mj2") ? 2 : stem.ends_with("_mj3") ? 3 : stem.ends_with("_mj4") ? 4 : 1;
      EXPECT_EQ(testing::load(testing::read_file(p)).width(), 10 + number) << p;
    }
  }
};

TEST_F(MidjourneyRunTest, ATextRunKeepsEveryPictureOfItsOneTaskWithACardForEach) {
  if (child_) KESTRUNE_SKIP_CHILD_ENTRY("the child runs only its own test");
  relay_->relay_task(kCreatePath, kCreatePath, "mj-1", {ProviderReply::task_status("mj-1", "processing"), finished("mj-1")});

  start_text_run(output_dir(), "红色陶瓷茶杯，白色背景");
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive(); }, 120s)) << dialog_text();
  pump_until([&] { return app_->results_previews().cards().size() >= 4; }, 10s);

  expect_pictures(saved(output_dir()));
  EXPECT_EQ(app_->results_previews().cards().size(), 4u) << dialog_text();
  // One task, created once and then only queried.
  ASSERT_EQ(relay_->post_count(), 1u);
  const testing::ProviderRequest created = relay_->received(kCreatePath).at(0);
  EXPECT_EQ(created.json().value("model", ""), "mj2-midjourney");
  EXPECT_EQ(created.json().value("size", ""), "1:1");
  EXPECT_EQ(created.json().value("async", false), true);
  EXPECT_FALSE(created.json().contains("images"));
  EXPECT_EQ(created.header("Authorization"), "Bearer sk-route");
  EXPECT_EQ(relay_->get_count(ProviderFake::task_path(kCreatePath, "mj-1")), 2u);
  EXPECT_EQ(relay_->get_count("/files/mj-1_2.png") + relay_->get_count("/files/mj-1_4.png"), 2u);
  EXPECT_TRUE(list_journals().empty()) << "a saved result leaves no journal";
}

// Started by the test below in a process of its own, which it kills.
TEST_F(MidjourneyRunTest, KilledRunChild) {
  if (!child_) KESTRUNE_SKIP_CHILD_ENTRY("started only by the killed-run test");
  const ojson spec = ojson::parse(child_);
  std::printf("%s%s\n", kJournalsLine, recovery_root().c_str());
  std::fflush(stdout);
  start_text_run(spec.at("output").get<std::string>(), "蓝色花瓶，白色背景");
  pump_until([] { return false; }, 120s);
  ADD_FAILURE() << "the run was not killed";
}

TEST_F(MidjourneyRunTest, ARunKilledBeforeSavingIsSavedWholeFromItsJournal) {
  if (child_) KESTRUNE_SKIP_CHILD_ENTRY("the child runs only its own test");
  // The first query is held: the run is killed while its task is out.
  ProviderReply held = ProviderReply::task_status("mj-2", "processing");
  held.delay = 120s;
  relay_->relay_task(kCreatePath, kCreatePath, "mj-2", {held, finished("mj-2")});

  const ojson spec{{"ca", identity_->ca_file().string()},
                   {"route", route()},
                   {"output", output_dir().string()}};
  const std::string child_log = (certs_.path() / "child.log").string();
  const pid_t child = static_cast<pid_t>(
      testing::start_self_test(kMidjourneyChildTest, {std::string(kMidjourneyChildVariable) + "=" + spec.dump()}, child_log));
  ASSERT_GT(child, 0);

  const std::string query = ProviderFake::task_path(kCreatePath, "mj-2");
  const bool held_query = pump_until([&] { return relay_->get_count(query) >= 1; }, 120s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(held_query) << testing::read_file(child_log);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The child kept its own user folders: its journal comes over to this
  // window's folder as it was left.
  const std::string log = testing::read_file(child_log);
  const auto at = log.find(kJournalsLine);
  ASSERT_NE(at, std::string::npos) << log;
  const fs::path child_journals = log.substr(at + std::strlen(kJournalsLine), log.find('\n', at) - at - std::strlen(kJournalsLine));
  for (const fs::path& j : list_journals(child_journals)) fs::rename(j, recovery_root() / j.filename());
  ASSERT_EQ(list_journals().size(), 1u) << log;
  const ojson journal = ojson::parse(testing::read_file(list_journals().front()));
  EXPECT_EQ(journal.value("retrievable", false), true);
  EXPECT_EQ(journal.value("model_family", ""), "midjourney");
  EXPECT_NE(journal.dump().find("mj-2"), std::string::npos) << "the task is named in it";
  EXPECT_TRUE(saved(output_dir()).empty()) << "killed before saving";
  ASSERT_EQ(relay_->post_count(), 1u);

  app_->tk().eval({*app_->widget(names::RECOVER_RESULTS_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return saved(output_dir()).size() >= 4 && list_journals().empty(); }, 120s))
      << dialog_text();
  expect_pictures(saved(output_dir()));
  EXPECT_EQ(relay_->post_count(), 1u) << "never sent again";
  EXPECT_EQ(relay_->get_count(query), 2u);
}

}  // namespace
}  // namespace kestrune
