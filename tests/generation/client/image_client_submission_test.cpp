// The guarantee users pay for: a request that may have reached the provider is
// never taken for unsent. Every way a submission can end, produced by a real
// loopback provider over real HTTP, lands in the right submission state.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/text.h"
#include "fakes/loopback.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_test_support.h"
#include "net/errors.h"
#include "records/generation_outcome.h"
#include "records/relay_task_id.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ActiveRouteGuard;
using testing::ProviderFake;
using testing::ProviderFault;
using testing::ProviderReply;

// Short time-outs keep the failure cases quick; the fake holds far longer.
constexpr net::Timeouts kQuickSubmit{2, 1};

// The multipart edit request of one task.
net::Request edit_request(const std::string& url) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  r.timeout = kQuickSubmit;
  r.headers = {{"Authorization", "Bearer sk-test-key"}};
  // Both images use the same field name, as repeated parts. The first one's 300000 bytes make the
  // body large enough that a connection reset early may strike while the client is still writing.
  r.form = {
      {"model", "gpt-image-2", std::nullopt, "", ""},
      {"prompt", "白色背景上的陶瓷杯，柔和光线", std::nullopt, "", ""},
      {"size", "1024x1024", std::nullopt, "", ""},
      {"image[]", std::string(300000, 'j'), std::nullopt, "ref_1.jpg", "image/jpeg"},
      {"image[]", std::string(2000, 'k'), std::nullopt, "ref_2.jpg", "image/jpeg"},
  };
  return r;
}

// The JSON generation request of one task.
net::Request generation_request(const std::string& url) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  r.timeout = kQuickSubmit;
  r.headers = {{"Authorization", "Bearer sk-test-key"}};
  // Unlike the edit request this one has a small body, so the two forms together cover failures
  // around a long upload and a short one.
  r.json(ojson{{"model", "gpt-image-2"}, {"prompt", "白色背景上的陶瓷杯"}, {"size", "1024x1024"}});
  return r;
}

// What one submission left behind.
struct SubmissionOutcome {
  // Takes one of three values in these tests: "not_sent", "unknown" or "accepted". "unknown" means
  // that the provider may have the request although no reply settled it.
  std::string state;
  bool chargeable = false;
  bool terminal = false;
  // Stays true even when the state goes back to "not_sent", so the two can't be derived from each
  // other.
  bool attempted = false;
  std::string task_id;
  // Null when a reply came back, whatever its HTTP status; the reply is then judged through the
  // other fields.
  std::exception_ptr failure;
};

// Sends one request of a fresh task the way the single-submission transport
// does: mark, send on a new session, then settle the failure or the reply.
SubmissionOutcome submit(MultiProviderImageClient& client, const net::Request& request) {
  client.reset_submission();
  ImageRequestContext& context = client.request_context();
  // Must be read before begin_send marks the context, because send_failed needs the state from
  // before this attempt.
  const std::string previous = client.submission_state();
  // Marking comes before the send, so that a failure at any point of it already finds the
  // submission recorded as attempted.
  context.begin_send();
  SubmissionOutcome out;
  try {
    const net::Response reply = client.stable_session().send(request);
    // A body that isn't JSON becomes an empty object instead of an error, so a gateway page is
    // still classified by its status.
    const ojson body = parse_json(reply.body).value_or(ojson::object());
    std::string id = relay_task_id::task_id(body);
    // An id in the body wins. Otherwise X-Task-Id is tried and then Task-Id, and a header of
    // blanks only counts as missing.
    if (id.empty()) {
      id = text::strip(reply.header("x-task-id").value_or(""));
      if (id.empty()) id = text::strip(reply.header("task-id").value_or(""));
    }
    context.record_reply(classify_reply(reply.status, body, id, context.mj_sync), id);
  } catch (...) {
    out.failure = std::current_exception();
    // Settles the submission from the exception and the earlier state, which decides between
    // "not_sent" and "unknown".
    context.send_failed(out.failure, previous);
  }
  out.state = client.submission_state();
  out.chargeable = context.chargeable_retry;
  out.terminal = context.terminal_response;
  out.attempted = context.attempted;
  out.task_id = context.task_id;
  return out;
}

// Takes the usual relay settings and changes only the base address, so the client matches the
// address the test sends to.
std::unique_ptr<MultiProviderImageClient> client_for(const std::string& base_url) {
  ImageClientSettings s = testing::relay_settings();
  s.base_url = base_url;
  return std::make_unique<MultiProviderImageClient>(s);
}

TEST(SubmissionClassification, FailuresBeforeTheConnectionStoodAreNotSent) {
  testing::TempDir dir;
  testing::TlsIdentity identity(dir.path());
  ActiveRouteGuard guard;
  // An empty route table keeps configured routes out of these tests; the client then has only the
  // base address from client_for.
  guard.use(ojson::object());
  ProviderFake untrusted_tls(identity);  // its certificate is in no bundle the client trusts
  testing::UnansweredListener unanswered;

  struct Case {
    std::string name;
    std::string url;
    std::string code;
    // A TLS handshake under the sanitizers on a busy machine can outlast the
    // quick connect time-out, which would turn the certificate case into a
    // time-out.
    net::Timeouts timeout = kQuickSubmit;
  };
  const std::vector<Case> cases = {
      {"refused port", testing::refused_provider_url(), "E-CONNECTION"},
      {"name resolution", "https://provider.invalid/v1/images/edits", ""},  // E-DNS, or the connect time-out
      {"no scheme", "127.0.0.1:9/v1/images/edits", "E-GENERATION"},
      {"unsupported scheme", "ftp://127.0.0.1:9/v1/images/edits", "E-GENERATION"},
      {"certificate", untrusted_tls.edit_url(), "E-TLS", net::Timeouts{20, 20}},
      {"connect time-out", unanswered.url("/v1/images/edits"), "E-CONNECT-TIMEOUT"},
      {"key over plain http", "http://provider.example.test/v1/images/edits", "E-KEY-ADDRESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own address and so its own client, while both request forms share it. That
    // also shows that a failed send leaves the client usable for the next one.
    auto client = client_for(c.url);
    for (const auto& make : {edit_request, generation_request}) {
      net::Request request = make(c.url);
      // Replaces the quick limits set by the request builder, which matters for the certificate
      // case with its 20-second values.
      request.timeout = c.timeout;
      const SubmissionOutcome out = submit(*client, std::move(request));
      ASSERT_TRUE(out.failure);
      // Two views must agree: the judgement made from the exception alone and the state the client
      // ended up with.
      EXPECT_TRUE(submission_not_sent(out.failure)) << failure_text(out.failure);
      EXPECT_EQ(out.state, "not_sent") << failure_text(out.failure);
      // Nothing left the machine as a request, so trying again can't be charged twice.
      EXPECT_FALSE(out.chargeable);
      EXPECT_TRUE(out.attempted) << "a further send of the same call stays refused";
      if (!c.code.empty()) {
        EXPECT_EQ(error_code(out.failure), c.code) << failure_text(out.failure);
      }
      // Failure texts can end up in logs or on screen, so the key from the Authorization header
      // must not appear in them.
      EXPECT_EQ(failure_text(out.failure).find("sk-test-key"), std::string::npos);
    }
  }
  // The certificate is rejected during the handshake, before any HTTP is sent, so this fake never
  // saw a POST.
  EXPECT_EQ(untrusted_tls.post_count(), 0u);
}

TEST(SubmissionClassification, FailuresAfterTheConnectionStoodAreUnknown) {
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  ProviderFake fake;
  auto client = client_for(fake.edit_url());

  struct Case {
    std::string name;
    ProviderFault fault;
    bool chargeable;  // false only once the reply had begun
    std::string code;
  };
  // Only the reset inside the reply body is not chargeable, because by then the reply had begun.
  // An empty code means that more than one error is possible and the code isn't checked.
  const std::vector<Case> cases = {
      {"reply headers never sent", ProviderFault::hang, true, "E-READ-TIMEOUT"},
      {"reset before the body was read", ProviderFault::reset_before_body, true, ""},  // reset or broken pipe
      {"reset after the request was read", ProviderFault::reset_after_request, true, "NET-10054"},
      {"closed without a reply", ProviderFault::close_after_request, true, "E-CONNECTION"},
      {"reset inside the reply body", ProviderFault::reset_inside_body, false, "NET-10054"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Make = net::Request (*)(const std::string&);
    // Pairs each path with the builder of its request form, so every fault is met by both the
    // multipart and the JSON submission.
    for (const auto& [path, make] :
         {std::pair<const char*, Make>{testing::PROVIDER_EDITS_PATH, edit_request},
          std::pair<const char*, Make>{testing::PROVIDER_GENERATIONS_PATH, generation_request}}) {
      SCOPED_TRACE(path);
      // The fake is shared by all cases and keeps counting, so the check below compares against
      // this value and would notice a hidden resend.
      const size_t before = fake.post_count();
      fake.script(path, {ProviderReply::failing(c.fault)});
      const SubmissionOutcome out = submit(*client, make(fake.url(path)));
      ASSERT_TRUE(out.failure);
      EXPECT_FALSE(submission_not_sent(out.failure)) << failure_text(out.failure);
      // Once the connection stood, the client can't know whether the provider took the request, so
      // it must not fall back to "not_sent".
      EXPECT_EQ(out.state, "unknown") << failure_text(out.failure);
      EXPECT_EQ(out.chargeable, c.chargeable) << failure_text(out.failure);
      EXPECT_EQ(out.task_id, "");
      if (!c.code.empty()) {
        EXPECT_EQ(error_code(out.failure), c.code) << failure_text(out.failure);
      }
      EXPECT_EQ(fake.post_count(), before + 1) << "exactly one submission";
    }
  }
}

TEST(SubmissionClassification, EveryReplyStatusSettlesTheSubmission) {
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  ProviderFake fake;
  auto client = client_for(fake.edit_url());

  ProviderReply redirect = ProviderReply::status_only(302);
  // The target lies on the same fake, so a followed redirect would show up in its received
  // requests at the end of the test.
  redirect.headers.emplace_back("Location", fake.url("/v1/elsewhere"));
  // The error is a plain string instead of an object, and it comes with status 200, so the refusal
  // has to be recognised from the body.
  ProviderReply error_text = ProviderReply::json({{"error", "prompt rejected"}});
  ProviderReply nested_task = ProviderReply::json({{"code", 0}, {"data", {{"task_id", "nested-7"}}}});

  struct Case {
    std::string name;
    ProviderReply reply;
    std::string state;
    bool terminal;
    bool chargeable;
    std::string task_id;
  };
  // A task id outweighs the status: a 502 with "task-502" is accepted, while a 502 with only a
  // gateway page is unknown and chargeable. Terminal marks a final refusal, so an error object
  // with a 500 is terminal, but the bare 500 added below is not.
  std::vector<Case> cases = {
      {"image", ProviderReply::image(), "accepted", false, false, ""},
      {"task id in the body", ProviderReply::task("task-1"), "accepted", false, false, "task-1"},
      {"task id inside data", nested_task, "accepted", false, false, "nested-7"},
      {"task id only in X-Task-Id", ProviderReply::task_in_header("task-h"), "accepted", false, false, "task-h"},
      {"task id only in Task-Id", ProviderReply::task_in_header("task-t", "Task-Id"), "accepted", false, false,
       "task-t"},
      {"task id with a 502", ProviderReply::task("task-502", 502), "accepted", false, false, "task-502"},
      {"task id with a 500", ProviderReply::task("task-500", 500), "accepted", false, false, "task-500"},
      {"not JSON with 200", ProviderReply::html_page(200), "accepted", false, false, ""},
      {"error text with 200", error_text, "accepted", true, false, ""},
      {"error object with 500", ProviderReply::error(500, "upstream failed"), "accepted", true, false, ""},
      {"redirect", redirect, "accepted", true, false, ""},
      {"gateway page 502", ProviderReply::html_page(502), "unknown", false, true, ""},
  };
  // These gateway statuses leave open whether the provider behind the gateway got the request, so
  // they are the only bare ones treated as unknown.
  for (int status : {502, 504})
    cases.push_back(
        {"status " + std::to_string(status), ProviderReply::status_only(status), "unknown", false, true, ""});
  // These refuse the request itself and are final even without an error in the body.
  for (int status : {400, 401, 403, 409, 422, 429})
    cases.push_back(
        {"status " + std::to_string(status), ProviderReply::status_only(status), "accepted", true, false, ""});
  // Here the provider answered, so the state is settled, but the bare status is neither a final
  // refusal nor a chargeable retry.
  for (int status : {404, 405, 415, 500, 501, 503})
    cases.push_back(
        {"status " + std::to_string(status), ProviderReply::status_only(status), "accepted", false, false, ""});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake.post_count();
    fake.script(testing::PROVIDER_EDITS_PATH, {c.reply});
    const SubmissionOutcome out = submit(*client, edit_request(fake.edit_url()));
    // An error status comes back as an ordinary reply; only transport failures throw.
    EXPECT_FALSE(out.failure) << failure_text(out.failure);
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.terminal, c.terminal);
    EXPECT_EQ(out.chargeable, c.chargeable);
    EXPECT_EQ(out.task_id, c.task_id);
    EXPECT_EQ(fake.post_count(), before + 1) << "exactly one submission";
  }
  EXPECT_TRUE(fake.received("/v1/elsewhere").empty()) << "a POST never follows a redirect";
}

TEST(SubmissionClassification, ASynchronousMidjourneyReplyIsAcceptedWhateverItsStatus) {
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  ProviderFake fake;
  auto client = client_for(fake.edit_url());
  for (int status : {200, 400, 502}) {
    SCOPED_TRACE(status);
    fake.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::status_only(status)});
    client->reset_submission();
    ImageRequestContext& context = client->request_context();
    // Set after the reset on every round. With this flag the 400 isn't terminal and the 502 isn't
    // unknown, unlike the same bare statuses in the table of the previous test.
    context.mj_sync = true;
    const std::string previous = client->submission_state();
    context.begin_send();
    const net::Response reply = client->stable_session().send(generation_request(fake.generation_url()));
    context.record_reply(classify_reply(reply.status, ojson::parse(reply.body), "", context.mj_sync));
    EXPECT_EQ(client->submission_state(), "accepted");
    EXPECT_FALSE(context.terminal_response);
    EXPECT_FALSE(context.chargeable_retry);
    // The round before ended as "accepted", so this shows that reset_submission really put the
    // state back before the new send.
    EXPECT_EQ(previous, "not_sent");
  }
}

// The error statuses 400 and 500 are named in the text. For 302 and 200 the number would not
// explain a refusal, so the general sentence is used.
TEST(SubmissionClassification, FinalRefusalMessages) {
  EXPECT_EQ(final_refusal_message(400), "图片提交被拒绝 HTTP-400");
  EXPECT_EQ(final_refusal_message(500), "图片提交被拒绝 HTTP-500");
  EXPECT_EQ(final_refusal_message(302), "图片服务拒绝生成");
  EXPECT_EQ(final_refusal_message(200), "图片服务拒绝生成");
}

}  // namespace
}  // namespace kestrune
