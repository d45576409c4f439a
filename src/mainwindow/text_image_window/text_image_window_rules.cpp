/*
 * Turns the window's stored record, the main window's values and the text typed into controls into
 * checked values, and back into records and status lines. On opening, read_record layers the
 * sources into an OpenedRecord; on saving, remember_connection updates the provider maps that
 * record_of then writes out. A run goes through parsed_prompts, run_limits and run_settings, and
 * the text functions word its progress and end. Nothing here keeps state between calls: the caller
 * owns the maps and passes them in. Reading a damaged record falls back to defaults, while text
 * that should be a whole number and is not throws Error on saving or starting.
 */
#include "mainwindow/text_image_window/text_image_window_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/text_lines.h"
#include "generation/client/image_client_family.h"
#include "mainwindow/settings/dependent_rules.h"

namespace kestrune::text_image {

namespace {

const ojson* member(const ojson& record, std::string_view key) { return settings_value(record, key); }

// A present value as the window shows it: null as the empty text, anything
// else in its text form.
std::string shown_text(const ojson& value) { return value.is_null() ? std::string() : json_text_form(value); }

// The fallback applies only when member finds no value. A stored empty text or null counts as a
// choice and gives the empty text, not the main window's value.
std::string text_or(const ojson& record, std::string_view key, const std::string& fallback) {
  const ojson* v = member(record, key);
  return v ? shown_text(*v) : fallback;
}

// int() of a stored count: numbers cut towards zero, texts that spell a whole
// number; `fallback` for anything else (only a hand-edited file holds one).
long long stored_whole(const ojson& value, long long fallback) {
  try {
    return json_whole_number(value, "count");
  } catch (const Error&) {
    return fallback;
  }
}

bool names_provider(const ProviderDefaults& providers, const std::string& name) {
  return find_provider_default(providers, name) != nullptr;
}

// The record's entries for providers of the table: `keep_blank` takes empty
// values too (keys), otherwise a value that is blank once trimmed is ignored.
void merge_map(ProviderMap& into, const ojson& record, std::string_view key, const ProviderDefaults& providers,
               bool keep_blank) {
  const ojson* stored = member(record, key);
  if (!stored || !stored->is_object()) return;
  for (const auto& [name, value] : stored->items()) {
    if (!names_provider(providers, name)) continue;
    const std::string text = json_text_form(value);
    // Trimming serves only the blank test; the text goes into the map untrimmed.
    if (!keep_blank && text::strip(text).empty()) continue;
    into[name] = text;
  }
}

// Blank text becomes null, so a GIF field left empty is no error: " 12 " gives 12, "" gives null
// and "abc" throws with `what` naming the field.
ojson optional_whole(std::string_view text, std::string_view what) {
  const std::string value = text::strip(text);
  if (value.empty()) return nullptr;
  if (auto n = text::parse_int(value)) return *n;
  throw Error(fmt::format("{}必须是整数：{}", what, value), {.kinds = kinds_of(Kind::wrong_type)});
}

}  // namespace

OpenedRecord read_record(const ojson& stored, const MainValues& main, const ojson& main_base_urls,
                         const ojson& main_api_keys, const ProviderDefaults& providers, const Connection& connection) {
  // Anything but an object becomes an empty one, so every lookup below takes its default path
  // without a check of its own.
  const ojson record = stored.is_object() ? stored : ojson::object();
  OpenedRecord out;
  if (const ojson* p = member(record, "prompts"); p && json_truthy(*p))
    out.prompts = p->is_string() ? p->get<std::string>() : json_text_form(*p);
  out.output_dir = text_or(record, "output_dir", main.output_dir);
  // A falsy count keeps DEFAULT_PROMPT_COUNT, as does one that cannot be read as a whole number; a
  // readable one is raised to at least 1, so -3 opens as 1.
  if (const ojson* c = member(record, "prompt_count"); c && json_truthy(*c))
    out.prompt_count = std::max(1LL, stored_whole(*c, DEFAULT_PROMPT_COUNT));
  out.ratio = text_or(record, "ratio", main.ratio);
  out.level = text_or(record, "level", main.level);
  out.quality = text_or(record, "quality", main.quality);
  out.format = text_or(record, "format", main.format);
  out.background = text_or(record, "background", main.background);
  const ojson* c = member(record, "concurrency");
  // The main window's concurrency is text, so it is wrapped as JSON to pass through the same
  // reading as a stored number. Falsy or unreadable values give 1. No upper bound applies here;
  // run_limits caps the value when a run starts.
  const ojson concurrency = c ? *c : ojson(main.concurrency);
  out.concurrency = json_truthy(concurrency) ? std::max(1LL, stored_whole(concurrency, 1)) : 1;

  // The layers go from weakest to strongest, each overwriting the one before: main window values
  // and table models, then the record's entries, then the connection. Changing this order would
  // let stale stored values replace the live connection.
  if (main_base_urls.is_object()) out.maps.base_urls = main_base_urls;
  if (main_api_keys.is_object()) out.maps.api_keys = main_api_keys;
  for (const ProviderDefault& row : providers) out.maps.models[row.provider] = row.model;
  merge_map(out.maps.base_urls, record, "base_urls_by_provider", providers, false);
  merge_map(out.maps.api_keys, record, "api_keys_by_provider", providers, true);
  merge_map(out.maps.models, record, "models_by_provider", providers, false);
  out.maps.base_urls[connection.provider] = connection.base_url;
  out.maps.api_keys[connection.provider] = connection.api_key;
  out.maps.models[connection.provider] = connection.model;
  return out;
}

void remember_connection(ProviderMaps& maps, const Connection& connection, const ProviderDefaults& providers) {
  // The row is null for a provider outside the table; an empty address or model then stays empty,
  // as there is no default to take.
  const ProviderDefault* row = find_provider_default(providers, connection.provider);
  const std::string base_url = text::strip(connection.base_url);
  const std::string model = text::strip(connection.model);
  maps.base_urls[connection.provider] = base_url.empty() && row ? row->base_url : base_url;
  maps.api_keys[connection.provider] = connection.api_key;
  maps.models[connection.provider] = model.empty() && row ? row->model : model;
}

std::string record_model(std::string_view family, std::string_view builtin_model) {
  return family == FAMILIES[0] ? std::string(builtin_model) : model_for_family(family);
}

// Each number is parsed while the record is built, so a bad one throws before anything is returned
// and the caller never gets a half-filled record. The provider written is always the built-in one,
// whatever the maps hold.
ojson record_of(const WindowValues& v, const ProviderMaps& maps) {
  ojson r = ojson::object();
  r["prompts"] = v.prompts;
  r["provider"] = BUILTIN_PROVIDER;
  r["model"] = v.model;
  r["output_dir"] = v.output_dir;
  r["prompt_count"] = int_variable_value(v.prompt_count, "提示词数量");
  r["ratio"] = v.ratio;
  r["level"] = v.level;
  r["quality"] = v.quality;
  r["format"] = v.format;
  r["gif_frame_count"] = optional_whole(v.gif_frame_count, "GIF帧数");
  r["gif_frame_duration_ms"] = optional_whole(v.gif_frame_duration, "每帧时长");
  r["background"] = v.background;
  r["concurrency"] = int_variable_value(v.concurrency, "并发任务数");
  r["base_urls_by_provider"] = maps.base_urls;
  r["api_keys_by_provider"] = maps.api_keys;
  r["models_by_provider"] = maps.models;
  return r;
}

std::vector<std::string> parsed_prompts(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : text::splitlines(text)) {
    // Trimming comes before the empty test, so a line of spaces is dropped too: "a", "  " and " b
    // " give two prompts, "a" and "b".
    std::string prompt = text::strip(line);
    if (!prompt.empty()) out.push_back(std::move(prompt));
  }
  return out;
}

std::string detected_text(std::size_t count) { return fmt::format("已识别 {} 条提示词", count); }

RunLimits run_limits(std::size_t prompts, std::string_view count_text, std::string_view concurrency_text) {
  long long count = 0;
  long long concurrency = 0;
  // Both texts are parsed in one block so that either failure gives the same message, in place of
  // the one for the single field.
  try {
    count = int_variable_value(count_text, "提示词数量");
    concurrency = int_variable_value(concurrency_text, "并发任务数");
  } catch (const Error&) {
    throw Error(std::string(LIMITS_ERROR), {.kinds = kinds_of(Kind::wrong_type)});
  }
  RunLimits out;
  // With 3 prompts, a count of 10 gives 3 and a count of 0 gives 1. An empty prompt list also
  // gives 1, so the result alone does not show that a prompt exists.
  out.prompts = static_cast<std::size_t>(std::max(1LL, std::min(static_cast<long long>(prompts), count)));
  // Clamping happens in long long, before the cast, so a huge typed number becomes MAX_CONCURRENCY
  // instead of being cut down to an arbitrary int.
  out.concurrency = static_cast<int>(std::clamp<long long>(concurrency, 1, MAX_CONCURRENCY));
  return out;
}

ojson run_settings(const RunInputs& in) {
  ojson s = ojson::object();
  s["provider"] = in.provider;
  s["api_key"] = in.api_key;
  s["base_url"] = in.base_url;
  s["model"] = in.model;
  s["size"] = in.size;
  s["quality"] = in.quality;
  s["format"] = in.format;
  s["gif_frame_count"] = optional_whole(in.gif_frame_count, "GIF帧数");
  s["gif_frame_duration_ms"] = optional_whole(in.gif_frame_duration, "每帧时长");
  s["background"] = in.background;
  s["concurrency"] = in.concurrency;
  return s;
}

Cell preview_cell(std::size_t index) {
  // The index is unsigned, so 0 is caught before the subtraction could wrap; it shares the first
  // cell with prompt 1. Prompt 5 lands in row 0, column 4 and prompt 6 in row 1, column 0.
  const std::size_t zero = index == 0 ? 0 : index - 1;
  return {static_cast<int>(zero / PREVIEW_COLUMNS), static_cast<int>(zero % PREVIEW_COLUMNS)};
}

std::string ready_text(std::string_view family, std::size_t prompts) {
  if (family == MIDJOURNEY_FAMILY) return fmt::format("准备生成 {} 组，张数以实际返回为准", prompts);
  return fmt::format("准备生成 {} 张", prompts);
}

std::string round_text(int round, std::size_t pending) { return fmt::format("第 {} 轮：待处理 {} 张", round, pending); }

std::string failure_text(int round, std::size_t index, std::string_view summary) {
  return fmt::format("第 {} 轮：第 {} 张失败，不重试生成 · {}", round, index,
                     text::prefix(summary, FAILURE_SUMMARY_LIMIT));
}

std::string end_text(bool stopped, long long done, long long failed, long long remaining) {
  // A stop is tested first, so a stopped run reports what remains even when some prompts failed;
  // `failed` is not shown then.
  if (stopped) return fmt::format("已停止：完成 {} 张，待重试 {} 张", done, remaining);
  if (failed == 0) return fmt::format("全部完成：{} 张", done);
  return fmt::format("已结束：完成 {} 张，失败 {} 张", done, failed);
}

std::string start_failure_text(std::string_view public_reason) { return "启动失败：" + std::string(public_reason); }

std::string preview_failure_text(std::string_view message) { return "预览失败：" + std::string(message); }

}  // namespace kestrune::text_image
