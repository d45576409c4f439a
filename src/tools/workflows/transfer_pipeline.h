#pragma once
// The two-stage garment transfer: a front stage per product, then the back,
// side and detail stages made from the front stage's saved result.
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/task_plan.h"

namespace kestrune::tools::transfer_pipeline {

// The preset style's four prompts: the front stage, then the left, right and
// back stages.
extern const std::string_view FRONT;
extern const std::string_view SIDE1;
extern const std::string_view SIDE2;
extern const std::string_view BACK;
// Appended to the prompt of a back, and of a left or right, stage.
extern const std::string_view BACK_ROLE_LOCK;
extern const std::string_view SIDE_ROLE_LOCK;

// The plan as transfer stages: per product and style, the first task becomes
// the front stage (front reference, then the product's one source image) and
// every further task a later stage whose role comes from its prompt's tag.
// All front stages come first. Throws kestrune::Error when the reference
// folder cannot serve, a front task does not carry exactly one image, or a
// tagged stage has no such reference.
std::vector<GenerationTask> expand_tasks(std::vector<GenerationTask> tasks, const std::string& folder);

// The prompt a stage sends for a request of `request_size` ("1024x1536").
std::string stage_prompt(const GenerationTask& task, const std::string& request_size);

// Completes a catalogue document with the garment transfer entrance when it
// has none, and brings the preset style's earlier built-in prompts up to date.
void install_catalog(ojson& document);

}  // namespace kestrune::tools::transfer_pipeline
