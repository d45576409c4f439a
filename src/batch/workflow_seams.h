#pragma once
// What the batch run needs of the custom-name order batch, of the generation
// input workflows and of the table-runner design generator. Their homes are
// Tk-linked tool libraries above this one, so the run declares them here as one
// record of functions that whoever builds a run fills whole (the main window:
// mainwindow/run/workflow_seams.h). A run is never built with one missing.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "core/task_plan.h"
#include "platform/threads.h"

namespace kestrune::batch {

// A later stage of a two-stage transfer that cannot run: its front stage is
// missing or unsaved, or the run stopped while it waited. The run logs the
// sentence it carries unchanged.
KESTRUNE_ERROR_CLASS(DependencyUnavailable, Error);

struct CustomNameRequest {
  std::string document;    // the order document
  std::string image_root;  // the SKU image folder (may be blank in extract mode)
  std::string template_text;
  std::string storage_mode;
  bool extract = false;
};

struct CustomNameBatch {
  std::filesystem::path batch_dir;     // the custom-name batch folder it made
  std::filesystem::path output_dir;    // the batch's results folder
  std::vector<GenerationTask> tasks;   // the runnable records
  std::vector<ojson> report;           // one check-list row per order record
};

// Finds the ratio preset that fits the product of a photo.
class ProductRatioResolver {
 public:
  virtual ~ProductRatioResolver() = default;
  // The name of the preset; throws kestrune::Error when none was found or the
  // run stopped while it waited.
  virtual std::string resolve(const std::filesystem::path& image) = 0;
};

struct RatioResolverArgs {
  std::string endpoint;
  std::string key;  // held in memory only
  std::string model;
  std::shared_ptr<platform::StopEvent> stop_event;
};

// Halves of table-runner designs kept for the run's other table-runner tasks,
// by cache key; the generator takes `lock` around every use.
struct RunnerHalfCache {
  std::mutex lock;
  std::map<std::string, std::string> halves;
};

// What the table-runner generator is given for one task.
struct EntryBytesRequest {
  std::vector<std::filesystem::path> refs;
  std::string prompt;              // the task's base prompt
  const ojson* settings = nullptr; // the run's settings
  std::string runner_text_prompt;  // "" when the task has none
  std::shared_ptr<platform::StopEvent> stop_event;
  std::shared_ptr<RunnerHalfCache> half_cache;
  std::string cache_key;           // the task's resume key
};

struct WorkflowSeams {
  std::function<CustomNameBatch(const CustomNameRequest&)> prepare_batch;
  // The one product base photo of a print-transfer reference folder.
  std::function<std::filesystem::path(const std::string& folder)> base_photo;
  // Every task crossed with every reference image.
  std::function<std::vector<GenerationTask>(const std::vector<GenerationTask>& tasks,
                                            const std::vector<std::filesystem::path>& reference_images)>
      expand_reference_tasks;
  // The plan as two-stage transfer tasks.
  std::function<std::vector<GenerationTask>(const std::vector<GenerationTask>& tasks,
                                            const std::string& reference_dir)>
      expand_tasks;
  // One resolver per run; making it never fails and does no work.
  std::function<std::shared_ptr<ProductRatioResolver>(const RatioResolverArgs&)> product_ratio_resolver;
  // The finished 1:6 table-runner design of a task, as PNG bytes; raises on a
  // failure or when the stop event is set.
  std::function<std::string(const EntryBytesRequest&)> generate_entry_bytes;
  // The prompt of a print-transfer request: the fixed role text, then the
  // user's prompt.
  std::function<std::string(const std::string& user_prompt)> transfer_prompt;
  // The prompt of a two-stage transfer stage for the request's pixel size.
  std::function<std::string(const GenerationTask& task, const std::string& size)> stage_prompt;
};

// `seams` itself once every function is filled; throws std::invalid_argument
// naming those that are not.
WorkflowSeams required(WorkflowSeams seams);

}  // namespace kestrune::batch
