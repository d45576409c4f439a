#pragma once
// The registry of outputs made from an input folder, so that a later run does
// not take generated images lying in or below that folder for product photos.
#include <filesystem>
#include <string>
#include <unordered_set>

#include "core/atomic_json.h"

namespace kestrune {

// Normalised path keys (see normalized_path_key).
using PathKeySet = std::unordered_set<std::string>;

// The one comparison form of a path for the registry and the image listing: the
// absolute path with links resolved as far as it exists (the plain absolute
// path when resolving fails), with "/" separators and the case of every name
// kept, as file names on Linux differ by case. Reads the file system; creates
// nothing.
std::string normalized_path_key(const std::filesystem::path& path);

// "<input_dir>/KestruneAI_已生成图片记录.json".
std::filesystem::path generated_output_registry_path(const std::filesystem::path& input_dir);

// The keys recorded for `input_dir`, each normalised once more. A missing,
// unreadable or damaged registry (bad UTF-8, bad JSON, a top level that is not
// an object, an entry that is not a text) gives the empty set. Never fails.
PathKeySet load_generated_output_registry(const std::filesystem::path& input_dir);

// Adds the key of `output_path` to the registry of `input_dir` and rewrites the
// file in the readable form (the other entries kept as stored): `version` 1, `updated_at` (local time), and
// `generated_files` sorted by code point. A registry that exists but cannot be
// used is first moved aside as "<name>.bad-<time>", so its entries are not
// lost under a file holding only the new one. Write failures reach the caller
// as kestrune::Error; the previous file then stays as it was. Records of one
// folder are serialised across the whole process (one lock per registry file),
// so concurrent runs never drop each other's entries. `flush` as for every
// state file (core/atomic_json.h).
void record_generated_output(const std::filesystem::path& input_dir, const std::filesystem::path& output_path,
                             StateFlush flush = StateFlush::durable);

}  // namespace kestrune
