// The stand-alone text-to-image window's rules without a display: its record
// read with every odd stored value and written in its key order, the prompt
// list at Python's line boundaries, the run's limits and request record, the
// output names of its planning format, the grid cell and the status texts.
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "core/file_names.h"
#include "core/image_tables.h"
#include "generation/client/image_client_family.h"
#include "imaging/image_bytes_format.h"
#include "mainwindow/run/text_run.h"
#include "mainwindow/text_image_window/text_image_window_rules.h"
#include "support/test_support.h"

namespace kestrune::text_image {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The main window's values as the fallback for absent keys. The concurrency is text here, as in
// the window's field, and goes through the same reading as a stored one.
const MainValues kMain{"/main/out", "4:3 · 横", "2K", "medium", "jpg", "正常", "20"};
const Connection kRelay{"中转站", "sk-route", "https://relay.example/v1/images/generations", "gpt-image-2"};

// Opens a record over the fixed main values. The provider defaults are built from an address that
// differs from kRelay's, so a test can tell whether the built-in provider got its connection or
// merely its default.
OpenedRecord open_with(const ojson& record, const ojson& base_urls = ojson::object(),
                       const ojson& keys = ojson::object()) {
  return read_record(record, kMain, base_urls, keys, build_provider_defaults("https://relay.example/edits"), kRelay);
}

TEST(TextImageRecord, CountsAndConcurrencyFromStoredValues) {
  struct Case {
    ojson stored;
    long long count;
  };
  // Null, 0, false and empty text count as not given and yield 10, as does text that is no number.
  // Other values are converted and raised to at least 1: 7.9 is cut to 7, true becomes 1, and -5
  // becomes 1. There is no upper limit, so 20000 stays.
  const Case counts[] = {{nullptr, 10},   {0, 10},       {false, 10},   {"", 10},     {-5, 1},     {7.9, 7},
                         {20000, 20000}, {"3", 3},      {true, 1},     {"七", 10},   {"abc", 10}};
  for (const Case& c : counts) {
    EXPECT_EQ(open_with({{"prompt_count", c.stored}}).prompt_count, c.count) << c.stored.dump();
  }
  EXPECT_EQ(open_with(ojson::object()).prompt_count, 10);

  // A stored empty value yields 1 here, not the main window's 20; only a missing key falls back to
  // that. 50 passes unchanged because the cap of 20 belongs to run_limits(), not to reading the
  // record.
  const Case concurrencies[] = {{nullptr, 1}, {0, 1}, {"", 1}, {-3, 1}, {50, 50}, {7.9, 7}, {"4", 4}};
  for (const Case& c : concurrencies) {
    EXPECT_EQ(open_with({{"concurrency", c.stored}}).concurrency, c.count) << c.stored.dump();
  }
  // Absent: the main window's value, through the same reading.
  EXPECT_EQ(open_with(ojson::object()).concurrency, 20);
}

// Whether the key is present decides, not whether its value is useful. An empty folder the user
// saved stays empty and is not replaced by the main window's.
TEST(TextImageRecord, TextsFallBackOnlyWhenAbsent) {
  const OpenedRecord none = open_with(ojson::object());
  EXPECT_EQ(none.prompts, "");
  EXPECT_EQ(none.output_dir, "/main/out");
  EXPECT_EQ(none.ratio, "4:3 · 横");
  EXPECT_EQ(none.level, "2K");
  EXPECT_EQ(none.quality, "medium");
  EXPECT_EQ(none.format, "jpg");
  EXPECT_EQ(none.background, "正常");

  // Present but odd values are kept: an unknown ratio passes through unchecked, null becomes empty
  // text and not the main window's "2K", and the number 3 becomes "3".
  const OpenedRecord odd = open_with({{"output_dir", ""},
                                      {"ratio", "奇怪比例"},
                                      {"level", nullptr},
                                      {"quality", 3},
                                      {"prompts", "第一条\n第二条"}});
  EXPECT_EQ(odd.output_dir, "");
  EXPECT_EQ(odd.ratio, "奇怪比例");
  EXPECT_EQ(odd.level, "");
  EXPECT_EQ(odd.quality, "3");
  EXPECT_EQ(odd.prompts, "第一条\n第二条");

  // For the prompts, 0 and false also read as empty text, whereas a number such as 12 is turned
  // into its digits.
  for (const ojson& falsy : {ojson(nullptr), ojson(false), ojson(0), ojson("")})
    EXPECT_EQ(open_with({{"prompts", falsy}}).prompts, "") << falsy.dump();
  EXPECT_EQ(open_with({{"prompts", 12}}).prompts, "12");

  // A record that is not an object is no record.
  for (const ojson& wrong : {ojson("text"), ojson::array({1}), ojson(5)}) {
    // Falls back as an absent record does, with the main window's folder and the default count of
    // 10, and does not throw.
    const OpenedRecord r = open_with(wrong);
    EXPECT_EQ(r.output_dir, "/main/out");
    EXPECT_EQ(r.prompt_count, 10);
  }
}

// The main window's maps are the base, the record's entries go over them for known providers only,
// and the built-in provider's connection is laid on last. Blank entries differ by map: a blank
// address or model is ignored, but an empty key replaces the main window's.
TEST(TextImageRecord, ProviderMapsMergeOnlyKnownProviders) {
  const ojson main_urls = {{"OpenAI", "https://main-openai/v1"}, {"中转站", "https://old-relay"}, {"自定义", "https://c"}};
  const ojson main_keys = {{"OpenAI", "sk-main-openai"}, {"Gemini", "g-main"}};
  const ojson record = {
      {"base_urls_by_provider", {{"OpenAI", "   "}, {"Gemini", "https://gem.example"}, {"未知", "https://u"},
                                 {"中转站", "https://saved-relay"}}},
      {"api_keys_by_provider", {{"OpenAI", ""}, {"未知", "sk-u"}, {"中转站", "sk-saved-relay"}}},
      {"models_by_provider", {{"Gemini", "gemini-custom"}, {"火山引擎", " "}, {"中转站", "saved-model"}}}};
  const ProviderMaps maps = open_with(record, main_urls, main_keys).maps;
  EXPECT_EQ(maps.base_urls["OpenAI"], "https://main-openai/v1");  // blank saved address ignored
  EXPECT_EQ(maps.base_urls["Gemini"], "https://gem.example");
  EXPECT_FALSE(maps.base_urls.contains("未知"));
  EXPECT_EQ(maps.base_urls["自定义"], "https://c");  // the main window's own names pass through
  EXPECT_EQ(maps.api_keys["OpenAI"], "");             // an empty saved key replaces
  EXPECT_EQ(maps.api_keys["Gemini"], "g-main");
  EXPECT_FALSE(maps.api_keys.contains("未知"));
  EXPECT_EQ(maps.models["Gemini"], "gemini-custom");
  // The saved model is a single space, which counts as blank, so the provider's default model is
  // used.
  EXPECT_EQ(maps.models["火山引擎"], "doubao-seedream-5-0-260128");
  EXPECT_EQ(maps.models["OpenAI"], "gpt-image-2");
  // The built-in provider always opens with the built-in values.
  EXPECT_EQ(maps.base_urls["中转站"], kRelay.base_url);
  EXPECT_EQ(maps.api_keys["中转站"], kRelay.api_key);
  EXPECT_EQ(maps.models["中转站"], kRelay.model);

  // A map that is not an object is ignored.
  const ProviderMaps plain = open_with({{"models_by_provider", "Gemini"}}).maps;
  EXPECT_EQ(plain.models["Gemini"], "gemini-3.1-flash-image");
}

// A valid set of field texts with the edge cases built in: a folder with outer spaces, a frame
// count of one space, and a concurrency above the run's limit. Tests that need a broken field
// change a copy.
WindowValues values() {
  WindowValues v;
  v.prompts = "一\n二";
  v.model = "gpt-image-2";
  v.output_dir = " /out ";
  v.prompt_count = "3";
  v.ratio = "1:1 · 方";
  v.level = "1K";
  v.quality = "high";
  v.format = "webp";
  v.gif_frame_count = " ";
  v.gif_frame_duration = "120";
  v.background = "自动";
  v.concurrency = "35";
  return v;
}

TEST(TextImageRecord, WrittenInKeyOrderWithTheConnectionRemembered) {
  ProviderMaps maps = open_with(ojson::object()).maps;
  // Stores what was typed under the provider's name. The address is blank and the model has outer
  // spaces, so this call covers both the fallback and the trimming.
  remember_connection(maps, {"中转站", "sk-typed", "  ", " model-x "}, build_provider_defaults("https://edit"));
  EXPECT_EQ(maps.base_urls["中转站"], "https://edit");  // blank: the provider's default
  EXPECT_EQ(maps.models["中转站"], "model-x");
  EXPECT_EQ(maps.api_keys["中转站"], "sk-typed");

  const ojson r = record_of(values(), maps);
  // Gathers the keys into a list because comparing two objects would not make the key order plain;
  // the list fails on a moved key as well as on a missing one.
  Lines keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Lines{"prompts", "provider", "model", "output_dir", "prompt_count", "ratio", "level", "quality",
                         "format", "gif_frame_count", "gif_frame_duration_ms", "background", "concurrency",
                         "base_urls_by_provider", "api_keys_by_provider", "models_by_provider"}));
  EXPECT_EQ(r["provider"], "中转站");
  EXPECT_EQ(r["output_dir"], " /out ");  // untrimmed
  EXPECT_EQ(r["prompt_count"], 3);
  EXPECT_EQ(r["concurrency"], 35);  // saved as typed; the run applies its limits
  // A blank GIF field is stored as null, while "120" below becomes a number.
  EXPECT_TRUE(r["gif_frame_count"].is_null());
  EXPECT_EQ(r["gif_frame_duration_ms"], 120);

  // Only one field is broken at a time, through a pointer to member, so each has to be rejected by
  // its own check and not because of another.
  for (auto broken : {&WindowValues::prompt_count, &WindowValues::concurrency, &WindowValues::gif_frame_count}) {
    WindowValues v = values();
    v.*broken = "abc";
    EXPECT_THROW(record_of(v, maps), Error);
  }
  WindowValues blank = values();
  // The prompt count is required: empty text throws here, though a blank GIF frame count is
  // accepted as null.
  blank.prompt_count = "";
  EXPECT_THROW(record_of(blank, maps), Error);

  // Only "gpt image2" takes the route's model. The other two families bring their own name and
  // ignore the argument.
  EXPECT_EQ(record_model("gpt image2", "route-model"), "route-model");
  EXPECT_EQ(record_model("gpt image2.6", "route-model"), "gpt-image-2.6-sunburst");
  EXPECT_EQ(record_model("midjourney", "route-model"), "mj2-midjourney");
}

// Each line is trimmed, blank lines are dropped, and equal prompts are both kept, so the same text
// can be generated twice.
TEST(TextImagePrompts, EveryPythonLineBoundary) {
  struct Case {
    std::string text;
    Lines prompts;
  };
  // A carriage return with a line feed is one boundary, and a lone carriage return is one too,
  // while the space inside "红色 杯子" survives. The literals with \x1c to \x1e are split into pieces
  // because a hex escape would otherwise swallow the letter after it, as b, c and d are hex
  // digits.
  const Case cases[] = {
      {"", {}},
      {"  \n\t\n   ", {}},
      {"  红色 杯子  \r\n\n蓝色花瓶\r绿色\n", {"红色 杯子", "蓝色花瓶", "绿色"}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
      {"甲\u0085乙\u2028丙\u2029丁", {"甲", "乙", "丙", "丁"}},
      {"同\n同", {"同", "同"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed_prompts(c.text), c.prompts) << c.text;
  EXPECT_EQ(detected_text(3), "已识别 3 条提示词");
}

// The prompt limit is the typed count, at least 1 and at most the number of prompts. The
// concurrency is held between 1 and 20.
TEST(TextImageRun, LimitsAndTheirWarning) {
  struct Case {
    std::size_t prompts;
    const char* count;
    const char* concurrency;
    std::size_t limit;
    int threads;
  };
  // With 5 prompts, "50" gives 5 and "-2" gives 1. A concurrency of "35" gives 20, and "2.9" is
  // cut to 2. Spaces around a number are accepted.
  const Case cases[] = {{5, "3", "4", 3, 4},  {5, "0", "0", 1, 1},   {5, "-2", "35", 1, 20},
                        {5, "50", "20", 5, 20}, {5, " 2 ", "2.9", 2, 2}};
  for (const Case& c : cases) {
    const RunLimits l = run_limits(c.prompts, c.count, c.concurrency);
    EXPECT_EQ(l.prompts, c.limit) << c.count;
    EXPECT_EQ(l.concurrency, c.threads) << c.concurrency;
  }
  // A bad count and an empty concurrency are tried separately, and both must end in the same
  // message.
  for (auto [count, concurrency] : {std::pair{"abc", "2"}, std::pair{"3", ""}}) {
    try {
      run_limits(5, count, concurrency);
      // Reached only when run_limits() accepts the input. The message is compared too, which is
      // why this is not a plain EXPECT_THROW.
      ADD_FAILURE() << count << "/" << concurrency;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), LIMITS_ERROR);
    }
  }
}

// The same inputs go through all three families; only the model in the request record may differ.
TEST(TextImageRun, RequestRecordPerFamily) {
  for (auto [family, model] : {std::pair{"gpt image2", "route-model"}, std::pair{"gpt image2.6", "gpt-image-2.6-sunburst"},
                               std::pair{"midjourney", "mj2-midjourney"}}) {
    // The frame count "8" becomes a number and the empty duration becomes null, in line with the
    // saved record.
    RunInputs in{"中转站", "sk-k", "https://g", record_model(family, "route-model"), "1024x1024", "high", "gif",
                 "8", "", "正常", 4};
    const ojson s = run_settings(in);
    Lines keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Lines{"provider", "api_key", "base_url", "model", "size", "quality", "format", "gif_frame_count",
                           "gif_frame_duration_ms", "background", "concurrency"}));
    EXPECT_EQ(s["model"], model) << family;
    EXPECT_EQ(s["gif_frame_count"], 8);
    EXPECT_TRUE(s["gif_frame_duration_ms"].is_null());
    EXPECT_EQ(s["concurrency"], 4);
  }
  // "八" is no number to this reading, so the request record is refused and the field is not taken
  // as blank.
  RunInputs bad{"中转站", "", "", "m", "1024x1024", "high", "png", "八", "", "正常", 1};
  EXPECT_THROW(run_settings(bad), Error);
}

TEST(TextImageRun, OutputNamesOfTheRequestFormat) {
  struct Case {
    const char* format;
    const char* background;
    Lines outputs;
    Lines pngs;
  };
  testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is on disk before any
  // names are planned. It takes the first PNG name.
  std::ofstream(dir / "text2image_00001.png") << "x";
  // Only a real clash adds "_2": the .png name is taken, but text2image_00001.webp is free and
  // stays plain. The PNG names are planned separately, so they carry "_2" in all rows. "jpg" with
  // the background "自动" is planned as PNG, while "JPEG" with "正常" keeps its own type in lower
  // case.
  const Case cases[] = {
      {"png", "正常", {"text2image_00001_2.png", "text2image_00002.png"}, {"text2image_00001_2.png", "text2image_00002.png"}},
      {"jpg", "自动", {"text2image_00001_2.png", "text2image_00002.png"}, {"text2image_00001_2.png", "text2image_00002.png"}},
      {"webp", "正常", {"text2image_00001.webp", "text2image_00002.webp"}, {"text2image_00001_2.png", "text2image_00002.png"}},
      {"gif", "透明背景", {"text2image_00001.gif", "text2image_00002.gif"}, {"text2image_00001_2.png", "text2image_00002.png"}},
      {"JPEG", "正常", {"text2image_00001.jpeg", "text2image_00002.jpeg"}, {"text2image_00001_2.png", "text2image_00002.png"}},
  };
  auto names = [](const std::vector<fs::path>& paths) {
    Lines out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each case starts with an empty lease. All rows expect the same
    // PNG names, which a reservation left from an earlier row would disturb.
    OutputReservations::Lease lease;
    const text_run::NamePlan plan =
        text_run::plan_output_names(dir.path(), 2, image_request_output_format(c.format, c.background), lease);
    EXPECT_EQ(names(plan.output_paths), c.outputs) << c.format << c.background;
    EXPECT_EQ(names(plan.png_output_paths), c.pngs) << c.format << c.background;
  }
  // The hundred-thousandth prompt has six digits.
  OutputReservations::Lease lease;
  // Five digits are a minimum width, not a limit. Index 99998 is prompt 99999, the last with five
  // digits, and the name after it simply grows longer.
  const text_run::NamePlan many = text_run::plan_output_names(dir.path(), 100000, "png", lease);
  EXPECT_EQ(many.output_paths.back().filename(), "text2image_100000.png");
  EXPECT_EQ(many.output_paths[99998].filename(), "text2image_99999.png");
}

TEST(TextImageRun, CellsAndStatusTexts) {
  // The index counts from 1 and a row has five columns, so the row is (index - 1) / 5 and the
  // column is the remainder. For 12 that is 11 / 5 = 2, remainder 1.
  const std::pair<std::size_t, Cell> cells[] = {{1, {0, 0}}, {5, {0, 4}}, {6, {1, 0}}, {12, {2, 1}}, {100000, {19999, 4}}};
  for (const auto& [index, cell] : cells) {
    EXPECT_EQ(preview_cell(index).row, cell.row) << index;
    EXPECT_EQ(preview_cell(index).column, cell.column) << index;
  }
  // Midjourney is announced in groups with an open number of images; the other family promises one
  // image per prompt.
  EXPECT_EQ(ready_text("midjourney", 4), "准备生成 4 组，张数以实际返回为准");
  EXPECT_EQ(ready_text("gpt image2", 4), "准备生成 4 张");
  EXPECT_EQ(round_text(1, 12), "第 1 轮：待处理 12 张");

  struct End {
    bool stopped;
    long long done, failed, remaining;
    const char* text;
  };
  // A stop decides the wording before anything else, and its text names only the finished and the
  // remaining: the one failure in the last row does not appear. Without a stop, "全部完成" needs zero
  // failures.
  const End ends[] = {{false, 12, 0, 0, "全部完成：12 张"},
                      {false, 0, 3, 0, "已结束：完成 0 张，失败 3 张"},
                      {false, 9, 3, 0, "已结束：完成 9 张，失败 3 张"},
                      {true, 0, 0, 7, "已停止：完成 0 张，待重试 7 张"},
                      {true, 3, 1, 0, "已停止：完成 3 张，待重试 0 张"}};
  for (const End& e : ends) EXPECT_EQ(end_text(e.stopped, e.done, e.failed, e.remaining), e.text);

  std::string summary;
  for (int i = 0; i < 30; ++i) summary += "失败原因";  // 120 characters, 360 bytes
  // The summary is cut to 300 bytes. At three bytes each that is exactly 100 characters, so the
  // cut falls between two characters and the text stays valid UTF-8.
  const std::string failure = failure_text(1, 7, summary);
  EXPECT_EQ(failure, "第 1 轮：第 7 张失败，不重试生成 · " + summary.substr(0, 300));
  // A summary below the limit is passed on whole, with nothing added at its end.
  EXPECT_EQ(failure_text(2, 1, "短"), "第 2 轮：第 1 张失败，不重试生成 · 短");
}

}  // namespace
}  // namespace kestrune::text_image
