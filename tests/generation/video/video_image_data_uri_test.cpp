// The reference image of the stand-alone video window as a data URI: the size
// limit before the type, the types by their last extension in any case, and
// the whole file in standard base64 (read back with the independent decoder).
#include <gtest/gtest.h>

#include <string>

#include "core/base64_decode.h"
#include "core/error.h"
#include "generation/video/video_image_data_uri.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file of `size` bytes that cycle through every byte value.
fs::path patterned(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
  testing::write_file(path, bytes);
  return path;
}

std::string refusal_of(const fs::path& path) {
  try {
    video_image_data_uri(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(VideoImageDataUriTest, TypesByTheirLastExtensionInAnyCase) {
  TempDir dir;
  const struct {
    const char* name;
    const char* expected;  // the URI's head, or the refusal
  } cases[] = {
      {"a.png", "data:image/png;base64,"},
      {"PHOTO.JPG", "data:image/jpeg;base64,"},
      {"b.Jpeg", "data:image/jpeg;base64,"},
      {"c.webp", "data:image/webp;base64,"},
      {"photo.final.PNG", "data:image/png;base64,"},
      {"d.gif", "视频参考图仅支持 png/jpg/webp：d.gif"},
      {"e.png.bmp", "视频参考图仅支持 png/jpg/webp：e.png.bmp"},
      {"noextension", "视频参考图仅支持 png/jpg/webp：noextension"},
  };
  for (const auto& c : cases) {
    const fs::path file = patterned(dir / c.name, 10);
    const std::string expected = c.expected;
    if (expected.starts_with("data:")) {
      EXPECT_TRUE(video_image_data_uri(file).starts_with(expected)) << c.name;
    } else {
      EXPECT_EQ(refusal_of(file), expected) << c.name;
    }
  }
}

TEST(VideoImageDataUriTest, WholeFileInStandardBase64) {
  TempDir dir;
  testing::write_file(dir / "tiny.png", "hello?>");
  // "?>" makes "/" and "+" appear only in the standard alphabet; one "=" pads.
  EXPECT_EQ(video_image_data_uri(dir / "tiny.png"), "data:image/png;base64,aGVsbG8/Pg==");

  // Longer than the pieces the file is read in, and not a multiple of three:
  // the pieces join without padding between them.
  for (std::size_t size : {std::size_t{3} << 20, (std::size_t{3} << 20) + 1, (std::size_t{7} << 20) + 2}) {
    const fs::path file = patterned(dir / "big.jpg", size);
    const std::string uri = video_image_data_uri(file);
    const std::string head = "data:image/jpeg;base64,";
    ASSERT_TRUE(uri.starts_with(head));
    EXPECT_EQ(uri.find('\n'), std::string::npos);
    const auto decoded = base64_decode(std::string_view(uri).substr(head.size()));
    ASSERT_TRUE(decoded) << size;
    EXPECT_EQ(*decoded, testing::read_file(file)) << size;
  }
}

TEST(VideoImageDataUriTest, SizeLimitComesBeforeTheType) {
  TempDir dir;
  const fs::path exact = patterned(dir / "exact.png", VIDEO_REFERENCE_LIMIT);
  const std::string uri = video_image_data_uri(exact);
  EXPECT_EQ(uri.size(), std::string("data:image/png;base64,").size() + 4 * ((VIDEO_REFERENCE_LIMIT + 2) / 3));

  const fs::path over = patterned(dir / "over.png", VIDEO_REFERENCE_LIMIT + 1);
  EXPECT_EQ(refusal_of(over), "参考图超过25MB：over.png");

  // A GIF within the limit is refused for its type, a larger one for its size.
  std::filesystem::resize_file(patterned(dir / "ten.gif", 1), 10u << 20);
  EXPECT_EQ(refusal_of(dir / "ten.gif"), "视频参考图仅支持 png/jpg/webp：ten.gif");
  std::filesystem::resize_file(patterned(dir / "thirty.gif", 1), 30u << 20);
  EXPECT_EQ(refusal_of(dir / "thirty.gif"), "参考图超过25MB：thirty.gif");
}

TEST(VideoImageDataUriTest, MissingFileFailsWithTheSystemsReason) {
  TempDir dir;
  try {
    video_image_data_uri(dir / "gone.png");
    FAIL() << "accepted a missing file";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(Kind::file_not_found)) << e.what();
    EXPECT_NE(std::string(e.what()).find("gone.png"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kestrune
