#pragma once
// The program's one loopback stand-in for the providers' batch interfaces,
// both kinds on one port:
//
//   POST /v1beta/models/{model}:batchGenerateContent  Gemini: the whole batch
//        inline; answers {"name": "batches/…", "metadata": {…}} by default
//   POST /v1/files     OpenAI-style upload (multipart; every field recorded
//        with its file name, type and bytes); answers a file object
//   POST /v1/batches   OpenAI-style creation; answers a batch object
//   GET  /v1beta/batches/{name}   Gemini: the batch as the status query sees it
//   GET  /v1/batches/{id}         OpenAI-style: the batch object
//   GET  /v1/files/{id}/content   OpenAI-style: a result or error file
//   GET  any path given to serve_result(): an image, as an image host serves it
//   GET  /v1/batches       OpenAI-style listing, newest first, paged by
//        `limit` (20 unless given, at most 100) and `after` (the last id of
//        the page before): {"object": "list", "data", "first_id", "last_id",
//        "has_more"}
//   GET  /v1beta/batches   Gemini listing, newest first, paged by `pageSize`
//        (10 unless given, at most 100) and `pageToken`: {"operations",
//        "nextPageToken" while more follow}; a token it never gave is 400
//
// A listing holds the batches that its interface's creating POSTs made: each
// whose body was read whole and that was not answered with an error status,
// a reply lost or reset on the way included, as a provider that read the
// request holds the batch. The n-th made is "batch_fake_<n>" or
// "batches/fake-gemini-<n>" (the default creation replies name the first),
// with the display name and input file the POST sent. Batches of other runs,
// newer than every made one, come first when a test adds them.
//
// The GETs answer only what a test told them (404 for anything else), with
// every fault of ProviderFake: a body cut short of its Content-Length, a
// reset inside the body, a declared charset, a slow reply.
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
#include <memory>
#include <string>
#include <vector>

#include "fakes/provider_fake.h"

namespace kestrune::testing {

inline constexpr const char* BATCH_FILES_PATH = "/v1/files";
inline constexpr const char* BATCH_BATCHES_PATH = "/v1/batches";
inline constexpr const char* GEMINI_BATCHES_PATH = "/v1beta/batches";

enum class BatchListing { openai, gemini };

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

  // The status query of the Gemini batch `name` ("batches/…") and of the
  // OpenAI-style batch `id`, and the content of the file `id`: the replies
  // in order, the last one standing.
  void serve_gemini_batch(const std::string& name, std::vector<ProviderReply> replies);
  void serve_openai_batch(const std::string& id, std::vector<ProviderReply> replies);
  void serve_file_content(const std::string& id, std::vector<ProviderReply> replies);
  // Serves `reply` (the tiny PNG unless given) at `path` and returns its address.
  std::string serve_image(const std::string& path, ProviderReply reply = ProviderReply::image_file());
  static std::string gemini_batch_path(const std::string& name) { return "/v1beta/" + name; }
  static std::string openai_batch_path(const std::string& id) { return std::string(BATCH_BATCHES_PATH) + "/" + id; }
  static std::string file_content_path(const std::string& id) {
    return std::string(BATCH_FILES_PATH) + "/" + id + "/content";
  }
  // GETs of `path` that reached the fake.
  std::size_t gets(const std::string& path) const { return fake_.get_count(path); }

  // Replies to the next listing GETs, in order, before the listing itself
  // answers: a 401, a 500 page, a body that is not JSON, a reset.
  void script_listing(BatchListing which, std::vector<ProviderReply> replies);
  // `count` batches of other runs, listed before every batch made here.
  void add_other_batches(BatchListing which, std::size_t count);
  // Listing GETs that reached the fake, and each one's query.
  std::vector<ProviderRequest> listings(BatchListing which) const;

  // A finished Gemini batch: {"name", "done": true, "metadata": {"state",
  // "batchStats"}, "response": {"inlinedResponses": responses}}.
  static nlohmann::ordered_json gemini_done(const std::string& name, const nlohmann::ordered_json& responses,
                                            const std::string& state = "JOB_STATE_SUCCEEDED");
  // One inlined response whose content carries `base64` as inline data
  // (`inlineData`, or `inline_data` when asked), with `metadata` when it is
  // not null.
  static nlohmann::ordered_json gemini_image_response(const std::string& base64,
                                                      const nlohmann::ordered_json& metadata = nullptr,
                                                      bool snake_case = false);
  // An OpenAI-style batch object in `status`, with the extra members given.
  static ProviderReply openai_status(const std::string& id, const std::string& status,
                                     const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
  // One line of a result file: {"id", "custom_id", "response": {"status_code",
  // "body": {"data": [{"b64_json": base64}]}}} (no line end).
  static std::string result_line(const std::string& custom_id, const std::string& base64, int status_code = 200);
  // A result or error file served as JSON lines.
  static ProviderReply jsonl(std::string body, const std::string& content_type = "application/jsonl");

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

  // What the listings answer from, beside the creations.
  struct Listings;

 private:

  ProviderFake fake_;
  // Shared with the fake's handler threads, which may outlive this object's
  // other members.
  std::shared_ptr<Listings> listings_;
};

}  // namespace kestrune::testing
