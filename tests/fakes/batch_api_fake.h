#pragma once
// The program's one loopback stand-in for the providers' batch interfaces,
// both kinds on one port:
//
//   POST /v1beta/models/{model}:batchGenerateContent  Gemini: the whole batch
//        inline; answers {"name": "batches/…", "metadata": {…}} by default
//   POST /v1/files     OpenAI-style upload (multipart; every field recorded
//        with its file name, type and bytes); answers a file object
//   POST /v1/batches   OpenAI-style creation; answers a batch object
//
// Each path replies from its script first, then its standing reply, so a
// test scripts exactly what a real interface does on a bad day: a 400 with a
// JSON error, a 503 gateway page, a 200 that is not JSON, an upload whose
// `id` is empty or null, a reset after the whole request was read, a reply
// that never comes, a slow one (ProviderReply::delay). creations() counts the
// creating POSTs that reached it, answered or not: what the user pays for.
//
// Built on ProviderFake, whose replies and faults it shares.
#include <cstddef>
#include <string>
#include <vector>

#include "fakes/provider_fake.h"

namespace kestrune::testing {

inline constexpr const char* BATCH_FILES_PATH = "/v1/files";
inline constexpr const char* BATCH_BATCHES_PATH = "/v1/batches";

class BatchApiFake {
 public:
  BatchApiFake();

  // The `base_url` a user's settings would name for each interface.
  std::string gemini_base_url() const { return fake_.url("/v1beta"); }
  std::string openai_base_url() const { return fake_.url("/v1"); }
  // "/v1beta/models/<model>:batchGenerateContent".
  static std::string gemini_path(const std::string& model);

  // Accepts Gemini batches for `model` (other models are answered 404, as an
  // unknown model is).
  void serve_gemini_model(const std::string& model);
  // Replies to the next requests of the path, in order, before its standing
  // reply (script_gemini serves the model too).
  void script_gemini(const std::string& model, std::vector<ProviderReply> replies);
  void script_upload(std::vector<ProviderReply> replies);
  void script_creation(std::vector<ProviderReply> replies);

  // The default replies.
  static ProviderReply gemini_batch(const std::string& name = "batches/fake-gemini-1");
  static ProviderReply uploaded_file(const nlohmann::ordered_json& id = "file-fake-1");
  static ProviderReply openai_batch(const std::string& id = "batch_fake_1");
  // A 200 whose body is not JSON.
  static ProviderReply not_json();

  // Creating POSTs (Gemini batches and OpenAI-style batches) that reached the
  // fake, those whose connection was broken on purpose included.
  std::size_t creations() const;
  std::size_t uploads() const { return fake_.post_count(BATCH_FILES_PATH); }

  std::vector<ProviderRequest> received(std::string_view path = {}) const { return fake_.received(path); }
  ProviderFake& provider() { return fake_; }

 private:
  ProviderFake fake_;
};

}  // namespace kestrune::testing
