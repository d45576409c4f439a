#pragma once
// Publishing a finished output: its bytes go to an exclusive temporary
// sibling, which a rename that never replaces anything then gives its name.
// A failed write leaves nothing behind, so no truncated file ever lies under
// a final name.
#include <filesystem>
#include <string_view>

namespace kestrune::tools {

enum class NameTaken {
  refuse,     // FileExistsError("目标已存在") when something stands at the target
  next_free,  // the next free name (stem_2.suffix, ...) instead
};

// Returns the path written; throws a file failure naming the target.
std::filesystem::path write_new_file(std::string_view bytes, const std::filesystem::path& target, NameTaken taken);

}  // namespace kestrune::tools
