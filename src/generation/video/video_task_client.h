#pragma once
// The video task client: one call turns a prepared video request into a video
// file. It posts the request once to the relay that serves the model, polls
// the task the relay created until it ends, and streams the finished video to
// disk through a ".part" sibling that is published without replacing anything.
//
// The user pays for every task the relay accepts, so:
// - the request is posted at most once per call; once the relay named a task,
//   every failure is SubmittedTaskError, which nothing submits again;
// - a request sent with a task key is on record ("sent") before it leaves,
//   so a run started after a kill that cut its reply knows the relay may
//   have made the task; the record goes when the relay plainly refused the
//   request (a 4xx naming no task) or nothing left the machine;
// - the pending-video record (the sent one, once the reply names the task)
//   stays until the video is in place, so a later resume_pending_video()
//   fetches the same task by GET alone;
// - a finished video that fails to download is fetched again with a growing
//   pause, never generated again, until it arrives, Stop is pressed or
//   VideoClientTiming::download_deadline has passed.
//
// The key goes only to its relay's origin: the POST follows no redirect, GETs
// drop Authorization when a redirect changes origin, and a result address
// found in a reply is fetched without the key.
//
// Blocking: every call blocks its worker thread for the life of the task.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "generation/client/image_client_timing.h"
#include "generation/video/pending_video.h"
#include "net/http.h"
#include "platform/threads.h"

namespace kestrune {

// Cap of one video body.
inline constexpr std::size_t VIDEO_BODY_LIMIT = std::size_t{2} << 30;  // 2 GiB
// How many addresses a download reply may point on to, one after another.
inline constexpr int VIDEO_POINTER_DEPTH = 3;

// The clock and pauses of the video client. Runs keep the defaults; tests put
// in a clock and a pause of their own so that the minutes pass at once.
struct VideoClientTiming {
  std::function<ClientClock::time_point()> now;  // unset: the steady clock
  ClientPause pause;                             // unset: interruptible_pause
  // Polling ends after this long (the relay keeps the task; it stays pending).
  ClientClock::duration poll_limit = std::chrono::seconds(3600);
  // Download retries of a finished video end after this long.
  ClientClock::duration download_deadline = std::chrono::minutes(30);

  ClientClock::time_point clock() const { return now ? now() : ClientClock::now(); }
  // Waits `length`; true when `stopped` (when set) ended it early.
  bool wait(ClientClock::duration length, const std::function<bool()>& stopped) const;
};

// The timing every call reads when it starts. Thread-safe.
VideoClientTiming video_client_timing();
void set_video_client_timing(VideoClientTiming timing);

using VideoEmit = std::function<void(const std::string& line)>;
// Told the path of the video once it is in place, before its pending record
// goes, so that a caller's own record of it (video_run_record.h) is written
// while the task is still on record: a kill between the two leaves the video
// on one record or the other. A failure it raises is said through emit and
// changes nothing else.
using VideoSaved = std::function<void(const std::filesystem::path& written)>;

// The relay and key that serve a model, from one snapshot of the built-in
// service values: the KEIK relay for its models, the YMAN relay for its
// models, the default relay for any other model. The default relay is sent
// its own key (QVRN_VIDEO_API_KEY) when one is set, else the active image
// route's key only when the relay's origin is one of that route's; otherwise
// the model is refused before anything is sent, with a Chinese message that
// names the variable to set (code VIDEO_KEY_REFUSED_CODE).
struct VideoEndpoint {
  std::string url;
  std::string api_key;
};
inline constexpr std::string_view VIDEO_KEY_REFUSED_CODE = "E-VIDEO-KEY";
VideoEndpoint video_endpoint_for(std::string_view model);
// The refusal video_endpoint_for would throw for `model`, for the checks at
// Start (a warning under VIDEO_KEY_REFUSAL_TITLE); nullopt when a key may go.
inline constexpr std::string_view VIDEO_KEY_REFUSAL_TITLE = "缺少视频密钥";
std::optional<std::string> video_key_refusal(std::string_view model);

// Submits `payload` once, polls and downloads; returns the path written:
// `output_path`, or the next free name when that one was taken meanwhile (said
// through `emit`). `stop_event` is read before anything is sent and during
// download retries; it never cuts polling, since the task is already paid.
// `task_key` names the job in the pending-video record (find_pending_video)
// and in the sent record (find_sent_videos), which replaces the key's earlier
// sent records: the caller chose to create the task again. A sent record that
// cannot be written fails the call before anything is sent.
// Recorded in the task history as an operation of "视频生成". The payload is
// let go once the request is sent: a caller with a large body moves it in.
std::filesystem::path create_poll_download_video(ojson payload, const std::filesystem::path& output_path,
                                                 const VideoEmit& emit,
                                                 const std::shared_ptr<platform::StopEvent>& stop_event,
                                                 const std::string& task_key = {}, const VideoSaved& on_saved = {});

// Polls and downloads the task of a pending record with GETs only; never
// posts. The stored poll address is used only when its host is one of the
// current video relays' hosts (https, or http to exact loopback); the key is
// the one the record's model is served with today. The record is deleted once
// the video is in place or the relay reports the task failed. A record whose
// relay no key may go to today is refused as SubmittedTaskError, record kept.
std::filesystem::path resume_pending_video(const PendingVideo& record, const std::filesystem::path& output_path,
                                           const VideoEmit& emit,
                                           const std::shared_ptr<platform::StopEvent>& stop_event,
                                           const VideoSaved& on_saved = {});

// "<name>.part" beside the video `output_path`, where its download is
// streamed (through a temporary sibling of its own) before it is published.
std::filesystem::path video_part_path(const std::filesystem::path& output_path);
// Whether `file_name` is such a part file's name: a video name (".mp4", in
// any case) followed by ".part".
bool video_part_name(std::string_view file_name);

// Streams the video at `url` to `output_path` through "<name>.part" with
// `headers`; a JSON reply naming another address is followed without headers,
// at most VIDEO_POINTER_DEPTH times. An empty body fails with "视频下载结果为空。"
// and leaves the 0-byte ".part". Returns the path written (see above).
std::filesystem::path download_video_stream(const std::string& url, const std::filesystem::path& output_path,
                                            const net::Headers& headers = {});

}  // namespace kestrune
