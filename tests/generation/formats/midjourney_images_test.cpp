// The separate pictures of a Midjourney result, written beside the task's
// saved file from the calling thread's request context.
#include "generation/formats/midjourney_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file_names.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "generation/image_client_test_support.h"
#include "images/image_fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The client is declared last and therefore destroyed first, while the log and the clock it was
// given are still alive. It is created in the constructor body because its settings need the log's
// callback, after the route guard has been set.
struct SaveFourSetup {
  testing::ActiveRouteGuard guard;
  testing::TempDir dir;
  testing::LogLines log;
  testing::ManualClock clock;
  std::unique_ptr<MultiProviderImageClient> client;

  SaveFourSetup() {
    guard.use(ojson::object());
    ImageClientSettings s = testing::relay_settings();
    s.log_callback = log.callback();
    client = std::make_unique<MultiProviderImageClient>(s);
    client->set_timing(clock.timing());
    // The label opens the log lines that the tests look for, as in "杯子 第 1 张：已保存4张独立图片。".
    client->request_context().task_label = "杯子 第 1 张";
  }

  // `count` pictures, the first with an alpha channel.
  void pictures(size_t count) {
    std::vector<std::string> images;
    for (size_t i = 0; i < count; ++i)
      images.push_back(i == 0 ? testing::png_of(testing::solid(20, 10, {200, 30, 30, 128}))
                              : testing::png_of(testing::solid(16 + static_cast<int>(i), 8, {30, 30, 200})));
    client->reset_submission();
    // This is the input of save_four: it takes the pictures from the client's request context, not
    // as an argument. The first is 20 wide and half transparent, which lets a test recognise it
    // and see whether alpha survived.
    client->request_context().result_images = std::move(images);
  }
};

TEST(SaveFour, EveryPictureBesideTheSavedFileInTheFormatOfItsSuffix) {
  struct Case {
    std::string name;
    std::string primary;
    size_t count;
    std::vector<std::string> files;
    std::string magic;  // leading bytes of every file written
    int bands;          // of the first picture as written
  };
  // The suffix picks the format whatever its case, and the further files repeat it as written:
  // ".JPG" gives "_mj2.JPG". Without a suffix the files are PNG. Only the last dot splits the
  // name, so "a.b.png" continues as "a.b_mj2.png". JPEG has no alpha, hence 3 bands there.
  const std::vector<Case> cases = {
      {"one picture", "杯子_1.png", 1, {"杯子_1.png"}, "\x89PNG", 4},
      {"five pictures", "杯子_1.png", 5,
       {"杯子_1.png", "杯子_1_mj2.png", "杯子_1_mj3.png", "杯子_1_mj4.png", "杯子_1_mj5.png"}, "\x89PNG", 4},
      {"capital JPG", "杯子_1.JPG", 2, {"杯子_1.JPG", "杯子_1_mj2.JPG"}, "\xFF\xD8\xFF", 3},
      {"jpeg", "杯子_1.jpeg", 2, {"杯子_1.jpeg", "杯子_1_mj2.jpeg"}, "\xFF\xD8\xFF", 3},
      {"webp", "杯子_1.webp", 2, {"杯子_1.webp", "杯子_1_mj2.webp"}, "RIFF", 4},
      {"no suffix", "杯子_1", 2, {"杯子_1", "杯子_1_mj2"}, "\x89PNG", 4},
      {"dots in the stem", "a.b.png", 2, {"a.b.png", "a.b_mj2.png"}, "\x89PNG", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveFourSetup t;
    const fs::path folder = t.dir / "输出";
    fs::create_directories(folder);
    // A file already stands under the primary name. It is replaced by the first picture, as the
    // magic bytes checked below prove.
    write_file(folder / c.primary, "the caller's copy");
    t.pictures(c.count);

    const std::vector<fs::path> written = save_four(*t.client, folder / c.primary);

    std::vector<fs::path> expected;
    for (const auto& f : c.files) expected.push_back(folder / f);
    EXPECT_EQ(written, expected);
    for (const auto& p : expected) EXPECT_EQ(read_file(p).substr(0, c.magic.size()), c.magic) << p;
    EXPECT_EQ(testing::load(read_file(expected[0])).bands(), c.bands) << "alpha kept except in JPEG";
    EXPECT_EQ(testing::load(read_file(expected[0])).width(), 20) << "the first picture at its own size";
    const ImageRequestContext& context = t.client->request_context();
    EXPECT_EQ(context.result_image_paths, expected);
    EXPECT_FALSE(context.result_images.has_value());
    EXPECT_TRUE(testing::has_line(t.log.lines(), "杯子 第 1 张：已保存" + std::to_string(c.count) + "张独立图片。"))
        << ::testing::PrintToString(t.log.lines());

    // The pictures were released: a second call has none.
    try {
      save_four(*t.client, folder / c.primary);
      ADD_FAILURE() << "saved twice";
    } catch (const Error& e) {
      // Success empties result_images, so a repeated call finds nothing to save and reports it,
      // rather than writing a second set.
      EXPECT_EQ(e.message(), "E-RESULT-COUNT");
    }
  }
}

TEST(SaveFour, AFileOfAnEarlierRunIsKeptAndTheNewPictureTakesTheNextFreeName) {
  SaveFourSetup t;
  write_file(t.dir / "杯子_1.png", "the caller's copy");
  write_file(t.dir / "杯子_1_mj2.png", "left by an earlier run");
  OutputReservations::Lease other_run;
  // Another holder has reserved this name without a file on disk. The capitals matter: "_MJ3" must
  // block "_mj3", because some file systems treat the two as one file.
  other_run.keep(t.dir / "杯子_1_MJ3.png");
  t.pictures(4);

  const std::vector<fs::path> written = save_four(*t.client, t.dir / "杯子_1.png");

  // Picture by picture: the primary name is overwritten; "_mj2" exists on disk and becomes
  // "_mj2_2"; "_mj3" is reserved and becomes "_mj3_2"; "_mj4" is free. The number after "_mj"
  // stays the picture's position.
  EXPECT_EQ(written, (std::vector<fs::path>{t.dir / "杯子_1.png", t.dir / "杯子_1_mj2_2.png",
                                            t.dir / "杯子_1_mj3_2.png", t.dir / "杯子_1_mj4.png"}));
  EXPECT_EQ(read_file(t.dir / "杯子_1_mj2.png"), "left by an earlier run");
  EXPECT_FALSE(fs::exists(t.dir / "杯子_1_mj3.png")) << "a name another run holds is passed over";
  for (const fs::path& p : written) EXPECT_EQ(read_file(p).substr(0, 4), "\x89PNG") << p;
  EXPECT_EQ(t.client->request_context().result_image_paths, written);
  EXPECT_TRUE(testing::has_line(t.log.lines(), "杯子 第 1 张：杯子_1_mj2.png已存在，未覆盖；改存为杯子_1_mj2_2.png。"))
      << ::testing::PrintToString(t.log.lines());
  EXPECT_TRUE(testing::has_line(t.log.lines(), "杯子 第 1 张：已保存4张独立图片。"));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(t.dir.path())) left.push_back(entry.path().filename());
  // Five files are the four written plus the earlier run's "_mj2".
  EXPECT_EQ(left.size(), 5u) << "no temporary file stays behind";
}

TEST(SaveFour, AFailureLeavesTheContextAsItWas) {
  SaveFourSetup t;
  t.pictures(2);
  write_file(t.dir / "occupied", "a file where the folder should be");
  // The parent of x.png is a regular file, so no folder can be made there and each attempt at
  // writing fails.
  EXPECT_THROW(save_four(*t.client, t.dir / "occupied" / "x.png"), Error);
  // Three attempts have two gaps, so the clock has recorded two pauses of one second.
  EXPECT_EQ(t.clock.pauses(), (std::vector<double>{1.0, 1.0})) << "three attempts";
  const ImageRequestContext& context = t.client->request_context();
  // The pictures stay in the context and no paths are recorded, so a caller can save again to
  // another place without a new request.
  EXPECT_TRUE(context.result_images.has_value());
  EXPECT_TRUE(context.result_image_paths.empty());
  EXPECT_TRUE(t.log.lines().empty());

  // These bytes cannot be read as a picture; the failure must come without leaving a file under
  // the target name.
  t.client->request_context().result_images = std::vector<std::string>{"not a picture"};
  EXPECT_THROW(save_four(*t.client, t.dir / "x.png"), Error);
  EXPECT_FALSE(fs::exists(t.dir / "x.png"));
}

}  // namespace
}  // namespace kestrune
