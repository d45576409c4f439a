/*
 * Checks two ways of handing an image to a remote service: as bytes inlined in a base64 data URL,
 * and as a public web address found in files lying beside the image. The inline half goes from
 * file name to MIME type and from file content to base64, then checks the two joined. The address
 * half starts with pulling one URL out of text or JSON, moves on to the lookup order of side files
 * for one image, and ends with a list of images. Tests that touch the disk build their own
 * temporary folder, so they share no state and can run in any order.
 */
#include "imaging/image_bytes_urls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(GetMimeType, OnlyTheLastSuffixCounts) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Letter case is ignored, and anything that is neither PNG nor WebP falls back to JPEG, even a
  // GIF or a name with no suffix. A suffix on a folder, as in dir.png/photo, has no say.
  const Case cases[] = {
      {"photo.PNG", "image/png"},   {"photo.png", "image/png"},     {"photo.WebP", "image/webp"},
      {"photo.JPG", "image/jpeg"},  {"photo.gif", "image/jpeg"},    {"photo.bmp", "image/jpeg"},
      {"photo", "image/jpeg"},      {"a.png.jpg", "image/jpeg"},    {"dir.png/photo", "image/jpeg"},
      {"/x/y/产品图.png", "image/png"}, {"photo.", "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get_mime_type(fs::u8path(c.path)), c.mime);
  }
}

TEST(ImageToBase64, StandardAlphabetWithPaddingAndNoLineBreaks) {
  TempDir dir;
  struct Case {
    std::string bytes;
    const char* base64;
  };
  // The first rows cover both padding lengths and none. The last picks the standard alphabet over
  // the URL-safe one: FB FF BF splits into the six-bit values 62, 63, 62, 63, which are + and / in
  // turn.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64);
    const fs::path p = dir / ("f" + std::to_string(++i) + ".gif");
    write_file(p, c.bytes);
    EXPECT_EQ(image_to_base64(p), c.base64);
  }
  // Longer than one encoding piece: no line breaks anywhere, length exact.
  const fs::path big = dir / "big.png";
  write_file(big, std::string((3u << 20) + 5, 'x'));
  const std::string encoded = image_to_base64(big);
  // Four characters for every started group of three bytes: 3145733 bytes make 1048578 groups,
  // hence 4194312 characters. Padding in the middle, from pieces cut at a length not divisible by
  // three, would break this.
  EXPECT_EQ(encoded.size(), 4 * (((3u << 20) + 5 + 2) / 3));
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  // The five bytes left after the 3 MiB encode as xxx, giving eHh4, and xx, giving eHg=.
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "eHh4eHg=");
}

TEST(ImageToDataUrl, MimeTypeFromTheNameAlone) {
  TempDir dir;
  write_file(dir / "a.png", "foo");
  write_file(dir / "a.gif", "GIF89a");
  EXPECT_EQ(image_to_data_url(dir / "a.png"), "data:image/png;base64,Zm9v");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // content is a GIF header, yet the type follows the name.
  EXPECT_EQ(image_to_data_url(dir / "a.gif").rfind("data:image/jpeg;base64,", 0), 0u);
}

TEST(ImageToBase64, AMissingFileIsAFileFailure) {
  TempDir dir;
  // Caught by hand because the kind of the error matters, not just that something was thrown.
  try {
    image_to_data_url(dir / "missing.png");
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(Kind::file_not_found));
  }
}

TEST(ExtractFirstUrl, Texts) {
  struct Case {
    std::string text;
    const char* url;
  };
  // An address ends at white space, including the ideographic space U+3000, at quotes, angle
  // brackets and full-width punctuation. An ASCII full stop or comma stays part of it, since both
  // are legal in URLs. The scheme must be lower-case http or https with something after it.
  const Case cases[] = {
      {"", ""},
      {"no address here", ""},
      {"see https://cdn.example.com/a.jpg now", "https://cdn.example.com/a.jpg"},
      {"http://x.test/p?a=1&b=2", "http://x.test/p?a=1&b=2"},
      {"地址：https://x.test/a.png，谢谢", "https://x.test/a.png"},
      {"https://x.test/a.png。下一句", "https://x.test/a.png"},
      {"https://x.test/a.png；另一个", "https://x.test/a.png"},
      {"https://x.test/a.png. Next", "https://x.test/a.png."},
      {"https://x.test/a.png, next", "https://x.test/a.png,"},
      {"\"https://x.test/q\"", "https://x.test/q"},
      {"'https://x.test/q'", "https://x.test/q"},
      {"<https://x.test/q>", "https://x.test/q"},
      {"HTTPS://X.TEST/A.PNG", ""},
      {"ftp://x.test/a.png", ""},
      {"https://", ""},
      {"first http://a.test/1 then https://b.test/2", "http://a.test/1"},
      {"https://x.test/a\u3000b", "https://x.test/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_first_url(c.text), c.url);
  }
}

TEST(ExtractFirstUrl, JsonValues) {
  struct Case {
    ojson value;
    const char* url;
  };
  const Case cases[] = {
      {ojson(nullptr), ""},
      {ojson(false), ""},
      {ojson(0), ""},
      {ojson(""), ""},
      {ojson::array(), ""},
      {ojson::object(), ""},
      {ojson("https://x.test/a"), "https://x.test/a"},
      {ojson::array({"https://x.test/1", "https://x.test/2"}), "https://x.test/1"},
      {ojson{{"main", "https://x.test/m"}}, "https://x.test/m"},
      {ojson(12345), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(extract_first_url_in_value(c.value), c.url);
  }
}

TEST(ReadPublicUrlForImage, SideFilesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name in the folder, content
    const char* url;
  };
  // Text side files come before JSON maps, and a candidate that yields no address passes the
  // search on to the next. Stray bytes are dropped from a text file, but make a whole JSON map
  // unusable. The literal before "b" is split because a hex escape would otherwise swallow that
  // letter as another digit.
  const Case cases[] = {
      {"no side files", {}, ""},
      {"name.url before stem.txt",
       {{"shoe.txt", "https://x.test/from-txt"}, {"shoe.jpg.url", "[InternetShortcut]\nURL=https://x.test/from-url"}},
       "https://x.test/from-url"},
      {"stem.url without an address is passed over",
       {{"shoe.url", "nothing"}, {"shoe.jpg.txt", "https://x.test/name-txt"}},
       "https://x.test/name-txt"},
      {"bytes that are not UTF-8 are dropped", {{"shoe.url", "https://x.test/a\xFF\xFE" "b"}}, "https://x.test/ab"},
      {"text files before maps",
       {{"shoe.txt", "https://x.test/t"}, {"image_urls.json", R"({"shoe.jpg": "https://x.test/j"})"}},
       "https://x.test/t"},
      {"file name key before stem key",
       {{"urls.json", R"({"shoe": "https://x.test/stem", "shoe.jpg": "https://x.test/name"})"}},
       "https://x.test/name"},
      {"stem key", {{"urls.json", R"({"shoe": "见 https://x.test/stem，"})"}}, "https://x.test/stem"},
      {"a list of addresses gives its first", {{"public_urls.json", R"({"shoe.jpg": ["https://x.test/1", "https://x.test/2"]})"}},
       "https://x.test/1"},
      {"a map whose top level is a list is ignored",
       {{"image_urls.json", R"(["https://x.test/list"])"}, {"urls.json", R"({"shoe.jpg": "https://x.test/next"})"}},
       "https://x.test/next"},
      {"invalid JSON is ignored",
       {{"image_urls.json", "{\"shoe.jpg\": "}, {"public_urls.json", R"({"shoe.jpg": "https://x.test/p"})"}},
       "https://x.test/p"},
      {"invalid UTF-8 JSON is ignored",
       {{"image_urls.json", "{\"shoe.jpg\": \"https://x.test/\xFF\"}"}, {"urls.json", R"({"shoe": "https://x.test/u"})"}},
       "https://x.test/u"},
      {"a byte-order mark makes the map unreadable",
       {{"image_urls.json", "\xEF\xBB\xBF{\"shoe.jpg\": \"https://x.test/bom\"}"}}, ""},
      {"empty values count as absent", {{"image_urls.json", R"({"shoe.jpg": "", "shoe": [], "x": 1})"}}, ""},
      {"case-sensitive keys", {{"image_urls.json", R"({"SHOE.JPG": "https://x.test/upper"})"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so side files of an earlier row cannot answer for a later one. The
    // image itself is never written: the lookup needs only its path.
    TempDir dir;
    for (const auto& [name, content] : c.files) write_file(dir / name, content);
    EXPECT_EQ(read_public_url_for_image(dir / "shoe.jpg"), c.url);
  }
}

TEST(ReadPublicUrlForImage, WholePathKeyAndNamesWithoutSuffix) {
  TempDir dir;
  const fs::path image = dir / "产品";
  write_file(dir / "image_urls.json", ojson{{image.string(), "https://x.test/by-path"}}.dump());
  EXPECT_EQ(read_public_url_for_image(image), "https://x.test/by-path");
  // The map from before is still there, so this also shows that a text file outranks even a
  // whole-path key.
  write_file(dir / "产品.url", "https://x.test/suffixless");
  EXPECT_EQ(read_public_url_for_image(image), "https://x.test/suffixless");
}

TEST(ReadPublicUrlForImage, SideFilesMustLieInTheImagesFolder) {
  TempDir outside;
  TempDir dir;
  write_file(outside / "secret.txt", "https://attacker.test/leak");
  // Asserted, because without the link the empty result below would prove nothing.
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (dir / "shoe.jpg.url").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (dir / "urls.json").c_str()), 0);
  fs::create_directory(dir / "shoe.txt");  // a folder is no side file
  EXPECT_EQ(read_public_url_for_image(dir / "shoe.jpg"), "");
  // A link that stays inside the folder is fine.
  write_file(dir / "shared.txt", "https://x.test/shared");
  // The relative target resolves against the link's own folder. The link in shoe.jpg.url still
  // points outside, so the search has to skip it to reach this one.
  ASSERT_EQ(::symlink("shared.txt", (dir / "shoe.url").c_str()), 0);
  EXPECT_EQ(read_public_url_for_image(dir / "shoe.jpg"), "https://x.test/shared");
}

TEST(PublicUrlsForImages, FirstAppearanceOrderWithoutRepeats) {
  TempDir dir;
  write_file(dir / "image_urls.json",
             R"({"a.jpg": "https://x.test/same", "b.jpg": "https://x.test/same", "c.jpg": "https://x.test/c"})");
  write_file(dir / "d.txt", "https://x.test/same");
  // Repeats are judged by address, not by image or by where it was found: a.jpg and b.jpg share
  // one through the map, d.jpg has it from its text file. An image without an address adds no
  // empty entry.
  EXPECT_EQ(public_urls_for_images({dir / "c.jpg", dir / "a.jpg", dir / "none.jpg", dir / "b.jpg", dir / "d.jpg"}),
            (std::vector<std::string>{"https://x.test/c", "https://x.test/same"}));
  EXPECT_TRUE(public_urls_for_images({dir / "none.jpg"}).empty());
  EXPECT_TRUE(public_urls_for_images({}).empty());
}

}  // namespace
}  // namespace kestrune
