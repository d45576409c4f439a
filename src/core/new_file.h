#pragma once
// Publishing a finished output: its bytes go to an exclusive temporary
// sibling, which a rename that never replaces anything then gives its name.
// A failed write leaves nothing behind, so no truncated file ever lies under
// a final name.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune {

enum class NameTaken {
  refuse,     // nothing is written when something stands at the target
  next_free,  // the next free name (stem_2.suffix, ...) instead
};

// Returns the path written, or nullopt when `taken` is refuse and the target
// is taken (the temporary is removed). Throws a file failure naming the
// target.
std::optional<std::filesystem::path> write_new_file_named(std::string_view bytes,
                                                          const std::filesystem::path& target, NameTaken taken);

}  // namespace kestrune
