/*
 * Writes template files under temporary names, puts them in place by rename and computes their
 * SHA-256 on the way. A `WorkFile` is created and written, then either finished and installed, or
 * installed while still open and flushed behind; `settled_` records that the destructor has
 * nothing left to unlink. `PieceWriter` writes on the caller's thread and passes each piece
 * through a short queue to a digesting thread, which hands the emptied buffers back. One mutex and
 * one condition variable in `Shared` serve both directions. `copy_into` does the same work for a
 * local file on a single thread.
 */
#include "mockup_core/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "core/file_error.h"
#include "core/sha256_stream.h"
#include "mockup_core/mockup_package.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "platform/threads.h"
#include "records/random_id.h"

namespace kestrune::mockups {

namespace {

// Pieces written and not yet digested, at most: enough to ride out a slow
// turn of the digest, few enough that memory stays a few MiB.
constexpr std::size_t PIECES_WAITING = 4;

}  // namespace

WorkFile::WorkFile(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix)
    : path_(platform::temp_sibling_path(folder / (prefix + random_uuid_hex() + suffix))) {}

WorkFile::~WorkFile() {
  close_quietly();
  // After an install the temporary name no longer belongs to this object. A failure goes
  // unreported here; `remove` is the call that reports it.
  if (!settled_) ::unlink(path_.c_str());
}

void WorkFile::create() {
  // O_CLOEXEC keeps the descriptor out of programs that are started while the file is open.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_file_error("无法创建模板临时文件", errno);
}

void WorkFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error("写入模板临时文件失败", errno);
    }
    // A write may take only part: of 10 bytes with 4 taken, the next turn writes the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WorkFile::finish() {
  if (::fsync(fd_) != 0) throw_file_error("写入模板临时文件失败", errno);
  const int fd = fd_;
  // Cleared before the result of `close` is known: Linux frees the descriptor even when it reports
  // an error, and a second close could hit a file opened since by another thread.
  fd_ = -1;
  if (::close(fd) != 0) throw_file_error("写入模板临时文件失败", errno);
}

void WorkFile::install(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throw_file_error("无法安装模板文件", errno);
  // Set before the folder is flushed, which may throw: the rename has already happened.
  settled_ = true;
  platform::sync_folder(target.parent_path());
}

void WorkFile::install_flushing_behind(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throw_file_error("无法安装模板文件", errno);
  settled_ = true;
  // The descriptor now belongs to `flush`, so the destructor must not close it. The folder is
  // copied as well, because this object may be gone before the thread runs.
  const int fd = fd_;
  fd_ = -1;
  // Nothing waits for these: a failure only leaves what a power cut would,
  // a file that the next open's digest check sends back to be fetched again.
  auto flush = [fd, folder = target.parent_path()] {
    ::fsync(fd);
    ::close(fd);
    try {
      platform::sync_folder(folder);
    } catch (...) {
    }
  };
  try {
    platform::spawn_daemon("template-flush", flush);
  } catch (...) {
    flush();  // no thread to be had: the download waits for the disk instead
  }
}

void WorkFile::remove() {
  close_quietly();
  // Set first, so that a failure thrown below is not followed by another try in the destructor. A
  // file already gone counts as removed.
  settled_ = true;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw_file_error("无法删除模板临时文件", errno);
}

void WorkFile::close_quietly() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The pieces wait here only for the digest: the caller wrote them already.
struct PieceWriter::Shared {
  // Used only by put() on the caller's thread; the digesting thread never touches it.
  WorkFile* file;
  // Guards the queue, the spare buffers, the failure and the flags. `digest` is used outside it:
  // run() alone updates it, and finish() reads it once `running` is false.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> waiting;  // written, not yet digested
  std::vector<std::string> spare;
  std::exception_ptr failure;
  Sha256Stream digest;
  bool closing = false;    // no piece comes any more
  bool abandoned = false;  // the pieces left are dropped
  bool running = true;     // the digesting thread
  PieceWriter::Work digesting;
  std::chrono::nanoseconds writing{0}, waited_for_room{0};

  void run() {
    const ThreadTimes times_before = calling_thread_times();
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closing || !waiting.empty(); });
      // Closing alone does not end the loop; pieces still queued are taken first, so the final
      // digest covers them.
      if (waiting.empty()) break;
      std::string piece = std::move(waiting.front());
      waiting.pop_front();
      // After a failure or when abandoned, pieces are still taken off the queue but no longer
      // digested, so the loop soon reaches its end.
      const bool skip = abandoned || failure;
      // Unlocked during the digest, so that put() can queue the next piece meanwhile.
      lock.unlock();
      std::exception_ptr failed_now;
      const auto busy_from = std::chrono::steady_clock::now();
      if (!skip) {
        try {
          digest.update(piece);
        } catch (...) {
          failed_now = std::current_exception();
        }
      }
      const auto busy_to = std::chrono::steady_clock::now();
      piece.clear();
      lock.lock();
      digesting.busy += busy_to - busy_from;
      if (failed_now && !failure) failure = failed_now;
      spare.push_back(std::move(piece));
      // Wakes everyone, since put(), finish() and the destructor wait for different things on the
      // same variable.
      changed.notify_all();
    }
    digesting.ended = std::chrono::steady_clock::now();
    const ThreadTimes times_after = calling_thread_times();
    digesting.times = {times_after.cpu - times_before.cpu, times_after.waiting - times_before.waiting};
    running = false;
    changed.notify_all();
  }
};

PieceWriter::PieceWriter(WorkFile& file) : shared_(std::make_shared<Shared>()) {
  shared_->file = &file;
  // Every buffer in circulation fits (those waiting, the one being digested
  // and the caller's), so handing one back never allocates on the thread
  // whose end the destructor waits for.
  shared_->spare.reserve(PIECES_WAITING + 4);
  try {
    // The thread holds its own share of `Shared`, so the mutex it still has to unlock after
    // clearing `running` outlives the destructor.
    platform::spawn_daemon("template-digest", [shared = shared_] { shared->run(); });
  } catch (...) {
    shared_->running = false;
    throw;
  }
}

PieceWriter::~PieceWriter() {
  std::unique_lock lock(shared_->mutex);
  shared_->abandoned = true;
  shared_->closing = true;
  shared_->changed.notify_all();
  // After finish() this returns at once; otherwise it waits at most for the piece now in the
  // digest.
  shared_->changed.wait(lock, [&] { return !shared_->running; });
}

std::string PieceWriter::put(std::string piece) {
  Shared& s = *shared_;
  const auto write_from = std::chrono::steady_clock::now();
  // Written outside the lock and before queueing: a write that throws leaves its piece out of the
  // digest.
  s.file->write(piece);
  const auto write_to = std::chrono::steady_clock::now();
  std::unique_lock lock(s.mutex);
  s.writing += write_to - write_from;
  if (!s.failure && s.waiting.size() >= PIECES_WAITING) {
    const auto from = std::chrono::steady_clock::now();
    // With 4 pieces waiting the caller stops here until one is taken. A failure ends the wait too
    // and is thrown below.
    s.changed.wait(lock, [&] { return s.failure || s.waiting.size() < PIECES_WAITING; });
    s.waited_for_room += std::chrono::steady_clock::now() - from;
  }
  if (s.failure) std::rethrow_exception(s.failure);
  s.waiting.push_back(std::move(piece));
  s.changed.notify_all();
  std::string next;
  // No buffer has come back yet on the first calls, so they return a new empty string.
  if (!s.spare.empty()) {
    next = std::move(s.spare.back());
    s.spare.pop_back();
  }
  return next;
}

std::string PieceWriter::finish() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.closing = true;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return !s.running; });
  if (s.failure) std::rethrow_exception(s.failure);
  return s.digest.hex_digest();
}

std::chrono::nanoseconds PieceWriter::writing() const { return shared_->writing; }

PieceWriter::Work PieceWriter::digesting() const { return shared_->digesting; }

std::chrono::nanoseconds PieceWriter::waited_for_room() const { return shared_->waited_for_room; }

ThreadTimes calling_thread_times() {
  ThreadTimes out;
  timespec cpu{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
    out.cpu = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
  // "<on processor ns> <waiting to run ns> <slices>"
  if (FILE* stat = std::fopen("/proc/thread-self/schedstat", "re")) {
    unsigned long long on = 0, waiting = 0;
    // A line of "5000 300 7" gives 300 ns; unless both numbers are read, `waiting` stays zero.
    if (std::fscanf(stat, "%llu %llu", &on, &waiting) == 2) out.waiting = std::chrono::nanoseconds(waiting);
    std::fclose(stat);
  }
  return out;
}

CopiedBytes copy_into(WorkFile& file, const std::filesystem::path& source, std::uint64_t cap,
                      const char* too_large) {
  Sha256Stream digest;
  CopiedBytes out;
  file.create();
  read_in_pieces(source, [&](std::string_view piece) {
    out.size += piece.size();
    // Checked before the write: with a cap of 10 and pieces of 6 bytes, the second makes 12 and
    // throws with 6 written. Exactly `cap` bytes pass.
    if (out.size > cap) throw TemplateRejection(too_large);
    digest.update(piece);
    file.write(piece);
  });
  file.finish();
  out.sha256 = digest.hex_digest();
  return out;
}

}  // namespace kestrune::mockups
