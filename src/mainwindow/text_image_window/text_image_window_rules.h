#pragma once
// The rules of the stand-alone text-to-image window that need no display: its
// record in settings.json read and written, the prompt list of its text box,
// the limits a run applies, the run's request record, the grid cell of a
// result and the texts of its status line.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/image_tables.h"
#include "core/json_text.h"

namespace kestrune::text_image {

// The key of the window's record in settings.json.
inline constexpr std::string_view RECORD_KEY = "text_to_image";
inline constexpr std::string_view WINDOW_TITLE = "文生图模式";
inline constexpr std::string_view IDLE_STATUS = "等待开始";
inline constexpr std::string_view STOPPING_STATUS = "正在停止：不再提交新任务…";
inline constexpr long long DEFAULT_PROMPT_COUNT = 10;
inline constexpr int MAX_CONCURRENCY = 20;
inline constexpr int PREVIEW_COLUMNS = 5;
inline constexpr int THUMBNAIL_BOX = 190;
// The longest failure summary the status line carries, in characters.
inline constexpr std::size_t FAILURE_SUMMARY_LIMIT = 100;

// What the main window shows when the record names nothing.
struct MainValues {
  std::string output_dir;
  std::string ratio;
  std::string level;
  std::string quality;
  std::string format;
  std::string background;
  std::string concurrency;  // the main window's spin box text
};

// The window's connection: the built-in route's provider, key, generation
// address and model. No control shows them; only the per-provider maps read
// them.
struct Connection {
  std::string provider;
  std::string api_key;  // secret: memory only
  std::string base_url;
  std::string model;
};

// Provider name to text, in the order the entries came.
using ProviderMap = ojson;

// The three per-provider maps of the window.
struct ProviderMaps {
  ProviderMap base_urls = ojson::object();
  ProviderMap api_keys = ojson::object();  // secrets: memory only
  ProviderMap models = ojson::object();
};

// The window's values at opening.
struct OpenedRecord {
  std::string prompts;
  std::string output_dir;
  long long prompt_count = DEFAULT_PROMPT_COUNT;
  std::string ratio;
  std::string level;
  std::string quality;
  std::string format;
  std::string background;
  long long concurrency = 1;
  ProviderMaps maps;
};

// The record as the window opens with it. `stored` is the value under
// RECORD_KEY (anything but an object counts as no record); the maps start
// from the main window's base addresses and keys and every provider's default
// model, take the record's entries for providers of `providers` and end with
// the connection's values under its provider.
OpenedRecord read_record(const ojson& stored, const MainValues& main, const ojson& main_base_urls,
                         const ojson& main_api_keys, const ProviderDefaults& providers, const Connection& connection);

// The connection's current values remembered under its provider: the base
// address and model trimmed (the provider's defaults when empty), the key as
// it is.
void remember_connection(ProviderMaps& maps, const Connection& connection, const ProviderDefaults& providers);

// What the window holds when it saves, as its controls give it.
struct WindowValues {
  std::string prompts;  // the whole text, without the text box's last line end
  std::string model;    // record_model of the main window's family
  std::string output_dir;
  std::string prompt_count;
  std::string ratio;
  std::string level;
  std::string quality;
  std::string format;
  std::string gif_frame_count;     // the main window's text
  std::string gif_frame_duration;  // the main window's text
  std::string background;
  std::string concurrency;
};

// The model the record and the run name: the built-in model for the first
// family, the family's request model for every other.
std::string record_model(std::string_view family, std::string_view builtin_model);

// The record with its keys in their fixed order. Throws kestrune::Error when
// the count, the concurrency or a GIF text is no whole number.
ojson record_of(const WindowValues& values, const ProviderMaps& maps);

// The prompts of the text box: every line (at each of Python's line
// boundaries) trimmed, the empty ones dropped, in order.
std::vector<std::string> parsed_prompts(std::string_view text);
// "已识别 N 条提示词".
std::string detected_text(std::size_t count);

// The run's limits: at most `prompts` and at least 1 prompt; a concurrency
// between 1 and MAX_CONCURRENCY. Throws kestrune::Error with
// "提示词数量和并发任务数必须是整数。" when either text is no whole number.
struct RunLimits {
  std::size_t prompts = 1;
  int concurrency = 1;
};
RunLimits run_limits(std::size_t prompts, std::string_view count_text, std::string_view concurrency_text);
inline constexpr std::string_view LIMITS_ERROR = "提示词数量和并发任务数必须是整数。";

// The values of the run's request record.
struct RunInputs {
  std::string provider;
  std::string api_key;  // secret
  std::string base_url;
  std::string model;
  std::string size;
  std::string quality;
  std::string format;
  std::string gif_frame_count;     // text; blank gives null
  std::string gif_frame_duration;  // text; blank gives null
  std::string background;
  int concurrency = 1;
};
// The eleven keys in their order. Throws kestrune::Error when a GIF text is
// no whole number.
ojson run_settings(const RunInputs& in);

// The grid cell of prompt `index` (from 1) in five columns.
struct Cell {
  int row = 0;
  int column = 0;
};
Cell preview_cell(std::size_t index);

// Status texts.
std::string ready_text(std::string_view family, std::size_t prompts);
std::string round_text(int round, std::size_t pending);
// The first FAILURE_SUMMARY_LIMIT characters of `summary`.
std::string failure_text(int round, std::size_t index, std::string_view summary);
// How a run ended: stopped ("已停止：完成 N 张，待重试 R 张"), finished without
// a failure ("全部完成：N 张") or finished with failures
// ("已结束：完成 N 张，失败 M 张").
std::string end_text(bool stopped, long long done, long long failed, long long remaining);
// A run that could not be set up or ended on an unexpected error.
std::string start_failure_text(std::string_view public_reason);
std::string preview_failure_text(std::string_view message);

}  // namespace kestrune::text_image
