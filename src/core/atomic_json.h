#pragma once
// The one writer of state files. A reader always finds either the whole old file
// or the whole new one: the text goes to a temporary sibling, is flushed to the
// disk, and is renamed over the target; the folder is flushed after the rename.
// A target that does not exist yet is written once instead: an unnamed file,
// flushed, then given its name, and the folder flushed. A caller may ask for
// less flushing (StateFlush) where a power cut costs nothing that matters.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json_text.h"

namespace kestrune {

namespace fs = std::filesystem;

enum class JsonFileForm {
  // Compact for a document with a top-level "task_snapshot" member (a batch
  // resume file, rewritten as tasks finish), readable otherwise.
  automatic,
  // Two-space indentation, non-ASCII kept, CR LF line breaks, no final break.
  readable,
  // One line, "," and ":" without blanks, non-ASCII kept.
  compact,
};

// How far a state file is on the disk when its write returns. Each is whole
// against a kill; they differ only at a power cut.
enum class StateFlush {
  // The file and its folder flushed: the new text survives a power cut.
  durable,
  // The file flushed before its name changes, the folder not: a power cut
  // brings back the previous whole file at most, never a broken one. For a
  // file whose every state an earlier durable one stands for safely.
  whole,
  // Nothing flushed: a power cut may leave an older, an empty or a broken
  // file. Only for texts that merely inform and that nothing decides on.
  unflushed,
};

// Writes `data` as UTF-8 without a byte-order mark. The folder of `path` is
// created with its parents first. The temporary file is
// "<name>.<process id>.<thread id>.tmp" beside the target, so concurrent
// writers of one target never share it; the last rename wins. The first write
// of a target in a process removes the temporaries of that target which dead
// processes left. On any failure the temporary file is removed, the old target
// stays whole, and a kestrune::Error with a Chinese message is thrown; so once
// the process has begun to end (platform::finish_temp_writes). Takes no lock.
void atomic_write_json(const fs::path& path, const ojson& data, JsonFileForm form = JsonFileForm::automatic,
                       StateFlush flush = StateFlush::durable);

// The same for bytes already formed (progress texts and other plain state files).
void atomic_write_bytes(const fs::path& path, std::string_view bytes, StateFlush flush = StateFlush::durable);

// Moves an existing state file that does not parse out of the way, so that a
// fresh file holding only new data never replaces it: renames it to
// "<name>.bad-<YYYYmmdd-HHMMSS>" in local time (with "-2", "-3" ... added when
// that name is taken), writes one line to the diagnostics stream and returns the
// new path. Throws kestrune::Error when the rename fails.
fs::path move_aside_bad_file(const fs::path& path,
                             std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace kestrune
