#pragma once
// A file being written under a temporary name inside a template folder. It is
// put in place by one rename or removed; the destructor removes it too, so no
// outcome leaves it behind. A kill does: the name carries the writer's process
// as the program's other temporaries do, so that the next start's sweep tells
// it from one still being written and removes it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune::mockups {

class WorkFile {
 public:
  // "<folder>/<prefix><32 hexadecimal digits of a new random UUID><suffix>"
  // as a temporary sibling (platform::temp_sibling_path).
  WorkFile(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix = "");
  ~WorkFile();
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  bool created() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Exclusively: a file of that name already there is a failure (FileError).
  void create();
  void write(std::string_view bytes);
  // Flushed and closed; the bytes are on disk before anything renames them.
  void finish();

  // One rename onto `target`, replacing what is there; the folder is flushed.
  void install(const std::filesystem::path& target);

  // The file still open (not finished) renamed onto `target` at once, then
  // flushed with its folder on a thread of its own. Only for files whose
  // every reader checks their digest first: a power cut before the flush
  // costs a download again, where waiting for the disk would cost every
  // download the time to write it (seconds for a package of hundreds of MiB).
  void install_flushing_behind(const std::filesystem::path& target);

  // Removes the file; a failure to remove it is reported in place of whatever
  // ended the work.
  void remove();

 private:
  void close_quietly();

  std::filesystem::path path_;
  int fd_ = -1;
  bool settled_ = false;
};

// Runs `work` with the work file removed when it fails.
template <class Work>
auto with_work_file(WorkFile& file, Work&& work) {
  try {
    return work();
  } catch (...) {
    file.remove();
    throw;
  }
}

// The calling thread's CPU time and its wait for a processor while ready to
// run (zero where the system does not say).
struct ThreadTimes {
  std::chrono::nanoseconds cpu{0}, waiting{0};
};
ThreadTimes calling_thread_times();

// Writes the pieces of a created work file on the calling thread and digests
// them on a thread of its own: on a fast link the write's copy into the page
// cache costs about what receiving does, and the two together about what the
// digest does, so the digest runs beside them and a piece passes one handoff.
// A few pieces wait at most; a write that fails is thrown at once, a digest
// that fails by the next call.
class PieceWriter {
 public:
  explicit PieceWriter(WorkFile& file);
  // Waits until the digesting thread is done; pieces not yet digested are
  // dropped.
  ~PieceWriter();
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Writes `piece`, hands it to the digest and gives back an empty buffer to
  // fill next (one that held an earlier piece, so that its memory is used
  // again).
  std::string put(std::string piece);
  // Waits for every piece to be digested; the SHA-256 of them all as 64
  // lower-case hexadecimal digits. Called once.
  std::string finish();

  // How the digesting thread spent a download, for a benchmark that asks
  // where the time goes; read after finish().
  struct Work {
    std::chrono::steady_clock::time_point ended;  // it passed the last piece
    std::chrono::nanoseconds busy{0};             // inside the digest
    ThreadTimes times;                            // the thread's whole life
  };
  Work digesting() const;
  // Time inside the writes, and waiting for room behind the digest, of all
  // put() calls together.
  std::chrono::nanoseconds writing() const;
  std::chrono::nanoseconds waited_for_room() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What copy_into() wrote: the SHA-256 of the bytes and their count.
struct CopiedBytes {
  std::string sha256;
  std::uint64_t size = 0;
};

// Creates `file` and copies `source` into it in reads of 1 MiB, digesting the
// bytes as they pass, then flushes and closes it. More than `cap` bytes is the
// TemplateRejection `too_large`, thrown before a byte past the cap is written,
// so a file that grows while it is read costs at most one read more.
CopiedBytes copy_into(WorkFile& file, const std::filesystem::path& source, std::uint64_t cap,
                      const char* too_large);

}  // namespace kestrune::mockups
