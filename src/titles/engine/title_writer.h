#pragma once
// The title writer's engine: every operation it offers, in one place, in the
// order a title run meets them. Nothing here touches Tk; all of it may run on
// any thread. The page (title_writer_page.h) and the run build on it.
//
// Failures carry a Chinese sentence for the user; the HTTP client's and the
// JSON reader's own failures pass through unchanged, and a failed photo is
// worded for the task log by friendly_title_error.
#include <array>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "core/natural_order.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "titles/engine/title_tables.h"

namespace kestrune::titles {

namespace fs = std::filesystem;

// --- Photo order --------------------------------------------------------------

// The sort key of a photo: its file name (with extension, without folders) in
// natural order with full case folding, so 1, 2, 10 come as people count
// them and letter case does not matter. Use it in a stable sort: names with
// equal keys (a1.jpg and A1.JPG, 01.jpg and 1.jpg) keep the listing's order.
NaturalKey natural_sort_key(const fs::path& path);

// --- Title models and built-in instructions -----------------------------------

// The copy version of a title-model file: its top-level "version" as a whole
// number (absent: 0; a fraction is cut toward zero, a text holding a whole
// number counts, true is 1), or -1 when the file is missing, unreadable, not
// UTF-8, not JSON, not an object or its version is no number. Never throws.
long long title_models_copy_version(const fs::path& path);

// The title models offered on the page, read anew on every call from the two
// copies of "title_models.json": the per-user copy (service::title_models_dir(),
// created when missing) and the one in `program_dir`, the higher version
// first, the per-user copy on a tie. The first copy whose "models" is a
// non-empty list decides: its objects with a non-empty "name" and "model", in
// file order, migrated (migrate_title_models). Unusable copies are passed over
// without a message. Throws only when the per-user folder cannot be created.
ojson load_title_models(const fs::path& program_dir = platform::runtime_dir());

// The two marketplace instructions ("亚马逊", "TEMU"): the built-in texts,
// each replaced by the trimmed non-blank text of the first copy (in the order
// above) whose "builtin_prompts" is a non-empty object. A new map every call.
std::map<std::string, std::string> load_builtin_title_prompts(const fs::path& program_dir = platform::runtime_dir());

// --- The request for one photo ------------------------------------------------

// The byte limit of the photo a title request carries.
inline constexpr std::size_t MODEL_IMAGE_MAX_BYTES = 100000;
// The longest side the photo keeps before the search, and the side and
// quality ladders the search walks (sides outside, qualities inside).
inline constexpr int MODEL_IMAGE_MAX_SIDE = 1600;
inline constexpr std::array<int, 7> MODEL_IMAGE_SIDES = {1600, 1400, 1200, 1000, 800, 640, 512};
inline constexpr std::array<int, 7> MODEL_IMAGE_QUALITIES = {82, 72, 62, 52, 42, 34, 26};

// The size a picture of width x height gets when its longest side is brought
// down to `side`: both sides times side / longest side, each cut toward zero
// and at least 1. A picture no longer than `side` keeps its size.
std::pair<int, int> model_image_size(int width, int height, int side);

// The photo as a JPEG a vision model takes within a request: (bytes,
// "image/jpeg"). First frame only, turned upright by its EXIF orientation,
// laid on white, its longest side capped at MODEL_IMAGE_MAX_SIDE; then, for
// each side of the ladder (every candidate made from the capped picture) and
// each quality, a progressive JPEG with optimised tables and no metadata; the
// first one of at most `max_bytes` bytes is returned. Throws the image
// layer's failure for a file that is missing or does not decode, and
// "图片压缩到 100K 以内后清晰度仍不符合要求。" when none of the 49 fits.
std::pair<std::string, std::string> compress_image_for_model(const fs::path& path,
                                                             std::size_t max_bytes = MODEL_IMAGE_MAX_BYTES);

// The prompt of one title request: the instruction (DEFAULT_INSTRUCTION when
// blank), the product-name rule, the file name, the platform and the
// platform's JSON clause ("亚马逊": Amazon's limits; anything else: TEMU).
std::string title_prompt(const fs::path& image_path, std::string_view platform, std::string_view instruction,
                         std::string_view language, std::string_view product_name);

// The chat-completions address of a title model's `base_url`: trimmed, its
// trailing "/" dropped, "/chat/completions" added after "/v1", and
// "/v1/chat/completions" after anything else that does not end in it.
std::string title_endpoint(std::string_view base_url);

// The request body: model, one user message of the prompt and the JPEG bytes
// as a Base64 data URL (detail "high"), temperature 0.2 except for "gpt-5" and "gpt-6"
// models, a JSON-object reply, and thinking disabled for Volcengine.
ojson title_request_body(const ojson& model_config, const std::string& prompt, std::string_view jpeg);

// The model's JSON cleaned: `title` and `risk` as text with white space runs
// made one blank; under "亚马逊" the title cut to 45 characters, `highlights`
// cleaned and cut to 125, `search_terms` lower-cased to a-z, 0-9 and single
// blanks within 250 bytes. Throws "模型返回的标题为空。" for an empty title.
ojson clean_title_result(ojson data, std::string_view platform);

// The read time-out of a title request, in seconds.
inline constexpr double TITLE_READ_TIMEOUT = 150;

// One photo's title: compresses the photo, sends one chat-completions POST
// to the model record's provider with the key `api_keys` holds for its
// `provider` ("openai" when absent, compared exactly) and cleans the reply.
// The key goes only to the endpoint's own origin, over https or to exact
// loopback; an endpoint that fails this is refused before anything is sent.
// Connect time-out 20 s; `timeout` is the longest wait with no byte moving.
// Any key the reply echoes is masked before the reply is read. Every call is
// one task-history record "写标题" with its sending stages. One attempt; every
// failure goes to the caller.
ojson analyze_title(const fs::path& image_path, std::string_view platform, std::string_view instruction,
                    std::string_view language, std::string_view product_name, const ojson& model_config,
                    const std::map<std::string, std::string>& api_keys, double timeout = TITLE_READ_TIMEOUT);

// --- Reading the model's reply ------------------------------------------------

// A model's text without the white space around it and without a code fence
// at its very start ("```", "```json" in any case, and the blanks after) and
// at its very end ("```" and the blanks before); one pass, whatever the text.
std::string strip_code_fences(std::string_view reply);

// The JSON object in a model's text: code fences at the very start and end
// are dropped; when the rest is no JSON, the stretch from the first "{" to
// the last "}" is read instead. Throws "模型没有返回可识别的 JSON 标题结果。"
// when there is no such stretch, TitleReplySyntaxError (the JSON reader's own
// words) when it is no JSON either, and "模型返回格式不正确。" for a value that
// is not an object.
ojson extract_json(std::string_view text);

// The model's text in a chat-completions reply: the first choice's content,
// a text as it is or the "text" of each object part joined by line feeds.
// Throws "接口未返回标题内容：" with the first 300 characters of the reply
// (provider keys masked) when there is no choice.
std::string response_text(const ojson& payload);

// A failure of the reply's JSON text, in the JSON reader's own words.
KESTRUNE_ERROR_CLASS(TitleReplySyntaxError, Error);

// --- Wording failures ---------------------------------------------------------

// The short reason shown for a failed photo, never empty: "违反平台政策" when
// the failure's text mentions a policy word (tested first), "接口连接失败" for
// a failure of the HTTP exchange itself, else its public wording cut to 160
// characters ("接口处理失败" when nothing is left).
std::string friendly_title_error(const std::exception_ptr& failure);

// Whether a failure is one of the HTTP exchange itself (connection, TLS,
// proxy, time-out, address, redirection, a body that broke off or is no JSON),
// the only failures a retry may answer. An error status is not one.
bool is_retryable_connection_error(const std::exception_ptr& failure);
// The reason given for a reply that arrived but cannot be used (not JSON,
// nested too deeply, over the size limit).
inline constexpr std::string_view UNUSABLE_REPLY_REASON = "服务返回的内容无法使用";

// --- Names and risk levels ----------------------------------------------------

// The longest stem a retitled copy may get, in UTF-8 bytes: the copy's name is
// the stem, a collision ending "_N" (up to ten bytes) and the photo's suffix
// (at most five bytes), and a Linux file name holds 255 bytes.
inline constexpr std::size_t TITLE_NAME_MAX_BYTES = 255 - 10 - 5;

// A file-name stem made of a title: the characters < > : " / \ | ? * and
// controls become blanks, white space runs become one blank, blanks and dots
// go from both ends, at most 150 characters and TITLE_NAME_MAX_BYTES bytes
// are kept (cut between characters) and blanks and dots go from the end
// again. `fallback`, unchanged, when nothing is left.
std::string safe_filename(std::string_view title, std::string_view fallback);

// The risk level a model's risk note names: "high", "medium", "low", or "" when
// none. Only the first 40 non-blank characters count; a stated level
// (风险等级：高, 【中】, a note beginning 低风险) wins over words such as 较高.
std::string risk_level(std::string_view risk);

// --- The ordered request pool -------------------------------------------------

// How many title requests may be outstanding at once for a title model: 20
// for the built-in OpenAI model (provider exactly "openai", model lower-cased
// "gpt-5.6-sol" or its retired name "gpt-6.1-sol"), 1 for every other.
int title_workers(const ojson& config);

// One photo's outcome, handed over in input order.
struct TitleItem {
  std::size_t index = 0;     // the photo's position, from 1
  fs::path image;            // the photo as it was given
  ojson data;                // what the job returned; null when it failed
  std::exception_ptr error;  // what the job threw; null when it succeeded
};

using TitleJob = std::function<ojson(const fs::path& image)>;

// Runs one job per photo on at most `workers` threads ("title-request1",
// "title-request2", ...) and hands the outcomes back strictly in input order.
//
// Nothing starts before the first next(). That call submits up to `workers`
// photos; every later call first submits one more, so at most `workers`
// photos are submitted and not yet handed over, and while the caller works on
// an item only `workers` - 1 are outstanding. The stop event is read before
// each submission: once set, nothing more is submitted, but every photo
// already submitted still runs and is handed over, in order (its title is
// paid for). Each photo is submitted at most once. A job's failure becomes its
// item's `error`; the sequence goes on.
//
// Destroying the sequence before its end waits for the submitted jobs (their
// outcomes are dropped) and joins the threads.
class OrderedTitleResults {
 public:
  OrderedTitleResults(std::vector<fs::path> files, TitleJob work, int workers,
                      std::shared_ptr<const platform::StopEvent> stop);
  ~OrderedTitleResults();
  OrderedTitleResults(const OrderedTitleResults&) = delete;
  OrderedTitleResults& operator=(const OrderedTitleResults&) = delete;

  // The next item, waiting as long as its job runs; nullopt at the end (all
  // photos handed over, or stopped and the submitted ones handed over).
  std::optional<TitleItem> next();

 private:
  struct Pool;
  struct Pending {
    std::size_t index;
    fs::path image;
    std::future<ojson> outcome;
  };

  bool submit();
  void shut_down() noexcept;

  std::vector<fs::path> files_;
  std::shared_ptr<const TitleJob> work_;
  int workers_;
  std::shared_ptr<const platform::StopEvent> stop_;
  std::size_t read_ = 0;          // photos taken from files_
  bool started_ = false;
  bool handed_over_ = false;      // an item went out: refill on the next call
  bool ended_ = false;
  std::deque<Pending> pending_;
  std::unique_ptr<Pool> pool_;
};

// The sequence for `files` (see OrderedTitleResults); `workers` must be at
// least 1 (title_workers never gives less).
OrderedTitleResults ordered_title_results(std::vector<fs::path> files, TitleJob work, int workers,
                                          std::shared_ptr<const platform::StopEvent> stop);

}  // namespace kestrune::titles
