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
#include "generation/image_client_context.h"
#include "generation/image_client_family.h"
#include "net/session.h"
#include "records/image_request.h"
#include "records/result_recovery.h"

namespace kestrune {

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
  // Kept for the caller; no operation of the client consults it.
  std::function<bool()> stop_event;
  std::optional<long long> gif_frame_count;
  std::optional<long long> gif_frame_duration_ms;
  // Builds the route record of the client's model family from the active
  // route; unset: unchanged_family_route.
  FamilyRouteBuilder family_route;
};

class MultiProviderImageClient : public RecordedImageClient {
 public:
  // Normalises the arguments and takes the route of the model family from the
  // current built-in service values. Refuses GIF output with a model that is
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
  // wording without the active route's names. Never fails; a failing callback
  // loses the line.
  void log_route(std::string_view message) noexcept override;
  // A new HTTP session for one request: nothing from the environment, a
  // connection of its own, and keys only to https or loopback addresses of the
  // client's own route: its base address (as given and as the route sets it),
  // the route's endpoints and those of its level overrides. Addresses that a
  // request context holds (restored from a journal) do not widen the set.
  net::Session stable_session() const { return net::Session(credential_origins_); }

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

  // The request contexts, one per thread that has used this client. A record
  // is released when its thread ends or when the client goes.
  std::mutex contexts_lock_;
  std::unordered_map<std::thread::id, std::unique_ptr<ImageRequestContext>> contexts_;
};

}  // namespace kestrune
