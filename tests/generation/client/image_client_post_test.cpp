// The single-submission POST through the client itself, against a loopback
// provider: each way a submission ends sends exactly one POST, leaves the
// submission state the run settles the task by, and a further send of the same
// generation is refused before anything leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <chrono>

#include "core/json_text.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "generation/client/image_client_post.h"
#include "net/errors.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"
#include "records/task_history.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ProviderFake;
using testing::ProviderFault;
using testing::ProviderReply;

// Small limits, so that the case where the provider hangs ends soon in a time-out.
constexpr net::Timeouts kQuick{2, 1};

net::Request json_post(const std::string& url, net::Timeouts timeout = kQuick) {
  net::Request r;
  r.url = url;
  r.timeout = timeout;
  r.json(ojson{{"model", "gpt-image-2"}, {"prompt", "白色背景上的陶瓷杯"}, {"size", "1024x1024"}});
  return r;
}

// A form with one text field and one file part. The picture is 1000 times the letter j under a
// JPEG name and type: these tests look at the sending, not at the image.
net::Request form_post(const std::string& url) {
  net::Request r;
  r.url = url;
  r.timeout = {30, 180};
  r.form = {{"model", "gpt-image-2", std::nullopt, "", ""},
            {"image[]", std::string(1000, 'j'), std::nullopt, "ref_1.jpg", "image/jpeg"}};
  return r;
}

// The client lets one submission through per generation, so a test that sends several times on one
// setup must call reset_submission between them.
struct PostSetup {
  testing::PrivateUserFolders folders;
  testing::RoutesGuard routes;
  ProviderFake fake;
  testing::LogLines log;
  std::unique_ptr<MultiProviderImageClient> client;
  testing::ManualClock clock;

  PostSetup() {
    routes.use(ojson{{"r1", testing::fake_route(fake)}}, "r1");
    ImageClientSettings s = testing::relay_settings();
    s.base_url = fake.edit_url();
    s.log_callback = log.callback();
    client = std::make_unique<MultiProviderImageClient>(s);
    client->set_timing(clock.timing());
  }
};

// After post, exactly one of the two is set: failure if the call threw, response if it returned.
struct Sent {
  std::exception_ptr failure;
  std::optional<ProviderResponse> response;
};

// Turns a throw into a value, so a test can check the client's state after either ending. The
// exception pointer keeps the original type, which submission_not_sent and error_code are given to
// judge.
Sent post(MultiProviderImageClient& client, net::Request request) {
  Sent out;
  try {
    out.response = client.post_stable(std::move(request));
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

// One client runs through all the endings. Each case sends once, checks the recorded state, then
// sends again and expects a refusal that leaves both the state and the POST count alone.
TEST(PostStable, EveryWayASubmissionEndsSendsExactlyOnePost) {
  PostSetup t;
  struct Case {
    std::string name;
    ProviderReply reply;
    std::string state;
    bool chargeable;
    bool throws;
    std::string task_id;
  };
  // A lost reply leaves the state "unknown", and so do a bare 502 and 504. A task id in the body
  // turns the same 502 into "accepted". A bare 500 is returned to the caller, while a 500 with an
  // error text is thrown. A reset inside the body is also "unknown", but chargeable_retry stays
  // false, unlike a reset before any reply.
  const std::vector<Case> cases = {
      {"reset after the request was read", ProviderReply::failing(ProviderFault::reset_after_request), "unknown",
       true, true, ""},
      {"read time-out", ProviderReply::failing(ProviderFault::hang), "unknown", true, true, ""},
      {"closed without a reply", ProviderReply::failing(ProviderFault::close_after_request), "unknown", true, true,
       ""},
      {"reset inside the reply body", ProviderReply::failing(ProviderFault::reset_inside_body), "unknown", false,
       true, ""},
      {"502 without task id", ProviderReply::status_only(502), "unknown", true, false, ""},
      {"504 gateway page", ProviderReply::html_page(504), "unknown", true, false, ""},
      {"500 without task id", ProviderReply::status_only(500), "accepted", false, false, ""},
      {"500 with error", ProviderReply::error(500, "upstream failed"), "accepted", false, true, ""},
      {"502 with task id", ProviderReply::task("task-502", 502), "accepted", false, false, "task-502"},
      {"500 with task id", ProviderReply::task("task-500", 500), "accepted", false, false, "task-500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the second case would be refused because of the first one's send.
    t.client->reset_submission();
    // The provider's count runs on over all cases, so the check below compares with the count at
    // the start of this case.
    const std::size_t before = t.fake.post_count();
    t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {c.reply});
    const Sent first = post(*t.client, json_post(t.fake.generation_url()));
    EXPECT_EQ(static_cast<bool>(first.failure), c.throws) << failure_text(first.failure);
    if (first.failure) {
      // These requests reached the provider. Classing such a failure as not sent would free the
      // task for a new submission while the first may still produce a picture.
      EXPECT_FALSE(submission_not_sent(first.failure)) << failure_text(first.failure);
    }
    const ImageRequestContext& context = t.client->request_context();
    EXPECT_EQ(t.client->submission_state(), c.state);
    EXPECT_EQ(context.chargeable_retry, c.chargeable);
    EXPECT_EQ(context.task_id, c.task_id);
    EXPECT_TRUE(context.attempted);

    // The same generation never sends again, whatever happened to the first.
    const Sent second = post(*t.client, json_post(t.fake.generation_url()));
    ASSERT_TRUE(second.failure);
    EXPECT_EQ(failure_text(second.failure), "本次生成已停止提交");
    EXPECT_EQ(t.fake.post_count(), before + 1) << "exactly one POST";
    EXPECT_EQ(t.client->submission_state(), c.state) << "a refused send changes nothing";
  }
}

// The state "not_sent" and the attempted flag answer different questions: the first says that the
// provider got nothing, the second that this generation has used its one send.
TEST(PostStable, OnlyADefiniteNotSentFailureLeavesTheTaskFreeForANewSubmission) {
  PostSetup t;
  const std::string refused = testing::refused_provider_url(testing::PROVIDER_GENERATIONS_PATH);
  const Sent first = post(*t.client, json_post(refused));
  ASSERT_TRUE(first.failure);
  EXPECT_TRUE(submission_not_sent(first.failure));
  EXPECT_EQ(t.client->submission_state(), "not_sent");
  EXPECT_TRUE(t.client->request_context().attempted) << "still one send per generation";
  // This address works, so the refusal comes from the client itself, and the count of zero below
  // confirms that nothing left.
  EXPECT_EQ(failure_text(post(*t.client, json_post(t.fake.generation_url())).failure), "本次生成已停止提交");
  EXPECT_EQ(t.fake.post_count(), 0u);

  // A new generation call starts a new submission.
  t.client->reset_submission();
  const Sent again = post(*t.client, json_post(t.fake.generation_url()));
  EXPECT_FALSE(again.failure) << failure_text(again.failure);
  EXPECT_EQ(t.fake.post_count(), 1u);
  EXPECT_EQ(t.client->submission_state(), "accepted");
}

// The journal is what a later fetch of the result would start from. It must be gone when the
// request provably never left, and kept when the provider may have it.
TEST(PostStable, OnlyARequestThatMayHaveReachedTheProviderKeepsItsJournal) {
  struct Case {
    std::string name;
    // A function rather than a text, because each case makes its own provider in the loop and its
    // port is not known when the table is built.
    std::function<std::string(const ProviderFake&)> url;
    std::optional<ProviderReply> reply;  // scripted on the generation path
    std::string journal_state;           // "" for no journal
    std::string code;                    // of a failure that proves nothing was sent
  };
  // In the last case the two records differ on purpose: a 502 came back, so the journal says
  // "accepted", while the client's submission state is "unknown". After the reset, both say
  // "unknown".
  const std::vector<Case> cases = {
      {"key refused for a plain http address",
       [](const ProviderFake&) { return std::string("http://provider.example.test/v1/images/generations"); },
       std::nullopt, "", "E-KEY-ADDRESS"},
      {"refused port",
       [](const ProviderFake&) { return testing::refused_provider_url(testing::PROVIDER_GENERATIONS_PATH); },
       std::nullopt, "", "E-CONNECTION"},
      {"reset after the request was read", [](const ProviderFake& fake) { return fake.generation_url(); },
       ProviderReply::failing(ProviderFault::reset_after_request), "unknown", ""},
      {"502 without task id", [](const ProviderFake& fake) { return fake.generation_url(); },
       ProviderReply::status_only(502), "accepted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostSetup t;
    if (c.reply) t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {*c.reply});
    testing::CheckpointLog hook;
    t.client->reset_submission();
    t.client->request_context().checkpoint = hook.hook();
    // The path is taken before the send, so that the file left afterwards can be compared with the
    // one this ticket named.
    const std::filesystem::path journal =
        t.client->set_result_destination("out.png", "out_png.png", "png", "1024x1024").path();

    net::Request request = json_post(c.url(t.fake));
    // Only the refused address gets a key: the others are not of the route.
    if (c.code == "E-KEY-ADDRESS") request.headers.emplace_back("Authorization", "Bearer sk-test-key");
    const Sent sent = post(*t.client, std::move(request));
    if (c.journal_state.empty()) {
      ASSERT_TRUE(sent.failure);
      EXPECT_TRUE(submission_not_sent(sent.failure)) << failure_text(sent.failure);
      EXPECT_EQ(error_code(sent.failure), c.code) << failure_text(sent.failure);
      // Setting a destination beforehand must not leave a journal behind once the failure proves
      // that nothing was sent.
      EXPECT_TRUE(list_journals().empty()) << "no result can exist to fetch";
      EXPECT_EQ(t.client->submission_state(), "not_sent");
    } else {
      // Kept as before: the journal names the request whatever its reply.
      EXPECT_EQ(list_journals(), std::vector<std::filesystem::path>{journal});
      EXPECT_EQ(parse_json(testing::read_file(journal)).value_or(ojson()).value("state", ""), c.journal_state);
      // Both kept cases end here with the same submission state, whatever the journal says.
      EXPECT_EQ(t.client->submission_state(), "unknown");
    }
    // The run's own records keep the attempt either way.
    EXPECT_TRUE(t.client->request_context().attempted);
    // Stops the test before front() is used on an empty list.
    ASSERT_FALSE(hook.calls.empty());
    // The hook hears "attempted" first even when the connection is then refused, so it is called
    // before the outcome is known.
    EXPECT_EQ(hook.calls.front().first, "attempted");
  }
}

// A refusal is thrown only after the reply has gone to the checkpoint hook, so the run's records
// hold the answer even though the caller gets an exception.
TEST(PostStable, FinalRefusalsThrowAfterTheReplyIsRecorded) {
  PostSetup t;
  struct Case {
    std::string name;
    ProviderReply reply;
    std::string message;
    std::string diagnostic;
  };
  // The redirect points back at the same provider, so a client that followed it would show up
  // under /v1/elsewhere.
  ProviderReply redirect = ProviderReply::status_only(302);
  redirect.headers.emplace_back("Location", t.fake.url("/v1/elsewhere"));
  // The 400 and 429 put the HTTP status in the message and set a diagnostic code. An error text
  // under status 200 and a redirect share one general message and leave the code empty.
  const std::vector<Case> cases = {
      {"400 content policy", ProviderReply::error(400, "Your request was rejected by the safety system"),
       "图片提交被拒绝 HTTP-400", "E-CONTENT"},
      {"429 quota", ProviderReply::error(429, "insufficient_quota"), "图片提交被拒绝 HTTP-429", "E-SERVICE-QUOTA"},
      {"200 with error text", ProviderReply::json({{"error", "prompt rejected"}}), "图片服务拒绝生成", ""},
      {"302 redirect", redirect, "图片服务拒绝生成", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hook for each case, so the phases compared below are those of this send alone.
    testing::CheckpointLog hook;
    t.client->reset_submission();
    t.client->request_context().checkpoint = hook.hook();
    t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {c.reply});
    const Sent sent = post(*t.client, json_post(t.fake.generation_url()));
    ASSERT_TRUE(sent.failure);
    EXPECT_EQ(failure_text(sent.failure), c.message);
    // "accepted" means that the provider answered, not that it agreed to make the picture;
    // terminal_response marks the refusal.
    EXPECT_EQ(t.client->submission_state(), "accepted");
    EXPECT_TRUE(t.client->request_context().terminal_response);
    EXPECT_EQ(t.client->request_context().diagnostic_error, c.diagnostic);
    EXPECT_EQ(hook.phases(), (std::vector<std::string>{"attempted", "response"}));
  }
  EXPECT_TRUE(t.fake.received("/v1/elsewhere").empty()) << "a POST never follows a redirect";
  EXPECT_TRUE(testing::has_line(t.log.lines(), "服务器返回地址跳转；当前规则未自动跟随。"));
}

// The task id arrives in a header whose name has mixed case. The client must find it and write it
// into the parsed body, so that code reading only the JSON sees the id too.
TEST(PostStable, ATaskIdFromTheHeadersIsMergedIntoTheReplyAndRecordedAgain) {
  PostSetup t;
  testing::CheckpointLog hook;
  t.client->request_context().checkpoint = hook.hook();
  t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::task_in_header("hdr-9", "x-TASK-id")});
  const Sent sent = post(*t.client, json_post(t.fake.generation_url()));
  ASSERT_FALSE(sent.failure) << failure_text(sent.failure);
  ASSERT_TRUE(sent.response->parsed);
  EXPECT_EQ(sent.response->json().value("task_id", ""), "hdr-9");
  EXPECT_EQ(t.client->request_context().task_id, "hdr-9");
  EXPECT_EQ(t.client->submission_state(), "accepted");
  // The first "response" records the reply as it came, the second the reply with the id merged in.
  // The last call must therefore carry hdr-9 in its payload.
  EXPECT_EQ(hook.phases(), (std::vector<std::string>{"attempted", "response", "response"}));
  EXPECT_EQ(hook.calls.back().second.at("payload").value("task_id", ""), "hdr-9");
}

TEST(PostStable, ARepliedPageThatIsNotJsonIsAnAnswerAndTheLogShowsNoAddress) {
  PostSetup t;
  // The data here is an object without a picture, and the send still succeeds: post_stable does
  // not judge whether the reply holds a usable image.
  t.fake.script(testing::PROVIDER_EDITS_PATH, {ProviderReply::json({{"created", 1}, {"data", {{"x", 1}}}})});
  ASSERT_FALSE(post(*t.client, form_post(t.fake.edit_url())).failure);

  // A page that is not JSON: the caller gets the reply, whose JSON reading
  // still fails for it; the submission was answered and is not refused.
  t.client->reset_submission();
  t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::html_page(200)});
  const Sent html = post(*t.client, json_post(t.fake.generation_url(), {30, 180}));
  ASSERT_FALSE(html.failure);
  // parsed tells the caller beforehand that json() will throw.
  EXPECT_FALSE(html.response->parsed);
  EXPECT_THROW(html.response->json(), net::InvalidJsonReply);
  EXPECT_EQ(t.client->submission_state(), "accepted");
  EXPECT_FALSE(t.client->request_context().terminal_response);

  // The run log gets the public wording of every line: never the provider's
  // address or port.
  const std::string port = std::to_string(t.fake.port());
  // The log covers both sends above, the form and the page that is not JSON.
  for (const auto& line : t.log.lines()) {
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_EQ(line.find(port), std::string::npos) << line;
  }
}

TEST(PostStable, AJournalThatCannotBeWrittenStopsTheSubmissionBeforeItLeaves) {
  PostSetup t;
  testing::TempDir dir;
  // A plain file stands where the journal's folder should be, so writing a journal under it must
  // fail.
  testing::write_file(dir / "not-a-folder", "x");
  // The ticket is put straight into the context because this test has to choose the folder itself.
  t.client->request_context().result_ticket.emplace("out.png", "out_png.png", "png", "1024x1024", "正常",
                                                    dir / "not-a-folder");
  const Sent sent = post(*t.client, json_post(t.fake.generation_url()));
  ASSERT_TRUE(sent.failure);
  EXPECT_EQ(t.fake.post_count(), 0u);
  EXPECT_EQ(t.client->submission_state(), "not_sent");
  // After a refused connection this flag is true. Here it is still false, as the journal fails
  // before the attempt is marked.
  EXPECT_FALSE(t.client->request_context().attempted);
}

// The 400 with an error body would be thrown as a final refusal for an ordinary submission, as in
// the test of final refusals. With mj_sync set, the reply is returned and terminal_response stays
// false.
TEST(PostStable, ASynchronousMidjourneyReplyKeepsItsIdsAndIsNeverRefused) {
  PostSetup t;
  testing::CheckpointLog hook;
  ImageRequestContext& context = t.client->request_context();
  context.checkpoint = hook.hook();
  context.mj_sync = true;
  // The id is a number in the JSON, and the context must hold it as the text "4711".
  ProviderReply reply = ProviderReply::json({{"error", {{"message", "bad"}}}, {"mj", {{"task_id", 4711}}}}, 400);
  reply.headers.emplace_back("X-Aicost-Task-Id", "  track-1 ");
  t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {reply});
  const Sent sent = post(*t.client, json_post(t.fake.generation_url()));
  EXPECT_FALSE(sent.failure) << failure_text(sent.failure);
  EXPECT_EQ(t.client->submission_state(), "accepted");
  EXPECT_FALSE(context.terminal_response);
  // The tracking id comes from the header without its surrounding spaces, and the Midjourney id
  // from the body. Only the latter becomes task_id as well.
  EXPECT_EQ(context.rozuza_task_id, "track-1");
  EXPECT_EQ(context.mj_task_id, "4711");
  EXPECT_EQ(context.task_id, "4711");
  // The extra "headers" phase goes with the tracking header: the id is recorded before the body's
  // "response". Sends without that header show no such phase.
  EXPECT_EQ(hook.phases(), (std::vector<std::string>{"attempted", "headers", "response"}));
}

// Calls capture_response_metadata directly, with no request sent, and checks the ids both in the
// context and in the stored history row.
TEST(PostStable, TheTrackingIdAndTheMidjourneyTaskIdAreKeptApart) {
  struct Case {
    std::string name;
    std::string header;               // value of x-aicost-task-id, "" for none
    std::optional<std::string> body;  // JSON text, nullopt for the header hook
    std::string rozuza, mj;           // expected; mj also the task id and service_task_id
  };
  // An empty text or a 0 in mj_task_id counts as absent, so mj.task_id is used. Blanks or 1.5
  // count as present yet give no id, and the nested m-1 is not tried. A body that is not an object
  // gives no Midjourney id, and neither does a plain task_id.
  const std::vector<Case> cases = {
      {"header only, hook", "abc", std::nullopt, "abc", ""},
      {"blank header", "   ", R"({"mj_task_id": "m"})", "", "m"},
      {"trimmed text id", "t", R"({"mj_task_id": " 123 "})", "t", "123"},
      {"integer id", "", R"({"mj_task_id": 456})", "", "456"},
      {"nested id", "", R"({"mj": {"task_id": "m-1"}})", "", "m-1"},
      {"empty top id gives way", "", R"({"mj_task_id": "", "mj": {"task_id": "m-1"}})", "", "m-1"},
      {"zero top id gives way", "", R"({"mj_task_id": 0, "mj": {"task_id": "m-1"}})", "", "m-1"},
      {"blank top id hides the nested one", "", R"({"mj_task_id": "  ", "mj": {"task_id": "m-1"}})", "", ""},
      {"a fraction hides the nested one", "", R"({"mj_task_id": 1.5, "mj": {"task_id": "m-1"}})", "", ""},
      {"a list body", "t", R"([{"mj_task_id": "m"}])", "t", ""},
      {"a text body", "t", R"("m")", "t", ""},
      {"no Midjourney id beside a tracking id", "t", R"({"task_id": "x"})", "t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostSetup t;
    // The history row must exist before the capture, which writes service_task_id to it; the id is
    // kept to find the row again below.
    const std::string history_id = task_history::begin();
    t.client->reset_submission();
    net::ResponseHead head;
    head.status = 200;
    if (!c.header.empty()) head.headers.emplace_back("X-AICOST-Task-ID", c.header);
    // The parsed body lives in this optional for the rest of the case, so the pointer passed below
    // stays valid. A null pointer stands for the call made when only the headers are known.
    const std::optional<ojson> body = c.body ? std::optional<ojson>(ojson::parse(*c.body)) : std::nullopt;
    capture_response_metadata(*t.client, head, body ? &*body : nullptr);
    const ImageRequestContext& context = t.client->request_context();
    EXPECT_EQ(context.rozuza_task_id, c.rozuza);
    EXPECT_EQ(context.mj_task_id, c.mj);
    EXPECT_EQ(context.task_id, c.mj) << "the tracking id is never the task id";
    // The row is read straight from the database, so history writes still waiting must be finished
    // first.
    task_history::flush(std::chrono::seconds(5));
    auto db = task_history::db();
    auto select = db->prepare("SELECT payload FROM tasks WHERE id=?");
    select.bind(1, history_id);
    // A missing row reads as an empty object, so the check below compares a plain text instead of
    // throwing.
    const ojson row = select.step() ? ojson::parse(select.text(0)) : ojson::object();
    EXPECT_EQ(row.value("service_task_id", std::string()), c.mj);
    // The current history task is kept outside the setup, so it is put back before the next case
    // begins its own.
    task_history::restore_current("");
  }
}

// Each candidate is the dotted path to an id, "=", and its value, in the order given by the
// expected list.
TEST(PostStable, CandidateIdsListIdsDownToThreeLevels) {
  struct Case {
    std::string name;
    ojson body;
    std::vector<std::string> ids;
  };
  // deep3 sits inside three nested objects, data, result and task, and is listed; deep4 is one
  // object further down and is left out. The integer 7 is written as text, while objects, arrays
  // and the fraction 1.5 are not taken as ids. A value of 200 characters is cut to 180, not
  // counting the "id=" before it.
  const std::vector<Case> cases = {
      {"top level", ojson{{"id", "a"}, {"request_id", 7}, {"taskId", "t"}}, {"id=a", "request_id=7", "taskId=t"}},
      {"nested",
       ojson{{"data", {{"result", {{"task", {{"id", "deep3"}, {"data", {{"id", "deep4"}}}}}}}}}},
       {"data.result.task.id=deep3"}},
      {"not ids", ojson{{"id", {{"x", 1}}}, {"task_id", ojson::array({1})}, {"request_id", 1.5}}, {}},
      {"never inside arrays", ojson{{"data", ojson::array({{{"id", "x"}}})}}, {}},
      {"long value cut", ojson{{"id", std::string(200, 'v')}}, {"id=" + std::string(180, 'v')}},
      {"not an object", ojson::array({1, 2}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidate_ids(c.body), c.ids);
  }
}

}  // namespace
}  // namespace kestrune
