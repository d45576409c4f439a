#include "fakes/batch_api_fake.h"

#include <utility>

namespace kestrune::testing {

namespace {
constexpr const char* GEMINI_PREFIX = "/v1beta/models/";
constexpr const char* GEMINI_METHOD = ":batchGenerateContent";
}  // namespace

BatchApiFake::BatchApiFake() {
  fake_.set_standing(BATCH_FILES_PATH, uploaded_file());
  fake_.set_standing(BATCH_BATCHES_PATH, openai_batch());
}

std::string BatchApiFake::gemini_path(const std::string& model) {
  return std::string(GEMINI_PREFIX) + model + GEMINI_METHOD;
}

void BatchApiFake::serve_gemini_model(const std::string& model) {
  fake_.set_standing(gemini_path(model), gemini_batch());
}

void BatchApiFake::script_gemini(const std::string& model, std::vector<ProviderReply> replies) {
  serve_gemini_model(model);
  fake_.script(gemini_path(model), std::move(replies));
}

void BatchApiFake::script_upload(std::vector<ProviderReply> replies) {
  fake_.script(BATCH_FILES_PATH, std::move(replies));
}

void BatchApiFake::script_creation(std::vector<ProviderReply> replies) {
  fake_.script(BATCH_BATCHES_PATH, std::move(replies));
}

ProviderReply BatchApiFake::gemini_batch(const std::string& name) {
  return ProviderReply::json({{"name", name},
                              {"metadata",
                               {{"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.GenerateContentBatch"},
                                {"name", name},
                                {"state", "BATCH_STATE_PENDING"}}}});
}

ProviderReply BatchApiFake::uploaded_file(const nlohmann::ordered_json& id) {
  return ProviderReply::json(
      {{"id", id}, {"object", "file"}, {"bytes", 0}, {"filename", "input.jsonl"}, {"purpose", "batch"}});
}

ProviderReply BatchApiFake::openai_batch(const std::string& id) {
  return ProviderReply::json({{"id", id},
                              {"object", "batch"},
                              {"endpoint", "/v1/images/edits"},
                              {"input_file_id", "file-fake-1"},
                              {"completion_window", "24h"},
                              {"status", "validating"}});
}

ProviderReply BatchApiFake::not_json() {
  ProviderReply reply;
  reply.body = "ok, queued";
  reply.content_type = "text/plain";
  return reply;
}

std::size_t BatchApiFake::creations() const {
  std::size_t count = fake_.post_count(BATCH_BATCHES_PATH);
  for (const auto& request : fake_.received())
    if (request.path.rfind(GEMINI_PREFIX, 0) == 0 && request.method == "POST") ++count;
  return count;
}

}  // namespace kestrune::testing
