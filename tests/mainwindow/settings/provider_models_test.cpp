// The provider switch, the key filing, the relay's model list and the model
// manager's list rules, without a display; the model-list requests against a
// loopback relay.
#include "mainwindow/settings/provider_models.h"

#include <gtest/gtest.h>

#include "core/image_tables.h"
#include "fakes/provider_fake.h"
#include "net/session.h"

namespace kestrune {
namespace {

using testing::ProviderFake;
using testing::ProviderFault;
using testing::ProviderReply;

// Used both as the relay address given to the default table and as the starting base_url, so a
// test that leaves the address alone can compare with it after a switch.
const std::string RELAY_EDIT = "https://relay.example/v1/images/edits";

// The relay is selected and also owns the key entry, so the state is settled before a test changes
// it. The 3:4 ratio does not match the square 1024x1024 on purpose of comparison: a ratio left
// alone reads 3:4, one that was reset reads 1:1.
ProviderState fresh_state() {
  ProviderState s;
  s.provider = "中转站";
  s.current_api_key_provider = "中转站";
  s.base_url = RELAY_EDIT;
  s.model = "gpt-image-2";
  s.size = "1024x1024";
  s.image_ratio = "3:4 · 竖";
  s.image_size_level = "1K";
  // The four slots exist but are empty. A key that was not filed therefore reads "", while a name
  // outside the four can be told apart by contains().
  for (const char* p : {"OpenAI", "中转站", "Gemini", "火山引擎"}) {
    s.api_keys_by_provider[p] = "";
    s.base_urls_by_provider[p] = "";
  }
  return s;
}

// Built on the first call from a test and shared read-only afterwards.
const ProviderDefaults& table() {
  static const ProviderDefaults t = build_provider_defaults(RELAY_EDIT);
  return t;
}

// The lookup result is dereferenced unchecked, so pass only a provider the table holds.
std::string base_of(std::string_view provider) { return find_provider_default(table(), provider)->base_url; }

// Gives switch_provider the state as it stands just after the provider box changed: provider is
// the new name, while current_api_key_provider still names the one being left, whose key and
// address have to be filed. s is a copy, so a caller can start several switches from the same
// state.
ProviderSwitch to(ProviderState s, const std::string& provider) {
  s.provider = provider;
  return switch_provider(std::move(s), table());
}

TEST(ProviderSwitch, KeysAndAddressesFollowTheirProviderThereAndBack) {
  ProviderState s = fresh_state();
  // The blanks around key and address must be gone once filed: " sk-relay-K " is expected back as
  // "sk-relay-K".
  s.api_key = " sk-relay-K ";
  s.base_url = " https://mine.example/v1/images/edits ";
  s.api_keys_by_provider["OpenAI"] = "sk-openai-O";
  ProviderSwitch there = to(s, "OpenAI");
  EXPECT_EQ(there.state.api_keys_by_provider["中转站"], "sk-relay-K");
  EXPECT_EQ(there.state.base_urls_by_provider["中转站"], "https://mine.example/v1/images/edits");
  EXPECT_EQ(there.state.api_key, "sk-openai-O");
  // OpenAI's address slot is still empty here, so the address has to come from the default table.
  EXPECT_EQ(there.state.base_url, base_of("OpenAI"));
  EXPECT_EQ(there.state.current_api_key_provider, "OpenAI");
  EXPECT_FALSE(there.relink_size);
  // The way back starts from the switched state, where api_key already holds OpenAI's key. The
  // relay's values can therefore come only from the slots filled on the way out.
  const ProviderSwitch back = to(there.state, "中转站");
  EXPECT_EQ(back.state.api_key, "sk-relay-K");
  EXPECT_EQ(back.state.base_url, "https://mine.example/v1/images/edits");
  EXPECT_EQ(back.state.api_keys_by_provider["OpenAI"], "sk-openai-O");

  // Leaving with an empty address files the provider's default.
  s.base_url = "  ";
  // s was not changed by the earlier switches, so this leaves the relay again, now with two blanks
  // as its address.
  EXPECT_EQ(to(s, "OpenAI").state.base_urls_by_provider["中转站"], base_of("中转站"));
  // An address typed for Gemini is filed, but Gemini starts from its own.
  ProviderState g = to(fresh_state(), "Gemini").state;
  EXPECT_EQ(g.base_url, base_of("Gemini"));
  g.base_url = "https://gemini.mine/v1beta";
  g = to(g, "OpenAI").state;
  EXPECT_EQ(g.base_urls_by_provider["Gemini"], "https://gemini.mine/v1beta");
  // Gemini's slot holds the typed address at this point, so getting the default shows that the
  // slot is passed over, not that it was empty.
  EXPECT_EQ(to(g, "Gemini").state.base_url, base_of("Gemini"));
}

// Each row switches a fresh state with its own model and size. The relink flag goes with exactly
// those rows whose ratio and level were replaced, since the caller then has to work out the pixel
// size again.
TEST(ProviderSwitch, ModelsSizesAndNamesOutsideTheTable) {
  struct Row {
    const char* what;
    std::string provider, model, size;
    std::string want_model, want_ratio, want_level;
    bool relink;
  };
  // For Ark, 1024x1024 (1,048,576 pixels) is replaced by 1:1 at 2K, while 1920x1920 (3,686,400) is
  // just enough and stays. "2048 × 2048" shows that spaces and the × sign are read as a size; a
  // text without numbers is treated like a size that is too small.
  const std::vector<Row> rows = {
      {"a default follows", "Gemini", "gpt-image-2", "1024x1024", "gemini-3.1-flash-image", "3:4 · 竖", "1K", false},
      {"blank takes the default", "OpenAI", "  ", "1024x1024", "gpt-image-2", "3:4 · 竖", "1K", false},
      {"an own model stays", "Gemini", "my-own-model", "1024x1024", "my-own-model", "3:4 · 竖", "1K", false},
      {"Ark below its minimum", "火山引擎", "gpt-image-2", "1024x1024", "doubao-seedream-5-0-260128", "1:1 · 方", "2K",
       true},
      {"Ark at its minimum", "火山引擎", "", "1920x1920", "doubao-seedream-5-0-260128", "3:4 · 竖", "1K", false},
      {"Ark above", "火山引擎", "", "2048 × 2048", "doubao-seedream-5-0-260128", "3:4 · 竖", "1K", false},
      {"Ark without a size", "火山引擎", "", "按每张参考图识别", "doubao-seedream-5-0-260128", "1:1 · 方", "2K", true},
      {"a name outside the four", "其他服务", "gpt-image-2", "1024x1024", "gpt-image-2", "3:4 · 竖", "1K", false},
  };
  for (const Row& row : rows) {
    ProviderState s = fresh_state();
    s.model = row.model;
    s.size = row.size;
    const ProviderSwitch got = to(s, row.provider);
    EXPECT_EQ(got.state.model, row.want_model) << row.what;
    EXPECT_EQ(got.state.image_ratio, row.want_ratio) << row.what;
    EXPECT_EQ(got.state.image_size_level, row.want_level) << row.what;
    EXPECT_EQ(got.relink_size, row.relink) << row.what;
  }

  // Outside the four: the key entry empties, the address stays, and leaving
  // it files nothing under its name.
  ProviderState s = fresh_state();
  // The relay's key must be filed even though the target has no slot of its own; the last check of
  // this test reads it back after a second switch.
  s.api_key = "sk-relay";
  ProviderState other = to(s, "其他服务").state;
  EXPECT_EQ(other.api_key, "");
  EXPECT_EQ(other.current_api_key_provider, "其他服务");
  EXPECT_EQ(other.base_url, RELAY_EDIT);
  other.api_key = "sk-typed-for-other";
  const ProviderState away = to(other, "OpenAI").state;
  // contains() rather than indexing: the state is const, and operator[] on a const JSON object
  // must not be given a missing name.
  EXPECT_FALSE(away.api_keys_by_provider.contains("其他服务"));
  EXPECT_FALSE(away.base_urls_by_provider.contains("其他服务"));
  EXPECT_EQ(away.api_keys_by_provider["中转站"], "sk-relay");
}

// The owner of the key text is looked for in a fixed order: current_api_key_provider, then the
// trimmed provider, then the relay when both are empty.
TEST(ProviderSwitch, TheKeyEntryIsFiledUnderItsProvider) {
  struct Row {
    std::string current, provider;
    const char* filed_under;  // nullptr: nothing filed
  };
  // The last row stops at the first step: 其他服务 is a name, though not one of the four, so the key
  // is dropped and does not fall through to OpenAI.
  const std::vector<Row> rows = {
      {"Gemini", "OpenAI", "Gemini"},  // the entry's own provider wins
      {"", " OpenAI ", "OpenAI"},
      {"", "", "中转站"},
      {"其他服务", "OpenAI", nullptr},
  };
  for (const Row& row : rows) {
    ProviderState s = fresh_state();
    s.current_api_key_provider = row.current;
    s.provider = row.provider;
    s.api_key = "  sk-filed  ";
    // A copy of the whole map, so the row that files nothing checks both that no slot was added
    // and that no existing one changed.
    const ojson before = s.api_keys_by_provider;
    file_key_entry(s, table());
    if (row.filed_under) {
      EXPECT_EQ(s.api_keys_by_provider[row.filed_under], "sk-filed") << row.current << "/" << row.provider;
    } else {
      EXPECT_EQ(s.api_keys_by_provider, before);
    }
  }
}

TEST(RelayModels, TheRootOfEachAddress) {
  // The cut is at the first /v1/, not the last: /api/v1/x/v1/y keeps only /api. Without /v1/ just
  // the trailing slashes go, and an address made of slashes leaves the empty text, which
  // relay_read_refusal reports below.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://r.example/v1/images/edits", "https://r.example"},
      {"https://r.example/v1/images/generations/", "https://r.example"},
      {"https://r.example/base/v1/media/generate", "https://r.example/base"},
      {" https://r.example/v1/responses ", "https://r.example"},
      {"https://r.example/v1/chat/completions", "https://r.example"},
      {"https://r.example/api/v1/x/v1/y", "https://r.example/api"},
      {"https://r.example/relay//", "https://r.example/relay"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [base, root] : rows) EXPECT_EQ(relay_root(base), root) << base;
  // The order counts: read_relay_models asks the narrower image list first and the wider one only
  // when that gave nothing.
  EXPECT_EQ(relay_model_list_urls("https://r.example"),
            (std::vector<std::string>{"https://r.example/v1/skills/models?type=image",
                                      "https://r.example/v1/skills/models?type=image,video,audio"}));
}

TEST(RelayModels, TheWalkTakesModelIdAndNameTextsInReplyOrder) {
  struct Row {
    const char* reply;
    std::vector<std::string> want;
  };
  // An object's own id comes before those nested in it, as "outer" before "a". Texts are trimmed
  // before the duplicate check, so " a " and "a" are one name; blanks, numbers and null are
  // skipped. Plain strings in an array are not names, because only the fields of objects are read.
  const std::vector<Row> rows = {
      {R"({"data": [{"id": "a"}, {"id": "b"}]})", {"a", "b"}},
      {R"({"data": [{"id": "a", "name": "A 名"}, {"model": "m", "id": "a"}]})", {"a", "A 名", "m"}},
      {R"({"id": "outer", "data": [{"id": " a "}, {"id": "a"}, {"id": ""}, {"id": 7}, {"name": "  "}]})",
       {"outer", "a"}},
      {R"(["gpt-image-2", "flux"])", {}},
      {R"({"groups": {"x": {"models": [{"name": "deep"}]}}, "id": null})", {"deep"}},
      {R"(5)", {}},
  };
  for (const Row& row : rows) {
    RelayNames names;
    collect(ojson::parse(row.reply), names);
    EXPECT_EQ(names.found, row.want) << row.reply;
  }
  // Names already met in an earlier reply of the same read are not met again.
  RelayNames names;
  // The same RelayNames goes into both calls; it carries the names already met, so the second
  // reply adds only "b".
  collect(ojson::parse(R"({"data": [{"id": "a"}]})"), names);
  collect(ojson::parse(R"({"data": [{"id": "a"}, {"id": "b"}]})"), names);
  EXPECT_EQ(names.found, (std::vector<std::string>{"a", "b"}));
}

TEST(RelayModels, MergeSkipsBuiltInAndOwnNamesButTheyCount) {
  std::vector<std::string> own = {"mine-1"};
  const std::vector<std::string> found = {"gpt-image-2", "mine-1", "new-a", "new-b", "recraft-v3"};
  // The result counts what was added: of the five names, gpt-image-2 and recraft-v3 are built in
  // and mine-1 is already in own, which leaves 2. The success text below is given the size of
  // found instead, so it says 5.
  EXPECT_EQ(merge_relay_names(own, found), 2u);
  EXPECT_EQ(own, (std::vector<std::string>{"mine-1", "new-a", "new-b"}));
  EXPECT_EQ(relay_success_text(found.size()), "已读取 5 个模型，并加入模型列表。");
  EXPECT_EQ(merge_relay_names(own, found), 0u);

  struct Check {
    std::string provider, base, key, want;
  };
  // The rows fix the order of the checks. The first has no address and no key either, yet the
  // provider is what gets reported; the second reports the address before the key. "///" is not
  // empty, so it passes the address check and fails only when its root turns out empty.
  const std::vector<Check> checks = {
      {"OpenAI", "", "", "只有当前兼容接口支持一键读取模型。"},
      {"中转站", "", "", "请先填写接口地址。"},
      {"中转站", "https://r.example", " ", "请先填写接口 API Key。"},
      {"中转站", "///", "sk", "无法识别接口根地址，请检查接口地址。"},
  };
  for (const Check& c : checks) {
    const auto refusal = relay_read_refusal(c.provider, c.base, c.key);
    // ASSERT ends the test here, because the next line dereferences the refusal.
    ASSERT_TRUE(refusal) << c.want;
    EXPECT_EQ(refusal->text, c.want);
  }
  EXPECT_FALSE(relay_read_refusal("中转站", "https://r.example/v1/images/edits", "sk"));
  EXPECT_EQ(relay_no_models_text(""), "没有读取到模型列表。你仍然可以手动输入模型名。\n原因：未知错误");

  // The model manager's add rule.
  EXPECT_EQ(add_model_refusal("  ", "中转站", {})->text, "请输入模型名称。");
  // The name is trimmed before it is compared, so blanks around a built-in name do not make it
  // new.
  EXPECT_EQ(add_model_refusal(" gpt-image-2 ", "中转站", {})->text, "这个模型已经存在。");
  EXPECT_EQ(add_model_refusal("mine", "OpenAI", {"mine"})->text, "这个模型已经存在。");
  // Names are compared with their case, so the upper-case spelling counts as another model.
  EXPECT_FALSE(add_model_refusal("GPT-IMAGE-2", "中转站", {}));
  // Built-in lists belong to a provider: OpenAI does not have recraft-v3, although the relay merge
  // above skipped it as known.
  EXPECT_FALSE(add_model_refusal("recraft-v3", "OpenAI", {}));
  EXPECT_EQ(provider_default_model(table(), "其他服务"), "gpt-image-2");
  EXPECT_EQ(provider_default_model(table(), "Gemini"), "gemini-3.1-flash-image");
}

// ---- against a loopback relay ---------------------------------------------------

class RelayListRequests : public ::testing::Test {
 protected:
  // key_origins holds the fake's own origin; without it the read is refused before anything is
  // sent, as the last test shows. The second timeout is the read one, which the hang test
  // shortens.
  RelayRequest request(double read_timeout = 10) {
    RelayRequest r;
    r.urls = relay_model_list_urls(relay_root(fake.edit_url()));
    r.key = "sk-relay-list-secret-6d1f";
    r.key_origins = net::origins_of({fake.edit_url()});
    r.timeouts = {5, read_timeout};
    return r;
  }
  static constexpr const char* PATH = "/v1/skills/models";
  ProviderFake fake;
};

TEST_F(RelayListRequests, TheSecondAddressIsAskedOnlyWhenTheFirstGaveNothing) {
  struct Row {
    const char* what;
    std::vector<ProviderReply> replies;
    std::vector<std::string> want;
    // "?" asks for some failure text without fixing its wording.
    std::string failure_start;  // "" when none
    std::size_t requests;
  };
  // last_failure keeps the latest failure, so two failing replies report the 500 and not the 502.
  // A later success does not clear it: "404 then names" returns "c" together with the 404, and an
  // empty list after an HTML page leaves the page's failure standing.
  const std::vector<Row> rows = {
      {"names first time", {ProviderReply::model_list({"a", "b"})}, {"a", "b"}, "", 1},
      {"404 then names", {ProviderReply::error(404, "no such path"), ProviderReply::model_list({"c"})}, {"c"}, "HTTP 404", 2},
      {"both failing", {ProviderReply::error(502, "first"), ProviderReply::error(500, "second")}, {}, "HTTP 500: ", 2},
      {"empty then 500", {ProviderReply::model_list({}), ProviderReply::error(500, "boom")}, {}, "HTTP 500: ", 2},
      {"both empty", {ProviderReply::model_list({}), ProviderReply::model_list({})}, {}, "", 2},
      {"HTML then empty", {ProviderReply::html_page(), ProviderReply::model_list({})}, {}, "?", 2},
  };
  // The fake keeps its received requests across the rows, so each row looks only at those from
  // this index on: the first row leaves 1, the second 1 + 2 = 3.
  std::size_t before = 0;
  for (const Row& row : rows) {
    fake.script(PATH, row.replies);
    const RelayRead got = read_relay_models(request());
    EXPECT_EQ(got.found, row.want) << row.what;
    if (row.failure_start.empty()) {
      EXPECT_EQ(got.last_failure, "") << row.what;
    } else if (row.failure_start != "?") {
      // rfind with position 0 tests whether the text starts with the expected words.
      EXPECT_EQ(got.last_failure.rfind(row.failure_start, 0), 0u) << row.what << ": " << got.last_failure;
    } else {
      EXPECT_FALSE(got.last_failure.empty()) << row.what;
    }
    const auto received = fake.received(PATH);
    // ASSERT, because a wrong count would make the index checks below compare the wrong requests.
    ASSERT_EQ(received.size(), before + row.requests) << row.what;
    for (std::size_t i = before; i < received.size(); ++i) {
      EXPECT_EQ(received[i].method, "GET");
      EXPECT_EQ(received[i].header("Authorization"), std::string("Bearer sk-relay-list-secret-6d1f"));
      // The row's first request asks for images alone, the second for the three kinds.
      EXPECT_EQ(received[i].query.at("type"), i == before ? "image" : "image,video,audio");
    }
    before = received.size();
  }
}

TEST_F(RelayListRequests, RefusedAddressesSendNothingAndAHangIsCutByTheTimeout) {
  RelayRequest r = request();
  // Plain http to a host that is not loopback; an origin the key does not own.
  r.urls = relay_model_list_urls("http://relay.example.invalid");
  RelayRead got = read_relay_models(r);
  EXPECT_TRUE(got.found.empty());
  EXPECT_FALSE(got.last_failure.empty());
  // The failure text can reach the user, so no part of the key that was to be sent may stand in
  // it.
  EXPECT_EQ(got.last_failure.find("sk-relay-list-secret"), std::string::npos);
  r = request();
  // The addresses still lead to the fake and only the key's origin differs, so the count of zero
  // below shows that the request was stopped before it was sent.
  r.key_origins = net::origins_of({"https://relay.example/v1/images/edits"});
  got = read_relay_models(r);
  EXPECT_FALSE(got.last_failure.empty());
  EXPECT_EQ(fake.received(PATH).size(), 0u);

  // One hang for each address. With a read timeout of 0.3 seconds the two take about 0.6, far
  // below the bound of 30, which leaves room for a slow machine.
  fake.script(PATH, {ProviderReply::failing(ProviderFault::hang), ProviderReply::failing(ProviderFault::hang)});
  const auto started = std::chrono::steady_clock::now();
  got = read_relay_models(request(0.3));
  EXPECT_TRUE(got.found.empty());
  EXPECT_FALSE(got.last_failure.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A timeout counts as a failure like the others, so the second address is still asked.
  EXPECT_EQ(fake.received(PATH).size(), 2u);
}

}  // namespace
}  // namespace kestrune
