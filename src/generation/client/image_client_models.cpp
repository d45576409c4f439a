// GETs that create nothing at the provider (result queries, model lists) and
// the discovery of a relay's own name for the image model.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/settings_values.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "records/task_history.h"

namespace kestrune {

namespace {

constexpr std::string_view kReadingStage = "查询结果/读取模型目录";
constexpr std::string_view kUnlimitedModelMarker = "gpt-image-2.6";
constexpr net::Timeouts kCatalogueTimeouts{8, 20};

std::string failure_type_name(const std::exception_ptr& failure) {
  std::string name;
  visit_failure(failure, [&](const FailureView& view) { name = view.type_name; });
  return name;
}

// The relay address a catalogue belongs to: lower case, cut before "/images/",
// without trailing "/".
std::string catalogue_marker(std::string_view base_url) {
  std::string marker = text::lower(base_url);
  if (const std::size_t cut = marker.find("/images/"); cut != std::string::npos) marker.resize(cut);
  while (!marker.empty() && marker.back() == '/') marker.pop_back();
  return marker;
}

// The catalogue's image models that stand for the configured one: ids holding
// "image", without "image-2.6", "embedding" or "vision", in catalogue order.
std::vector<std::string> image_model_candidates(const ojson& body) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return out;
  for (const ojson& row : *data) {
    if (!row.is_object()) continue;
    auto id_member = row.find("id");
    const std::string id = text::strip(id_member == row.end() ? std::string() : json_text_or_empty(*id_member));
    const std::string low = text::lower(id);
    if (text::contains(low, "image") && !text::contains(low, "image-2.6") && !text::contains(low, "embedding") &&
        !text::contains(low, "vision")) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace

net::Response MultiProviderImageClient::get_stable(net::Request request) {
  const bool named = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& header) { return text::lower(header.first) == "connection"; });
  if (!named) request.headers.emplace_back("Connection", "close");
  request.method = "GET";
  // A query or a download relies on the task's id: its journal is on the disk first.
  settle_journal(request_context());
  request_context().diagnostic_stage = std::string(kReadingStage);
  const ClientClock::time_point started = timing_.clock();
  const net::Headers sent_headers = request.headers;
  try {
    net::Response reply = stable_session().send(std::move(request));
    mask_reply_secrets(reply, sent_headers);
    return reply;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    log_route(fmt::format("读取失败：耗时{:.1f}秒；{}；{}", seconds_between(started, timing_.clock()),
                          failure_type_name(failure), task_history::clean(failure)));
    throw;
  }
}

std::string MultiProviderImageClient::discover_openai_image_model(std::string_view base_url, std::string_view api_key,
                                                                  std::string_view configured) {
  if (text::contains(text::lower(configured), kUnlimitedModelMarker)) return std::string(configured);
  const std::string marker = catalogue_marker(base_url);

  std::lock_guard<std::mutex> guard(model_discovery_lock_);
  if (auto stored = discovered_image_models_.find(marker); stored != discovered_image_models_.end()) {
    const std::string id = stored->get<std::string>();
    return id.empty() ? std::string(configured) : id;
  }
  std::string chosen;
  try {
    net::Request request;
    request.url = marker + "/models";
    request.headers = {{"Authorization", "Bearer " + std::string(api_key)}};
    request.timeout = kCatalogueTimeouts;
    const net::Response reply = get_stable(std::move(request));
    if (reply.status < 400) {
      const std::vector<std::string> candidates = image_model_candidates(parse_response_json(reply, "模型目录"));
      for (std::string_view preferred :
           {configured, std::string_view("gpt-image-2"), std::string_view("gpt-image-1.5"),
            std::string_view("gpt-image-1"), std::string_view("gpt-image-1-mini")}) {
        if (std::find(candidates.begin(), candidates.end(), preferred) != candidates.end()) {
          chosen = std::string(preferred);
          break;
        }
      }
      if (chosen.empty() && !candidates.empty()) chosen = candidates.front();
      if (!chosen.empty() && chosen != configured) log_route("线路模型目录已自动匹配图片模型：" + chosen + "。");
    }
  } catch (const std::exception&) {
    // A relay without a readable catalogue keeps the configured model.
    chosen.clear();
  }
  discovered_image_models_[marker] = chosen;
  return chosen.empty() ? std::string(configured) : chosen;
}

}  // namespace kestrune
