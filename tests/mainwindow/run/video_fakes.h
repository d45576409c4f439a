#pragma once
// The loopback services a video run meets, put in place of the built-in ones:
// the video relay and the public image host, with polling that never waits.
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "fakes/image_host_fake.h"
#include "fakes/video_relay_fake.h"
#include "generation/image_client_fixture.h"
#include "generation/video/video_task_client.h"

namespace kestrune::testing {

inline void use_video_fakes(const VideoRelayFake& relay, const ImageHostFake& image_host, ManualClock& clock) {
  BuiltinServiceValues v = *builtin_service();
  v.video_url = relay.video_url();
  v.video_api_key = "sk-video-test-0001";
  v.image_host_url = image_host.base_url();
  v.freeimage_api_key = "host-key-0001";
  replace_builtin_service(std::move(v));
  ImageClientTiming t = clock.timing();
  set_video_client_timing(VideoClientTiming{t.now, t.pause});
}

// Each POST starts a task "<prefix><n>" that is done at once and serves `video`.
inline void serve_videos(VideoRelayFake& relay, std::size_t count, const std::string& video,
                         const std::string& prefix = "t") {
  std::vector<ProviderReply> posts;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string id = prefix + std::to_string(i);
    posts.push_back(ProviderReply::json({{"id", id}, {"object", "video"}, {"status", "queued"}}));
    relay.script_task(id, {VideoRelayFake::done(id)});
    relay.script_content(id, {VideoRelayFake::video(video)});
  }
  relay.script_post(std::move(posts));
}

}  // namespace kestrune::testing
