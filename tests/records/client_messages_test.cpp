/*
 * Checks how plain texts, built lines and exceptions become what the seller reads. Plain texts run
 * through tables: addresses, keys and route names from outside are removed or replaced, and error
 * texts shrink to a code or a fixed sentence. Built lines keep the program's own parts and word
 * each outside part by itself; failure lines add a reason and end in a code. The display functions
 * also use the active route, which the whole process shares, so tests that set it use fixtures
 * that restore it. The last test keeps the wording running in a child process while that process
 * exits.
 */
#include "records/client_messages.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/active_route.h"
#include "platform/platform_error.h"
#include "records/generation_outcome.h"
#include "records/failures.h"

namespace kestrune {
namespace {

// One row: text goes in with route_names and is_error, and expected must come out. is_error has
// three states: unset leaves the judgement to the wording, true forces an error and false rules
// one out. HTTP 502 shows the difference: unset it becomes 错误代码：HTTP-502, with false it becomes a
// sentence asking the seller to retry later.
struct Case {
  std::string name;
  std::string text;
  std::optional<bool> is_error;
  std::string expected;
  std::vector<ojson> route_names = {};
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Every row fails at the same source line, so the trace is what tells them apart. The check is
    // an EXPECT, so one failing row does not hide the rows behind it.
    SCOPED_TRACE(c.name + ": " + c.text);
    EXPECT_EQ(public_message(c.text, c.route_names, c.is_error), c.expected);
  }
}

// The first three rows come out empty under each of the three states of is_error, so a forced
// error does not bring a diagnostic text back. Other failures shrink to a code, some of them even
// with false. A leading image number survives, because it tells the seller which picture is meant:
// 第 3 张；请求超时 keeps its blanks, turns the semicolon into a colon and ends in E-TIMEOUT.
TEST(PublicMessage, DroppedAndCodeOnlyResults) {
  run_cases({
      {"diagnostic marker, unset", "生成失败，诊断：响应结构={...}", std::nullopt, ""},
      {"diagnostic marker, forced error", "任务ID abc 已提交", true, ""},
      {"diagnostic marker, forced no error", "接口直接返回结果", false, ""},
      {"traceback without image prefix", "第2张：Traceback (most recent call last): boom", false, "错误代码：E-GENERATION"},
      {"traceback in capitals", "TRACEBACK", std::nullopt, "错误代码：E-GENERATION"},
      {"connection pool dump",
       "HTTPSConnectionPool(host='api.example.com', port=443): Max retries exceeded (Caused by NewConnectionError)",
       false, "错误代码：E-CONNECTION"},
      {"libcurl connect failure", "Failed to connect to api.example.com port 443 after 2 ms: Could not connect to server",
       false, "错误代码：E-GENERATION"},
      {"libcurl time-out", "Operation timed out after 30000 milliseconds with 0 bytes received", false,
       "错误代码：E-GENERATION"},
      {"libcurl name resolution", "Could not resolve host: api.example.com", false, "错误代码：E-GENERATION"},
      {"key word", "api_key missing", false, "错误代码：E-GENERATION"},
      {"authorization header", "Authorization: Bearer xyz", false, "错误代码：E-GENERATION"},
      {"response field marker", "响应头字段名=x-request-id", std::nullopt, ""},
      {"check report, forced error", "任务输入核对：3 张参考图", true, ""},
      {"check report", "请求参数核对：size=1024", false, ""},
      {"internal marker, no error", "/v1/images/generations 已提交", std::nullopt, "任务处理中，请稍候。"},
      {"internal marker, error", "/v1/images/generations 已提交", true, "图片处理异常 [错误代码：E-GENERATION]"},
      {"image prefix", "第2张：生成失败，请重试", std::nullopt, "第2张：错误代码：E-GENERATION"},
      {"image prefix with blanks and semicolon", "第 3 张；请求超时", std::nullopt, "第 3 张：错误代码：E-TIMEOUT"},
      {"gateway status as error", "HTTP 502", std::nullopt, "错误代码：HTTP-502"},
      {"code already in the text", "生成完成 [错误代码：E-SAVE]", std::nullopt, "错误代码：E-SAVE"},
      {"forced error on a plain text", "生成完成", true, "错误代码：E-GENERATION"},
      {"empty, no error", "", std::nullopt, ""},
      {"empty, forced error", "", true, "错误代码：E-GENERATION"},
  });
}

// With false, a known network failure becomes a sentence, and the words up to 原因： or 失败： stay in
// front of it: 下载失败：ReadTimeout gives 下载失败：请求超时，请稍后重试。 Left unset, a text with ReadTimeout counts
// as an error and gives E-READ-TIMEOUT instead. status_code=503 gets its sentence in both states,
// unlike HTTP 502, which becomes a code when unset.
TEST(PublicMessage, FixedSentences) {
  run_cases({
      {"HTTP 502", "HTTP 502", false, "图片服务暂时不可用，请稍后重试。"},
      {"status_code=503", "status_code=503", false, "图片服务暂时不可用，请稍后重试。"},
      {"status_code=503 has no error word", "status_code=503", std::nullopt, "图片服务暂时不可用，请稍后重试。"},
      {"HTTP 504", "HTTP 504", false, "图片服务暂时不可用，请稍后重试。"},
      {"reason anchor kept", "请求未完成，原因：ReadTimeout", false, "请求未完成，原因：请求超时，请稍后重试。"},
      {"failure anchor kept", "下载失败：ReadTimeout", false, "下载失败：请求超时，请稍后重试。"},
      {"no anchor", "ReadTimeout", false, "请求超时，请稍后重试。"},
      {"time-out is an error when unset", "请求未完成，原因：ReadTimeout", std::nullopt, "错误代码：E-READ-TIMEOUT"},
      {"socket reset", "连接被重置 10054", false, "网络连接中断，正在检查任务结果。"},
      {"libcurl reset", "Recv failure: Connection reset by peer", false, "网络连接中断，正在检查任务结果。"},
      {"no channel", "No available channel", false, "图片服务暂时不可用，请稍后重试。"},
      {"connection error", "ConnectionError: boom", false, "网络连接异常，请稍后重试。"},
      {"hint cut", "生成完成；提示：请到 outputs 查看", std::nullopt, "生成完成"},
      {"hint cut leaves nothing", "; 提示: 稍后再试", std::nullopt, ""},
  });
}

// Texts that are no errors lose only their outside parts. The blanks on both sides of a removed
// part close up to one, so 请求, an address and 完成 give 请求 完成. Chinese glued to the end of an
// address goes with it, as nothing marks where the address stops. A provider's name standing alone
// becomes 图片服务, but one glued between Chinese words becomes 服务.
TEST(PublicMessage, CleanedTexts) {
  run_cases({
      {"image file name kept", "已保存 sample01.png 到输出文件夹", std::nullopt, "已保存 sample01.png 到输出文件夹"},
      {"list, workbook and source names kept", "已写入 list.json、report.xlsx、pack.zip 和 main.cpp", std::nullopt,
       "已写入 list.json、report.xlsx、pack.zip 和 main.cpp"},
      {"address", "请求 https://api.example.com/v1/x 完成", std::nullopt, "请求 完成"},
      {"address glued to Chinese", "请求地址https://x.example.com/a完成", std::nullopt, "请求地址"},
      {"host with port", "服务地址 api.example.com:443 在线", std::nullopt, "服务地址 在线"},
      {"ip with port", "节点 10.0.0.8:8080 已就绪", std::nullopt, "节点 已就绪"},
      {"ip without port", "节点 192.168.1.20 已就绪", std::nullopt, "节点 已就绪"},
      {"bearer token", "令牌 Bearer abc.def-123 已更新", std::nullopt, "令牌 已更新"},
      {"api key", "密钥 sk-abcDEF123_x 已载入", std::nullopt, "密钥 已载入"},
      {"hidden-value notes", "请求 [地址已隐藏] 完成[KEY隐藏]", std::nullopt, "请求 完成"},
      {"relay word", "中转站已就绪", std::nullopt, "服务已就绪"},
      {"provider id", "OpenAI 生成完成", std::nullopt, "图片服务 生成完成"},
      {"provider id with suffix", "duckcoding_v2 完成", std::nullopt, "图片服务 完成"},
      {"provider name in Chinese", "苍原算力返回成功", std::nullopt, "图片服务返回成功"},
      {"provider glued to Chinese, final sweep", "使用openai生成", std::nullopt, "使用服务生成"},
      {"route word", "主线路2 正常", std::nullopt, "服务 正常"},
      {"provider setting", "protocol=openai; 生成完成", std::nullopt, "生成完成"},
      {"blank runs", "生成  完成\t\t了 ", std::nullopt, "生成 完成 了"},
      {"code in text shown as is when not an error", "生成完成 [错误代码：E-SAVE]", false, "生成完成 [错误代码：E-SAVE]"},
  });
}

// Names of files and of the seller's items are shown as they are, while what
// comes from outside (addresses, host names, keys) still goes.
TEST(PublicMessage, FileNamesAndPathsAreNotTakenForHosts) {
  // Dots alone do not make a host: a known extension or a place inside a path keeps the name. The
  // reverse holds too, as photo.final.png goes when it is the tail of an address, since the
  // address is removed whole. Without a scheme only the host matches, which is why the two slashes
  // stay behind.
  run_cases({
      {"name with several dots", "已保存 photo.final.mp4", std::nullopt, "已保存 photo.final.mp4"},
      {"product name with dots before an extension", "已完成 iPhone.15.Case.jpg", std::nullopt,
       "已完成 iPhone.15.Case.jpg"},
      {"video and picture extensions", "已写入 clip.v2.mov、cover.avif 和 look.book.webp", std::nullopt,
       "已写入 clip.v2.mov、cover.avif 和 look.book.webp"},
      {"folder with a dotted name inside a path", "输出目录：/data/shop.example/out", std::nullopt,
       "输出目录：/data/shop.example/out"},
      {"dotted folder of a Windows path", R"(输出目录：D:\店铺\brand.shop\主图)", std::nullopt,
       R"(输出目录：D:\店铺\brand.shop\主图)"},
      // Still removed.
      {"bare host", "连接 api.openai.com 完成", std::nullopt, "连接 完成"},
      {"host before a full stop", "已连接 api.example.com。", std::nullopt, "已连接 。"},
      {"address without scheme", "请求 //api.example.com 完成", std::nullopt, "请求 // 完成"},
      {"address", "已上传 https://api.example.com/v1/photo.final.png", std::nullopt, "已上传"},
      {"key", "已载入 sk-abcDEF-123", std::nullopt, "已载入"},
      {"key with a dot", "已载入 sk-abc.DEF-123 完成", std::nullopt, "已载入 完成"},
      {"bearer token with dots", "令牌 Bearer eyJ.abc.DEF-9 已更新", std::nullopt, "令牌 已更新"},
  });
}

// The program's own parts of a line are shown exactly, whatever they hold,
// while an outside part is worded on its own: its addresses, keys and route
// names go and an error shrinks to its code, without touching the rest.
TEST(SellerLine, OwnPartsAreShownExactlyAndOutsidePartsAreWorded) {
  // The path carries a provider's name and a route word, both of which the wording would replace
  // in a plain text, so a cleaned own part shows up as a difference.
  const std::string job = "/home/seller/输出/Pelorin_OpenAI_gpt-image-2_20261219_job.json";
  // Hides the Case of the outer namespace inside this test. Here the input is a built line, and
  // shown must come out the same through each of the channels below.
  struct Case {
    std::string name;
    SellerLine line;
    std::string shown;
  };
  // Each chained line is built and taken over within one full expression, while the temporary it
  // works on is still alive; keeping a reference to the chain's result would outlive it. In the
  // first error row the own part holds 失败 and stays, while the outside part alone shrinks to
  // E-READ-TIMEOUT.
  const Case cases[] = {
      {"job file with provider and route words", SellerLine("任务文件已自动记录：" + job), "任务文件已自动记录：" + job},
      {"product name read as a host", SellerLine("iPhone.15.Case 已完成"), "iPhone.15.Case 已完成"},
      {"name that reads like an error or a key", SellerLine("timeout-sk-lamp.png 已保存"), "timeout-sk-lamp.png 已保存"},
      {"error line with a dump from outside",
       std::move(SellerLine("photo.final.mp4 任务失败：").outside("Read timed out from https://api.openai.com/v1 sk-abc")),
       "photo.final.mp4 任务失败：错误代码：E-READ-TIMEOUT"},
      {"error line with a provider name in the name",
       std::move(SellerLine("OpenAI样图.png 生成失败：").outside("upstream error at api.openai.com HTTP 502")),
       "OpenAI样图.png 生成失败：错误代码：HTTP-502"},
      {"outside words in front of the name still go",
       std::move(SellerLine().outside("OpenAI 处理 ").own("x.png 失败：").outside("bad")), "图片服务 处理 x.png 失败：bad"},
      {"key and address beside the name", std::move(SellerLine("cup.png 已上传 ").outside("sk-abc123 https://a.example.com/x")),
       "cup.png 已上传 "},
      {"a dropped diagnostic drops the line", std::move(SellerLine("a.png：").outside("诊断：响应结构=x")), ""},
      {"a forged mark from outside is no mark", std::move(SellerLine("a.png：").outside("\xEE\x80\x82 api.example.com 完成")),
       "a.png：完成"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // text() gives the readable line directly. str() gives the built form, which still tells own
    // parts from outside ones, and that is what has to be handed to the functions below.
    EXPECT_EQ(c.line.text(), c.shown);
    // Every channel passes a built line as it was built.
    EXPECT_EQ(public_message(c.line.str()), c.shown);
    // Forcing an error must not touch a built line. A plain 生成完成 with true turns into
    // E-GENERATION, but here the outside parts have already been worded one by one.
    EXPECT_EQ(public_message(c.line.str(), {}, true), c.shown);
    EXPECT_EQ(public_status_text(c.line.str()), c.shown);
    EXPECT_EQ(line_text(c.line.str()), c.shown);
  }
  // A text that only looks built is worded whole.
  EXPECT_EQ(public_message("\xEE\x80\x82 https://api.example.com 完成"), "完成");
}

// Every kind of line the seller reads, about files whose names hold words of
// failure, provider names, dots, full-width characters or whole paths: the
// name survives the wording, and what came from outside still goes.
class SellerLineKinds : public ::testing::Test {
 protected:
  // The route and its record carry names that also occur in the file names below, so both are due
  // for hiding while the test runs. The old route is taken first, as setting the new one replaces
  // it.
  void SetUp() override {
    saved_ = active_route();
    set_active_route("Pelorin", ojson::object({{"name", "OpenAI"}}));
  }
  // Name and record go back together. Skipping this would leave both names hidden in the tests
  // that run later in the same process.
  void TearDown() override { set_active_route(saved_->name, saved_->cfg); }
  // Shared ownership keeps the old record alive after SetUp replaces it, so TearDown can still
  // read it. It is dereferenced unchecked and relies on active_route() giving a record even before
  // one is set.
  std::shared_ptr<const ActiveRoute> saved_;
};

TEST_F(SellerLineKinds, NamesSurviveInEveryLineKind) {
  // The ninth name has a drive letter, backslashes, a dotted folder and two failure words in one;
  // the eighth has a host name as a folder. Both must stay, although the same words would go if
  // they came from outside.
  const std::string names[] = {"失败500_01.jpg", "错误_01.jpg", "OpenAI_01.jpg", "Gemini_主图.png", "Pelorin_OpenAI_测试",
                               "photo.final.jpg", "ＯｐｅｎＡＩ（全角）：样图.png", "/home/seller/店铺/api.example.com/失败.png",
                               R"(D:\店铺\brand.shop\超时-error.webp)"};
  // Four pieces with three fates: the task number stays, the address and the key vanish, and the
  // provider's name becomes 图片服务. What is left is 软件任务编号：t-1 图片服务, the tail the rows below expect.
  const std::string outside = "软件任务编号：t-1 https://relay.example.com/v1 sk-secret0123456789 OpenAI";
  // A refusal with a JSON body. The status gives HTTP-400 and its fixed explanation, and
  // error.message is quoted behind 服务返回： without its key and host, which leaves 尺寸不支持.
  const std::exception_ptr refused =
      std::make_exception_ptr(Error(R"(HTTP 400: {"error":{"message":"尺寸不支持 sk-secret0123456789 api.example.com"}})"));
  // Hides the namespace's Kind inside this test; the failure tests further down use that one for
  // its enumerators. build makes the line for a name and shown gives the text expected for the
  // same name, so one row serves all the names.
  struct Kind {
    std::string kind;
    std::function<SellerLine(const std::string&)> build;
    std::function<std::string(const std::string&)> shown;
  };
  // Lambdas that use outside and refused capture them by reference, so both must be declared
  // before the table and live as long as it does. The title row puts the name in twice, and both
  // places must survive.
  const Kind kinds[] = {
      {"progress", [&](const std::string& n) { return std::move(SellerLine(n + " 第 1 张：").outside(outside)); },
       [](const std::string& n) { return n + " 第 1 张：软件任务编号：t-1 图片服务"; }},
      {"completion", [](const std::string& n) { return SellerLine("完成：" + n); },
       [](const std::string& n) { return "完成：" + n; }},
      {"background", [](const std::string& n) { return SellerLine("后台完成：" + n); },
       [](const std::string& n) { return "后台完成：" + n; }},
      {"title list", [](const std::string& n) { return SellerLine("已分析：" + n + " → Handmade " + n + " Gift"); },
       [](const std::string& n) { return "已分析：" + n + " → Handmade " + n + " Gift"; }},
      {"half-price failure", [&](const std::string& n) { return std::move(SellerLine("半价任务提交失败：" + n + " · ").reason(refused)); },
       [](const std::string& n) { return "半价任务提交失败：" + n + " · 服务请求失败；服务返回：尺寸不支持（错误代码：HTTP-400）"; }},
      {"half-price submitted", [](const std::string& n) { return SellerLine("Gemini 半价任务已提交：" + n); },
       [](const std::string& n) { return "Gemini 半价任务已提交：" + n; }},
      {"half-price product left out",
       [](const std::string& n) { return SellerLine("未完成：" + n + "，共 2 张；未提交。参考图无法读取为图片：" + n); },
       [](const std::string& n) { return "未完成：" + n + "，共 2 张；未提交。参考图无法读取为图片：" + n; }},
      {"video prompt writer",
       [&](const std::string& n) { return std::move(SellerLine(n + "：GPT-5.6写词第 1/3 次失败：").outside(outside)); },
       [](const std::string& n) { return n + "：GPT-5.6写词第 1/3 次失败：软件任务编号：t-1 图片服务"; }},
      {"video task", [](const std::string& n) { return SellerLine("任务已创建：" + n + "，开始异步轮询。"); },
       [](const std::string& n) { return "任务已创建：" + n + "，开始异步轮询。"; }},
      {"video reference upload", [](const std::string& n) { return SellerLine("上传参考图 @Image1：" + n + " → JPG 12KB"); },
       [](const std::string& n) { return "上传参考图 @Image1：" + n + " → JPG 12KB"; }},
      {"failure line", [&](const std::string& n) { return failure_line(n, std::make_exception_ptr(Error("Read timed out"))); },
       [](const std::string& n) { return "失败：" + n + " · 等待响应超时（错误代码：E-READ-TIMEOUT）"; }},
      {"own failure sentence", [](const std::string& n) { return failure_line(n, "参考图无法读取为图片", "E-REF-NOT-IMAGE"); },
       [](const std::string& n) { return "失败：" + n + " · 参考图无法读取为图片（错误代码：E-REF-NOT-IMAGE）"; }},
  };
  // Every kind meets every name, 12 by 9, so a new row in either table is checked against the
  // whole other table.
  for (const Kind& k : kinds) {
    for (const std::string& name : names) {
      SCOPED_TRACE(k.kind + " / " + name);
      const std::string line = k.build(name).str();
      // public_display_text brings in the active route's names, which line_text is not given. The
      // two must still agree, because the outside parts were worded when the line was built.
      const std::string shown = public_display_text(line);
      EXPECT_EQ(shown, k.shown(name));
      EXPECT_EQ(line_text(line), shown);
      // These two searches do not depend on the expected texts, so a leak copied into the table by
      // mistake is still caught. They look for the relay host and not for api.example.com, because
      // that one is a folder in one of the names and has to stay.
      EXPECT_EQ(shown.find("sk-secret"), std::string::npos);
      EXPECT_EQ(shown.find("relay.example.com"), std::string::npos);
    }
  }
}

// A failure line names its subject, gives a short reason in Chinese and ends
// in the code; reaching the seller through the wording, it stays as it is.
TEST(FailureLine, SubjectReasonAndCode) {
  // Three ways an error can state its nature apart from its text: by kinds, by a response status
  // and by an explicit code. The picture row needs the first, since its English message alone
  // would only give the general explanation.
  ErrorOptions unreadable_picture;
  unreadable_picture.kinds = kinds_of(Kind::image_unidentified);
  ErrorOptions status_401;
  status_401.kinds = Kind::http | Kind::http_status;
  status_401.response_status = 401;
  ErrorOptions coded;
  coded.code = "E-CONFIG-SYNC";
  // Longer than the bound on a reason's words. With 图 in front there are 101 characters, and the
  // expected result is 图, 78 times x and the ellipsis: 80 characters with the ellipsis counted,
  // whatever their size in bytes.
  const std::string long_sentence(100, 'x');
  struct Case {
    std::string name, subject;
    // May be null; the last row relies on that and expects the general explanation with
    // E-GENERATION.
    std::exception_ptr failure;
    std::string shown;
  };
  // The reason comes from one of two places. A Chinese sentence of the program without outside
  // parts is used as it stands, with any code in its text moved to the end; otherwise the
  // explanation that belongs to the code is used. A reply body from the service is the exception:
  // its cleaned text follows that explanation, so the 401 row quotes invalid key at after key and
  // host have gone.
  const Case cases[] = {
      // Subjects of every kind are shown exactly.
      {"file name with dots", "photo.final.mp4", std::make_exception_ptr(Error("宽高必须大于0")),
       "失败：photo.final.mp4 · 宽高必须大于0（错误代码：E-GENERATION）"},
      {"product name read as a host", "iPhone.15.Case", std::make_exception_ptr(Error("宽高必须大于0")),
       "失败：iPhone.15.Case · 宽高必须大于0（错误代码：E-GENERATION）"},
      {"path with provider and route words", "/home/seller/OpenAI_主线路/杯子.png", std::make_exception_ptr(Error("宽高必须大于0")),
       "失败：/home/seller/OpenAI_主线路/杯子.png · 宽高必须大于0（错误代码：E-GENERATION）"},
      {"name that reads like an error and a key", "timeout-sk-lamp 第 2 张", std::make_exception_ptr(Error("宽高必须大于0")),
       "失败：timeout-sk-lamp 第 2 张 · 宽高必须大于0（错误代码：E-GENERATION）"},
      // The program's own sentence is the reason.
      {"own sentence with its own code", "a.png", std::make_exception_ptr(Error("服务器没有返回图片API凭证。", coded)),
       "失败：a.png · 服务器没有返回图片API凭证。（错误代码：E-CONFIG-SYNC）"},
      {"own sentence naming the seller's files", "杯子", std::make_exception_ptr(ReferenceNotPicture("参考图无法读取为图片：说明.txt", [] {
         // Called on the spot, because the options need a code set before they are passed and this
         // is the middle of an initializer.
         ErrorOptions o;
         o.code = std::string(REFERENCE_NOT_PICTURE_CODE);
         return o;
       }())),
       "失败：杯子 · 参考图无法读取为图片：说明.txt（错误代码：E-REF-NOT-IMAGE）"},
      {"own sentence over a summary of its cause", "a.png", std::make_exception_ptr(GeneratedImageSaveError("第3张：保存失败 [错误代码：E-SAVE]")),
       "失败：a.png · 第3张：保存失败（错误代码：E-SAVE）"},
      {"long own sentence is cut", "a.png", std::make_exception_ptr(Error("图" + long_sentence)),
       "失败：a.png · 图" + std::string(78, 'x') + "…（错误代码：E-GENERATION）"},
      // Texts from outside give way to the code's explanation; what the
      // wording hides stays hidden.
      {"address and key in the text", "a.png", std::make_exception_ptr(Error("生成失败：https://api.example.com/v1/images sk-abc123")),
       "失败：a.png · 图片处理失败（错误代码：E-GENERATION）"},
      {"bare host in the text", "a.png", std::make_exception_ptr(Error("上游 api.example.com 拒绝")),
       "失败：a.png · 图片处理失败（错误代码：E-GENERATION）"},
      {"provider name in the text", "a.png", std::make_exception_ptr(Error("OpenAI 拒绝了请求")),
       "失败：a.png · 图片处理失败（错误代码：E-GENERATION）"},
      {"raw dump", "a.png", std::make_exception_ptr(Error("Traceback (most recent call last): 失败")),
       "失败：a.png · 图片处理失败（错误代码：E-GENERATION）"},
      {"English text", "a.png", std::make_exception_ptr(Error("size must be positive")),
       "失败：a.png · 图片处理失败（错误代码：E-GENERATION）"},
      // Known codes get their fixed explanation.
      {"HTTP 401 with the provider's body", "a.png",
       std::make_exception_ptr(Error(R"(生成接口错误 HTTP 401: {"error":"invalid key sk-abc123 at api.example.com"})", status_401)),
       "失败：a.png · 密钥未被服务接受；服务返回：invalid key at（错误代码：HTTP-401）"},
      {"HTTP 403", "a.png", std::make_exception_ptr(Error("HTTP 403 Forbidden")), "失败：a.png · 密钥未被服务接受（错误代码：HTTP-403）"},
      {"HTTP 429", "a.png", std::make_exception_ptr(Error("HTTP 429 Too Many Requests")),
       "失败：a.png · 请求过于频繁，请稍后重试（错误代码：HTTP-429）"},
      {"HTTP 500", "a.png", std::make_exception_ptr(Error("生成接口错误 HTTP 500: 内部错误")),
       "失败：a.png · 服务出错，请稍后重试；服务返回：内部错误（错误代码：HTTP-500）"},
      {"HTTP 503", "a.png", std::make_exception_ptr(Error("HTTP 503")), "失败：a.png · 服务出错，请稍后重试（错误代码：HTTP-503）"},
      {"other HTTP status", "a.png", std::make_exception_ptr(Error("HTTP 400: 请求参数错误")),
       "失败：a.png · 服务请求失败；服务返回：请求参数错误（错误代码：HTTP-400）"},
      {"read time-out", "a.png", std::make_exception_ptr(Error("Read timed out from api.example.com")),
       "失败：a.png · 等待响应超时（错误代码：E-READ-TIMEOUT）"},
      {"own time-out sentence", "a.png", std::make_exception_ptr(Error("任务轮询超时")),
       "失败：a.png · 查询任务结果超时（错误代码：E-POLL-TIMEOUT）"},
      {"reply cut short", "a.png", std::make_exception_ptr(Error("服务返回内容无法解析", [] {
         // This code has a fixed explanation, and it wins over the Chinese sentence of the error.
         // Compare E-CONFIG-SYNC above, where the sentence itself is shown.
         ErrorOptions o;
         o.code = std::string(UNREADABLE_REPLY_CODE);
         return o;
       }())),
       "失败：a.png · 服务返回内容不完整或无法读取（错误代码：E-RESPONSE-INCOMPLETE）"},
      {"reply that is no picture", "a.png", std::make_exception_ptr(Error("VipsJpeg: not a known file format", unreadable_picture)),
       "失败：a.png · 内容无法识别为图片（错误代码：E-RESULT-NOT-IMAGE）"},
      {"folder that refuses writes", "a.png",
       std::make_exception_ptr(std::filesystem::filesystem_error("cannot create", std::filesystem::path("/out/x"),
                                             std::make_error_code(std::errc::permission_denied))),
       "失败：a.png · 文件夹无法写入（错误代码：E-FILE-PERMISSION）"},
      {"folder that refuses a copy", "a.png",
       std::make_exception_ptr(platform::PlatformError("无法复制文件：/in/a.png（没有访问权限）", EACCES)),
       "失败：a.png · 文件夹无法写入（错误代码：E-FILE-PERMISSION）"},
      {"quota", "a.png", std::make_exception_ptr(Error("余额不足")), "失败：a.png · 服务余额不足（错误代码：E-SERVICE-QUOTA）"},
      {"key kept from an address", "a.png", std::make_exception_ptr(Error("已拒绝发送请求：密钥只能通过 HTTPS 发送。地址：http://192.0.2.1/v1", [] {
         // The message quotes the refused address, so the seller gets the explanation of the code
         // and not the sentence.
         ErrorOptions o;
         o.code = "E-KEY-ADDRESS";
         return o;
       }())),
       "失败：a.png · 地址不安全，密钥未发送（错误代码：E-KEY-ADDRESS）"},
      {"content", "a.png", std::make_exception_ptr(Error("blocked by content_policy")),
       "失败：a.png · 内容审核未通过（错误代码：E-CONTENT）"},
      {"no failure at all", "a.png", std::exception_ptr(), "失败：a.png · 图片处理失败（错误代码：E-GENERATION）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marked form goes through public_message twice, with is_error unset and then false. On a
    // plain text, false could turn the failure into a fixed sentence; the built line has to ignore
    // it.
    const std::string line = failure_line(c.subject, c.failure).str();
    EXPECT_EQ(public_message(line), c.shown);
    EXPECT_EQ(public_message(line, {}, false), c.shown);
  }
}

// A sentence of the program that names a deep folder keeps the whole path and
// the system's reason behind it: only its words count toward the bound.
TEST(FailureLine, DeepPathsKeepPathAndReason) {
  // size() counts bytes: the start has 25 and each folder adds 38, so five folders are added and
  // the loop ends at 215. With the file name that makes 107 characters, more than the 80 allowed
  // for words, so a path that counted toward the bound would be cut. The folder names also hold
  // full-width brackets and a dot, where a search for the end of the path could stop too early.
  std::string deep = "/home/seller/店铺素材";
  while (deep.size() < 200) deep += "/春季新品_主图（第二批）.v2";
  deep += "/杯子_01.png";
  // The same demand for a drive path with backslashes. Its row has a plain error without a number,
  // so E-DISK-FULL has to be found from the words 磁盘空间不足.
  const std::string windows = R"(D:\店铺\)" + std::string(120, 'a') + R"(\杯子.png)";
  const std::string many_words(100, 'x');
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::string reason;
  };
  // The last row shows the count: 图, 40 times x, the colon, the comma, 36 times x and the ellipsis
  // make 80, and the path between them counts for nothing. In the row before it the words use up
  // the bound first, so the path behind them is dropped with the rest.
  const Case cases[] = {
      {"disk full under a deep folder",
       std::make_exception_ptr(platform::PlatformError("无法写入文件：" + deep + "（" + platform::os_error_text(ENOSPC) + "）", ENOSPC)),
       "无法写入文件：" + deep + "（磁盘空间不足）（错误代码：E-DISK-FULL）"},
      {"a path as the last word", std::make_exception_ptr(Error("结果图片保存失败：" + deep)),
       "结果图片保存失败：" + deep + "（错误代码：E-GENERATION）"},
      {"a drive path", std::make_exception_ptr(Error("无法写入：" + windows + "（磁盘空间不足）")),
       "无法写入：" + windows + "（磁盘空间不足）（错误代码：E-DISK-FULL）"},
      {"words around a path are still bounded", std::make_exception_ptr(Error("图" + many_words + deep)),
       "图" + std::string(78, 'x') + "…（错误代码：E-GENERATION）"},
      {"a path inside long words stays whole", std::make_exception_ptr(Error("图" + std::string(40, 'x') + "：" + deep + "，" + many_words)),
       "图" + std::string(40, 'x') + "：" + deep + "，" + std::string(36, 'x') + "…（错误代码：E-GENERATION）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reason is checked alone first, then inside a complete line, so a failure tells whether
    // the reason or the passage through public_message went wrong.
    EXPECT_EQ(failure_reason(c.failure), c.reason);
    EXPECT_EQ(public_message(failure_line("杯子_01", c.failure).str()), "失败：杯子_01 · " + c.reason);
  }
}

// The reason keeps its place behind any lead of our own, and outside words
// in that lead still go.
TEST(FailureLine, ReasonBehindOwnLeads) {
  const std::exception_ptr failure = std::make_exception_ptr(Error("宽高必须大于0"));
  // The lead contains 原因：, up to which a plain text would be kept and the rest reworded. In a
  // built line it is only text, and the reason follows unchanged.
  EXPECT_EQ(public_message(SellerLine("未完成：杯子 第 1 张；仅提交一次，不重试生成。原因：").reason(failure).str()),
            "未完成：杯子 第 1 张；仅提交一次，不重试生成。原因：宽高必须大于0（错误代码：E-GENERATION）");
  // Three sources in one line: the outside lead loses the provider's name, the own part stays and
  // the reason brings its code.
  EXPECT_EQ(public_message(SellerLine().outside("OpenAI 处理 ").own("x.png 失败：").reason(failure).str()),
            "图片服务 处理 x.png 失败：宽高必须大于0（错误代码：E-GENERATION）");
  // A code in our own form in a plain text proves nothing.
  EXPECT_EQ(public_message("失败：a.png · https://api.example.com（错误代码：E-GENERATION）"),
            "错误代码：E-GENERATION");
}

TEST(PublicMessage, RouteNames) {
  // Route names come as JSON values, so a number counts by its digits while 0, an empty text, null
  // and false are skipped; a hidden 0 would spoil 版本0. Longer names must go first: taking Alpha
  // before Alpha Beta would leave 图片服务 Beta. The row with A+(B) fails if a name reaches the
  // matching unescaped.
  run_cases({
      {"case-insensitive", "使用 MyRoute 生成中", std::nullopt, "使用 图片服务 生成中", {"myroute"}},
      {"glued into a longer word", "xxMYROUTEyy 完成", std::nullopt, "xx图片服务yy 完成", {"MyRoute"}},
      {"pattern characters are literal", "路由A+(B)已就绪", std::nullopt, "路由图片服务已就绪", {"A+(B)"}},
      {"pattern characters do not match as a pattern", "路由AAB已就绪", std::nullopt, "路由AAB已就绪", {"A+(B)"}},
      {"zero, empty, null and false ignored", "版本0已就绪", std::nullopt, "版本0已就绪", {0, "", nullptr, false}},
      {"longest first", "Alpha Beta 完成", std::nullopt, "图片服务 完成", {"Alpha", "Alpha Beta"}},
      {"number by its decimal form", "线 7 号", std::nullopt, "线 图片服务 号", {7}},
      {"duplicates", "R1 就绪", std::nullopt, "图片服务 就绪", {"R1", "R1", "r1"}},
  });
}

TEST(PublicMessage, Failures) {
  // The type of the exception supplies E-SAVE, as its text holds no code. The image number in
  // front is kept, as it is for plain texts.
  EXPECT_EQ(public_message(std::make_exception_ptr(GeneratedImageSaveError("第3张：保存失败"))), "第3张：错误代码：E-SAVE");
  ErrorOptions coded;
  coded.code = "E-CONFIG-SYNC";
  EXPECT_EQ(public_message(std::make_exception_ptr(Error("服务器没有返回图片API凭证。", coded)), {}, true), "错误代码：E-CONFIG-SYNC");
  // Not an error by its words: the text is cleaned and shown.
  EXPECT_EQ(public_message(std::make_exception_ptr(Error("已连接 https://a.example.com"))), "已连接");
  // No exception gives an empty text here, whereas failure_line turns a null pointer into the
  // general reason, since a failure line must say something.
  EXPECT_EQ(public_message(std::exception_ptr()), "");
}

// Broken bytes must not stop the recognition of what follows them: the first text still yields
// HTTP-404. In the second, the lone lead byte gives one replacement character and the two bytes of
// the cut-off character at the end give one each, while the address between them goes.
TEST(PublicMessage, BrokenUtf8IsWordedToo) {
  EXPECT_EQ(public_message(std::string("\xff\xfe 保存失败 HTTP 404")), "错误代码：HTTP-404");
  // Broken sequences come out as replacement characters, so the result is valid UTF-8.
  EXPECT_EQ(public_message(std::string("\xc3 https://a.example.com 完成 \xe4\xb8")), "\uFFFD 完成 \uFFFD\uFFFD");
}

// The active route is process-wide: each test puts back what it found.
class PublicDisplayText : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = active_route(); }
  void TearDown() override { set_active_route(saved_->name, saved_->cfg); }
  std::shared_ptr<const ActiveRoute> saved_;
};

TEST_F(PublicDisplayText, BuiltInRouteHiddenBeforeAnyConfiguration) {
  // The name is read from the route in force and not written out, so this holds for whichever
  // route the process starts with. It relies on the fixtures before it having restored that route.
  EXPECT_EQ(public_display_text(active_route()->name + " 已连接"), "图片服务 已连接");
}

TEST_F(PublicDisplayText, NamesFromTheRouteRecord) {
  // Covers where names are looked for: the route's own name, several fields at the top, and labels
  // nested in objects and lists. A one-letter label and a number at the top are hidden, but the
  // nested name Z stays in the text.
  set_active_route("MyRoute", ojson::parse(R"({
    "name": "RouteX", "vendor": "VendorCo", "label": "Q", "provider_name": 7,
    "extra": {"label": "DeepName", "items": [{"display_name": "InList"}, {"name": "Z"}]}
  })"));
  EXPECT_EQ(public_display_text("MyRoute RouteX VendorCo DeepName InList Z Q 7 完成"),
            "图片服务 图片服务 图片服务 图片服务 图片服务 Z 图片服务 图片服务 完成");
  EXPECT_EQ(public_display_text(std::make_exception_ptr(Error("MyRoute 完成"))), "图片服务 完成");
}

TEST_F(PublicDisplayText, TopLevelZeroIsNoName) {
  // Taken as names, these values would remove the digit 0 and the words false and null from
  // ordinary texts.
  set_active_route("RouteZero", ojson::parse(R"({"label": 0, "vendor": null, "display_name": false})"));
  EXPECT_EQ(public_display_text("版本 0 完成 false null"), "版本 0 完成 false null");
}

TEST_F(PublicDisplayText, WalkThatFailsKeepsWhatItGathered) {
  ojson deep = ojson::object({{"label", "DeepName"}});
  // Each turn wraps the value in one more array, so the label ends up 400 arrays down.
  for (int i = 0; i < 400; ++i) deep = ojson::array({deep});
  ojson cfg = ojson::object();
  cfg["name"] = "TopName";
  // Added before deep, so a walk in the order of insertion meets EarlyName before it enters the
  // nest. The expectation leaves DeepName out and demands only the names found ahead of it.
  cfg["x"] = ojson::object({{"label", "EarlyName"}});
  cfg["deep"] = deep;
  set_active_route("RName", cfg);
  const std::string shown = public_display_text("RName TopName EarlyName 完成");
  EXPECT_EQ(shown, "图片服务 图片服务 图片服务 完成");
}

// Our own status lines keep their words; what they may carry from outside
// (an address, a key, the route's name) still goes, and a failure's text
// still shrinks to its code.
TEST_F(PublicDisplayText, OwnStatusLinesAreShownAsWritten) {
  set_active_route("RouteS", ojson::object());
  struct Case {
    std::string line, shown;
  };
  const Case cases[] = {
      {"视频任务结束：已处理 2 个，成功 2，失败 0", "视频任务结束：已处理 2 个，成功 2，失败 0"},
      {"已停止新任务：已处理 1 个，成功 0，失败 1", "已停止新任务：已处理 1 个，成功 0，失败 1"},
      {"完成：timeout-error杯-video.mp4", "完成：timeout-error杯-video.mp4"},
      {"RouteS 已上传 https://a.example.com/x.png sk-abc123", "图片服务 已上传"},
      {"诊断：响应结构=...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(public_status_text(c.line), c.shown) << c.line;
  // The same summary through the other function becomes an error, because 失败 0 holds a word of
  // failure. Status lines therefore have to go through public_status_text.
  EXPECT_EQ(public_display_text("视频任务结束：已处理 2 个，成功 2，失败 0"), "错误代码：E-GENERATION");
}

TEST_F(PublicDisplayText, FailureReasonHidesTheActiveRoute) {
  set_active_route("RouteS", ojson::object());
  // The route's name stands on both sides: in the subject it is the seller's file and stays, in
  // the error it makes the text unfit to show, so the explanation of the code takes its place.
  EXPECT_EQ(public_display_text(failure_line("RouteS_主图.png", std::make_exception_ptr(Error("RouteS 拒绝了请求"))).str()),
            "失败：RouteS_主图.png · 图片处理失败（错误代码：E-GENERATION）");
}

TEST_F(PublicDisplayText, LaterRouteHiddenFromThenOn) {
  // The same text is worded before and after the change, so anything prepared for the earlier
  // route must not be used again once a new one is set.
  EXPECT_EQ(public_display_text("NewRoute 就绪"), "NewRoute 就绪");
  set_active_route("NewRoute", ojson::object());
  EXPECT_EQ(public_display_text("NewRoute 就绪"), "图片服务 就绪");
}

// A background thread may word a failure while the process ends: the exit
// must not free the patterns the wording matches with under it (it did, and
// the thread crashed in a freed pattern).
TEST(PublicMessage, WordingGoesOnWhileTheProcessExits) {
  // Whether the thread is matching at the very moment of the exit is a matter of timing, so
  // several children get the chance to hit it.
  for (int round = 0; round < 3; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Allocated and never deleted, so the thread can go on counting while the process is torn
      // down.
      auto* lines = new std::atomic<long>{0};
      // Detached, since the loop has no end and joining it would block for good. Both the wording
      // and error_code run in it, so the patterns of each are in use during the exit.
      std::thread([lines] {
        for (;;) {
          public_display_text("线路 RouteS 请求失败：status_code=502 https://relay.example.com/v1 sk-abcdefghijklmnop");
          error_code(std::string_view("上游返回 HTTP 429，稍后重试"));
          ++*lines;
        }
      }).detach();
      while (lines->load() < 3) std::this_thread::yield();
      // std::exit runs the destructors of static objects while the detached thread keeps working,
      // which is the overlap under test; ::_exit would skip them and prove nothing. It also keeps
      // the child from returning into the test runner and repeating the remaining tests.
      std::exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    // Only a child that hangs in a crash report meets this bound.
    for (int waited = 0; waited < 6000 && ended == 0; ++waited) {
      // WNOHANG gives 0 while the child still runs, so the loop sleeps and asks again: 6000 turns
      // of 10 ms, about a minute.
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is killed and then waited for, so that it does not stay behind as a zombie; this
    // has to happen before FAIL, which leaves the test at once.
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the exiting process hung";
    }
    // A crash ends the child by a signal and not by an exit status, so this is the check that
    // catches it. WTERMSIG has a meaning only after WIFSIGNALED, hence the 0 otherwise.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace kestrune
