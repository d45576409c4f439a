#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/credential_cache.h"
#include "service/credentials.h"
#include "service/runtime_config.h"
#include "service/runtime_refresh.h"
#include "service/sealing.h"
#include "service/title_models.h"
#include "service_client_fixture.h"
#include "support/json_literal.h"

namespace kestrune::service {
namespace {

using testing::ControlEndpoint;
using testing::FakeReply;
using testing::invalid_runtime_config;
using testing::sample_runtime_config;

using testing::J;

// The same members in reverse order, at every depth.
ojson reversed(const ojson& v) {
  if (!v.is_object()) return v;
  ojson out = ojson::object();
  std::vector<std::string> keys;
  for (const auto& item : v.items()) keys.push_back(item.key());
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) out[*it] = reversed(v.at(*it));
  return out;
}

class RuntimeRefresh : public ServiceClientTest {
 protected:
  void SetUp() override {
    ServiceClientTest::SetUp();
    enable();
    // Keys issued under the revision the fake announces: no credential fetch
    // unless a test changes that.
    save_cache(J(R"({"keys": {"image": "k"}, "expires_at": "2099-01-01T00:00:00Z", "key_revision": 1})"));
  }
  RuntimeRefreshResult refresh(double timeout = 12) { return refresh_runtime_config_with(context_, timeout); }
  void reply(const ojson& config, std::optional<long long> revision = 1) {
    fake_->script(ControlEndpoint::runtime_config, {FakeReply::runtime_config(config, revision)});
  }
  std::string runtime_cache_bytes() { return file_or_none(runtime_cache_path()); }
  std::string cached_credentials() { return load_cache(false, context_.current_time()).dump(); }
  fs::path user_titles() { return title_models_dir() / TITLE_MODELS_FILE; }
};

TEST_F(RuntimeRefresh, WithoutABaseAddressNothingIsAsked) {
  for (const char* base : {"", "   ", "  //  "}) {
    SCOPED_TRACE(base);
    server(base);
    const auto r = refresh();
    EXPECT_EQ(r.to_json().dump(), R"({"checked":false,"updated":false,"error":""})");
  }
  std::filesystem::remove(root_ / RUNTIME_API_CONFIG_FILE);
  EXPECT_EQ(refresh().to_json().dump(), R"({"checked":false,"updated":false,"error":""})");
  EXPECT_TRUE(fake_->received_all().empty());
}

TEST_F(RuntimeRefresh, PostsTheClientFieldsAndTheVersionInUse) {
  ojson local = {{"server", {{"enabled", true}, {"base_url", " " + fake_->base_url() + "/ "}}}, {"version", 3}};
  testing::write_file(root_ / RUNTIME_API_CONFIG_FILE, local.dump());
  reply(sample_runtime_config(1));
  refresh();
  expect_one_post(ControlEndpoint::runtime_config, "/api/v1/client/runtime-config", {{"runtime_version", 3}});
}

TEST_F(RuntimeRefresh, StoresANewValidConfigurationOnce) {
  reply(sample_runtime_config(2));
  const auto r = refresh();
  EXPECT_EQ(r.to_json().dump(),
            R"({"checked":true,"updated":true,"config_updated":true,"credentials_updated":false,"version":2,"error":""})");
  EXPECT_EQ(read_runtime_cache().dump(), sample_runtime_config(2).dump());
  const ojson effective = active_runtime_config(root_.path());
  EXPECT_EQ(effective["image"]["active_route"], "fake_route");
  EXPECT_EQ(effective["version"], 2);

  // The hourly check against an unchanged service writes nothing.
  const std::string sealed = runtime_cache_bytes();
  reply(sample_runtime_config(2));
  EXPECT_EQ(refresh().to_json().dump(),
            R"({"checked":true,"updated":false,"config_updated":false,"credentials_updated":false,"version":2,"error":""})");
  EXPECT_EQ(runtime_cache_bytes(), sealed);

  // Same version, one route changed: stored again.
  ojson changed = sample_runtime_config(2);
  changed["image"]["routes"]["fake_route"]["name"] = "改名线路";
  reply(changed);
  const auto again = refresh();
  EXPECT_EQ(again.config_updated, true);
  EXPECT_EQ(read_runtime_cache()["image"]["routes"]["fake_route"]["name"], "改名线路");
}

TEST_F(RuntimeRefresh, RepliesThatAreNotNewAreNeitherValidatedNorStored) {
  struct Case {
    std::string name;
    std::optional<std::string> local_file;
    ojson config;
  };
  ojson defaults_shuffled = reversed(DEFAULT_RUNTIME_CONFIG());
  const std::vector<Case> cases = {
      {"equal to the effective configuration, members in another order", std::nullopt, defaults_shuffled},
      {"equal once laid over the local layers", std::nullopt, J(R"({"version": 1, "image": {"failure_threshold": 10}})")},
      {"older than a version raised in the local file, and invalid", R"({"version": 5})", invalid_runtime_config(4)},
      {"numbers equal by value", std::nullopt, J(R"({"version": 1.0, "image": {"failure_threshold": 10.0}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson local = {{"server", {{"enabled", true}, {"base_url", fake_->base_url()}}}};
    if (c.local_file) local.update(J(c.local_file->c_str()));
    testing::write_file(root_ / RUNTIME_API_CONFIG_FILE, local.dump());
    if (c.name.find("effective") != std::string::npos) {
      // The effective record holds the local file's server block too.
      reply(reversed(active_runtime_config(root_.path())));
    } else {
      reply(c.config);
    }
    const auto r = refresh();
    EXPECT_TRUE(r.checked);
    EXPECT_EQ(r.config_updated, false);
    EXPECT_FALSE(r.updated);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(runtime_cache_bytes(), "<none>");
  }
}

TEST_F(RuntimeRefresh, FailuresComeBackAsErrorsAndChangeNothing) {
  const int down = testing::closed_loopback_port();
  struct Case {
    std::string name;
    std::optional<FakeReply> reply;  // none: the service cannot be reached
    std::string error;               // "" : any non-empty text
  };
  FakeReply not_json;
  not_json.body = "<html>";
  not_json.content_type = "text/html";
  const std::vector<Case> cases = {
      {"config is a list", FakeReply::json(J(R"({"config": [1]})")), "服务器没有返回有效运行配置。"},
      {"config missing", FakeReply::json(J(R"({"key_revision": 1})")), "服务器没有返回有效运行配置。"},
      {"reply is a list", FakeReply::json(J(R"([{"config": {}}])")), "服务器没有返回有效运行配置。"},
      {"invalid configuration", FakeReply::runtime_config(invalid_runtime_config(3), 1),
       "线路 fake_route 的edit_url必须使用HTTPS。"},
      {"version is no number", FakeReply::runtime_config(J(R"({"version": "new"})"), 1), ""},
      {"error status", FakeReply::error_detail("boom", 500), ""},
      {"not JSON", not_json, ""},
      {"service down", std::nullopt, ""},
  };
  write_runtime_cache(sample_runtime_config(2));
  const std::string sealed = runtime_cache_bytes();
  const std::string credentials = cached_credentials();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      enable();
      fake_->script(ControlEndpoint::runtime_config, {*c.reply});
    } else {
      server("http://127.0.0.1:" + std::to_string(down));
    }
    const auto r = refresh();
    EXPECT_FALSE(r.checked);
    EXPECT_FALSE(r.updated);
    EXPECT_FALSE(r.config_updated.has_value());
    EXPECT_FALSE(r.version.has_value());
    if (c.error.empty()) {
      EXPECT_FALSE(r.error.empty());
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(runtime_cache_bytes(), sealed);
    EXPECT_EQ(cached_credentials(), credentials);
  }
}

TEST_F(RuntimeRefresh, CredentialsAreFetchedWhenTheKeyRevisionDiffers) {
  struct Case {
    std::string name;
    std::optional<long long> cached;  // none: no credential cache
    std::optional<long long> announced;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"no revision announced, no cache", std::nullopt, std::nullopt, true},
      {"no revision announced, cache at 1", 1, std::nullopt, false},
      {"announced 0 counts as 1", 1, 0, false},
      {"the same revision", 4, 4, false},
      {"a higher revision", 4, 5, true},
      {"a lower revision", 4, 3, true},
  };
  // The configuration itself is the one already stored: only the credentials
  // can change.
  write_runtime_cache(sample_runtime_config(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_cached_credentials();
    if (c.cached)
      save_cache(ojson{{"keys", {{"image", "old"}}}, {"expires_at", "2099-01-01T00:00:00Z"}, {"key_revision", *c.cached}});
    const size_t before = fake_->count(ControlEndpoint::credentials);
    reply(sample_runtime_config(2), c.announced);
    const auto r = refresh();
    EXPECT_EQ(fake_->count(ControlEndpoint::credentials) - before, c.fetched ? 1u : 0u);
    EXPECT_EQ(r.to_json().dump(), std::string(R"({"checked":true,"updated":)") + (c.fetched ? "true" : "false") +
                                      R"(,"config_updated":false,"credentials_updated":)" +
                                      (c.fetched ? "true" : "false") + R"(,"version":2,"error":""})");
    if (c.fetched) {
      EXPECT_EQ(load_cache(false, context_.current_time())["keys"]["image"], "fake-image-key");
    }
  }
  // The refresh renews the cache but installs nothing.
  EXPECT_TRUE(platform::KeyStore::instance().snapshot().empty());
}

TEST_F(RuntimeRefresh, ACredentialFailureNamesTheKeyUpdate) {
  fake_->script(ControlEndpoint::credentials, {FakeReply::error_detail("凭证服务维护中", 503)});
  reply(sample_runtime_config(2), 7);
  const auto r = refresh();
  EXPECT_FALSE(r.checked);
  EXPECT_EQ(r.error, "API Key小更新失败：凭证服务维护中");
  EXPECT_EQ(runtime_cache_bytes(), "<none>");

  fake_->script(ControlEndpoint::credentials, {FakeReply::upgrade_required()});
  reply(sample_runtime_config(2), 7);
  EXPECT_EQ(refresh().error, "API Key小更新失败：当前版本已停止使用，请更新客户端。");
}

TEST_F(RuntimeRefresh, TitleModelsAreWrittenOnlyWhenNewerThanBothCopies) {
  struct Case {
    std::string name;
    ojson title_config;
    std::optional<long long> user_version, program_version;
    bool written;
  };
  const ojson models = J(R"([{"name": "标题模型A", "model": "m-a"}])");
  auto titles = [&](const ojson& version, const ojson& list) { return ojson{{"version", version}, {"models", list}}; };
  const std::vector<Case> cases = {
      {"3 over user 2 and program 4", titles(3, models), 2, 4, false},
      {"3 over user 2 and program 1", titles(3, models), 2, 1, true},
      {"equal to the user copy", titles(2, models), 2, std::nullopt, false},
      {"no copies yet", titles(1, models), std::nullopt, std::nullopt, true},
      {"version as text", titles("5", models), 4, std::nullopt, true},
      {"empty model list, however new", titles(99, ojson::array()), std::nullopt, std::nullopt, false},
      {"models null", titles(99, nullptr), std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(user_titles());
    std::filesystem::remove(root_ / TITLE_MODELS_FILE);
    if (c.user_version) testing::write_file(user_titles(), ojson{{"version", *c.user_version}}.dump());
    if (c.program_version) testing::write_file(root_ / TITLE_MODELS_FILE, ojson{{"version", *c.program_version}}.dump());
    const std::string before = file_or_none(user_titles());
    ojson config = sample_runtime_config(0);  // older than in use: only the titles can change
    config["title_config"] = c.title_config;
    reply(config);
    const auto r = refresh();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.updated, c.written);
    EXPECT_EQ(r.config_updated, false);
    if (c.written) {
      JsonStyle one_line;
      one_line.ensure_ascii = false;
      EXPECT_EQ(testing::read_file(user_titles()), dumps(c.title_config, one_line));
      // One line, ", " and ": ", Chinese as it is.
      EXPECT_NE(testing::read_file(user_titles()).find(R"("models": [{"name": "标题模型A", "model": "m-a"}])"),
                std::string::npos);
    } else {
      EXPECT_EQ(file_or_none(user_titles()), before);
    }
  }
  EXPECT_EQ(user_titles(), home_ / "roaming" / "KestruneAI" / "标题模型" / "title_models.json");

  // A version that is no whole number fails the refresh; the file stays.
  const std::string kept = file_or_none(user_titles());
  for (const ojson& bad : {ojson(nullptr), ojson(""), ojson("1.5"), J("[1]")}) {
    SCOPED_TRACE(bad.dump());
    ojson config = sample_runtime_config(2);
    config["title_config"] = titles(bad, models);
    reply(config);
    const auto r = refresh();
    EXPECT_FALSE(r.checked);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(file_or_none(user_titles()), kept);
    EXPECT_EQ(runtime_cache_bytes(), "<none>");
  }
}

// Steps before the validation keep their effects when the configuration is
// then refused.
TEST_F(RuntimeRefresh, AnInvalidConfigurationStillRenewsTitlesAndCredentials) {
  ojson config = invalid_runtime_config(5);
  config["title_config"] = J(R"({"version": 8, "models": [{"name": "新模型"}]})");
  fake_->script(ControlEndpoint::credentials,
                {FakeReply::credentials(J(R"({"image": "renewed"})"), "2099-01-01T00:00:00Z", 2)});
  reply(config, 2);
  write_runtime_cache(sample_runtime_config(2));
  const std::string sealed = runtime_cache_bytes();

  const auto r = refresh();
  EXPECT_EQ(r.to_json().dump(),
            R"({"checked":false,"updated":false,"error":"线路 fake_route 的edit_url必须使用HTTPS。"})");
  EXPECT_EQ(runtime_cache_bytes(), sealed);
  EXPECT_EQ(read_json_object(user_titles())["version"], 8);
  const ojson cached = load_cache(false, context_.current_time());
  EXPECT_EQ(cached["keys"]["image"], "renewed");
  EXPECT_EQ(cached["key_revision"], 2);
}

}  // namespace
}  // namespace kestrune::service
