/*
 * Produces the phrase record for a design, either from one request to a vision model or from a
 * fixed table of file-name keywords. auto_runner_phrase picks the first model record with a usable
 * key, posts the compressed picture with the instruction, cuts the JSON object out of the answer
 * and lays out at most five words. fallback_runner_phrase needs no network and has a default for
 * names that match nothing. Both build their result through phrase_record and so return the same
 * keys; neither calls the other, which leaves the choice to the caller.
 */
#include "tools/runner/runner_phrase.h"

#include <thread>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/uregex.h"
#include "imaging/image_bytes_urls.h"
#include "net/session.h"
#include "titles/engine/title_writer.h"

namespace kestrune::tools::table_runner {

namespace fs = std::filesystem;

// The keys named here, text, style and color, are the ones auto_runner_phrase reads from the
// answer, so the two must change together. The upper word limit is also enforced there, while
// style and color are copied as they come.
const char* const RUNNER_PHRASE_INSTRUCTION =
    "分析这张印花图案的节日、季节、主题、画风和情感含义，为桌旗正中央选择一组简短英文装饰文字。你只负责选择文案、字体风格类别和颜色，不负责排版。"
    "只返回JSON：{\"text\":\"完整文案\",\"style\":\"字体风格\",\"color\":\"#六位颜色\"}。"
    "文案2到5个英文单词，可以使用英文撇号，必须简短常见、无品牌、无IP、无年份。"
    "优雅、花卉、温馨、圣诞和乡村画风使用calligraphy；复古图案可使用vintage或serif；现代图案使用modern；童趣图案使用playful；"
    "秋季和活泼节日图案可采用两行，第一行紧凑粗体、第二行更大的手写体并轻微错位。"
    "style只能选calligraphy、script、handwritten、rustic、vintage、serif、modern、playful之一；颜色必须取自图案配色并保持清楚可读。"
    "例如圣诞图案可用Merry Christmas，秋季图案可用Happy Fall Y'all。不要解释。";

namespace {

ojson phrase_record(const std::string& text, const std::string& line1, const std::string& line2,
                    const std::string& layout, ojson style, ojson color, int rotation) {
  ojson r = ojson::object();
  r["text"] = text;
  r["line1"] = line1;
  r["line2"] = line2;
  r["layout"] = layout;
  r["style"] = std::move(style);
  r["color"] = std::move(color);
  r["rotation"] = rotation;
  return r;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  // Built once and left allocated, so no destructor runs on it at exit.
  static const Regex& spaces = *new Regex("\\s+");
  // Leading or trailing space makes the split yield empty pieces, which would otherwise count as
  // words and shift the layout.
  for (std::string& word : spaces.split(text))
    if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Joins the half-open range [from, to); an empty range gives an empty string.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

}  // namespace

ojson auto_runner_phrase(const fs::path& path, const PhraseRequestOptions& options) {
  ojson models = titles::load_title_models(options.program_dir);
  // Anything but an array is treated as an empty list, which ends in the "no model" error below.
  if (!models.is_array()) models = ojson::array();
  const std::shared_ptr<const BuiltinServiceValues> service = builtin_service();
  const std::map<std::string, std::string> keys = {{"openai", service->title_openai_api_key},
                                                   {"volcengine", service->title_volcengine_api_key}};
  // Points into `models`, which must stay alive and unchanged until the request is built.
  const ojson* config = nullptr;
  std::string key;
  for (const ojson& record : models) {
    // A record without a provider counts as "openai". Records with another provider, or with one
    // whose key is empty, are passed over, and the first match in list order wins.
    const std::string provider = settings_value(record, "provider") ? json_text_form(record["provider"]) : "openai";
    const auto it = keys.find(provider);
    if (it != keys.end() && !it->second.empty()) {
      config = &record;
      key = it->second;
      break;
    }
  }
  if (!config) throw Error("没有可用的标题视觉模型，无法自动生成文字");

  const auto [jpeg, mime] = titles::compress_image_for_model(path);
  ojson payload = ojson::object();
  payload["model"] = settings_value(*config, "model") ? (*config)["model"] : ojson("");
  payload["messages"] = ojson::array(
      {{{"role", "user"},
        {"content", ojson::array({{{"type", "text"}, {"text", RUNNER_PHRASE_INSTRUCTION}},
                                  {{"type", "image_url"},
                                   {"image_url", {{"url", "data:" + mime + ";base64," + base64_encode(jpeg)},
                                                  {"detail", "high"}}}}})}}});
  payload["temperature"] = 0.2;
  // Asks for a bare JSON object; the parsing below still copes with code fences and text around
  // it.
  payload["response_format"] = {{"type", "json_object"}};

  net::Request request;
  request.method = "POST";
  // The address exactly as the record stores it.
  request.url = settings_value(*config, "base_url") ? json_text_form((*config)["base_url"]) : "";
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  request.body = payload.dump();
  request.timeout = {20, 120};
  // With no redirects, the request and its Authorization header go to the stored address and
  // nowhere else.
  request.max_redirects = 0;
  // Keys go only to https or exact loopback addresses; the session refuses
  // any other before it sends.
  const net::Response reply = net::Session().send(std::move(request));
  // This only delays the error: all of these statuses are at least 400, so the next check throws
  // after the pause and nothing is sent again here.
  if (reply.status == 429 || reply.status == 500 || reply.status == 502 || reply.status == 503 ||
      reply.status == 504) {
    if (options.pause) {
      options.pause(std::chrono::seconds(2));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  if (reply.status >= 400) throw Error("自动文字接口错误 HTTP " + std::to_string(reply.status));

  const std::string answer = titles::strip_code_fences(titles::response_text(reply.json()));
  // Keeps the span from the first opening to the last closing brace, so a sentence before or after
  // the object does no harm. Without such a pair the whole answer goes to the parser, which throws
  // if it is not JSON.
  const std::size_t open = answer.find('{');
  const std::size_t close = answer.rfind('}');
  const std::string json_text = open != std::string::npos && close != std::string::npos && close > open
                                    ? answer.substr(open, close - open + 1)
                                    : answer;
  const ojson spec = ojson::parse(json_text);
  if (!spec.is_object()) throw Error("模型没有返回可用的英文短语");

  std::vector<std::string> words = words_of(settings_value(spec, "text") ? json_text_form(spec["text"]) : "");
  // Longer answers are shortened to their first five words rather than refused.
  if (words.size() > 5) words.resize(5);
  const std::string phrase = joined(words, 0, words.size());
  // Just ASCII passes. A plain apostrophe is fine, but a typographic one is three UTF-8 bytes
  // above 127 and gets the phrase refused.
  if (phrase.empty() || std::any_of(phrase.begin(), phrase.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
    throw Error("模型没有返回可用的英文短语");
  const std::size_t n = words.size();
  std::string layout = n == 1 ? "single_line" : n == 2 ? "diagonal_pair" : "two_line";
  std::string line1 = phrase, line2;
  if (layout == "two_line") {
    // The first line takes the extra word: 3 words split 2 and 1, 4 split 2 and 2, 5 split 3 and
    // 2. This branch has at least 3 words, so neither line is empty.
    const std::size_t split = std::max<std::size_t>(1, (n + 1) / 2);
    line1 = joined(words, 0, split);
    line2 = joined(words, split, n);
  }
  return phrase_record(phrase, line1, line2, layout, spec.contains("style") ? spec["style"] : ojson("auto"),
                       spec.contains("color") ? spec["color"] : ojson(""), 0);
}

ojson fallback_runner_phrase(const fs::path& path) {
  const std::string name = text::lower(path.stem().string());
  struct Group {
    std::vector<std::string_view> keywords;
    const char *text, *line1, *line2, *layout, *style, *color;
    int rotation;
  };
  // Order decides when a name fits several groups: "fall_halloween" gets the Halloween record
  // because that group comes first. The lines are written by hand and may differ from the text, as
  // "HAPPY FALL" does.
  static const Group groups[] = {
      {{"万圣", "halloween", "南瓜", "幽灵", "女巫", "黑猫"}, "Happy Halloween", "Happy Halloween", "", "diagonal_pair",
       "playful", "#D96B18", 0},
      {{"秋季", "秋天", "丰收", "感恩", "autumn", "fall", "thanksgiving"}, "Happy Fall Y'all", "HAPPY FALL", "Y'all",
       "two_line", "rustic", "#B75A20", -3},
      {{"圣诞", "雪人", "雪花", "胡桃夹子", "冬青", "christmas", "xmas", "santa"}, "Merry Christmas", "Merry Christmas",
       "", "diagonal_pair", "calligraphy", "#E8BD55", 0},
      {{"复活节", "easter", "兔"}, "Happy Easter", "Happy Easter", "", "diagonal_pair", "calligraphy", "#D9859B", 0},
  };
  for (const Group& g : groups)
    for (std::string_view keyword : g.keywords)
      if (name.find(keyword) != std::string::npos)
        return phrase_record(g.text, g.line1, g.line2, g.layout, g.style, g.color, g.rotation);
  // No keyword matched: a neutral phrase with an empty colour.
  return phrase_record("Welcome Home", "Welcome Home", "", "diagonal_pair", "calligraphy", "", 0);
}

}  // namespace kestrune::tools::table_runner
