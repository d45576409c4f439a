/*
 * Drives a ControlTransport against loopback servers and checks when it tries once, when it tries
 * again, and which failure reaches the caller. The pause between tries is a callback passed to the
 * constructor, so the tests record the requested duration instead of sleeping, and an empty pause
 * list shows that no second try was started. Scripted replies are consumed in order, one per
 * request, so the request count shows how many tries reached the service. Proxy variables are
 * cleared first in each test, because the second try takes its proxy from the environment.
 */
#include "service/control_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "fakes/control_plane_fake.h"
#include "net/errors.h"
#include "net/net_test_util.h"
#include "support/test_support.h"

namespace kestrune::service {
namespace {

using std::chrono::milliseconds;
using testing::ControlEndpoint;
using testing::ControlPlaneFake;
using testing::FakeReply;
using testing::failure_of;
using testing::type_of;

// The pauses the transport asked for, and what the fake had received by then.
struct PauseLog {
  // The callback handed to the transport keeps a pointer to this object, so a PauseLog must
  // outlive every transport it hands out.
  std::mutex mu;
  std::vector<milliseconds> pauses;
  std::vector<size_t> requests_at_pause;
  // Read through the object at each pause, so a test may replace it after construction. The
  // default of zero serves tests that do not check the order of pause and request.
  std::function<size_t()> requests_so_far = [] { return size_t{0}; };

  ControlTransport transport() {
    return ControlTransport([this](milliseconds d) {
      std::lock_guard<std::mutex> lock(mu);
      pauses.push_back(d);
      requests_at_pause.push_back(requests_so_far());
    });
  }
};

// No proxy from the machine's own environment may steer these tests.
void clear_proxies(testing::EnvGuard& env) {
  // Both spellings are cleared because environment names are case-sensitive and clients may read
  // either. An inherited no_proxy entry that covers loopback could keep the second try away from
  // the proxy a test sets up.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
}

// The short read limit bounds what a hanging reply costs: about one second per try with the
// default.
net::Request quick(double read_seconds = 1) {
  net::Request r;
  r.timeout = net::Timeouts{2, read_seconds};
  return r;
}

// Nothing listens on the port, so a connect is refused at once instead of running into a time-out.
std::string closed_service(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + path;
}

TEST(ControlTransport, StatusesComeBackAtOnce) {
  testing::EnvGuard env;
  clear_proxies(env);
  ControlPlaneFake fake;
  // A 500, a 502 and a 426 are all answers from the service. None of them counts as a transport
  // failure, so each must be returned as it is, without a second try.
  fake.script(ControlEndpoint::credentials,
              {FakeReply::error_detail("数据库维护中"), FakeReply::html_page(502), FakeReply::upgrade_required()});
  PauseLog log;
  const ControlTransport transport = log.transport();
  const std::string url = fake.base_url() + testing::CREDENTIALS_PATH;

  net::Request body = quick();
  body.json(ojson{{"client_version", "2026v05.07"}});
  net::Response detail = transport.post(url, body);
  EXPECT_EQ(detail.status, 500);
  EXPECT_EQ(detail.json()["detail"], "数据库维护中");
  net::Response html = transport.post(url, body);
  EXPECT_EQ(html.status, 502);
  EXPECT_NE(html.body.find("<html>"), std::string::npos);
  EXPECT_EQ(transport.post(url, body).status, 426);

  // Three posts gave three requests, so no status was retried behind the caller's back.
  EXPECT_EQ(fake.count(ControlEndpoint::credentials), 3u);
  EXPECT_TRUE(log.pauses.empty());
  const auto got = fake.received(ControlEndpoint::credentials);
  EXPECT_EQ(got[0].json()["client_version"], "2026v05.07");
  EXPECT_EQ(got[0].method, "POST");
}

TEST(ControlTransport, ATimedOutFirstTryIsFollowedByOneMoreAfterThePause) {
  testing::EnvGuard env;
  clear_proxies(env);
  ControlPlaneFake fake;
  // The first request is received but never answered, which ends try 0 with a read time-out; the
  // second request gets the manifest.
  fake.script(ControlEndpoint::update_manifest, {FakeReply::hang(), FakeReply::manifest("2026v01.01")});
  PauseLog log;
  log.requests_so_far = [&] { return fake.count(ControlEndpoint::update_manifest); };
  const ControlTransport transport = log.transport();

  net::Request options = quick();
  options.params = {{"client_version", "2026v05.07"}};
  net::Response reply = transport.get(fake.base_url() + testing::UPDATE_MANIFEST_PATH, options);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["minimum_client_version"], "2026v01.01");
  // One pause of 0.8 s, after try 0 had reached the service and before try 1.
  EXPECT_EQ(log.pauses, std::vector<milliseconds>{milliseconds(800)});
  EXPECT_EQ(log.requests_at_pause, std::vector<size_t>{1});
  const auto got = fake.received(ControlEndpoint::update_manifest);
  ASSERT_EQ(got.size(), 2u);
  // Looks at the second request, since a retry has to carry the same query parameters as the first
  // try.
  EXPECT_EQ(got[1].query.at("client_version"), "2026v05.07");
}

TEST(ControlTransport, WhenBothTriesFailTheSecondFailureIsRaised) {
  testing::EnvGuard env;
  clear_proxies(env);
  ControlPlaneFake fake;
  // One post uses up both entries: try 0 and try 1 each take a hang.
  fake.script(ControlEndpoint::runtime_config, {FakeReply::hang(), FakeReply::hang()});
  PauseLog log;
  const ControlTransport transport = log.transport();

  auto timed_out = failure_of([&] { transport.post(fake.base_url() + testing::RUNTIME_CONFIG_PATH, quick()); });
  EXPECT_EQ(type_of(timed_out), "ReadTimeout");
  EXPECT_EQ(log.pauses.size(), 1u);
  EXPECT_EQ(fake.count(ControlEndpoint::runtime_config), 2u);

  // Emptied before each call, so that a size of 1 means one pause for that call alone.
  log.pauses.clear();
  auto refused = failure_of([&] { transport.post(closed_service(testing::RUNTIME_CONFIG_PATH), quick()); });
  EXPECT_EQ(type_of(refused), "ConnectionError");
  EXPECT_NE(failure_text(refused).find("Connection refused"), std::string::npos);
  EXPECT_EQ(log.pauses.size(), 1u);

  // Try 0 is refused; try 1 goes to a proxy that never answers the connect:
  // the connect time-out of try 1 is what the caller sees.
  testing::UnansweredListener dead_proxy;
  // The transport was built before this variable was set, so the proxy has to be looked up during
  // the call and not at construction.
  env.set("http_proxy", dead_proxy.url(""));
  log.pauses.clear();
  auto second = failure_of([&] { transport.post(closed_service(testing::RUNTIME_CONFIG_PATH), quick()); });
  // Try 0 alone would give ConnectionError, as in the call before; the different type is what
  // proves that the second failure won.
  EXPECT_EQ(type_of(second), "ConnectTimeout");
  EXPECT_EQ(log.pauses.size(), 1u);
}

TEST(ControlTransport, TheProxyOfTheEnvironmentIsUsedOnlyByTheSecondTry) {
  testing::EnvGuard env;
  clear_proxies(env);
  ControlPlaneFake proxy;  // answers the service's endpoints when asked as a proxy
  env.set("http_proxy", proxy.base_url());
  PauseLog log;
  const ControlTransport transport = log.transport();

  // The service itself cannot be reached directly.
  const std::string unreachable = closed_service(testing::CREDENTIALS_PATH);
  net::Response reply = transport.post(unreachable, quick());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["keys"]["image"], "fake-image-key");
  const auto got = proxy.received(ControlEndpoint::credentials);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].via_proxy);
  // A plain HTTP request sent to a proxy carries the absolute URL as its target, where a direct
  // request would carry only the path.
  EXPECT_EQ(got[0].target, unreachable);
  EXPECT_EQ(log.pauses, std::vector<milliseconds>{milliseconds(800)});

  // A reachable service is asked directly: the proxy sees nothing.
  ControlPlaneFake service;
  // http_proxy is still set here, so a first try that consulted the environment would show up in
  // the proxy's count.
  EXPECT_EQ(transport.post(service.base_url() + testing::CREDENTIALS_PATH, quick()).status, 200);
  EXPECT_EQ(service.count(ControlEndpoint::credentials), 1u);
  EXPECT_FALSE(service.received(ControlEndpoint::credentials)[0].via_proxy);
  EXPECT_EQ(proxy.count(ControlEndpoint::credentials), 1u);
}

TEST(ControlTransport, OtherFailuresEndTheCallWithoutASecondTry) {
  testing::EnvGuard env;
  clear_proxies(env);
  ControlPlaneFake fake;
  PauseLog log;
  const ControlTransport transport = log.transport();

  struct Case {
    std::string name;
    std::string url;
    std::string type;
  };
  // These are refused because of the URL itself, before a second try could help. Plain http is
  // accepted for loopback only, so the same scheme fails for another host.
  const std::vector<Case> cases = {
      {"no scheme", "127.0.0.1:9/api/v1/client/credentials", "MissingSchema"},
      {"plain http to another machine", "http://cp.example.invalid/api/v1/client/credentials", "InvalidSchema"},
      {"another scheme", "ftp://127.0.0.1/api", "InvalidSchema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = failure_of([&] { transport.post(c.url, quick()); });
    EXPECT_EQ(type_of(failure), c.type) << failure_text(failure);
  }
  EXPECT_NE(failure_text(failure_of([&] { transport.get("http://cp.example.invalid/x", quick()); })).find("HTTPS"),
            std::string::npos);

  net::Request capped = quick();
  // The limit of 10 bytes is exceeded only once the service has replied, which is why the request
  // count below is 1 although the call fails.
  capped.body_limit = 10;
  EXPECT_EQ(type_of(failure_of([&] { transport.post(fake.base_url() + testing::CREDENTIALS_PATH, capped); })),
            "ContentTooLarge");
  EXPECT_TRUE(log.pauses.empty());
  EXPECT_EQ(fake.count(ControlEndpoint::credentials), 1u);
}

TEST(ControlTransport, LoopbackNamesMayUsePlainHttp) {
  testing::EnvGuard env;
  clear_proxies(env);
  ControlPlaneFake fake;
  const ControlTransport transport([](milliseconds) {});
  const std::string path = testing::TASK_REPORT_PATH;
  EXPECT_EQ(transport.post("http://localhost:" + std::to_string(fake.port()) + path, quick()).status, 200);
  EXPECT_EQ(transport.post(fake.base_url() + path, quick()).status, 200);
  // Repeats the check on the transport that control_transport() supplies, in addition to the one
  // built here with a pause that does nothing.
  EXPECT_EQ(control_transport().post(fake.base_url() + path, quick()).status, 200);
  EXPECT_EQ(fake.count(ControlEndpoint::task_report), 3u);
}

}  // namespace
}  // namespace kestrune::service
