// The two generation operations: who needs a key, which references go out and
// as what, the transparency the request paths leave to them, and the private
// folder of upload copies that every way out removes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "fakes/provider_fake.h"
#include "imaging/image_bytes_format.h"
#include "imaging/upload_copy.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "images/image_fixtures.h"
#include "generation/provider_request_fixture.h"
#include "records/generation_outcome.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFake;
using testing::ProviderReply;
using testing::failure_of;

// What the request format of the route saw.
struct Seen {
  // Counts text and reference requests alike, since both recording formats go through the same
  // recorder. The other fields describe the latest call only.
  int calls = 0;
  // Left empty by a text request, which records an empty list in place of paths.
  std::vector<fs::path> paths;
  std::string prompt;
  std::vector<std::string> upload_folders;  // in TMPDIR during the call
  std::vector<int> widths;                  // of the pictures handed on, read during the call
};

// Points TMPDIR at a folder of its own, so the upload folders a client makes can be found by
// listing one directory. The clients log through `log`, so a test declares its setup first and its
// clients after it; locals are destroyed in reverse order and the clients go first.
struct EntrySetup {
  testing::PrivateUserFolders folders;
  testing::TempDir tmp;
  testing::EnvGuard env;
  testing::KeyGuard keys;
  testing::RoutesGuard routes;
  ProviderFake fake;
  testing::LogLines log;

  // Both settings must be in place before a client runs. The key stands for the route's own
  // credential, so that a client made with an empty user key can still send through the route.
  EntrySetup() {
    env.set("TMPDIR", tmp.path().string());
    keys.set("QVRN_IMAGE_API_KEY", "sk-route");
  }
  // Registers one route, "r1", that leads to the fake provider, and selects it. Tests that catch
  // the Gemini requests through capture() make no use of a route and leave this call out.
  void use_protocol(const std::string& protocol) {
    routes.use(ojson{{"r1", testing::fake_route(fake, protocol)}}, "r1");
  }
  // The defaults are an opaque PNG request, so a test names only the settings it is about. The
  // caller owns the client, and when the client is destroyed decides when its upload copies go.
  std::unique_ptr<MultiProviderImageClient> client(const std::string& provider, const std::string& key,
                                                   const std::string& model = "gpt-image-2",
                                                   const std::string& background = "正常",
                                                   const std::string& format = "png") {
    ImageClientSettings s = testing::relay_settings(model);
    s.provider = provider;
    s.api_key = key;
    s.background = background;
    s.output_format = format;
    s.log_callback = log.callback();
    return std::make_unique<MultiProviderImageClient>(s);
  }
  // Looks at the top level of the temporary folder only. The prefix keeps out the reference
  // photos, which references() writes into the same directory.
  std::vector<std::string> upload_folders() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      if (text::starts_with(entry.path().filename().string(), "plrn_upload_")) out.push_back(entry.path().string());
    return out;
  }
  // Reference photos on disk.
  std::vector<fs::path> references(int count) {
    // Numbering starts at 0 on each call, so a later call writes the earlier files again:
    // references(1) followed by references(2) rewrites ref_0.jpg and adds ref_1.jpg. The pictures
    // are 64 pixels wide, the number the width checks look for.
    std::vector<fs::path> out;
    const std::string jpeg = testing::jpeg_of(testing::photo(64, 48));
    for (int i = 0; i < count; ++i) {
      out.push_back(tmp / ("ref_" + std::to_string(i) + ".jpg"));
      testing::write_file(out.back(), jpeg);
    }
    return out;
  }
  // Gemini request formats that record what the entry hands on, in place of
  // the provider's own requests.
  ProviderRequestFormats capture(Seen& seen, std::string result = testing::tiny_png_bytes()) {
    // Holds references to `seen` and to this setup, so the registered formats must be gone before
    // either of them. Tests get that by declaring the FormatsGuard after both.
    auto record = [this, &seen](const std::vector<fs::path>& paths, const std::string& prompt) {
      ++seen.calls;
      seen.paths = paths;
      seen.prompt = prompt;
      // The folder list has to be taken now: the copies are removed with the client, and a look
      // after that would find nothing.
      seen.upload_folders = upload_folders();
      // Widths are appended one by one, so those of the previous call are cleared first. Decoding
      // each file here also shows that it exists and is readable while the request is being made.
      seen.widths.clear();
      for (const auto& path : paths) seen.widths.push_back(testing::load(testing::read_file(path)).width());
    };
    ProviderRequestFormats formats;
    // `result` is captured by value, so the formats keep their reply after capture() has returned.
    formats.gemini = [record, result](MultiProviderImageClient&, const std::vector<fs::path>& paths,
                                      const std::string& prompt) {
      record(paths, prompt);
      return result;
    };
    // A prompt without references has a format of its own. It records an empty path list, so a
    // test can tell a text request from one with pictures.
    formats.gemini_text = [record, result](MultiProviderImageClient&, const std::string& prompt) {
      record({}, prompt);
      return result;
    };
    return formats;
  }
};

// Request formats registered for one test.
class FormatsGuard {
 public:
  // The registration is global, and the destructor clears it and does not put an earlier one back.
  // Two guards therefore must not overlap: the end of the first would depend on order and wipe the
  // formats of the other.
  explicit FormatsGuard(ProviderRequestFormats formats) { set_provider_request_formats(std::move(formats)); }
  ~FormatsGuard() { set_provider_request_formats({}); }
  // A copy would clear the registration at its own end, while the first guard still counted on it.
  FormatsGuard(const FormatsGuard&) = delete;
  FormatsGuard& operator=(const FormatsGuard&) = delete;
};

// An empty `failure` means that the call has to succeed. The route providers send without a user
// key, while the others are stopped before a request leaves.
TEST(GenerationEntry, OnlyTheRouteProvidersGoWithoutAKeyOfTheUsers) {
  EntrySetup t;
  t.use_protocol("openai_image");
  struct Case {
    std::string provider;
    std::string key;
    std::string failure;
  };
  // The last case has a key and still fails: provider names are matched with their case, so
  // "gemini" is not "Gemini".
  const std::vector<Case> cases = {
      {"中转站", "", ""},
      {"OpenAI", "", ""},
      {"Gemini", "", "请先填写 API Key。"},
      {"火山引擎", "", "请先填写 API Key。"},
      {"gemini", "sk-user", "不支持的接口类型：gemini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto client = t.client(c.provider, c.key);
    // The fake is shared by the cases and its count keeps growing, so each case compares with the
    // count just before its own call.
    const std::size_t before = t.fake.post_count();
    const std::exception_ptr failure = failure_of([&] { client->generate_from_text("白色背景上的陶瓷杯"); });
    EXPECT_EQ(failure_text(failure), c.failure);
    // The two route cases raise the count from 0 to 1 and from 1 to 2, and it stays at 2 through
    // the three refusals.
    EXPECT_EQ(t.fake.post_count(), before + (c.failure.empty() ? 1 : 0));
    if (!c.failure.empty()) {
      EXPECT_EQ(client->submission_state(), "not_sent");
    }
  }
}

// Twelve references are more than the relay request carries, so the same list shows the cut to
// nine on the route and no cut for Gemini.
TEST(GenerationEntry, TheRouteTakesNineUploadCopiesAndGeminiAllOfThem) {
  EntrySetup t;
  t.use_protocol("openai_image");
  const std::vector<fs::path> refs = t.references(12);

  auto relay = t.client("中转站", "");
  const std::string bytes = relay->generate_from_images(refs, "白色背景上的陶瓷杯");
  EXPECT_EQ(bytes, testing::tiny_png_bytes());
  const auto sent = t.fake.received(testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(sent.size(), 1u);
  int images = 0;
  // The form also has fields that are not files, and only the file fields are pictures.
  for (const auto& field : sent[0].fields) images += field.is_file() ? 1 : 0;
  EXPECT_EQ(images, 9);
  // The client keeps its copies for later tasks, so they can only be expected to be gone once it
  // is destroyed.
  relay.reset();
  EXPECT_TRUE(t.upload_folders().empty()) << "the copies went with the client";

  Seen seen;
  FormatsGuard formats(t.capture(seen));
  auto gemini = t.client("Gemini", "sk-user");
  gemini->generate_from_images(refs, "白色背景上的陶瓷杯");
  ASSERT_EQ(seen.paths.size(), 12u);
  // Stops the test here unless there is exactly one folder, because the loop below reads element
  // 0.
  ASSERT_EQ(seen.upload_folders.size(), 1u);
  for (std::size_t i = 0; i < seen.paths.size(); ++i) {
    // Each copy lies in a subfolder of the upload folder, hence the two steps up from the file.
    EXPECT_EQ(seen.paths[i].parent_path().parent_path().string(), seen.upload_folders[0]);
    // Copy names count from 1 while the index counts from 0, so the first path must carry the name
    // for number 1. This also fixes that the references keep their order.
    EXPECT_EQ(seen.paths[i].filename(), upload_copy_name(static_cast<int>(i) + 1));
  }
  gemini.reset();
  EXPECT_TRUE(t.upload_folders().empty());
}

// Sends three requests through one client. The first two must carry identical bytes from a single
// copy on disk, and the third must follow the file that was changed in between.
TEST(GenerationEntry, TasksOfOneClientSendOneCopyOfAReferenceUntilItChanges) {
  EntrySetup t;
  t.use_protocol("openai_image");
  const std::vector<fs::path> refs = t.references(1);
  auto client = t.client("中转站", "");
  // Gives the data of the first file field of the numbered edit request. A missing request makes
  // at() throw, and a request without a file gives an empty string, which the check on `first`
  // catches.
  auto sent_image = [&](std::size_t request) {
    const auto sent = t.fake.received(testing::PROVIDER_EDITS_PATH);
    for (const auto& field : sent.at(request).fields)
      if (field.is_file()) return field.data;
    return std::string();
  };
  client->generate_from_images(refs, "第一条提示词");
  client->generate_from_images(refs, "第二条提示词");
  const std::string first = sent_image(0);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(sent_image(1), first);
  {
    // The copy to compare with is made in a separate folder, where it cannot be mistaken for the
    // client's own.
    const testing::TempDir alone;
    EXPECT_EQ(first, testing::read_file(compress_image_to_jpg_under_200k(refs[0], alone.path())))
        << "the bytes of a copy made for one request";
  }
  ASSERT_EQ(t.upload_folders().size(), 1u);
  // Searches the subfolders too, so copies of the same reference made in different subfolders
  // would be counted separately and show up as 2. The size check above makes at(0) valid.
  auto copies_on_disk = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(t.upload_folders().at(0)))
      if (entry.path().filename() == "ref_01_upload.jpg") ++count;
    return count;
  };
  EXPECT_EQ(copies_on_disk(), 1u);

  // The photo replaced between two tasks: the next task sends the new one.
  testing::write_file(refs[0], testing::jpeg_of(testing::photo(96, 64)));
  client->generate_from_images(refs, "第三条提示词");
  EXPECT_NE(sent_image(2), first);
  // The replaced photo is 96 pixels wide and the first was 64, so the width proves which of them
  // the request carried.
  EXPECT_EQ(testing::load(sent_image(2)).width(), 96);
  EXPECT_EQ(copies_on_disk(), 1u) << "the old copy went once no task sent it";
}

// Six references are refused before the request format is called. Five go through as the caller's
// own paths, in the given order and without upload copies.
TEST(GenerationEntry, MidjourneyTakesAtMostFiveOfTheCallersOwnReferences) {
  EntrySetup t;
  Seen seen;
  FormatsGuard formats(t.capture(seen));
  auto client = t.client("Gemini", "sk-user", "midjourney");
  const std::vector<fs::path> six = t.references(6);
  EXPECT_EQ(failure_text(failure_of([&] { client->generate_from_images(six, "p"); })), "Midjourney最多5张参考图。");
  EXPECT_EQ(seen.calls, 0);

  const std::vector<fs::path> five(six.begin(), six.begin() + 5);
  client->generate_from_images(five, "p");
  EXPECT_EQ(seen.paths, five);
  EXPECT_TRUE(seen.upload_folders.empty()) << "no upload copies for Midjourney";
}

// A file that is no picture never reaches a provider, on any route that sends
// references: the task is refused naming it before a request is made.
TEST(GenerationEntry, AReferenceThatIsNoPictureRefusesTheTaskBeforeAnythingIsSent) {
  // Runs each kind of unreadable file through four ways of sending references. The relay shows up
  // in the fake's post count and the Gemini routes in the recorder's calls, so both numbers have
  // to stay unchanged.
  EntrySetup t;
  t.use_protocol("openai_image");
  Seen seen;
  FormatsGuard formats(t.capture(seen));
  struct Route {
    std::string name;
    std::string provider, key, model;
    bool custom_name = false;
  };
  const std::vector<Route> routes = {
      {"relay copies", "中转站", "", "gpt-image-2"},
      {"gemini copies", "Gemini", "sk-user", "gpt-image-2"},
      {"midjourney as they are", "Gemini", "sk-user", "midjourney"},
      {"custom-name workflow", "Gemini", "sk-user", "gpt-image-2", true},
  };
  const fs::path good = t.references(1).at(0);
  for (const Route& route : routes) {
    for (const testing::NotAPicture& bad : testing::not_pictures()) {
      SCOPED_TRACE(route.name + ": " + bad.name);
      const fs::path file = t.tmp / bad.file_name;
      testing::write_file(file, bad.bytes);
      auto client = t.client(route.provider, route.key, route.model);
      client->request_context().custom_name = route.custom_name;
      // On three routes the bad file comes second, behind a readable one, so looking at the first
      // reference alone would not be enough. The custom-name workflow gets the bad file as its
      // single input.
      const std::vector<fs::path> refs = route.custom_name ? std::vector<fs::path>{file} : std::vector{good, file};
      const std::size_t posts = t.fake.post_count();
      const int calls = seen.calls;
      const std::exception_ptr failure = failure_of([&] { client->generate_from_images(refs, "白色背景上的陶瓷杯"); });
      EXPECT_EQ(failure_text(failure), "参考图无法读取为图片：" + bad.file_name);
      EXPECT_EQ(error_code(failure), "E-REF-NOT-IMAGE");
      EXPECT_EQ(t.fake.post_count(), posts);
      EXPECT_EQ(seen.calls, calls);
      EXPECT_EQ(client->submission_state(), "not_sent");
    }
  }
  // The good reference alone still goes, as its copy.
  auto client = t.client("中转站", "");
  client->generate_from_images({good}, "白色背景上的陶瓷杯");
  // The total is 1 for the whole test, which also confirms that none of the refused tasks above
  // posted anything.
  EXPECT_EQ(t.fake.post_count(), 1u);
}

// A picture that decodes but that no upload copy can hold is sent as the
// seller's own file, byte for byte.
TEST(GenerationEntry, APictureThatCannotBeCopiedIsSentUnchanged) {
  // The picture is readable, so the refusal for files that are no pictures does not apply, and the
  // task must go out although its copy fails.
  EntrySetup t;
  t.use_protocol("openai_image");
  const fs::path wide = t.tmp / "wide.png";
  const std::string bytes = testing::picture_too_wide_for_jpeg();
  testing::write_file(wide, bytes);
  auto client = t.client("中转站", "");
  client->generate_from_images({wide}, "白色背景上的陶瓷杯");
  const auto sent = t.fake.received(testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> files;
  for (const auto& field : sent[0].fields)
    if (field.is_file()) files.push_back(field.data);
  // Comparing the whole list checks two things at once: one file was sent, and its bytes are those
  // on disk.
  EXPECT_EQ(files, std::vector<std::string>{bytes});
}

TEST(GenerationEntry, WorkflowTasksGetTheirOwnInputs) {
  // One client is used for all steps. Its request context is changed between the calls, and each
  // call must go by the flags as they stand at that moment.
  EntrySetup t;
  Seen seen;
  FormatsGuard formats(t.capture(seen));
  auto client = t.client("Gemini", "sk-user");
  const std::vector<fs::path> one = t.references(1);

  // Both flags: the custom-name copy only.
  ImageRequestContext& context = client->request_context();
  context.custom_name = true;
  context.print_transfer = true;
  client->generate_from_images(one, "p");
  ASSERT_EQ(seen.paths.size(), 1u);
  EXPECT_EQ(seen.paths[0].filename(), "sku_original.png");
  // A width of 64 shows that the renamed input was a readable picture made from the reference.
  EXPECT_EQ(seen.widths, std::vector<int>{64});

  // Leaves only the print-transfer flag on, which needs two pictures, so the single photo is now
  // refused.
  context.custom_name = false;
  EXPECT_EQ(failure_text(failure_of([&] { client->generate_from_images(one, "p"); })),
            "E-MOCKUP-INPUT：印花套图需要两张图片");
  const std::vector<fs::path> two = t.references(2);
  client->generate_from_images(two, "p");
  ASSERT_EQ(seen.paths.size(), 2u);
  // The two inputs are named by position: the first reference is the base photo and the second the
  // print artwork. Swapping them would exchange their roles.
  EXPECT_EQ(seen.paths[0].filename(), "01_base_photo.png");
  EXPECT_EQ(seen.paths[1].filename(), "02_print_artwork.png");
  // The client is still alive here, so this shows that workflow inputs never went into an upload
  // folder, not that one was cleaned up.
  EXPECT_TRUE(t.upload_folders().empty());
}

TEST(GenerationEntry, TheUploadFolderGoesWhenTheRequestPathFails) {
  EntrySetup t;
  Seen seen;
  ProviderRequestFormats failing;
  // The return type has to be written out: the body only throws, so it would otherwise be deduced
  // as void and not fit a format that returns the picture bytes.
  failing.gemini = [&](MultiProviderImageClient&, const std::vector<fs::path>&, const std::string&) -> std::string {
    seen.upload_folders = t.upload_folders();
    throw Error("上游服务暂时不可用");
  };
  {
    // The block ends the client first and the registration after it. The folder check below needs
    // the client gone, and the next guard needs this one gone.
    FormatsGuard formats(failing);
    auto client = t.client("Gemini", "sk-user");
    const std::exception_ptr failure = failure_of([&] { client->generate_from_images(t.references(2), "p"); });
    EXPECT_EQ(failure_text(failure), "上游服务暂时不可用");
    // Proves that the folder existed when the failure was thrown; without this, finding none
    // afterwards would say nothing about removal.
    EXPECT_EQ(seen.upload_folders.size(), 1u);
  }
  EXPECT_TRUE(t.upload_folders().empty()) << "the copies went with the client";

  // Without references there is no folder at all.
  Seen empty;
  FormatsGuard formats(t.capture(empty));
  auto again = t.client("Gemini", "sk-user");
  // An empty reference list is accepted and still makes one request.
  again->generate_from_images({}, "p");
  EXPECT_EQ(empty.calls, 1);
  EXPECT_TRUE(empty.paths.empty());
  EXPECT_TRUE(empty.upload_folders.empty());
}

TEST(GenerationEntry, ATransparentBackgroundIsAskedForAndMadeReal) {
  EntrySetup t;
  Seen seen;
  // The picture is one even, nearly white colour with no transparency of its own, so any
  // transparency in the result was made after the reply came in.
  const std::string opaque = testing::png_of(testing::solid(32, 32, {250, 250, 250}));
  FormatsGuard formats(t.capture(seen, opaque));

  auto transparent = t.client("Gemini", "sk-user", "gpt-image-2", "透明背景");
  const std::string result = transparent->generate_from_text("白色背景上的陶瓷杯");
  EXPECT_EQ(seen.prompt, transparent_background_prompt("白色背景上的陶瓷杯"));
  EXPECT_TRUE(image_bytes_has_transparency(result));

  // A GIF client is opaque whatever was chosen: no instruction, no keying.
  auto gif = t.client("Gemini", "sk-user", "gpt-image-2.6", "透明背景", "GIF");
  // The reply must come back byte for byte. The prompt checked next is the plain one, although the
  // client was set up with a transparent background.
  EXPECT_EQ(gif->generate_from_text("白色背景上的陶瓷杯"), opaque);
  EXPECT_EQ(seen.prompt, "白色背景上的陶瓷杯");
}

TEST(GenerationEntry, EachCallLeavesATaskHistoryRecord) {
  EntrySetup t;
  t.use_protocol("openai_image");
  auto client = t.client("中转站", "");
  client->generate_from_text("白色背景上的陶瓷杯");
  const std::string id = client->request_context().last_history_id;
  // The id has a fixed length of 32 characters and must be the same one that the log line gives
  // the user.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(testing::has_line(t.log.lines(), "软件任务编号：" + id));
}

// Checks the built-in requests of both providers against the fake, then shows that a registered
// format takes precedence over them.
TEST(GenerationEntry, GeminiAndArkTakeTheirOwnRequestsUnlessAFormatIsRegistered) {
  testing::ProviderRequestSetup t;
  // The built-in requests are used only while nothing is registered, so the table starts from an
  // empty registration.
  set_provider_request_formats({});
  const std::string gemini_model = "gemini-3.1-flash-image";
  const std::string generate_path = testing::gemini_generate_path(gemini_model);
  // Each path gets its own kind of reply, since the three services answer in different shapes. A
  // request to the wrong path would miss its reply.
  t.fake.set_standing(generate_path, testing::gemini_content_reply());
  t.fake.set_standing(testing::GEMINI_INTERACTIONS_PATH, testing::interactions_image_reply());
  t.fake.set_standing(testing::ARK_GENERATIONS_PATH, testing::ark_b64_reply());
  const std::string jpeg = testing::jpeg_of(testing::photo(64, 48));
  const std::vector<fs::path> refs = {t.reference("a.jpg", jpeg), t.reference("b.jpg", jpeg)};

  struct Case {
    std::string name;
    std::string provider;
    std::string model;
    std::string base_path;
    bool with_references;
    std::string posted_path;  // empty: refused before sending
    // Checked for the two paths that can carry references. The prompt-only Ark case leaves it at 0
    // and thereby expects no reference pictures in the request.
    std::size_t references_sent = 0;
  };
  const std::vector<Case> cases = {
      {"Gemini with references", "Gemini", gemini_model, testing::GEMINI_ROOT, true, generate_path, 2},
      {"Gemini from a prompt", "Gemini", gemini_model, testing::GEMINI_ROOT, false, testing::GEMINI_INTERACTIONS_PATH},
      {"Ark with references", "火山引擎", "doubao-seedream-5-0-260128", testing::ARK_GENERATIONS_PATH, true,
       testing::ARK_GENERATIONS_PATH, 2},
      {"Ark from a prompt", "火山引擎", "doubao-seedream-5-0-260128", testing::ARK_GENERATIONS_PATH, false,
       testing::ARK_GENERATIONS_PATH},
      {"Ark text-only model with references", "火山引擎", "doubao-seedream-3-0-t2i-250415",
       testing::ARK_GENERATIONS_PATH, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = t.client(c.provider, "user-key-1", t.fake.url(c.base_path), c.model);
    const std::size_t posts = t.fake.post_count();
    std::string result;
    const std::exception_ptr failure = failure_of([&] {
      result = c.with_references ? client->generate_from_images(refs, "白色背景上的陶瓷杯")
                                 : client->generate_from_text("白色背景上的陶瓷杯");
    });
    if (c.posted_path.empty()) {
      // Only the start of the message is compared; the whole text is printed when it does not
      // match.
      EXPECT_TRUE(text::starts_with(failure_text(failure), "火山引擎模型 doubao-seedream-3-0-t2i-250415 只支持文生图"))
          << failure_text(failure);
      EXPECT_EQ(t.fake.post_count(), posts);
      EXPECT_EQ(client->submission_state(), "not_sent");
      // Nothing was sent in this case, so there is no request to look at below.
      continue;
    }
    EXPECT_EQ(failure_text(failure), "");
    EXPECT_EQ(result, testing::tiny_png_bytes());
    ASSERT_EQ(t.fake.post_count(), posts + 1);
    ASSERT_EQ(t.fake.post_count(c.posted_path), t.fake.received(c.posted_path).size());
    // Two Ark cases post to the same path, so the last request received is the one that belongs to
    // this case. The post count just checked ensures that there is one.
    const testing::ProviderRequest sent = t.fake.received(c.posted_path).back();
    if (c.posted_path == generate_path) {
      // The helper returns a list of what is wrong with the request, so an empty list is the pass
      // and a failure prints the faults themselves.
      EXPECT_EQ(testing::gemini_generate_content_faults(sent, "user-key-1"), std::vector<std::string>{});
      EXPECT_EQ(testing::gemini_inline_images(sent).size(), c.references_sent);
    } else if (c.posted_path == testing::GEMINI_INTERACTIONS_PATH) {
      EXPECT_EQ(testing::gemini_interactions_faults(sent, "user-key-1"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(testing::ark_generation_faults(sent, "user-key-1"), std::vector<std::string>{});
      EXPECT_EQ(testing::ark_reference_images(sent).size(), c.references_sent);
    }
  }

  // A registered format still stands in for the built-in request.
  ProviderRequestFormats formats;
  // Only the text format is registered, which is the one a call without references uses.
  formats.gemini_text = [](MultiProviderImageClient&, const std::string&) { return std::string("registered"); };
  set_provider_request_formats(formats);
  auto client = t.client("Gemini", "user-key-1", t.fake.url(testing::GEMINI_ROOT), gemini_model);
  const std::size_t posts = t.fake.post_count();
  const std::string result = client->generate_from_text("p");
  set_provider_request_formats({});
  EXPECT_EQ(result, "registered");
  // An unchanged count shows that the registered format replaced the built-in request and did not
  // run in addition to it.
  EXPECT_EQ(t.fake.post_count(), posts);
}

}  // namespace
}  // namespace kestrune
