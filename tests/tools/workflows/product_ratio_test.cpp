// The product ratio of a photo: the nearest preset, the request a vision chat
// model gets, what is taken from its reply, and the one-request-per-file
// protocol between the run's task threads, against the loopback chat fake.
#include "tools/workflows/product_ratio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base64_decode.h"
#include "core/error.h"
#include "fakes/chat_completions_fake.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "net/session.h"
#include "support/test_support.h"
#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::ChatCompletionsFake;
using kestrune::testing::ProviderReply;
using Clock = std::chrono::steady_clock;

constexpr const char* CHAT_KEY = "sk-chat-ratio-secret-7d21c9";
// The three sentences tell the roles apart: this one goes to the call that sent the request, the
// next to calls that were waiting on it, and the last to both kinds once the stop event is set.
const char* const UNRELIABLE = "无法可靠识别产品比例，请手动选择尺寸后重试。";
const char* const OWNER_FAILED = "产品比例识别未完成，请手动选择尺寸或稍后重试。";
const char* const STOPPED = "任务已停止。";

// The message of the failure `call` raises, with its type; "(none)" when it
// returns.
struct Outcome {
  std::string value;     // the preset, when it returned
  std::string message;   // the failure's message
  // Null means the call returned. Otherwise it keeps the exception alive, so that chain_text can
  // walk its causes after the catch block has ended.
  std::exception_ptr failure;
};

// Turns a throw into data that a test can compare. Several tests run it inside a std::thread,
// where an exception that got out would end the whole process.
template <class Call>
Outcome outcome_of(Call&& call) {
  Outcome out;
  try {
    out.value = call();
  } catch (const Error& e) {
    out.message = e.message();
    out.failure = std::current_exception();
  } catch (const std::exception& e) {
    out.message = e.what();
    out.failure = std::current_exception();
  }
  return out;
}

// Every message along a failure's cause chain.
std::string chain_text(const std::exception_ptr& failure) {
  std::string out;
  std::exception_ptr at = failure;
  // One round per failure: print it as one "type: text" line, then step to its cause, until there
  // is none. Tests count the line ends to learn how deep the chain goes.
  while (at) {
    std::exception_ptr next;
    visit_failure(at, [&](const FailureView& v) {
      out += v.type_name + ": " + v.text + "\n";
      next = v.cause;
    });
    at = next;
  }
  return out;
}

// The parameters are JSON values rather than numbers, so a row can also put text or null into a
// field, such as a confidence of "0.8".
ProviderReply answer(const ojson& width, const ojson& height, const ojson& confidence) {
  ojson object = ojson::object();
  object["width"] = width;
  object["height"] = height;
  object["confidence"] = confidence;
  return ChatCompletionsFake::reply(object.dump());
}

// Waits for `ready`, looking often, for at most a generous while.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::seconds cap = std::chrono::seconds(20)) {
  const auto until = Clock::now() + cap;
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return ready();
}

// A door the fake's answer waits behind until the test opens it.
class Door {
 public:
  void open() {
    {
      // The flag changes under the mutex, so a thread in pass() cannot check it, miss the change
      // and then sleep through the notification.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // The predicate lets a late caller straight through an open door and ignores spurious
    // wake-ups. The 60 s cap frees the fake's answer even when the test never opens the door.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class ProductRatioTest : public ::testing::Test {
 protected:
  void SetUp() override { imaging::ensure_image_library(); }

  // The default shape is 4:3, while tests script answers such as 16:9 for it. A preset that
  // matches the answer therefore came from the reply and not from the file's own size.
  fs::path photo_file(const std::string& name, int width = 120, int height = 90) {
    const fs::path path = dir.path() / name;
    kestrune::testing::write_file(path, kestrune::testing::jpeg_of(kestrune::testing::photo(width, height)));
    return path;
  }

  // Each call builds a resolver with nothing cached, while the fake and the stop event are shared
  // across the test. The second time-out is the read limit that the slow reply runs into.
  ProductRatioResolver resolver(std::string key = CHAT_KEY, net::Timeouts timeouts = {5, 20}) {
    return ProductRatioResolver(chat.chat_url(), std::move(key), "gpt-5.6-sol", IMAGE_RATIO_PRESETS, stop, timeouts);
  }

  kestrune::testing::TempDir dir;
  ChatCompletionsFake chat;
  std::shared_ptr<platform::StopEvent> stop = std::make_shared<platform::StopEvent>();
};

// ---- closest_ratio ----------------------------------------------------------

TEST(ClosestRatio, NearestPresetByLogDistanceAndItsRefusals) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    ojson width, height;
    std::string want;  // a preset, or the failure's message
  };
  // Distances are taken between logarithms, so the border between two presets is their geometric
  // mean. Between 1:1 and 5:4 it is the square root of 1.25, about 1.118: 1.1 goes to 1:1 and 1.12
  // to 5:4, although on a plain scale 1.12 would be nearer to 1. Ratios beyond the last preset,
  // such as 10:1, take the outermost one.
  const std::vector<Row> rows = {
      {1000, 1000, "1:1 · 方"},
      {1920, 1080, "16:9 · 横"},
      {1500, 1000, "3:2 · 横"},
      {7, 5, "4:3 · 横"},
      {1.1, 1, "1:1 · 方"},
      {1.12, 1, "5:4 · 横"},
      {2.5, 1, "21:9 · 超宽"},
      {10, 1, "3:1 · 超宽"},
      {1, 10, "1:3 · 竖"},
      {0.4, 1, "9:21 · 竖超宽"},
      {"30", "40", "3:4 · 竖"},
      {" 2.0 ", "1", "2:1 · 横"},
      {0, 1, "产品比例无效，请手动选择尺寸。"},
      {-1, 1, "产品比例无效，请手动选择尺寸。"},
      {1, inf, "产品比例无效，请手动选择尺寸。"},
      {1, nan, "产品比例无效，请手动选择尺寸。"},
      {"inf", 1, "产品比例无效，请手动选择尺寸。"},
  };
  for (const Row& row : rows) {
    const Outcome got = outcome_of([&] { return closest_ratio(row.width, row.height); });
    // An empty value means the call threw, so the message is compared instead. This lets one
    // column hold either a preset or a refusal.
    EXPECT_EQ(got.value.empty() ? got.message : got.value, row.want) << row.width.dump() << " x " << row.height.dump();
  }

  // Text that is no number fails with the conversion's own words, not with
  // the ratio's sentence.
  for (const ojson& bad : {ojson("abc"), ojson(), ojson::array({1})}) {
    // Text that is no number, null and an array stand for the three ways a model's field can fail
    // to convert.
    const Outcome got = outcome_of([&] { return closest_ratio(bad, 1); });
    EXPECT_TRUE(got.failure) << bad.dump();
    EXPECT_NE(got.message, "产品比例无效，请手动选择尺寸。") << bad.dump();
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(ClosestRatio, AnExactTieGoesToTheEarlierPreset) {
  // 2:1 lies exactly between 1:1 and 4:1 on the logarithmic scale.
  const RatioPreset square{"方", 1, 1}, wide{"宽", 4, 1};
  const std::vector<RatioPreset> forward{square, wide}, backward{wide, square};
  // Both distances are ln 2, about 0.693, so only the order of the list decides. The same input
  // over the reversed list must give the other name.
  EXPECT_EQ(closest_ratio(2, 1, forward), "方");
  EXPECT_EQ(closest_ratio(2, 1, backward), "宽");
  // With no presets there is no nearest one: the call must fail rather than return an empty name.
  EXPECT_TRUE(outcome_of([&] { return closest_ratio(1, 1, std::span<const RatioPreset>{}); }).failure);
}

TEST(FirstInnermostObject, TheFirstBraceSpanWithoutInnerBraces) {
  struct Row {
    std::string text;
    std::optional<std::string> want;
  };
  // A span that holds another brace is passed over. In the nested row the outer object is skipped
  // and the first inner one wins; in "{{{}" only the third opening brace starts a span that closes
  // without another brace inside.
  const std::vector<Row> rows = {
      {"前言 {\"a\": 1} 后记 {\"b\": 2}", "{\"a\": 1}"},
      {"{\"outer\": {\"w\": 1}, \"x\": {\"h\": 2}}", "{\"w\": 1}"},
      {"} stray {\"a\": 1}", "{\"a\": 1}"},
      {"{{{}", "{}"},
      {"no object", std::nullopt},
      {"{ unclosed", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto got = first_innermost_object(row.text);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, row.want) << row.text;
  }
}

// ---- the request ------------------------------------------------------------

TEST_F(ProductRatioTest, TheRequestCarriesOnlyModelAndMessagesWithAnUprightShrunkPhoto) {
  // Stored 4000 x 3000 and turned by its EXIF orientation: upright it stands.
  const fs::path turned = dir.path() / "turned.jpg";
  // Orientation 6 means a quarter turn, so the stored 4000 x 3000 pixels are meant to be seen as
  // 3000 x 4000.
  kestrune::testing::write_file(
      turned, kestrune::testing::jpeg_with_orientation(kestrune::testing::photo(4000, 3000), 6));
  chat.set_standing(answer(3, 4, 0.9));
  ProductRatioResolver r = resolver();
  EXPECT_EQ(r.resolve(turned), "3:4 · 竖");

  ASSERT_EQ(chat.request_count(), 1u);
  const auto request = chat.requests().front();
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + CHAT_KEY);
  const ojson body = chat.bodies().front();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // The list is compared in order, so an added field, a missing one or a swapped pair would all
  // fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages"}));
  EXPECT_EQ(body["model"], "gpt-5.6-sol");
  ASSERT_EQ(body["messages"].size(), 1u);
  const ojson& message = body["messages"][0];
  EXPECT_EQ(message.size(), 2u);
  EXPECT_EQ(message["role"], "user");
  ASSERT_EQ(message["content"].size(), 2u);
  EXPECT_EQ(message["content"][0], (ojson{{"type", "text"}, {"text", std::string(PRODUCT_RATIO_INSTRUCTION)}}));
  const ojson& image = message["content"][1];
  EXPECT_EQ(image["type"], "image_url");
  EXPECT_EQ(image["image_url"]["detail"], "high");
  const std::string url = image["image_url"]["url"].get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  // A match at position 0 means the URL starts with the prefix. This has to be an ASSERT, because
  // the next line cuts the prefix off by its length.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  const std::string data = url.substr(prefix.size());
  EXPECT_EQ(data.size() % 4, 0u);
  const std::optional<std::string> jpeg = base64_decode_strict(data);
  ASSERT_TRUE(jpeg);
  ASSERT_EQ(imaging::sniff_image_format(*jpeg), imaging::ImageFormat::jpeg);
  const vips::VImage sent = kestrune::testing::load(*jpeg);
  // The long side is brought down to 1280: 1280 / 4000 is 0.32, and 3000 x 0.32 is 960. Without
  // the turn the two numbers would come out swapped.
  EXPECT_EQ(sent.width(), 960);
  EXPECT_EQ(sent.height(), 1280);
  // The orientation tag does not travel with the picture, so the turn must already be in the
  // pixels; a viewer could not make up for it.
  EXPECT_TRUE(kestrune::testing::metadata_fields(sent).empty());
  // The instruction itself, as the model reads it.
  EXPECT_EQ(PRODUCT_RATIO_INSTRUCTION.substr(PRODUCT_RATIO_INSTRUCTION.size() - 3), "。");
}

TEST_F(ProductRatioTest, ATransparentPictureIsSentOnWhiteAndASmallOneKeepsItsSize) {
  // A clear canvas with an opaque red middle.
  vips::VImage clear = kestrune::testing::solid(200, 100, {0, 0, 0, 0});
  // The red square covers x 80 to 119 and y 30 to 69. The pixel read at (100, 50) below is thus
  // inside it, and (5, 5) is on the clear canvas.
  clear = clear.insert(kestrune::testing::solid(40, 40, {255, 0, 0, 255}), 80, 30);
  const fs::path path = dir.path() / "clear.png";
  kestrune::testing::write_file(path, kestrune::testing::png_of(clear));
  chat.set_standing(answer(2, 1, 1));
  ProductRatioResolver r = resolver();
  EXPECT_EQ(r.resolve(path), "2:1 · 横");
  const std::string url = chat.bodies().front()["messages"][0]["content"][1]["image_url"]["url"];
  const vips::VImage sent = kestrune::testing::load(*base64_decode_strict(url.substr(url.find(',') + 1)));
  EXPECT_EQ(sent.width(), 200);
  EXPECT_EQ(sent.height(), 100);
  EXPECT_EQ(sent.bands(), 3);
  // The clear pixels are stored as black with zero alpha, so merely dropping the alpha band would
  // send black here. The limits leave room because JPEG does not keep exact values.
  for (int v : kestrune::testing::pixel(sent, 5, 5)) EXPECT_GE(v, 250);
  const auto red = kestrune::testing::pixel(sent, 100, 50);
  EXPECT_GE(red[0], 230);
  EXPECT_LE(red[1], 30);
}

// ---- the reply --------------------------------------------------------------

TEST_F(ProductRatioTest, RepliesGiveAPresetOrTheOneFailureAfterOneAttempt) {
  const ojson good{{"width", 1920}, {"height", 1080}, {"confidence", 0.9}};
  struct Row {
    const char* what;
    ProviderReply reply;
    std::string want;  // a preset, or UNRELIABLE
  };
  // The confidence rows fix both ends of the accepted range: 0.6 and 1 pass, 0.59 and 1.01 do not.
  // Numbers sent as text are accepted. In the "list of parts" row the object is split over two
  // parts, so it can be read only once they are joined.
  const std::vector<Row> rows = {
      {"prose around", ChatCompletionsFake::reply("好的：" + good.dump() + " 以上。"), "16:9 · 横"},
      {"fenced", ChatCompletionsFake::fenced(good, true), "16:9 · 横"},
      {"list of parts", ChatCompletionsFake::parts({"结果：", R"({"width": 1, "height": 3,)", R"("confidence": 0.7})"}),
       "1:3 · 竖"},
      {"nested", ChatCompletionsFake::reply(R"({"result": {"width": 4, "height": 5, "confidence": 0.8}, "n": {}})"),
       "4:5 · 竖"},
      {"confidence 0.59", answer(1, 1, 0.59), UNRELIABLE},
      {"confidence 0.6", answer(1, 1, 0.6), "1:1 · 方"},
      {"confidence 1", answer(1, 2, 1), "1:2 · 竖"},
      {"confidence 1.01", answer(1, 1, 1.01), UNRELIABLE},
      {"confidence as text", answer(16, 9, "0.8"), "16:9 · 横"},
      {"confidence not a number", answer(16, 9, "high"), UNRELIABLE},
      {"confidence missing", ChatCompletionsFake::reply(R"({"width": 1, "height": 1})"), UNRELIABLE},
      {"confidence null", answer(1, 1, nullptr), UNRELIABLE},
      {"width 0", answer(0, 1, 0.9), UNRELIABLE},
      {"width as text", answer("3", "2", 0.9), "3:2 · 横"},
      {"width missing", ChatCompletionsFake::reply(R"({"height": 1, "confidence": 0.9})"), UNRELIABLE},
      {"width infinite", ChatCompletionsFake::reply(R"({"width": "inf", "height": 1, "confidence": 0.9})"), UNRELIABLE},
      {"no object", ChatCompletionsFake::reply("无法判断"), UNRELIABLE},
      {"broken object", ChatCompletionsFake::reply("{width: 1}"), UNRELIABLE},
      {"null content", ChatCompletionsFake::null_content(), UNRELIABLE},
      {"no choices", ChatCompletionsFake::no_choices(), UNRELIABLE},
      {"401", ChatCompletionsFake::unauthorized(), UNRELIABLE},
      {"500", ChatCompletionsFake::error(500, "upstream failed"), UNRELIABLE},
      {"not JSON", ChatCompletionsFake::not_json(), UNRELIABLE},
      {"HTML with 200", ChatCompletionsFake::html_ok(), UNRELIABLE},
      {"reset after the request", ChatCompletionsFake::reset_after_accepting(), UNRELIABLE},
      {"slower than the read time-out", ChatCompletionsFake::slow(answer(1, 1, 0.9), std::chrono::milliseconds(1500)),
       UNRELIABLE},
  };
  const fs::path photo = photo_file("p.jpg");
  // The fake's request count runs on over the whole table, so this follows it with one more per
  // row, failed rows included. A retry after a 500 or a reset would put it ahead.
  std::size_t sent = 0;
  for (const Row& row : rows) {
    chat.script({row.reply});
    // A fresh resolver per row: a cached answer would hide the next reply.
    ProductRatioResolver r = resolver(CHAT_KEY, {5, 0.4});
    // The read limit of 0.4 s set above is what fails the last row, whose reply comes after 1.5 s.
    const Outcome got = outcome_of([&] { return r.resolve(photo); });
    EXPECT_EQ(got.value.empty() ? got.message : got.value, row.want) << row.what << "\n" << chain_text(got.failure);
    if (got.failure) {
      // The underlying failure stays attached as the cause.
      const std::string chain = chain_text(got.failure);
      // Two lines are the least that shows a cause: one for the failure itself and one for what
      // lies beneath it.
      EXPECT_GE(std::count(chain.begin(), chain.end(), '\n'), 2) << row.what;
    }
    EXPECT_EQ(chat.request_count(), ++sent) << row.what << ": one attempt";
  }
}

TEST_F(ProductRatioTest, AnEchoedKeyNeverReachesTheFailure) {
  chat.set_standing(ChatCompletionsFake::unauthorized(std::string("Invalid token ") + CHAT_KEY));
  ProductRatioResolver r = resolver();
  const Outcome got = outcome_of([&] { return r.resolve(photo_file("p.jpg")); });
  EXPECT_EQ(got.message, UNRELIABLE);
  const std::string chain = chain_text(got.failure);
  // The status must survive in the chain while the key is taken out, so a rejected key can still
  // be told from other failures.
  EXPECT_NE(chain.find("401"), std::string::npos) << chain;
  EXPECT_EQ(chain.find(CHAT_KEY), std::string::npos) << chain;
}

TEST_F(ProductRatioTest, NothingIsSentWithoutAKeyOrToAnAddressThatMayNotHaveIt) {
  const fs::path photo = photo_file("p.jpg");
  {
    ProductRatioResolver r = resolver("");
    // The file's status is read first: a missing file fails as itself.
    const Outcome missing = outcome_of([&] { return r.resolve(dir.path() / "missing.jpg"); });
    EXPECT_TRUE(missing.failure);
    EXPECT_NE(missing.message, "自动尺寸识别暂不可用，请手动选择尺寸。");
    // Asked twice, because the first refusal must not leave anything behind that would make the
    // second call wait or fail differently.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(outcome_of([&] { return r.resolve(photo); }).message, "自动尺寸识别暂不可用，请手动选择尺寸。");
  }
  // Plain http to a host that is not loopback, or another scheme: refused
  // before any byte.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://example.invalid/v1/chat/completions", "CredentialRefused"},
      {"http://127.0.0.2:" + std::to_string(chat.provider().port()) + "/v1/chat/completions", "CredentialRefused"},
      {"ftp://127.0.0.1/v1/chat/completions", "InvalidSchema"}};
  for (const auto& [endpoint, why] : refused) {
    ProductRatioResolver r(endpoint, CHAT_KEY, "gpt-5.6-sol", IMAGE_RATIO_PRESETS, stop);
    const Outcome got = outcome_of([&] { return r.resolve(photo); });
    EXPECT_EQ(got.message, UNRELIABLE) << endpoint;
    EXPECT_NE(chain_text(got.failure).find(why), std::string::npos) << chain_text(got.failure);
    EXPECT_EQ(chain_text(got.failure).find(CHAT_KEY), std::string::npos);
  }
  EXPECT_EQ(chat.request_count(), 0u);

  // A file that is no picture fails as the image layer says, unsent.
  const fs::path text = dir.path() / "note.jpg";
  kestrune::testing::write_file(text, "not a picture");
  // This resolver has a key and a good address, so the picture itself is the only thing left to
  // fail.
  ProductRatioResolver r = resolver();
  const Outcome got = outcome_of([&] { return r.resolve(text); });
  EXPECT_TRUE(got.failure);
  EXPECT_NE(got.message, UNRELIABLE);
  EXPECT_EQ(chat.request_count(), 0u);
}

// ---- one answer per file version --------------------------------------------

TEST_F(ProductRatioTest, EightThreadsOnOneFileSendOneRequestAndShareTheAnswer) {
  // The delay keeps the first request open while the other threads arrive. A thread that comes
  // later still finds the cached answer, so the count of one does not depend on timing.
  chat.set_standing(ChatCompletionsFake::slow(answer(16, 9, 0.9), std::chrono::milliseconds(300)));
  ProductRatioResolver r = resolver();
  const fs::path photo = photo_file("p.jpg");
  std::vector<Outcome> got(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts and is not resized, so the
  // reference each thread writes through stays valid until the joins.
  for (auto& slot : got) threads.emplace_back([&] { slot = outcome_of([&] { return r.resolve(photo); }); });
  for (auto& t : threads) t.join();
  for (const Outcome& o : got) EXPECT_EQ(o.value, "16:9 · 横") << o.message;
  EXPECT_EQ(chat.request_count(), 1u);
  // Later calls are answered from the cache.
  EXPECT_EQ(r.resolve(photo), "16:9 · 横");
  EXPECT_EQ(chat.request_count(), 1u);
}

TEST_F(ProductRatioTest, AnOwnersFailureFailsItsWaitersAndTheNextCallAsksAgain) {
  Door door;
  std::atomic<int> asked{0};
  chat.respond([&](const kestrune::testing::ProviderRequest&) -> std::optional<ProviderReply> {
    // Only the first request waits at the door and fails. Later ones get a good answer at once,
    // which is how the last call of the test can succeed.
    if (asked++ == 0) {
      door.pass();
      return ChatCompletionsFake::error(500, "upstream failed");
    }
    return answer(2, 3, 0.9);
  });
  ProductRatioResolver r = resolver();
  const fs::path photo = photo_file("p.jpg");
  Outcome owner;
  std::vector<Outcome> waiters(3);
  std::thread owner_thread([&] { owner = outcome_of([&] { return r.resolve(photo); }); });
  // The owner's request must have reached the fake before the others start, or one of them could
  // become the owner instead.
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
  std::vector<std::thread> threads;
  for (auto& slot : waiters) threads.emplace_back([&] { slot = outcome_of([&] { return r.resolve(photo); }); });
  // The door stays shut until all three are waiting. A thread that arrived after the failure would
  // send a request of its own and get 2:3.
  ASSERT_TRUE(eventually([&] { return r.waiters() == 3; }));
  door.open();
  owner_thread.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(owner.message, UNRELIABLE);
  for (const Outcome& w : waiters) EXPECT_EQ(w.message, OWNER_FAILED);
  EXPECT_EQ(chat.request_count(), 1u);
  // The failure was not cached: the same file is asked about again, which makes the second
  // request.
  EXPECT_EQ(r.resolve(photo), "2:3 · 竖");
  EXPECT_EQ(chat.request_count(), 2u);
}

TEST_F(ProductRatioTest, StopEndsEveryWaiterWithinAStepAndTheOwnerDropsItsAnswer) {
  Door door;
  chat.respond([&](const kestrune::testing::ProviderRequest&) -> std::optional<ProviderReply> {
    door.pass();
    return answer(1, 1, 0.9);
  });
  ProductRatioResolver r = resolver();
  const fs::path photo = photo_file("p.jpg");
  Outcome owner;
  std::thread owner_thread([&] { owner = outcome_of([&] { return r.resolve(photo); }); });
  ASSERT_TRUE(eventually([&] { return chat.request_count() == 1; }));
  std::vector<Outcome> waiters(4);
  std::vector<Clock::duration> took(4);
  Clock::time_point stopped_at;
  std::vector<std::thread> threads;
  // The index is captured by copy because the loop goes on changing it while the threads run.
  for (std::size_t i = 0; i < waiters.size(); ++i)
    threads.emplace_back([&, i] {
      waiters[i] = outcome_of([&] { return r.resolve(photo); });
      took[i] = Clock::now() - stopped_at;
    });
  ASSERT_TRUE(eventually([&] { return r.waiters() == 4; }));
  // Taken before the event is set, because the waiters subtract this time as soon as the stop
  // releases them.
  stopped_at = Clock::now();
  stop->set();
  // The door is still shut here, so the joins can finish only if the waiters leave without the
  // owner's answer.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    EXPECT_EQ(waiters[i].message, STOPPED);
    // One step of 0.25 s, with room for a loaded machine.
    EXPECT_LT(took[i], std::chrono::milliseconds(1000)) << i;
  }
  // The owner's request was not cut short; its answer is dropped.
  EXPECT_EQ(r.waiters(), 0u);
  door.open();
  owner_thread.join();
  // The reply was a valid 1:1 with enough confidence, yet the owner reports the stop: the event is
  // looked at again after the answer arrives.
  EXPECT_EQ(owner.message, STOPPED);
  // Nothing was cached: the next call stops too, and sends nothing.
  EXPECT_EQ(outcome_of([&] { return r.resolve(photo); }).message, STOPPED);
  EXPECT_EQ(chat.request_count(), 1u);
}

TEST_F(ProductRatioTest, OneFileVersionIsOneKeyWhicheverWayItIsNamed) {
  chat.set_standing(answer(3, 2, 0.9));
  ProductRatioResolver r = resolver();
  const fs::path photo = photo_file("p.jpg");
  fs::create_symlink(photo, dir.path() / "link.jpg");
  EXPECT_EQ(r.resolve(photo), "3:2 · 横");
  EXPECT_EQ(r.resolve(dir.path() / "link.jpg"), "3:2 · 横");
  const fs::path here = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks.
  // outcome_of turns a failure into data, which keeps the way to that line open.
  fs::current_path(dir.path());
  const Outcome relative = outcome_of([&] { return r.resolve("p.jpg"); });
  // No "sub" folder exists here, so the system could not open this path as written. The resolver
  // has to tidy the path before it reads the file's status.
  const Outcome dotted = outcome_of([&] { return r.resolve("./sub/../p.jpg"); });
  fs::current_path(here);
  EXPECT_EQ(relative.value, "3:2 · 横") << relative.message;
  EXPECT_EQ(dotted.value, "3:2 · 横") << dotted.message;
  EXPECT_EQ(chat.request_count(), 1u);

  // Rewritten in place: a new modification time is a new version.
  chat.set_standing(answer(2, 3, 0.9));
  kestrune::testing::write_file(photo, kestrune::testing::jpeg_of(kestrune::testing::photo(90, 120)));
  // A quick rewrite can land on the same time stamp as the first write, so the time is moved on by
  // hand to make the version differ for certain.
  fs::last_write_time(photo, fs::last_write_time(photo) + std::chrono::seconds(5));
  EXPECT_EQ(r.resolve(photo), "2:3 · 竖");
  EXPECT_EQ(chat.request_count(), 2u);
  // The link leads to the rewritten photo and so to its new version: it gets the new answer from
  // the cache, not the old 3:2.
  EXPECT_EQ(r.resolve(dir.path() / "link.jpg"), "2:3 · 竖");
  EXPECT_EQ(chat.request_count(), 2u);
}

}  // namespace
}  // namespace kestrune::tools
