// The centre phrase asked of a title vision model on a loopback chat fake,
// and the keyword records of the file name.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "fakes/chat_completions_fake.h"
#include "generation/image_client_test_support.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"
#include "tools/runner/runner_phrase.h"

namespace kestrune::tools::table_runner {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::ChatCompletionsFake;
using kestrune::testing::ProviderReply;

// Every test starts with one openai model that points at the loopback fake, a key for that kind
// and a small PNG print. The members are built before the constructor body runs, so the guard in
// service already exists when keys() first replaces the built-in values.
class RunnerPhrase : public ::testing::Test {
 protected:
  RunnerPhrase() {
    print = program.path() / "印花.png";
    testing::write_file(print, testing::png_of(testing::photo(200, 150)));
    use_models(ojson::array({{{"name", "标题模型"}, {"provider", "openai"}, {"model", "vision-1"},
                              {"base_url", chat.chat_url()}}}));
    keys("sk-title", "");
    options.program_dir = program.path();
    // The wait is recorded instead of slept, so a test can check its length without spending it.
    options.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
  // Writes the complete file on each call, so a test that calls it again replaces the model set up
  // by the constructor.
  void use_models(const ojson& models) {
    testing::write_file(program.path() / "title_models.json", ojson{{"version", 9}, {"models", models}}.dump());
  }
  // Copies the values now in force and changes just the two title keys, so everything else in the
  // record stays as it was.
  void keys(const std::string& openai, const std::string& volcengine) {
    BuiltinServiceValues v = *builtin_service();
    v.title_openai_api_key = openai;
    v.title_volcengine_api_key = volcengine;
    replace_builtin_service(std::move(v));
  }
  // Turns the outcome of a call into text that can be compared. Error is tried first so that its
  // own message() is returned, and what() serves for other standard exceptions. The fixed text at
  // the end makes a call that wrongly succeeds fail the comparison readably.
  std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const Error& e) {
      return e.message();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }

  testing::PrivateUserFolders folders;
  testing::ActiveRouteGuard service;  // puts the built-in values back
  testing::TempDir program;
  ChatCompletionsFake chat;
  fs::path print;
  PhraseRequestOptions options;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(RunnerPhrase, AnswersOfEveryShapeGiveTheRecord) {
  const ojson spec{{"text", "  Happy   Fall Y'all "}, {"style", "rustic"}, {"color", "#B75A20"}};
  // The same JSON arrives bare, fenced in two ways, and as content parts with a Chinese lead-in
  // before it. The expected record is one and the same, so the shape of the answer must leave no
  // trace in it.
  const std::vector<ProviderReply> replies = {
      ChatCompletionsFake::reply(spec.dump()), ChatCompletionsFake::fenced(spec),
      ChatCompletionsFake::fenced(spec, true), ChatCompletionsFake::parts({"好的：", spec.dump()})};
  for (const ProviderReply& reply : replies) {
    chat.script({reply});
    const ojson record = auto_runner_phrase(print, options);
    // The runs of blanks in the text are collapsed, and three words split two and one. Comparing
    // the dumped strings also tells an integer 0 from 0.0 in rotation, which comparing JSON values
    // would not.
    EXPECT_EQ(record.dump(), ojson({{"text", "Happy Fall Y'all"}, {"line1", "Happy Fall"}, {"line2", "Y'all"},
                                    {"layout", "two_line"}, {"style", "rustic"}, {"color", "#B75A20"},
                                    {"rotation", 0}})
                                 .dump());
  }
  // The request as sent.
  const ojson body = chat.bodies().back();
  EXPECT_EQ(body["model"], "vision-1");
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["response_format"], ojson({{"type", "json_object"}}));
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], RUNNER_PHRASE_INSTRUCTION);
  EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["detail"], "high");
  // The print is a PNG on disk, yet the data URL announces JPEG.
  EXPECT_TRUE(body["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().starts_with(
      "data:image/jpeg;base64,"));
  // value_or turns a missing header into a failed comparison instead of a read of an empty
  // optional.
  EXPECT_EQ(chat.requests().back().header("authorization").value_or(""), "Bearer sk-title");

  // The number of words picks the layout: one gives single_line, two give diagonal_pair with the
  // whole phrase in line1, and more give two_line with the larger part first. Seven words are cut
  // to five and then split three and two. A missing style becomes auto, while unknown values such
  // as gothic and red pass through unchanged.
  struct Case {
    ojson spec;
    const char* text;
    const char* layout;
    const char* line1;
    const char* line2;
    ojson style, color;
  } cases[] = {
      {{{"text", "one two three four five six seven"}}, "one two three four five", "two_line", "one two three",
       "four five", "auto", ""},
      {{{"text", "Joy"}, {"style", "gothic"}, {"color", "red"}}, "Joy", "single_line", "Joy", "", "gothic", "red"},
      {{{"text", "Merry Christmas"}}, "Merry Christmas", "diagonal_pair", "Merry Christmas", "", "auto", ""},
      {{{"text", "a b c d e Café"}}, "a b c d e", "two_line", "a b c", "d e", "auto", ""},
  };
  for (const Case& c : cases) {
    chat.script({ChatCompletionsFake::reply(c.spec.dump())});
    const ojson record = auto_runner_phrase(print, options);
    EXPECT_EQ(record["text"], c.text);
    EXPECT_EQ(record["layout"], c.layout);
    EXPECT_EQ(record["line1"], c.line1);
    EXPECT_EQ(record["line2"], c.line2);
    EXPECT_EQ(record["style"], c.style);
    EXPECT_EQ(record["color"], c.color);
  }
}

TEST_F(RunnerPhrase, FailuresAreSentencesAndBusyStatusesPauseOnce) {
  // Both words hold an accented letter, so nothing usable is left although the HTTP request itself
  // succeeded.
  chat.script({ChatCompletionsFake::reply(ojson{{"text", "Café Noël"}}.dump())});
  EXPECT_EQ(failure([&] { auto_runner_phrase(print, options); }), "模型没有返回可用的英文短语");

  // Counted after the first request, so the sum below covers the 401 and the 503 alone.
  const std::size_t before = chat.request_count();
  chat.script({ChatCompletionsFake::unauthorized()});
  EXPECT_EQ(failure([&] { auto_runner_phrase(print, options); }), "自动文字接口错误 HTTP 401");
  EXPECT_TRUE(pauses.empty());
  chat.script({ChatCompletionsFake::error(503, "busy")});
  EXPECT_EQ(failure([&] { auto_runner_phrase(print, options); }), "自动文字接口错误 HTTP 503");
  // The pause belongs to the 503, since the list was still empty after the 401. The error is
  // raised all the same, without another request.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
  EXPECT_EQ(chat.request_count(), before + 2);  // one request each, never a second

  // Only the volcengine key: its first record, though an openai one comes first;
  // a record without a provider counts as openai.
  keys("", "sk-volc");
  // Both records lead to the same fake, so the model name in the body is what shows which one was
  // chosen.
  use_models(ojson::array({{{"name", "甲"}, {"model", "a"}, {"base_url", chat.chat_url()}},
                           {{"name", "乙"}, {"provider", "volcengine"}, {"model", "b"}, {"base_url", chat.chat_url()}}}));
  chat.script({ChatCompletionsFake::reply(ojson{{"text", "Hello"}}.dump())});
  auto_runner_phrase(print, options);
  EXPECT_EQ(chat.bodies().back()["model"], "b");
  EXPECT_EQ(chat.requests().back().header("authorization").value_or(""), "Bearer sk-volc");

  // No key at all: nothing is read or sent.
  keys("", "");
  const std::size_t sent = chat.request_count();
  // The picture does not exist, yet the message is about the missing model: the choice of a model
  // comes before the file is opened.
  EXPECT_EQ(failure([&] { auto_runner_phrase(program.path() / "不存在.png", options); }),
            "没有可用的标题视觉模型，无法自动生成文字");
  // A key over plain http to a host that is not loopback is refused unsent.
  keys("sk-title", "");
  use_models(ojson::array({{{"name", "丙"}, {"provider", "openai"}, {"model", "c"},
                            {"base_url", "http://titles.example.test/v1/chat/completions"}}}));
  // Only that it throws is checked here, not the wording.
  EXPECT_NE(failure([&] { auto_runner_phrase(print, options); }), "(no failure)");
  EXPECT_EQ(chat.request_count(), sent);
}

TEST(RunnerFallbackPhrase, KeywordsOfTheFileStem) {
  // The keyword may sit inside a longer word, as fall does in waterfall, and capitals do not
  // matter. With two keywords their order in the name does not decide: christmas stands first in
  // the third path, yet Halloween wins. A name without a keyword gets the welcome phrase.
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"/x/Halloween_Pumpkin.png", "Happy Halloween"}, {"/x/waterfall_print.jpg", "Happy Fall Y'all"},
      {"/x/christmas_halloween.png", "Happy Halloween"}, {"/x/小兔印花.png", "Happy Easter"},
      {"/x/XMAS-tree.PNG", "Merry Christmas"},           {"/x/flowers.png", "Welcome Home"},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_runner_phrase(c.path)["text"], c.text) << c.path;
  ojson autumn = fallback_runner_phrase("/x/秋季.png");
  // line1 is in capitals though text is not, so splitting text would not give this record.
  EXPECT_EQ(autumn.dump(), ojson({{"text", "Happy Fall Y'all"}, {"line1", "HAPPY FALL"}, {"line2", "Y'all"},
                                  {"layout", "two_line"}, {"style", "rustic"}, {"color", "#B75A20"}, {"rotation", -3}})
                               .dump());
  // The caller may change the record it got, and the next call must still return the original
  // wording.
  autumn["text"] = "changed";
  EXPECT_EQ(fallback_runner_phrase("/x/秋季.png")["text"], "Happy Fall Y'all");
  EXPECT_EQ(fallback_runner_phrase("/x/flowers.png")["color"], "");
}

}  // namespace
}  // namespace kestrune::tools::table_runner
