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

namespace {

void serve_in_order(ProviderFake& fake, const std::string& path, std::vector<ProviderReply> replies) {
  if (replies.empty()) return;
  fake.set_standing(path, replies.back());
  replies.pop_back();
  fake.script(path, std::move(replies));
}

}  // namespace

void BatchApiFake::serve_gemini_batch(const std::string& name, std::vector<ProviderReply> replies) {
  serve_in_order(fake_, gemini_batch_path(name), std::move(replies));
}

void BatchApiFake::serve_openai_batch(const std::string& id, std::vector<ProviderReply> replies) {
  serve_in_order(fake_, openai_batch_path(id), std::move(replies));
}

void BatchApiFake::serve_file_content(const std::string& id, std::vector<ProviderReply> replies) {
  serve_in_order(fake_, file_content_path(id), std::move(replies));
}

std::string BatchApiFake::serve_image(const std::string& path, ProviderReply reply) {
  return fake_.serve_result(path, std::move(reply));
}

nlohmann::ordered_json BatchApiFake::gemini_done(const std::string& name, const nlohmann::ordered_json& responses,
                                                 const std::string& state) {
  return {{"name", name},
          {"metadata",
           {{"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.GenerateContentBatch"},
            {"name", name},
            {"state", state},
            {"batchStats", {{"requestCount", std::to_string(responses.size())}}}}},
          {"done", true},
          {"response",
           {{"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.GenerateContentBatchOutput"},
            {"inlinedResponses", {{"inlinedResponses", responses}}}}}};
}

nlohmann::ordered_json BatchApiFake::gemini_image_response(const std::string& base64,
                                                           const nlohmann::ordered_json& metadata, bool snake_case) {
  nlohmann::ordered_json image = snake_case
                                     ? nlohmann::ordered_json{{"inline_data", {{"mime_type", "image/png"}, {"data", base64}}}}
                                     : nlohmann::ordered_json{{"inlineData", {{"mimeType", "image/png"}, {"data", base64}}}};
  nlohmann::ordered_json response = {
      {"response",
       {{"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", "这是图片"}}, image}}}},
                         {"finishReason", "STOP"}}}},
        {"modelVersion", "gemini-2.5-flash-image"}}}};
  if (!metadata.is_null()) response["metadata"] = metadata;
  return response;
}

ProviderReply BatchApiFake::openai_status(const std::string& id, const std::string& status,
                                          const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json batch = {{"id", id},
                                  {"object", "batch"},
                                  {"endpoint", "/v1/images/edits"},
                                  {"status", status},
                                  {"request_counts", {{"total", 2}, {"completed", 2}, {"failed", 0}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) batch[it.key()] = it.value();
  return ProviderReply::json(batch);
}

std::string BatchApiFake::result_line(const std::string& custom_id, const std::string& base64, int status_code) {
  const nlohmann::ordered_json line = {
      {"id", "batch_req_" + custom_id},
      {"custom_id", custom_id},
      {"response",
       {{"status_code", status_code},
        {"request_id", "req_" + custom_id},
        {"body", {{"created", 1773555302}, {"data", {{{"b64_json", base64}}}}}}}},
      {"error", nullptr}};
  return line.dump();
}

ProviderReply BatchApiFake::jsonl(std::string body, const std::string& content_type) {
  ProviderReply reply;
  reply.body = std::move(body);
  reply.content_type = content_type;
  return reply;
}

std::size_t BatchApiFake::creations() const {
  std::size_t count = fake_.post_count(BATCH_BATCHES_PATH);
  for (const auto& request : fake_.received())
    if (request.path.rfind(GEMINI_PREFIX, 0) == 0 && request.method == "POST") ++count;
  return count;
}

}  // namespace kestrune::testing
