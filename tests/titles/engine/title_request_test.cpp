/*
 * Checks how a title is asked of a chat-completions model and how the reply becomes title fields.
 * The plain tests call the prompt, endpoint and clean-up functions directly. The fixture tests
 * send a photo through analyze_title to a local fake provider, then compare three traces: the
 * request the fake captured, the result or exception, and the photo's row in the task history.
 * run() turns each call into an Outcome, so a failure can be looked at after the catch block has
 * ended. Replies are set on the fake before the call that uses them, and request counts are taken
 * before and after, because one fake serves the whole test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base64_decode.h"
#include "core/error.h"
#include "core/failure_is.h"
#include "core/text.h"
#include "fakes/chat_completions_fake.h"
#include "images/image_fixtures.h"
#include "net/errors.h"
#include "net/session.h"
#include "records/generation_outcome.h"
#include "records/task_history.h"
#include "support/test_support.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {
namespace {

using testing::ChatCompletionsFake;
using testing::EnvGuard;
using testing::ProviderReply;
using testing::TempDir;

// The two keys differ, so the Authorization header shows which one was picked and a search of
// failure texts can find either.
const std::string OPENAI_KEY = "sk-title-openai-0123456789";
const std::string VOLC_KEY = "ark-title-volc-9876543210";
// Looked up by the exact provider spelling: "volcengine" finds its key, while "Volcengine" finds
// none and the request is refused.
const std::map<std::string, std::string> REQUEST_KEYS = {{"openai", OPENAI_KEY}, {"volcengine", VOLC_KEY}};

// On success `result` is filled and `failure` is null; on failure `result` stays a null JSON value
// and the other three members describe the exception.
struct Outcome {
  ojson result;
  std::string error;       // the failure's text, empty on success
  std::string error_code;  // its error code
  // Keeps the exception object itself, so that failure_is can test its type and
  // friendly_title_error can word it outside the catch block.
  std::exception_ptr failure;
};

class TitleRequestTest : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the environment guard and the fake.
  TempDir home;
  EnvGuard env;
  ChatCompletionsFake fake;
  fs::path photo;

  void SetUp() override {
    env.set("APPDATA", home.path().string());
    env.set("LOCALAPPDATA", home.path().string());
    env.set("HOME", home.path().string());
    // Starts the thread with an empty current record, the value HistoryRecordsTheStages expects to
    // find again after a run.
    task_history::restore_current("");
    // A Chinese name with a blank in it: the prompt, the history's file_name and the name the fake
    // reads back must all carry it unchanged.
    photo = home.path() / "杯子 1.jpg";
    testing::write_file(photo, testing::jpeg_of(testing::photo(900, 600)));
  }

  // The fake's origin followed by `path`.
  std::string base(const std::string& path = "/v1") const {
    // Cuts by length, so chat_url() must end in exactly CHAT_COMPLETIONS_PATH. With the default
    // argument the result ends in /v1, to which the endpoint code adds the rest.
    const std::string chat = fake.chat_url();
    return chat.substr(0, chat.size() - std::string(testing::CHAT_COMPLETIONS_PATH).size()) + path;
  }

  // The default name belongs to the gpt-5 family, whose request body has no temperature; a test
  // that wants one must pass another name.
  ojson model(const std::string& provider = "openai", const std::string& name = "gpt-5.6-sol") const {
    return ojson{{"name", "模型"}, {"provider", provider}, {"model", name}, {"base_url", base()}};
  }

  // Lets no std::exception escape, so a table loop can go on after a failing case. An empty
  // `image` stands for the fixture's photo, and `timeout` is in seconds.
  Outcome run(const ojson& config, const std::string& platform = "亚马逊", double timeout = 150,
              const fs::path& image = {}) {
    Outcome out;
    try {
      // The first empty string is the instruction and the second the product name, which is why
      // the body test expects title_prompt(photo, "亚马逊", "", "English", "").
      out.result = analyze_title(image.empty() ? photo : image, platform, "", "English", "", config, REQUEST_KEYS, timeout);
    } catch (const std::exception& e) {
      // Has to be taken inside the handler: std::current_exception() returns null once the
      // exception is no longer being handled.
      out.failure = std::current_exception();
      out.error = e.what();
      out.error_code = error_code(out.failure);
    }
    return out;
  }

  // The task-history record of the photo named `file_name` (the last one).
  ojson record_of(const std::string& file_name) {
    auto db = task_history::db();
    // The file name sits inside the JSON payload, so the rows are parsed and compared here. A
    // later match replaces an earlier one, and null comes back when nothing matches.
    auto select = db->prepare("SELECT payload FROM tasks");
    ojson found;
    while (select.step()) {
      ojson payload = ojson::parse(select.text(0));
      if (payload.value("file_name", "") == file_name) found = payload;
    }
    return found;
  }
};

// Pins the prompt text to the letter, since the request test compares what was sent with
// title_prompt() itself and would not notice a changed wording.
TEST(TitlePrompt, ClausesAndRules) {
  // The path is reduced to its last part, "狼 2.PNG", and the instruction loses the blanks and
  // newline around it.
  const std::string amazon = title_prompt("/photos/狼 2.PNG", "亚马逊", "  写个好标题 \n", "English", "");
  EXPECT_EQ(amazon,
            "写个好标题\n\n文件名：狼 2.PNG\n平台：亚马逊\n"
            "只返回JSON对象：{\"title\":\"不超过45字符\",\"highlights\":\"不超过125字符\",\"search_terms\":\"不超过250字节的小写英文"
            "无标点\",\"risk\":\"侵权风险说明\"}。侵权风险说明必须使用中文并以“风险等级：低/中/高”之一开头。标题、亮点和Search "
            "Terms使用English，字符限制必须严格遵守。");
  // An instruction of blanks falls back to DEFAULT_INSTRUCTION. The trimmed product name adds its
  // own clause between the instruction and the file name.
  const std::string temu = title_prompt("a.jpg", "TEMU", " \t", "Deutsch", "  陶瓷杯 ");
  EXPECT_EQ(temu, std::string(DEFAULT_INSTRUCTION) +
                      "\n用户已明确填写产品名称：陶瓷杯。标题必须按该产品名称和产品类别撰写；图片分析用于补充图案、颜色、外观和用途，"
                      "不得把产品识别成其他类别。\n\n文件名：a.jpg\n平台：TEMU\n只返回JSON对象：{\"title\":\"适合TEMU的Deutsch商品标题\","
                      "\"risk\":\"中文侵权风险说明\"}。risk必须使用中文并以“风险等级：低/中/高”之一开头；标题使用Deutsch；不要包含品牌"
                      "或无法确认的信息。");
  // Any platform but Amazon takes the TEMU clause; the platform line repeats it unchanged.
  const std::string other = title_prompt("a.jpg", "Shein ", "x", "中文", " \u3000");
  EXPECT_TRUE(text::contains(other, "\n平台：Shein \n只返回JSON对象：{\"title\":\"适合TEMU的中文商品标题\""));
  // The product name here is a blank and an ideographic space; trimming leaves nothing, so the
  // product clause is left out.
  EXPECT_FALSE(text::contains(other, "用户已明确填写产品名称"));
}

// Outer blanks and trailing slashes go first, then the ending decides. A full path stays, a last
// segment of exactly /v1 gets /chat/completions, and anything else gets /v1/chat/completions. So
// /api/v3 becomes /api/v3/v1/chat/completions, and /v1beta does not count as /v1.
TEST(TitleEndpoint, NormalisesTheBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
      {" https://api.example.com/v1/chat/completions/ ", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/chat/completions//", "https://api.example.com/v1/chat/completions"},
      {"https://ark.example.com/api/v3", "https://ark.example.com/api/v3/v1/chat/completions"},
      {"https://api.example.com/v1beta", "https://api.example.com/v1beta/v1/chat/completions"},
      {"", "/v1/chat/completions"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(title_endpoint(input), expected) << input;
}

TEST(TitleCleanUp, AmazonLimitsAndTemuAsSent) {
  // Longer than Amazon's 45 characters, so its survival under TEMU shows that no cut is made
  // there.
  const std::string sixty(60, 'a');
  struct Case {
    std::string name, platform;
    ojson reply;
    ojson expected;  // members checked; null: the call fails with the empty-title text
  };
  // The Amazon cut counts characters and does not trim afterwards: 44 b's and " cdef" make 49, and
  // the first 45 are the b's plus the blank. Search terms are put in lower case, other characters
  // become breaks and runs of breaks become one blank, so "Wolf's Art, Wall-Decor! café 狼" ends as
  // "wolf s art wall decor caf".
  const std::vector<Case> cases = {
      {"blanks collapsed, risk added", "TEMU", ojson{{"title", " \n Cute\t\u3000 Mug \n"}},
       ojson{{"title", "Cute Mug"}, {"risk", ""}}},
      {"TEMU keeps length and extras", "TEMU", ojson{{"title", sixty}, {"risk", "风险等级：低"}, {"note", 3}},
       ojson{{"title", sixty}, {"note", 3}}},
      {"Amazon cuts title and fills the rest", "亚马逊", ojson{{"title", std::string(44, 'b') + " cdef"}},
       ojson{{"title", std::string(44, 'b') + " "}, {"highlights", ""}, {"search_terms", ""}, {"risk", ""}}},
      {"Amazon search terms filtered", "亚马逊",
       ojson{{"title", "T"}, {"search_terms", "Wolf's Art, Wall-Decor! café 狼"}, {"highlights", std::string(130, 'h')}},
       ojson{{"search_terms", "wolf s art wall decor caf"}, {"highlights", std::string(125, 'h')}}},
      {"Amazon search terms within 250 bytes", "亚马逊", ojson{{"title", "T"}, {"search_terms", std::string(300, 'x')}},
       ojson{{"search_terms", std::string(250, 'x')}}},
      {"Chinese search terms vanish", "亚马逊", ojson{{"title", "T"}, {"search_terms", "狼 海报"}},
       ojson{{"search_terms", ""}}},
      {"numbers as text", "TEMU", ojson{{"title", 2024}, {"risk", nullptr}}, ojson{{"title", "2024"}, {"risk", ""}}},
      {"blank title", "TEMU", ojson{{"title", " \n "}}, ojson()},
      {"null title", "亚马逊", ojson{{"title", nullptr}, {"risk", "低"}}, ojson()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.is_null()) {
      try {
        clean_title_result(c.reply, c.platform);
        // Reached only when the call did not throw. ADD_FAILURE marks the test failed but lets the
        // remaining cases run.
        ADD_FAILURE() << "no failure";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "模型返回的标题为空。");
      }
      continue;
    }
    const ojson cleaned = clean_title_result(c.reply, c.platform);
    // Compares just the members the case lists; the search-terms cases, for instance, say nothing
    // about the title.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(cleaned[key], value) << key;
  }
}

TEST_F(TitleRequestTest, BodyPerProviderAndModel) {
  // `members` lists the body's top-level names in the order they must appear, and `key` is the
  // bearer token expected with them.
  struct Case {
    std::string name;
    ojson config;
    std::vector<std::string> members;
    std::string key;
  };
  // Two configurations with a member missing: without "model" the body still carries it as null,
  // and without "provider" the request is treated as an openai one.
  ojson no_model = model();
  no_model.erase("model");
  ojson no_provider = model();
  no_provider.erase("provider");
  // Names starting with gpt-5 or gpt-6 go without a temperature. The match heeds case, so "GPT-5o"
  // counts as another model and keeps it, as does a missing name.
  const std::vector<Case> cases = {
      {"gpt-5 family: no temperature", model("openai", "gpt-5.6-sol"), {"model", "messages", "response_format"},
       OPENAI_KEY},
      {"gpt-6 family: no temperature", model("openai", "gpt-6.1-sol"), {"model", "messages", "response_format"},
       OPENAI_KEY},
      {"capitals are another model", model("openai", "GPT-5o"),
       {"model", "messages", "temperature", "response_format"}, OPENAI_KEY},
      {"no model: null, with temperature", no_model, {"model", "messages", "temperature", "response_format"},
       OPENAI_KEY},
      {"no provider: the openai key", no_provider, {"model", "messages", "response_format"}, OPENAI_KEY},
      {"volcengine: its key and thinking off", model("volcengine", "doubao-seed-vision"),
       {"model", "messages", "temperature", "response_format", "thinking"}, VOLC_KEY},
  };
  fake.set_standing(ChatCompletionsFake::title("Ceramic Mug", "风险等级：低"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its requests across the cases, so each case checks for one more than before.
    const std::size_t before = fake.request_count();
    const Outcome out = run(c.config);
    ASSERT_EQ(out.error, "");
    // Must hold before requests().back() is read; otherwise the checks below would look at an
    // earlier case's request.
    ASSERT_EQ(fake.request_count(), before + 1);
    const testing::ProviderRequest request = fake.requests().back();
    EXPECT_EQ(request.path, testing::CHAT_COMPLETIONS_PATH);
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer " + c.key);
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
    const ojson body = request.json();
    // ojson keeps its members in the order they were written, so comparing vectors checks the
    // order as well as the presence.
    std::vector<std::string> members;
    for (const auto& [key, value] : body.items()) members.push_back(key);
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(body["model"], c.config.contains("model") ? c.config["model"] : ojson());
    if (body.contains("temperature")) {
      EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
    }
    EXPECT_EQ(body["response_format"], (ojson{{"type", "json_object"}}));
    if (body.contains("thinking")) {
      EXPECT_EQ(body["thinking"], (ojson{{"type", "disabled"}}));
    }

    // The ASSERTs on sizes guard the indexing below: one user message with two parts, the text
    // first and the photo second.
    ASSERT_EQ(body["messages"].size(), 1u);
    const ojson& message = body["messages"][0];
    EXPECT_EQ(message["role"], "user");
    ASSERT_EQ(message["content"].size(), 2u);
    EXPECT_EQ(message["content"][0]["type"], "text");
    EXPECT_EQ(message["content"][0]["text"], title_prompt(photo, "亚马逊", "", "English", ""));
    EXPECT_EQ(message["content"][1]["type"], "image_url");
    EXPECT_EQ(message["content"][1]["image_url"]["detail"], "high");
    // The photo travels inside the body as a data URL, so nothing has to be uploaded or fetched
    // separately.
    const std::string url = message["content"][1]["image_url"]["url"].get<std::string>();
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(text::starts_with(url, prefix));
    const auto jpeg = base64_decode(url.substr(prefix.size()));
    ASSERT_TRUE(jpeg.has_value());
    // The decoded bytes are compared with a fresh compress_image_for_model() of the same photo,
    // not with the file, since the compressed form is what must be sent. This needs the
    // compression to give the same bytes each time.
    EXPECT_EQ(*jpeg, compress_image_for_model(photo).first);
    // The name can be recovered from the request alone, which tests that choose a reply by photo
    // depend on.
    EXPECT_EQ(ChatCompletionsFake::photo_name(request), "杯子 1.jpg");
  }
}

// Sends real requests for several spellings of the base URL, where TitleEndpoint only compares
// strings.
TEST_F(TitleRequestTest, EndpointsReachTheFake) {
  fake.set_standing(ChatCompletionsFake::title("Mug", "低"));
  for (const std::string path : {"", "/", "/v1", "/v1/", "/v1/chat/completions/"}) {
    SCOPED_TRACE(path);
    ojson config = model();
    // The blanks around the address have to be trimmed before the request, or the URL would not
    // parse.
    config["base_url"] = "  " + base(path) + " ";
    const std::size_t before = fake.request_count();
    EXPECT_EQ(run(config).error, "");
    ASSERT_EQ(fake.request_count(), before + 1);
    EXPECT_EQ(fake.requests().back().path, testing::CHAT_COMPLETIONS_PATH);
  }
}

// Each reply either yields the cleaned title or fails with a known text. A case with neither
// `title` nor `error` expects an InvalidJsonReply, recognised by its type.
TEST_F(TitleRequestTest, ReplyShapes) {
  struct Case {
    std::string name;
    ProviderReply reply;
    std::string title;  // on success
    std::string error;  // the start of the failure's text
  };
  const ojson mug{{"title", "  Blue \n Mug "}, {"risk", "风险等级：低"}};
  // Fences, chatter around them and content split into parts are all accepted. Status 399 is still
  // read as an answer while 400 is an error, so the border lies at 400. Unusable shapes have their
  // own texts: no choices, null content, JSON that is no object, and a blank title.
  const std::vector<Case> cases = {
      {"plain JSON", ChatCompletionsFake::title(" Blue  Mug ", "风险等级：低"), "Blue Mug", ""},
      {"fenced", ChatCompletionsFake::fenced(mug), "Blue Mug", ""},
      {"fenced with chatter", ChatCompletionsFake::fenced(mug, true), "Blue Mug", ""},
      {"list content", ChatCompletionsFake::parts({"{\"title\": \"Blue Mug\",", "\"risk\": \"低\"}"}), "Blue Mug", ""},
      {"status 399 is read", ProviderReply::json(ojson::parse(ChatCompletionsFake::title("Mug", "低").body), 399), "Mug",
       ""},
      {"choices empty", ChatCompletionsFake::empty_choices(), "", "接口未返回标题内容：{"},
      {"no choices", ChatCompletionsFake::no_choices(), "", "接口未返回标题内容：{"},
      {"null content", ChatCompletionsFake::null_content(), "", "模型没有返回可识别的 JSON 标题结果。"},
      {"not an object", ChatCompletionsFake::reply("[\"Mug\"]"), "", "模型返回格式不正确。"},
      {"blank title", ChatCompletionsFake::title(" ", "低"), "", "模型返回的标题为空。"},
      {"200 that is not JSON", ChatCompletionsFake::not_json(), "", ""},
      {"HTML page", ChatCompletionsFake::html_ok(), "", ""},
      {"400", ChatCompletionsFake::error(400, "bad image"), "", "接口错误 HTTP 400：{\"error\":{\"message\":\"bad image\""},
      {"429", ChatCompletionsFake::error(429, "rate limited", "rate_limit"), "", "接口错误 HTTP 429："},
      {"500", ChatCompletionsFake::error(500, "upstream failed"), "", "接口错误 HTTP 500："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts one reply for the request that run() makes next.
    fake.script({c.reply});
    const Outcome out = run(model(), "TEMU");
    if (!c.title.empty()) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.result.value("title", ""), c.title);
      continue;
    }
    ASSERT_NE(out.error, "");
    if (c.error.empty()) {
      EXPECT_TRUE(failure_is<net::InvalidJsonReply>(out.failure)) << out.error;
    } else {
      EXPECT_TRUE(text::starts_with(out.error, c.error)) << out.error;
    }
  }
  // The error code is built from the status, so 429 gives HTTP-429 whatever the provider wrote.
  fake.script({ChatCompletionsFake::error(429, "slow down")});
  EXPECT_EQ(run(model()).error_code, "HTTP-429");
}

TEST_F(TitleRequestTest, KeysNeverLeakAndGoOnlyWhereAllowed) {
  // A provider that echoes the key: the failure, its record and the reason shown carry "***".
  fake.script({ChatCompletionsFake::unauthorized("Incorrect API key provided: " + OPENAI_KEY)});
  const Outcome echoed = run(model());
  EXPECT_TRUE(text::contains(echoed.error, "***")) << echoed.error;
  EXPECT_FALSE(text::contains(echoed.error, OPENAI_KEY));
  // The whole record is dumped to text, so the search covers its every member and not just the
  // error.
  EXPECT_FALSE(text::contains(record_of("杯子 1.jpg").dump(), OPENAI_KEY));
  EXPECT_FALSE(text::contains(friendly_title_error(echoed.failure), OPENAI_KEY));

  // A key the provider echoes inside a reply without choices.
  fake.script({ProviderReply::json(ojson{{"error", "bad key " + VOLC_KEY}})});
  // The failure text quotes the provider's reply, so the key has to be masked on this path too,
  // although the status was 200.
  const Outcome shape = run(model("volcengine", "doubao"));
  EXPECT_TRUE(text::starts_with(shape.error, "接口未返回标题内容：")) << shape.error;
  EXPECT_FALSE(text::contains(shape.error, VOLC_KEY));

  // Refused before anything leaves: plain http off loopback, and no key at all.
  const std::size_t before = fake.request_count();
  const std::string port = std::to_string(fake.provider().port());
  struct Refusal {
    std::string name;
    ojson config;
    std::string error;
  };
  ojson mapped = model();
  // The IPv4 loopback address in its IPv6 form. The rule goes by exact loopback names, so it is
  // refused even though the port is the fake's.
  mapped["base_url"] = "http://[::ffff:127.0.0.1]:" + port + "/v1";
  ojson remote = model();
  remote["base_url"] = "http://api.example.com/v1";
  // The last case uses the fake's allowed address, so its failure can come only from the key
  // lookup.
  const std::vector<Refusal> refusals = {
      {"v4-mapped address is no exact loopback", mapped, "已拒绝发送请求：密钥只能通过 HTTPS 发送"},
      {"plain http to a remote host", remote, "已拒绝发送请求：密钥只能通过 HTTPS 发送"},
      {"provider spelled otherwise has no key", model("Volcengine", "doubao"), "当前标题模型没有可用的内置 API Key。"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const Outcome out = run(r.config);
    EXPECT_TRUE(text::starts_with(out.error, r.error)) << out.error;
    const ojson record = record_of("杯子 1.jpg");
    // A refused call still leaves a record, which stays at the stage before sending.
    EXPECT_EQ(record["submission"], "准备请求");
    EXPECT_EQ(record["generation"], "未完成");
  }
  // One more refused run, placed before the count below so that it is covered as well.
  EXPECT_EQ(run(mapped).error_code, std::string(net::CREDENTIAL_REFUSED_CODE));
  EXPECT_EQ(fake.request_count(), before) << "nothing was sent";

  // http to exact loopback names is allowed.
  fake.set_standing(ChatCompletionsFake::title("Mug", "低"));
  ojson localhost = model();
  localhost["base_url"] = "http://localhost:" + port + "/v1";
  EXPECT_EQ(run(localhost).error, "");
}

// A request that got lost may still have reached the provider, so a second attempt could be
// charged twice; one attempt is the rule.
TEST_F(TitleRequestTest, TransportFailuresAreNotRetried) {
  struct Case {
    std::string name;
    ProviderReply reply;
  };
  // Three ways to lose an answer after connecting: the body stops midway, the first byte comes
  // after 4 seconds, or the connection is reset.
  const std::vector<Case> cases = {
      {"stall inside the body", ChatCompletionsFake::stall_inside_body(ChatCompletionsFake::title("Mug", "低"))},
      {"slow first byte", ChatCompletionsFake::slow(ChatCompletionsFake::title("Mug", "低"), std::chrono::seconds(4))},
      {"reset after accepting", ChatCompletionsFake::reset_after_accepting()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script({c.reply});
    const std::size_t before = fake.request_count();
    const auto started = std::chrono::steady_clock::now();
    // The 1 sets the read limit to one second in place of the usual 150.
    const Outcome out = run(model(), "亚马逊", 1);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(failure_is<net::RequestException>(out.failure)) << out.error;
    EXPECT_EQ(friendly_title_error(out.failure), "接口连接失败");
    // Three seconds lies above the 1 second limit and below the fake's 4 second delay, so waiting
    // for the slow reply would fail here.
    EXPECT_LT(took, std::chrono::seconds(3)) << "the shortened read limit ends the wait";
    EXPECT_EQ(fake.request_count(), before + 1) << "one attempt";
    const ojson record = record_of("杯子 1.jpg");
    // The request left but no answer came, so the record says the outcome is unconfirmed and not
    // that nothing was sent.
    EXPECT_EQ(record["submission"], "发送中、结果待确认");
    EXPECT_EQ(record["generation"], "未完成");
  }
}

// Follows the record through three endings: answered, answered with an error status, and failed
// before sending.
TEST_F(TitleRequestTest, HistoryRecordsTheStages) {
  fake.set_standing(ChatCompletionsFake::title("Mug", "风险等级：低"));
  ASSERT_EQ(run(model()).error, "");
  ojson record = record_of("杯子 1.jpg");
  EXPECT_EQ(record["entry"], "写标题");
  EXPECT_EQ(record["model"], "gpt-5.6-sol");
  EXPECT_EQ(record["level"], "其他");
  EXPECT_EQ(record["submission"], "已收到响应");
  EXPECT_EQ(record["generation"], "完成");
  EXPECT_EQ(record["download"], "不适用");
  EXPECT_EQ(record["error_code"], "");
  EXPECT_EQ(task_history::current(), "") << "the thread's record is put back";

  // The scripted reply is used ahead of the standing one set at the top of the test.
  fake.script({ChatCompletionsFake::error(500, "boom")});
  EXPECT_NE(run(model()).error, "");
  record = record_of("杯子 1.jpg");
  // A 500 is still a response, so the submission stage is complete while the generation stage is
  // not.
  EXPECT_EQ(record["submission"], "已收到响应");
  EXPECT_EQ(record["generation"], "未完成");
  EXPECT_EQ(record["error_code"], "HTTP-500");

  // A photo that does not decode fails before any request.
  const fs::path broken = home.path() / "坏图.jpg";
  // The name has a picture's extension but the bytes are text, so the failure comes from decoding
  // and not from the name.
  testing::write_file(broken, "not a picture");
  const std::size_t before = fake.request_count();
  EXPECT_NE(run(model(), "亚马逊", 150, broken).error, "");
  EXPECT_EQ(fake.request_count(), before);
  EXPECT_EQ(record_of("坏图.jpg")["submission"], "准备请求");
}

// Three calls share the fake and the history at once; each must get the answer meant for its own
// photo.
TEST_F(TitleRequestTest, PhotosAnsweredByNameInParallel) {
  std::vector<fs::path> photos;
  for (int i = 1; i <= 3; ++i) {
    photos.push_back(home.path() / ("p" + std::to_string(i) + ".png"));
    // The widths 301, 302 and 303 make each picture different.
    testing::write_file(photos.back(), testing::png_of(testing::photo(300 + i, 200)));
    fake.script_for(photos.back().filename().string(), {ChatCompletionsFake::title("Title " + std::to_string(i), "低")});
  }
  // Holds each answer back long enough for the three requests to overlap, which the in-flight
  // count at the end needs.
  fake.set_delay(std::chrono::milliseconds(400));
  std::vector<std::future<Outcome>> runs;
  for (const fs::path& p : photos)
    runs.push_back(std::async(std::launch::async, [this, p] { return run(model(), "TEMU", 150, p); }));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // get() waits for the call and brings the Outcome back, so the checks run on the test's own
    // thread.
    const Outcome out = runs[i].get();
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.result.value("title", ""), "Title " + std::to_string(i + 1));
  }
  EXPECT_EQ(fake.max_in_flight(), 3u);
}

}  // namespace
}  // namespace kestrune::titles
