#pragma once
// The batch tools' publication of a finished output (core/new_file.h), with
// a taken name raised as FileExistsError("目标已存在").
#include <filesystem>
#include <string_view>

#include "core/new_file.h"

namespace kestrune::tools {

using kestrune::NameTaken;

// Returns the path written; throws a file failure naming the target.
std::filesystem::path write_new_file(std::string_view bytes, const std::filesystem::path& target, NameTaken taken);

}  // namespace kestrune::tools
