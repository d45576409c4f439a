#pragma once
// The files under the recovery journals. A run writes a journal before each
// request leaves, rewrites it once the reply is in and drops it once the
// result is saved: thousands of files made and deleted a minute in one folder.
// ext4 without a journal passes over every inode freed in the last half minute
// when it makes a file, so each deletion makes the next files dearer. The
// journals therefore reuse a few files of their folder instead:
// - a write fills a spare file, flushes it and then gives it the journal's
//   name in one step: a rename that replaces nothing for a new journal,
//   after which the folder is flushed, as the state-file writer does; an
//   exchange for one that exists, which keeps the old file as the next spare
//   and needs no flush of the folder (one flush per later phase);
// - a dropped journal becomes a spare instead of being deleted.
// A reader always finds the whole old journal or the whole new one. Spare
// files are named like every temporary sibling ("journal-spare.<process
// id>.<number>.tmp"), so list_journals never sees them and what a killed
// process left is swept at the next start.
#include <filesystem>
#include <string_view>

namespace kestrune::journal_files {

// Writes `bytes` as the journal `path` (its folder is created when missing).
// Throws kestrune::Error with a Chinese message on failure, leaving the old
// journal whole; so once the process has begun to end.
void write(const std::filesystem::path& path, std::string_view bytes);

// Takes the journal's name away; the file is kept as a spare, or deleted when
// the folder has enough. A missing journal or a failure is ignored.
void drop(const std::filesystem::path& path) noexcept;

// Deletes every spare file this process keeps, for a process that closes
// normally leaves no temporary behind; a journal dropped or exchanged after
// this is deleted instead of kept.
void remove_spares() noexcept;

// How many spare files a folder keeps at most.
inline constexpr int SPARES_PER_FOLDER = 64;

}  // namespace kestrune::journal_files
