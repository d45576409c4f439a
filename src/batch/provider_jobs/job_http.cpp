/*
 * Reads the settings a batch exchange depends on, checks batch names from outside and words failed
 * replies. The timeout and text readers go through required_job_setting, so a missing key fails
 * with the same error in each.
 */
#include "batch/provider_jobs/job_http.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/error.h"
#include "core/text.h"

namespace kestrune::batch {

std::string json_text(const ojson& value) {
  return value.is_string() ? value.get<std::string>() : dumps(value, JsonStyle{.ensure_ascii = false});
}

const ojson& required_job_setting(const ojson& settings, std::string_view key) {
  // A settings value that is no object counts as lacking the key. This check must come first,
  // because the const operator[] below may not be given an absent key.
  if (!settings.is_object() || !settings.contains(key)) throw Error(fmt::format("缺少设置：{}", key));
  return settings[std::string(key)];
}

std::string required_text_setting(const ojson& settings, std::string_view key) {
  const ojson& value = required_job_setting(settings, key);
  if (!value.is_string()) throw Error(fmt::format("设置 {} 不是文本。", key));
  return value.get<std::string>();
}

double timeout_setting(const ojson& settings) {
  const ojson& value = required_job_setting(settings, "timeout");
  long long seconds = 0;
  if (value.is_number_integer()) {
    seconds = value.get<long long>();
  } else if (value.is_number_float()) {
    // The fraction is cut off: 30.9 gives 30, and 0.9 gives 0, which the range check below
    // refuses.
    seconds = static_cast<long long>(value.get<double>());
  } else if (value.is_string()) {
    const auto parsed = text::parse_int(text::strip(value.get<std::string>()));
    if (!parsed) throw Error(fmt::format("设置 timeout 无效：{}", value.get<std::string>()));
    seconds = *parsed;
  } else {
    throw Error("设置 timeout 无效。");
  }
  if (seconds <= 0) throw Error(fmt::format("设置 timeout 无效：{}", seconds));
  return static_cast<double>(seconds);
}

net::Timeouts batch_timeouts(const ojson& settings) {
  const double seconds = timeout_setting(settings);
  return net::Timeouts{seconds, seconds};
}

bool valid_gemini_batch_name(std::string_view name) {
  constexpr std::string_view prefix = "batches/";
  if (!text::starts_with(name, prefix)) return false;
  const std::string_view id = name.substr(prefix.size());
  // Both dot names would pass the character test below, but in a URL path they are steps between
  // folders, so they are refused by name.
  if (id.empty() || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string reply_detail(const net::Response& reply) {
  if (auto parsed = parse_json(reply.body)) return json_text(*parsed);
  return reply.body;
}

}  // namespace kestrune::batch
