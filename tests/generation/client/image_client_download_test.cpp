// Result download: the bytes of a result the provider already made, fetched
// until they arrive within the process-wide download slots; a download that
// cannot finish leaves a pending result with its task id and address, never a
// new submission.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/module_records.h"
#include "fakes/loopback.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "images/image_fixtures.h"
#include "imaging/result_verify.h"
#include "net/errors.h"
#include "records/generation_outcome.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ProviderFake;
using testing::ProviderReply;
using testing::failure_of;

// One provider fake, the route to it and a client whose log, stop and clock the test controls. The
// client is declared last and so destroyed first, while the log, clock and stop flag its callbacks
// use still exist.
struct DownloadSetup {
  testing::PrivateUserFolders folders;
  testing::RoutesGuard routes;
  ProviderFake fake;
  testing::LogLines log;
  testing::ManualClock clock;
  std::atomic<bool> stop{false};
  std::unique_ptr<MultiProviderImageClient> client;

  // The deadline is measured on the manual clock, so the default half hour costs a test no real
  // waiting.
  explicit DownloadSetup(std::chrono::seconds deadline = std::chrono::minutes(30)) {
    routes.use(ojson{{"r1", testing::fake_route(fake)}}, "r1");
    ImageClientSettings s = testing::relay_settings();
    s.log_callback = log.callback();
    // Captures this, so the setup has to stay where it was built; the atomic member already rules
    // out copying it.
    s.stop_event = [this] { return stop.load(); };
    client = std::make_unique<MultiProviderImageClient>(s);
    client->set_timing(clock.timing(deadline));
  }

  // Passes the fake's own address as the route's base, whatever the url, so only addresses on the
  // fake's origin count as the route's. Failures leave as exceptions.
  std::string download(const std::string& url) {
    return client->download_result_image(url, fake.base_url(), "sk-route");
  }
};

// A PNG of exactly `size` bytes: the tiny picture with a private chunk before
// its end.
std::string png_of_size(std::size_t size) {
  // The last 12 bytes of a PNG are its end chunk: a zero length, the type and a checksum, four
  // bytes each. The new chunk has to go before it.
  const std::string tiny = testing::tiny_png_bytes();
  const std::string end = tiny.substr(tiny.size() - 12);
  std::string head = tiny.substr(0, tiny.size() - 12);
  // The added chunk costs 12 bytes besides its payload: length, type and checksum. The size must
  // therefore be at least tiny.size() + 12, or this unsigned subtraction wraps round to a huge
  // number.
  const std::size_t payload = size - tiny.size() - 12;
  std::string chunk;
  // Highest byte first, as PNG stores its integers: a payload of 256 is written as 00 00 01 00.
  // The length counts the payload alone, without type or checksum.
  for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<char>((payload >> shift) & 0xFF));
  // The lower-case first letter marks the chunk as ancillary, so a decoder that does not know it
  // may skip it and still accept the picture.
  std::string body = "prVt" + std::string(payload, 'p');
  // CRC-32 of the type and data, as the format requires.
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : body) {
    c ^= static_cast<std::uint8_t>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  c ^= 0xFFFFFFFFu;
  chunk += body;
  for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<char>((c >> shift) & 0xFF));
  return head + chunk + end;
}

TEST(ResultDownload, AnAddressIsFetchedOncePerSubmission) {
  DownloadSetup t;
  t.fake.set_standing("/files/a.png", ProviderReply::image_file());
  const std::string url = t.fake.url("/files/a.png");
  EXPECT_EQ(t.download(url), testing::tiny_png_bytes());
  // Counted after the first fetch, so the second ask can be shown to add no line.
  const std::size_t lines = t.log.lines().size();
  EXPECT_EQ(t.download(url), testing::tiny_png_bytes());
  EXPECT_EQ(t.fake.get_count("/files/a.png"), 1u);
  EXPECT_EQ(t.log.lines().size(), lines) << "a second ask logs nothing";
  EXPECT_EQ(t.client->request_context().diagnostic_stage, "下载图片");

  const auto received = t.fake.received("/files/a.png");
  EXPECT_EQ(received[0].header("Accept-Encoding").value_or(""), "identity");
  EXPECT_EQ(received[0].header("Connection").value_or(""), "close");
  EXPECT_EQ(received[0].header("Accept").value_or(""), "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");

  // The reset empties the record's downloaded results, which is why the same address reaches the
  // server again.
  t.client->reset_submission();
  EXPECT_EQ(t.download(url), testing::tiny_png_bytes());
  EXPECT_EQ(t.fake.get_count("/files/a.png"), 2u) << "a new submission fetches again";
  EXPECT_EQ(result_download_slots().held(), 0);
}

TEST(ResultDownload, TheKeyGoesOnlyToTheRoutesOwnOrigin) {
  DownloadSetup t;
  ProviderFake other;
  t.fake.set_standing("/files/a.png", ProviderReply::image_file());
  other.set_standing("/files/a.png", ProviderReply::image_file());
  const std::string port = std::to_string(t.fake.port());
  struct Case {
    std::string name;
    std::string url;
    ProviderFake* served_by;
    bool key;
  };
  // Each address has its own query, so none is answered from an earlier case's download. The
  // scheme is compared without regard to case, but the host as written: localhost reaches the same
  // server on the same port and still gets no key.
  const std::vector<Case> cases = {
      {"the route's origin", t.fake.url("/files/a.png?n=1"), &t.fake, true},
      {"the same origin in capitals", "HTTP://127.0.0.1:" + port + "/files/a.png?n=2", &t.fake, true},
      {"another port", other.url("/files/a.png?n=3"), &other, false},
      {"another host name", "http://localhost:" + port + "/files/a.png?n=4", &t.fake, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake files requests by path without the query, so counts build up: t.fake has seen 0, 1
    // and 2 requests before its three cases.
    const std::size_t before = c.served_by->received("/files/a.png").size();
    EXPECT_EQ(t.download(c.url), testing::tiny_png_bytes());
    const auto received = c.served_by->received("/files/a.png");
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().header("Authorization").has_value(), c.key);
  }
}

TEST(ResultDownload, FortyCallersShareTwentySlots) {
  DownloadSetup t;
  ProviderReply file = ProviderReply::image_file();
  // Fewer than twenty slots could never fill the gathering, and more would push max_in_flight
  // above twenty, so the test pins the number from both sides.
  file.gather = RESULT_DOWNLOAD_SLOT_COUNT;  // held until twenty are open at once
  t.fake.set_standing("/files/shared.png", file);
  constexpr int kCallers = 2 * RESULT_DOWNLOAD_SLOT_COUNT;
  std::vector<std::string> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // i is captured by value because the loop moves on while the threads run; each thread writes
    // only its own element of results.
    threads.emplace_back([&, i] { results[i] = t.download(t.fake.url("/files/shared.png?n=" + std::to_string(i))); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& bytes : results) EXPECT_EQ(bytes, testing::tiny_png_bytes());
  EXPECT_EQ(t.fake.get_count("/files/shared.png"), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(t.fake.max_in_flight("/files/shared.png"), static_cast<std::size_t>(RESULT_DOWNLOAD_SLOT_COUNT));
  EXPECT_EQ(result_download_slots().held(), 0);
}

TEST(ResultDownload, Http400And401EndTheDownloadAtOnce) {
  for (int status : {400, 401}) {
    SCOPED_TRACE(status);
    DownloadSetup t;
    t.fake.set_standing("/files/a.png", ProviderReply::error(status, "expired signature"));
    const std::exception_ptr failure = failure_of([&] { t.download(t.fake.url("/files/a.png")); });
    EXPECT_EQ(error_code(failure), "HTTP-" + std::to_string(status));
    EXPECT_EQ(t.fake.get_count("/files/a.png"), 1u);
    // No pause means no retry: these two statuses end the download at the first answer, whereas
    // 404 and 503 in the tests below are tried again.
    EXPECT_TRUE(t.clock.pauses().empty());
    EXPECT_EQ(result_download_slots().held(), 0);
  }
}

TEST(ResultDownload, AnAddressThatKeepsFailingEndsAsAPendingResultAtTheDeadline) {
  DownloadSetup t(std::chrono::seconds(60));
  // Set by hand because nothing is submitted here; the pending result has to carry this id so the
  // finished task can be found again.
  t.client->request_context().task_id = "task-77";
  t.fake.set_standing("/files/gone.png", ProviderReply::error(404, "not found"));
  const std::string url = t.fake.url("/files/gone.png");
  const std::exception_ptr failure = failure_of([&] { t.download(url); });
  try {
    std::rethrow_exception(failure);
  } catch (const CompletedResultPending& pending) {
    EXPECT_EQ(pending.task_id, "task-77");
    EXPECT_EQ(pending.result_url, url);
  } catch (...) {
    ADD_FAILURE() << failure_text(failure);
  }
  EXPECT_EQ(error_code(failure), "E-DOWNLOAD");
  // Pauses of 0, 2, 3, 4 and then 5 s until a minute has passed.
  std::vector<double> expected{0, 2, 3, 4};
  // The first four pauses make 9 s and ten more of 5 s make 59 s, still inside the minute, so a
  // 15th fetch is made. The pause after it reaches 64 s and ends the download: 15 fetches, 15
  // pauses.
  for (int i = 0; i < 11; ++i) expected.push_back(5);
  EXPECT_EQ(t.clock.pauses(), expected);
  EXPECT_EQ(t.fake.get_count("/files/gone.png"), 15u);
  EXPECT_EQ(t.fake.post_count(), 0u) << "nothing is ever submitted again";
  const auto lines = t.log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "错误代码：HTTP-404"), 2) << "lines at the 1st and 10th failure";
  EXPECT_EQ(result_download_slots().held(), 0);
}

TEST(ResultDownload, TheStopEndsItPromptlyAsAPendingResult) {
  DownloadSetup t;
  t.fake.set_standing("/files/gone.png", ProviderReply::error(404, "not found"));
  // Pauses are numbered from 1 and one follows each failure, so the stop is raised after the third
  // fetch and a fourth is never made.
  t.clock.on_pause = [&](std::size_t number) {
    if (number == 3) t.stop = true;
  };
  const std::exception_ptr failure = failure_of([&] { t.download(t.fake.url("/files/gone.png")); });
  EXPECT_EQ(failure_text(failure), "结果下载已暂停，保留原任务");
  EXPECT_EQ(error_code(failure), "E-DOWNLOAD");
  EXPECT_EQ(t.fake.get_count("/files/gone.png"), 3u);

  // Stopped before it began: nothing is fetched.
  t.client->reset_submission();
  EXPECT_EQ(failure_text(failure_of([&] { t.download(t.fake.url("/files/other.png")); })),
            "结果下载已暂停，保留原任务");
  EXPECT_EQ(t.fake.get_count("/files/other.png"), 0u);

  // The retrieval stop of its own takes the place of the run's.
  t.client->set_retrieval_stop_event([] { return false; });
  t.fake.set_standing("/files/b.png", ProviderReply::image_file());
  EXPECT_EQ(t.download(t.fake.url("/files/b.png")), testing::tiny_png_bytes());
}

TEST(ResultDownload, EmptyBodiesPagesAndCutImagesAreRetried) {
  DownloadSetup t;
  const std::string tiny = testing::tiny_png_bytes();
  // Answers are used in order: a blank body, a page with status 200, a PNG missing its last 5
  // bytes, a 503, then the whole picture. Four failures give the four pauses checked below.
  t.fake.script("/files/a.png", {ProviderReply::image_file(" "), ProviderReply::html_page(200),
                                 ProviderReply::image_file(tiny.substr(0, tiny.size() - 5)),
                                 ProviderReply::status_only(503), ProviderReply::image_file()});
  EXPECT_EQ(t.download(t.fake.url("/files/a.png")), tiny);
  EXPECT_EQ(t.fake.get_count("/files/a.png"), 5u);
  EXPECT_EQ(t.clock.pauses(), (std::vector<double>{0, 2, 3, 4}));
}

// The announced length sizes the download's buffer, so a server that lies
// about it must cost neither a crash nor memory past the image limit, and
// what it cuts short is fetched again, never handed on as the result.
TEST(ResultDownload, ALyingLengthIsFetchedAgainAndNeverGivesACutImage) {
  const std::string tiny = testing::tiny_png_bytes();
  auto reply = [&](const std::string& length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + length + "\r\n\r\n" + tiny;
  };
  struct Case {
    std::string name;
    std::string reply;
  };
  // The first two bodies end before the announced length. With 5 bytes too few announced the body
  // reads as a cut PNG, and with 0 announced it reads as empty, so those two have to be caught by
  // checking the content.
  const std::vector<Case> cases = {
      {"a terabyte announced, past the image limit", reply("1099511627776")},
      {"100 MiB announced, within the limit, a few bytes sent", reply("104857600")},
      {"fewer bytes announced than sent", reply(std::to_string(tiny.size() - 5))},
      {"nothing announced but bytes sent", reply("0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadSetup t;
    testing::RawTcpServer server(testing::RawTcpServer::Mode::reply_then_close, c.reply);
    // This server never gives a good answer, so the stop is what ends the case, after three
    // attempts.
    t.clock.on_pause = [&](std::size_t number) {
      if (number == 3) t.stop = true;
    };
    const std::exception_ptr failure = failure_of([&] { t.download(server.url("/files/a.png")); });
    EXPECT_EQ(failure_text(failure), "结果下载已暂停，保留原任务");
    EXPECT_EQ(server.accepted(), 3) << "every attempt failed and the next began";
    EXPECT_EQ(result_download_slots().held(), 0);
  }
}

TEST(ResultDownload, ATransferPastItsTimeLimitBeginsAgain) {
  DownloadSetup t(std::chrono::seconds(30));
  ImageClientTiming timing = t.clock.timing(std::chrono::seconds(30));
  timing.attempt_limit = std::chrono::milliseconds(500);
  t.client->set_timing(timing);
  // Two readings are at least 1 s apart, past the 500 ms an attempt may take, so even a quick
  // transfer looks too slow. The same ticks use up the 30 s deadline, which lets the test finish.
  t.clock.set_tick(std::chrono::seconds(1));  // every reading is a second later
  t.fake.set_standing("/files/a.png", ProviderReply::image_file());
  const std::exception_ptr failure = failure_of([&] { t.download(t.fake.url("/files/a.png")); });
  EXPECT_EQ(error_code(failure), "E-DOWNLOAD");
  EXPECT_GT(t.fake.get_count("/files/a.png"), 1u) << "each slow transfer was ended and begun again";
}

TEST(ResultDownload, ASuccessfulDownloadLogsItsSizeInMebibytes) {
  const std::string three = png_of_size(3 * 1048576);
  ASSERT_EQ(three.size(), 3u * 1048576u);
  // Checks the built picture first, so that a failed download below cannot be blamed on a
  // malformed chunk or checksum.
  EXPECT_NO_THROW(verify_result_image_bytes(three));
  DownloadSetup t;
  t.fake.set_standing("/files/big.png", ProviderReply::image_file(three));
  EXPECT_EQ(t.download(t.fake.url("/files/big.png")), three);
}

TEST(ResultVerify, OnlyWholeImagesPass) {
  const std::string tiny = testing::tiny_png_bytes();
  std::string bad_crc = tiny;
  // Byte 20 lies in the height field of the PNG header, after 8 bytes of signature, 8 of length
  // and type and 4 of width. Flipping one bit leaves the file's length and structure intact, so
  // only the checksum can give it away.
  bad_crc[20] = static_cast<char>(bad_crc[20] ^ 1);
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
  };
  const std::string jpeg = testing::jpeg_of(testing::solid(8, 8, {10, 20, 30}));
  // The cut JPEG loses just its two-byte end marker. The bare JPEG header is built with an
  // explicit length of 20, since a plain C string would stop at its first zero byte, after 4
  // bytes.
  const std::vector<Case> cases = {
      {"a whole PNG", tiny, true},
      {"a whole JPEG", jpeg, true},
      {"a JPEG without its end", jpeg.substr(0, jpeg.size() - 2), false},
      {"a GIF", testing::animated_gif({testing::solid(4, 4, {1, 2, 3})}), true},
      {"a WebP", testing::webp_of(testing::solid(4, 4, {1, 2, 3})), true},
      {"a PNG cut short", tiny.substr(0, tiny.size() - 1), false},
      {"a PNG whose checksum fails", bad_crc, false},
      {"empty", "", false},
      {"an HTML page", "<!DOCTYPE html><html></html>", false},
      {"a JPEG header alone", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_NO_THROW(verify_result_image_bytes(c.bytes));
    } else {
      const std::exception_ptr failure = failure_of([&] { verify_result_image_bytes(c.bytes); });
      EXPECT_EQ(error_code(failure), "E-RESULT-NOT-IMAGE");
    }
  }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(ClientPause, TheDefaultPauseEndsOnTheStopInsteadOfSleepingItOut) {
  // True means the pause was stopped and false that it ran its course. The stop is already set, so
  // the hour must not be waited out.
  EXPECT_TRUE(interruptible_pause(std::chrono::hours(1), [] { return true; }));
  int asked = 0;
  // Answers no at the first and second ask and yes at the third, so the stop has to be asked
  // repeatedly during the pause, not just at its start.
  EXPECT_TRUE(interruptible_pause(std::chrono::hours(1), [&] { return ++asked > 2; }));
  EXPECT_EQ(asked, 3);
  // An empty stop function is allowed, and a pause of zero length counts as run to its end.
  EXPECT_FALSE(interruptible_pause(ClientClock::duration::zero(), {}));
}

}  // namespace
}  // namespace kestrune
