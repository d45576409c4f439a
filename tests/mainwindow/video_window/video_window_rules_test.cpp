// The stand-alone video window's rules without a display: its record in
// settings.json, the start checks in their order, the task lists, the output
// names, the request body and the task key.
#include "mainwindow/video_window/video_window_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "generation/image_client_test_support.h"
#include "core/error.h"
#include "core/settings_file.h"
#include "records/client_messages.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
namespace vw = video_window;
using testing::TempDir;

// Settings that hold nothing but the given record; malformed JSON throws here, before the rule
// under test is reached.
ojson with_record(const char* record_json) {
  return ojson{{"video_generation", ojson::parse(record_json)}};
}

// The object keeps its keys in the order they were added, so comparing this list checks the order
// as well as the names.
std::vector<std::string> keys_of(const ojson& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Fields that pass every start check. Tests change one or two of them, so a refusal can come only
// from the change. Numbers are text here, as the window's boxes hold them.
vw::Fields good_fields() {
  vw::Fields f;
  f.mode = "文生视频";
  f.model = "seedance-2.0-fast";
  f.aspect_ratio = "16:9";
  f.duration = "8";
  f.resolution = "720p";
  f.audio = true;
  f.concurrency = "20";
  f.output_dir = "/tmp/out";
  f.prompt_count = "10";
  f.prompts = "旋转展示茶杯";
  return f;
}

// ---- the record --------------------------------------------------------------

TEST(VideoWindowRecordTest, OpeningDefaults) {
  // No record, a record that is text and one that is an array must all open alike, with the
  // defaults.
  for (const ojson& settings : {ojson::object(), ojson{{"video_generation", "not a record"}},
                                ojson{{"video_generation", ojson::array({1})}}}) {
    const vw::OpeningValues v = vw::opening_values(settings, "/main/out");
    EXPECT_EQ(v.mode, "文生视频");
    EXPECT_EQ(v.model, "seedance-2.0-fast");
    EXPECT_EQ(v.aspect_ratio, "16:9");
    EXPECT_EQ(v.duration, 8);
    EXPECT_EQ(v.resolution, "720p");
    EXPECT_TRUE(v.audio);
    EXPECT_EQ(v.concurrency, 20);
    EXPECT_EQ(v.image_dir, "");
    EXPECT_EQ(v.output_dir, "/main/out");  // only a missing folder takes the main window's
    EXPECT_EQ(v.prompt_count, 10);
    EXPECT_EQ(v.prompts, "");
  }
}

TEST(VideoWindowRecordTest, OpeningEdgeCases) {
  // Zero counts as unset and takes the default, so concurrency 0 opens as 20, while -2 is raised
  // to 1 and 35 is cut to 20. The prompt count has a floor of 1 but no such ceiling: 50000 stays.
  // Fractions are cut, 7.9 to 7. A duration of 30 also opens as stored, though the start would
  // refuse it.
  const struct {
    const char* record;
    long long duration, concurrency, count;
  } numbers[] = {
      {R"({"concurrency": 0})", 8, 20, 10},
      {R"({"concurrency": 35})", 8, 20, 10},
      {R"({"concurrency": -2})", 8, 1, 10},
      {R"({"concurrency": "7"})", 8, 7, 10},
      {R"({"prompt_count": 0})", 8, 20, 10},
      {R"({"prompt_count": -3})", 8, 20, 1},
      {R"({"prompt_count": 50000})", 8, 20, 50000},
      {R"({"duration": 0})", 8, 20, 10},
      {R"({"duration": null})", 8, 20, 10},
      {R"({"duration": ""})", 8, 20, 10},
      {R"({"duration": 30})", 30, 20, 10},
      {R"({"duration": 7.9})", 7, 20, 10},
      {R"({"duration": " 12 "})", 12, 20, 10},
      // Letters from a hand-edited file open with the field's default.
      {R"({"duration": "abc", "concurrency": "many", "prompt_count": "十个"})", 8, 20, 10},
      {R"({"duration": [5], "concurrency": {"a": 1}})", 8, 20, 10},
  };
  for (const auto& c : numbers) {
    const vw::OpeningValues v = vw::opening_values(with_record(c.record), "/main");
    EXPECT_EQ(v.duration, c.duration) << c.record;
    EXPECT_EQ(v.concurrency, c.concurrency) << c.record;
    EXPECT_EQ(v.prompt_count, c.count) << c.record;
  }

  // A folder key that is present but empty or null opens as empty text; the main window's folder
  // stands in only when the key is absent.
  const vw::OpeningValues empty_out = vw::opening_values(with_record(R"({"output_dir": ""})"), "/main");
  EXPECT_EQ(empty_out.output_dir, "");
  const vw::OpeningValues null_out = vw::opening_values(with_record(R"({"output_dir": null})"), "/main");
  EXPECT_EQ(null_out.output_dir, "");
  // Text opens exactly as stored, with an unknown mode, outer spaces and blank lines kept.
  // Trimming waits until the record is saved.
  const vw::OpeningValues as_stored = vw::opening_values(
      with_record(R"({"mode": "旧模式", "model": " m ", "output_dir": " /o ", "audio": "no", "prompts": "  a\n\n b "})"),
      "/main");
  EXPECT_EQ(as_stored.mode, "旧模式");
  EXPECT_EQ(as_stored.model, " m ");
  EXPECT_EQ(as_stored.output_dir, " /o ");
  EXPECT_TRUE(as_stored.audio);  // any non-empty text counts as true
  EXPECT_EQ(as_stored.prompts, "  a\n\n b ");
  // The number 0 turns the sound off, unlike the text "no" above.
  EXPECT_FALSE(vw::opening_values(with_record(R"({"audio": 0})"), "").audio);
}

// Saving treats the boxes differently: model and folders are trimmed, ratio and prompts are kept
// as typed, and numbers are turned from text into integers without range checks.
TEST(VideoWindowRecordTest, WrittenInItsOrderKeepingTheMainWindowsFields) {
  vw::Fields f = good_fields();
  f.mode = "图生视频";
  f.model = "  seedance-2.0  ";
  f.aspect_ratio = " 9:16";
  f.duration = "7.9";
  f.concurrency = " 35 ";
  f.image_dir = "  /refs  ";
  f.output_dir = " /out ";
  f.prompt_count = "0";
  f.prompts = "\n  一\n\n二  \n";
  f.audio = false;
  // `mode` and `model` are in both records, and the new values win. The three fields the window
  // does not own follow its eleven, in their previous order.
  const ojson previous = ojson::parse(R"({"model": "old", "gpt_enabled": false, "prompt_template": "通用",
                                          "language": "中文", "mode": "文生视频"})");
  const ojson record = vw::window_record(f, previous);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"mode", "model", "aspect_ratio", "duration", "resolution",
                                                       "audio", "concurrency", "image_dir", "output_dir",
                                                       "prompt_count", "prompts", "gpt_enabled", "prompt_template",
                                                       "language"}));
  EXPECT_EQ(record["mode"], "图生视频");
  EXPECT_EQ(record["model"], "seedance-2.0");
  EXPECT_EQ(record["aspect_ratio"], " 9:16");  // unchanged, as the box holds it
  EXPECT_EQ(record["duration"], 7);
  EXPECT_TRUE(record["duration"].is_number_integer());
  EXPECT_EQ(record["concurrency"], 35);  // no ranges on save
  EXPECT_EQ(record["prompt_count"], 0);
  EXPECT_EQ(record["image_dir"], "/refs");
  EXPECT_EQ(record["output_dir"], "/out");
  EXPECT_EQ(record["audio"], false);
  EXPECT_EQ(record["prompts"], "\n  一\n\n二  \n");
  EXPECT_EQ(record["gpt_enabled"], false);
  EXPECT_EQ(record["language"], "中文");

  // Each of the three number boxes is tried with each bad text. "8秒" shows that digits followed by
  // a letter are refused rather than read as 8. The previous record is null here, which is
  // allowed.
  for (auto field : {&vw::Fields::duration, &vw::Fields::concurrency, &vw::Fields::prompt_count}) {
    for (const char* bad : {"", "abc", "8秒"}) {
      vw::Fields broken = good_fields();
      broken.*field = bad;
      EXPECT_THROW(vw::window_record(broken, ojson()), Error) << bad;
    }
  }
}

// The reverse direction: the main window writes its record and must not lose what the video window
// stored.
TEST(VideoWindowRecordTest, MainWindowRecordKeepsTheWindowsFields) {
  ojson main = ojson::parse(R"({"model": "m", "gpt_enabled": true})");
  vw::keep_window_fields(main, ojson::parse(R"({"model": "old", "mode": "图生视频", "prompts": "p",
                                                 "output_dir": "", "language": "x"})"));
  // The main window's `model` wins over the old one, and `language` is dropped because it is not a
  // video window field. The missing fields are added in the window's order, output_dir before
  // prompts, although the old record has them the other way round. An empty output_dir is carried
  // over as well.
  EXPECT_EQ(keys_of(main), (std::vector<std::string>{"model", "gpt_enabled", "mode", "output_dir", "prompts"}));
  EXPECT_EQ(main["model"], "m");
  // An old value that is not an object adds nothing, so the five keys stay.
  vw::keep_window_fields(main, "not a record");
  EXPECT_EQ(main.size(), 5u);
}

TEST(VideoWindowRecordTest, SaveReadsTheFileAfreshAndRoundTrips) {
  TempDir dir;
  // No settings.json: the file holds only the record.
  vw::Fields f = good_fields();
  f.prompts = "  第一段\n\n\n  第二段  \n ";
  ojson saved = vw::save_window_record(f, dir.path());
  EXPECT_EQ(keys_of(load_settings(dir.path())), (std::vector<std::string>{"video_generation"}));
  // The return value is the whole settings object as written, not just the record.
  EXPECT_EQ(saved, load_settings(dir.path()));
  // The stored folder is used, so the fallback must not show up, and the prompts come back with
  // their blank lines and spaces.
  const vw::OpeningValues back = vw::opening_values(load_settings(dir.path()), "/ignored");
  EXPECT_EQ(back.prompts, f.prompts);
  EXPECT_EQ(back.output_dir, "/tmp/out");

  // Other keys and the main window's fields survive; a box at fault writes
  // nothing.
  ojson data = load_settings(dir.path());
  data["ui_theme"] = "light";
  data["video_generation"]["language"] = "English";
  save_settings(data, dir.path());
  f.model = "seedance-2.0";
  saved = vw::save_window_record(f, dir.path());
  EXPECT_EQ(saved["ui_theme"], "light");
  EXPECT_EQ(saved["video_generation"]["language"], "English");
  EXPECT_EQ(load_settings(dir.path())["video_generation"]["model"], "seedance-2.0");
  // The raw text is kept, so even a rewrite with equal content but other formatting would be
  // noticed.
  const std::string before = testing::read_file(dir / "settings.json");
  f.duration = "letters";
  EXPECT_THROW(vw::save_window_record(f, dir.path()), Error);
  EXPECT_EQ(testing::read_file(dir / "settings.json"), before);
}

// ---- the start -------------------------------------------------------------

std::string refusal_title(const vw::Fields& f) {
  // An empty title means that the start goes on.
  const auto checked = vw::check_start(f);
  if (const auto* r = std::get_if<vw::Refusal>(&checked)) return r->title;
  return "";
}

TEST(VideoWindowStartTest, ChecksInTheirOrder) {
  // 5000 characters of three bytes each, so 15000 bytes: the limit must count characters, as a
  // count of bytes would refuse this text.
  std::string chinese_5000;
  for (int i = 0; i < 5000; ++i) chinese_5000 += "视";
  // Cases with two faults fix the order of the checks: the refusal named is the one that comes
  // first. The order is prompts, model, numbers that cannot be read, duration range, output
  // folder. "15.5" passes because it is cut to 15 before the range of 4 to 15 is applied.
  const struct {
    const char* name;
    void (*change)(vw::Fields&);
    const char* title;  // "" for a start that goes on
  } cases[] = {
      {"no prompts", [](vw::Fields& f) { f.prompts = " \n\t\n "; }, "缺少提示词"},
      {"no prompts before no model", [](vw::Fields& f) { f.prompts = ""; f.model = ""; }, "缺少提示词"},
      {"blank model", [](vw::Fields& f) { f.model = "  "; }, "缺少模型"},
      {"model before numbers", [](vw::Fields& f) { f.model = ""; f.duration = "x"; }, "缺少模型"},
      {"duration letters", [](vw::Fields& f) { f.duration = "八"; }, "参数错误"},
      {"concurrency empty", [](vw::Fields& f) { f.concurrency = ""; }, "参数错误"},
      {"count letters", [](vw::Fields& f) { f.prompt_count = "all"; }, "参数错误"},
      {"numbers before range", [](vw::Fields& f) { f.duration = "3"; f.concurrency = "x"; }, "参数错误"},
      {"duration 3", [](vw::Fields& f) { f.duration = "3"; }, "时长错误"},
      {"duration 16", [](vw::Fields& f) { f.duration = "16"; }, "时长错误"},
      {"range before output", [](vw::Fields& f) { f.duration = "16"; f.output_dir = ""; }, "时长错误"},
      {"duration 4", [](vw::Fields& f) { f.duration = "4"; }, ""},
      {"duration 15", [](vw::Fields& f) { f.duration = "15.5"; }, ""},
      {"blank output", [](vw::Fields& f) { f.output_dir = "   "; }, "缺少输出目录"},
      {"image mode needs no folder text yet", [](vw::Fields& f) { f.mode = "图生视频"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, so no change leaks into the next one.
    vw::Fields f = good_fields();
    c.change(f);
    EXPECT_EQ(refusal_title(f), c.title) << c.name;
  }

  vw::Fields f = good_fields();
  f.prompts = chinese_5000;
  EXPECT_EQ(refusal_title(f), "");
  // The first paragraph is short and the second has 5001 characters, so each paragraph must be
  // measured, not only the first.
  f.prompts = "短\n\n" + chinese_5000 + "视";
  const auto refused = vw::check_start(f);
  ASSERT_TRUE(std::holds_alternative<vw::Refusal>(refused));
  EXPECT_EQ(std::get<vw::Refusal>(refused).message, "每条视频提示词不能超过5000字符。");
  // With the prompt short again, the duration is the only fault left in the same fields.
  f.duration = "3";
  f.prompts = "a";
  EXPECT_EQ(std::get<vw::Refusal>(vw::check_start(f)).message, "视频时长只能是4–15秒。");
}

// A video start must not run on the key of the image route. The key check sits between the model
// and the numbers, which is why the duration is left unreadable here.
TEST(VideoWindowStartTest, ABorrowedImageKeyIsRefusedBeforeTheNumbers) {
  // Replacing the service values affects the whole process; the guard puts the earlier ones back
  // when the test ends, even after a failed ASSERT.
  testing::ActiveRouteGuard restore;
  const auto saved = builtin_service();
  // A copy is changed and then swapped in whole. It gives the image route a key of its own and
  // leaves the video key empty.
  BuiltinServiceValues v = *saved;
  v.edit_url = "https://api.openai.com/v1/images/edits";
  v.generation_url = "https://api.openai.com/v1/images/generations";
  v.route.cfg = ojson::object();
  v.api_key = "sk-image-route";
  v.video_api_key.clear();
  replace_builtin_service(std::move(v));
  vw::Fields f = good_fields();
  f.duration = "x";
  const auto checked = vw::check_start(f);
  ASSERT_TRUE(std::holds_alternative<vw::Refusal>(checked));
  EXPECT_EQ(std::get<vw::Refusal>(checked).title, "缺少视频密钥");
  EXPECT_NE(std::get<vw::Refusal>(checked).message.find("QVRN_VIDEO_API_KEY"), std::string::npos);
  f.model = "sd2-900";  // the KEIK relay has its own key
  // With the key check passed, the unreadable duration that was there all along is the next
  // refusal.
  EXPECT_EQ(refusal_title(f), "参数错误");
}

// Numbers out of range are moved to the nearest bound without a refusal, unlike the duration.
// Concurrency ends between 1 and 20, so "0" gives 1 and "50" gives 20; the limit has a floor of 1,
// and 123456 passes unchanged.
TEST(VideoWindowStartTest, RunValuesClampedSilently) {
  const struct {
    const char* concurrency;
    const char* count;
    long long want_concurrency, want_limit;
  } cases[] = {{"0", "0", 1, 1}, {"50", "-4", 20, 1}, {"7.9", "10000", 7, 10000}, {" 3 ", "123456", 3, 123456}};
  for (const auto& c : cases) {
    vw::Fields f = good_fields();
    f.concurrency = c.concurrency;
    f.prompt_count = c.count;
    f.mode = "某个旧模式";  // neither radio: text to video
    f.aspect_ratio = " 奇怪 ";
    // std::get throws when the start was refused, so a refusal fails the test here.
    const auto run = std::get<vw::RunValues>(vw::check_start(f));
    EXPECT_EQ(run.concurrency, c.want_concurrency) << c.concurrency;
    EXPECT_EQ(run.limit, c.want_limit) << c.count;
    EXPECT_FALSE(run.image_mode);
    EXPECT_EQ(run.aspect_ratio, " 奇怪 ");
    EXPECT_EQ(run.prompts, (std::vector<std::string>{"旋转展示茶杯"}));
  }
}

TEST(VideoWindowStartTest, ReferenceFolderAndScan) {
  TempDir dir;
  // The arrow reads a refusal that must exist; only the last of the three checks expects none.
  EXPECT_EQ(vw::reference_folder_refusal("")->message, "请选择正确的参考图文件夹。");
  EXPECT_EQ(vw::reference_folder_refusal(dir / "missing")->title, "缺少参考图");
  EXPECT_FALSE(vw::reference_folder_refusal(dir.path()));

  const fs::path refs = dir / "refs";
  // Extensions count in any letter case and at any depth; x.gif and notes.txt must be left out.
  for (const char* name : {"b.png", "A.JPG", "sub/deep/c.webp", "sub/a.jpeg", "x.gif", "notes.txt", "Z.Png"})
    testing::write_file(refs / name, "x");
  fs::create_directories(refs / "folder.png");  // a folder is never an image
  fs::create_directories(dir / "elsewhere");
  testing::write_file(dir / "elsewhere/linked.png", "x");
  fs::create_directory_symlink(dir / "elsewhere", refs / "link");  // not followed
  fs::create_symlink(dir / "elsewhere/linked.png", refs / "file_link.png");  // a file: taken

  // Paths are given relative to the folder, so the expected lists do not depend on where the
  // temporary folder lies.
  auto names = [&](long long limit) {
    std::vector<std::string> out;
    for (const auto& p : vw::scan_reference_images(refs, limit)) out.push_back(p.lexically_relative(refs).string());
    return out;
  };
  // By the whole path in lower case.
  EXPECT_EQ(names(100), (std::vector<std::string>{"A.JPG", "b.png", "file_link.png", "sub/a.jpeg", "sub/deep/c.webp",
                                                  "Z.Png"}));
  // The limit cuts the sorted list: these are its first two names, not the first two found on
  // disk.
  EXPECT_EQ(names(2), (std::vector<std::string>{"A.JPG", "b.png"}));
  EXPECT_TRUE(vw::scan_reference_images(refs / "b.png", 10).empty());  // a file in place of the folder
  EXPECT_TRUE(vw::scan_reference_images(dir / "missing", 10).empty());

  // Root can read a folder without permissions and would find the hidden picture, so this part
  // needs an ordinary user. The locked folder is passed over and the six others are still found.
  if (::geteuid() != 0) {
    fs::create_directories(refs / "locked");
    testing::write_file(refs / "locked/hidden.png", "x");
    fs::permissions(refs / "locked", fs::perms::none);
    EXPECT_EQ(names(100).size(), 6u);
    // Permissions are given back so that the temporary folder can be deleted.
    fs::permissions(refs / "locked", fs::perms::owner_all);
  }
}

// ---- tasks and names ---------------------------------------------------------

std::vector<std::string> prompts_of(const std::vector<vw::VideoTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.prompt);
  return out;
}

TEST(VideoWindowTasksTest, TaskLists) {
  const std::vector<std::string> five = {"1", "2", "3", "4", "5"};
  // The limit cuts the list from the end, and a limit above the number of prompts adds nothing.
  EXPECT_EQ(prompts_of(vw::text_video_tasks(five, 3)), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(prompts_of(vw::text_video_tasks({"1", "2"}, 10)), (std::vector<std::string>{"1", "2"}));

  const std::vector<fs::path> images = {"/r/a.png", "/r/b.png", "/r/c.png", "/r/d.png", "/r/e.png"};
  // One task for each image, with the prompts taken in turn: five images and two prompts give 1,
  // 2, 1, 2, 1.
  const auto tasks = vw::image_video_tasks(images, {"1", "2"});
  EXPECT_EQ(prompts_of(tasks), (std::vector<std::string>{"1", "2", "1", "2", "1"}));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].index, static_cast<long long>(i) + 1);
    EXPECT_EQ(tasks[i].image, images[i]);
    // Prompt "1" serves three images here, yet each task stays at 1, as another image makes
    // another video.
    EXPECT_EQ(tasks[i].repeat, 1);
  }
  // Two equal paragraphs are two videos: each its own paid job.
  const auto twice = vw::text_video_tasks({"同", "别", "同"}, 10);
  EXPECT_EQ(twice[0].repeat, 1);
  EXPECT_EQ(twice[1].repeat, 1);
  // The count goes up for an equal prompt even when another one stands between the two.
  EXPECT_EQ(twice[2].repeat, 2);
  EXPECT_FALSE(twice[0].image);
}

// The tasks are taken by value because the call fills in their outputs. The lease belongs to the
// caller, so the names stay reserved after this returns.
std::vector<std::string> assigned(std::vector<vw::VideoTask> tasks, const fs::path& out,
                                  OutputReservations::Lease& names) {
  vw::assign_outputs(tasks, out, names);
  std::vector<std::string> result;
  for (const auto& t : tasks) {
    EXPECT_EQ(t.output.parent_path(), out);
    result.push_back(t.output.filename().string());
  }
  return result;
}

TEST(VideoWindowTasksTest, OutputNames) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // A file from an earlier run must not be overwritten, so the first task moves on to _2 while the
  // other two keep their plain names.
  testing::write_file(out / "text_video_00001.mp4", "old");

  OutputReservations::Lease names;
  EXPECT_EQ(assigned(vw::text_video_tasks({"a", "b", "c"}, 10), out, names),
            (std::vector<std::string>{"text_video_00001_2.mp4", "text_video_00002.mp4", "text_video_00003.mp4"}));
  // Only the index is set. The number is padded to five digits but not cut to them, so 100000
  // keeps all six.
  vw::VideoTask big;
  big.index = 100000;
  EXPECT_EQ(vw::output_stem(big), "text_video_100000");

  // Only the last extension is removed, so photo.final stays whole. The four pictures named "a"
  // collide even across folders and letter case, and A_3 still keeps its own capital. Characters
  // such as the colon are not carried into the name: "a:b?" becomes a_b.
  const auto image_tasks = vw::image_video_tasks(
      {"/r/photo.final.PNG", "/r/a.png", "/r/a.jpg", "/r/x/A.png", "/r/y/a.png", "/r/a:b?.webp"}, {"p"});
  OutputReservations::Lease image_names;
  EXPECT_EQ(assigned(image_tasks, out, image_names),
            (std::vector<std::string>{"photo.final.mp4", "a.mp4", "a_2.mp4", "A_3.mp4", "a_4.mp4", "a_b.mp4"}));

  // A name another live run holds is passed over too; released, it is free.
  OutputReservations::Lease later;
  EXPECT_EQ(assigned(vw::image_video_tasks({"/s/a.png"}, {"p"}), out, later), (std::vector<std::string>{"a_5.mp4"}));
  // After the release the plain name is free again, although `later` still holds a_5.
  image_names.release();
  OutputReservations::Lease after;
  EXPECT_EQ(assigned(vw::image_video_tasks({"/s/a.png"}, {"p"}), out, after), (std::vector<std::string>{"a.mp4"}));
}

// ---- one task ----------------------------------------------------------------

vw::RunValues run_values() {
  // Goes through the real start check, so the tasks below run on values as a start makes them,
  // with "6" already turned into a number.
  vw::Fields f = good_fields();
  f.duration = "6";
  f.audio = false;
  return std::get<vw::RunValues>(vw::check_start(f));
}

TEST(VideoWindowTaskTest, PayloadKeysInOrderWithTheirJsonTypes) {
  const vw::RunValues run = run_values();
  // The values are index, prompt, image, output and repeat, in that order.
  vw::VideoTask text_task{1, "旋转", std::nullopt, "/o/text_video_00001.mp4", 1};
  const ojson text = vw::request_payload(run, text_task);
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{"model", "prompt", "aspect_ratio", "duration", "resolution", "audio"}));
  // Comparing the whole text fixes the types as well: the duration is a number and the sound a
  // boolean, not quoted text. Index, output file and repeat are not sent.
  EXPECT_EQ(text.dump(), R"({"model":"seedance-2.0-fast","prompt":"旋转","aspect_ratio":"16:9","duration":6,)"
                         R"("resolution":"720p","audio":false})");

  TempDir dir;
  // The type comes from the extension in any letter case, not from the content: these four bytes
  // are no real PNG, yet they are labelled image/png. They become eight Base64 characters, padding
  // included.
  testing::write_file(dir / "ref.PNG", "png!");
  vw::VideoTask image_task{2, "展示", dir / "ref.PNG", "/o/ref.mp4", 1};
  const ojson image = vw::request_payload(run, image_task);
  EXPECT_EQ(keys_of(image).back(), "reference_image_urls");
  EXPECT_EQ(image["reference_image_urls"], ojson::array({"data:image/png;base64,cG5nIQ=="}));

  // An existing file of another type throws instead of being sent under a wrong label.
  testing::write_file(dir / "ref.gif", "gif");
  vw::VideoTask gif_task{3, "展示", dir / "ref.gif", "/o/ref.mp4", 1};
  EXPECT_THROW(vw::request_payload(run, gif_task), Error);
}

// The key must be equal for the same paid job and differ for another, so each input that shapes
// the video is changed alone against one base key.
TEST(VideoWindowTaskTest, KeyCoversWhatDecidesTheVideo) {
  TempDir dir;
  testing::write_file(dir / "ref.png", "one");
  const vw::RunValues run = run_values();
  const vw::VideoTask task{1, "旋转", dir / "ref.png", "/o/ref.mp4", 1};
  const std::string key = vw::task_key(run, task);
  EXPECT_EQ(key.size(), 64u);
  // The output file and the index are not the job.
  vw::VideoTask moved = task;
  moved.index = 9;
  moved.output = "/elsewhere/x.mp4";
  EXPECT_EQ(vw::task_key(run, moved), key);

  // One change for each row. A single space at the end of the prompt is enough for another key,
  // and `repeat` is what separates two equal paragraphs in one list.
  const struct {
    const char* what;
    void (*change)(vw::RunValues&, vw::VideoTask&);
  } changes[] = {
      {"model", [](vw::RunValues& r, vw::VideoTask&) { r.model = "seedance-2.0"; }},
      {"ratio", [](vw::RunValues& r, vw::VideoTask&) { r.aspect_ratio = "9:16"; }},
      {"duration", [](vw::RunValues& r, vw::VideoTask&) { r.duration = 7; }},
      {"resolution", [](vw::RunValues& r, vw::VideoTask&) { r.resolution = "480p"; }},
      {"audio", [](vw::RunValues& r, vw::VideoTask&) { r.generate_audio = true; }},
      {"prompt", [](vw::RunValues&, vw::VideoTask& t) { t.prompt = "旋转 "; }},
      {"repeat", [](vw::RunValues&, vw::VideoTask& t) { t.repeat = 2; }},
      {"no image", [](vw::RunValues&, vw::VideoTask& t) { t.image.reset(); }},
  };
  for (const auto& c : changes) {
    // Both copies start from the base values, so the rows do not add up.
    vw::RunValues r = run;
    vw::VideoTask t = task;
    c.change(r, t);
    EXPECT_NE(vw::task_key(r, t), key) << c.what;
  }
  // The same path with other bytes is another picture.
  testing::write_file(dir / "ref.png", "other!");
  // The key is made from the picture's bytes as they are at the call, so a file replaced under the
  // same name is not mistaken for the earlier job.
  EXPECT_NE(vw::task_key(run, task), key);
}

TEST(VideoWindowTextsTest, StatusAndSummary) {
  EXPECT_EQ(vw::start_status(10), "运行中：0/10");
  EXPECT_EQ(vw::running_status(3, 10, 2, 1), "运行中：3/10 · 成功2 · 失败1");
  // The three counts cover the whole run: 2 done, 1 failed and 7 not submitted make 10.
  EXPECT_EQ(vw::summary_line(vw::STOPPED_NEW, 2, 1, 7), "已停止新任务：成功 2，失败 1，未提交 7。");
  EXPECT_EQ(vw::final_status(vw::ALL_DONE, 0, 10), "全部结束 · 成功0 · 失败10");
  vw::VideoTask task{3, "p", std::nullopt, "/o/text_video_00003.mp4", 1};
  // Progress lines show just the file name, while the saved line further down shows the full path.
  EXPECT_EQ(vw::submit_line(task), "提交第 3 个任务：text_video_00003.mp4");
  // An error without a code of its own keeps its text and gets the general code.
  EXPECT_EQ(public_status_text(vw::failed_line(task, std::make_exception_ptr(Error("参考图超过25MB：a.png")))),
            "失败：第 3 个任务 text_video_00003.mp4 · 参考图超过25MB：a.png（错误代码：E-GENERATION）");
  // A raw HTTP failure is turned into a readable reason with its status as the code, and the host
  // name from the original message does not reach the user.
  EXPECT_EQ(public_display_text(vw::failed_line(task, std::make_exception_ptr(Error("HTTP 401 from api.example.com")))),
            "失败：第 3 个任务 text_video_00003.mp4 · 密钥未被服务接受（错误代码：HTTP-401）");
  EXPECT_EQ(vw::saved_line("/o/a.mp4"), "完成并保存：/o/a.mp4");
  EXPECT_EQ(vw::mode_hint(true), "图生视频：每张图片生成1条视频");
  EXPECT_EQ(vw::mode_hint(false), "文生视频：每段提示词生成1条视频");
}

}  // namespace
}  // namespace kestrune
