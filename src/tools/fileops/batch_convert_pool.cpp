// The converting tools over a folder: files made on a pool of
// threads, published one after another in the order of the list.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "imaging/image_bytes.h"
#include "platform/files.h"
#include "platform/processors.h"
#include "platform/threads.h"
#include "platform/worker_pool.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"
#include "tools/fileops/batch_convert.h"
#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {

namespace {

// Bytes the files under way may need at once. Each file counts what it may
// hold while it is made and until its turn to be published; a file larger than
// the whole budget is made alone.
constexpr std::uint64_t BYTES_IN_FLIGHT = std::uint64_t{1} << 30;
// A header is found within this much of the start of a file.
constexpr std::size_t HEADER_BYTES = 256 * 1024;
// A file whose header does not read counts this many times its own size.
constexpr std::uint64_t UNREAD_FACTOR = 8;

// What one file may hold while it is under way: its own bytes, and its
// pixels whole as 8-bit RGBA at the larger of its size and the size it is
// written at (a picture held whole, an output without compression).
std::uint64_t file_cost(const fs::path& source, const Conversion& conversion) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(source, ec);
  if (ec) return 1;  // it fails at once
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, HEADER_BYTES)), '\0');
  {
    std::ifstream in(source, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  }
  try {
    const imaging::DeclaredSize declared = imaging::check_declared_size(head, imaging::USER_IMAGE_LIMITS, size);
    const auto width = static_cast<int>(declared.width), height = static_cast<int>(declared.height);
    auto area = [](PixelSize size) {
      return static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    };
    std::uint64_t pixels = area({width, height});
    if (conversion.size) {
      // Either side may come out upright: the larger target bounds both.
      pixels = std::max({pixels, area(resize_target(*conversion.size, width, height)),
                         area(resize_target(*conversion.size, height, width))});
    }
    return size + 4 * pixels;
  } catch (...) {
    return std::max<std::uint64_t>(1, size * UNREAD_FACTOR);
  }
}

struct Slot {
  std::optional<BatchOutput> made;
  std::exception_ptr failure;
  bool ready = false;
};

// The files handed to the workers: taken in list order, let in by the budget
// in that same order, made, and left in their slots for the publisher. A made
// file holds only its output until it is published, so the workers run ahead
// of a slow file as far as the budget and the window allow.
struct Pool {
  const std::vector<fs::path>& files;
  const fs::path& output;
  const Conversion& conversion;
  const platform::StopEvent& stop;
  bool whole_machine;  // one worker: a file's own work may use every processor
  std::size_t window;  // files taken and not yet published, at most
  std::vector<Slot> slots;
  std::vector<std::uint64_t> cost;  // what each admitted file holds now
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t taken = 0;      // files a worker began
  std::size_t admitted = 0;   // files the budget let in
  std::size_t published = 0;  // files the publisher is done with
  std::uint64_t in_flight = 0;
  bool halted = false;   // Stop was seen: nothing more is taken
  bool closing = false;  // the workers end

  // The next file for a worker, or nothing once the pool closes or stops.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return closing || halted || taken == files.size() || taken - published < window; });
    if (closing || halted || taken == files.size()) return std::nullopt;
    // Files are begun in list order, so those begun before a Stop are the
    // first ones and the output has no gaps.
    if (stop.is_set()) {
      halted = true;
      changed.notify_all();
      return std::nullopt;
    }
    return taken++;
  }

  // Waits for file `i`'s turn and room in the budget. Files are let in in
  // list order, and the file to publish next always fits: every file before
  // it is made, and once published they hold nothing, so the run never waits
  // on itself. False once the pool closes.
  bool admit(std::size_t i, std::uint64_t bytes) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return closing || (admitted == i && (in_flight == 0 || in_flight + bytes <= BYTES_IN_FLIGHT));
    });
    if (closing) return false;
    cost[i] = bytes;
    in_flight += bytes;
    ++admitted;
    changed.notify_all();
    return true;
  }

  void work() {
    while (const std::optional<std::size_t> i = take()) {
      if (!admit(*i, file_cost(files[*i], conversion))) return;
      Slot made;
      try {
        made.made = make_batch_output(files[*i], output, conversion, whole_machine);
      } catch (...) {
        made.failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      // Until its turn the file holds its output alone.
      const std::uint64_t held = made.made ? made.made->bytes.size() : 0;
      in_flight -= cost[*i] - std::min(held, cost[*i]);
      cost[*i] = std::min(held, cost[*i]);
      made.ready = true;
      slots[*i] = std::move(made);
      changed.notify_all();
    }
  }

  // The publisher is done with file `i`: what it held is free.
  void release(std::size_t i) {
    {
      std::lock_guard lock(mutex);
      in_flight -= cost[i];
      cost[i] = 0;
      published = i + 1;
    }
    changed.notify_all();
  }
};

// Publishes one made file, or reports its failure as the serial run did.
void publish(Slot& slot, const fs::path& source, const fs::path& output, bool circle, const BatchReport& report) {
  const std::string name = source.filename().string();
  try {
    if (slot.failure) std::rethrow_exception(slot.failure);
    const fs::path target = publish_batch_output(*slot.made);
    report.tally->done();
    if (report.log) report.log(own_line("完成：" + name + " → " + target.filename().string()));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (circle) {
      try {
        const fs::path backup = unique_target(output / source.filename());
        if (!platform::copy_no_replace(source, backup)) throw FileExistsError("目标已存在");
        report.tally->kept();
        if (report.log)
          report.log(SellerLine("已输出原图：" + name + " → " + backup.filename().string() + " · 顶格未完成：")
                         .reason(failure)
                         .str());
      } catch (...) {
        if (report.log)
          report.log(SellerLine("无法输出：" + name + "（原文件仍保留在输入目录） · ")
                         .reason(std::current_exception())
                         .str());
      }
    } else {
      report.tally->failed(error_code(failure));
      if (report.log) report.log(failure_line(name, failure).str());
    }
  }
  slot = {};
}

}  // namespace

std::string run_per_file(const std::vector<fs::path>& files, const fs::path& output, const Conversion& conversion,
                         const platform::StopEvent& stop, const BatchReport& report, unsigned workers) {
  fs::create_directories(output);
  imaging::ensure_image_library();
  const bool circle = conversion.circle;
  const std::size_t total = files.size();
  report.tally->begin(total, circle ? BatchEnd::kept_sources : BatchEnd::counted);
  if (workers == 0) workers = platform::usable_processors();
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(1, total)));
  // Made files wait for their turn; a window of several files per worker
  // keeps them busy behind a slow one. One worker takes a file only once the
  // one before is published, exactly as a serial run.
  const std::size_t window = workers == 1 ? 1 : 8 * static_cast<std::size_t>(workers);

  Pool pool{files, output, conversion, stop, workers == 1, window, std::vector<Slot>(total),
            std::vector<std::uint64_t>(total, 0)};
  platform::ThreadGroup threads;
  struct Closing {
    Pool& pool;
    platform::ThreadGroup& threads;
    ~Closing() {
      {
        std::lock_guard lock(pool.mutex);
        pool.closing = true;
      }
      pool.changed.notify_all();
      threads.join();
    }
  } closing{pool, threads};
  for (unsigned i = 0; i < workers; ++i) threads.start("批量处理-图片", [&pool] { pool.work(); });

  for (std::size_t next = 0; next < total; ++next) {
    {
      std::unique_lock lock(pool.mutex);
      pool.changed.wait(lock, [&] { return pool.slots[next].ready || (pool.halted && next >= pool.taken); });
      if (!pool.slots[next].ready) break;  // stopped before this file began
    }
    publish(pool.slots[next], files[next], output, circle, report);
    // Released after the report, which may set the stop: a lone worker then
    // sees it before it takes the next file, as a serial run would.
    if (report.progress) report.progress(next + 1);
    pool.release(next);
  }
  // The bar ends on what was made, as a run's bar does: a run whose files
  // all failed must not end on a full bar as if it were done.
  const BatchCounts counts = report.tally->counts();
  const std::size_t made = counts.done + counts.kept;
  if (report.progress && made < total) report.progress(made);
  return batch_end_line(counts);
}

}  // namespace kestrune::tools
