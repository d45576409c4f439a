#pragma once
// What Start decides before anything of a run exists: the checks of a
// collected settings record, with the dialog each refusal shows, and the kind
// of run the record asks for. Pure over the record and the few facts of the
// disk it is given, so every rule is testable without a display.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune::start_checks {

enum class DialogKind { warning, info };

// The dialog of a refused start.
struct Refusal {
  DialogKind kind = DialogKind::warning;
  std::string title;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

// What the image-to-image checks need to know of the disk and the prompts,
// asked only when a check comes to it (the prompts are resolved only after
// the folder checks passed; a probe may throw, and its failure reaches the
// caller).
struct StartProbe {
  std::function<bool(const std::string& path)> exists;
  std::function<bool(const std::string& path)> is_file;
  std::function<bool(const std::string& path)> is_dir;
  // Images in a folder that exists.
  std::function<size_t(const std::string& folder)> image_count;
  // How many prompts the settings resolve to.
  std::function<size_t(const ojson& settings)> prompt_count;
  // Pixels of a size text; none when it names none.
  std::function<std::optional<long long>(const std::string& size)> pixels;
};

// The checks every start runs, in their order; the first that fails.
std::optional<Refusal> general_refusal(const ojson& settings, bool resume);

enum class RunKind { video, text_to_image, batch_job, image_to_image };

// The run a checked record starts: the work mode of the record or, for text
// to image, also the current value of the work-mode variable; a half-price
// generation mode starts a batch job.
RunKind run_kind(const ojson& settings, std::string_view work_mode_variable);

// The checks of an image-to-image start, in their order; the first that
// fails. Throws when a required setting is missing.
std::optional<Refusal> image_refusal(const ojson& settings, bool resume, const StartProbe& probe);

// Both tables as a start runs them: the general checks, then the
// image-to-image ones when the record starts an image-to-image batch.
std::optional<Refusal> start_refusal(const ojson& settings, bool resume, std::string_view work_mode_variable,
                                     const StartProbe& probe);

// The folder the outputs of an image-to-image batch go to: the input folder
// in the storage mode "无文件夹", else the output folder (both trimmed).
std::string batch_output_folder(const ojson& settings);

// Whether a prompt job of `settings` (`tertiary_prompt_jobs`) is a table-runner
// design.
bool has_runner_job(const ojson& settings);

// A required setting as text; throws kestrune::Error naming it when absent.
std::string required_text(const ojson& settings, std::string_view key);

}  // namespace kestrune::start_checks
