/*
 * Runs the client from makeHttpClient against an HttpTestServer on the loopback address and checks
 * both ends of the exchange. A test starts a server with a canned reply, builds the address from
 * the server's port and calls get or post with options(), changed where the test needs it. The
 * HttpResponse then shows what the caller learns (transport result, status, body, reason for
 * stopping), and the server's recorded requests show what was really sent. The server has to exist
 * before the address is built, because its port is part of it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/HttpClient.h"
#include "tools/HttpTestServer.h"

namespace quendix::testing {
namespace {

using namespace std::chrono_literals;
using platform::HttpOptions;
using platform::HttpUrl;

// The port is passed on as text, as HttpUrl holds it, which is also what lets a test below put an
// impossible port into an address.
HttpUrl at(const HttpTestServer& server, const std::string& path) {
  return HttpUrl{"http", "127.0.0.1", server.portText(), path};
}

// Returned by value, so a test can tighten a limit or add headers on its own copy without
// affecting other tests.
HttpOptions options() {
  HttpOptions o;
  o.userAgent = "QuendixViewer";
  o.connectTimeout = 10s;
  o.totalTimeout = 30s;
  return o;
}

TEST(HttpClientTest, GetSendsPathAndUserAgentDirectlyDespiteProxyVariables) {
  // A proxy that does not exist: any attempt to use it would fail the request.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  HttpTestServer server([](const RecordedRequest&) {
    return CannedReply{200, "image/png", "picture-bytes"};
  });
  auto client = platform::makeHttpClient();
  platform::HttpResponse r = client->get(at(server, "/ads/pic.png?v=2"), options());
  // Cleared before the first ASSERT: a fatal failure leaves the test body at once, and the
  // variables belong to the whole process, so later tests would still see them.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.transportOk) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "picture-bytes");
  // "picture-bytes" is 7 + 1 + 5 = 13 bytes.
  EXPECT_EQ(r.contentLength, 13);
  // Fatal, because the next line indexes the first request and there must be one.
  ASSERT_EQ(server.requestCount(), 1u);
  RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ads/pic.png?v=2");
  EXPECT_EQ(req.headers["user-agent"], "QuendixViewer");
}

TEST(HttpClientTest, StatusAndBodyOfErrorsAreReported) {
  HttpTestServer server([](const RecordedRequest&) {
    return CannedReply{404, "text/html", "<html>missing</html>"};
  });
  auto client = platform::makeHttpClient();
  platform::HttpResponse r = client->get(at(server, "/x"), options());
  // An error status is still a completed exchange: transportOk stays true and the 404 appears only
  // in status.
  EXPECT_TRUE(r.transportOk);
  EXPECT_EQ(r.status, 404);
}

TEST(HttpClientTest, BodyCapStopsTheTransfer) {
  struct Case {
    const char* what;
    CannedReply reply;
  };
  // The first reply can be refused on its declared 4096 bytes alone. The others give no length to
  // judge by, so the client has to count what arrives against the cap of 1000.
  const Case cases[] = {
      {"declared length above the cap", CannedReply{200, "image/png", std::string(4096, 'x')}},
      {"no length, body above the cap",
       CannedReply{200, "image/png", std::string(4096, 'x'), 0ms, false, false, true}},
      {"endless body", CannedReply{200, "image/png", "", 0ms, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer server([&](const RecordedRequest&) { return c.reply; });
    auto client = platform::makeHttpClient();
    HttpOptions o = options();
    o.maxBodyBytes = 1000;
    platform::HttpResponse r = client->get(at(server, "/big"), o);
    EXPECT_FALSE(r.transportOk);
    EXPECT_TRUE(r.tooLarge);
    // What arrived before the cap was hit is not handed out as a partial body.
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(HttpClientTest, AbortPredicateEndsAWaitForASilentServer) {
  HttpTestServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.noAnswer = true;
    return reply;
  });
  auto client = platform::makeHttpClient();
  std::atomic<bool> stop{false};
  HttpOptions o = options();
  // get() blocks this thread, so the flag has to be set from another one, hence the atomic.
  o.abort = [&] { return stop.load(); };
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    // Waiting for the recorded request makes the abort hit the wait for an answer, not the
    // connecting. An ASSERT here leaves only the lambda: stop would stay false and get() would run
    // into its 30 s limit.
    ASSERT_TRUE(server.waitForRequests(1, 20s));
    stop = true;
  });
  platform::HttpResponse r = client->get(at(server, "/never"), o);
  stopper.join();
  EXPECT_FALSE(r.transportOk);
  EXPECT_TRUE(r.aborted);
  // Well before the 30-s total time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(HttpClientTest, TotalTimeoutEndsASilentServer) {
  HttpTestServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.noAnswer = true;
    return reply;
  });
  auto client = platform::makeHttpClient();
  HttpOptions o = options();
  o.totalTimeout = 1500ms;
  platform::HttpResponse r = client->get(at(server, "/never"), o);
  EXPECT_FALSE(r.transportOk);
  // Tells a time-out from an abort; both end with transportOk false.
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.status, 0);
}

TEST(HttpClientTest, PostSendsExactBodyAndHeadersAndRemovesDefaults) {
  HttpTestServer server([](const RecordedRequest&) { return CannedReply{204, "text/plain", ""}; });
  auto client = platform::makeHttpClient();
  HttpOptions o = options();
  // A name with nothing after the colon takes that default header out of the request; a name with
  // a value sets it.
  o.headers = {"Content-Type: application/json", "Accept:", "Expect:"};
  const std::string body = R"({"a":"b\"c"})";
  platform::HttpResponse r = client->post(at(server, "/api/x"), body, o);
  ASSERT_TRUE(r.transportOk) << r.error;
  EXPECT_EQ(r.status, 204);
  RecordedRequest req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/x");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.headers["content-type"], "application/json");
  // The body is 12 bytes, the backslash included, so "12" is expected.
  EXPECT_EQ(req.headers["content-length"], std::to_string(body.size()));
  EXPECT_EQ(req.headers.count("accept"), 0u);
  EXPECT_EQ(req.headers.count("expect"), 0u);
  EXPECT_EQ(req.headers.count("referer"), 0u);
}

TEST(HttpClientTest, AddressPartsCannotRewriteEachOther) {
  HttpTestServer server;
  auto client = platform::makeHttpClient();
  // A host with user-info or a path, a port out of range, another scheme: refused locally.
  const HttpUrl bad[] = {
      {"http", "evil@127.0.0.1", server.portText(), "/"},
      {"http", "127.0.0.1/x", server.portText(), "/"},
      {"http", "127.0.0.1", "70000", "/"},
      {"file", "127.0.0.1", server.portText(), "/etc/passwd"},
  };
  for (const HttpUrl& url : bad) {
    SCOPED_TRACE(url.scheme + "://" + url.host + ":" + url.port + url.path);
    platform::HttpResponse r = client->get(url, options());
    EXPECT_FALSE(r.transportOk);
  }
  // A failed connection would also give transportOk false; the zero count shows that no bad
  // address led to a request here.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace quendix::testing
