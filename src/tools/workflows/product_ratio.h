#pragma once
// Estimate a rectified product/artwork aspect ratio, never physical dimensions.
//
// A run whose image ratio is "自动识别产品比例" sizes each task from its own
// product photo: a vision chat model is shown the photo and asked for the
// proportion of the product's front print laid flat, and the nearest ratio
// preset sets the request's pixel size. One resolver serves every task thread
// of one run and asks at most once per file version (resolved path, size,
// modification time), however many tasks share the photo.
//
// No Tk here: the resolver runs on the run's task threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>

#include "batch/workflow_seams.h"
#include "core/image_tables.h"
#include "core/json_text.h"
#include "net/http.h"
#include "platform/threads.h"

namespace kestrune::tools {

// The instruction of the ratio request, sent unchanged.
extern const std::string_view PRODUCT_RATIO_INSTRUCTION;

// The longest side of the photo the request carries, and its JPEG quality.
inline constexpr int RATIO_PHOTO_MAX_SIDE = 1280;
inline constexpr int RATIO_PHOTO_QUALITY = 88;

// The lowest and highest confidence an answer may have to be used.
inline constexpr double MIN_RATIO_CONFIDENCE = 0.6;
inline constexpr double MAX_RATIO_CONFIDENCE = 1.0;

// How often a thread waiting for another's analysis looks at the stop event.
inline constexpr std::chrono::milliseconds RATIO_WAIT_STEP{250};

// The name of the preset nearest to width / height by logarithmic distance;
// on an exact tie the earlier preset wins. `width` and `height` are numbers
// or numeric text (a boolean counts as 1 or 0). Throws ValueError
// "产品比例无效，请手动选择尺寸。" for a value that is not finite or not above
// 0, and a conversion failure of its own for anything that is not a number
// (text such as "abc", null, a list); an empty table is a failure too.
std::string closest_ratio(const ojson& width, const ojson& height,
                          std::span<const RatioPreset> presets = IMAGE_RATIO_PRESETS);

// The photo as the request carries it: the first frame, upright by its EXIF
// orientation, shrunk (Lanczos, never enlarged) to at most
// RATIO_PHOTO_MAX_SIDE per side, laid on white, a JPEG of quality
// RATIO_PHOTO_QUALITY without metadata. Throws the file's or the image
// layer's own failure.
std::string ratio_photo_jpeg(const std::filesystem::path& image);

// The one user message of the ratio request: the instruction, then the JPEG
// as a data URL read in detail "high".
ojson ratio_messages(std::string_view jpeg);

// The first innermost "{...}" span of a model's text (an opening brace, the
// first closing brace after it, no other brace between), or nullopt.
std::optional<std::string_view> first_innermost_object(std::string_view text);

class ProductRatioResolver final : public batch::ProductRatioResolver {
 public:
  // The chat request's time-outs: 15 s to connect, 120 s with no byte moving.
  static constexpr net::Timeouts DEFAULT_TIMEOUTS{15, 120};

  // Stores its arguments and does nothing else. A null stop event never stops.
  ProductRatioResolver(std::string endpoint, std::string key, std::string model,
                       std::span<const RatioPreset> presets = IMAGE_RATIO_PRESETS,
                       std::shared_ptr<platform::StopEvent> stop_event = nullptr,
                       net::Timeouts timeouts = DEFAULT_TIMEOUTS);

  // The preset name of the photo. Blocks for one chat request, or while
  // another thread's analysis of the same file version runs. Throws the file
  // system's failure for a file whose status cannot be read, "任务已停止。"
  // when the run stops, "产品比例识别未完成，请手动选择尺寸或稍后重试。" to a
  // waiter whose owner found nothing, and analyze's failures to the owner.
  std::string resolve(const std::filesystem::path& image) override;

  // One analysis, no cache: the photo, one POST, the reply read. Throws
  // "自动尺寸识别暂不可用，请手动选择尺寸。" for an empty key before the file
  // is opened, the image layer's failure for a file that is not a picture,
  // and "无法可靠识别产品比例，请手动选择尺寸后重试。" with the underlying
  // failure as its cause for everything from the request on.
  std::string analyze(const std::filesystem::path& image);

  // How many calls are waiting for another thread's analysis right now.
  std::size_t waiters() const { return waiters_.load(); }

 private:
  // Resolved path, size in bytes, modification time in nanoseconds.
  using Token = std::tuple<std::string, std::uintmax_t, long long>;
  // Set once, when the owner's analysis ends, whatever its outcome.
  struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };

  static Token token_of(const std::filesystem::path& image);
  bool stopped() const { return stop_event_ && stop_event_->is_set(); }
  std::string wait_for_owner(const Token& token, const std::shared_ptr<Pending>& pending);
  std::string read_reply(const ojson& reply) const;

  const std::string endpoint_;
  const std::string key_;
  const std::string model_;
  const std::span<const RatioPreset> presets_;
  const std::shared_ptr<platform::StopEvent> stop_event_;
  const net::Timeouts timeouts_;

  std::mutex lock_;  // guards cache_ and pending_ only
  std::map<Token, std::string> cache_;
  std::map<Token, std::shared_ptr<Pending>> pending_;
  std::atomic<std::size_t> waiters_{0};
};

// The batch run's factory: one resolver over IMAGE_RATIO_PRESETS per run.
std::shared_ptr<batch::ProductRatioResolver> make_product_ratio_resolver(const batch::RatioResolverArgs& args);

}  // namespace kestrune::tools
