/*
 * Runs the ad service against a local HTTP server and checks picture downloads, event reports and
 * port parsing. Opening the approval dialog starts a download; the finished picture is posted into
 * a queue guarded by a mutex, and the test hands it to the renderer itself, so results are applied
 * at a known point. Events go from the renderer through its onAdEvent slot to the service, which
 * posts them as JSON. The server address is read back from the renderer through a callback, so a
 * test can change it while the service runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/HttpClient.h"
#include "tools/HttpTestServer.h"
#include "ui/AdService.h"
#include "ui/EmbeddedResources.h"
#include "ui/HitIds.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

using namespace std::chrono_literals;
namespace hit = ui::hit;

std::string logoBytes() {
  auto png = ui::resources::logoPng();
  return std::string(reinterpret_cast<const char*>(png.data()), png.size());
}

// Works bit by bit, low bit first, which gives the CRC-32 that PNG chunks carry. With a wrong
// value a decoder could refuse the header for its checksum instead of its size.
uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG signature and a valid IHDR chunk announcing width × height, then nothing.
std::string pngHeader(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The length 5 is given because the literal contains zero bytes; without it the string would end
  // after two. Width, height and these five bytes make up the 13 announced as the chunk length.
  std::string chunk = "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(crc32(chunk));
}

// The renderer on the test thread, which plays the GUI thread: posted pictures wait in a
// queue until the test drains them into onAdImageDownloaded.
class AdServiceTest : public UiTestEnv {
 protected:
  void SetUp() override {
    UiTestEnv::SetUp();
    renderer->setOwnId("123456789");
    renderer->ui.serverHost = "127.0.0.1";
    renderer->ui.serverPort = server.portText();
    startService();
  }
  // Ends the service while the mutex and the queue still exist. They are members of this class and
  // are destroyed before the base class that holds the renderer.
  void TearDown() override {
    renderer->adService.reset();
    UiTestEnv::TearDown();
  }

  void startService() {
    renderer->adService = std::make_unique<ui::AdService>(
        platform::makeHttpClient(),
        [this](std::unique_ptr<ui::AdImage> image) {
          // May run on a download worker, so the queue is touched under the lock that deliverOne
          // and postedCount also take.
          std::lock_guard lock(mutex);
          posted.push_back(std::move(image));
          cv.notify_all();
          return true;
        },
        [this] {
          // Built afresh on each call, so a port changed after the service started is seen by the
          // next request, as BadPortSendsNothing needs.
          return ui::AdServer{renderer->serverHost(), renderer->serverPort(),
                              renderer->serverUsesTls()};
        });
    ui::AdService* ads = renderer->adService.get();
    // The slot holds a plain pointer, valid until adService is reset or replaced; raise no event
    // after that.
    renderer->onAdEvent = [ads](const std::string& id, const std::string& type,
                                const std::string& device) { ads->reportEvent(id, type, device); };
  }

  // Waits for one posted picture and hands it to the renderer; false at the deadline.
  bool deliverOne(std::chrono::milliseconds timeout = 30s) {
    std::unique_ptr<ui::AdImage> image;
    {
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, timeout, [&] { return !posted.empty(); })) return false;
      image = std::move(posted.front());
      posted.pop_front();
    }
    // Called with the lock released, so a worker can post meanwhile. The sequence lets the
    // renderer tell a current picture from a stale one.
    renderer->onAdImageDownloaded(image->sequence, std::move(image->bytes));
    return true;
  }
  size_t postedCount() {
    std::lock_guard lock(mutex);
    return posted.size();
  }

  void show(const std::string& imageUrl, const std::string& clickUrl = "https://ads.example/") {
    renderer->showApprovalDialog("Deniz", "", ui::AdInfo{"ad-1", "Offer", imageUrl, clickUrl, 5});
  }

  HttpTestServer server;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::unique_ptr<ui::AdImage>> posted;
};

TEST_F(AdServiceTest, PictureIsFetchedDirectlyAndAppearsInTheBox) {
  // A client that honoured these variables would send the GET to port 9 instead of the test
  // server. Both spellings are set because clients differ in which one they read.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  server.setHandler([](const RecordedRequest&) {
    return CannedReply{200, "image/png", logoBytes()};
  });
  show("/ads/pic.png");
  EXPECT_TRUE(renderer->adDownloadBusy);
  frame();
  // The picture cannot show yet even if it has already arrived: it stays in the queue until
  // deliverOne, so the placeholder check does not race with the worker.
  EXPECT_EQ(canvas->textCalls("...").size(), 1u);
  ASSERT_TRUE(deliverOne());
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_TRUE(renderer->adImageReady);
  EXPECT_FALSE(renderer->adDownloadBusy);
  frame();
  bool drawn = false;
  for (const auto& call : canvas->calls()) {
    if (call.op == platform::draw::RecordingCanvas::Op::DrawBitmap && call.rect.top >= 391.5f &&
        call.rect.bottom <= 511.5f) {
      drawn = true;
    }
  }
  EXPECT_TRUE(drawn);
  // One GET for the picture, straight to the server. The impression's POST goes out on its
  // own worker as the first frame is drawn, so either may reach the server first.
  std::vector<RecordedRequest> gets;
  for (const RecordedRequest& r : server.requests()) {
    if (r.method != "POST") gets.push_back(r);
  }
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].target, "/ads/pic.png");
  EXPECT_EQ(gets[0].headers["user-agent"], "QuendixViewer");
}

TEST_F(AdServiceTest, RefusedAnswersLeaveNoPicture) {
  struct Case {
    const char* what;
    CannedReply reply;
  };
  // The 404 carries a good picture, so the status alone must refuse it. The PNG header is just 33
  // bytes, so the body cap cannot catch it, yet it announces 400 million pixels.
  const Case cases[] = {
      {"status 404 with a picture", CannedReply{404, "image/png", logoBytes()}},
      {"an HTML page", CannedReply{200, "text/html", "<html><body>hello</body></html>"}},
      {"a 20000x20000 PNG header", CannedReply{200, "image/png", pngHeader(20000, 20000)}},
      {"a body over 5 MiB", CannedReply{200, "image/png", "", 0ms, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.setHandler([&](const RecordedRequest&) { return c.reply; });
    show("/ads/pic.png");
    // A refused download is posted too, and delivering it is what clears the busy flag. Draining
    // it here also keeps it out of the next case.
    ASSERT_TRUE(deliverOne());
    EXPECT_FALSE(renderer->adImageReady);
    EXPECT_FALSE(renderer->adDownloadBusy);
    EXPECT_FALSE(renderer->adBitmap.has_value());
  }
  // The endless body stopped near the cap rather than running on.
  EXPECT_LT(server.endlessBytesSent(), 64u * 1024 * 1024);
}

TEST_F(AdServiceTest, ImagePathMustBeAPathOnTheServer) {
  // Each path must be refused before a download starts, so the busy flag is checked at once.
  // Appended to host and port, a path starting with @ would turn them into user info and make
  // other.example the host.
  for (const char* path : {"@other.example/x.png", "x.png", "/a b.png", "/a\\b.png", "/a@b.png"}) {
    SCOPED_TRACE(path);
    show(path);
    EXPECT_FALSE(renderer->adDownloadBusy);
  }
  // Only the well-formed last request would reach the server.
  show("/ok.png");
  ASSERT_TRUE(deliverOne());
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/ok.png");
}

TEST_F(AdServiceTest, NewestRequestWinsAndDismissDropsTheLatePicture) {
  server.setHandler([](const RecordedRequest& r) {
    CannedReply reply{200, "image/png", logoBytes()};
    if (r.target == "/slow.png") reply.delay = 1500ms;
    return reply;
  });
  show("/slow.png");
  // Makes sure the slow request has already reached the server, so the second show has a running
  // download to replace.
  ASSERT_TRUE(server.waitForRequests(1, 20s));
  show("/fast.png");  // replaces and aborts the first
  ASSERT_TRUE(deliverOne());
  EXPECT_TRUE(renderer->adImageReady);
  std::this_thread::sleep_for(2s);  // the slow answer would have come by now
  EXPECT_EQ(postedCount(), 0u);

  // Dismissed during the download: nothing appears, in this request or the next.
  show("/slow.png");
  ASSERT_TRUE(server.waitForRequests(3, 20s));
  renderer->dismissApprovalDialog();
  std::this_thread::sleep_for(2s);
  while (postedCount() > 0) deliverOne();
  EXPECT_FALSE(renderer->adImageReady);
  // This ad has no image address, so a ready picture here could only be a leftover.
  renderer->showApprovalDialog("Ece", "", ui::AdInfo{"ad-2", "", "", "", 5});
  EXPECT_FALSE(renderer->adImageReady);
  EXPECT_FALSE(renderer->adDownloadBusy);
}

TEST_F(AdServiceTest, DestroyingTheServiceAbortsASilentServer) {
  server.setHandler([](const RecordedRequest&) {
    CannedReply reply;
    reply.noAnswer = true;
    return reply;
  });
  show("/never.png");
  ASSERT_TRUE(server.waitForRequests(1, 20s));
  auto started = std::chrono::steady_clock::now();
  renderer->adService.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the 30-s time-out
  EXPECT_EQ(postedCount(), 0u);
}

TEST_F(AdServiceTest, EventPostIsExact) {
  server.setHandler([](const RecordedRequest&) { return CannedReply{200, "text/plain", "ok"}; });
  renderer->showApprovalDialog("Deniz", "",
                               ui::AdInfo{"a\"b\\c", "", "", "https://ads.example/go", 3});
  frame();  // the impression
  clickId(hit::kAdOrViewSwitch);
  ASSERT_TRUE(server.waitForRequests(2, 20s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const char* types[] = {"impression", "click"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(types[i]);
    RecordedRequest& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/ads/event");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["user-agent"], "QuendixViewer");
    EXPECT_EQ(r.headers.count("accept"), 0u);
    EXPECT_EQ(r.headers.count("referer"), 0u);
    // Raw literals keep their backslashes, so the expected body holds the JSON escapes exactly as
    // they are sent.
    EXPECT_EQ(r.body, std::string(R"({"adId":"a\"b\\c","eventType":")") + types[i] +
                          R"(","deviceCode":"123456789"})");
  }
  EXPECT_EQ(host.opened, std::vector<std::string>{"https://ads.example/go"});
}

TEST_F(AdServiceTest, BadPortSendsNothing) {
  server.setHandler([](const RecordedRequest&) { return CannedReply{200, "text/plain", ""}; });
  for (const char* port : {"70000", "x", "0", "-1", "99999999999"}) {
    SCOPED_TRACE(port);
    renderer->ui.serverPort = port;
    renderer->adService->reportEvent("ad-1", "click", "123456789");
    show("/pic.png");
    EXPECT_FALSE(renderer->adDownloadBusy);
  }
  // A good port afterwards reaches the server, so the bad ones would have too by now.
  renderer->ui.serverPort = " " + server.portText() + "abc";
  renderer->adService->reportEvent("ad-1", "click", "123456789");
  ASSERT_TRUE(server.waitForRequests(1, 20s));
  // Gives a stray request from the loop time to show up in the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/ads/event");
}

TEST(AdEventBodyTest, EscapesValuesAndKeepsOrder) {
  EXPECT_EQ(ui::adEventBody("a\"b\\c", "click", "123456789"),
            R"({"adId":"a\"b\\c","eventType":"click","deviceCode":"123456789"})");
  EXPECT_EQ(ui::adEventBody("x\ny", "impression", ""),
            R"({"adId":"x\ny","eventType":"impression","deviceCode":""})");
  // Bad UTF-8 is replaced, not passed on.
  EXPECT_EQ(ui::adEventBody("\xff", "click", "1"),
            "{\"adId\":\"\xEF\xBF\xBD\",\"eventType\":\"click\",\"deviceCode\":\"1\"}");
}

TEST(AdPortTest, ParsesLikeADecimalConversionWithinPortRange) {
  EXPECT_EQ(ui::parseAdPort("8080"), 8080);
  EXPECT_EQ(ui::parseAdPort("  443x"), 443);
  EXPECT_EQ(ui::parseAdPort("65535"), 65535);
  EXPECT_FALSE(ui::parseAdPort("65536"));
  EXPECT_FALSE(ui::parseAdPort("70000"));
  EXPECT_FALSE(ui::parseAdPort("x"));
  EXPECT_FALSE(ui::parseAdPort(""));
  EXPECT_FALSE(ui::parseAdPort("0"));
  // This is 2^32 + 1, which would wrap to port 1 in 32-bit arithmetic.
  EXPECT_FALSE(ui::parseAdPort("4294967297"));
}

}  // namespace
}  // namespace quendix::testing
