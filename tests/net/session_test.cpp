/*
 * Runs Session against a ProviderFake on loopback and checks what reaches it: the order and
 * content of multipart fields, the headers, a fresh connection for each request, and the addresses
 * a credential header may go to. A test gives the Session the origins that own the key, built by
 * origins_of, then sends or downloads. Refusals are caught by failure_of and told apart by
 * type_of, while the fake's record of received requests shows what got through.
 */
#include "net/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/loopback.h"
#include "fakes/provider_fake.h"
#include "net/net_test_util.h"
#include "records/generation_outcome.h"
#include "support/test_support.h"

namespace kestrune::net {
namespace {

using testing::failure_of;
using testing::ProviderFake;
using testing::ProviderReply;

Request edit_request(const std::string& url) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.timeout = Timeouts{2, 5};
  r.headers = {{"Authorization", "Bearer sk-test-key"}};
  // The two image[] parts stand on either side of size, so a sender that grouped fields by name
  // would break the order checked below. Only the parts with a file name are expected to arrive as
  // files.
  r.form = {
      {"model", "gpt-image-2", std::nullopt, "", ""},
      {"prompt", "白色背景上的陶瓷杯", std::nullopt, "", ""},
      {"image[]", std::string(200000, 'j'), std::nullopt, "ref_1.jpg", "image/jpeg"},
      {"size", "1024x1024", std::nullopt, "", ""},
      {"image[]", "PNGDATA", std::nullopt, "ref_2.png", "image/png"},
  };
  return r;
}

TEST(ProviderSession, MultipartFieldsArriveInOrderWithoutExpectOnAConnectionEach) {
  testing::EnvGuard env;
  // A proxy from the environment would refuse every request; the session
  // never takes one.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // NO_PROXY is passed as nullopt because an exemption for loopback there would let the requests
  // pass even if the session did take the proxy.
  env.set("http_proxy", proxy).set("HTTPS_PROXY", proxy).set("ALL_PROXY", proxy).set("NO_PROXY", std::nullopt);
  ProviderFake fake;
  const Session session(origins_of({fake.base_url()}));

  for (int i = 0; i < 2; ++i) {
    const Response reply = session.send(edit_request(fake.edit_url()));
    EXPECT_EQ(reply.status, 200);
  }
  const auto got = fake.received(testing::PROVIDER_EDITS_PATH);
  // Must hold before got[0] and got[1] are read, so it ends the test instead of only noting a
  // failure.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(fake.post_count(), 2u);
  // The remote port is the client's end of the connection, so two different ports mean two
  // connections.
  EXPECT_NE(got[0].remote_port, got[1].remote_port) << "no connection is reused";

  const auto& r = got[0];
  EXPECT_EQ(r.field_names(), (std::vector<std::string>{"model", "prompt", "image[]", "size", "image[]"}));
  ASSERT_EQ(r.fields.size(), 5u);
  EXPECT_FALSE(r.fields[0].is_file());
  EXPECT_EQ(r.fields[1].data, "白色背景上的陶瓷杯");
  EXPECT_TRUE(r.fields[2].is_file());
  EXPECT_EQ(r.fields[2].filename, "ref_1.jpg");
  EXPECT_EQ(r.fields[2].content_type, "image/jpeg");
  EXPECT_EQ(r.fields[2].data.size(), 200000u);
  EXPECT_EQ(r.fields[4].filename, "ref_2.png");
  EXPECT_EQ(r.fields[4].content_type, "image/png");
  EXPECT_EQ(r.fields[4].data, "PNGDATA");
  EXPECT_FALSE(r.header("Expect")) << "no 100-continue round trip before the body";
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test-key");
}

TEST(ProviderSession, KeysGoOnlyOverHttpsOrLoopbackAndToTheOwningRoute) {
  const std::vector<UrlOrigin> owners =
      origins_of({"https://route.example.test/v1/images/edits", "https://gen.example.test:8443/v1", "not an address"});
  // The text that is no address yields no origin and no failure: three texts give two owners.
  ASSERT_EQ(owners.size(), 2u);

  struct Case {
    std::string url;
    // Expected when owners are given: scheme, host and port must all match one of them, while the
    // path is free. The owner gen.example.test has port 8443, so the same host without a port,
    // which means 443, is refused.
    bool with_owners;
    // Expected for an empty list: https passes whatever the host, plain http only for the loopback
    // names.
    bool without_owners;
  };
  const std::vector<Case> cases = {
      {"https://route.example.test/v1/images/generations", true, true},
      {"https://ROUTE.example.test:443/other", true, true},
      {"https://gen.example.test:8443/v1/images/generations", true, true},
      {"https://gen.example.test/v1/images/generations", false, true},  // another port
      {"https://cdn.example.test/result.png", false, true},
      {"http://route.example.test/v1/images/edits", false, false},  // the key in the clear
      {"http://127.0.0.1:8080/v1/images/edits", false, true},
      {"http://localhost:8080/v1", false, true},
      {"http://[::1]:8080/v1", false, true},
      {"http://127.0.0.2:8080/v1", false, false},  // loopback only by its exact names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(credential_destination_allowed(c.url, owners), c.with_owners);
    EXPECT_EQ(credential_destination_allowed(c.url, {}), c.without_owners);
  }

  // A refused key never leaves: the failure counts as never sent and names no key.
  Request r = edit_request("http://provider.example.test/v1/images/edits");
  // This Session has no owners, so the refusal comes from plain http to a host that is not
  // loopback.
  auto failure = failure_of([&] { Session().send(r); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(testing::type_of(failure), "CredentialRefused");
  EXPECT_TRUE(submission_not_sent(failure));
  EXPECT_EQ(error_code(failure), CREDENTIAL_REFUSED_CODE);
  EXPECT_EQ(failure_text(failure).find("sk-test-key"), std::string::npos);

  // Without a credential header any http address may be asked.
  ProviderFake fake;
  Request anonymous;
  anonymous.url = fake.url("/v1/models");
  anonymous.timeout = Timeouts{2, 5};
  fake.set_standing("/v1/models", ProviderReply::json({{"data", nlohmann::ordered_json::array()}}));
  // The fake's origin is not among the owners, so a 200 shows that the list does not bind a
  // request without a key.
  EXPECT_EQ(Session(owners).send(anonymous).status, 200);
  // With one, a loopback provider outside the owning route is refused too.
  Request keyed = anonymous;
  // This header counts as a credential just as Authorization does.
  keyed.headers = {{"x-goog-api-key", "sk-test-key"}};
  EXPECT_EQ(testing::type_of(failure_of([&] { Session(owners).send(keyed); })), "CredentialRefused");
  // The one request is the anonymous one; the keyed one was refused before it reached the fake.
  EXPECT_EQ(fake.received("/v1/models").size(), 1u);
}

TEST(ProviderSession, DownloadsStreamIntoTheTargetWithTheSameRules) {
  testing::TempDir dir;
  ProviderFake fake;
  fake.set_standing("/files/result.png", [] {
    ProviderReply r;
    r.body = std::string(3 << 20, 'p');
    r.content_type = "image/png";
    return r;
  }());
  Request get;
  get.url = fake.url("/files/result.png");
  get.headers = {{"Authorization", "Bearer sk-test-key"}};
  // The limit has to admit the 3 MiB body (3 << 20 = 3145728 bytes), or the download would fail.
  get.body_limit = IMAGE_BODY_LIMIT;
  const auto target = dir.path() / "result.png";
  // The fake's own origin is the owner here, so the Authorization header may go to it.
  const Response reply = Session(origins_of({fake.base_url()})).download_to_file(get, target);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(testing::read_file(target).size(), std::size_t{3} << 20);
  // To an address outside the owning route, the key does not go at all.
  const auto refused = failure_of(
      [&] { Session(origins_of({"https://route.example.test"})).download_to_file(get, dir.path() / "x.png"); });
  EXPECT_EQ(testing::type_of(refused), "CredentialRefused");
  // The refusal must not leave even an empty file at the target.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.png"));
}

}  // namespace
}  // namespace kestrune::net
