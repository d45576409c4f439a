/*
 * Answers the providers' batch endpoints for tests by laying canned, scripted and computed replies
 * over one ProviderFake. Creation, upload, status and file paths get fixed replies registered per
 * path, whereas the two listing paths get a responder that works out each page when asked. That
 * responder rebuilds the created batches from the requests ProviderFake recorded, so creations
 * need no bookkeeping of their own. Scripted listing replies and the batches of other runs sit in
 * a mutex-guarded block shared with the responders. The static builders only shape JSON and touch
 * none of this state.
 */
#include "fakes/batch_api_fake.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

namespace kestrune::testing {

namespace {
constexpr const char* GEMINI_PREFIX = "/v1beta/models/";
constexpr const char* GEMINI_METHOD = ":batchGenerateContent";
constexpr const char* GEMINI_BATCH_TYPE = "type.googleapis.com/google.ai.generativelanguage.v1main.GenerateContentBatch";
using json = nlohmann::ordered_json;

// rfind with position 0 is a starts-with test. The part after the prefix is not examined, so a
// POST counts whichever model it names, served or not.
bool is_gemini_creation(const ProviderRequest& request) {
  return request.method == "POST" && request.path.rfind(GEMINI_PREFIX, 0) == 0;
}

// Reads a page size from the query and clamps it to 1..100: "0" gives 1 and "500" gives 100. A
// missing key gives the fallback unclamped.
std::size_t page_size(const std::map<std::string, std::string>& query, const char* key, std::size_t fallback) {
  const auto it = query.find(key);
  if (it == query.end()) return fallback;
  try {
    return std::clamp<long long>(std::stoll(it->second), 1, 100);
  } catch (const std::exception&) {
    // std::stoll throws for text without a leading number and for a number too large for long
    // long; both end here instead of escaping into the request handler.
    return fallback;
  }
}

}  // namespace

struct BatchApiFake::Listings {
  // Guards both maps below: tests fill them while the listing responders read and pop them.
  std::mutex mutex;
  // Replies are popped from the front as they are served, so each one answers a single listing
  // GET.
  std::map<BatchListing, std::deque<ProviderReply>> scripts;
  // Kept for the life of the fake and listed in the order they were added.
  std::map<BatchListing, std::vector<json>> others;
};

namespace {

// The batches the creating POSTs of one interface made, newest first.
std::vector<json> made_batches(const ProviderFake& fake, BatchListing which) {
  // Rebuilt from the request log on each call. Numbers come from made.size(), so they count only
  // the accepted creations of this interface: if the second of three POSTs is answered 503, the
  // third becomes number 2.
  std::vector<json> made;
  for (const ProviderRequest& request : fake.received()) {
    if (!request.body_read || request.replied_status >= 400) continue;
    const json body = request.json();
    if (which == BatchListing::openai && request.method == "POST" && request.path == BATCH_BATCHES_PATH) {
      const std::string id = "batch_fake_" + std::to_string(made.size() + 1);
      // A member missing from the POST's body is listed as null. The creation time rises by one
      // second per batch, 1773555302 for the first and 1773555303 for the second, which keeps the
      // order visible in the data.
      made.push_back({{"id", id},
                      {"object", "batch"},
                      {"endpoint", body.value("endpoint", json())},
                      {"input_file_id", body.value("input_file_id", json())},
                      {"completion_window", "24h"},
                      {"status", "validating"},
                      {"created_at", 1773555302 + static_cast<long long>(made.size())},
                      {"metadata", body.value("metadata", json())}});
    } else if (which == BatchListing::gemini && is_gemini_creation(request)) {
      const std::string name = "batches/fake-gemini-" + std::to_string(made.size() + 1);
      // Starts the cut 7 characters before the end of the prefix so that "models/" stays in the
      // name. "/v1beta/models/m:batchGenerateContent" gives "models/m:batchGenerateContent", and
      // the cut at the colon below leaves "models/m".
      const std::string model =
          request.path.substr(std::string_view(GEMINI_PREFIX).size() - std::string_view("models/").size());
      // value() throws on anything but an object, so a body or "batch" of another type is caught
      // first and the display name is then listed as null.
      const json batch = body.is_object() ? body.value("batch", json::object()) : json::object();
      made.push_back({{"name", name},
                      {"metadata",
                       {{"@type", GEMINI_BATCH_TYPE},
                        {"model", model.substr(0, model.find(':'))},
                        {"displayName", batch.is_object() ? batch.value("displayName", json()) : json()},
                        {"name", name},
                        {"state", "BATCH_STATE_PENDING"}}}});
    }
  }
  // Must come after the loop: the numbering relies on made growing in order of creation.
  std::reverse(made.begin(), made.end());
  return made;
}

// Copies the half-open range [from, end). Starting from json::array() makes an empty range come
// out as [] rather than null; the caller keeps end within the vector.
json slice(const std::vector<json>& all, std::size_t from, std::size_t end) {
  json out = json::array();
  for (std::size_t i = from; i < end; ++i) out.push_back(all[i]);
  return out;
}

// Serves a scripted reply if one is queued, whatever the query says. Otherwise it joins the other
// runs' batches and the created ones into one list and cuts the requested page from it.
ProviderReply list_page(const ProviderFake& fake, BatchApiFake::Listings& state, BatchListing which,
                        const ProviderRequest& request) {
  std::vector<json> all;
  {
    // Held only while the maps are used. The other batches are copied out, so the request log is
    // read and the page built without this lock.
    std::lock_guard lock(state.mutex);
    auto& script = state.scripts[which];
    if (!script.empty()) {
      ProviderReply reply = std::move(script.front());
      script.pop_front();
      return reply;
    }
    all = state.others[which];
  }
  for (json& batch : made_batches(fake, which)) all.push_back(std::move(batch));
  std::size_t from = 0;
  if (which == BatchListing::openai) {
    // The cursor is exclusive: the page starts one past the batch it names. With 25 batches and
    // the default limit, the first page covers indexes 0 to 19; its last_id then gives from = 20,
    // end = 25 and has_more false. An id that is not in the list gives an empty page, not an
    // error.
    if (const auto after = request.query.find("after"); after != request.query.end()) {
      const auto it = std::find_if(all.begin(), all.end(), [&](const json& b) { return b["id"] == after->second; });
      from = it == all.end() ? all.size() : static_cast<std::size_t>(it - all.begin()) + 1;
    }
    const std::size_t end = std::min(all.size(), from + page_size(request.query, "limit", 20));
    const json data = slice(all, from, end);
    return ProviderReply::json({{"object", "list"},
                                {"data", data},
                                {"first_id", data.empty() ? json() : data.front()["id"]},
                                {"last_id", data.empty() ? json() : data.back()["id"]},
                                {"has_more", end < all.size()}});
  }
  // An empty token is treated like an absent one and yields the first page.
  if (const auto token = request.query.find("pageToken"); token != request.query.end() && !token->second.empty()) {
    const std::string& given = token->second;
    std::size_t offset = 0;
    // Accepts "page-" followed by one to six digits. The length limit keeps std::stoul well within
    // range, so it cannot throw here.
    if (given.rfind("page-", 0) == 0 && given.size() > 5 && given.size() < 12 &&
        std::all_of(given.begin() + 5, given.end(), [](char c) { return c >= '0' && c <= '9'; }))
      offset = std::stoul(given.substr(5));
    // Zero stands both for a malformed token, which left offset untouched, and for a literal
    // "page-0"; the first page is asked for without a token.
    if (offset == 0 || offset > all.size()) return ProviderReply::error(400, "Invalid page token.");
    from = offset;
  }
  const std::size_t end = std::min(all.size(), from + page_size(request.query, "pageSize", 10));
  json page = {{"operations", slice(all, from, end)}};
  // The token carries the index where the next page starts. With 12 batches and the default size
  // the first page returns "page-10"; the second covers indexes 10 and 11 and has no token, which
  // tells the client to stop.
  if (end < all.size()) page["nextPageToken"] = "page-" + std::to_string(end);
  return ProviderReply::json(page);
}

}  // namespace

// Uploads and OpenAI-style creations work at once, while a Gemini model has no standing reply
// until serve_gemini_model() names it.
BatchApiFake::BatchApiFake() : listings_(std::make_shared<Listings>()) {
  fake_.set_standing(BATCH_FILES_PATH, uploaded_file());
  fake_.set_standing(BATCH_BATCHES_PATH, openai_batch());
  // The responder shares ownership of the listing state, so that block lives as long as the
  // responder does. It holds fake_ by reference, which ties it to this object's address.
  for (const auto which : {BatchListing::openai, BatchListing::gemini})
    fake_.set_get_responder(which == BatchListing::openai ? BATCH_BATCHES_PATH : GEMINI_BATCHES_PATH,
                            [&fake = fake_, state = listings_, which](const ProviderRequest& request) {
                              return std::optional<ProviderReply>(list_page(fake, *state, which, request));
                            });
}

// Appends, so replies from a second call wait behind those still queued.
void BatchApiFake::script_listing(BatchListing which, std::vector<ProviderReply> replies) {
  std::lock_guard lock(listings_->mutex);
  for (ProviderReply& reply : replies) listings_->scripts[which].push_back(std::move(reply));
}

// Numbering continues over calls: adding 2 and then 3 gives numbers 1 to 5, with no id repeated.
void BatchApiFake::add_other_batches(BatchListing which, std::size_t count) {
  std::lock_guard lock(listings_->mutex);
  std::vector<json>& others = listings_->others[which];
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(others.size() + 1);
    if (which == BatchListing::openai)
      others.push_back({{"id", "batch_other_" + n},
                        {"object", "batch"},
                        {"input_file_id", "file-other-" + n},
                        {"status", "completed"},
                        {"metadata", {{"display_name", "Pelorin_OpenAI_20260101_0000" + n}}}});
    else
      others.push_back({{"name", "batches/other-" + n},
                        {"metadata",
                         {{"@type", GEMINI_BATCH_TYPE},
                          {"displayName", "Pelorin_20260101_0000" + n},
                          {"name", "batches/other-" + n},
                          {"state", "BATCH_STATE_SUCCEEDED"}}},
                        {"done", true}});
  }
}

// The OpenAI-style listing shares its path with the creating POSTs, hence the filter on the
// method.
std::vector<ProviderRequest> BatchApiFake::listings(BatchListing which) const {
  std::vector<ProviderRequest> gets;
  for (ProviderRequest& request : fake_.received(which == BatchListing::openai ? BATCH_BATCHES_PATH : GEMINI_BATCHES_PATH))
    if (request.method == "GET") gets.push_back(std::move(request));
  return gets;
}

std::string BatchApiFake::gemini_path(const std::string& model) {
  return std::string(GEMINI_PREFIX) + model + GEMINI_METHOD;
}

// Each creation gets this same default reply, naming "batches/fake-gemini-1". A test that makes
// several batches has to script the later names if they are to match the listing.
void BatchApiFake::serve_gemini_model(const std::string& model) {
  fake_.set_standing(gemini_path(model), gemini_batch());
}

// Once the scripted replies are used up, the default batch reply answers.
void BatchApiFake::script_gemini(const std::string& model, std::vector<ProviderReply> replies) {
  serve_gemini_model(model);
  fake_.script(gemini_path(model), std::move(replies));
}

void BatchApiFake::script_upload(std::vector<ProviderReply> replies) {
  fake_.script(BATCH_FILES_PATH, std::move(replies));
}

// Covers the OpenAI-style path only; Gemini creations are scripted per model through
// script_gemini().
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

// The id is JSON rather than a string so that a test can pass null as well as an empty string.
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

// Makes the last reply the standing one and scripts those before it. For {A, B, C} the requests
// get A, B, C, C and so on. An empty list leaves the path as it was.
void serve_in_order(ProviderFake& fake, const std::string& path, std::vector<ProviderReply> replies) {
  if (replies.empty()) return;
  // Has to read the last reply before pop_back() destroys it.
  fake.set_standing(path, replies.back());
  replies.pop_back();
  fake.script(path, std::move(replies));
}

}  // namespace

// `name` already contains "batches/", unlike the bare ids the two OpenAI-style methods below take.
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
  // The responses end up under response.inlinedResponses.inlinedResponses. requestCount is their
  // number as a string, "3" for an array of three. "done" and "response" are present whatever
  // state is passed.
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
  // The flag switches the MIME type key along with the outer one, so the two spellings are never
  // mixed.
  nlohmann::ordered_json image = snake_case
                                     ? nlohmann::ordered_json{{"inline_data", {{"mime_type", "image/png"}, {"data", base64}}}}
                                     : nlohmann::ordered_json{{"inlineData", {{"mimeType", "image/png"}, {"data", base64}}}};
  // The brace depth matters: nlohmann reads a list made up of string-keyed pairs as an object and
  // any other list as an array, so the extra braces make "candidates" and "parts" arrays. A text
  // part precedes the image, so a reader that takes only the first part finds no picture.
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
  // Members of `extra` replace those of the same name and add the rest, so a test can override the
  // fixed request counts of 2, 2 and 0.
  for (auto it = extra.begin(); it != extra.end(); ++it) batch[it.key()] = it.value();
  return ProviderReply::json(batch);
}

// Both ids are derived from custom_id, so each line can be traced to its request. The image data
// is included whatever the status code. dump() without an indent escapes line breaks, which keeps
// the record on one line.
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

// The body is sent as given, without parsing, so it may hold broken or blank lines.
ProviderReply BatchApiFake::jsonl(std::string body, const std::string& content_type) {
  ProviderReply reply;
  reply.body = std::move(body);
  reply.content_type = content_type;
  return reply;
}

// Gemini paths contain the model, so they are counted by prefix over the whole log instead of by
// one path. Unlike the listings, this also counts POSTs answered with an error: a creation
// answered 503 adds one here but lists no batch.
std::size_t BatchApiFake::creations() const {
  std::size_t count = fake_.post_count(BATCH_BATCHES_PATH);
  for (const auto& request : fake_.received())
    if (is_gemini_creation(request)) ++count;
  return count;
}

}  // namespace kestrune::testing
