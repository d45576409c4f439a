/*
 * Follows credentials from the service's reply to the key variables the rest of the program reads.
 * A fetch posts to the service and caches the reply; an install chooses between a fresh cache, a
 * fetch and a recently expired cache, then updates the KeyStore. The tests script replies, call
 * one of the two, and compare the store, the cache file and the number of requests. The KeyStore
 * is one instance for the whole process, so loops that need a known starting state clear or
 * overwrite it themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "net/errors.h"
#include "service/credential_cache.h"
#include "service/credentials.h"
#include "service/sealing.h"
#include "service_client_fixture.h"
#include "support/json_literal.h"

namespace kestrune::service {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::ControlEndpoint;
using testing::FakeReply;

using testing::J;

// Sets body and content type freely, for replies that must be compared byte for byte or that are
// not JSON at all.
FakeReply raw(int status, std::string body, std::string type = "application/json") {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// Comparing the whole snapshot also catches variables that should have been removed, which a
// lookup by name would miss.
std::map<std::string, std::string> store() { return platform::KeyStore::instance().snapshot(); }

TEST(CredentialEnvName, ThreeImageKeysHaveFixedNamesAndEveryOtherKeyTheDigestForm) {
  EXPECT_EQ(credential_env_name("image"), "QVRN_IMAGE_API_KEY");
  EXPECT_EQ(credential_env_name("image_rozuza"), "QVRN_ROZUZA_IMAGE_API_KEY");
  EXPECT_EQ(credential_env_name("image_route5"), "QVRN_IMAGE_ROUTE5_API_KEY");
  // SHA-256 of "chat", upper-case.
  EXPECT_EQ(credential_env_name("chat"),
            "QVRN_ROUTEKEY_31E06F7D89FEB99A0E6C0AFFE198748C3BB5BEF5E3CC92D95CB9E996197D3FC3_API_KEY");
  // The length is fixed whatever the key: 14 characters of prefix, 64 hex digits and 8 of suffix
  // make 86. Hashing also keeps non-ASCII key names out of variable names.
  EXPECT_EQ(credential_env_name("route_线路").size(), 86u);
}

TEST(CredentialVariableMapping, FixedPairsThenFamilyRoutesThenTheReplysRouteKeys) {
  // The fixed and family entries are listed even when the reply lacks them, so that an install can
  // also remove their variables.
  const auto mapping = credential_variable_mapping(
      J(R"({"route_b": "1", "image": "2", "route_midjourney": "3", "route_a": "4", "other": "5"})"));
  std::vector<std::string> keys;
  for (const auto& [key, variable] : mapping) {
    keys.push_back(key);
    EXPECT_TRUE(platform::KeyStore::is_key_variable(variable)) << variable;
  }
  // route_midjourney is in the reply too but appears once, at its family position. The remaining
  // route keys keep the reply's order, route_b before route_a, and "other" is dropped because it
  // is neither listed nor a route key.
  EXPECT_EQ(keys, (std::vector<std::string>{"image", "image_rozuza", "image_route5", "video_keik", "video_yman", "chat",
                                            "title_openai", "title_volcengine", "freeimage", "route_image2_2",
                                            "route_image26", "route_image2_3", "route_midjourney", "route_b",
                                            "route_a"}));
  EXPECT_EQ(mapping[5].second, "QVRN_CHAT_API_KEY");
  EXPECT_EQ(mapping[14].second, credential_env_name("route_a"));
}

TEST(ControlReadTimeout, WholeSecondsButAtLeastEight) {
  // The fraction is cut first and the minimum applied after: 20.7 gives 20, 8.9 gives 8, and 7.9
  // is raised to 8.
  for (auto [given, want] : std::vector<std::pair<double, double>>{{3, 8}, {5, 8}, {7.9, 8}, {8.9, 8}, {12, 12}, {15, 15}, {20.7, 20}})
    EXPECT_EQ(control_read_timeout(given), want) << given;
}

class Credentials : public ServiceClientTest {
 protected:
  ojson fetch() { return fetch_credentials_with(context_); }
  bool install(bool force) { return install_runtime_credentials_with(context_, force); }
  // The message of the failure `fn` throws ("" when it returns).
  template <class Fn>
  std::string failure(Fn fn) {
    try {
      // Only an Error is turned into text; any other exception leaves the helper and fails the
      // test.
      fn();
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
  // Writes a cache record directly, without a request, so a test can choose its age. Passing no
  // expiry leaves the field out entirely.
  void cache(const ojson& keys, std::optional<std::string> expires_at, long long revision = 1) {
    ojson record = {{"keys", keys}};
    if (expires_at) record["expires_at"] = *expires_at;
    record["key_revision"] = revision;
    save_cache(record);
  }
  std::string cache_bytes() { return file_or_none(credential_path()); }
};

TEST_F(Credentials, FetchPostsTheClientFieldsAndCachesTheReplyWhole) {
  // The configured address has blanks around it and extra slashes at its end. Both must be trimmed
  // before the path is added, or the request would miss the expected path.
  server("  " + fake_->base_url() + "/// ");
  fake_->script(ControlEndpoint::credentials,
                {raw(200, R"({"keys": {"image": "sk-1"}, "expires_at": "2099-01-01T00:00:00Z", "key_revision": 3, "extra": [1]})")});
  const ojson got = fetch();
  // Text equality covers the order of fields and the unknown "extra", which must pass through
  // untouched.
  EXPECT_EQ(got.dump(), R"({"keys":{"image":"sk-1"},"expires_at":"2099-01-01T00:00:00Z","key_revision":3,"extra":[1]})");
  EXPECT_EQ(load_cache(false, context_.current_time()).dump(), got.dump());

  expect_one_post(ControlEndpoint::credentials, "/api/v1/client/credentials");

  // The fetch does not look at the expiry or the revision.
  fake_->script(ControlEndpoint::credentials, {raw(200, R"({"keys": {}})")});
  EXPECT_EQ(fetch().dump(), R"({"keys":{}})");
}

TEST_F(Credentials, FetchFailuresLeaveTheCacheAsItWas) {
  enable();
  cache(J(R"({"image": "old"})"), "2099-01-01T00:00:00Z");
  const std::string before = cache_bytes();
  // A gateway page longer than 300 characters, not all of them ASCII.
  std::string page = "<html><body>网关错误";
  while (page.size() < 1200) page += "<p>upstream 不可用</p>";
  // The limit counts characters, not bytes, so no multi-byte character is split. Each appended
  // piece is 19 characters in 25 bytes, so a page of 1200 bytes is still far longer than the 300
  // characters kept.
  const std::string page_head = text::prefix(page, 300);
  struct Case {
    std::string name;
    FakeReply reply;
    std::string message;
  };
  // Shows where an error text comes from. A 426 has its own fixed text; otherwise a non-empty
  // detail is used, then message, then the start of a body that is not JSON, and finally the bare
  // status. A number in detail is turned into text. Replies with status 200 but without a keys
  // object share one fixed message.
  const std::vector<Case> cases = {
      {"426", FakeReply::upgrade_required(), "当前版本已停止使用，请更新客户端。"},
      {"500 with a detail text", FakeReply::error_detail("凭证服务维护中"), "凭证服务维护中"},
      {"403 with a message", FakeReply::json(J(R"({"detail": "", "message": "设备未授权"})"), 403), "设备未授权"},
      {"400 with a detail number", FakeReply::json(J(R"({"detail": 42})"), 400), "42"},
      {"502 with an HTML page", raw(502, page, "text/html"), page_head},
      {"404 with an empty body", raw(404, ""), "服务器返回HTTP 404"},
      {"500 with an empty object", FakeReply::json(J("{}"), 500), "服务器返回HTTP 500"},
      {"keys is a list", FakeReply::json(J(R"({"keys": ["sk"]})")), "服务器没有返回有效的安全凭证。"},
      {"keys missing", FakeReply::json(J(R"({"expires_at": "2099-01-01T00:00:00Z"})")), "服务器没有返回有效的安全凭证。"},
      {"reply is a list", FakeReply::json(J(R"([{"keys": {}}])")), "服务器没有返回有效的安全凭证。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->script(ControlEndpoint::credentials, {c.reply});
    EXPECT_EQ(failure([&] { fetch(); }), c.message);
    // Checked after each case: a failed fetch must not touch a cache that may be needed as a
    // fallback.
    EXPECT_EQ(cache_bytes(), before);
  }
  fake_->script(ControlEndpoint::credentials, {FakeReply::upgrade_required()});
  // The message alone does not show the type, and an install treats this type differently from
  // other failures.
  EXPECT_THROW(fetch(), ClientUpdateRequired);
  fake_->script(ControlEndpoint::credentials, {raw(200, "<html>ok</html>", "text/html")});
  // A 200 whose body is not JSON is reported as its own type, apart from the missing-keys message
  // above.
  EXPECT_THROW(fetch(), net::InvalidJsonReply);
  EXPECT_EQ(cache_bytes(), before);
}

TEST_F(Credentials, FetchWithoutABaseAddressAsksNobody) {
  EXPECT_EQ(failure([&] { fetch(); }), "尚未配置安全凭证服务器地址。");
  // Trimming blanks and slashes leaves nothing, which counts as not configured.
  server(" / ");
  EXPECT_EQ(failure([&] { fetch(); }), "尚未配置安全凭证服务器地址。");
  // The switch is not looked at by the fetch itself.
  server(fake_->base_url(), false);
  EXPECT_NO_THROW(fetch());
  // The single request belongs to the last fetch, so the two without an address sent nothing.
  EXPECT_EQ(fake_->count(ControlEndpoint::credentials), 1u);
}

TEST_F(Credentials, NothingHappensWhileTheServiceIsOff) {
  platform::KeyStore::instance().set("QVRN_IMAGE_API_KEY", "from-env");
  cache(J(R"({"image": "cached"})"), "2099-01-01T00:00:00Z");
  server(fake_->base_url(), false);
  // Even a forced install with a fresh cache at hand does nothing and reports false while the
  // switch is off.
  EXPECT_FALSE(install(true));
  EXPECT_FALSE(install(false));
  EXPECT_EQ(fake_->received_all().size(), 0u);
  // The cached key was not installed, and the value already present was not removed.
  EXPECT_EQ(store(), (std::map<std::string, std::string>{{"QVRN_IMAGE_API_KEY", "from-env"}}));
}

TEST_F(Credentials, AFreshCacheServesWithoutAskingUnlessARefreshIsForced) {
  enable();
  cache(J(R"({"image": "cached"})"), iso(seconds(1)));
  EXPECT_TRUE(install(false));
  // No request was made, so the installed key can only have come from the cache.
  EXPECT_EQ(fake_->count(ControlEndpoint::credentials), 0u);
  EXPECT_EQ(store().at("QVRN_IMAGE_API_KEY"), "cached");

  EXPECT_TRUE(install(true));
  EXPECT_EQ(fake_->count(ControlEndpoint::credentials), 1u);
  // The value changes from "cached" to the service's own, which shows that forcing skips a cache
  // that is still fresh.
  EXPECT_EQ(store().at("QVRN_IMAGE_API_KEY"), "fake-image-key");

  // A cache that expires exactly now is asked again.
  cache(J(R"({"image": "cached"})"), iso(seconds(0)));
  EXPECT_TRUE(install(false));
  EXPECT_EQ(fake_->count(ControlEndpoint::credentials), 2u);
}

TEST_F(Credentials, InstallsEveryKeyOfTheReplyAndRemovesTheOthers) {
  enable();
  auto& ks = platform::KeyStore::instance();
  // Left from the process start or an earlier reply.
  ks.set("QVRN_KEIK_VIDEO_API_KEY", "old-video");
  // The coming reply does not name this route, so the install has to find the leftover among the
  // stored variables and not through the reply.
  ks.set(credential_env_name("route_gone"), "old-route");
  // Belongs to neither a listed key nor a route, so it must survive every install.
  ks.set("QVRN_UNRELATED_API_KEY", "stays");

  fake_->script(ControlEndpoint::credentials,
                {FakeReply::credentials(J(R"({"image": "  sk-image  ", "image_rozuza": "", "chat": "sk-chat",
                                               "title_openai": 12345, "freeimage": "   ", "video_yman": false,
                                               "route_midjourney": "sk-mj", "route_custom": "sk-custom",
                                               "unlisted": "ignored"})"),
                                        "2099-01-01T00:00:00Z")});
  // Values are trimmed first, so "  sk-image  " is stored without blanks and "   " counts as no
  // key. The number 12345 is stored as text, while false and the empty string install nothing.
  EXPECT_TRUE(install(true));
  EXPECT_EQ(store(), (std::map<std::string, std::string>{
                         {"QVRN_IMAGE_API_KEY", "sk-image"},
                         {"QVRN_CHAT_API_KEY", "sk-chat"},
                         {"QVRN_TITLE_OPENAI_API_KEY", "12345"},
                         {"QVRN_UNRELATED_API_KEY", "stays"},
                         {credential_env_name("route_midjourney"), "sk-mj"},
                         {credential_env_name("route_custom"), "sk-custom"},
                     }));

  // The next reply no longer carries the custom route: its key goes too.
  fake_->script(ControlEndpoint::credentials,
                {FakeReply::credentials(J(R"({"image": "sk-image-2"})"), "2099-01-01T00:00:00Z")});
  EXPECT_TRUE(install(true));
  // Chat, title and both route keys are gone: an install replaces the earlier set and does not
  // merge into it.
  EXPECT_EQ(store(), (std::map<std::string, std::string>{{"QVRN_IMAGE_API_KEY", "sk-image-2"},
                                                         {"QVRN_UNRELATED_API_KEY", "stays"}}));
}

TEST_F(Credentials, TheResultTellsWhetherAnImageOrRouteKeyIsPresent) {
  enable();
  struct Case {
    std::string name;
    ojson keys;
    bool present;
  };
  // An image key, a ROZuza key or any non-empty route key is enough. image_route5 does not count
  // despite its name, because the check looks for route variables and the two image ones.
  const std::vector<Case> cases = {
      {"an image key", J(R"({"image": "k"})"), true},
      {"a ROZuza key", J(R"({"image_rozuza": "k"})"), true},
      {"only a route key", J(R"({"route_x": "k"})"), true},
      {"only a family route key", J(R"({"route_image26": "k"})"), true},
      {"route-5 and the other keys", J(R"({"image_route5": "k", "chat": "k", "video_keik": "k", "freeimage": "k"})"),
       false},
      {"an empty route key", J(R"({"route_x": ""})"), false},
      {"no keys", J("{}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->script(ControlEndpoint::credentials, {FakeReply::credentials(c.keys, "2099-01-01T00:00:00Z")});
    // Each install removes the keys of the case before it, so the cases do not influence one
    // another.
    EXPECT_EQ(install(true), c.present);
    EXPECT_EQ(image_key_present(), c.present);
  }
  // A route variable with an empty value left from elsewhere is no key.
  platform::KeyStore::instance().set(credential_env_name("route_blank"), "");
  // The value was set directly in the store, past the filtering of an install, so the presence
  // check itself must ignore empty values.
  EXPECT_FALSE(image_key_present());
}

// The service is down; the cache expired some time ago.
TEST_F(Credentials, AnExpiredCacheStandsInForTwelveHoursAtMost) {
  const int down = testing::closed_loopback_port();
  server("http://127.0.0.1:" + std::to_string(down));
  struct Case {
    std::string name;
    // Measured backwards from now: a negative age lies in the future, and an absent one means the
    // record has no expiry.
    std::optional<std::chrono::seconds> expired_ago;
    bool serves;
  };
  // The limit is inclusive: exactly 12 hours still serves and one second more does not. Without an
  // expiry the age is unknown, so the record cannot stand in.
  const std::vector<Case> cases = {
      {"not expired yet", seconds(-3600), true},
      {"expired 11 hours ago", hours(11), true},
      {"expired exactly 12 hours ago", hours(12), true},
      {"expired 12 hours and a second ago", hours(12) + seconds(1), false},
      {"expired 13 hours ago", hours(13), false},
      {"without expires_at", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::KeyStore::instance().clear();
    // A marker value that shows whether an install changed the store: it is replaced when the
    // cache serves and must remain when it does not.
    platform::KeyStore::instance().set("QVRN_CHAT_API_KEY", "before");
    cache(J(R"({"route_x": "cached-route", "chat": "cached-chat"})"),
          c.expired_ago ? std::optional<std::string>(iso(-*c.expired_ago)) : std::nullopt);
    if (c.serves) {
      // The install is forced, so even the cache that has not expired is used only after the
      // request has failed.
      EXPECT_TRUE(install(true));
      EXPECT_EQ(store().at(credential_env_name("route_x")), "cached-route");
      EXPECT_EQ(store().at("QVRN_CHAT_API_KEY"), "cached-chat");
    } else {
      // The caller gets the failure of the request itself, not a message about the cache, and the
      // keys in use stay as they were.
      EXPECT_THROW(install(true), net::ConnectionError);
      EXPECT_EQ(store(), (std::map<std::string, std::string>{{"QVRN_CHAT_API_KEY", "before"}}));
    }
  }
  // No cache at all: the transport's failure.
  clear_cached_credentials();
  EXPECT_THROW(install(false), net::ConnectionError);
}

TEST_F(Credentials, AServiceErrorFallsBackButAnUpdateDemandNever) {
  enable();
  cache(J(R"({"image": "cached"})"), iso(-hours(1)));
  fake_->script(ControlEndpoint::credentials, {FakeReply::error_detail("维护中", 503)});
  // An error status falls back just as an unreachable service does; the cache expired one hour
  // ago, well within the limit.
  EXPECT_TRUE(install(true));
  EXPECT_EQ(store().at("QVRN_IMAGE_API_KEY"), "cached");

  // Emptied first, so that an empty store afterwards proves that nothing was installed from the
  // cache, which would still be young enough to serve.
  platform::KeyStore::instance().clear();
  fake_->script(ControlEndpoint::credentials, {FakeReply::upgrade_required()});
  EXPECT_THROW(install(true), ClientUpdateRequired);
  EXPECT_TRUE(store().empty());
}

TEST_F(Credentials, ClearingTheCacheNeverFailsAndLeavesTheKeys) {
  // There is no cache file yet, and removing nothing is not an error.
  EXPECT_NO_THROW(clear_cached_credentials());
  enable();
  EXPECT_TRUE(install(true));
  EXPECT_TRUE(std::filesystem::exists(credential_path()));
  clear_cached_credentials();
  EXPECT_FALSE(std::filesystem::exists(credential_path()));
  // Clearing affects the file only; keys already installed stay usable in the running process.
  EXPECT_EQ(store().at("QVRN_IMAGE_API_KEY"), "fake-image-key");
  // A roaming folder that cannot hold the cache folder.
  env_.set("APPDATA", (home_ / "a-file").string());
  testing::write_file(home_ / "a-file", "x");
  EXPECT_NO_THROW(clear_cached_credentials());
}

// Workers read keys at any moment; an install between two replies that both
// carry an image key and a route key never shows them missing.
TEST_F(Credentials, ReadersDuringAnInstallNeverFindAKeyMissing) {
  enable();
  const std::string route_var = credential_env_name("route_x");
  std::vector<FakeReply> replies;
  // Replies alternate between the suffixes 0 and 1, so each install changes both values. The 40
  // replies match the one install before the readers start and the 39 that follow.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i % 2);
    replies.push_back(FakeReply::credentials(ojson{{"image", "image-" + n}, {"route_x", "route-" + n}},
                                             "2099-01-01T00:00:00Z"));
  }
  fake_->script(ControlEndpoint::credentials, replies);
  // Must finish before the readers start, since until then the keys are rightly absent.
  ASSERT_TRUE(install(true));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      auto& ks = platform::KeyStore::instance();
      while (!stop.load()) {
        const std::string image = ks.get("QVRN_IMAGE_API_KEY");
        const std::string route = ks.get(route_var);
        // The two values are read separately and may come from different replies, so a mix such as
        // image-0 with route-1 is accepted. Only an empty or unknown value counts as bad, as does
        // a moment in which no image key is reported.
        if ((image != "image-0" && image != "image-1") || (route != "route-0" && route != "route-1") ||
            !image_key_present())
          ++bad;
        ++reads;
      }
    });
  }
  for (int i = 1; i < 40; ++i) install(true);
  // Set before joining, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against an empty success: with no reads at all, the count of bad ones would be zero
  // too.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace kestrune::service
