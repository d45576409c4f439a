/*
 * Fetches the result of an earlier submission through an image client built from its journal. The
 * factory makes one ImageRecoveryClient per journal; its constructor looks up the key and fills
 * the client's settings, retrieve() runs the call and brings the picture to its size and format,
 * and the save methods write it out. retrieve() comes before save_further(), which reads what the
 * call left in the client.
 */
#include "generation/recovery/recovery_adapter.h"

#include <memory>
#include <utility>

#include "core/builtin_service.h"
#include "core/credential_env.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "imaging/image_bytes_format.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_save.h"
#include "generation/formats/midjourney_images.h"
#include "imaging/result_image.h"
#include "platform/keystore.h"
#include "records/result_recovery.h"

namespace kestrune {

namespace {

constexpr const char* kDefaultModel = "gpt-image-2";

// A present member's text form, else `fallback`.
std::string given_or(const ojson& record, std::string_view key, std::string fallback) {
  auto it = record.find(key);
  // A member that json_truthy rejects counts as missing and yields the fallback.
  if (it == record.end() || !json_truthy(*it)) return fallback;
  return json_text_or_empty(*it);
}

// Keeps its own copies of key, model, size, format and background, because the settings are moved
// into the client while retrieve() still needs these values.
class ImageRecoveryClient : public RecoveryClient {
 public:
  ImageRecoveryClient(const ojson& journal, std::function<void(const std::string&)> log,
                      const std::optional<ImageClientTiming>& timing)
      : journal_(journal),
        key_(recovery_api_key(journal)),
        model_(given_or(journal, "model", kDefaultModel)),
        size_(json_text_or_empty(journal.value("size", ojson()))),
        selected_format_(json_text_or_empty(journal.value("selected_format", ojson()))),
        background_(given_or(journal, "background", "正常")) {
    ImageClientSettings settings;
    settings.provider = "OpenAI";
    settings.api_key = key_;
    settings.base_url = given_or(journal, "base_url", "");
    settings.model = model_;
    settings.size = size_;
    settings.quality = "high";
    settings.output_format = selected_format_;
    settings.timeout = 180;
    settings.retries = 0;
    settings.background = background_;
    settings.log_callback = std::move(log);
    client_ = std::make_unique<MultiProviderImageClient>(std::move(settings));
    if (timing) {
      client_->set_timing(*timing);
      // Saving does not go through the client's timing, so the pause is taken over separately.
      save_pause_ = save_pause_of(*timing);
    }
  }

  RecoveredImage retrieve() override {
    // The journal has to be in the request context before call_openai runs, since it is what makes
    // the call a recovery. The call's first two arguments stay empty: nothing new is asked for.
    client_->request_context().recovery = journal_;
    restore_request_context(*client_, journal_);
    const std::string bytes = client_->call_openai({}, "", key_, model_);
    // Settled from the received bytes before resizing, because the resizer takes this format and
    // the caller gets the same one back with the finished picture.
    std::string format = effective_image_output_format(selected_format_, background_, bytes);
    std::string finished = resize_generated_image_bytes(bytes, size_, format);
    return {std::move(finished), std::move(format)};
  }

  void save(const std::filesystem::path& path, std::string_view bytes) override {
    save_generated_bytes_with_retry(path, bytes, SAVE_ATTEMPTS, save_pause_);
  }

  // The further pictures of a Midjourney result, read from the journal's reply
  // on this thread by retrieve(). Other families have none.
  void save_further(const std::filesystem::path& main_file) override {
    if (client_->model_family() == MIDJOURNEY_FAMILY) save_four(*client_, main_file);
  }

 private:
  ojson journal_;
  std::string key_;
  std::string model_;
  std::string size_;
  std::string selected_format_;
  std::string background_;
  std::unique_ptr<MultiProviderImageClient> client_;
  SavePause save_pause_;  // empty: the saver's own pause
};

}  // namespace

std::string recovery_api_key(const ojson& journal) {
  const std::string credential = given_or(journal, "credential_key", "image");
  std::string key = platform::KeyStore::instance().get(credential_env_name(credential));
  // A key in the store wins over the built-in one.
  if (!key.empty()) return key;
  // The built-in key is the active route's; it may stand in only for that
  // route's own credential.
  const auto values = builtin_service();
  // If neither the journal nor the active route names a key, both sides read "image" and the
  // built-in key is returned. A journal that names another credential than the active route gets
  // an empty key.
  if (given_or(values->route.cfg, "credential_key", "image") == credential) return values->api_key;
  return {};
}

RecoveryClientFactory image_recovery_clients(std::function<void(const std::string&)> log,
                                             std::optional<ImageClientTiming> timing) {
  // log and timing are copied into each client, not moved, so the factory can be called again for
  // the next journal.
  return [log = std::move(log), timing = std::move(timing)](const ojson& journal) -> std::unique_ptr<RecoveryClient> {
    return std::make_unique<ImageRecoveryClient>(journal, log, timing);
  };
}

}  // namespace kestrune
