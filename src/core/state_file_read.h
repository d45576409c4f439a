#pragma once
// Reading back JSON state files written by the atomic writer: UTF-8 without a
// byte-order mark. Readers that must never fail turn nullopt into their own
// empty value.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace kestrune {

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// The parsed document, or nullopt when the file cannot be read, starts with a
// byte-order mark, is not UTF-8 or is not JSON. Never throws for file content.
std::optional<ojson> read_json_state_file(const std::filesystem::path& path);

// The same for a state file's bytes already read.
std::optional<ojson> parse_json_state(const std::string& bytes);

}  // namespace kestrune
