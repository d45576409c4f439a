// The page's refresh without a display: what it brings with a service that
// answers, none configured and one that fails, and the catalogue it keeps
// for the times it cannot ask.
#include <gtest/gtest.h>

#include "mockup_core/installed_catalog.h"
#include "mockup_core/mockup_client.h"
#include "mockups/browser_refresh.h"
#include "mockups/browser_rules.h"
#include "support/test_support.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;

// Repeating one character 64 times gives the checksum its full length; callers pass different hex
// digits so that records differ in it as well as in id.
ojson catalogue_record(const std::string& id, char digit) {
  return ojson{{"id", id}, {"version", 1}, {"sha256", std::string(64, digit)}, {"title", id}, {"group", "T恤"}};
}

// Gives each test its own template folder, and lets it mark a template as installed by writing a
// file where that template's package belongs.
class BrowserRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    // Asked for only after LOCALAPPDATA points into the temporary folder, so the tests do not work
    // in the user's real template folder.
    root_ = cache_root();
  }
  // The content is a dummy word, not a package: the offline offer below accepts it, so that check
  // does not open the file.
  void install(const ojson& item) { kestrune::testing::write_file(package_path(root_, item), "package"); }
  std::vector<std::string> ids(const std::vector<ojson>& items) {
    std::vector<std::string> out;
    for (const ojson& item : items) out.push_back(item["id"].get<std::string>());
    return out;
  }

  kestrune::testing::TempDir dir_;
  kestrune::testing::EnvGuard env_;
  fs::path root_;
};

TEST_F(BrowserRefreshTest, OnlyAnAnswerIsKeptAndOnlyInstalledTemplatesAreOfferedWithout) {
  // Of the three, mug is left uninstalled, so it tells the fetched list apart from the offline
  // one.
  const std::vector<ojson> answer = {catalogue_record("shirt", 'a'), catalogue_record("mug", 'b'), catalogue_record("cap", 'c')};
  install(answer[0]);
  install(answer[2]);
  int asked = 0;
  // An unconfigured service is signalled by an exception carrying MSG_NO_SERVICE, not by an empty
  // address.
  auto base = [](bool configured) {
    return [configured]() -> std::string {
      if (!configured) throw TemplateRejection(MSG_NO_SERVICE);
      return "https://templates.example";
    };
  };
  auto fetch = [&](bool answers) {
    // The flag is copied because it is a parameter of the outer lambda and is gone when the inner
    // one runs; the counter is shared by reference so the test can read it.
    return [&asked, answers, answer]() -> std::vector<ojson> {
      ++asked;
      if (!answers) throw Error("连接失败");
      return answer;
    };
  };
  auto root = [this] { return root_; };

  // Before any answer there is nothing to offer.
  RefreshResult r = refresh_catalog(base(true), fetch(false), root);
  EXPECT_EQ(r.outcome, RefreshOutcome::failed);
  // Two packages are already installed, but without a kept catalogue there are no records to
  // describe them.
  EXPECT_TRUE(r.items.empty());

  r = refresh_catalog(base(true), fetch(true), root);
  EXPECT_EQ(r.outcome, RefreshOutcome::fetched);
  EXPECT_EQ(ids(r.items), (std::vector<std::string>{"shirt", "mug", "cap"}));
  // The successful answer is what writes this file; the offline cases below depend on it.
  EXPECT_TRUE(fs::is_regular_file(root_ / PUBLISHED_CATALOG_FILE));

  struct Case {
    const char* what;
    bool configured, answers;
    RefreshOutcome outcome;
    int asks;
  };
  // The first case has a fetch that would succeed, yet expects zero calls: the address is checked
  // first and its rejection ends the attempt.
  for (const Case& c : {Case{"no service", false, true, RefreshOutcome::no_service, 0},
                        Case{"a failing service", true, false, RefreshOutcome::failed, 1}}) {
    asked = 0;
    r = refresh_catalog(base(c.configured), fetch(c.answers), root);
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    EXPECT_EQ(asked, c.asks) << c.what;
    // The kept catalogue still lists all three; mug drops out for want of a package, and the
    // published order survives.
    EXPECT_EQ(ids(r.items), (std::vector<std::string>{"shirt", "cap"})) << c.what;
  }
  EXPECT_STREQ(refresh_failure_status(RefreshOutcome::no_service), STATUS_NO_SERVICE);
  EXPECT_STREQ(refresh_failure_status(RefreshOutcome::failed), STATUS_REFRESH_FAILED);

  // A template folder that cannot be had costs only the offline offer.
  r = refresh_catalog(base(true), fetch(true), []() -> fs::path { throw Error("无法创建模板目录"); });
  EXPECT_EQ(r.outcome, RefreshOutcome::fetched);
  EXPECT_EQ(r.items.size(), 3u);
  r = refresh_catalog(base(false), fetch(true), []() -> fs::path { throw Error("无法创建模板目录"); });
  EXPECT_EQ(r.outcome, RefreshOutcome::no_service);
  // With neither a service nor a folder the result is an empty list, and the folder's exception
  // does not escape.
  EXPECT_TRUE(r.items.empty());
}

TEST_F(BrowserRefreshTest, AKeptCatalogueThatFailsTheChecksOffersNothing) {
  const ojson shirt = catalogue_record("shirt", 'a');
  install(shirt);
  ojson bad = catalogue_record("mug", 'b');
  bad["sha256"] = "short";
  // Four ways to fail: text that is no JSON, an array instead of an object, a record with a
  // malformed checksum, and an id that would climb out of the folder. In the last two the valid,
  // installed shirt is dropped too, so one bad record voids the whole file.
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), ojson{{"templates", {shirt, bad}}}.dump(),
        ojson{{"templates", {shirt, ojson{{"id", "../x"}, {"version", 1}, {"sha256", std::string(64, 'c')}}}}}.dump()}) {
    kestrune::testing::write_file(root_ / PUBLISHED_CATALOG_FILE, text);
    EXPECT_TRUE(installed_templates(root_).empty()) << text;
  }
  kestrune::testing::write_file(root_ / PUBLISHED_CATALOG_FILE, ojson{{"templates", {shirt}}}.dump());
  // The same shirt alone is accepted, which shows that the rejections above came from its
  // neighbours.
  EXPECT_EQ(installed_templates(root_), std::vector<ojson>{shirt});
  fs::remove(root_ / PUBLISHED_CATALOG_FILE);
  EXPECT_TRUE(installed_templates(root_).empty());
}

TEST_F(BrowserRefreshTest, TheHostGetsAnEmptyAddressOnlyWhenNoServiceIsConfigured) {
  EXPECT_EQ(host_base_url([] { return std::string("https://templates.example"); }), "https://templates.example");
  EXPECT_EQ(host_base_url([]() -> std::string { throw TemplateRejection(MSG_NO_SERVICE); }), "");
  // Both rejections have the same type and differ only in message, so catching the type alone
  // would wrongly hide this one behind an empty address.
  EXPECT_THROW(host_base_url([]() -> std::string { throw TemplateRejection(MSG_SERVICE_HTTPS); }), TemplateRejection);
}

}  // namespace
}  // namespace kestrune::mockups
