#include "tools/workflows/product_ratio.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "generation/client/provider_errors.h"
#include "generation/video/builtin_chat.h"
#include "imaging/fit_box.h"
#include "imaging/image_bytes.h"
#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {

namespace fs = std::filesystem;

const std::string_view PRODUCT_RATIO_INSTRUCTION =
    "识别图片中主要产品的正面印花或设计区域，还原为正面平铺后估计其宽高比例。"
    "忽略照片画布、场景、留白、包装、道具和商品详情页边框。如图片本身就是独立二维印花，使用该印花画布比例。"
    "透视商品需估计展开后的实际正面比例，不用透视包围框比例。不要猜测厘米或英寸等物理尺寸。保持产品展示的横竖方向。"
    "多个不同产品、遮挡严重或无法可靠估计时confidence必须低于0.6。"
    "只返回JSON：{\"width\":正数,\"height\":正数,\"confidence\":0到1}。";

namespace {

const char* const INVALID_RATIO = "产品比例无效，请手动选择尺寸。";
const char* const STOPPED = "任务已停止。";
const char* const OWNER_FAILED = "产品比例识别未完成，请手动选择尺寸或稍后重试。";
const char* const NO_KEY = "自动尺寸识别暂不可用，请手动选择尺寸。";
const char* const UNRELIABLE = "无法可靠识别产品比例，请手动选择尺寸后重试。";

// A JSON value as a number the way a float conversion takes it: numbers as
// they are, booleans as 1 and 0, text parsed as a decimal number; anything
// else fails with a conversion failure of its own.
double number_of(const ojson& value, std::string_view name) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (const std::optional<double> parsed = text::parse_float(text)) return *parsed;
    throw ValueError(fmt::format("{} 不是数字：{}", name, short_api_error(text)));
  }
  throw Error(fmt::format("{} 必须是数字或数字文本，而不是 {}", name, value.type_name()),
              {.kinds = kinds_of(Kind::wrong_type)});
}

}  // namespace

std::string closest_ratio(const ojson& width, const ojson& height, std::span<const RatioPreset> presets) {
  const double w = number_of(width, "width");
  const double h = number_of(height, "height");
  if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0)) throw ValueError(INVALID_RATIO);
  if (presets.empty()) throw ValueError("没有可选的比例预设。");
  const RatioPreset* best = nullptr;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const RatioPreset& preset : presets) {
    // Written exactly so, so that ties fall where they always fell.
    const double distance = std::abs(std::log((w / h) / (static_cast<double>(preset.width_ratio) /
                                                         static_cast<double>(preset.height_ratio))));
    if (!best || distance < best_distance) {
      best = &preset;
      best_distance = distance;
    }
  }
  return std::string(best->name);
}

std::string ratio_photo_jpeg(const fs::path& image) {
  const std::optional<std::string> bytes = read_file_bytes(image);
  if (!bytes) throw Error("无法打开图片文件。", {.kinds = kinds_of(Kind::file_not_found)});
  // A JPEG decoder shrinks while it decodes as far as the target allows, so a
  // 6000 x 4000 photo is never held whole at full size.
  const imaging::SizeRule within = [](int width, int height) {
    const auto size = imaging::shrink_to_fit(width, height, RATIO_PHOTO_MAX_SIDE, RATIO_PHOTO_MAX_SIDE);
    return imaging::TargetSize{size.width, size.height};
  };
  imaging::ResizeOptions options;
  options.alpha = imaging::AlphaRule::flatten_on_white;
  const imaging::DecodedPicture picture = imaging::decode_image_resized(*bytes, within, imaging::USER_IMAGE_LIMITS,
                                                                        options);
  return imaging::encode_jpeg(picture.image, RATIO_PHOTO_QUALITY);
}

ojson ratio_messages(std::string_view jpeg) {
  return ojson::array({vision_message(std::string(PRODUCT_RATIO_INSTRUCTION), jpeg)});
}

std::optional<std::string_view> first_innermost_object(std::string_view text) {
  // The first closing brace after any opening one ends the span that opens at
  // the last opening brace before it; every earlier opening brace meets
  // another opening brace first.
  std::optional<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      open = i;
    } else if (text[i] == '}' && open) {
      return text.substr(*open, i - *open + 1);
    }
  }
  return std::nullopt;
}

ProductRatioResolver::ProductRatioResolver(std::string endpoint, std::string key, std::string model,
                                           std::span<const RatioPreset> presets,
                                           std::shared_ptr<platform::StopEvent> stop_event, net::Timeouts timeouts)
    : endpoint_(std::move(endpoint)),
      key_(std::move(key)),
      model_(std::move(model)),
      presets_(presets),
      stop_event_(std::move(stop_event)),
      timeouts_(timeouts) {}

ProductRatioResolver::Token ProductRatioResolver::token_of(const fs::path& image) {
  const fs::path resolved = fs::weakly_canonical(fs::absolute(image));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0)
    throw fs::filesystem_error("无法读取图片文件信息", resolved, std::error_code(errno, std::generic_category()));
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return {resolved.string(), static_cast<std::uintmax_t>(st.st_size), mtime_ns};
}

std::string ProductRatioResolver::resolve(const fs::path& image) {
  const Token token = token_of(image);
  std::shared_ptr<Pending> pending;
  bool owner = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (const auto hit = cache_.find(token); hit != cache_.end()) return hit->second;
    if (const auto found = pending_.find(token); found != pending_.end()) {
      pending = found->second;
    } else {
      pending = std::make_shared<Pending>();
      pending_.emplace(token, pending);
      owner = true;
    }
  }
  if (!owner) return wait_for_owner(token, pending);

  // Whatever the outcome, the key leaves the in-flight map before its waiters
  // wake, so that a later call either finds the answer or asks again.
  struct Release {
    ProductRatioResolver& self;
    const Token& token;
    const std::shared_ptr<Pending>& pending;
    ~Release() {
      {
        std::lock_guard<std::mutex> guard(self.lock_);
        self.pending_.erase(token);
      }
      {
        std::lock_guard<std::mutex> done(pending->mutex);
        pending->done = true;
      }
      pending->changed.notify_all();
    }
  } release{*this, token, pending};

  if (stopped()) throw Error(STOPPED);
  std::string name = analyze(std::get<0>(token));
  // The request is never cut short by Stop; an answer that comes back after
  // it belongs to no task any more.
  if (stopped()) throw Error(STOPPED);
  std::lock_guard<std::mutex> guard(lock_);
  cache_.emplace(token, name);
  return name;
}

std::string ProductRatioResolver::wait_for_owner(const Token& token, const std::shared_ptr<Pending>& pending) {
  {
    ++waiters_;
    struct Leave {
      std::atomic<std::size_t>& count;
      ~Leave() { --count; }
    } leave{waiters_};
    std::unique_lock<std::mutex> wait(pending->mutex);
    while (!pending->done) {
      if (pending->changed.wait_for(wait, RATIO_WAIT_STEP, [&] { return pending->done; })) break;
      if (stopped()) throw Error(STOPPED);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (const auto hit = cache_.find(token); hit != cache_.end()) return hit->second;
  throw Error(OWNER_FAILED);
}

std::string ProductRatioResolver::analyze(const fs::path& image) {
  if (key_.empty()) throw Error(NO_KEY);
  const ojson messages = ratio_messages(ratio_photo_jpeg(image));
  try {
    const BuiltinChatCall call{"产品比例识别", "产品比例识别", timeouts_};
    return read_reply(post_chat({endpoint_, key_, model_}, messages, call));
  } catch (...) {
    throw Error(UNRELIABLE, {.cause = std::current_exception()});
  }
}

std::string ProductRatioResolver::read_reply(const ojson& reply) const {
  // Content that is no text and no list of parts reads as empty and so holds
  // no object.
  const std::string text = chat_reply_text(reply);
  const std::optional<std::string_view> span = first_innermost_object(text);
  if (!span) throw Error("回复中没有 JSON 对象。");
  const std::optional<ojson> data = parse_json(*span);
  if (!data || !data->is_object()) throw Error("回复中的 JSON 对象无法解析。");
  const ojson* confidence = settings_value(*data, "confidence");
  const double c = confidence ? number_of(*confidence, "confidence") : 0.0;
  if (!std::isfinite(c) || c < MIN_RATIO_CONFIDENCE || c > MAX_RATIO_CONFIDENCE)
    throw Error(fmt::format("识别置信度不足：{}", c));
  const ojson* width = settings_value(*data, "width");
  const ojson* height = settings_value(*data, "height");
  return closest_ratio(width ? *width : ojson(), height ? *height : ojson(), presets_);
}

std::shared_ptr<batch::ProductRatioResolver> make_product_ratio_resolver(const batch::RatioResolverArgs& args) {
  return std::make_shared<ProductRatioResolver>(args.endpoint, args.key, args.model, IMAGE_RATIO_PRESETS,
                                                args.stop_event);
}

}  // namespace kestrune::tools
