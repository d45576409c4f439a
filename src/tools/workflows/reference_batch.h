#pragma once
// The reference render: every production picture rendered once against every
// picture of a reference folder.
#include <filesystem>
#include <vector>

#include "core/natural_order.h"
#include "core/task_plan.h"

namespace kestrune::tools::reference_batch {

// The order people count in, on a path's last component: runs of the digits
// 0-9 by value, the text between them case-folded.
NaturalKey natural_key(const std::filesystem::path& path);

// Each task once per reference (references in natural order, numbered from 1
// in every task's base name as "_参考01"...), each copy sending the reference
// first, then the task's production picture. Throws kestrune::Error with an
// "E-REFERENCE-INPUT：" sentence when a task does not carry exactly one picture.
std::vector<GenerationTask> expand_reference_tasks(const std::vector<GenerationTask>& tasks,
                                                   const std::vector<std::filesystem::path>& references);

}  // namespace kestrune::tools::reference_batch
