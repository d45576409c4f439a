#pragma once
// Task-history records around whole operations. Both wrappers open a record
// before the call, write the outcome after it, put back the thread's previous
// current record, and hand every result and every failure back unchanged: the
// request, its result, the failure and every retry decision stay exactly as the
// wrapped operation makes them.
//
//   tracked(client, [&] { return client.generate_from_images(...); })
//     around the image client's two generation entry points;
//   tracked_operation("视频生成", operation_subject(...), [&] { ... })
//     around other long operations ("视频生成", "写标题").
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_text.h"
#include "records/image_request.h"

namespace kestrune {

namespace tracking_detail {

struct GenerationRecord {
  std::string previous;  // the thread's current record before the call
  std::string id;
  std::chrono::steady_clock::time_point started;
};

GenerationRecord open_generation(RecordedImageClient& client);
void generation_returned(RecordedImageClient& client, const GenerationRecord& record) noexcept;
void generation_failed(RecordedImageClient& client, const GenerationRecord& record,
                       const std::exception_ptr& failure) noexcept;
void close_generation(RecordedImageClient& client, const GenerationRecord& record) noexcept;

struct OperationRecord {
  std::string previous;
  std::string id;
  std::string entry;
};

}  // namespace tracking_detail

// What a tracked operation works on: its configuration record and its file.
struct OperationSubject {
  ojson config = ojson::object();  // read for "model" and "resolution"
  std::filesystem::path file;      // its last component is the record's file_name
};

// The configuration is `model_config` when it is present (not null, false,
// zero or empty), else `payload` when present, else an empty record; the file is
// `image_path` when not empty, else `output_path`.
OperationSubject operation_subject(const ojson& model_config, const ojson& payload,
                                   const std::filesystem::path& image_path, const std::filesystem::path& output_path);

namespace tracking_detail {
OperationRecord open_operation(std::string_view entry, const OperationSubject& subject);
void operation_returned(const OperationRecord& record) noexcept;
void operation_failed(const OperationRecord& record, const std::exception_ptr& failure) noexcept;
void close_operation(const OperationRecord& record) noexcept;
}  // namespace tracking_detail

// The clock that times tracked generations (the monotonic clock unless replaced).
void set_tracking_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// Runs `call` (a generation of `client` on this thread) inside a task-history
// record: reuses the request context's `history_id` or opens a new record, logs
// "软件任务编号：<id>", and afterwards the elapsed time or a diagnostic line. The
// context's `history_id` is cleared and `last_history_id` set afterwards.
template <class Call>
decltype(auto) tracked(RecordedImageClient& client, Call&& call) {
  const tracking_detail::GenerationRecord record = tracking_detail::open_generation(client);
  struct Close {
    RecordedImageClient& client;
    const tracking_detail::GenerationRecord& record;
    ~Close() { tracking_detail::close_generation(client, record); }
  } close{client, record};
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
      std::forward<Call>(call)();
      tracking_detail::generation_returned(client, record);
    } else {
      std::invoke_result_t<Call> result = std::forward<Call>(call)();
      tracking_detail::generation_returned(client, record);
      return result;
    }
  } catch (...) {
    tracking_detail::generation_failed(client, record, std::current_exception());
    throw;
  }
}

// Runs `call` inside a new task-history record of the entry text `entry`.
template <class Call>
decltype(auto) tracked_operation(std::string_view entry, const OperationSubject& subject, Call&& call) {
  const tracking_detail::OperationRecord record = tracking_detail::open_operation(entry, subject);
  struct Close {
    const tracking_detail::OperationRecord& record;
    ~Close() { tracking_detail::close_operation(record); }
  } close{record};
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
      std::forward<Call>(call)();
      tracking_detail::operation_returned(record);
    } else {
      std::invoke_result_t<Call> result = std::forward<Call>(call)();
      tracking_detail::operation_returned(record);
      return result;
    }
  } catch (...) {
    tracking_detail::operation_failed(record, std::current_exception());
    throw;
  }
}

}  // namespace kestrune
