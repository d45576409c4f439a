#pragma once
// What the title benchmarks run against: a home folder of their own (the
// per-user model folder lies below it), the loopback chat fake answering each
// photo with a title of its own after `reply_ms` milliseconds, and `photos`
// small JPEG photos in the folder "照片".
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "fakes/chat_completions_fake.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"

namespace kestrune::bench {

struct TitleBenchFolder {
  TitleBenchFolder(std::size_t photos, int reply_ms) {
    for (const char* var : {"APPDATA", "LOCALAPPDATA", "HOME"}) env.set(var, home.path().string());
    fake.provider().set_recording(false);
    // Each photo its own title, as in a real folder: copies of one title
    // would measure the search for a free name instead.
    fake.respond([](const testing::ProviderRequest& request) -> std::optional<testing::ProviderReply> {
      return testing::ChatCompletionsFake::title(
          "Ceramic Coffee Mug With Handle " + testing::ChatCompletionsFake::photo_name(request), "风险等级：低");
    });
    fake.set_delay(std::chrono::milliseconds(reply_ms));
    const std::string chat = fake.chat_url();
    base = chat.substr(0, chat.size() - std::string(testing::CHAT_COMPLETIONS_PATH).size()) + "/v1";
    std::filesystem::create_directories(input);
    const std::string jpeg = testing::jpeg_of(testing::photo(160, 120));
    for (std::size_t i = 1; i <= photos; ++i) testing::write_file(input / (std::to_string(i) + ".jpg"), jpeg);
  }

  testing::TempDir home;
  testing::EnvGuard env;
  testing::ChatCompletionsFake fake;
  std::string base;  // the fake's chat-completions base, as a model record names it
  std::filesystem::path input = home / "照片";
};

}  // namespace kestrune::bench
