// The record of a video run not ended yet: what tells two runs apart, the
// videos it still counts as saved, two runs of one input writing it in turn,
// its end, and a damaged record kept aside rather than written over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation/video/video_run_record.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

VideoTaskKeyInput text_values() {
  VideoTaskKeyInput in;
  in.mode = "文生视频";
  in.model = "seedance-2.0";
  in.resolution = "720p";
  in.aspect_ratio = "16:9";
  in.task_prompt = "第一段\n\n第二段";
  return in;
}

std::vector<std::string> files_of(const std::vector<SavedVideo>& videos) {
  std::vector<std::string> out;
  for (const SavedVideo& v : videos) out.push_back(v.file);
  return out;
}

TEST(VideoRunRecordTest, TheKeyNamesTheSettingsThePromptsAndBothFolders) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "in");
  const std::string key = video_run_key(text_values(), dir / "in", dir / "out");
  EXPECT_EQ(key.size(), 64u);
  // The same folders written otherwise are the same run.
  EXPECT_EQ(video_run_key(text_values(), dir / "in/", dir / "in/../out"), key);

  struct Case {
    std::string label;
    VideoTaskKeyInput values;
    std::optional<fs::path> input;
    fs::path output;
  };
  auto changed = [](auto change) {
    VideoTaskKeyInput v = text_values();
    change(v);
    return v;
  };
  const std::vector<Case> cases = {
      {"another output folder", text_values(), dir / "in", dir / "other"},
      {"another input folder", text_values(), dir / "other", dir / "out"},
      {"no input folder", text_values(), std::nullopt, dir / "out"},
      {"other prompts", changed([](auto& v) { v.task_prompt = "第一段"; }), dir / "in", dir / "out"},
      {"another model", changed([](auto& v) { v.model = "sora-2"; }), dir / "in", dir / "out"},
      {"another length", changed([](auto& v) { v.duration = 10; }), dir / "in", dir / "out"},
      {"another mode", changed([](auto& v) { v.mode = "图生视频"; }), dir / "in", dir / "out"},
  };
  for (const Case& c : cases) EXPECT_NE(video_run_key(c.values, c.input, c.output), key) << c.label;
}

TEST(VideoRunRecordTest, SavedVideosAreAddedAsTheyComeAndTheRecordGoesWithTheRunsEnd) {
  TempDir dir;
  const fs::path root = dir / "recovery";
  const std::string key(64, 'a');
  VideoRunRecorder first(key, "文生视频", dir / "out", root);
  EXPECT_FALSE(find_video_run(key, root));
  first.begin(3, {{"k1", "text_00001", "text_00001-video.mp4"}});
  std::optional<VideoRunRecord> record = find_video_run(key, root);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tasks, 3);
  EXPECT_EQ(record->mode, "文生视频");
  EXPECT_EQ(files_of(record->saved), (std::vector<std::string>{"text_00001-video.mp4"}));

  // A second run of the same input (the first stopped and still fetching)
  // starts afresh; each then adds its own video, and neither loses the other's.
  VideoRunRecorder second(key, "文生视频", dir / "out", root);
  second.begin(3, {});
  first.saved({"k2", "text_00002", "text_00002-video.mp4"});
  second.saved({"k1", "text_00001", "text_00001-video_2.mp4"});
  second.saved({"k3", "text_00003", "text_00003-video.mp4"});
  record = find_video_run(key, root);
  ASSERT_TRUE(record);
  EXPECT_EQ(files_of(record->saved),
            (std::vector<std::string>{"text_00002-video.mp4", "text_00001-video_2.mp4", "text_00003-video.mp4"}));

  second.end();
  EXPECT_FALSE(find_video_run(key, root));
  EXPECT_TRUE(fs::is_empty(video_run_root(root)));
  // The other run's late video does not bring back a record of a run that ended.
  first.saved({"k2", "text_00002", "text_00002-video.mp4"});
  EXPECT_FALSE(find_video_run(key, root));
  EXPECT_TRUE(fs::is_empty(video_run_root(root)));
}

TEST(VideoRunRecordTest, OnlyVideosStillInTheOutputFolderCountAsSaved) {
  TempDir dir;
  testing::write_file(dir / "out/text_00001-video.mp4", "v");
  testing::write_file(dir / "out/text_00003-video.mp4", "v");
  testing::write_file(dir / "elsewhere.mp4", "v");
  fs::create_directories(dir / "out/folder.mp4");
  VideoRunRecord record;
  for (const char* file : {"text_00001-video.mp4", "text_00002-video.mp4", "../elsewhere.mp4", "/etc/hostname",
                           "folder.mp4", "..", "text_00003-video.mp4"})
    record.saved.push_back({std::string("key-") + file, "p", file});
  EXPECT_EQ(files_of(videos_still_saved(record, dir / "out")),
            (std::vector<std::string>{"text_00001-video.mp4", "text_00003-video.mp4"}));
}

TEST(VideoRunRecordTest, ADamagedRecordIsKeptAsideNotWrittenOver) {
  TempDir dir;
  const fs::path root = dir / "recovery";
  const std::string key(64, 'b');
  const fs::path file = video_run_root(root) / (key + ".json");
  testing::write_file(file, "{\"run_key\": \"bb");
  EXPECT_FALSE(find_video_run(key, root));

  VideoRunRecorder recorder(key, "图生视频", dir / "out", root);
  recorder.begin(2, {});
  ASSERT_TRUE(find_video_run(key, root));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(video_run_root(root)))
    if (e.path().filename().string().starts_with(key + ".json.bad-")) aside.push_back(testing::read_file(e.path()));
  EXPECT_EQ(aside, (std::vector<std::string>{"{\"run_key\": \"bb"}));

  // Damaged again while the run goes: its own video starts a record of its own.
  testing::write_file(file, "not json");
  recorder.saved({"k2", "包", "包-video.mp4"});
  const std::optional<VideoRunRecord> record = find_video_run(key, root);
  ASSERT_TRUE(record);
  EXPECT_EQ(files_of(record->saved), (std::vector<std::string>{"包-video.mp4"}));
  // A record that names another run is not this run's.
  std::string text = testing::read_file(file);
  text.replace(text.find(key), 1, "c");
  testing::write_file(file, text);
  EXPECT_FALSE(find_video_run(key, root));
}

}  // namespace
}  // namespace kestrune
