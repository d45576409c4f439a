// The table-runner design entry against a loopback provider: how many paid
// requests each design makes, what a retried task takes from the half cache,
// and how every failure reaches the run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "fakes/provider_fake.h"
#include "generation/image_client_fixture.h"
#include "imaging/image_bytes.h"
#include "images/image_fixtures.h"
#include "records/generation_outcome.h"
#include "tools/runner/table_runner.h"
#include "tools/table_runner_text.h"
#include "tools/runner/runner_replies.h"

namespace kestrune::tools::table_runner {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::pixel;
using kestrune::testing::png_of;
using kestrune::testing::ProviderFault;
using kestrune::testing::ProviderReply;
using kestrune::testing::ProviderRequest;
using kestrune::testing::solid;
using vips::VImage;

ProviderReply image_reply(const std::string& bytes) { return kestrune::testing::runner_image_reply(bytes); }
std::string field(const ProviderRequest& request, const std::string& name) {
  return kestrune::testing::form_field(request, name);
}
bool is_extraction(const ProviderRequest& request) { return kestrune::testing::is_runner_extraction(request); }

// A half drawn by the "provider": a light print, slightly off 1:3, so that
// the normalisation has work to do.
VImage drawn_half() { return kestrune::testing::textured(340, 1000, 7); }
// Lettering on a transparent 3:1 canvas.
VImage lettering() {
  return solid(1008, 336, {0, 0, 0, 0}).insert(solid(400, 120, {250, 250, 250, 255}), 300, 100);
}

// The provider's usual answers, made once: every request of every test gets
// the same bytes, and encoding them anew took a seventh of the suite's
// processor time.
ProviderReply drawn_half_reply() {
  // A local static is made on the first call, and the language guarantees that this happens once
  // even when threads race. Callers get a copy, so none of them can alter the kept reply.
  static const ProviderReply reply = image_reply(png_of(drawn_half()));
  return reply;
}
ProviderReply lettering_reply() {
  static const ProviderReply reply = image_reply(png_of(lettering()));
  return reply;
}

// The active route on a loopback provider that tells the extraction from the
// text layer by its prompt and answers each from its own script.
class RunnerEntry : public ::testing::Test {
 public:
  // Sets up the keys, the route to the fake, the source print and the default settings. The
  // responder looks up the reply functions at each request, so a test may replace them at any time
  // between calls.
  RunnerEntry() {
    keys.set("QVRN_IMAGE_API_KEY", "sk-route");
    kestrune::testing::set_family_keys(keys, "sk-route");
    use_route(kestrune::testing::fake_route(fake));
    source = files / "印花.png";
    kestrune::testing::write_file(source, png_of(kestrune::testing::photo(120, 90)));
    fake.set_responder(kestrune::testing::PROVIDER_EDITS_PATH, [this](const ProviderRequest& r) {
      std::function<ProviderReply()> next;
      {
        // The lock covers the counter and the copying of the reply function, but not the call of
        // it. A reply that sets the stop event or reads a folder therefore runs without holding
        // the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        (is_extraction(r) ? extractions : texts) += 1;
        next = is_extraction(r) ? extraction_reply : text_reply;
      }
      return std::optional<ProviderReply>(next());
    });
    settings = ojson{{"image_size_level", "1K"}, {"runner_text_mode", "自动生成"}, {"runner_text_layout", "单行"}};
  }

  // The families are derived from the route handed in, so a caller changes the route first and
  // leaves this entry to the function.
  void use_route(ojson route) {
    route["families"] = kestrune::testing::families_like(route);
    routes.use(ojson{{"r1", route}}, "r1");
  }

  // settings is passed as a pointer to the member, so the request must not outlive the fixture.
  // The cache and its key are the same on every call, which makes two calls in one test count as
  // two attempts at one task. The second reference is never written to disk, since only the first
  // is to be used.
  batch::EntryBytesRequest request() {
    batch::EntryBytesRequest r;
    r.refs = {source, files / "second.png"};
    r.prompt = "";
    r.settings = &settings;
    r.stop_event = stop;
    r.half_cache = cache;
    r.cache_key = "task-1";
    return r;
  }

  std::exception_ptr failure_of(const batch::EntryBytesRequest& r) {
    return kestrune::testing::failure_of([&] { TableRunner::generate_entry_bytes(r); });
  }

  // Keeps the order of arrival, so index 0 is the first attempt and index 1 the next.
  std::vector<ProviderRequest> posts(bool extraction) const {
    std::vector<ProviderRequest> out;
    for (ProviderRequest& r : fake.received(kestrune::testing::PROVIDER_EDITS_PATH))
      if (is_extraction(r) == extraction) out.push_back(std::move(r));
    return out;
  }

  // The map belongs to the cache that the entry also uses, so it is read under the cache's own
  // lock.
  bool cached() {
    std::lock_guard<std::mutex> lock(cache->lock);
    return cache->halves.count("task-1") > 0;
  }

  kestrune::testing::PrivateUserFolders folders;
  kestrune::testing::TempDir files;
  kestrune::testing::KeyGuard keys;
  kestrune::testing::RoutesGuard routes;
  kestrune::testing::ProviderFake fake;
  fs::path source;
  ojson settings;
  std::shared_ptr<platform::StopEvent> stop = std::make_shared<platform::StopEvent>();
  std::shared_ptr<batch::RunnerHalfCache> cache = std::make_shared<batch::RunnerHalfCache>();

  std::mutex mutex;
  int extractions = 0, texts = 0;
  std::function<ProviderReply()> extraction_reply = [] { return drawn_half_reply(); };
  std::function<ProviderReply()> text_reply = [] { return lettering_reply(); };
};

TEST_F(RunnerEntry, OneExtractionAndOneTextRequestMakeTheDesign) {
  for (const auto& [level, w, h] : std::vector<std::tuple<std::string, int, int>>{{"1K", 336, 1008}, {"2K", 672, 2016}}) {
    SCOPED_TRACE(level);
    settings["image_size_level"] = level;
    extractions = texts = 0;
    const std::string png = TableRunner::generate_entry_bytes(request());
    EXPECT_EQ(extractions, 1);
    EXPECT_EQ(texts, 1);
    EXPECT_EQ(imaging::sniff_image_format(png), imaging::ImageFormat::png);
    const VImage design = kestrune::testing::load(png);
    EXPECT_EQ(design.width(), w);
    EXPECT_EQ(design.height(), 2 * h);
    EXPECT_EQ(design.bands(), 4);
    // The lettering sits at the centre, the ends are the artwork.
    EXPECT_EQ(pixel(design, w / 2, h), (std::vector<int>{250, 250, 250, 255}));
    // A finished design removes its half. Both rounds share one cache key, so a half left over
    // from 1K would spare the 2K round its extraction and break the count above.
    EXPECT_FALSE(cached());
  }
  const std::vector<ProviderRequest> extraction = posts(true);
  ASSERT_EQ(extraction.size(), 2u);
  EXPECT_EQ(field(extraction[0], "size"), "336x1008");
  EXPECT_EQ(field(extraction[1], "size"), "672x2016");
  // With a start position of 0, rfind can match only at the beginning, so this checks a prefix:
  // the default prompt comes first and the size line is added after it.
  EXPECT_EQ(field(extraction[0], "prompt").rfind(std::string(RUNNER_EXTRACT_PROMPT_DEFAULT) + "\n", 0), 0u);
  EXPECT_NE(field(extraction[0], "prompt").find("宽336、高1008像素"), std::string::npos);
  // Only the first reference, the source print, is sent.
  int images = 0;
  for (const auto& f : extraction[0].fields) images += f.is_file();
  EXPECT_EQ(images, 1);
  const std::vector<ProviderRequest> text = posts(false);
  ASSERT_EQ(text.size(), 2u);
  // A single line is drawn on a 3:1 canvas, which is the size of the half laid on its side.
  EXPECT_EQ(field(text[0], "size"), "1008x336");
  EXPECT_EQ(field(text[1], "size"), "2016x672");
  EXPECT_EQ(field(text[0], "prompt").rfind(std::string(RUNNER_TEXT_PROMPT_DEFAULT) + "\n", 0), 0u);
  EXPECT_NE(field(text[0], "prompt").find("\n横向单行艺术字，使用3:1画布。"), std::string::npos);
  EXPECT_EQ(text[0].header("authorization").value_or(""), "Bearer sk-route");
}

TEST_F(RunnerEntry, NoTextModeSendsOnlyTheExtractionAndReturnsThePlainJoin) {
  settings["runner_text_mode"] = "不添加文字";
  const std::string png = TableRunner::generate_entry_bytes(request());
  EXPECT_EQ(extractions, 1);
  EXPECT_EQ(texts, 0);
  const VImage design = kestrune::testing::load(png);
  // The expected design is built from the same drawn half with a blend of 0. PNG is lossless, so
  // the entry's result must match exactly as long as drawn_half() gives the same pixels each time.
  const VImage expected = runner_join(normalise_runner_half(drawn_half(), HalfSize{336, 1008}), 0);
  ASSERT_EQ(design.width(), 336);
  ASSERT_EQ(design.height(), 2016);
  // The third and fourth points are the last pixel of the top half and the first of the bottom
  // one, so both sides of the seam are covered.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {100, 500}, {335, 1007}, {0, 1008}, {200, 2015}})
    EXPECT_EQ(pixel(design, x, y), pixel(expected, x, y));
}

TEST_F(RunnerEntry, ManualTextReachesTheWordingLineUnchanged) {
  settings["runner_text_mode"] = "手动输入";
  // The blanks around the words are there to be kept: the prompt must carry them exactly as typed.
  // Two lines also change the canvas from 3:1 to a square.
  settings["runner_manual_text"] = "  Merry Xmas ";
  settings["runner_text_layout"] = "两行";
  TableRunner::generate_entry_bytes(request());
  const std::vector<ProviderRequest> text = posts(false);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_NE(field(text[0], "prompt").find("\n逐字使用用户文字：  Merry Xmas 。不得改写或增删。\n两行艺术字，使用1:1画布。"),
            std::string::npos);
  EXPECT_EQ(field(text[0], "size"), "1024x1024");

  // An empty manual text lets the model choose, as the automatic mode does.
  settings["runner_manual_text"] = "";
  TableRunner::generate_entry_bytes(request());
  EXPECT_NE(field(posts(false).at(1), "prompt").find("\n根据上传图案自行选择2至4个常见英文单词的节日或主题短语"),
            std::string::npos);
}

TEST_F(RunnerEntry, ARetryFindsItsJoinedHalfAndNeverExtractsAgain) {
  // The first attempt's text layer comes back empty: the paid half stays.
  text_reply = [] { return image_reply(png_of(solid(1008, 336, {0, 0, 0, 0}))); };
  const std::exception_ptr first = failure_of(request());
  ASSERT_TRUE(first);
  // Catch clauses are tried in order, so Error stands last and gets only what the two submission
  // classes did not take.
  try {
    std::rethrow_exception(first);
  } catch (const SubmittedTaskError&) {
    ADD_FAILURE() << "a refused layer after a successful request is no submission failure";
  } catch (const ChargedSubmissionRetry&) {
    ADD_FAILURE() << "a refused layer after a successful request is no submission failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "文字图层为空，请重试");
  }
  EXPECT_TRUE(cached());
  EXPECT_EQ(extractions, 1);

  text_reply = [] { return lettering_reply(); };
  // The same cache key finds the joined half, so only the text layer is asked for again: the
  // extractions stay at 1 while the texts rise to 2.
  const std::string png = TableRunner::generate_entry_bytes(request());
  EXPECT_EQ(extractions, 1);
  EXPECT_EQ(texts, 2);
  EXPECT_FALSE(cached());
  EXPECT_EQ(kestrune::testing::load(png).height(), 2016);

  // Without a cache every call extracts.
  batch::EntryBytesRequest plain = request();
  plain.half_cache = nullptr;
  TableRunner::generate_entry_bytes(plain);
  TableRunner::generate_entry_bytes(plain);
  // One extraction from the first attempt, and one more from each of the two calls without a
  // cache.
  EXPECT_EQ(extractions, 3);
}

TEST_F(RunnerEntry, AStopEndsTheDesignAsAStop) {
  {
    SCOPED_TRACE("set before the call: nothing is sent");
    stop->set();
    const std::exception_ptr e = failure_of(request());
    EXPECT_EQ(error_code(e), "E-STOPPED");
    EXPECT_EQ(error_summary(e), "任务已停止 [错误代码：E-STOPPED]");
    EXPECT_EQ(fake.post_count(), 0u);
  }
  // The old event stays set, so the second part needs a fresh one. request() copies the pointer
  // when it is called and thus picks it up.
  stop = std::make_shared<platform::StopEvent>();
  {
    SCOPED_TRACE("set while the provider holds the extraction");
    // The stop comes while the extraction is already under way. Its answer is still taken in and
    // the joined half stored, and the design ends before the text layer is requested.
    extraction_reply = [this] {
      stop->set();
      return drawn_half_reply();
    };
    const std::exception_ptr e = failure_of(request());
    ASSERT_TRUE(e);
    EXPECT_EQ(error_code(e), "E-STOPPED");
    EXPECT_EQ(extractions, 1);
    EXPECT_EQ(texts, 0);
    EXPECT_TRUE(cached());  // the paid half waits for the next attempt
  }
}

// One way to fail: arrange changes the fixture after it has been reset, and the rest says what
// must come out. The two counts are the requests that must have reached the fake, so a hidden
// second attempt would show.
struct FailureCase {
  const char* name;
  std::function<void(RunnerEntry&)> arrange;
  // submitted and charged stand for SubmittedTaskError and ChargedSubmissionRetry, and plain for
  // any other exception.
  enum { plain, submitted, charged } outcome;
  const char* message;  // of a plain failure, "" to skip
  int extraction_posts;
  int text_posts;
};

TEST_F(RunnerEntry, EveryFailureReachesTheRunInItsClass) {
  // The class depends on how far the request got. A connection closed after the body was received
  // counts as charged, an HTTP error status as submitted, and a refused port, where nothing
  // arrived, as plain. Once a successful answer is in, an unusable image or layer is a plain
  // failure too.
  const std::vector<FailureCase> cases = {
      {"connection closed after the body was received",
       [](RunnerEntry& t) { t.extraction_reply = [] { return ProviderReply::failing(ProviderFault::close_after_request); }; },
       FailureCase::charged, "", 1, 0},
      {"refused port",
       [](RunnerEntry& t) {
         // The address is changed before use_route, so the families are derived from the refusing
         // one. The fake receives nothing, hence both counts are 0.
         ojson route = kestrune::testing::fake_route(t.fake);
         route["edit_url"] = kestrune::testing::refused_provider_url();
         t.use_route(route);
       },
       FailureCase::plain, "", 0, 0},
      {"status 400", [](RunnerEntry& t) { t.extraction_reply = [] { return ProviderReply::error(400, "bad image"); }; },
       FailureCase::submitted, "", 1, 0},
      {"status 500", [](RunnerEntry& t) { t.extraction_reply = [] { return ProviderReply::error(500, "upstream"); }; },
       FailureCase::submitted, "", 1, 0},
      {"a body that is no image",
       [](RunnerEntry& t) { t.extraction_reply = [] { return image_reply("这不是图片"); }; }, FailureCase::plain,
       "无法识别的图片数据，或图片文件已损坏。", 1, 0},
      {"a text layer opaque everywhere",
       [](RunnerEntry& t) {
         // Two black and two white quadrants: no flat backdrop to key out.
         t.text_reply = [] {
           // q is the upper half, white on the left and black on the right. Its half turn goes
           // below, which makes a 1008 x 336 board with both colours at the border.
           const VImage q = solid(1008, 168, {0, 0, 0}).insert(solid(504, 168, {255, 255, 255}), 0, 0);
           return image_reply(png_of(q.join(q.rot180(), VIPS_DIRECTION_VERTICAL)));
         };
       },
       FailureCase::plain, "文字接口未返回真正透明的PNG图层，请重试", 1, 1},
      {"a text layer transparent everywhere",
       [](RunnerEntry& t) { t.text_reply = [] { return image_reply(png_of(solid(1008, 336, {9, 9, 9, 0}))); }; },
       FailureCase::plain, "文字图层为空，请重试", 1, 1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerEntry& t = *this;
    {
      std::lock_guard<std::mutex> lock(mutex);
      extractions = texts = 0;
    }
    use_route(kestrune::testing::fake_route(fake));
    extraction_reply = [] { return drawn_half_reply(); };
    text_reply = [] { return lettering_reply(); };
    {
      std::lock_guard<std::mutex> lock(cache->lock);
      // The refused-layer cases leave a joined half behind under the same key. Without this the
      // next case would find it and make no extraction at all.
      cache->halves.clear();
    }
    c.arrange(t);
    const std::exception_ptr e = failure_of(request());
    ASSERT_TRUE(e);
    // Only the first two catch clauses change this, so whatever else is thrown counts as plain.
    int kind = FailureCase::plain;
    std::string message;
    std::exception_ptr cause;
    try {
      std::rethrow_exception(e);
    } catch (const SubmittedTaskError& x) {
      kind = FailureCase::submitted;
      message = x.message();
      cause = x.cause();
    } catch (const ChargedSubmissionRetry& x) {
      kind = FailureCase::charged;
      message = x.message();
      cause = x.cause();
    } catch (const Error& x) {
      message = x.message();
    } catch (const std::exception& x) {
      message = x.what();
    }
    EXPECT_EQ(kind, c.outcome) << message;
    if (kind != FailureCase::plain) {
      ASSERT_TRUE(cause);
      // The wrapping exception must carry the summary of its cause as its own message, so the run
      // shows the real reason.
      EXPECT_EQ(message, error_summary(cause));
      EXPECT_FALSE(cached());  // nothing joined, nothing stored
    }
    if (*c.message) {
      EXPECT_EQ(message, c.message);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(extractions, c.extraction_posts);
    EXPECT_EQ(texts, c.text_posts);
  }
}

TEST_F(RunnerEntry, LetteringWithPartialAlphaIsBlendedIn) {
  text_reply = [] {
    return image_reply(png_of(solid(1008, 336, {0, 0, 0, 0}).insert(solid(600, 200, {255, 255, 255, 128}), 200, 60)));
  };
  settings["runner_text_mode"] = "手动输入";
  settings["runner_manual_text"] = "Joy";
  const VImage design = kestrune::testing::load(TableRunner::generate_entry_bytes(request()));
  // The same design without lettering supplies the colour that lies under the ink at the centre.
  const VImage plain = runner_join(normalise_runner_half(drawn_half(), HalfSize{336, 1008}), 0);
  const std::vector<int> under = pixel(plain, 168, 1008), over = pixel(design, 168, 1008);
  // With an alpha of 128, an underlying value of 100 becomes (255 * 128 + 100 * 127) / 255 = 177.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(over[c], (255 * 128 + under[c] * 127) / 255, 2);
}

TEST_F(RunnerEntry, TheTextUploadFolderIsGoneWhateverHappens) {
  kestrune::testing::TempDir tmp;
  kestrune::testing::EnvGuard env;
  // The temporary folder is moved to a private one, so leftovers of other processes cannot enter
  // the count. It must be set before the entry runs.
  env.set("TMPDIR", tmp.path().string());
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) n += e.path().filename().string().rfind("qvrn_runner_text_", 0) == 0;
    return n;
  };
  fs::path seen;
  fs::perms mode{};
  // The reply runs while the text request is in flight, which is when the upload folder has to
  // exist. It records the path and the permissions for the checks after the call, and refers to
  // locals, so it serves this test alone.
  text_reply = [&] {
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind("qvrn_runner_text_", 0) == 0) {
        seen = e.path();
        mode = fs::status(e.path()).permissions();
      }
    return lettering_reply();
  };
  TableRunner::generate_entry_bytes(request());
  ASSERT_FALSE(seen.empty());
  // The folder must be open to its owner and to nobody else. The mask drops the special bits
  // outside the usual nine.
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(leftovers(), 0);
  text_reply = [] { return ProviderReply::error(500, "upstream"); };
  // The same holds when the text request fails: the folder has to go although the design ends in
  // an exception.
  EXPECT_TRUE(failure_of(request()));
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace kestrune::tools::table_runner
