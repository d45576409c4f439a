#pragma once
// MultiProviderImageClient: the one client through which a run turns a prompt,
// optional reference images and a size into image bytes, over exactly one
// route.
//
// A run builds one client from its settings and shares it among its worker
// threads. The client takes its route when it is built and keeps it: a runtime
// configuration applied later reaches only clients built afterwards, so every
// task of a run uses the route in force when the run started. Everything that
// belongs to one task lives in the calling thread's request context
// (generation/image_client_context.h); the shared object holds only what is
// fixed for the run, plus the failure counters and discovered models that
// their own locks guard.
//
// Calling order on a worker thread, for one task: set_size, reset_submission,
// the caller fields of request_context() (print_transfer, custom_name,
// task_label, history_id, entry_label, recovery, checkpoint), then
// set_result_destination; then the generation call; afterwards the thread reads
// submission_state, task_id, result_ticket, result_image_paths and
// last_history_id to settle the task.
//
// Below the entry points: the route call (the one route, its credential from
// the key store, the consecutive-failure limit of 1K work), the request format
// of the route's protocol (generation/openai_call.h), and the
// transports every request format uses: the single-submission POST, the GET
// for results and model lists, and the result download within the process-wide
// download slots. Every submission leaves a recovery checkpoint first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/json_text.h"
#include "generation/client/image_client_context.h"
#include "generation/client/image_client_family.h"
#include "generation/client/image_client_timing.h"
#include "generation/client/provider_errors.h"
#include "net/session.h"
#include "records/image_request.h"
#include "records/result_recovery.h"

namespace kestrune {

class UploadCopyCache;  // imaging/upload_copy.h
struct BuiltinServiceValues;  // core/builtin_service.h

// The arguments of a client, as a run passes them by name.
struct ImageClientSettings {
  std::string provider;  // "OpenAI", "中转站", "Gemini" or "火山引擎"
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string size;
  std::string quality;
  std::string output_format;  // "gif" in any case asks for an animated GIF
  // Seconds: a whole number, or a text that spells one.
  ojson timeout = 180;
  // Accepted and ignored: every request format makes exactly one attempt.
  long long retries = 0;
  // As the user chose it: "正常", "自动", "透明背景" or the English words.
  std::string background = "opaque";
  std::function<void(const std::string&)> log_callback;
  // The run's stop: result downloads end on it (as a pending result), unless
  // a retrieval_stop_event of their own is set.
  std::function<bool()> stop_event;
  std::optional<long long> gif_frame_count;
  std::optional<long long> gif_frame_duration_ms;
};

// Whether a provider's tasks go over the active image route ("OpenAI" and
// "中转站"); "Gemini" and "火山引擎" keep the address and key the user gave.
bool provider_uses_image_route(std::string_view provider);
// Appends every address of a route record that its key may be sent to: its
// edit and generation addresses and those of its level overrides, trimmed.
void collect_route_addresses(const ojson& record, std::vector<std::string>& out);
// Every address the active image route's key may be sent to: the route's
// edit and generation addresses in force and those its record names.
std::vector<std::string> active_route_addresses(const BuiltinServiceValues& service);

// A hook run on the calling thread when a reply's headers arrive, before its
// body is read.
using ResponseHook = std::function<void(const net::ResponseHead&)>;

class MultiProviderImageClient : public RecordedImageClient {
 public:
  // Normalises the arguments and takes the route record of the model family
  // (family_route of the active route in the current built-in service values),
  // which it keeps for its whole life. Refuses GIF output with a model that is
  // not "gpt-image-2.6" ("GIF生成请选择gpt image2.6模型。") and a Midjourney
  // model above 1K, with a transparent background or GIF output
  // ("Midjourney当前仅支持标准1K、不透明静态图片。"); a timeout that is no whole
  // number throws. Never checks the key, never touches the network.
  explicit MultiProviderImageClient(ImageClientSettings settings);
  ~MultiProviderImageClient() override;
  MultiProviderImageClient(const MultiProviderImageClient&) = delete;
  MultiProviderImageClient& operator=(const MultiProviderImageClient&) = delete;

  // ---- Fixed for the run ---------------------------------------------------
  const std::string& provider() const { return provider_; }
  const std::string& api_key() const { return api_key_; }
  // The argument, or the route's edit_url when it names one.
  const std::string& base_url() const { return base_url_; }
  std::string model() const override { return model_; }
  const std::string& default_size() const { return default_size_; }
  const std::string& quality() const { return quality_; }
  const std::string& output_format() const { return output_format_; }
  std::optional<long long> gif_frame_count() const { return gif_frame_count_; }
  std::optional<long long> gif_frame_duration_ms() const { return gif_frame_duration_ms_; }
  // "opaque", "auto" or "transparent".
  const std::string& background() const { return background_; }
  long long timeout() const { return timeout_; }
  long long retries() const { return 0; }
  const std::function<bool()>& stop_event() const { return stop_event_; }
  // The clock and pauses of the client; set before the workers start.
  const ImageClientTiming& timing() const { return timing_; }
  void set_timing(ImageClientTiming timing) { timing_ = std::move(timing); }
  std::string route_protocol() const override { return route_protocol_; }
  const ojson& route_models() const { return route_models_; }
  const ojson& route_config() const { return route_config_; }
  const ojson& route_tiers() const { return route_tiers_; }
  long long route_failure_threshold() const { return route_failure_threshold_; }

  // Changed only by result recovery on a client built for the one task it
  // resumes; safe to read from any thread.
  std::string model_family() const override;
  void set_model_family(std::string family) override;

  // The optional stop signal of result downloads; absent unless a caller sets
  // it before the workers start.
  const std::function<bool()>& retrieval_stop_event() const { return retrieval_stop_event_; }
  void set_retrieval_stop_event(std::function<bool()> stop) { retrieval_stop_event_ = std::move(stop); }
  // What ends a result download: the retrieval stop when set, else the run's.
  const std::function<bool()>& download_stop() const {
    return retrieval_stop_event_ ? retrieval_stop_event_ : stop_event_;
  }

  // ---- Generation entry points (image_client_entry.cpp) ----------------------
  // Image bytes from reference images (may be empty) and a prompt, inside a
  // task-history record. "OpenAI" and "中转站" take the route call (the first 9
  // references, as small upload copies that the client's tasks share and that
  // go with the client);
  // "Gemini" and "火山引擎" their own request formats. Throws "请先填写 API Key。"
  // for those two without a key, "Midjourney最多5张参考图。", "不支持的接口类型：…",
  // ReferenceNotPicture naming the references that no decoder reads as
  // pictures (before anything is sent, on every route), and whatever the
  // request path raises. A transparent background gets the
  // transparency instruction and a PNG with a real alpha channel.
  std::string generate_from_images(const std::vector<std::filesystem::path>& image_paths, const std::string& prompt);
  std::string generate_from_text(const std::string& prompt);

  // ---- Route call (image_client_route.cpp) ------------------------------------
  // One task over the client's one route: the level's model, base address,
  // credential key, protocol and generation address; the key from the key
  // store; the 1K failure limit; content, quota and limit failures classified.
  // A task resumed from a recovery record uses that record's credential,
  // model and base address, and neither counts nor is gated.
  std::string call_openai_with_failover(const std::vector<std::filesystem::path>& image_paths,
                                        const std::string& prompt);
  // Records the request model (trimmed, lower case) and base address in the
  // thread's context and hands the task to call_openai.
  std::string call_openai_on_route(const std::vector<std::filesystem::path>& image_paths, const std::string& prompt,
                                   const std::string& api_key, const std::string& model, const std::string& base_url);
  // The request format of the thread's protocol (else the route's). A recovery
  // record in the context is checked and its route put back first, so that the
  // first submission's result is fetched and nothing is submitted again.
  std::string call_openai(const std::vector<std::filesystem::path>& image_paths, const std::string& prompt,
                          std::optional<std::string> api_key = std::nullopt,
                          std::optional<std::string> model = std::nullopt);

  // ---- Transports ------------------------------------------------------------
  // The one way a generation request leaves (image_client_post.cpp). Refuses a
  // second send on the thread's context ("本次生成已停止提交"); writes the
  // "attempted" checkpoint before sending and the "response" checkpoint after
  // the reply; marks the context "unknown", then sorts a failed send into
  // definitely-not-sent (state restored, journal removed) or possibly-sent
  // (journal kept); masks the held keys in the reply; captures the task id
  // from the body or the x-task-id / task-id headers; throws
  // "图片提交被拒绝 HTTP-<status>" / "图片服务拒绝生成" for a final refusal and
  // returns every other reply. Never retries, never follows a redirect; a
  // session of its own with "Connection: close"; the body is capped at the
  // image limit. `hooks` run after the client's own header hook.
  ProviderResponse post_stable(net::Request request, std::vector<ResponseHook> hooks = {});
  // One GET that creates nothing at the provider (image_client_models.cpp):
  // "Connection: close" unless the caller named one, the stage
  // "查询结果/读取模型目录", a session of its own; the held keys masked in the
  // reply; an error status is returned, a failed call logged once and
  // re-thrown unchanged.
  net::Response get_stable(net::Request request);
  // The image model a relay lists for `configured`, read once per relay address
  // and client under one lock; `configured` when the catalogue cannot be read or
  // lists nothing suitable, and at once for a "gpt-image-2.6" model.
  std::string discover_openai_image_model(std::string_view base_url, std::string_view api_key,
                                          std::string_view configured);
  // Verified image bytes of a result address (image_client_download.cpp),
  // within the process-wide download slots, repeated until they arrive; each
  // address once per submission. The key goes only to the route's own origin
  // over https or loopback. HTTP-400 and HTTP-401 end it with the HTTP failure;
  // the stop (download_stop) or the download deadline end it as
  // CompletedResultPending with the task id and the address, never with a new
  // submission.
  std::string download_result_image(const std::string& url, const std::string& route_base_url,
                                    const std::string& request_api_key);

  // ---- Recovery checkpoint (image_client_checkpoint.cpp) ----------------------
  // Records a phase ("attempted", "headers", "response", "result") of the
  // thread's submission in its journal and the run's hook; the same state and
  // record twice write once.
  void checkpoint_submission(std::string_view phase, std::string_view url, const ojson& payload);

  // ---- The calling thread's request ----------------------------------------
  ImageRequestContext& request_context() override;

  // The thread's size, else the client's.
  std::string size();
  // Sets the calling thread's size only (as given, not trimmed).
  void set_size(std::string_view size);
  // "1K", "2K" or "4K" by the pixel count of the thread's size; a size that is
  // not "<w>x<h>" counts as 1K.
  std::string request_level() override;
  bool is_1k_request();
  // The route's model of the thread's level; else the client's model at 1K and
  // "gpt-image-2-2k" / "gpt-image-2-4k" above.
  std::string model_for_size();
  // The thread's request base address, else the client's; trimmed.
  std::string route_base_url();
  // The thread's request model, trimmed, lower case.
  std::string last_request_model();
  // One line to the run log: the task label, "：" and the message, in public
  // wording without the active route's names and with every held key masked.
  // Never fails; a failing callback loses the line.
  void log_route(std::string_view message) noexcept override;
  // The keys no text the client keeps or raises may show (see secret_keys):
  // the client's own key, the credential values `request_headers` carry (the
  // route's key, a recovery's, or one a caller passed) and every key of the
  // key store.
  std::vector<std::string> held_keys(const net::Headers& request_headers = {}) const;
  // A provider's reply with every held key masked in its body and header
  // values, before anything reads it: whatever a provider echoes (a refusal
  // quoting the key, a gateway page quoting the Authorization header) then
  // reaches no journal, failure text, log line or task history.
  void mask_reply_secrets(net::Response& reply, const net::Headers& request_headers) const;
  // A new HTTP session for one request: nothing from the environment, a
  // connection of its own, and keys only to https or loopback addresses of the
  // client's own route: its base address (as given and as the route sets it),
  // the route's endpoints and those of its level overrides. Addresses that a
  // request context holds (restored from a journal) do not widen the set.
  net::Session stable_session() const { return net::Session(credential_origins_); }
  // The origins a key of this client may go to.
  const std::vector<net::UrlOrigin>& credential_origins() const { return credential_origins_; }

  // Consecutive counted failures of the route, and whether they stopped 1K work.
  long long consecutive_failures();
  bool primary_failure_limit_reached();

  // ---- Submission state of the calling thread --------------------------------
  void reset_submission();
  std::string submission_state() override;
  // Whether the thread's current task must not send another request; logs the
  // one-submission line when so.
  bool submission_terminal();
  // Creates the recovery journal of the thread's next request (nothing is
  // written yet), keeps it as the thread's result_ticket and returns it.
  ResultTicket& set_result_destination(const std::filesystem::path& output, const std::filesystem::path& png_output,
                                       std::string selected_format, std::string size, std::string background = "正常");

 private:
  friend struct ImageClientContexts;

  void forget_thread(std::thread::id thread) noexcept;

  std::uint64_t id_;

  std::string provider_;
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::string default_size_;
  std::string quality_;
  std::string output_format_;
  std::optional<long long> gif_frame_count_;
  std::optional<long long> gif_frame_duration_ms_;
  std::string background_;
  long long timeout_ = 0;
  std::function<void(const std::string&)> log_callback_;
  std::function<bool()> stop_event_;
  std::function<bool()> retrieval_stop_event_;
  ImageClientTiming timing_;

  // Consecutive failed 1K calls of the route and whether they reached the
  // route's threshold; guarded by route_lock_.
  std::mutex route_lock_;
  long long consecutive_failures_ = 0;
  std::string primary_model_;
  bool primary_failure_limit_reached_ = false;

  std::string route_protocol_;
  ojson route_models_ = ojson::object();
  mutable std::mutex family_lock_;
  std::string model_family_;
  ojson route_config_ = ojson::object();
  ojson route_tiers_ = ojson::object();
  long long route_failure_threshold_ = 10;
  std::vector<net::UrlOrigin> credential_origins_;

  // Relay models found by discovery; guarded by model_discovery_lock_.
  std::mutex model_discovery_lock_;
  ojson discovered_image_models_ = ojson::object();

  // The upload copies of the run's references, shared by its tasks.
  std::unique_ptr<UploadCopyCache> upload_copies_;

  // The request contexts, one per thread that has used this client. A record
  // is released when its thread ends or when the client goes.
  std::mutex contexts_lock_;
  std::unordered_map<std::thread::id, std::unique_ptr<ImageRequestContext>> contexts_;
};

}  // namespace kestrune
