// The one paid call of the title writer: one photo, one chat-completions
// request, one cleaned answer. Nothing is retried here: a request that may
// have reached the provider is never sent twice.

#include <fmt/format.h>

#include "core/error.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "generation/video/builtin_chat.h"
#include "net/session.h"
#include "records/task_history.h"
#include "records/task_tracking.h"
#include "titles/engine/title_choices.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {

namespace {

constexpr std::size_t AMAZON_HIGHLIGHT_CHARS = 125;
constexpr std::size_t AMAZON_SEARCH_TERM_BYTES = 250;
constexpr std::size_t ERROR_BODY_CHARS = 400;
constexpr double CONNECT_TIMEOUT = 20;

const char* const NO_KEY = "当前标题模型没有可用的内置 API Key。";
const char* const EMPTY_TITLE = "模型返回的标题为空。";

// A record or reply value as text: texts as they are, null or absent as
// nothing, anything else in its text form.
std::string text_of(const ojson& object, std::string_view key) {
  const ojson* value = settings_value(object, key);
  if (!value || value->is_null()) return {};
  return value->is_string() ? value->get<std::string>() : json_text_form(*value);
}

// White space runs (any Unicode white space) made one blank, none at the ends.
std::string collapse(std::string_view value) { return text::join(text::split_ws(value), " "); }

std::string search_terms_of(std::string_view value) {
  std::string kept;
  for (const char32_t c : text::to_u32(text::lower(value))) {
    const bool allowed = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || text::is_space(c);
    text::append_utf8(kept, allowed ? c : U' ');
  }
  std::string out = collapse(kept);
  // Only ASCII is left, so bytes and characters agree.
  if (out.size() > AMAZON_SEARCH_TERM_BYTES) out.resize(AMAZON_SEARCH_TERM_BYTES);
  return out;
}

void set_stage(std::string_view submission) {
  ojson fields = ojson::object();
  fields["submission"] = std::string(submission);
  task_history::update(task_history::current(), fields);
}

}  // namespace

std::string title_prompt(const fs::path& image_path, std::string_view platform, std::string_view instruction,
                         std::string_view language, std::string_view product_name) {
  const std::string lang(language);
  std::string clause;
  if (platform == AMAZON) {
    clause = "只返回JSON对象：{\"title\":\"不超过45字符\",\"highlights\":\"不超过125字符\",\"search_terms\":"
             "\"不超过250字节的小写英文无标点\",\"risk\":\"侵权风险说明\"}。侵权风险说明必须使用中文并以“风险等级：低/中/高”"
             "之一开头。标题、亮点和Search Terms使用" +
             lang + "，字符限制必须严格遵守。";
  } else {
    clause = "只返回JSON对象：{\"title\":\"适合TEMU的" + lang +
             "商品标题\",\"risk\":\"中文侵权风险说明\"}。risk必须使用中文并以“风险等级：低/中/高”之一开头；标题使用" + lang +
             "；不要包含品牌或无法确认的信息。";
  }
  const std::string name = text::strip(product_name);
  const std::string product_rule =
      name.empty() ? std::string()
                   : "\n用户已明确填写产品名称：" + name +
                         "。标题必须按该产品名称和产品类别撰写；图片分析用于补充图案、颜色、外观和用途，不得把产品识别成其他类别。";
  std::string lead = text::strip(instruction);
  if (lead.empty()) lead = std::string(DEFAULT_INSTRUCTION);
  return lead + product_rule + "\n\n文件名：" + image_path.filename().string() + "\n平台：" + std::string(platform) +
         "\n" + clause;
}

std::string title_endpoint(std::string_view base_url) {
  std::string url = text::strip(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (text::ends_with(url, "/chat/completions")) return url;
  if (text::ends_with(url, "/v1")) return url + "/chat/completions";
  return url + "/v1/chat/completions";
}

ojson title_request_body(const ojson& model_config, const std::string& prompt, std::string_view jpeg) {
  const ojson* model = settings_value(model_config, "model");
  ojson body = ojson::object();
  body["model"] = model ? *model : ojson();
  body["messages"] = ojson::array({vision_message(prompt, jpeg)});
  // These model families take only their default temperature.
  const std::string model_text = text_of(model_config, "model");
  if (!text::starts_with(model_text, "gpt-6") && !text::starts_with(model_text, "gpt-5")) body["temperature"] = 0.2;
  body["response_format"] = ojson{{"type", "json_object"}};
  if (text_of(model_config, "provider") == "volcengine") body["thinking"] = ojson{{"type", "disabled"}};
  return body;
}

ojson clean_title_result(ojson data, std::string_view platform) {
  for (const char* key : {"title", "risk"}) data[key] = collapse(text_of(data, key));
  if (data["title"].get<std::string>().empty()) throw Error(EMPTY_TITLE);
  if (platform != AMAZON) return data;
  data["title"] = text::prefix(data["title"].get<std::string>(), AMAZON_TITLE_CHARS);
  data["highlights"] = text::prefix(collapse(text_of(data, "highlights")), AMAZON_HIGHLIGHT_CHARS);
  data["search_terms"] = search_terms_of(text_of(data, "search_terms"));
  return data;
}

ojson analyze_title(const fs::path& image_path, std::string_view platform, std::string_view instruction,
                    std::string_view language, std::string_view product_name, const ojson& model_config,
                    const std::map<std::string, std::string>& api_keys, double timeout) {
  return tracked_operation("写标题", operation_subject(model_config, ojson(), image_path, {}), [&] {
    const auto photo = compress_image_for_model(image_path);
    const std::string prompt = title_prompt(image_path, platform, instruction, language, product_name);

    const ojson* provider_value = settings_value(model_config, "provider");
    const std::string provider =
        provider_value && !provider_value->is_null() ? text_of(model_config, "provider") : std::string("openai");
    const auto key_entry = api_keys.find(provider);
    const std::string key = key_entry == api_keys.end() ? std::string() : key_entry->second;
    if (key.empty()) throw Error(NO_KEY);

    net::Request request;
    request.method = "POST";
    request.url = title_endpoint(text_of(model_config, "base_url"));
    request.headers = {{"Authorization", "Bearer " + key}};
    request.json(title_request_body(model_config, prompt, photo.first));
    request.timeout = {CONNECT_TIMEOUT, timeout};
    request.body_limit = net::JSON_BODY_LIMIT;
    // The key goes to the model's own origin only, over https or to exact
    // loopback; anything else is refused before the stage says "sending".
    const net::Session session(net::origins_of({request.url}));
    net::check_credential_destination(request, session.credential_owners());

    set_stage("发送中、结果待确认");
    net::Response response = session.send(std::move(request));
    set_stage("已收到响应");

    // A provider may echo the key back; no message, log or record shows it.
    mask_keys_in_place(response.body, secret_keys({key}));
    if (response.status >= 400) {
      throw Error(fmt::format("接口错误 HTTP {}：{}", response.status,
                              text::prefix(text::sanitize_utf8(response.body), ERROR_BODY_CHARS)));
    }
    return clean_title_result(extract_json(response_text(response.json())), platform);
  });
}

}  // namespace kestrune::titles
