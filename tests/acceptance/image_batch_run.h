#pragma once
// What the whole-program runs of an image-to-image batch share: the settings
// and route a driven build starts with (one photo per product, one prompt,
// the route pointed at a loopback provider), and the driver's status read
// until nothing runs.
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/program_run.h"
#include "fakes/provider_fake.h"

namespace kestrune::testing {

// settings.json and runtime_api_config.json beside the driven build: a batch
// of `input` into `output`, `concurrency` requests at a time, PNG results, the
// only route `protocol` on `provider` with the key variable set to `key`.
inline void write_image_batch_setup(ProgramRun& run, const std::filesystem::path& input,
                                    const std::filesystem::path& output, int concurrency,
                                    const std::string& protocol, const ProviderFake& provider,
                                    const std::string& key) {
  using json = nlohmann::ordered_json;
  json settings = {{"work_mode", "图生图"},
                   {"input_dir", input.string()},
                   {"output_dir", output.string()},
                   {"group_mode", "每张图片一个产品"},
                   {"prompt_source_mode", "手动10条提示词"},
                   {"user_prompts", json::array({"白色背景，柔和光线"})},
                   {"builtin_prompt_count", 1},
                   {"concurrency", concurrency},
                   {"delay", 0},
                   {"format", "png"},
                   {"storage_mode", "总文件夹"},
                   {"storage_default_v64316_applied", true}};
  write_file(run.runtime_dir() / "settings.json", settings.dump(2));
  json route = {{"name", "验收线路"},
                {"protocol", protocol},
                {"credential_key", "image"},
                {"edit_url", provider.edit_url()},
                {"generation_url", provider.generation_url()},
                {"models", {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}, {"4K", "gpt-image-2-4k"}}}};
  json config = {{"server", {{"enabled", false}}},
                 {"image", {{"active_route", "acceptance"}, {"routes", {{"acceptance", route}}}}}};
  write_file(run.runtime_dir() / "runtime_api_config.json", config.dump(2));
  run.add_env("QVRN_IMAGE_API_KEY=" + key);
}

// The driver's status by name; empty when no driver answered.
inline std::map<std::string, std::string> driven_status(ProgramRun& run) {
  std::optional<std::string> reply = run.drive("status");
  if (!reply || !reply->starts_with("ok ")) return {};
  return status_words(*reply);
}

// The message boxes the program showed, in order.
inline std::vector<nlohmann::ordered_json> driven_dialogs(const ProgramRun& run) {
  std::vector<nlohmann::ordered_json> out;
  std::error_code ec;
  const std::filesystem::path sink = run.dir() / "dialogs.jsonl";
  if (!std::filesystem::exists(sink, ec)) return out;
  std::istringstream lines(read_file(sink));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

// The first message box titled `title`.
inline std::optional<nlohmann::ordered_json> driven_dialog(const ProgramRun& run, const std::string& title) {
  for (const nlohmann::ordered_json& d : driven_dialogs(run))
    if (d.value("title", "") == title) return d;
  return std::nullopt;
}

// Waits until the program has shown a message box titled `title`.
inline bool wait_driven_dialog(const ProgramRun& run, const std::string& title, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && !driven_dialog(run, title))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return driven_dialog(run, title).has_value();
}

// Waits until nothing runs in the program: no batch, no configuration sync
// before one, no recovery, and the start button back.
inline bool wait_driven_idle(ProgramRun& run, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto s = driven_status(run);
    if (s["worker"] == "0" && s["preflight"] == "0" && s["recovery"] == "0" && s["start"] == "normal") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace kestrune::testing
