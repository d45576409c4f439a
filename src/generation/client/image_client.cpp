/*
 * Builds the client a run shares among its threads and manages the request record each thread
 * keeps in it. The constructor trims the settings, takes one snapshot of the built-in service
 * values, settles route, models and credential origins from it, and registers the client last. A
 * thread then reaches its own record through request_context(), and size, level, model and base
 * address are worked out from that record with the run's values as fallback. Log lines and
 * provider replies both pass through the keys gathered by held_keys(). Where the registry lock and
 * a client's contexts_lock_ are held together, the registry lock is taken first.
 */
#include "generation/client/image_client.h"

#include <atomic>
#include <utility>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "generation/client/route_key_scope.h"
#include "generation/sizes/size_level.h"
#include "imaging/image_bytes_format.h"
#include "imaging/upload_copy.h"
#include "records/client_messages.h"

namespace kestrune {

// ---- Per-thread records ------------------------------------------------------
//
// Each client keeps its threads' records in a map of its own. A thread that
// ends tells every live client it used to drop its record; a client that goes
// drops all of them. The registry of live clients is never destroyed, since
// daemon threads may still end while the process exits.

struct ImageClientContexts {
  std::mutex lock;
  // Keyed by id rather than by address: ids count upwards and are not handed out twice, so a
  // thread's stale id finds nothing, even when a new client occupies the memory of an old one.
  std::unordered_map<std::uint64_t, MultiProviderImageClient*> live;

  static ImageClientContexts& registry() {
    static ImageClientContexts* r = new ImageClientContexts;
    return *r;
  }

  // Runs from the thread-local destructor of the ending thread. The registry lock stays held
  // across forget_thread, so a client found here cannot finish its destructor, which needs the
  // same lock to unregister, while its record is being dropped.
  static void thread_ended(const std::vector<std::uint64_t>& clients) noexcept {
    const std::thread::id me = std::this_thread::get_id();
    ImageClientContexts& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (std::uint64_t id : clients) {
      auto it = r.live.find(id);
      if (it != r.live.end()) it->second->forget_thread(me);
    }
  }
};

namespace {

std::atomic<std::uint64_t> g_next_client_id{1};

// The clients the calling thread has a record with.
struct ThreadClients {
  std::vector<std::uint64_t> ids;
  ~ThreadClients() { ImageClientContexts::thread_ended(ids); }
};

// Gets an id when request_context() creates a record, so a thread that never used a client has
// nothing to report when it ends.
thread_local ThreadClients tl_clients;

constexpr std::string_view kGifModelMarker = "gpt-image-2.6";

// The text of a route member "as given": a text itself, null as empty, any
// other value in its text form.
std::string member_text(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json_text_form(value);
}

}  // namespace

// Entries are appended without removing duplicates. Members that are not text are skipped, and an
// override entry contributes its own addresses beside the route's, not instead of them.
void collect_route_addresses(const ojson& record, std::vector<std::string>& out) {
  for (std::string_view key : {"edit_url", "generation_url"}) {
    if (const ojson* v = settings_value(record, key); v && v->is_string())
      out.push_back(text::strip(v->get<std::string>()));
  }
  if (const ojson* overrides = settings_value(record, "level_overrides"); overrides && overrides->is_object()) {
    for (const auto& [level, entry] : overrides->items()) {
      for (std::string_view key : {"edit_url", "generation_url"}) {
        if (const ojson* v = settings_value(entry, key); v && v->is_string())
          out.push_back(text::strip(v->get<std::string>()));
      }
    }
  }
}

// Starts with the addresses in force and then adds those the record names, so an address may
// appear twice and an unset one appears as an empty text.
std::vector<std::string> active_route_addresses(const BuiltinServiceValues& service) {
  std::vector<std::string> addresses{text::strip(service.edit_url), text::strip(service.generation_url)};
  collect_route_addresses(service.route.cfg, addresses);
  return addresses;
}

bool provider_uses_image_route(std::string_view provider) { return provider == "OpenAI" || provider == "中转站"; }

// ---- Construction ----------------------------------------------------------

MultiProviderImageClient::MultiProviderImageClient(ImageClientSettings settings)
    : id_(g_next_client_id.fetch_add(1)),
      provider_(text::strip(settings.provider)),
      api_key_(text::strip(settings.api_key)),
      base_url_(text::strip(settings.base_url)),
      model_(text::strip(settings.model)),
      default_size_(text::strip(settings.size)),
      quality_(text::strip(settings.quality)),
      output_format_(text::strip(settings.output_format)),
      gif_frame_count_(settings.gif_frame_count),
      gif_frame_duration_ms_(settings.gif_frame_duration_ms),
      upload_copies_(std::make_unique<UploadCopyCache>()) {
  // Kept because the route may replace base_url_ below, while the credential origins must cover
  // both the given address and the routed one.
  const std::string given_base_url = base_url_;
  const bool gif = text::lower(output_format_) == "gif";
  if (gif) {
    // A substring test in lower case, so a model named "GPT-Image-2.6-x" passes. GIF output then
    // forces an opaque background and the background setting is not read.
    if (!text::contains(text::lower(model_), kGifModelMarker)) throw Error("GIF生成请选择gpt image2.6模型。");
    background_ = std::string(BACKGROUND_OPAQUE);
  } else {
    background_ = normalize_image_background(settings.background);
  }
  timeout_ = json_whole_number(settings.timeout, "timeout");
  log_callback_ = std::move(settings.log_callback);
  stop_event_ = std::move(settings.stop_event);
  // Used by model_for_size() as the 1K model when the route names none for that level.
  primary_model_ = model_;

  // One snapshot of the built-in values, so the route, its protocol and its
  // models all come from the same configuration.
  const std::shared_ptr<const BuiltinServiceValues> values = builtin_service();
  route_protocol_ = values->image_protocol.empty() ? std::string(DEFAULT_IMAGE_PROTOCOL) : values->image_protocol;
  route_models_ = json_truthy(values->image_models) ? values->image_models : ojson::object();
  model_family_ = model_family_for(model_);

  const ojson active = json_truthy(values->route.cfg) ? values->route.cfg : ojson::object();
  // Built once: a configuration applied later reaches only clients built
  // afterwards, so a submitted task keeps its route, key and polling address.
  route_config_ = family_route(active, model_family_);
  // Other providers keep the user's own address, so the route's addresses are checked only when
  // the route will really be used.
  if (provider_uses_image_route(provider_)) {
    if (auto refusal = foreign_address_refusal(active, route_config_, model_family_, model_, values->route.name))
      throw Error(*refusal);
  }

  // Needs model_family_ and background_, both settled above. An empty or unparsable size counts as
  // 1K and passes, while a size at 2K level is refused.
  if (model_family_ == MIDJOURNEY_FAMILY &&
      (request_size_level(default_size_) != "1K" || background_ == BACKGROUND_TRANSPARENT || gif)) {
    throw Error("Midjourney当前仅支持标准1K、不透明静态图片。");
  }

  // The family's model table replaces the service-wide one as a whole. Levels it does not list
  // fall to the defaults in model_for_size(), not to the service-wide table.
  if (const ojson* models = settings_value(route_config_, "models"); models && json_truthy(*models))
    route_models_ = *models;
  if (const ojson* protocol = settings_value(route_config_, "protocol")) route_protocol_ = member_text(*protocol);
  // Gemini and Volcengine Ark are reached with the user's own address and key;
  // only the providers served by the image route take the route's address.
  const bool routed = provider_uses_image_route(provider_);
  if (const ojson* edit = settings_value(route_config_, "edit_url"); routed && edit && json_truthy(*edit))
    base_url_ = member_text(*edit);
  if (const ojson* tiers = settings_value(route_config_, "tiers"); tiers && json_truthy(*tiers)) route_tiers_ = *tiers;
  // A configured 0 means "not set" and selects the default, so it does not switch the limit off.
  route_failure_threshold_ =
      values->fallback_failure_threshold != 0 ? values->fallback_failure_threshold : DEFAULT_FAILURE_THRESHOLD;

  // Route addresses join only for routed providers; otherwise the user's key could go to origins
  // that belong to the image route.
  std::vector<std::string> addresses{given_base_url, text::strip(base_url_)};
  if (routed) collect_route_addresses(route_config_, addresses);
  credential_origins_ = net::origins_of(addresses);

  // Registration comes last because a constructor that throws runs no destructor: an earlier entry
  // would leave the registry pointing at a client that never existed.
  ImageClientContexts& r = ImageClientContexts::registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.live.emplace(id_, this);
}

// Unregisters before dropping the records, so no ending thread can find the client afterwards. The
// inner scope releases the registry lock before contexts_lock_ is taken.
MultiProviderImageClient::~MultiProviderImageClient() {
  {
    ImageClientContexts& r = ImageClientContexts::registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.live.erase(id_);
  }
  std::lock_guard<std::mutex> guard(contexts_lock_);
  contexts_.clear();
}

void MultiProviderImageClient::forget_thread(std::thread::id thread) noexcept {
  // Declared outside the locked scope, so the record is destroyed after contexts_lock_ is released
  // and its clean-up does not hold up other threads.
  std::unique_ptr<ImageRequestContext> record;
  {
    std::lock_guard<std::mutex> guard(contexts_lock_);
    auto it = contexts_.find(thread);
    if (it == contexts_.end()) return;
    record = std::move(it->second);
    contexts_.erase(it);
  }
}

// Returns a copy made under the lock, since result recovery may replace the text while another
// thread reads it.
std::string MultiProviderImageClient::model_family() const {
  std::lock_guard<std::mutex> guard(family_lock_);
  return model_family_;
}

void MultiProviderImageClient::set_model_family(std::string family) {
  std::lock_guard<std::mutex> guard(family_lock_);
  model_family_ = std::move(family);
}

// ---- The calling thread's request --------------------------------------------

ImageRequestContext& MultiProviderImageClient::request_context() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(contexts_lock_);
  // The map holds pointers, so the returned reference survives a rehash caused by other threads.
  // It may be used after the lock is released because the record goes only when its own thread
  // ends or the client does.
  auto& slot = contexts_[me];
  if (!slot) {
    slot = std::make_unique<ImageRequestContext>();
    tl_clients.ids.push_back(id_);
  }
  return *slot;
}

// A size set to an empty text still counts as set and hides the default.
std::string MultiProviderImageClient::size() {
  const ImageRequestContext& context = request_context();
  return context.size ? *context.size : default_size_;
}

void MultiProviderImageClient::set_size(std::string_view size) { request_context().size = std::string(size); }

std::string MultiProviderImageClient::request_level() { return std::string(request_size_level(size())); }

bool MultiProviderImageClient::is_1k_request() { return request_level() == "1K"; }

// The route's entry for the level wins unless its text is empty. Without one, a 1K request uses
// the client's model and a 2K request becomes "gpt-image-2-2k".
std::string MultiProviderImageClient::model_for_size() {
  const std::string level = request_level();
  std::string fallback = level == "1K" ? primary_model_ : "gpt-image-2-" + text::lower(level);
  if (const ojson* entry = settings_value(route_models_, level)) {
    std::string model = json_text_or_empty(*entry);
    if (!model.empty()) return model;
  }
  return fallback;
}

std::string MultiProviderImageClient::route_base_url() {
  const std::string& own = request_context().base_url;
  return text::strip(own.empty() ? base_url_ : own);
}

std::string MultiProviderImageClient::last_request_model() { return text::lower(text::strip(request_context().model)); }

// Label and message are masked separately before the public wording is applied, and only the
// message is reworded. The catch covers the callback and also the key lookup and text building,
// which noexcept requires.
void MultiProviderImageClient::log_route(std::string_view message) noexcept {
  try {
    if (!log_callback_) return;
    // The task's label is the program's own; only the message is worded.
    const std::vector<std::string> keys = held_keys();
    const std::string label = mask_keys(request_context().task_label, keys);
    const std::string masked = mask_keys(message, keys);
    log_callback_(label.empty() ? public_display_text(masked) : SellerLine(label + "：").outside(masked).str());
  } catch (...) {
    // A run log that cannot take the line never disturbs the request.
  }
}

// Collects the client's key and the credential headers' values, then lets secret_keys() produce
// the final list. Headers matter because a recovered task may send a key other than api_key_.
std::vector<std::string> MultiProviderImageClient::held_keys(const net::Headers& request_headers) const {
  std::vector<std::string> held{api_key_};
  for (const auto& [name, value] : request_headers) {
    if (!net::is_credential_header(name)) continue;
    std::string key = text::strip(value);
    // "Bearer <key>": the key is what follows the scheme.
    const std::string low = text::lower(name);
    if (low == "authorization" || low == "proxy-authorization") {
      // For "Bearer abc" the space is at 6 and the rest trims to "abc". A value without a space is
      // taken whole.
      if (const std::size_t space = key.find(' '); space != std::string::npos) key = text::strip(key.substr(space));
    }
    held.push_back(std::move(key));
  }
  return secret_keys(held);
}

// Changes the reply in place, so it must run before the body, reason or headers are copied or
// parsed. Header names are left as they are.
void MultiProviderImageClient::mask_reply_secrets(net::Response& reply, const net::Headers& request_headers) const {
  const std::vector<std::string> keys = held_keys(request_headers);
  if (keys.empty()) return;
  mask_keys_in_place(reply.body, keys);
  mask_keys_in_place(reply.reason, keys);
  for (auto& header : reply.headers) mask_keys_in_place(header.second, keys);
}

long long MultiProviderImageClient::consecutive_failures() {
  std::lock_guard<std::mutex> guard(route_lock_);
  return consecutive_failures_;
}

bool MultiProviderImageClient::primary_failure_limit_reached() {
  std::lock_guard<std::mutex> guard(route_lock_);
  return primary_failure_limit_reached_;
}

// ---- Submission state ------------------------------------------------------

void MultiProviderImageClient::reset_submission() { request_context().reset_submission(); }

// A record that has not been reset yet has an empty state, which reads as not sent.
std::string MultiProviderImageClient::submission_state() {
  const std::string& state = request_context().submission_state;
  return state.empty() ? std::string(SUBMISSION_NOT_SENT) : state;
}

bool MultiProviderImageClient::submission_terminal() {
  const bool terminal = request_context().submission_used();
  if (terminal) log_route("诊断：保持一次提交规则，未继续切换请求格式。");
  return terminal;
}

ResultTicket& MultiProviderImageClient::set_result_destination(const std::filesystem::path& output,
                                                               const std::filesystem::path& png_output,
                                                               std::string selected_format, std::string size,
                                                               std::string background) {
  // Built first, so that a failing construction leaves the previous ticket.
  ResultTicket ticket(output, png_output, std::move(selected_format), std::move(size), std::move(background));
  // Moving the new ticket in replaces the previous one, so a reference returned by an earlier call
  // on this thread must not be used for the old ticket.
  ImageRequestContext& context = request_context();
  context.result_ticket = std::move(ticket);
  return *context.result_ticket;
}

}  // namespace kestrune
