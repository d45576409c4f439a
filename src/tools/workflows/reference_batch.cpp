/*
 * Multiplies a task plan by a set of reference pictures. The references are sorted once by natural
 * key, then each task is copied once per reference with new picture and name members, so the
 * copies of one task stay side by side in the output.
 */
#include "tools/workflows/reference_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/error.h"

namespace kestrune::tools::reference_batch {

namespace fs = std::filesystem;

NaturalKey natural_key(const fs::path& path) {
  return kestrune::natural_key(path.filename().string(), NaturalCase::fold, NaturalDigits::ascii);
}

std::vector<GenerationTask> expand_reference_tasks(const std::vector<GenerationTask>& tasks,
                                                   const std::vector<fs::path>& references) {
  std::vector<std::pair<NaturalKey, const fs::path*>> sorted;
  sorted.reserve(references.size());
  // Pointers into `references` travel through the sort, so paths are neither copied nor moved.
  for (const fs::path& r : references) sorted.emplace_back(natural_key(r), &r);
  // Names whose keys compare equal keep the caller's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<GenerationTask> out;
  out.reserve(tasks.size() * sorted.size());
  for (const GenerationTask& task : tasks) {
    const auto refs = task.find("refs");
    if (refs == task.end() || !refs->is_array() || refs->size() != 1)
      throw Error("E-REFERENCE-INPUT：参考图出图每项需要1张生产图");
    const auto name = task.find("base_name");
    const std::string base = name == task.end() || !name->is_string() ? std::string() : name->get<std::string>();
    for (std::size_t n = 0; n < sorted.size(); ++n) {
      GenerationTask copy = task;
      copy["refs"] = ojson::array({sorted[n].second->string(), (*refs)[0]});
      copy["source_base_name"] = base;
      // Two digits are a minimum: base "shirt" gives "shirt_参考02" for the second reference and
      // "shirt_参考100" for the hundredth.
      copy["base_name"] = fmt::format("{}_参考{:02d}", base, n + 1);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace kestrune::tools::reference_batch
