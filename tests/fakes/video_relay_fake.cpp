/*
 * Plays the relay's side of a video task: replies are queued for creating the task, asking for its
 * state and fetching its content, and static builders make those replies. A second fake server
 * gives download addresses on another origin than the relay's. The builders return plain values,
 * so a reply can be wrapped on its way into a script, as in slow(with_fault(video(bytes), fault),
 * delay).
 */
#include "fakes/video_relay_fake.h"

namespace kestrune::testing {

// Splits the list: for replies A, B and C, A and B are scripted in order and C becomes the
// standing reply. A single reply leaves the script empty, and an empty list changes nothing.
void VideoRelayFake::script_standing(ProviderFake& fake, const std::string& path,
                                     std::vector<ProviderReply> replies) {
  if (replies.empty()) return;
  ProviderReply last = std::move(replies.back());
  replies.pop_back();
  fake.script(path, std::move(replies));
  fake.set_standing(path, std::move(last));
}

void VideoRelayFake::accept(const std::string& task_id) {
  script_post({ProviderReply::json({{"id", task_id}, {"object", "video"}, {"status", "queued"}})});
}

// Unlike the task and content scripts, this sets no standing reply, so a test queues one reply per
// creation it expects.
void VideoRelayFake::script_post(std::vector<ProviderReply> replies) { relay_.script(VIDEO_RELAY_PATH, std::move(replies)); }

void VideoRelayFake::script_task(const std::string& task_id, std::vector<ProviderReply> states) {
  script_standing(relay_, task_path(task_id), std::move(states));
}

void VideoRelayFake::script_content(const std::string& task_id, std::vector<ProviderReply> replies) {
  script_standing(relay_, content_path(task_id), std::move(replies));
}

// The returned full address can go into done, pointer or redirect.
std::string VideoRelayFake::serve(const std::string& path, std::vector<ProviderReply> replies) {
  script_standing(relay_, path, std::move(replies));
  return relay_.url(path);
}

std::string VideoRelayFake::serve_elsewhere(const std::string& path, std::vector<ProviderReply> replies) {
  script_standing(elsewhere_, path, std::move(replies));
  return elsewhere_.url(path);
}

// A null progress leaves the field out; another JSON value, such as 0 or a string, is written as
// it is.
ProviderReply VideoRelayFake::status(const std::string& task_id, const std::string& state,
                                     const nlohmann::ordered_json& progress) {
  nlohmann::ordered_json body = {{"id", task_id}, {"object", "video"}, {"status", state}};
  if (!progress.is_null()) body["progress"] = progress;
  return ProviderReply::json(body);
}

// An empty address leaves video_url out, so a finished task can be shown that names no download.
ProviderReply VideoRelayFake::done(const std::string& task_id, const std::string& video_url,
                                   const std::string& state) {
  nlohmann::ordered_json body = {{"id", task_id}, {"object", "video"}, {"status", state}, {"progress", 100}};
  if (!video_url.empty()) body["video_url"] = video_url;
  return ProviderReply::json(body);
}

// The key is a parameter because the field that holds the address can vary. The content type
// carries a charset, so a client comparing the whole header text with "application/json" would not
// match it.
ProviderReply VideoRelayFake::pointer(const std::string& url, const std::string& key) {
  ProviderReply reply = ProviderReply::json({{key, url}});
  reply.content_type = "application/json; charset=utf-8";
  return reply;
}

ProviderReply VideoRelayFake::redirect(const std::string& location, int status) {
  ProviderReply reply;
  reply.status = status;
  reply.content_type = "text/html";
  reply.headers.emplace_back("Location", location);
  return reply;
}

ProviderReply VideoRelayFake::video(std::string bytes) {
  ProviderReply reply;
  reply.body = std::move(bytes);  // may be empty: a relay that sends nothing
  reply.content_type = "video/mp4";
  return reply;
}

// Sets a length and leaves the body empty, so a large video need not be held in this reply.
ProviderReply VideoRelayFake::streamed_video(std::size_t length) {
  ProviderReply reply;
  reply.content_type = "video/mp4";
  reply.stream_length = length;
  return reply;
}

// Changes a copy and returns it, so the caller's reply can be reused without the fault.
ProviderReply VideoRelayFake::with_fault(ProviderReply reply, ProviderFault fault) {
  reply.fault = fault;
  return reply;
}

ProviderReply VideoRelayFake::slow(ProviderReply reply, std::chrono::milliseconds delay) {
  reply.delay = delay;
  return reply;
}

}  // namespace kestrune::testing
