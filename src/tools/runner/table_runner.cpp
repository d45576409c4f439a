/*
 * Produces one finished design as PNG bytes by way of an image service. `generate_entry_bytes`
 * takes a joined design from the cache or has the model draw a half, which is normalised and
 * mirrored; unless text is turned off, a second request then paints a transparent lettering layer
 * that is composited on top. Both requests go through `runner_submit`, which records whether a
 * failed one had left the machine, and the outer handler turns that record into the exception
 * type. The cached design is the unlettered one, and it is removed once the PNG has been encoded.
 */
#include "tools/runner/table_runner.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/client/image_client_family.h"
#include "imaging/image_bytes.h"
#include "imaging/image_bytes_format.h"
#include "platform/paths.h"
#include "records/generation_outcome.h"
#include "tools/fileops/png_parallel.h"
#include "tools/runner_half_sizes.h"
#include "tools/table_runner_text.h"

namespace kestrune::tools::table_runner {

using vips::VImage;
namespace fs = std::filesystem;

namespace {

// Every runner request waits this long for its one answer.
constexpr long long kRunnerTimeoutSeconds = 240;
constexpr std::string_view kStoppedCode = "E-STOPPED";

// Reports a stop as an ordinary `Error` whose code, not its message, marks it; the message differs
// between callers.
[[noreturn]] void stopped(std::string message) {
  ErrorOptions options;
  options.code = std::string(kStoppedCode);
  throw Error(std::move(message), std::move(options));
}

struct CanvasRow {
  std::string_view level;
  HalfSize single_line;
  HalfSize two_lines;
};
// Canvas sizes per level: single lines are 3:1 and two-line lettering is square, the same ratios
// `text_prompt` asks for.
constexpr CanvasRow kTextCanvases[] = {
    {"1K", {1008, 336}, {1024, 1024}},
    {"2K", {2016, 672}, {2048, 2048}},
    {"4K", {3840, 1280}, {3072, 3072}},
};

// The layer's request folder and its one file, gone however the request ends.
class TextUploadFolder {
 public:
  TextUploadFolder() : path_(platform::make_temp_dir("qvrn_runner_text_")) {}
  ~TextUploadFolder() {
    // The `error_code` form keeps the destructor from throwing while another exception may be
    // unwinding.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TextUploadFolder(const TextUploadFolder&) = delete;
  TextUploadFolder& operator=(const TextUploadFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, because buffered bytes may fail to reach the disk only at the flush.
  out.close();
  if (!out) throw Error("无法写入桌旗文字图层的临时文件。");
}

// Takes the lowest bit of one random word, which gives either layout even odds.
bool os_random_single_line() {
  std::random_device device;
  return (device() & 1u) != 0;
}

// Header of a cached design: a tag, then width and height.
constexpr char kCacheTag[4] = {'R', 'G', 'B', 'A'};
// Four tag bytes and two 32-bit integers make 12 bytes; the pixels follow directly.
constexpr std::size_t kCacheHeader = sizeof kCacheTag + 2 * sizeof(std::int32_t);

}  // namespace

// Stores the size in native byte order, then tightly packed RGBA rows. A 336 x 2016 design takes
// 12 + 2,709,504 bytes. `design_from_cache` relies on this exact layout, so the two must change
// together.
std::string cached_design(const VImage& design) {
  const VImage rgba = rgba_in_memory(design);
  const std::int32_t size[2] = {rgba.width(), rgba.height()};
  const std::size_t pixels = static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * 4;
  std::string out(kCacheHeader + pixels, '\0');
  std::memcpy(out.data(), kCacheTag, sizeof kCacheTag);
  std::memcpy(out.data() + sizeof kCacheTag, size, sizeof size);
  std::memcpy(out.data() + kCacheHeader, rgba.data(), pixels);
  return out;
}

// Rejects a wrong tag, a non-positive size, or a pixel count that differs from width x height x 4.
// The size is copied out only if the header is complete; otherwise both values stay 0.
VImage design_from_cache(std::string_view stored) {
  std::int32_t size[2] = {0, 0};
  if (stored.size() >= kCacheHeader) std::memcpy(size, stored.data() + sizeof kCacheTag, sizeof size);
  if (stored.size() < kCacheHeader || std::memcmp(stored.data(), kCacheTag, sizeof kCacheTag) != 0 || size[0] <= 0 ||
      size[1] <= 0 ||
      stored.size() - kCacheHeader != static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * 4)
    throw Error("桌旗半幅缓存已损坏。");
  imaging::ensure_image_library();
  // libvips only borrows the buffer here. The final `copy_memory` gives the image its own pixels,
  // so it may outlive `stored`.
  return VImage::new_from_memory(const_cast<char*>(stored.data() + kCacheHeader), stored.size() - kCacheHeader,
                                 size[0], size[1], 4, VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

// An unknown level gives `nullopt`; `ai_add_runner_text` turns that into an error before any
// request is made.
std::optional<HalfSize> runner_text_canvas(std::string_view level, bool single_line) {
  for (const auto& row : kTextCanvases)
    if (row.level == level) return single_line ? row.single_line : row.two_lines;
  return std::nullopt;
}

// The fallback covers a missing key only. A key stored with an empty value returns empty, which is
// why the prompt builders test for blank text themselves.
std::string TableRunner::setting(const std::string& key, std::string_view fallback) const {
  const auto it = runner_settings.find(key);
  return it == runner_settings.end() ? std::string(fallback) : it->second;
}

std::unique_ptr<MultiProviderImageClient> TableRunner::runner_client(const std::string& size,
                                                                     std::string_view background) const {
  const std::shared_ptr<const BuiltinServiceValues> service = builtin_service();
  ImageClientSettings s;
  s.provider = std::string(BUILTIN_PROVIDER);
  s.api_key = service->api_key;
  s.base_url = service->generation_url;
  s.model = model_for_family(setting("image_model_family", DEFAULT_MODEL_FAMILY));
  s.size = size;
  s.quality = setting("quality", "high");
  s.output_format = image_request_output_format("png", background);
  s.timeout = kRunnerTimeoutSeconds;
  // No retries inside the client: a failure comes straight back to `runner_submit`, and whoever
  // receives the exception decides about another attempt.
  s.retries = 0;
  s.background = std::string(background);
  // The lambda holds its own copy of the stop handle, so it does not depend on this runner's
  // lifetime; without a handle it reports no stop.
  s.stop_event = [stop = stop_event] { return stop && stop->is_set(); };
  return std::make_unique<MultiProviderImageClient>(std::move(s));
}

PromptOverrides TableRunner::runner_prompt_overrides() const {
  return PromptOverrides{setting("extract_prompt", ""), setting("text_prompt", "")};
}

// Both flags describe the latest submission only. They are cleared first, so a lettering request
// does not inherit the state of the extraction before it, and a successful return leaves them
// false. The original exception passes through unchanged.
std::string TableRunner::runner_submit(MultiProviderImageClient& client, const std::vector<fs::path>& refs,
                                       const std::string& prompt) {
  runner_submission_seen = false;
  runner_chargeable_retry = false;
  try {
    return client.generate_from_images(refs, prompt);
  } catch (...) {
    // The client keeps the state per thread: read it here, on the sender.
    runner_submission_seen = client.submission_state() != "not_sent";
    // Asks for the request context and the model family as well, since whether a repeat may cost
    // again is judged from both.
    runner_chargeable_retry =
        chargeable_submission_retry(submission_context(client.request_context(), client.model_family()));
    throw;
  }
}

// A blank custom prompt falls back to the default. The prompt is passed as a format argument, so
// braces typed by the user are kept as text; the size and the half-only rule are appended to
// either version.
std::string TableRunner::extraction_prompt(int width, int height) const {
  std::string prompt = text::strip(runner_prompt_overrides().extract);
  if (prompt.empty()) prompt = std::string(RUNNER_EXTRACT_PROMPT_DEFAULT);
  return fmt::format(
      "{}\n最终必须输出竖版半幅，不得输出横向完整桌旗或两端对称图。宽{}、高{}像素；主体区域、背景和边饰布局严格遵循当前三级框架提示词。",
      prompt, width, height);
}

VImage TableRunner::extract_runner_half(const fs::path& path, std::string_view level) {
  const RunnerHalfSize* half = find_runner_half_size(level);
  if (!half) half = find_runner_half_size("1K");
  const std::unique_ptr<MultiProviderImageClient> client =
      runner_client(fmt::format("{}x{}", half->width, half->height), "正常");
  const std::string prompt = extraction_prompt(half->width, half->height);
  // The last stop check before the request is sent; a stop here leaves nothing submitted.
  if (stop_event && stop_event->is_set()) stopped("已停止");
  const std::string bytes = runner_submit(*client, {path}, prompt);
  return rgba_in_memory(imaging::decode_image_bytes(bytes, imaging::PROVIDER_RESULT_LIMITS).image);
}

// Joins base prompt, wording and layout in that order. Manual text is to be copied word for word;
// when it is empty, the model is asked to choose a phrase of two to four English words.
std::string TableRunner::text_prompt(const std::string& manual_text, bool single_line) const {
  std::string base = text::strip(runner_prompt_overrides().text);
  if (base.empty()) base = std::string(RUNNER_TEXT_PROMPT_DEFAULT);
  const std::string wording =
      manual_text.empty() ? "根据上传图案自行选择2至4个常见英文单词的节日或主题短语，无品牌无年份，不按文件名猜测。"
                          : "逐字使用用户文字：" + manual_text + "。不得改写或增删。";
  const std::string layout = single_line
                                 ? "横向单行艺术字，使用3:1画布。"
                                 : "两行艺术字，使用1:1画布。字体组合、层级、交叠、错位和字距根据画风自主设计，不固定模板。";
  return base + "\n" + wording + "\n" + layout;
}

VImage TableRunner::ai_add_runner_text(const VImage& image, const fs::path& /*source_path*/, std::string_view level,
                                       const std::string& manual_text, std::string_view layout_mode) {
  bool single_line = layout_mode == "单行";
  // The automatic mode asks `draw_single_line` if one is set and otherwise draws at random, so a
  // caller can fix the outcome. Any mode other than these two means two lines.
  if (layout_mode == "自动多样") single_line = draw_single_line ? draw_single_line() : os_random_single_line();
  const std::optional<HalfSize> canvas = runner_text_canvas(level, single_line);
  if (!canvas) throw Error(fmt::format("不支持的尺寸档位：{}", level));
  const std::unique_ptr<MultiProviderImageClient> client =
      runner_client(fmt::format("{}x{}", canvas->width, canvas->height), BACKGROUND_TRANSPARENT);
  const std::string prompt = text_prompt(manual_text, single_line);

  // Declared outside the block so the reply outlives the upload folder, which is deleted before
  // decoding starts and also when the request throws.
  std::string reply;
  {
    const TextUploadFolder folder;
    const fs::path upload = folder.path() / "runner.png";
    write_bytes(upload, encode_png_in_parallel(rgba_in_memory(image)));
    // Checked after the PNG has been encoded and written, so a stop arriving during that work
    // still prevents the request.
    if (stop_event && stop_event->is_set()) stopped("已停止");
    reply = runner_submit(*client, {upload}, prompt);
  }
  const VImage layer = imaging::decode_image_bytes(reply, imaging::PROVIDER_RESULT_LIMITS).image;
  return composite_runner_text(image, layer, single_line);
}

// Builds a fresh `TableRunner` for each call, so settings and submission flags are not shared
// between entries. The half cache is the shared state, and it is touched only under its lock.
std::string TableRunner::generate_entry_bytes(const batch::EntryBytesRequest& request) {
  // Static, so the reference bound below stays valid when the request carries no settings.
  static const ojson kNoSettings = ojson::object();
  const ojson& settings = request.settings ? *request.settings : kNoSettings;
  TableRunner runner(request.stop_event,
                     {{"extract_prompt", request.prompt},
                      {"text_prompt", request.runner_text_prompt},
                      {"quality", settings_stored_text(settings, "quality", "high")},
                      {"image_model_family", settings_stored_text(settings, "image_model_family", DEFAULT_MODEL_FAMILY)}});
  const std::string level = settings_stored_text(settings, "image_size_level", "1K");
  if (request.stop_event && request.stop_event->is_set()) stopped("任务已停止");

  batch::RunnerHalfCache* cache = request.half_cache.get();
  try {
    std::optional<VImage> design;
    if (cache) {
      std::string stored;
      {
        // The lock covers only the lookup and the copy of the bytes; decoding happens after it is
        // released. Two requests with the same key can therefore both miss and both draw.
        const std::lock_guard<std::mutex> held(cache->lock);
        const auto it = cache->halves.find(request.cache_key);
        if (it != cache->halves.end()) stored = it->second;
      }
      if (!stored.empty()) design = design_from_cache(stored);
    }
    if (!design) {
      // Source images are needed only on a cache miss; a cached design goes on without them.
      if (request.refs.empty()) throw Error("桌旗任务没有来源图片。");
      const VImage drawn = runner.extract_runner_half(request.refs.front(), level);
      const RunnerHalfSize* size = find_runner_half_size(level);
      if (!size) throw Error(fmt::format("不支持的尺寸档位：{}", level));
      // The half is brought to the exact size before joining. A blend of 0 asks for the plain
      // mirrored join, without the seam repair.
      design = runner_join(normalise_runner_half(drawn, HalfSize{size->width, size->height}), 0);
      // Stored before lettering, so if that step fails, another attempt with the same key skips
      // the extraction request.
      if (cache) {
        std::string stored = cached_design(*design);
        const std::lock_guard<std::mutex> held(cache->lock);
        cache->halves[request.cache_key] = std::move(stored);
      }
    }

    const std::string mode = settings_stored_text(settings, "runner_text_mode", "自动生成");
    if (mode != "不添加文字") {
      // Only the manual mode passes the user's words. In other modes the empty string leads
      // `text_prompt` to let the model choose.
      const std::string manual = mode == "手动输入" ? settings_stored_text(settings, "runner_manual_text", "") : "";
      const std::string layout = settings_stored_text(settings, "runner_text_layout", "自动多样");
      const fs::path source = request.refs.empty() ? fs::path() : request.refs.front();
      design = runner.ai_add_runner_text(*design, source, level, manual, layout);
    }

    std::string png = encode_png_in_parallel(*design);
    // Erased only after encoding succeeded; a failure up to that point keeps the design available
    // for another attempt.
    if (cache) {
      const std::lock_guard<std::mutex> held(cache->lock);
      cache->halves.erase(request.cache_key);
    }
    return png;
  } catch (...) {
    // A failure with nothing known to be submitted, such as a stop before sending, is rethrown as
    // it is and keeps its own type and code.
    if (!runner.runner_submission_seen) throw;
    // Taken inside the handler, where the exception is still current, and attached as the cause so
    // the original error is not lost behind the summary.
    const std::exception_ptr failure = std::current_exception();
    ErrorOptions options;
    options.cause = failure;
    // Tested first because it is the narrower case: the request went out and repeating it may be
    // charged again. Other submitted failures become `SubmittedTaskError`.
    if (runner.runner_chargeable_retry) throw ChargedSubmissionRetry(error_summary(failure), std::move(options));
    throw SubmittedTaskError(error_summary(failure), std::move(options));
  }
}

}  // namespace kestrune::tools::table_runner
