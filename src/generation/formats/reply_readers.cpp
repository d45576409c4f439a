// Reading the image out of a provider reply. Services differ in where they
// put it (base64 text, a data URL, or a link to fetch; at the top or nested at
// any depth), so one reader searches every reply by fixed member lists, object
// by object in the reply's own order. A link is fetched with the credentials
// of the route that produced it, read from the call when the reader runs.
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "core/base64_lenient.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/formats/midjourney_images.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/reply_nesting.h"

namespace kestrune {

namespace {

constexpr std::array<std::string_view, 5> kInlineKeys = {"b64_json", "image_base64", "base64", "b64", "data_base64"};
constexpr std::array<std::string_view, 4> kLinkKeys = {"url", "image_url", "output_url", "download_url"};
constexpr std::string_view kDataUrlKey = "data";
constexpr std::array<std::string_view, 5> kResultUrlKeys = {"result_url", "output_url", "download_url", "image_url",
                                                            "url"};
constexpr std::array<std::string_view, 3> kResultUrlListKeys = {"result_urls", "output_urls", "images"};

[[noreturn]] void raise_too_deep() {
  throw ReplyNestingTooDeep(fmt::format("接口返回的数据层级过深（超过{}层），无法读取结果", REPLY_NESTING_LIMIT));
}

bool is_data_url(std::string_view value) {
  return text::starts_with(value, "data:image") && value.find(',') != std::string_view::npos;
}

std::string_view data_url_payload(std::string_view value) { return value.substr(value.find(',') + 1); }

bool is_link(std::string_view value) {
  return text::starts_with(value, "http://") || text::starts_with(value, "https://");
}

// The member's text when it is text that is not blank.
const std::string* nonblank_text(const ojson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const std::string& value = it->get_ref<const std::string&>();
  return text::is_blank(value) ? nullptr : &value;
}

// The text of a picture, stripped as far as reading it needs: only its start,
// for the data-URL prefix, since white space at the end is outside the
// alphabet that the decoder passes over. A text of megabytes is neither
// scanned nor copied for it; only a start beyond ASCII, where Unicode white
// space may stand, takes the whole strip (into `spill`).
std::string_view without_leading_space(std::string_view value, std::string& spill) {
  std::size_t start = 0;
  while (start < value.size() && static_cast<unsigned char>(value[start]) < 0x80 &&
         text::is_space(static_cast<char32_t>(value[start])))
    ++start;
  if (start < value.size() && static_cast<unsigned char>(value[start]) >= 0x80) {
    spill = text::strip(value);
    return spill;
  }
  return value.substr(start);
}

class ImageSearch {
 public:
  explicit ImageSearch(OpenAiCall& call) : call_(call) {}

  std::optional<std::string> search(const ojson& value, int depth) {
    if (value.is_object()) return search_object(value, depth);
    if (value.is_array()) {
      if (depth > REPLY_NESTING_LIMIT) raise_too_deep();
      for (const ojson& element : value) {
        std::optional<std::string> found = search(element, depth + 1);
        if (found && !found->empty()) return found;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> search_object(const ojson& object, int depth) {
    if (depth > REPLY_NESTING_LIMIT) raise_too_deep();
    for (std::string_view key : kInlineKeys) {
      const std::string* value = nonblank_text(object, key);
      if (!value) continue;
      std::string spill;
      std::string_view payload = without_leading_space(*value, spill);
      if (is_data_url(payload)) payload = data_url_payload(payload);
      // Any successful decode ends the search of this object, even an empty one.
      if (std::optional<std::string> bytes = base64_decode_lenient(payload)) return bytes;
    }
    for (std::string_view key : kLinkKeys) {
      const std::string* value = nonblank_text(object, key);
      if (!value) continue;
      if (is_data_url(*value)) {
        if (std::optional<std::string> bytes = base64_decode_lenient(data_url_payload(*value))) return bytes;
      }
      if (is_link(*value))
        return call_.client.download_result_image(*value, call_.route_base_url, call_.request_api_key);
    }
    if (auto data = object.find(kDataUrlKey); data != object.end() && data->is_string()) {
      const std::string& value = data->get_ref<const std::string&>();
      if (is_data_url(value)) {
        if (std::optional<std::string> bytes = base64_decode_lenient(data_url_payload(value))) return bytes;
      }
    }
    for (const auto& member : object.items()) {
      std::optional<std::string> found = search(member.value(), depth + 1);
      if (found && !found->empty()) return found;
    }
    return std::nullopt;
  }

  OpenAiCall& call_;
};

std::string result_url_in(const ojson& value, int depth);

// The trimmed address a text holds, or "".
std::string address_of(const ojson& value) {
  if (!value.is_string()) return {};
  std::string trimmed = text::strip(value.get_ref<const std::string&>());
  return is_link(trimmed) ? trimmed : std::string();
}

std::string result_url_in_object(const ojson& object, int depth) {
  for (std::string_view key : kResultUrlKeys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (std::string address = address_of(*it); !address.empty()) return address;
  }
  for (std::string_view key : kResultUrlListKeys) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) continue;
    if (depth + 1 > REPLY_NESTING_LIMIT) raise_too_deep();
    for (const ojson& element : *it) {
      if (std::string address = address_of(element); !address.empty()) return address;
      if (std::string found = result_url_in(element, depth + 2); !found.empty()) return found;
    }
  }
  for (const auto& member : object.items()) {
    if (std::string found = result_url_in(member.value(), depth + 1); !found.empty()) return found;
  }
  return {};
}

std::string result_url_in(const ojson& value, int depth) {
  if (!value.is_object() && !value.is_array()) return {};
  if (depth > REPLY_NESTING_LIMIT) raise_too_deep();
  if (value.is_object()) return result_url_in_object(value, depth);
  for (const ojson& element : value) {
    if (std::string found = result_url_in(element, depth + 1); !found.empty()) return found;
  }
  return {};
}

}  // namespace

std::optional<std::string> extract_any_image(OpenAiCall& call, const ojson& reply) {
  if (call.client.model_family() == "midjourney") {
    const midjourney::Download download = [&call](const std::string& link) {
      return call.client.download_result_image(link, call.route_base_url, call.request_api_key);
    };
    std::optional<std::vector<std::string>> images = midjourney::extract_four(reply, download);
    if (!images || images->empty()) return std::nullopt;
    std::string first = images->front();
    call.client.request_context().result_images = std::move(*images);
    return first;
  }
  return ImageSearch(call).search(reply, 0);
}

void raise_result_missing(const ojson& reply) { throw Error("接口返回中没有图片数据: " + short_api_error(reply)); }

std::string extract_result_url(const ojson& reply) { return result_url_in(reply, 0); }

}  // namespace kestrune
