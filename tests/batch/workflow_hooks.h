#pragma once
// Workflow functions for the batch runs of the tests and benchmarks, which
// build their runs without the tool libraries: the functions a test passes
// are kept, and every one it leaves empty fails with a sentence naming it, so
// a plan that reaches a workflow its test did not give ends visibly.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/workflow_seams.h"
#include "core/error.h"

namespace kestrune::batch::testing {

// The failure of the test's stand-in for the workflow function `name`.
inline std::string hook_refusal(std::string_view name) {
  return "测试未提供流程函数 " + std::string(name) + "。";
}

// Made for every run, as the real recognition is; only a task that asks for
// the product's ratio reaches it.
class RefusingRatioResolver final : public ProductRatioResolver {
 public:
  std::string resolve(const std::filesystem::path&) override { throw Error(hook_refusal("product_ratio_resolver")); }
};

// `seams` with every empty function filled by its stand-in.
inline WorkflowSeams test_hooks(WorkflowSeams seams = {}) {
  if (!seams.prepare_batch)
    seams.prepare_batch = [](const CustomNameRequest&) -> CustomNameBatch { throw Error(hook_refusal("prepare_batch")); };
  if (!seams.base_photo)
    seams.base_photo = [](const std::string&) -> std::filesystem::path { throw Error(hook_refusal("base_photo")); };
  if (!seams.expand_reference_tasks)
    seams.expand_reference_tasks = [](const std::vector<GenerationTask>&,
                                      const std::vector<std::filesystem::path>&) -> std::vector<GenerationTask> {
      throw Error(hook_refusal("expand_reference_tasks"));
    };
  if (!seams.expand_tasks)
    seams.expand_tasks = [](const std::vector<GenerationTask>&, const std::string&) -> std::vector<GenerationTask> {
      throw Error(hook_refusal("expand_tasks"));
    };
  if (!seams.product_ratio_resolver)
    seams.product_ratio_resolver = [](const RatioResolverArgs&) -> std::shared_ptr<ProductRatioResolver> {
      return std::make_shared<RefusingRatioResolver>();
    };
  if (!seams.generate_entry_bytes)
    seams.generate_entry_bytes = [](const EntryBytesRequest&) -> std::string {
      throw Error(hook_refusal("generate_entry_bytes"));
    };
  if (!seams.transfer_prompt)
    seams.transfer_prompt = [](const std::string&) -> std::string { throw Error(hook_refusal("transfer_prompt")); };
  if (!seams.stage_prompt)
    seams.stage_prompt = [](const GenerationTask&, const std::string&) -> std::string {
      throw Error(hook_refusal("stage_prompt"));
    };
  return seams;
}

}  // namespace kestrune::batch::testing
