#pragma once
// The files under the recovery journals. A run writes a journal before each
// request leaves, rewrites it once the reply is in and drops it once the
// result is saved: thousands of files made and deleted a minute in one folder.
// ext4 without a journal passes over every inode freed in the last half minute
// when it makes a file, so each deletion makes the next files dearer. The
// journals therefore reuse a few files of their folder instead:
// - a write fills a spare file and then gives it the journal's name in one
//   step: a rename that replaces nothing for a new journal, an exchange for
//   one that exists, which keeps the old file as the next spare;
// - a dropped journal becomes a spare instead of being deleted.
// A reader always finds the whole old journal or the whole new one. How much
// of a write is on the disk when it returns is the caller's choice
// (JournalFlush); what it leaves unflushed is flushed by settle, before the
// caller relies on what the journal holds. Spare files are named like every
// temporary sibling ("journal-spare.<process id>.<number>.tmp"), so
// list_journals never sees them and what a killed process left is swept at
// the next start.
#include <filesystem>
#include <string_view>

namespace kestrune::journal_files {

// What a journal write flushes before it returns.
enum class JournalFlush {
  // The file, then its name, then the folder: the new journal survives a
  // power cut.
  now,
  // The file before it takes the name; the folder is owed: until settled, a
  // power cut brings back the previous whole journal at most.
  file,
  // Nothing; file and folder are owed: until settled, a power cut may leave
  // an older, an empty or a broken journal. Only for a caller whose own
  // durable record holds back the work a lost journal guarded.
  later,
};

// The flushes a write left for settle.
struct Owed {
  bool file = false;
  bool folder = false;
  Owed& operator|=(const Owed& other) {
    file = file || other.file;
    folder = folder || other.folder;
    return *this;
  }
};

// Writes `bytes` as the journal `path` (its folder is created when missing)
// and returns what it left unflushed. Throws kestrune::Error with a Chinese
// message on failure, leaving the old journal whole; so once the process has
// begun to end.
Owed write(const std::filesystem::path& path, std::string_view bytes, JournalFlush flush = JournalFlush::now);

// Makes the journal `path` durable: the file and then its folder, as far as
// `owed` says. A flush that fails is passed over, as the folder flushes of
// every state file are: the step it follows is not undone.
void settle(const std::filesystem::path& path, Owed owed) noexcept;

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
