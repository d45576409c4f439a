/*
 * Runs send and download_to_file against loopback servers and checks replies, redirects, size
 * caps, failures, TLS, proxies, threads and hooks. A typical test registers handlers, starts its
 * server, builds a Request with get, and either inspects the Response or catches the exception
 * with failure_of and compares its type, code and kind. Handlers run on the server's threads, so
 * what they record for the test sits behind a mutex or in an atomic. A few tests change settings
 * that outlive a request, such as the whole-reply bound and the default CA bundle, and put them
 * back for the tests that follow.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "core/tls_trust.h"
#include "fakes/loopback.h"
#include "net/errors.h"
#include "net/net_test_util.h"
#include "net/reply_bound.h"
#include "records/generation_outcome.h"
#include "support/test_support.h"

namespace kestrune::net {
namespace {

using testing::failure_of;
using testing::has_kind;
using testing::LoopbackServer;
using testing::type_of;

// Short time-outs keep the failure tests quick; the servers hold longer.
constexpr Timeouts kQuick{2, 1};

// Turning trust_env off keeps proxy and CA variables of the machine running the tests out of the
// requests; tests about the environment turn it on again. The method is left at its default, and
// POST tests set it themselves.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = kQuick;
  r.trust_env = false;
  return r;
}

// ---- Replies ---------------------------------------------------------------

TEST(HttpReplies, GetGivesStatusHeadersAndBodyWithTheHeaderHookFirst) {
  LoopbackServer srv;
  srv.server().Get("/task", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Task-Id", "t-42");
    // Echoes the parameters as the server decoded them, so the comparison below covers the whole
    // round trip of encoding and decoding.
    res.set_content(R"({"q":")" + req.get_param_value("q") + R"(","n":")" + req.get_param_value("n") + "\"}",
                    "application/json");
  });
  srv.start();

  std::vector<std::string> order;
  Request r = get(srv.url("/task"));
  // The "&" and "=" inside the value would split it if they went out raw: the server would then
  // see q as "a b" and a separate parameter c.
  r.params = {{"q", "a b&c=中"}, {"n", "1"}};
  // Writes to the same list as the line after send, which proves that the hook ran before send
  // returned and that status and headers were already readable in it.
  r.on_headers = [&](const ResponseHead& head) {
    order.push_back("headers " + std::to_string(head.status) + " " + head.header("x-task-id").value_or("-"));
  };
  Response resp = send(r);
  order.push_back("returned");

  EXPECT_EQ(resp.status, 200);
  // Set as X-Task-Id, looked up as x-task-id in the hook and as X-TASK-ID here: header names match
  // without regard to case.
  EXPECT_EQ(resp.header("X-TASK-ID").value_or(""), "t-42");
  EXPECT_EQ(resp.json()["q"], "a b&c=中");
  EXPECT_EQ(resp.json()["n"], "1");
  EXPECT_EQ(order, (std::vector<std::string>{"headers 200 t-42", "returned"}));
}

// send returns a Response for 4xx and 5xx statuses too; the exception comes from raise_for_status,
// so a caller that wants one has to ask for it.
TEST(HttpReplies, ErrorStatusesAreRepliesAndRaiseOnlyOnRequest) {
  LoopbackServer srv;
  srv.server().Get("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"detail":"服务器内部错误"})", "application/json");
  });
  srv.server().Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
  });
  srv.start();

  // The key in the query is there for the check below that the text of the raised error leaves it
  // out.
  Response boom = send(get(srv.url("/boom?key=SECRET1")));
  EXPECT_EQ(boom.status, 500);
  EXPECT_FALSE(boom.ok());
  EXPECT_EQ(boom.json()["detail"], "服务器内部错误");
  auto raised = failure_of([&] { raise_for_status(boom); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(type_of(raised), "HttpStatusError");
  EXPECT_EQ(error_code(raised), "HTTP-500");
  EXPECT_EQ(failure_text(raised).find("SECRET1"), std::string::npos) << failure_text(raised);

  Response html = send(get(srv.url("/html")));
  EXPECT_EQ(html.status, 502);
  // The 502 reply was accepted as a Response; the HTML fails when json() tries to parse it, with a
  // type of its own.
  auto not_json = failure_of([&] { html.json(); });
  EXPECT_EQ(type_of(not_json), "InvalidJsonReply");
  Response missing = send(get(srv.url("/nowhere")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_code(failure_of([&] { raise_for_status(missing); })), "HTTP-404");
  // 399 is the last status below the error range, so it must pass. A bare ResponseHead is enough,
  // as no body is needed to decide.
  ResponseHead redirect;
  redirect.status = 399;
  EXPECT_NO_THROW(raise_for_status(redirect));
}

TEST(HttpReplies, PostSendsJsonWithoutExpectAndNeverFollowsARedirect) {
  LoopbackServer srv;
  std::mutex mu;
  std::vector<std::string> seen;
  srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Only /echo records, so the length of the list tells how many requests reached it. A
      // request without an Expect header gives the empty value in "expect=".
      seen.push_back("expect=" + req.get_header_value("Expect") + " type=" + req.get_header_value("Content-Type"));
    }
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  srv.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    // 307 asks the client to repeat the same method and body at the new address, so following it
    // would submit the POST a second time.
    res.status = 307;
    res.set_header("Location", "/echo");
  });
  srv.start();

  // Larger than the size at which libcurl would ask for "100-continue".
  Request r = get(srv.url("/echo"));
  r.method = "POST";
  // 3 << 20 makes 3145728 bytes of prompt. json() stores the serialised text in r.body, whose size
  // is compared below with the count the server sends back.
  r.json(ojson{{"prompt", std::string(3 << 20, 'x')}, {"名称", "值"}});
  Response resp = send(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::to_string(r.body->size()));

  Request moved = get(srv.url("/moved"));
  moved.method = "POST";
  moved.json(ojson{{"a", 1}});
  Response not_followed = send(moved);
  EXPECT_EQ(not_followed.status, 307);
  EXPECT_EQ(not_followed.header("location").value_or(""), "/echo");

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 1u);  // the redirect target was never asked
  EXPECT_EQ(seen[0], "expect= type=application/json");
}

TEST(HttpReplies, MultipartBodyCarriesFieldsAndFiles) {
  testing::TempDir dir;
  // The length is the 8 signature bytes plus the 4 of "DATA". The first byte is not valid UTF-8,
  // so handling the file as text on the way would show up in the comparison.
  testing::write_file(dir / "ref.png", std::string("\x89PNG\r\n\x1a\nDATA", 12));
  LoopbackServer srv;
  std::mutex mu;
  std::vector<std::string> parts;
  srv.server().Post("/images/edits", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [name, part] : req.files)
      parts.push_back(name + "|" + part.filename + "|" + part.content_type + "|" + part.content);
    res.set_content("{}", "application/json");
  });
  srv.start();

  Request r = get(srv.url("/images/edits"));
  r.method = "POST";
  // A part takes its content either from data or from a file. The plain field has no file name or
  // content type, which leaves the two gaps in "prompt|||" below.
  r.form = {FormPart{.name = "prompt", .data = "换个背景"},
            FormPart{.name = "image", .file = dir / "ref.png", .filename = "ref.png", .content_type = "image/png"}};
  EXPECT_EQ(send(r).status, 200);
  std::lock_guard<std::mutex> lock(mu);
  // Sorting puts image before prompt, so the indexes below do not depend on the order in which the
  // server hands out the parts.
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "image|ref.png|image/png|" + testing::read_file(dir / "ref.png"));
  EXPECT_EQ(parts[1], "prompt|||换个背景");

  Request missing = r;
  // form[1] is the image part. The path is opened for the request and not when the form is filled
  // in, so the missing file surfaces as a failure of send.
  missing.form[1].file = dir / "gone.png";
  auto failure = failure_of([&] { send(missing); });
  EXPECT_TRUE(has_kind(failure, Kind::file_not_found));
}

TEST(HttpReplies, FileBodyStreamsHeadFileAndTail) {
  testing::TempDir dir;
  // Larger than libcurl's upload buffer, so the file goes in several reads.
  std::string middle;
  // Consecutive numbers make each stretch of the text different, so a lost, repeated or swapped
  // block changes the result, which a run of one letter would hide. The loop stops at the first
  // size of 300000 or more.
  for (int i = 0; middle.size() < 300000; ++i) middle += std::to_string(i) + ",";
  testing::write_file(dir / "requests.part", middle);
  LoopbackServer srv;
  std::mutex mu;
  std::string received, type;
  srv.server().Post("/batch", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    received = req.body;
    type = req.get_header_value("Content-Type");
    res.set_content("{}", "application/json");
  });
  srv.start();

  Request r = get(srv.url("/batch"));
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  // The file holds just the middle; the brackets are sent around it, so the server must receive
  // two bytes more than the file has.
  r.file_body = FileBody{"[", dir / "requests.part", "]"};
  EXPECT_EQ(send(r).status, 200);
  {
    // The block releases the lock before the next send, because the handler takes the same mutex.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(received, "[" + middle + "]");
    EXPECT_EQ(type, "application/json");
  }

  Request missing = r;
  missing.file_body->file = dir / "gone.part";
  auto failure = failure_of([&] { send(missing); });
  EXPECT_TRUE(has_kind(failure, Kind::file_not_found));
}

// ---- Redirects -------------------------------------------------------------

TEST(HttpRedirects, GetFollowsAtMostFiveAndDropsCredentialsOnAnotherOrigin) {
  LoopbackServer srv;
  // Each hop redirects to the next lower number and /hop/1 to /end. /hop/5 therefore takes exactly
  // five redirects (4, 3, 2, 1, end), and /hop/6 needs one too many.
  srv.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.status = 302;
    res.set_header("Location", n > 1 ? "/hop/" + std::to_string(n - 1) : "/end");
  });
  srv.server().Get("/to-localhost", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    // Reaches the same server under the name localhost instead of 127.0.0.1. The host differs, so
    // this counts as another origin although the machine is the same.
    res.set_header("Location", srv.localhost_url("/end"));
  });
  srv.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "ftp://127.0.0.1/file");
  });
  srv.server().Get("/end", [](const httplib::Request& req, httplib::Response& res) {
    // Sends back the headers that arrived at the last stop, which lets the tests read from the
    // body what survived the redirects.
    res.set_content("auth=" + req.get_header_value("Authorization") +
                        " goog=" + req.get_header_value("x-goog-api-key") + " other=" + req.get_header_value("X-Trace"),
                    "text/plain");
  });
  srv.start();

  auto with_keys = [](Request r) {
    r.headers = {{"Authorization", "Bearer sk-1"}, {"x-goog-api-key", "g-1"}, {"X-Trace", "t"}};
    return r;
  };

  Response same_origin = send(with_keys(get(srv.url("/hop/5"))));
  EXPECT_EQ(same_origin.body, "auth=Bearer sk-1 goog=g-1 other=t");
  // The Location headers were relative, so this also shows that they are resolved against the
  // current URL and that Response::url names the final address.
  EXPECT_EQ(same_origin.url, srv.url("/end"));

  Response other_host = send(with_keys(get(srv.url("/to-localhost"))));
  // Both credential headers are gone while X-Trace is kept: the change of origin removes secrets,
  // not all headers.
  EXPECT_EQ(other_host.body, "auth= goog= other=t");

  auto too_many = failure_of([&] { send(with_keys(get(srv.url("/hop/6")))); });
  EXPECT_EQ(type_of(too_many), "TooManyRedirects");

  Request limited = get(srv.url("/hop/1"));
  // A limit of zero means "do not follow": the 302 comes back as an ordinary reply, whereas
  // running past a limit of five raises TooManyRedirects.
  limited.max_redirects = 0;
  EXPECT_EQ(send(limited).status, 302);

  // The scheme is checked again for a redirect target, with the same failure type as for an ftp
  // URL passed in directly.
  auto ftp = failure_of([&] { send(get(srv.url("/to-ftp"))); });
  EXPECT_EQ(type_of(ftp), "InvalidSchema");
}

// ---- Body caps and downloads -----------------------------------------------

TEST(HttpBodies, BodiesOverTheCapFailTheAttempt) {
  LoopbackServer srv;
  // This route announces its length up front; /chunked below does not, so there the cap can only
  // be noticed by counting what arrives.
  srv.server().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'a'), "application/octet-stream");
  });
  srv.server().Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
    const size_t total = std::stoul(req.get_param_value("n"));
    // total is captured by value because the provider runs after the handler has returned and its
    // locals are gone.
    res.set_chunked_content_provider("application/octet-stream", [total](size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      // Pieces of at most 100 bytes: for 1001 the limit is reached exactly after ten, and the
      // eleventh, a single byte, goes over it.
      std::string piece(std::min<size_t>(100, total - offset), 'b');
      return sink.write(piece.data(), piece.size());
    });
  });
  srv.start();

  struct Case {
    const char* path;
    size_t size;
    bool fails;
  };
  // The limit is inclusive: 1000 bytes pass under a limit of 1000 and 1001 fail, with or without
  // an announced length.
  const Case cases[] = {
      {"/sized", 1000, false}, {"/sized", 1001, true}, {"/chunked", 1000, false}, {"/chunked", 1001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    Request r = get(srv.url(c.path));
    r.params = {{"n", std::to_string(c.size)}};
    r.body_limit = 1000;
    if (c.fails) {
      auto failure = failure_of([&] { send(r); });
      EXPECT_EQ(type_of(failure), "ContentTooLarge");
      // Asking again would bring the same oversized body, so the failure must not look like a
      // connection problem worth a retry.
      EXPECT_FALSE(is_connection_or_timeout(failure));
    } else {
      EXPECT_EQ(send(r).body.size(), c.size);
    }
  }
}

// A kept body is sized by the length its reply announces: a lying length
// costs no crash and no memory past the limit, and a body cut short of it is a
// failure, not a shorter reply.
TEST(HttpBodies, ALyingLengthIsRefusedOrFailsAsACutBody) {
  auto reply = [](const std::string& length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + length + "\r\n\r\n{\"a\":1}";
  };
  struct Case {
    std::string name;
    std::string reply;
    std::string type;  // of the failure; empty: the body that arrives
    std::string body;
  };
  // The body sent is seven bytes in each row; only the announced length changes. 1001 is refused
  // on the announcement alone, since seven bytes would fit. 1000 is within the limit but leaves
  // 993 bytes missing, so it counts as cut short. A length too large for 64 bits is disregarded,
  // and the body ends where the connection closes.
  const std::vector<Case> cases = {
      {"a terabyte, past the limit", reply("1099511627776"), "ContentTooLarge", ""},
      {"just past the limit", reply("1001"), "ContentTooLarge", ""},
      {"at the limit, seven bytes sent", reply("1000"), "ChunkedEncodingError", ""},
      {"the length of what is sent", reply("7"), "", "{\"a\":1}"},
      {"beyond any number", reply("99999999999999999999999"), "", "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawTcpServer server(testing::RawTcpServer::Mode::reply_then_close, c.reply);
    Request r = get(server.url());
    r.body_limit = 1000;
    if (c.type.empty()) {
      EXPECT_EQ(send(r).body, c.body);
    } else {
      EXPECT_EQ(type_of(failure_of([&] { send(r); })), c.type);
    }
    // One connection per send: a failed attempt is reported, not repeated underneath the caller.
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(HttpBodies, DownloadReplacesTheTargetOnlyWhenTheWholeBodyArrived) {
  testing::TempDir dir;
  LoopbackServer srv;
  srv.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'z'), "image/png");
  });
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"detail":"no such result"})", "application/json");
  });
  srv.start();
  const auto target = dir / "result.png";
  testing::write_file(target, "old");
  // Counts files with ".part" in their name, the traces an unfinished download would leave beside
  // the target.
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      n += e.path().filename().string().find(".part") != std::string::npos;
    return n;
  };

  // An error status does not touch the target; its body is kept in the Response, where the caller
  // can read the server's explanation.
  Response missing = download_to_file(get(srv.url("/missing")), target);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "no such result");
  EXPECT_EQ(testing::read_file(target), "old");

  Request capped = get(srv.url("/file"));
  // 300000 bytes against a limit of 1000: the download fails and the old content has to be still
  // in place.
  capped.body_limit = 1000;
  EXPECT_EQ(type_of(failure_of([&] { download_to_file(capped, target); })), "ContentTooLarge");
  EXPECT_EQ(testing::read_file(target), "old");

  Response ok = download_to_file(get(srv.url("/file")), target);
  EXPECT_EQ(ok.status, 200);
  // The content went to the file, so the Response carries status and headers but no copy of the
  // body.
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(testing::read_file(target), std::string(300000, 'z'));
  // Checked after all three downloads, so the refused and the capped one must have left nothing
  // behind either.
  EXPECT_EQ(leftovers(), 0);
}

// ---- Failures --------------------------------------------------------------

struct FailureExpectation {
  std::string type;
  std::string code;
  // Whether the submission certainly did not go out. Callers need this apart from retryable: after
  // a read time-out the server may already be working on the request.
  bool never_sent;
  bool retryable;
};

// ASSERT_TRUE returns from this helper alone, which keeps a null failure away from the queries
// below; the calling test carries on with its next line.
void expect_failure(const std::exception_ptr& failure, const FailureExpectation& want) {
  ASSERT_TRUE(failure) << "no failure";
  EXPECT_EQ(type_of(failure), want.type) << failure_text(failure);
  EXPECT_EQ(error_code(failure), want.code) << failure_text(failure);
  EXPECT_EQ(submission_not_sent(failure), want.never_sent) << failure_text(failure);
  EXPECT_EQ(is_connection_or_timeout(failure), want.retryable) << failure_text(failure);
  EXPECT_TRUE(has_kind(failure, Kind::http));
}

// Covers both places where a peer can fall silent: before any header and in the middle of a body.
// Both must give the same type, code and rules.
TEST(HttpFailures, ReadTimeOutWhileWaitingForTheReplyAndInsideTheBody) {
  LoopbackServer srv;
  srv.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    // Held for far longer than the one-second read limit in kQuick, so the client gives up first.
    srv.hold(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  srv.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      // The first call delivers the 11 bytes of {"partial": and so gets headers and some body to
      // the client; the second call stalls.
      if (offset == 0) return sink.write("{\"partial\":", 11);
      srv.hold(std::chrono::seconds(20));
      return false;
    });
  });
  srv.start();

  auto silent = failure_of([&] { send(get(srv.url("/silent"))); });
  expect_failure(silent, {"ReadTimeout", "E-READ-TIMEOUT", false, true});
  EXPECT_TRUE(has_kind(silent, Kind::read_timeout));
  // A read time-out is retryable but is not of the connection kind, so code that tests for
  // Kind::connection alone will miss it.
  EXPECT_FALSE(has_kind(silent, Kind::connection));

  bool saw_headers = false;
  Request stalls = get(srv.url("/stalls"));
  // Proves that the stall hit the body: without this flag a time-out before the headers would pass
  // the same expectations.
  stalls.on_headers = [&](const ResponseHead& head) { saw_headers = head.status == 200; };
  auto inside_body = failure_of([&] { send(stalls); });
  expect_failure(inside_body, {"ReadTimeout", "E-READ-TIMEOUT", false, true});
  EXPECT_TRUE(saw_headers);
}

TEST(HttpFailures, AReplyThatTricklesEndsAtTheWholeReplyBoundAsAReadTimeOut) {
  // A byte every 50 ms never lets the read time-out run out.
  struct Case {
    const char* what;
    std::string reply, trickle;
  };
  // The first reply never finishes its headers, the second promises 100000 bytes and drips spaces,
  // so the bound is tested in both phases.
  const Case cases[] = {
      {"header lines", "HTTP/1.1 200 OK\r\n", "X-Wait: 1\r\n"},
      {"a body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"a\":\"", " "},
  };
  // The bound shortened as far as it goes: never below connect + read.
  set_whole_reply_seconds(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RawTcpServer server(testing::RawTcpServer::Mode::reply_then_trickle, c.reply, c.trickle);
    Request r = get(server.url("/"));
    // The two limits add up to 2 + 1 = 3 seconds, the floor that applies once the bound is set to
    // 0, and the number the message must name.
    r.timeout = Timeouts{2, 1};
    auto failure = failure_of([&] { send(r); });
    expect_failure(failure, {"ReadTimeout", "E-READ-TIMEOUT", false, true});
    EXPECT_NE(failure_text(failure).find("did not end within 3 s"), std::string::npos) << failure_text(failure);
  }
  // The bound is not part of the request, so it is restored here for the tests that run later in
  // the same process.
  set_whole_reply_seconds(WHOLE_REPLY_SECONDS);
}

// Produces with real sockets what the hand-built records in the error tests describe, so the codes
// libcurl actually reports are covered as well.
TEST(HttpFailures, ConnectionFailuresTellTheirKind) {
  testing::RawTcpServer reset(testing::RawTcpServer::Mode::reset_after_request);
  // Announces 100 bytes and closes after six, so the client knows that the body is incomplete.
  testing::RawTcpServer cut_body(testing::RawTcpServer::Mode::reply_then_close,
                                 "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"part");
  testing::RawTcpServer reset_in_body(testing::RawTcpServer::Mode::reply_then_reset,
                                      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"part");
  // An empty reply followed by a close: the request was accepted, but not even a status line comes
  // back.
  testing::RawTcpServer hang_up(testing::RawTcpServer::Mode::reply_then_close, "");
  testing::UnansweredListener unanswered;
  const int closed = testing::closed_loopback_port();

  struct Case {
    std::string name;
    std::string url;
    FailureExpectation want;
    Kind kind;
  };
  // Once headers have arrived, a cut or a reset is no longer retryable; the same reset before the
  // reply is. Refusal and connect time-out are the two rows marked as never sent, since no
  // connection came about.
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed) + "/x",
       {"ConnectionError", "E-CONNECTION", true, true}, Kind::connection},
      {"reset before the reply", reset.url(), {"ConnectionError", "NET-10054", false, true}, Kind::connection_reset},
      {"closed without a reply", hang_up.url(), {"ConnectionError", "E-CONNECTION", false, true}, Kind::connection},
      {"body cut short", cut_body.url(), {"ChunkedEncodingError", "E-CONNECTION", false, false}, Kind::http},
      {"reset inside the body", reset_in_body.url(), {"ChunkedEncodingError", "NET-10054", false, false},
       Kind::connection_reset},
      {"connect time-out", unanswered.url(), {"ConnectTimeout", "E-CONNECT-TIMEOUT", true, true},
       Kind::connect_timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(c.url);
    // One second to connect keeps the unanswered listener from slowing the test; the other rows
    // fail as soon as the peer acts.
    r.timeout = Timeouts{1, 5};
    auto failure = failure_of([&] { send(r); });
    expect_failure(failure, c.want);
    EXPECT_TRUE(has_kind(failure, c.kind));
  }
}

// These failures must count as never sent and still not be retryable, because the same request
// would fail in the same way again.
TEST(HttpFailures, BadRequestsFailBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    // A callable and not a Request, since the two JSON rows fail while the body is being built,
    // before there is anything to send.
    std::function<void()> call;
    std::string type;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"no scheme", [] { send(get("example.com/v1/images")); }, "MissingSchema", Kind::missing_scheme},
      {"ftp", [] { send(get("ftp://127.0.0.1/file")); }, "InvalidSchema", Kind::invalid_scheme},
      {"file", [] { send(get("file:///etc/passwd")); }, "InvalidSchema", Kind::invalid_scheme},
      {"no host", [] { send(get("http://")); }, "InvalidURL", Kind::invalid_url},
      {"header injection",
       [] {
         Request r = get("http://127.0.0.1:1/");
         // The CR LF inside the value would end the header line and start a second header, so the
         // value has to be rejected as a whole.
         r.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
         send(r);
       },
       "InvalidHeader", Kind::invalid_header},
      {"NaN in JSON", [] { get("http://127.0.0.1:1/").json(ojson{{"x", std::nan("")}}); }, "InvalidJsonBody",
       Kind::invalid_json_body},
      {"broken UTF-8 in JSON", [] { get("http://127.0.0.1:1/").json(ojson{{"x", std::string("\xff\xfe")}}); },
       "InvalidJsonBody", Kind::invalid_json_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = failure_of(c.call);
    ASSERT_TRUE(failure);
    EXPECT_EQ(type_of(failure), c.type);
    EXPECT_TRUE(has_kind(failure, c.kind));
    EXPECT_TRUE(submission_not_sent(failure)) << failure_text(failure);
    EXPECT_FALSE(is_connection_or_timeout(failure));
  }
}

// ---- TLS and the environment -----------------------------------------------

TEST(HttpTls, CertificatesAreAlwaysVerifiedAgainstTheChosenBundle) {
  testing::TempDir dir;
  testing::TlsIdentity identity(dir.path());
  testing::EnvGuard env;
  // The test CA is offered through one variable and the other two are cleared, so a bundle
  // configured on the machine cannot decide the outcome.
  env.set("CURL_CA_BUNDLE", identity.ca_file().string())
      .set("REQUESTS_CA_BUNDLE", std::nullopt)
      .set("SSL_CERT_FILE", std::nullopt);
  LoopbackServer srv(identity);
  srv.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.start();
  // A TLS handshake under the sanitizers on a busy machine can take longer than
  // the quick failure time-outs; nothing here is about time.
  const auto tls_get = [](std::string url) {
    Request r = get(std::move(url));
    r.timeout = Timeouts{20, 20};
    return r;
  };

  // Without the environment's bundle the self-signed peer is refused.
  auto refused = failure_of([&] { send(tls_get(srv.url("/ok"))); });
  expect_failure(refused, {"SSLError", "E-TLS", true, true});
  EXPECT_TRUE(has_kind(refused, Kind::tls));
  // Lower-casing the text first makes the check independent of how the TLS library spells the
  // reason.
  EXPECT_NE(text::lower(failure_text(refused)).find("certificate_verify_failed"), std::string::npos);

  Request trusting = tls_get(srv.url("/ok"));
  trusting.trust_env = true;
  EXPECT_EQ(send(trusting).body, "ok");

  // The program's own bundle serves every request that takes nothing from the
  // environment.
  const auto previous = default_ca_bundle();
  // The request below still has trust_env off, so its success can only come from this default.
  set_default_ca_bundle(identity.ca_file());
  Response with_default = send(tls_get(srv.localhost_url("/ok")));
  // Put back before the result is compared. If no bundle was set earlier, the system path takes
  // its place.
  set_default_ca_bundle(previous.value_or("/etc/ssl/certs/ca-certificates.crt"));
  EXPECT_EQ(with_default.body, "ok");
}

TEST(HttpEnvironment, ProxyVariablesCountOnlyWhenTheEnvironmentIsTrusted) {
  LoopbackServer target;
  target.server().Get("/where", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  target.start();
  LoopbackServer proxy;
  // Counts in the proxy's handler, on a server thread. It tells a direct request from a proxied
  // one even apart from the body.
  std::atomic<int> proxied{0};
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxied.fetch_add(1);
    res.set_content("proxy:" + req.path, "text/plain");
  });
  proxy.start();

  testing::EnvGuard env;
  // Both spellings of no_proxy are cleared, as an entry for loopback addresses would let the
  // trusted request bypass the proxy as well.
  env.set("http_proxy", proxy.url()).set("no_proxy", std::nullopt).set("NO_PROXY", std::nullopt);

  EXPECT_EQ(send(get(target.url("/where"))).body, "direct");
  EXPECT_EQ(proxied.load(), 0);

  Request through = get(target.url("/where"));
  through.trust_env = true;
  // A client asks a proxy for the full URL and not just the path, so the path the proxy saw equals
  // the target's complete address.
  EXPECT_EQ(send(through).body, "proxy:" + target.url("/where"));
  EXPECT_EQ(proxied.load(), 1);
}

// ---- Threads ---------------------------------------------------------------

TEST(HttpThreads, ConcurrentCallersEachGetTheirOwnReply) {
  LoopbackServer srv;
  srv.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1], "text/plain");
  });
  srv.start();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Six threads with eight requests each. The ids t * 100 + i run from 0 to 7, 100 to 107 and so
  // on up to 507, so no two requests share one and a mixed-up reply is noticed.
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop changes it; the rest is taken by reference, which holds because
    // the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string id = std::to_string(t * 100 + i);
        // An exception leaving a thread function would terminate the whole test program, so a
        // failed request is counted as a wrong reply instead.
        try {
          if (send(get(srv.url("/n/" + id))).body != id) wrong.fetch_add(1);
        } catch (...) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A libcurl handle cannot start another transfer from within its own callback. The inner send runs
// while the outer one is still in progress, so sharing a per-thread handle would break one of
// them.
TEST(HttpThreads, ARequestFromInsideAHookUsesItsOwnHandle) {
  LoopbackServer srv;
  srv.server().Get("/outer", [](const httplib::Request&, httplib::Response& res) { res.set_content("outer", "text/plain"); });
  srv.server().Get("/inner", [](const httplib::Request&, httplib::Response& res) { res.set_content("inner", "text/plain"); });
  srv.start();
  std::string inner;
  Request r = get(srv.url("/outer"));
  // The inner exchange completes inside the hook, before the outer body is handed over; both
  // bodies must come out unmixed.
  r.on_headers = [&](const ResponseHead&) { inner = send(get(srv.url("/inner"))).body; };
  EXPECT_EQ(send(r).body, "outer");
  EXPECT_EQ(inner, "inner");
}

// The hook's own exception has to reach the caller with its text unchanged, not as the write or
// abort error that libcurl reports for a stopped transfer. Callers depend on this to tell their
// own faults from network ones.
TEST(HttpHooks, AThrowingHookEndsTheExchangeWithItsOwnFailure) {
  LoopbackServer srv;
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("body", "text/plain"); });
  srv.start();
  Request r = get(srv.url("/x"));
  r.on_headers = [](const ResponseHead&) { throw Error("检查点写入失败"); };
  auto failure = failure_of([&] { send(r); });
  EXPECT_EQ(failure_text(failure), "检查点写入失败");

  Request sink = get(srv.url("/x"));
  // The same rule for the body hook, which fails later in the exchange, after the headers were
  // accepted.
  sink.on_body = [](std::string_view) { throw Error("磁盘已满"); };
  EXPECT_EQ(failure_text(failure_of([&] { send(sink); })), "磁盘已满");
}

}  // namespace
}  // namespace kestrune::net
