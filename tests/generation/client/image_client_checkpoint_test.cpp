// Recovery checkpoints of a submission: the journal and the run's hook learn
// each phase once, in the form each keeps, without a key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/state_file_read.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// The folders and the route are declared before the client, so they are in place when it is built
// and are destroyed after it.
struct CheckpointSetup {
  testing::PrivateUserFolders folders;
  testing::ActiveRouteGuard route;
  std::unique_ptr<MultiProviderImageClient> client;
  testing::CheckpointLog hook;

  // The route must be set first, because the client takes its configuration when it is built. The
  // hook is attached before a test submits anything, so it sees the first phase too.
  CheckpointSetup() {
    route.use(ojson::object());
    client = std::make_unique<MultiProviderImageClient>(testing::relay_settings());
    client->request_context().checkpoint = hook.hook();
  }
  // Needs a result ticket in the context, so a test calls set_result_destination first. A missing
  // or unreadable journal gives a null value instead of a record.
  ojson journal() {
    const auto& ticket = client->request_context().result_ticket;
    return parse_json(read_file_bytes(ticket->path()).value_or("")).value_or(ojson());
  }
};

constexpr const char* kCreate = "https://relay.example.test/v1/images/generations";

// Seven calls give five records: the second "headers" and the repeated "response" for t-1 are
// dropped. The last "response" counts although that phase was seen before, since its reply names
// t-2.
TEST(Checkpoints, EachStateAndRecordIsWrittenOnce) {
  CheckpointSetup t;
  const ojson reply{{"task_id", "t-1"}};
  t.client->checkpoint_submission("attempted", kCreate, ojson::object());
  t.client->checkpoint_submission("headers", kCreate, ojson::object());
  t.client->checkpoint_submission("headers", kCreate, ojson::object());
  t.client->checkpoint_submission("response", kCreate, reply);
  t.client->checkpoint_submission("response", kCreate, reply);
  t.client->checkpoint_submission("result", "https://relay.example.test/v1/tasks", reply);
  t.client->checkpoint_submission("response", kCreate, ojson{{"task_id", "t-2"}});
  EXPECT_EQ(t.hook.phases(), (std::vector<std::string>{"attempted", "headers", "response", "result", "response"}));

  // A new submission starts afresh.
  t.client->reset_submission();
  // "attempted" was recorded before the reset and is recorded again after it, which makes the
  // sixth call of the hook.
  t.client->checkpoint_submission("attempted", kCreate, ojson::object());
  EXPECT_EQ(t.hook.calls.size(), 6u);
}

// The hook's first record carries the route in full. Its second holds two fields, the journal's
// path and whether the result can be retrieved, because the reply itself is then in the journal.
TEST(Checkpoints, TheHookGetsTheRouteBeforeSendingAndAPointerOnceTheJournalHoldsTheReply) {
  CheckpointSetup t;
  t.client->set_result_destination("/tmp/out.png", "/tmp/out_png.png", "png", "1024x1024");
  t.client->checkpoint_submission("attempted", kCreate, ojson::object());
  t.client->checkpoint_submission("response", kCreate, ojson{{"task_id", "t-1"}});
  ASSERT_EQ(t.hook.calls.size(), 2u);

  const ojson& full = t.hook.calls[0].second;
  EXPECT_EQ(full.value("create_url", ""), kCreate);
  EXPECT_EQ(full.value("credential_key", ""), "image") << "no credential key in the context names \"image\"";
  EXPECT_FALSE(full.contains("history_id"));
  EXPECT_FALSE(full.contains("recovery_file"));

  const ojson& pointer = t.hook.calls[1].second;
  EXPECT_EQ(pointer.value("recovery_file", ""), t.client->request_context().result_ticket->path().string());
  // The default is false, so a missing field fails here as well.
  EXPECT_TRUE(pointer.value("retrievable", false));
  // The exact size shows that neither the reply nor the route is repeated beside the pointer.
  EXPECT_EQ(pointer.size(), 2u);

  const ojson journal = t.journal();
  EXPECT_EQ(journal.value("state", ""), "accepted");
  EXPECT_EQ(journal.value("credential_key", ""), "image");
  EXPECT_EQ(journal.at("payload").value("task_id", ""), "t-1");
}

// With mj_sync set, the answer to the request itself is the one way to the image, so the journal
// says "response_only" and not retrievable. The time, the tracking id and the credential key come
// from the context.
TEST(Checkpoints, ASynchronousMidjourneySubmissionIsRecordedForResponseOnlyRetrieval) {
  CheckpointSetup t;
  t.client->set_result_destination("/tmp/out.png", "/tmp/out_png.png", "png", "1024x1024");
  ImageRequestContext& context = t.client->request_context();
  context.mj_sync = true;
  context.mj_requested_at = "2026-05-07T14:03:09+08:00";
  context.rozuza_task_id = "track-1";
  context.credential_key = "route_midjourney";
  t.client->checkpoint_submission("attempted", kCreate, ojson::object());
  const ojson journal = t.journal();
  EXPECT_EQ(journal.value("retrieval_mode", ""), "response_only");
  EXPECT_EQ(journal.value("model", ""), "Midjourney-全系列");
  EXPECT_EQ(journal.value("submitted_at", ""), "2026-05-07T14:03:09+08:00");
  EXPECT_EQ(journal.value("rozuza_task_id", ""), "track-1");
  // The default is true, so the journal has to state false itself; leaving the field out would
  // fail.
  EXPECT_FALSE(journal.value("retrievable", true));
  const ojson& full = t.hook.calls.at(0).second;
  EXPECT_EQ(full.value("retrieval_mode", ""), "response_only");
  EXPECT_EQ(full.value("credential_key", ""), "route_midjourney");
  // mj_task_id was never set in this test, yet its key must be present in the record.
  for (const char* key : {"submitted_at", "rozuza_task_id", "mj_task_id"}) EXPECT_TRUE(full.contains(key)) << key;
}

// Covers three parameter names, key, token and api_key, in both places an address is kept: the raw
// bytes of the journal and the record given to the hook.
TEST(Checkpoints, RecordedAddressesHaveTheirSecretsMasked) {
  CheckpointSetup t;
  t.client->set_result_destination("/tmp/out.png", "/tmp/out_png.png", "png", "1024x1024");
  const std::string create = std::string(kCreate) + "?key=abc123&token=tok456&api_key=k789&size=1";
  t.client->checkpoint_submission("attempted", create, ojson::object());
  const std::string written = read_file_bytes(t.client->request_context().result_ticket->path()).value_or("");
  for (const char* secret : {"abc123", "tok456", "k789"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    EXPECT_EQ(dumps(t.hook.calls.at(0).second).find(secret), std::string::npos) << secret;
  }
  // The harmless parameter must survive, which shows that the values are masked and the query is
  // not simply dropped.
  EXPECT_NE(written.find("size=1"), std::string::npos);
}

TEST(Checkpoints, AJournalThatCannotBeWrittenLeavesTheMarkerAndSkipsTheHook) {
  CheckpointSetup t;
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  // The last argument is a path to a regular file, and nothing can be created below a regular
  // file, so writing the journal fails.
  t.client->request_context().result_ticket.emplace("/tmp/out.png", "/tmp/out_png.png", "png", "1024x1024", "正常",
                                                    dir / "file");
  EXPECT_ANY_THROW(t.client->checkpoint_submission("attempted", kCreate, ojson::object()));
  // The journal is written first: when that throws, the marker stays empty, so the phase does not
  // count as recorded, and the hook hears nothing of it.
  EXPECT_FALSE(t.client->request_context().last_checkpoint);
  EXPECT_TRUE(t.hook.calls.empty());
}

}  // namespace
}  // namespace kestrune
