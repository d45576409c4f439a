// The video prompt writer and the review-friendly rewrite: the instruction as
// the chat model receives it, the request (one POST, two body members, the
// reference links in "low" detail, the key only in its header) and every way
// the loopback chat service can answer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "fakes/chat_completions_fake.h"
#include "generation/image_client_test_support.h"
#include "generation/video/builtin_chat.h"
#include "generation/video/video_prompt_templates.h"
#include "generation/video/video_prompt_writer.h"
#include "records/generation_outcome.h"

namespace kestrune {
namespace {

using testing::BuiltinChatRoute;
using testing::ChatCompletionsFake;
using testing::LogLines;
using testing::ProviderReply;

// Checks the text that the prompt writer and the rewrite build, then runs both against a loopback
// chat fake and looks at the requests, results and log lines. The instruction tests need no
// service; the fixture sets the route, the timing and a pause that is recorded instead of waited
// for. The two calls differ in how they fail: the writer logs a line and throws Error, while the
// rewrite logs a line and hands back the prompt it was given. That is why the writer's tests catch
// errors and the rewrite's tests compare a plain string.
constexpr const char* kWriterChatKey = "sk-chat-secret-0042";

// Starts with a full stop because it follows directly on the list of references, as in
// "无参考图。@image1固定为唯一主产品". It is the same for any model, language or number of links, so the tests
// can use it as a fixed ending.
std::string closing() {
  return "。@image1固定为唯一主产品和外观依据；其余图片只补充细节、人物、配件或场景，参考板中的多个小画面不能当成多个主产品。\n"
         "\n"
         "硬性要求：\n"
         "1. 整条提示词使用中文，保留所选模板需要的完整创意、节奏和镜头数量；镜头数量按模板与实际时长合理安排，不做固定上限。\n"
         "2. 对白或旁白数量按模板需要安排且保持自然；不要求Seedance生成字幕、可读品牌文字或画面文字。\n"
         "3. 产品款式、颜色、材质、结构和印花以@image1为准；不要重复罗列外观，也不要堆砌“不得”条款。\n"
         "4. 不虚构参考图无法证明的功能；包含开场钩子、运镜、动作、光线、声音和模板需要的CTA。\n"
         "5. 只返回最终提示词，不要分析、标题、表格、解释或备选方案。";
}

// Takes the number from one, as the frameworks are named, and subtracts one for the index; zero
// would wrap around and read outside the table. The texts come from the product's own table, so
// these tests check where they are placed, not their wording.
std::string framework(std::size_t number) { return std::string(VIDEO_PROMPT_TEMPLATES[number - 1].first); }
std::string framework_text(std::size_t number) { return std::string(VIDEO_PROMPT_TEMPLATES[number - 1].second); }

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// ---- The instruction ---------------------------------------------------------

TEST(SeedancePromptInstructionTest, WholeInstructionInItsOrder) {
  // gpt_enabled has no trace in the expected text: the member may be present in the settings
  // without changing the instruction.
  const ojson video = {{"model", "sora-2"},         {"aspect_ratio", "9:16"},          {"duration", 10},
                       {"resolution", "720p"},      {"prompt_template", framework(5)}, {"language", "简体中文"},
                       {"gpt_enabled", true}};
  const std::string expected =
      "请根据参考图和所选模板，写一条可直接提交当前视频生成模型的爆款短视频提示词。\n产品编号：SKU-01；模板：" +
      framework(5) + "；模板要求：" + framework_text(5) +
      "\n模型：sora-2。参数：10秒，9:16，720p，原生音频固定开启。最终提示词不得超过5000字符。\n用户补充：多拍细节。语言："
      "视频人物对白、画外音和旁白使用Simplified Chinese；不要让视频模型直接生成字幕。\n参考关系：@image1、@image2" +
      closing();
  // The links are passed as a count, so 2 becomes "@image1、@image2" without any address in the
  // text. The supplement loses its outer blanks and newline and appears as "多拍细节".
  EXPECT_EQ(seedance_prompt_instruction("SKU-01", 2, video, "  多拍细节 \n"), expected);
}

TEST(SeedancePromptInstructionTest, OneRuleAtATime) {
  const std::string english_rule = "语言：视频人物对白、画外音和旁白使用English；不要让视频模型直接生成字幕。\n";
  const std::string wordless_rule = "语言：本模板保持零对白、零旁白，不让模型直接生成字幕。\n";
  const std::string standard_tail = "原生音频固定开启。最终提示词不得超过5000字符。";
  // One changed setting per row. The pieces are substrings that must all occur; they take in
  // neighbouring punctuation or the next label where it matters that nothing stands in between.
  struct Case {
    const char* what;
    // Missing members take defaults: an empty object gives seedance-2.0-fast, 8秒, 16:9 and 480p,
    // and an empty model name counts as missing. A duration may be text, so "6" reads as 6秒. For
    // the omni model the duration of 12 is dropped, and its name is trimmed but keeps its
    // capitals.
    ojson video;
    std::size_t links;
    // Blanks include the ideographic space U+3000: a supplement made of blanks alone is written as
    // 无, the same as none.
    std::string extra;
    // For an unknown framework the piece joins the unknown name to the first framework's text, so
    // the two fall back separately. For 22 and 23 the wordless rule must win over the language
    // that the row sets.
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"no links", ojson::object(), 0, "", {"\n参考关系：无参考图。@image1固定为唯一主产品"}},
      {"three links", ojson::object(), 3, "", {"\n参考关系：@image1、@image2、@image3。@image1固定"}},
      {"missing framework name", ojson::object(), 0, "",
       {"；模板：" + framework(1) + "；模板要求：" + framework_text(1) + "\n模型："}},
      {"empty framework name", ojson{{"prompt_template", ""}}, 0, "",
       {"；模板：" + framework(1) + "；模板要求：" + framework_text(1) + "\n模型："}},
      {"unknown framework name keeps the name, takes the first text", ojson{{"prompt_template", "模板九十九：自创"}}, 0,
       "", {"；模板：模板九十九：自创；模板要求：" + framework_text(1) + "\n模型："}},
      {"framework 22 has no spoken lines whatever the language",
       ojson{{"prompt_template", framework(22)}, {"language", "Français"}}, 1, "",
       {"；模板要求：" + framework_text(22), wordless_rule}},
      {"framework 23 too", ojson{{"prompt_template", framework(23)}, {"language", "简体中文"}}, 1, "", {wordless_rule}},
      {"framework 20 keeps its spoken lines", ojson{{"prompt_template", framework(20)}, {"language", "Español"}}, 1, "",
       {"使用Spanish；不要让视频模型直接生成字幕。"}},
      {"missing language", ojson{{"prompt_template", framework(21)}}, 0, "", {english_rule}},
      {"unknown language label", ojson{{"language", "Klingon"}}, 0, "", {english_rule}},
      {"omni model, any case, with blanks: aspect only",
       ojson{{"model", " OMNI-V2V-NO-WATER "}, {"aspect_ratio", "9:16"}, {"duration", 12}}, 0, "",
       {"\n模型：OMNI-V2V-NO-WATER。参数：9:16；该模型不提交时长、清晰度或音频字段。最终提示词不得超过5000字符。\n"}},
      {"sd5 line", ojson{{"model", "sd5-seedance-2.0"}}, 0, "",
       {"。参数：8秒，16:9，480p，原生音频固定开启。当前为SD5线路，最终提示词必须不超过1200字符。\n"}},
      {"sd5 fast line", ojson{{"model", "SD5-Seedance-2.0-Fast"}}, 0, "",
       {"当前为SD5线路，最终提示词必须不超过1200字符。"}},
      {"missing model and parameters", ojson::object(), 0, "",
       {"\n模型：seedance-2.0-fast。参数：8秒，16:9，480p，" + standard_tail + "\n"}},
      {"empty model", ojson{{"model", ""}, {"duration", "6"}}, 0, "",
       {"\n模型：seedance-2.0-fast。参数：6秒，16:9，480p，" + standard_tail}},
      {"a supplement of blanks", ojson::object(), 0, " \n\t \u3000", {"\n用户补充：无。语言："}},
      {"a supplement", ojson::object(), 0, " 镜头慢一点 ", {"\n用户补充：镜头慢一点。语言："}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string instruction = seedance_prompt_instruction("P1", c.links, c.video, c.extra);
    // The opening and the closing are checked in every row, so no setting may disturb the frame
    // around the part that varies.
    EXPECT_TRUE(instruction.starts_with(
        "请根据参考图和所选模板，写一条可直接提交当前视频生成模型的爆款短视频提示词。\n产品编号：P1；模板："));
    EXPECT_TRUE(instruction.ends_with(closing()));
    for (const std::string& piece : c.pieces) EXPECT_TRUE(has(instruction, piece)) << piece << "\n" << instruction;
  }
}

TEST(SeedancePromptInstructionTest, ContentPartsInOrder) {
  // Without links the content is still a list with one text part, not a bare string.
  const ojson text_only = seedance_prompt_content("指令", {}, {});
  EXPECT_EQ(text_only, ojson::parse(R"([{"type": "text", "text": "指令"}])"));

  // Three links and one board give nine parts: the instruction, a label and an image for each
  // link, then one lead text and the board. The board gets no @image number, so the numbers stay
  // in step with the count given to the instruction.
  const ojson content =
      seedance_prompt_content("指令", {"https://h/a.jpg", "https://h/b.jpg", "https://h/c.jpg"}, {"https://h/board.jpg"});
  const ojson expected = ojson::parse(R"([
    {"type": "text", "text": "指令"},
    {"type": "text", "text": "Seedance视频参考图@image1："},
    {"type": "image_url", "image_url": {"url": "https://h/a.jpg", "detail": "low"}},
    {"type": "text", "text": "Seedance视频参考图@image2："},
    {"type": "image_url", "image_url": {"url": "https://h/b.jpg", "detail": "low"}},
    {"type": "text", "text": "Seedance视频参考图@image3："},
    {"type": "image_url", "image_url": {"url": "https://h/c.jpg", "detail": "low"}},
    {"type": "text", "text": "以下是同一批补充图片的高清分析板，只用于识别细节；写词时不得给它们增加新的@image编号："},
    {"type": "image_url", "image_url": {"url": "https://h/board.jpg", "detail": "low"}}
  ])");
  EXPECT_EQ(content, expected);
  EXPECT_EQ(content.dump(), expected.dump());  // member order too
}

// ---- Against the chat service --------------------------------------------------

class ChatWriterTest : public ::testing::Test {
 protected:
  // Declared before the route, which is built from it; members are destroyed in reverse order, so
  // the route is gone before the fake it leads to.
  ChatCompletionsFake chat;
  BuiltinChatRoute route{chat, kWriterChatKey};
  LogLines log;
  std::vector<double> pauses;

  void SetUp() override {
    BuiltinChatTiming timing;
    // The slow replies in the tables below take 3000 ms and have to outlast the read limit set
    // here. Raising that limit past the delay would turn the time-out rows into successes.
    timing.writer = {5, 1};
    timing.review = {5, 1};
    // Notes the length in seconds and returns at once, so a failure that is worth a pause costs
    // the test no time.
    timing.pause = [this](ClientClock::duration length, const std::function<bool()>&) {
      pauses.push_back(std::chrono::duration<double>(length).count());
      return false;
    };
    set_builtin_chat_timing(timing);
  }
  // The pause function holds a pointer to this fixture. If it stayed set, a later call could write
  // into a destroyed vector.
  void TearDown() override { set_builtin_chat_timing({}); }

  // Exactly one side is filled: the prompt on success, the message when an Error was thrown. An
  // exception of another type is not caught and fails the test.
  struct Written {
    std::optional<std::string> prompt;
    std::string failure;
  };
  Written write(std::vector<std::string> links = {"https://img.example/a.jpg"}, ojson video = ojson::object()) {
    Written w;
    try {
      w.prompt = write_seedance_prompt("SKU-7", links, {}, video, "", log.callback());
    } catch (const Error& e) {
      w.failure = e.message();
    }
    return w;
  }
};

TEST_F(ChatWriterTest, OnePostWithTwoMembersAndTheKeyInItsHeader) {
  chat.script({ChatCompletionsFake::reply("  \n镜头一：产品特写。\n ")});
  const Written w = write({"https://img.example/a.jpg", "https://img.example/b.jpg"});
  ASSERT_TRUE(w.prompt) << w.failure;
  EXPECT_EQ(*w.prompt, "镜头一：产品特写。");
  // An exact list, so a second line would fail as well. The token counts are those that the fake
  // puts into its plain reply.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"GPT-5.6写词完成：输入Token 120，输出Token 45。"}));
  EXPECT_TRUE(pauses.empty());

  ASSERT_EQ(chat.request_count(), 1u);
  const auto request = chat.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, testing::CHAT_COMPLETIONS_PATH);
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kWriterChatKey);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The target is checked apart from the header, because a key in the address could end up in
  // places where a header does not.
  EXPECT_FALSE(has(request.target, kWriterChatKey));
  const ojson body = request.json();
  ASSERT_TRUE(body.is_object());
  // Two members and no more: an added option such as a temperature would fail here and has to be a
  // deliberate change.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "model");
  EXPECT_EQ(body["model"], "gpt-5.6-sol");
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const ojson& content = body["messages"][0]["content"];
  // Built with the same helpers that the instruction tests pin word by word, so this checks that
  // the writer passes on the product, the number of links and their order.
  EXPECT_EQ(content, seedance_prompt_content(seedance_prompt_instruction("SKU-7", 2, ojson::object(), ""),
                                             {"https://img.example/a.jpg", "https://img.example/b.jpg"}, {}));
}

TEST_F(ChatWriterTest, RepliesAndFailures) {
  // A row without a prompt is a failing one. The line is compared from its start, because the rest
  // may quote the reply or, for the time-out, depend on the system's wording.
  struct Case {
    const char* what;
    ProviderReply reply;
    std::optional<std::string> prompt;  // none: the writer fails
    std::string line;                   // the one log line, from its start
    // Tells failures that a later attempt may cure from those it cannot: a 502, a blank or
    // unreadable reply and a time-out pause, while a 401 and a model that does not exist do not.
    bool paused;
  };
  const std::string fail = "GPT-5.6写词第 1/3 次失败：";
  const std::vector<Case> cases = {
      {"content as a list of parts", ChatCompletionsFake::parts({"第一段", "第二段"}), "第一段\n第二段",
       "GPT-5.6写词完成：输入Token 7，输出Token 9。", false},
      {"no usage", ChatCompletionsFake::reply_without_usage("提示词"), "提示词",
       "GPT-5.6写词完成：输入Token -，输出Token -。", false},
      {"blank content", ChatCompletionsFake::reply(" \n\t "), std::nullopt, fail + "写词接口没有返回有效内容：{\"id\": ",
       true},
      {"null content", ChatCompletionsFake::completion(nullptr, nullptr), std::nullopt,
       fail + "写词接口没有返回有效内容：", true},
      {"401", ChatCompletionsFake::unauthorized("bad credentials"), std::nullopt,
       fail + code_explanation("HTTP-401") + "；服务返回：bad credentials（错误代码：HTTP-401）", false},
      {"a fatal marker in a 404 body", ChatCompletionsFake::error(404, "model gpt-5.6-sol", "model_not_found"),
       std::nullopt, fail + code_explanation("HTTP-404") + "；服务返回：model gpt-5.6-sol（错误代码：HTTP-404）", false},
      {"502 is worth the pause", ChatCompletionsFake::error(502, "bad gateway"), std::nullopt,
       fail + code_explanation("HTTP-502") + "；服务返回：bad gateway（错误代码：HTTP-502）", true},
      {"HTML with 200", ChatCompletionsFake::html_ok(), std::nullopt, fail + code_explanation(UNREADABLE_REPLY_CODE),
       true},
      {"a read time-out", ChatCompletionsFake::slow(ChatCompletionsFake::reply("太迟了"), std::chrono::milliseconds(3000)),
       std::nullopt, fail, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake and route for each row, which take the place of the fixture's. The request
    // count below therefore belongs to this row alone.
    ChatCompletionsFake fake;
    BuiltinChatRoute here(fake, kWriterChatKey);
    LogLines lines;
    // The recorder belongs to the fixture and is shared by the rows, so the pause of the row
    // before has to go first.
    pauses.clear();
    fake.script({c.reply});
    std::optional<std::string> prompt;
    std::string failure;
    // Kept beside the message because failure_reason takes the exception itself, and it is needed
    // after the catch block has ended.
    std::exception_ptr thrown;
    try {
      prompt = write_seedance_prompt("SKU-7", {}, {}, ojson::object(), "", lines.callback());
    } catch (const Error& e) {
      failure = e.message();
      thrown = std::current_exception();
    }
    EXPECT_EQ(prompt, c.prompt);
    ASSERT_EQ(lines.lines().size(), 1u);
    const std::string line = lines.lines().front();
    EXPECT_TRUE(line.starts_with(c.line)) << line;
    // The log shows the line with its lead, whatever the reply.
    EXPECT_EQ(lines.shown().front(), line);
    // A failure worth a pause records one of 3.0 seconds, although this call sends no second
    // request afterwards.
    EXPECT_EQ(pauses, c.paused ? std::vector<double>{3.0} : std::vector<double>{});
    if (!c.prompt) {
      // The final failure carries the text the line words after its own
      // opening.
      const std::string opening = "GPT-5.6写词失败：";
      // The log line and the exception open differently, "GPT-5.6写词第 1/3 次失败：" and "GPT-5.6写词失败：".
      // Each opening is cut off by its own length before the rest is compared, so this has to hold
      // before the substr below.
      ASSERT_TRUE(failure.starts_with(opening)) << failure;
      // A failure from outside reads as the run's line for the product
      // words the final failure; the program's own sentence as its wording
      // shows it.
      if (line.ends_with("）"))
        EXPECT_EQ(line.substr(fail.size()), failure_reason(thrown));
      else
        EXPECT_EQ(line.substr(fail.size()), public_display_text(failure.substr(opening.size())));
    }
    EXPECT_EQ(fake.request_count(), 1u);  // never a second request
  }
}

// A refusal keeps the provider's own reason between the words and the code;
// the key it echoed and the addresses it named are gone, and a reason cut
// to its bound never ends in part of the key.
TEST_F(ChatWriterTest, ARefusalKeepsTheProvidersReasonWithoutTheKey) {
  const std::string fail = "GPT-5.6写词第 1/3 次失败：";
  struct Case {
    const char* what;
    std::string body;
    std::string said;  // the reason the line keeps
  };
  // In the second body 41 characters stand before the 19 of the key. Rewording that lead moves the
  // key away from the bound, and the case of a key cut in two would no longer be covered.
  const std::vector<Case> cases = {
      {"a key and an address", std::string("The token ") + kWriterChatKey +
                                   " has expired, renew it at https://keys.example.test/manage",
       "The token "},
      {"the key where the bound falls", std::string("Your quota for this account was used up: ") + kWriterChatKey,
       "Your quota for this account was used up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChatCompletionsFake fake;
    BuiltinChatRoute here(fake, kWriterChatKey);
    LogLines lines;
    fake.script({ChatCompletionsFake::unauthorized(c.body)});
    std::string failure;
    try {
      write_seedance_prompt("SKU-7", {}, {}, ojson::object(), "", lines.callback());
    } catch (const Error& e) {
      // As the run's line for the product words it.
      failure = failure_reason(std::current_exception());
    }
    ASSERT_EQ(lines.lines().size(), 1u);
    // Takes the line as it is shown, since addresses are expected to be gone from what a user
    // reads.
    const std::string line = lines.shown().front();
    // The kept reason is compared from its start and the code at the end, which leaves room for
    // whatever replaces the key and the address in between.
    EXPECT_TRUE(line.starts_with(fail + code_explanation("HTTP-401") + "；服务返回：" + c.said)) << line;
    EXPECT_TRUE(line.ends_with("（错误代码：HTTP-401）")) << line;
    for (const std::string& text : {line, failure}) {
      EXPECT_FALSE(has(text, kWriterChatKey)) << text;
      // The first eight characters are "sk-chat-". A key cut off after its head would pass the
      // check for the whole key, but not this one.
      EXPECT_FALSE(has(text, std::string(kWriterChatKey).substr(0, 8))) << text;
      EXPECT_FALSE(has(text, "keys.example.test")) << text;
    }
    EXPECT_TRUE(has(failure, c.said)) << failure;
  }
}

TEST_F(ChatWriterTest, AnEchoedKeyIsMaskedEverywhere) {
  chat.script({ChatCompletionsFake::error(500, std::string("Incorrect API key provided: ") + kWriterChatKey)});
  const Written w = write();
  ASSERT_FALSE(w.prompt);
  EXPECT_FALSE(has(w.failure, kWriterChatKey));
  // The key alone is replaced, by ***; the provider's words around it stay, so the reason can
  // still be read.
  EXPECT_TRUE(has(w.failure, "Incorrect API key provided: ***"));
  for (const auto& line : log.lines()) EXPECT_FALSE(has(line, kWriterChatKey)) << line;
}

TEST_F(ChatWriterTest, TheKeyNeverGoesToAPlainAddress) {
  // A copy of the values in force, with the key still in it. Only the address changes, so the
  // refusal can come from nothing but the address.
  BuiltinServiceValues values = *builtin_service();
  values.chat_url = "http://chat.example.test:9/v1/chat/completions";  // not https, not loopback
  replace_builtin_service(values);
  const Written w = write();
  ASSERT_FALSE(w.prompt);
  EXPECT_TRUE(w.failure.starts_with("GPT-5.6写词失败：")) << w.failure;
  EXPECT_FALSE(has(w.failure, kWriterChatKey));
  // The fake stands at the former address; a count of zero shows that the writer did not fall back
  // to it.
  EXPECT_EQ(chat.request_count(), 0u);
}

TEST_F(ChatWriterTest, ThePostFollowsNoRedirect) {
  // The redirect leads back to the same fake, so following it would raise the count to two. With a
  // foreign address a followed redirect would leave no trace here.
  chat.script({ProviderReply{307, "", "text/plain", {{"Location", chat.chat_url()}}}});
  const Written w = write();
  ASSERT_FALSE(w.prompt);
  EXPECT_EQ(chat.request_count(), 1u);
}

TEST_F(ChatWriterTest, AResponderAnswersFromTheRequestOrPasses) {
  // Each product's prompt comes back from its own instruction; other requests
  // fall through to the script.
  chat.respond([](const testing::ProviderRequest& request) -> std::optional<ProviderReply> {
    // Relies on the instruction being the first part of the first message, the order that
    // ContentPartsInOrder fixes.
    const std::string instruction = request.json()["messages"][0]["content"][0]["text"].get<std::string>();
    // The closing "；" belongs to the match: without it a product such as SKU-70 would be answered
    // as SKU-7.
    if (instruction.find("产品编号：SKU-7；") == std::string::npos) return std::nullopt;
    return ChatCompletionsFake::reply("SKU-7 的提示词");
  });
  chat.script({ChatCompletionsFake::reply("脚本回复")});
  EXPECT_EQ(write().prompt, "SKU-7 的提示词");
  EXPECT_EQ(write_seedance_prompt("SKU-8", {}, {}, ojson::object(), "", log.callback()), "脚本回复");
  // A request answered by the responder is counted like one answered from the script.
  EXPECT_EQ(chat.request_count(), 2u);
}

// ---- The review-friendly rewrite -------------------------------------------------

TEST(ReviewRewriteInstructionTest, LevelsAndLanguage) {
  const std::string level1 =
      "请把下面的Seedance 2.0视频提示词改写为更容易通过视频生成审核的版本。\n"
      "全文仍使用中文。保持原提示词的完整复杂度、镜头数量、时间结构和模板创意，不要缩短成简版。仅做审核友好改写：\n"
      "1. 把“不要购买、危险、警告、副作用、威胁、伤害”等可能被误解的负面或危险表达，改成轻松、正向、幽默但仍有反差的商业表达。\n"
      "2. 删除医疗、安全、绝对化功效和无法由参考图证明的断言；不要求生成字幕、可读品牌文字或购买页面。\n"
      "3. 真人参考图只用于成年演员的发型、服装和整体气质，不要求复刻真实身份或精确脸部身份。\n"
      "4. 保留对白，对白使用French，但措辞必须友好、自然、无攻击性。\n"
      "只输出改写后的最终提示词，不要解释审核规则，不要标题或备选方案。\n"
      "\n"
      "原提示词：\n"
      "第一行\n第二行";
  const std::string level2 =
      "请把下面的Seedance 2.0视频提示词改写为更容易通过视频生成审核的版本。\n"
      "全文仍使用中文。这是第二级审核友好改写。保持原模板的镜头数量、完整画面细节、运镜和节奏，不压缩创意，同时进一步降低语义冲突：\n"
      "1. 全部改为正向、日常、无危险暗示的产品展示，不出现“不要买、警告、危险、副作用、让人无法离开”等表达。\n"
      "2. 不复刻任何真实人物身份；@image2及后续人物图只作为成年虚构演员的造型气质参考。\n"
      "3. 不声称具体效果，不让演员按下参考图无法确认存在的按键，不添加参考图没有的功能、配件或人物。\n"
      "4. 不生成字幕、文字、品牌拼写和购买页面；对白使用French，只保留简短、正向的日常口播。\n"
      "5. 保留@image编号及模板镜头结构，不新增编号。\n"
      "只输出改写后的最终提示词，不要解释审核规则，不要标题或备选方案。\n"
      "\n"
      "原提示词：\n"
      "第一行\n第二行";
  const ojson french = {{"language", "Français"}};
  // Level 0 reads as the first level and level 3 as the second, so a counter that runs one past
  // either end still gets a full instruction.
  EXPECT_EQ(review_rewrite_instruction("第一行\n第二行", french, 0), level1);
  EXPECT_EQ(review_rewrite_instruction("第一行\n第二行", french, 1), level1);
  EXPECT_EQ(review_rewrite_instruction("第一行\n第二行", french, 2), level2);
  EXPECT_EQ(review_rewrite_instruction("第一行\n第二行", french, 3), level2);
  // An unknown label and a missing one both end in English, one checked at each level.
  EXPECT_TRUE(has(review_rewrite_instruction("p", {{"language", "Klingon"}}, 1), "对白使用English，"));
  EXPECT_TRUE(has(review_rewrite_instruction("p", ojson::object(), 2), "对白使用English，"));
}

TEST_F(ChatWriterTest, RewriteRepliesAndFailures) {
  // The blanks around the prompt are deliberate: the failing rows expect them back, which shows
  // that the original is returned untouched and not trimmed as a reply is.
  const std::string prompt = "  原始提示词 @image1  ";
  const std::string failed = "审核友好改写失败，将使用当前提示词重试：";
  const std::string empty = failed + "审核友好改写接口没有返回有效内容";
  // There is no row without a result, because a failed rewrite still yields a prompt that can be
  // used. The line tells the two outcomes apart.
  struct Case {
    const char* what;
    ProviderReply reply;
    std::string result;
    std::string line;  // from its start
  };
  const std::vector<Case> cases = {
      {"text, trimmed", ChatCompletionsFake::reply("\n  改写后的提示词  \n"), "改写后的提示词",
       "第2级审核友好改写完成：输入Token 120，输出Token 45。"},
      {"a list of two parts", ChatCompletionsFake::parts({"甲", "乙"}), "甲\n乙",
       "第2级审核友好改写完成：输入Token 7，输出Token 9。"},
      {"no usage", ChatCompletionsFake::reply_without_usage("改写"), "改写",
       "第2级审核友好改写完成：输入Token -，输出Token -。"},
      {"401", ChatCompletionsFake::unauthorized("no"), prompt,
       failed + code_explanation("HTTP-401") + "；服务返回：no（错误代码：HTTP-401）"},
      {"HTML with 200", ChatCompletionsFake::html_ok(), prompt, failed + code_explanation(UNREADABLE_REPLY_CODE)},
      {"blank", ChatCompletionsFake::reply("  \n "), prompt, empty},
      {"null", ChatCompletionsFake::completion(nullptr, nullptr), prompt, empty},
      {"missing content", ChatCompletionsFake::missing_content(), prompt, empty},
      {"no choices", ChatCompletionsFake::no_choices(), prompt, empty},
      {"a read time-out", ChatCompletionsFake::slow(ChatCompletionsFake::reply("迟"), std::chrono::milliseconds(3000)),
       prompt, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChatCompletionsFake fake;
    BuiltinChatRoute here(fake, kWriterChatKey);
    LogLines lines;
    fake.script({c.reply});
    // Not wrapped in a try block: an exception that left the rewrite would fail the test, and that
    // is part of the check.
    const std::string result = rewrite_seedance_prompt_for_review(prompt, {{"language", "Français"}}, 2, lines.callback());
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_TRUE(lines.lines().front().starts_with(c.line)) << lines.lines().front();
    EXPECT_EQ(lines.shown().front(), lines.lines().front());
    ASSERT_EQ(fake.request_count(), 1u);
    const ojson body = fake.requests().front().json();
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body["model"], "gpt-5.6-sol");
    // One message that carries the instruction around the untrimmed prompt. ojson::array is
    // spelled out so that the braces give a list of one object.
    EXPECT_EQ(body["messages"], ojson::array({{{"role", "user"},
                                               {"content", review_rewrite_instruction(prompt, {{"language", "Français"}}, 2)}}}));
  }
  // The rows never clear the recorder, so one check after the loop covers them together.
  EXPECT_TRUE(pauses.empty());  // the rewrite never pauses
}

TEST_F(ChatWriterTest, RewriteSurvivesAFailingSuccessLine) {
  chat.script({ChatCompletionsFake::reply("改写")});
  std::vector<std::string> lines;
  // Records the line before it throws, so the success line is in the list even though writing it
  // failed. The failure line does not contain 完成 and goes through.
  const auto emit = [&](const std::string& line) {
    lines.push_back(line);
    if (line.find("完成") != std::string::npos) throw Error("日志写入失败");
  };
  // The service did answer "改写", yet the original comes back: an error while logging the success
  // is handled like a failed request.
  EXPECT_EQ(rewrite_seedance_prompt_for_review("原文", ojson::object(), 1, emit), "原文");
  ASSERT_EQ(lines.size(), 2u);
  // The exception's own text does not reach the line; a general error code stands in its place.
  EXPECT_EQ(line_text(lines[1]), "审核友好改写失败，将使用当前提示词重试：错误代码：E-GENERATION");
}

}  // namespace
}  // namespace kestrune
