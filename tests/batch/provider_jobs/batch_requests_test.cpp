// The request of one batch task with its references inline, for the Gemini
// batch interface and as the body of an OpenAI-style input line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/provider_jobs/batch_requests.h"
#include "core/error.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes_format.h"
#include "support/test_support.h"

namespace kestrune::batch {
namespace {

using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// Standard base64, written out here so the test does not lean on the encoder
// it checks.
std::string b64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Takes whole groups of three bytes. Writing i + 2 < size() rather than subtracting from size()
  // keeps the unsigned arithmetic from wrapping on input shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte above 127 would otherwise be negative and
    // spoil the upper bits. The three bytes form a 24-bit number cut into four 6-bit indices, so
    // "Man" gives 19, 22, 5, 46 and thus "TWFu".
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  // One byte left over fills two characters and two signs of padding: "M" becomes "TQ==". Two
  // bytes fill three characters: "Ma" becomes "TWE=". With nothing left, neither branch runs.
  if (bytes.size() - i == 1) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test has its own folder. The two
// images differ in format and size, so a swapped reference shows up in the encoded data.
class BatchRequestsTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string jpeg = kestrune::testing::jpeg_of(kestrune::testing::photo(40, 30));
  const std::string png = kestrune::testing::png_of(kestrune::testing::photo(20, 10));

  // Name and bytes are independent, which lets a test store JPEG data under a suffix that says
  // otherwise.
  fs::path put(const std::string& name, const std::string& bytes) {
    write_file(dir / name, bytes);
    return dir / name;
  }
};

TEST_F(BatchRequestsTest, GeminiRequestCarriesThePromptAndEachReferenceAsStored) {
  // The vector type is spelled out because the function also takes encoded references, and bare
  // braces would not say which is meant. An empty prompt still yields a text part. Comparing the
  // dumped text pins the order of the keys as well as their values.
  const ojson bare = gemini_request_for_batch(std::vector<fs::path>{}, "");
  EXPECT_EQ(dumps(bare), R"({"contents": [{"role": "user", "parts": [{"text": ""}]}], )"
                         R"("generationConfig": {"responseModalities": ["TEXT", "IMAGE"]}})");

  // The suffix alone names the type: a JPEG in a ".webp" file goes as WebP.
  const std::vector<fs::path> refs = {put("正面.PNG", png), put("侧面.jpeg", jpeg), put("伪装.webp", jpeg)};
  const ojson request = gemini_request_for_batch(refs, "白底主图");
  const ojson& parts = request["contents"][0]["parts"];
  // One text part and three images. The assertion ends the test before the indexing below can run
  // past the list.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(dumps(parts[0]), dumps(ojson{{"text", "白底主图"}}));
  EXPECT_EQ(parts[0]["text"], "白底主图");
  EXPECT_EQ(dumps(parts[1]), dumps(ojson{{"inline_data", {{"mime_type", "image/png"}, {"data", b64(png)}}}}));
  EXPECT_EQ(dumps(parts[2]), dumps(ojson{{"inline_data", {{"mime_type", "image/jpeg"}, {"data", b64(jpeg)}}}}));
  EXPECT_EQ(dumps(parts[3]), dumps(ojson{{"inline_data", {{"mime_type", "image/webp"}, {"data", b64(jpeg)}}}}));
  EXPECT_EQ(dumps(request["generationConfig"]), R"({"responseModalities": ["TEXT", "IMAGE"]})");

  // One unreadable reference fails the whole request, even next to a good one; it is not left out
  // silently.
  EXPECT_THROW(gemini_request_for_batch(std::vector<fs::path>{refs[0], dir / "gone.jpg"}, "x"), Error);
}

TEST_F(BatchRequestsTest, OpenAIBodyFollowsBackgroundFormatSizeAndQuality) {
  const std::string requirement = std::string(TRANSPARENT_BACKGROUND_INSTRUCTION);
  struct Case {
    const char* background;
    const char* format;
    const char* size;
    const char* quality;
    const char* want_prompt_suffix;  // "" when the prompt stays as given
    const char* want_background;
    const char* want_format;
    const char* want_size;
    const char* want_quality;
  };
  // A transparent background forces png even though jpg was asked for, and an empty quality
  // becomes high. Ratios keep the short side at 1024: 3:4 gives 1024 * 4 / 3 = 1365 and 16:9 gives
  // 1024 * 16 / 9 = 1820, both rounded down. The size "auto" becomes a square.
  const Case cases[] = {
      {"透明背景", "jpg", "1024x1536", "", "transparent", "transparent", "png", "1024x1536", "high"},
      {"自动", "webp", "3:4", "medium", "", "auto", "webp", "1024x1365", "medium"},
      {"正常", "jpg", "auto", "low", "", "opaque", "jpeg", "1024x1024", "low"},
      {"", "jpeg", "16:9", "high", "", "opaque", "jpeg", "1820x1024", "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.background) + " " + c.format);
    const ojson body = openai_request_for_batch(std::vector<fs::path>{}, "产品图  \n", "gpt-image-1", c.size,
                                                c.quality, c.format, c.background);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // Checks the order of the keys and also that no "images" key appears when there are no
    // references.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "prompt", "size", "quality", "output_format", "background", "n"}));
    // The field serves only as a flag here. When it is set, the prompt loses its trailing spaces
    // and newline before a blank line and the instruction are added; otherwise the prompt passes
    // through with its trailing whitespace intact.
    EXPECT_EQ(body["prompt"], *c.want_prompt_suffix ? "产品图\n\n" + requirement : std::string("产品图  \n"));
    EXPECT_EQ(body["background"], c.want_background);
    EXPECT_EQ(body["output_format"], c.want_format);
    EXPECT_EQ(body["size"], c.want_size);
    EXPECT_EQ(body["quality"], c.want_quality);
    // The type is checked apart from the value because the JSON library treats 1 and 1.0 as equal.
    EXPECT_TRUE(body["n"].is_number_integer());
    EXPECT_EQ(body["n"], 1);
  }
}

TEST_F(BatchRequestsTest, OpenAIImagesAreDataUrlsInReferenceOrder) {
  // The suffix decides the type whatever its case, and an unlisted or missing one falls back to
  // JPEG: the PNG bytes in c.bmp and the file without a suffix both go out as image/jpeg.
  const std::vector<fs::path> refs = {put("a.Png", png), put("b.webp", jpeg), put("c.bmp", png), put("d", jpeg)};
  const ojson body = openai_request_for_batch(refs, "p", "m", "1024x1024", "high", "png", "正常");
  EXPECT_EQ(dumps(body["images"]),
            dumps(ojson::array({ojson{{"image_url", "data:image/png;base64," + b64(png)}},
                                ojson{{"image_url", "data:image/webp;base64," + b64(jpeg)}},
                                ojson{{"image_url", "data:image/jpeg;base64," + b64(png)}},
                                ojson{{"image_url", "data:image/jpeg;base64," + b64(jpeg)}}})));
  // Read once, the references give the same requests as the files.
  const std::vector<EncodedReference> encoded = encode_references(refs);
  EXPECT_EQ(dumps(openai_request_for_batch(encoded, "p", "m", "1024x1024", "high", "png", "正常")), dumps(body));
  EXPECT_EQ(dumps(gemini_request_for_batch(encoded, "p")), dumps(gemini_request_for_batch(refs, "p")));

  EXPECT_THROW(openai_request_for_batch(std::vector<fs::path>{dir / "gone.png"}, "p", "m", "", "", "png", ""), Error);
}

}  // namespace
}  // namespace kestrune::batch
