#pragma once
// The table-runner design generator: one source print becomes a vertical 1:6
// runner through one image edit that draws a 1:3 half, the cleaning of that
// half, the mirrored join, and centre lettering that the image model paints
// on a transparent layer.
//
// Every step that costs money goes through runner_submit, which remembers
// whether a failed request may have reached the provider; the entry turns
// such a failure into SubmittedTaskError or ChargedSubmissionRetry, the only
// way the run learns that a runner request may have been paid for. The joined
// design waits in the run's half cache until the task's PNG is encoded, so a
// repeated attempt of the task never pays for a second extraction.
#include <vips/vips8>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/workflow_seams.h"
#include "generation/client/image_client.h"
#include "platform/threads.h"
#include "tools/runner/runner_pixels.h"

namespace kestrune::tools::table_runner {

struct PromptOverrides {
  std::string extract;
  std::string text;
};

// The stored form of a joined design in the run's half cache.
std::string cached_design(const vips::VImage& design);
// The design back from its stored form; throws for a damaged entry.
vips::VImage design_from_cache(std::string_view stored);

class TableRunner {
 public:
  TableRunner(std::shared_ptr<platform::StopEvent> stop, std::map<std::string, std::string> settings)
      : stop_event(std::move(stop)), runner_settings(std::move(settings)) {}

  std::shared_ptr<platform::StopEvent> stop_event;
  // "extract_prompt", "text_prompt", "quality", "image_model_family".
  std::map<std::string, std::string> runner_settings;
  // Whether the most recent submission failed after its request may have
  // reached the provider, and whether the provider made no task of it so a
  // new generation attempt is allowed.
  bool runner_submission_seen = false;
  bool runner_chargeable_retry = false;

  // The finished design of one task of the main run, as RGBA PNG bytes.
  static std::string generate_entry_bytes(const batch::EntryBytesRequest& request);

  // One image edit through `client`; records the submission flags of a
  // failure on this thread before passing it on unchanged.
  std::string runner_submit(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& refs,
                            const std::string& prompt);
  PromptOverrides runner_prompt_overrides() const;

  // The provider's drawing of the half for `level` ("1K" for any text that is
  // no level), RGBA at whatever size it came.
  vips::VImage extract_runner_half(const std::filesystem::path& path, std::string_view level);

  // The design with the model's lettering composited at its centre.
  // `source_path` is accepted for the callers and not read.
  vips::VImage ai_add_runner_text(const vips::VImage& image, const std::filesystem::path& source_path,
                                  std::string_view level, const std::string& manual_text = {},
                                  std::string_view layout_mode = "自动多样");

  // The extraction and text prompts as sent (without the client's own
  // additions), for a level and layout.
  std::string extraction_prompt(int width, int height) const;
  std::string text_prompt(const std::string& manual_text, bool single_line) const;

  // Chooses the layout of "自动多样"; the operating system's random source
  // unless a test fixes it.
  std::function<bool()> draw_single_line;

 private:
  std::string setting(const std::string& key, std::string_view fallback) const;
  std::unique_ptr<MultiProviderImageClient> runner_client(const std::string& size, std::string_view background) const;
};

// The canvas asked of the text layer for a level and layout; nullopt for a
// level outside the table.
std::optional<HalfSize> runner_text_canvas(std::string_view level, bool single_line);

}  // namespace kestrune::tools::table_runner
