/*
 * Tests how the client reads the service address, fetches and checks the catalogue, names packages
 * in the cache and downloads them, all against fake HTTP and HTTPS servers on loopback. Each test
 * works in its own temporary folder, which holds both the cache and the settings file naming the
 * server, so pointing the client elsewhere means rewriting that file. Results are compared as the
 * strings outcome() gives: empty for success, a message constant, or a tag in angle brackets for a
 * kind of failure. The download tests start from a cache that already holds two files and compare
 * snapshots of it, so a failure that deletes, alters or adds a file shows up.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/file_error.h"
#include "core/text.h"
#include "mockup_core/mockup_client.h"
#include "mockup_core/package_fixtures.h"
#include "net/errors.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;
using testing::PackageFault;
using testing::TemplateServiceFake;

using fixtures::outcome;

// Shared ground for the catalogue and download tests. LOCALAPPDATA is set before cache_root() is
// called, so the root is worked out from the temporary folder and not from the real user's data.
class TemplateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    root_ = cache_root();
    program_ = dir_ / "program";
    fs::create_directories(program_);
  }
  // Replaces the whole settings file. Tests call it several times to move the client to another
  // server, which works only as long as the client reads the file again for each request.
  void point_at(const std::string& base_url) {
    testing::write_file(program_ / "runtime_api_config.json",
                        ojson{{"server", {{"enabled", true}, {"base_url", base_url}}}}.dump());
  }
  std::vector<CatalogItem> catalog() { return fetch_catalog(program_); }
  // Downloads into the cache and, if `calls` is given, appends every progress report as (done,
  // total). The vector is not cleared here, so a test that checks the sequence needs a fresh one
  // for each download.
  fs::path fetch(const ojson& item, std::vector<std::pair<std::uint64_t, std::uint64_t>>* calls = nullptr) {
    return download(
        root_, item,
        [calls](std::uint64_t done, std::uint64_t total) {
          if (calls) calls->emplace_back(done, total);
        },
        program_);
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  fs::path root_, program_;
};

TEST_F(TemplateServiceTest, BaseAddressIsTrimmedAndMustBeSet) {
  EXPECT_EQ(outcome([&] { base_url(program_); }), MSG_NO_SERVICE);  // no settings file
  // Blanks at both ends and trailing slashes are cut, so " // " shrinks to nothing and counts as
  // unset, just like null. A number is taken as its text: 8080 becomes "8080". These files carry
  // no "enabled" entry, and the address is read all the same.
  const std::vector<std::pair<ojson, std::string>> cases = {
      {" https://t.example.com/api// ", "https://t.example.com/api"},
      {" // ", ""},
      {"", ""},
      {nullptr, ""},
      {8080, "8080"},
  };
  for (const auto& [value, expected] : cases) {
    testing::write_file(program_ / "runtime_api_config.json", ojson{{"server", {{"base_url", value}}}}.dump());
    // An empty expectation stands for a refusal: base_url() must fail and not return an empty
    // address.
    if (expected.empty()) {
      EXPECT_EQ(outcome([&] { base_url(program_); }), MSG_NO_SERVICE) << value.dump();
    } else {
      EXPECT_EQ(base_url(program_), expected);
    }
  }
}

TEST_F(TemplateServiceTest, CatalogueItemsComeBackUnchangedOnlyWhenEveryItemIsSound) {
  TemplateServiceFake fake;
  point_at(fake.base_url() + "/");
  // The unknown "future" field must survive, and the numeric id and the negative version of the
  // second item must keep their JSON types, because the comparison is with the very objects that
  // were served.
  const ojson good = {{"id", "cloth_01"}, {"version", 3}, {"sha256", std::string(64, 'a')}, {"future", {1}}};
  const ojson numeric_id = {{"id", 1024}, {"version", -1}, {"sha256", std::string(64, '0')}};
  fake.set_catalog(ojson::array({good, numeric_id}));
  EXPECT_EQ(catalog(), (std::vector<CatalogItem>{good, numeric_id}));
  fake.set_catalog(ojson::array());
  EXPECT_TRUE(catalog().empty());

  auto with = [&](const char* key, const ojson& value) {
    ojson item = good;
    item[key] = value;
    return item;
  };
  auto without = [&](const char* key) {
    ojson item = good;
    item.erase(key);
    return item;
  };
  // Every row spoils one field of the sound item, apart from the last, which is no object at all.
  // A version must be a JSON integer, so even 2.0 fails, and a digest must be 64 lower-case hex
  // digits. An absent field and a digest that is not a string give other outcomes than a value of
  // the right type with bad content.
  const std::vector<std::pair<ojson, std::string>> items = {
      {with("version", 2.0), MSG_ITEM_INCOMPLETE},   {with("version", "2"), MSG_ITEM_INCOMPLETE},
      {with("sha256", std::string(64, 'A')), MSG_ITEM_INCOMPLETE},
      {with("sha256", std::string(63, 'a')), MSG_ITEM_INCOMPLETE},
      {with("sha256", 7), "<type>"},                 {with("id", "a.b"), MSG_BAD_ID},
      {without("id"), "<missing field>"},           {without("version"), "<missing field>"},
      {without("sha256"), "<missing field>"},       {ojson("text"), "<type>"},
  };
  for (const auto& [item, expected] : items) {
    fake.set_catalog(ojson::array({good, item}));  // one bad item fails the whole list
    EXPECT_EQ(outcome([&] { catalog(); }), expected) << item.dump();
  }
  // The 500 reply carries a well-formed body, so the status has to be judged before the body is
  // used. "?" marks the reply whose error text belongs to the JSON library; there the test asks
  // only for some text that is not one of the tags.
  const std::vector<std::tuple<int, std::string, std::string>> replies = {
      {500, R"({"templates": []})", "<status>"},
      {404, "", "<status>"},
      {200, "<html>", "?"},
      {200, "[]", "<type>"},
      {200, R"({"items": []})", "<missing field>"},
      {200, R"({"templates": {}})", "<type>"},
  };
  for (const auto& [status, body, expected] : replies) {
    fake.set_catalog_reply(status, body);
    const std::string got = outcome([&] { catalog(); });
    if (expected == "?") {
      EXPECT_FALSE(got.empty() || got.front() == '<') << body;  // the JSON reader's words
    } else {
      EXPECT_EQ(got, expected) << body;
    }
  }
}

TEST_F(TemplateServiceTest, CatalogueTravelsOnlyOverHttpsOrLoopback) {
  testing::TlsIdentity identity(dir_.path());
  // The client has to accept the fake's certificate, so CURL_CA_BUNDLE names the test's own
  // authority. The other two variables are unset, so that values from the surrounding environment
  // cannot change which authorities count.
  env_.set("CURL_CA_BUNDLE", identity.ca_file().string()).set("REQUESTS_CA_BUNDLE", std::nullopt).set("SSL_CERT_FILE", std::nullopt);
  TemplateServiceFake tls(identity);
  TemplateServiceFake plain;
  const ojson item = {{"id", "a"}, {"version", 1}, {"sha256", std::string(64, 'b')}};
  tls.set_catalog(ojson::array({item}));
  point_at(tls.base_url());
  EXPECT_EQ(catalog(), std::vector<CatalogItem>{item});

  // Leaving https for plain http is refused, even towards loopback.
  tls.redirect_catalog(plain.url(testing::TEMPLATE_CATALOG_PATH));
  EXPECT_EQ(outcome([&] { catalog(); }), MSG_SERVICE_HTTPS);
  // The message alone would not show when the refusal happened. A count of zero proves that the
  // redirect target was not contacted first.
  EXPECT_EQ(plain.catalog_requests(), 0);

  // Plain http only to an exact loopback host; nothing is sent otherwise.
  point_at("http://127.0.0.1.example.com:9");
  // The host merely begins with the loopback address, so a check by prefix would let it through.
  EXPECT_EQ(outcome([&] { catalog(); }), MSG_SERVICE_HTTPS);
  point_at("ftp://127.0.0.1/x");
  // Only the failure is pinned down for another scheme, not its wording.
  EXPECT_FALSE(outcome([&] { catalog(); }).empty());
  // Plain http to real loopback passes the address rule, so the failure has to come from the
  // connection itself, which finds nobody listening.
  point_at(fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port()));
  EXPECT_EQ(outcome([&] { catalog(); }), "<network>");
}

TEST_F(TemplateServiceTest, PackagePathsNameIdVersionAndDigest) {
  // The first 16 digits all differ and the other 48 are zeros, so the expected name shows exactly
  // which part of the digest goes into it.
  const ojson item = {{"id", "cloth_01"}, {"version", 3}, {"sha256", "0123456789abcdef" + std::string(48, '0')}};
  EXPECT_EQ(package_path(root_, item), root_ / "cloth_01_3_0123456789abcdef.xwtemplate");
  ojson older = item;
  older["version"] = -1;
  EXPECT_EQ(package_path(root_, older), root_ / "cloth_01_-1_0123456789abcdef.xwtemplate");
  ojson numeric = item;
  numeric["id"] = 1024;
  EXPECT_EQ(package_path(root_, numeric).filename(), "1024_3_0123456789abcdef.xwtemplate");
  ojson bad = item;
  bad["id"] = "../x";
  EXPECT_EQ(outcome([&] { package_path(root_, bad); }), MSG_BAD_ID);
  bad = item;
  // The digest becomes part of a file name, so one that holds path separators must be refused just
  // as a bad id is.
  bad["sha256"] = "../../../../../etc/x";
  EXPECT_EQ(outcome([&] { package_path(root_, bad); }), MSG_ITEM_INCOMPLETE);
  bad = item;
  bad.erase("version");
  EXPECT_EQ(outcome([&] { package_path(root_, bad); }), "<missing field>");
  // The root is checked too: the temporary folder itself, in place of the cache root, is refused
  // even with a sound item.
  EXPECT_EQ(outcome([&] { package_path(dir_.path(), item); }), MSG_SYSTEM_DRIVE);
}

// ---- download --------------------------------------------------------------

class DownloadTest : public TemplateServiceTest {
 protected:
  // The base set-up must run first, since package_path() needs root_ and point_at() needs
  // program_.
  void SetUp() override {
    TemplateServiceTest::SetUp();
    // The payload is 3 << 20 = 3145728 bytes plus "end", 3145731 in all, so it does not end on a
    // MiB boundary.
    bytes_ = fixtures::package_bytes("cloth_01", 3, std::string(3 << 20, 'z') + "end");
    // The returned item carries the url, size and digest that match the served bytes; the tests
    // below change one of them at a time.
    item_ = fake_.serve_package("cloth_01.zip", bytes_, "cloth_01", 3);
    point_at(fake_.base_url());
    // An older version and a stale file at the target's own name stay untouched
    // by every failure.
    older_ = root_ / "cloth_01_2_aaaaaaaaaaaaaaaa.xwtemplate";
    testing::write_file(older_, "older package");
    testing::write_file(package_path(root_, item_), "stale copy");
  }

  TemplateServiceFake fake_;
  std::string bytes_;
  ojson item_;
  fs::path older_;
};

TEST_F(DownloadTest, ACompletePackageIsInstalledWithMonotonicProgress) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const fs::path installed = fetch(item_, &calls);
  EXPECT_EQ(installed, package_path(root_, item_));
  EXPECT_EQ(testing::read_file(installed), bytes_);
  ASSERT_FALSE(calls.empty());
  // Every report names the full size as its total, the first already counts at least one byte, and
  // the count grows strictly, so there is neither an opening call with zero nor a repeated one.
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, bytes_.size());
    EXPECT_GE(calls[i].first, 1u);
    if (i) {
      EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
  }
  EXPECT_EQ(calls.back().first, bytes_.size());
  // For a package slightly over 3 MiB the division gives 3, so at most 4 calls are allowed.
  EXPECT_LE(calls.size(), bytes_.size() / (1 << 20) + 1);  // one call per 1 MiB piece
  // Nothing but the older package and the installed one.
  EXPECT_EQ(fixtures::snapshot(root_), (std::map<std::string, std::string>{
                                           {older_.filename().string(), "older package"},
                                           {installed.filename().string(), bytes_}}));
  // Twice in a row leaves no temporary file either.
  fetch(item_);
  EXPECT_EQ(fixtures::snapshot(root_).size(), 2u);
}

TEST_F(DownloadTest, ChunkedGzipAndDelayedBodiesArriveWhole) {
  for (PackageFault fault : {PackageFault::chunked, PackageFault::gzip, PackageFault::stall}) {
    // A pause of 1.5 s lies far below the read time-out, so the slow body must still count as a
    // success.
    fake_.set_stall(std::chrono::milliseconds(1500));
    fake_.set_fault("cloth_01.zip", fault);
    // The target is made stale again in each round. Otherwise the file installed by the round
    // before would satisfy the comparison.
    testing::write_file(package_path(root_, item_), "stale copy");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    EXPECT_EQ(testing::read_file(fetch(item_, &calls)), bytes_) << static_cast<int>(fault);
    ASSERT_FALSE(calls.empty());
    // For the gzip round this means that progress counts decoded bytes, not those on the wire.
    EXPECT_EQ(calls.back().first, bytes_.size());
    EXPECT_EQ(calls.back().second, bytes_.size());
  }
}

TEST_F(DownloadTest, EveryMisbehaviourLeavesTheFolderAsItWas) {
  const auto before = fixtures::snapshot(root_);
  struct Case {
    const char* name;
    PackageFault fault;
    std::string expected;
  };
  // A length announced too long leaves the transfer short of bytes, which is a network failure.
  // One announced too short ends the transfer normally with part of the body, and only the digest
  // can tell.
  const std::vector<Case> cases = {
      {"truncated", PackageFault::truncate, "<network>"},
      {"announces more", PackageFault::longer_length, "<network>"},
      {"announces less", PackageFault::shorter_length, MSG_DOWNLOAD_DIGEST},
      {"reset mid-body", PackageFault::reset_mid_body, "<network>"},
      {"404", PackageFault::status_404, "<status>"},
      {"500", PackageFault::status_500, "<status>"},
  };
  for (const Case& c : cases) {
    fake_.set_fault("cloth_01.zip", c.fault);
    EXPECT_EQ(outcome([&] { fetch(item_); }), c.expected) << c.name;
    EXPECT_EQ(fixtures::snapshot(root_), before) << c.name;
  }
  // The fault stays with the package name until it is changed, and the cases below need a server
  // that behaves.
  fake_.set_fault("cloth_01.zip", PackageFault::none);

  auto item_with = [&](const char* key, const ojson& value) {
    ojson item = item_;
    item[key] = value;
    return item;
  };
  // Flipping one bit keeps the length, so the size check passes and only the digest can catch the
  // change.
  std::string changed = bytes_;
  changed[changed.size() / 2] ^= 1;
  const ojson changed_item = fake_.serve_package("changed.zip", changed, "cloth_01", 3);
  // The announced size acts as an upper bound during the transfer. With one byte less, the body
  // runs past it and the size message appears; with one byte more, the body ends within it and the
  // digest message appears. A size given as a decimal string is accepted, while "many" is not. The
  // digest is compared exactly, so the same digits in capitals fail.
  const std::vector<std::pair<ojson, std::string>> items = {
      {item_with("size", bytes_.size() - 1), MSG_DOWNLOAD_SIZE},
      {item_with("size", bytes_.size() + 1), MSG_DOWNLOAD_DIGEST},
      {item_with("size", 0), MSG_DOWNLOAD_SIZE},
      {item_with("size", std::to_string(bytes_.size() + 1)), MSG_DOWNLOAD_DIGEST},
      {item_with("size", "many"), MSG_ITEM_INCOMPLETE},
      {item_with("url", changed_item["url"]), MSG_DOWNLOAD_DIGEST},
      {item_with("sha256", text::upper(item_["sha256"].get<std::string>())), MSG_DOWNLOAD_DIGEST},
      {item_with("url", "http://template.example.com/p.zip"), MSG_DOWNLOAD_HTTPS},
      {item_with("url", "http://127.0.0.1.example.com/p.zip"), MSG_DOWNLOAD_HTTPS},
      {item_with("url", "packages/missing.zip"), "<status>"},
  };
  for (const auto& [item, expected] : items) {
    EXPECT_EQ(outcome([&] { fetch(item); }), expected) << item.dump();
    EXPECT_EQ(fixtures::snapshot(root_), before) << item.dump();
  }
  ojson no_size = item_;
  no_size.erase("size");
  EXPECT_EQ(outcome([&] { fetch(no_size); }), "<missing field>");
  ojson no_url = item_;
  no_url.erase("url");
  EXPECT_EQ(outcome([&] { fetch(no_url); }), "<missing field>");
  EXPECT_EQ(fixtures::snapshot(root_), before);
}

// The package read time-out is 45 s of silence: this waits it out once.
TEST_F(DownloadTest, ABodyThatStallsPastTheReadTimeoutIsANetworkFailure) {
  const auto before = fixtures::snapshot(root_);
  // The silence lasts twice the time-out, so the client gives up before the server goes on.
  fake_.set_stall(std::chrono::seconds(90));
  fake_.set_fault("cloth_01.zip", PackageFault::stall);
  std::uint64_t last = 0;
  EXPECT_EQ(outcome([&] {
              download(root_, item_, [&](std::uint64_t done, std::uint64_t) { last = done; }, program_);
            }),
            "<network>");
  EXPECT_LT(last, bytes_.size());
  EXPECT_EQ(fixtures::snapshot(root_), before);
}

// The steps a benchmark reads: the rename comes only after the digest passed
// the last piece, and a download that fails never reaches it.
TEST_F(DownloadTest, ItsStepsAreTimedInTheOrderTheyHappen) {
  // Passing a DownloadPhases is optional, as fetch() shows by leaving it out. The start is taken
  // here, outside download(), to bound the first step from below.
  DownloadPhases at;
  const auto start = DownloadPhases::Clock::now();
  EXPECT_EQ(testing::read_file(download(root_, item_, [](std::uint64_t, std::uint64_t) {}, program_, &at)), bytes_);
  const std::vector<std::pair<const char*, DownloadPhases::Clock::time_point>> order = {
      {"start", start},          {"headers", at.headers},         {"first byte", at.first_byte},
      {"last byte", at.last_byte}, {"digested", at.digesting.ended}, {"renamed", at.installed}};
  // Neighbours may be equal, since two steps can fall within one tick of the clock.
  for (std::size_t i = 1; i < order.size(); ++i)
    EXPECT_LE(order[i - 1].second, order[i].second) << order[i - 1].first << " after " << order[i].first;
  EXPECT_GT(at.writing.count(), 0);
  EXPECT_GT(at.digesting.busy.count(), 0);
  EXPECT_GT(at.digesting.times.cpu.count(), 0);
  // The digest may never have had to wait, so zero is allowed here, unlike for the three durations
  // above.
  EXPECT_GE(at.digesting.times.waiting.count(), 0);

  DownloadPhases failed;
  fake_.set_fault("cloth_01.zip", PackageFault::reset_mid_body);
  EXPECT_EQ(outcome([&] { download(root_, item_, [](std::uint64_t, std::uint64_t) {}, program_, &failed); }),
            "<network>");
  // A default time point means that the step was not reached: the reset comes after the first
  // bytes, so first_byte is set while installed stays untouched.
  EXPECT_NE(failed.first_byte, DownloadPhases::Clock::time_point{});
  EXPECT_EQ(failed.installed, DownloadPhases::Clock::time_point{});
}

TEST_F(DownloadTest, AnEmptyPackageNeedsTheDigestOfNothing) {
  // Downloading checks bytes against the digest and not whether they form a package, so an empty
  // body with a matching digest is installed. It has no pieces, hence no progress call.
  const ojson empty = fake_.serve_package("empty.zip", "", "empty", 1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  EXPECT_EQ(testing::read_file(fetch(empty, &calls)), "");
  EXPECT_TRUE(calls.empty());
}

TEST_F(DownloadTest, OverHttpsARedirectToPlainHttpIsRefused) {
  testing::TlsIdentity identity(dir_.path());
  env_.set("CURL_CA_BUNDLE", identity.ca_file().string()).set("REQUESTS_CA_BUNDLE", std::nullopt).set("SSL_CERT_FILE", std::nullopt);
  TemplateServiceFake tls(identity);
  const ojson item = tls.serve_package("p.zip", bytes_, "cloth_01", 3);
  point_at(tls.base_url() + "/");
  EXPECT_EQ(testing::read_file(fetch(item)), bytes_);
  const auto before = fixtures::snapshot(root_);
  tls.set_fault("p.zip", PackageFault::redirect_to_http);
  EXPECT_EQ(outcome([&] { fetch(item); }), MSG_DOWNLOAD_HTTPS);
  EXPECT_EQ(fixtures::snapshot(root_), before);
  // A relative address under a plain-http base that is not loopback is refused
  // before anything is sent.
  point_at("http://template.example.com/base");
  // The item is the one that downloaded well above; only the base it is resolved against has
  // changed.
  EXPECT_EQ(outcome([&] { fetch(item); }), MSG_DOWNLOAD_HTTPS);
}

TEST_F(DownloadTest, AnEndlessBodyIsRefusedOnceItPassesTheSize) {
  fake_.serve_package("endless.zip", "", "endless", 1);
  fake_.set_fault("endless.zip", PackageFault::endless);
  ojson item = item_;
  // The rest of the item still describes the ordinary package. The size limit, 3 << 20 = 3145728
  // bytes, has to end the transfer, because an endless body never gets as far as a final digest.
  item["url"] = "packages/endless.zip";
  item["size"] = 3 << 20;
  const auto before = fixtures::snapshot(root_);
  std::uint64_t last = 0;
  EXPECT_EQ(outcome([&] {
              download(root_, item, [&](std::uint64_t done, std::uint64_t) { last = done; }, program_);
            }),
            MSG_DOWNLOAD_SIZE);
  // The piece that would cross the limit must not be reported as progress.
  EXPECT_LE(last, 3u << 20);
  EXPECT_EQ(fixtures::snapshot(root_), before);
}

// The 600 MiB cap holds whatever size the item announces (a transfer that long
// is the benchmark's business).
TEST(DownloadLimits, TheCapHoldsWhateverTheItemSays) {
  // The arguments are the bytes received so far and the size announced. Reaching either limit
  // exactly is allowed and one byte more is not: 4 of 4 passes, 5 of 4 fails, and MAX_BYTES + 1
  // fails although the item announces more. A negative size admits not even one byte.
  EXPECT_TRUE(within_download_limits(0, 0));
  EXPECT_TRUE(within_download_limits(MAX_BYTES, MAX_BYTES + 100));
  EXPECT_FALSE(within_download_limits(MAX_BYTES + 1, MAX_BYTES + 100));
  EXPECT_FALSE(within_download_limits(1, 0));
  EXPECT_FALSE(within_download_limits(5, 4));
  EXPECT_FALSE(within_download_limits(1, -1));
  EXPECT_TRUE(within_download_limits(4, 4));
}

}  // namespace
}  // namespace kestrune::mockups
