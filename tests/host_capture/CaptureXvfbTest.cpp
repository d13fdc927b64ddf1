// A real capture of a private Xvfb: drawn content travels through the viewer target's encoder,
// sender and socket, and the viewer's own receiver and decoder rebuild it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "host_capture/CaptureBackend.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"
#include "host_capture/CaptureSession.h"
#include "host_capture/ContentClass.h"
#include "host_send/HostTunables.h"
#include "platform/Clock.h"
#include "platform/H264Decoder.h"
#include "platform/UdpSocket.h"
#include "receiver/FrameReceiver.h"

extern char** environ;

namespace quendix::host {
namespace {

using namespace std::chrono_literals;

// An Xvfb of this test alone, so no other test's windows disturb the screen.
class PrivateXvfb {
 public:
  // Xvfb picks a free display number itself (-displayfd), so parallel tests never share one.
  PrivateXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Close the read end first: it may itself be descriptor 3.
    if (fds[0] != 3) posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    char arg0[] = "Xvfb";
    char displayFd[] = "-displayfd";
    char fd3[] = "3";
    char screenFlag[] = "-screen";
    char screen0[] = "0";
    char geometry[] = "640x480x24";
    char nolisten[] = "-nolisten";
    char tcp[] = "tcp";
    // Without -noreset the server resets when its last client leaves: the readiness probe
    // below would then take down whichever connection (the painter's) raced the reset.
    char noreset[] = "-noreset";
    char* argv[] = {arg0, displayFd, fd3,        screenFlag, screen0,
                    geometry, nolisten, tcp, noreset,    nullptr};
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string number;
    char ch = 0;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    ready_ = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
  }
  ~PrivateXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string display_;
};

// Draws filled rectangles straight onto the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(c_); }
  // True once the server has drawn the rectangle; false when the connection is gone, so a
  // paint that never happened is not blamed on the capture.
  bool fill(uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h) {
    if (xcb_connection_has_error(c_) != 0) return false;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
    return sync();
  }

 private:
  bool sync() {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    free(r);
    return r != nullptr;
  }
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// A window that repaints its whole area about 30 times a second, as a video player does:
// with a new colour each frame (`changing`) or with the same one.
class WindowRepainter {
 public:
  WindowRepainter(const std::string& display, int16_t x, int16_t y, uint16_t w, uint16_t h)
      : display_(display), x_(x), y_(y), w_(w), h_(h) {}
  WindowRepainter(const WindowRepainter&) = delete;
  WindowRepainter& operator=(const WindowRepainter&) = delete;
  ~WindowRepainter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void start(bool changing) {
    changing_ = changing;
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
  }
  void setChanging(bool changing) { changing_ = changing; }
  uint64_t paints() const { return paints_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) {
      failed_ = true;
      xcb_disconnect(c);
      return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t win = xcb_generate_id(c);
    const uint32_t overrideRedirect = 1;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, x_, y_, w_, h_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    xcb_map_window(c, win);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    for (uint32_t n = 0; !stop_; ++n) {
      const uint32_t rgb = changing_ ? 0x102030U + (n * 0x0B0713U & 0xFFFFFFU) : 0x406080U;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
      const xcb_rectangle_t r{0, 0, w_, h_};
      xcb_poly_fill_rectangle(c, win, gc, 1, &r);
      xcb_get_input_focus_reply_t* sync =
          xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
      if (sync == nullptr) {
        failed_ = true;
        break;
      }
      free(sync);
      paints_ += 1;
      std::this_thread::sleep_for(33ms);
    }
    xcb_disconnect(c);
  }

  std::string display_;
  int16_t x_, y_;
  uint16_t w_, h_;
  std::atomic<bool> changing_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> paints_{0};
  std::thread thread_;
};

// A screen of one still image with a red rectangle, on the real clock: the pipeline from the
// converter on, without a display server.
class PaintedSource final : public FrameSource {
 public:
  PaintedSource() {
    image_.width = 640;
    image_.height = 480;
    image_.stride = 640 * 4;
    image_.pixels.assign(static_cast<size_t>(image_.stride) * 480, 0);
    for (uint32_t y = 0; y < 480; ++y) {
      for (uint32_t x = 0; x < 640; ++x) {
        uint8_t* p = &image_.pixels[y * image_.stride + x * 4];
        p[3] = 255;
        if (x >= 100 && x < 300 && y >= 80 && y < 240) p[2] = 255;
      }
    }
  }
  uint32_t width() const override { return 640; }
  uint32_t height() const override { return 480; }
  SourceStatus acquire(int timeoutMs, SourceFrameInfo& info) override {
    if (changes_.load() > 0) {
      changes_ -= 1;
      info = {};
      info.lastPresentTime = 1;
      info.accumulatedFrames = 1;
      return SourceStatus::kOk;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return SourceStatus::kTimeout;
  }
  bool dirtyRects(std::vector<CaptureRect>& out) override {
    out = {CaptureRect{0, 0, 640, 480}};
    return true;
  }
  bool moveRects(std::vector<CaptureMoveRect>& out) override {
    out.clear();
    return true;
  }
  bool pointerShape(std::vector<uint8_t>&, PointerShapeInfo&) override { return false; }
  bool copyImage(CaptureImage& dst) override {
    dst = image_;
    return true;
  }
  void releaseFrame() override {}
  static std::atomic<int> changes_;

 private:
  CaptureImage image_;
};
std::atomic<int> PaintedSource::changes_{0};

class CaptureXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ready()) << "Xvfb could not be started";
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    CaptureSetBackend(nullptr);
    painter.emplace(xvfb.display());
    ASSERT_TRUE(painter->fill(0x000000, 0, 0, 640, 480)) << "the painter's X connection failed";
  }
  void TearDown() override {
    if (id > 0) CaptureStop(id);
  }
  int32_t start() {
    CaptureStartParams p;
    p.fps = 30;
    p.encoderThreads = 2;
    p.encoderSlices = 2;
    id = CaptureStart(p);
    return id;
  }
  PrivateXvfb xvfb;
  std::optional<Painter> painter;
  int32_t id = -1;
};

// The viewer's end of one target: a loopback socket, the viewer's receiver and a decoder.
class ViewerEnd {
 public:
  ViewerEnd() : frames_(platform::systemClock()) {
    socket_ = platform::UdpSocket::open();
    bound_ = socket_->bind(*platform::SocketAddress::parse("127.0.0.1", 0));
    frames_.setFrameCallbacks([this](viewer::FinalizedFrame&& f) { got_.push_back(std::move(f)); },
                              [](viewer::NackRequest&&) {}, [] {});
    decoder_ = platform::H264Decoder::create();
    opened_ = decoder_->open(640, 480);
  }
  bool ready() const { return bound_ && opened_; }
  uint16_t port() const { return socket_->localAddress()->port; }
  // Receives for a short while; each decoded picture goes to `onPicture` with its frame's
  // keyframe flag. False on a decoder error.
  bool pump(const std::function<void(const platform::DecodedPicture&, bool keyframe)>& onPicture) {
    if (socket_->waitReadable(5ms)) {
      for (;;) {
        const auto r = socket_->recvFrom(buf_);
        if (r.status != platform::UdpSocket::RecvStatus::kOk) break;
        frames_.ingest(buf_.data(), r.size);
      }
    }
    frames_.tick();
    std::vector<viewer::FinalizedFrame> got = std::move(got_);
    got_.clear();
    for (auto& f : got) {
      ++frames;
      if (frames == 1) firstWasKey = f.keyframe;
      int32_t code = 0;
      if (decoder_->send(f.bytes.data(), f.bytes.size(), code) != platform::H264Decoder::Status::kOk) {
        return false;
      }
      platform::DecodedPicture pic;
      if (decoder_->receive(pic, code) == platform::H264Decoder::Status::kOk) {
        ++pictures;
        onPicture(pic, f.keyframe);
      }
    }
    return true;
  }
  size_t frames = 0;
  size_t pictures = 0;
  bool firstWasKey = false;

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  viewer::FrameReceiver frames_;
  std::vector<viewer::FinalizedFrame> got_;
  std::unique_ptr<platform::H264Decoder> decoder_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(2048);
  bool bound_ = false;
  bool opened_ = false;
};

// BT.709 studio-range red is (63, 102, 240); softening moves it by at most 2.
bool isRedAt(const platform::DecodedPicture& pic, int x, int y) {
  const int luma = pic.planes[0][y * pic.strides[0] + x];
  int u = 0;
  int v = 0;
  if (pic.format == platform::PixelFormat::kNv12) {
    u = pic.planes[1][(y / 2) * pic.strides[1] + (x / 2) * 2];
    v = pic.planes[1][(y / 2) * pic.strides[1] + (x / 2) * 2 + 1];
  } else {
    u = pic.planes[1][(y / 2) * pic.strides[1] + x / 2];
    v = pic.planes[2][(y / 2) * pic.strides[2] + x / 2];
  }
  return std::abs(luma - 63) <= 6 && std::abs(u - 102) <= 8 && std::abs(v - 240) <= 8;
}

std::string describe(const platform::DecodedPicture& pic) {
  std::string out = std::to_string(pic.width) + "x" + std::to_string(pic.height) + " Y";
  for (int y = 90; y < 230; y += 35) {
    for (int x = 110; x < 290; x += 45) {
      out += " " + std::to_string(pic.planes[0][y * pic.strides[0] + x]);
    }
  }
  out += " outside " + std::to_string(pic.planes[0][400 * pic.strides[0] + 500]);
  return out;
}

// True when every sampled point of the rectangle (100, 80)-(300, 240) is red and a point
// outside it is not.
bool showsRedRectangle(const platform::DecodedPicture& pic) {
  if (pic.width != 640 || pic.height != 480) return false;
  for (int y = 90; y < 230; y += 35) {
    for (int x = 110; x < 290; x += 45) {
      if (!isRedAt(pic, x, y)) return false;
    }
  }
  return !isRedAt(pic, 500, 400);
}

// Reads the target's encoder parameters under the capture's locks.
std::optional<TargetEncoderParams> encoderParams(int32_t id, const std::string& sid) {
  std::optional<TargetEncoderParams> p;
  withCaptureSession(id, [&](CaptureSession& s) {
    std::lock_guard lock(s.targetsMutex);
    UdpTarget* t = s.findTarget(sid);
    if (t != nullptr && t->encoder) p = t->encoder->parameters();
  });
  return p;
}

// Draws (or marks changed) until the viewer decodes the red rectangle, then asks for a new
// bitrate and changes the screen again until the encoder shows it. `change` says whether it
// could make the change.
void expectPictureAndReconfigure(int32_t id, ViewerEnd& viewerEnd,
                                 const std::function<bool(int)>& change) {
  bool sawRed = false;
  bool reconfigured = false;
  int changes = 0;
  std::string lastSample;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  auto nextChange = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline && !(sawRed && reconfigured)) {
    ASSERT_TRUE(viewerEnd.pump([&](const platform::DecodedPicture& pic, bool) {
      lastSample = describe(pic);
      if (!sawRed && showsRedRectangle(pic)) {
        sawRed = true;
        if (changes > 1) std::printf("the drawn content showed after %d paints\n", changes);
        CaptureSetTargetPendingRate(id, "e2e", 2500000, 0, -1);
      }
    }));
    if (sawRed) {
      const auto p = encoderParams(id, "e2e");
      reconfigured = p && p->vbvMaxKbit == 2500;
    }
    // Before the red rectangle shows, repaint only every 2 s: a change that never arrives
    // shows up as a retry in the output below.
    if (std::chrono::steady_clock::now() >= nextChange) {
      ASSERT_TRUE(change(++changes)) << "change " << changes << " could not be made";
      nextChange = std::chrono::steady_clock::now() + (sawRed ? 100ms : 2000ms);
    }
  }
  EXPECT_TRUE(viewerEnd.firstWasKey) << "the first frame after adding a target is an IDR";
  std::string capture;
  withCaptureSession(id, [&](CaptureSession& s) {
    capture = "grabs " + std::to_string(s.grabCount.load()) + ", content " +
              std::to_string(s.contentSeq.load()) + ", conversions " +
              std::to_string(s.convertCount.load()) + ", encodes " +
              std::to_string(s.encodeCallCount.load()) + ", keep-alives " +
              std::to_string(s.idleAttempts.load());
  });
  EXPECT_TRUE(sawRed) << "frames " << viewerEnd.frames << ", pictures " << viewerEnd.pictures
                      << ", last picture " << lastSample << ", changes " << changes << ", "
                      << capture;
  EXPECT_TRUE(reconfigured) << "the new bitrate shows in the encoder after the next frame";
}

TEST(CapturePipelineTest, PaintedImageReachesTheViewerDecoder) {
  auto backend = std::make_shared<CaptureBackend>(*defaultCaptureBackend());
  backend->listDisplays = [] {
    DisplayInfo d;
    d.width = 640;
    d.height = 480;
    d.isPrimary = true;
    return std::vector<DisplayInfo>{d};
  };
  backend->openSource = [](const DisplayInfo&, std::string&) {
    return std::unique_ptr<FrameSource>(new PaintedSource());
  };
  CaptureSetBackend(backend);
  CaptureStartParams params;
  params.fps = 30;
  params.encoderThreads = 2;
  params.encoderSlices = 2;
  const int32_t id = CaptureStart(params);
  ASSERT_GT(id, 0);
  ViewerEnd viewerEnd;
  ASSERT_TRUE(viewerEnd.ready());
  ASSERT_NE(CaptureAddUdpTarget(id, "e2e", 0, 4000000, 30, 0), 0);
  ASSERT_TRUE(CaptureSetUdpTargetAddress(id, "e2e", "127.0.0.1", viewerEnd.port()));
  expectPictureAndReconfigure(id, viewerEnd, [](int) {
    PaintedSource::changes_ += 1;
    return true;
  });
  CaptureStop(id);
  CaptureSetBackend(nullptr);
}

TEST_F(CaptureXvfbTest, DrawnContentReachesTheViewerDecoder) {
  ASSERT_TRUE(CaptureIsAvailable());
  ASSERT_GT(start(), 0);
  ViewerEnd viewerEnd;
  ASSERT_TRUE(viewerEnd.ready());
  ASSERT_NE(CaptureAddUdpTarget(id, "e2e", 0, 4000000, 30, 0), 0);
  ASSERT_TRUE(CaptureSetUdpTargetAddress(id, "e2e", "127.0.0.1", viewerEnd.port()));
  expectPictureAndReconfigure(id, viewerEnd, [this](int n) {
    // A new change each time.
    return painter->fill(0xFF0000, 100, 80, 200, 160) &&
           painter->fill(static_cast<uint32_t>(0x004000 + n), 500, 10, 60, 60);
  });
}

TEST_F(CaptureXvfbTest, StillScreenCostsOnlyTheKeepAlive) {
  ASSERT_GT(start(), 0);
  auto receiver = platform::UdpSocket::open();
  ASSERT_TRUE(receiver->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
  ASSERT_NE(CaptureAddUdpTarget(id, "still", 0, 4000000, 30, 0), 0);
  ASSERT_TRUE(CaptureSetUdpTargetAddress(id, "still", "127.0.0.1", receiver->localAddress()->port));
  ASSERT_TRUE(painter->fill(0x2040FF, 10, 10, 300, 200));  // one change, then nothing for 10 s
  struct Counts {
    uint64_t grabs, converts, encodes, keepAlives, content;
  };
  auto read = [&] {
    Counts c{};
    withCaptureSession(id, [&](CaptureSession& s) {
      c = {s.grabCount.load(), s.convertCount.load(), s.encodeCallCount.load(),
           s.idleAttempts.load(), s.sourceContentCount.load()};
    });
    return c;
  };
  // The few keep-alives that refine the changed image come first; on a loaded machine they can
  // take longer than a second, so the window starts once the encodes have been still for 1.5 s.
  {
    const auto limit = std::chrono::steady_clock::now() + 15s;
    uint64_t seen = read().encodes;
    auto stillSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(100ms);
      const uint64_t now = read().encodes;
      if (now != seen) {
        seen = now;
        stillSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - stillSince >= 1500ms) {
        break;
      }
    }
  }
  const Counts before = read();
  std::this_thread::sleep_for(10s);
  const Counts after = read();
  const uint64_t grabs = after.grabs - before.grabs;
  const uint64_t converts = after.converts - before.converts;
  const uint64_t encodes = after.encodes - before.encodes;
  const uint64_t keepAlives = after.keepAlives - before.keepAlives;
  std::printf("still screen, 10 s: grabs=%llu conversions=%llu encodes=%llu keep-alives=%llu\n",
              static_cast<unsigned long long>(grabs), static_cast<unsigned long long>(converts),
              static_cast<unsigned long long>(encodes), static_cast<unsigned long long>(keepAlives));
  EXPECT_EQ(after.content, before.content);
  EXPECT_EQ(grabs, 0U);
  EXPECT_EQ(converts, 0U) << "a keep-alive re-encodes the image already converted";
  const uint32_t idleFps = AdmissionTunables::process().idleFps;
  EXPECT_LE(keepAlives, 10U * idleFps + 1);
  EXPECT_LE(encodes, keepAlives) << "at most one encode per keep-alive";
  // An image that stays is not encoded again and again.
  EXPECT_LE(encodes, 1U) << "a still screen keeps being encoded";

  // A viewer's keyframe request is still answered on a still screen.
  const uint64_t encodesBefore = read().encodes;
  CaptureRequestKeyframe(id, "still", "decoder-error");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read().encodes == encodesBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(read().encodes, encodesBefore) << "no keyframe for a request on a still screen";
}

// A video repaints the same rectangle every frame; X11 damage then reports the same rectangle
// set every time, so only the pixels tell a video from a client that repaints unchanged
// content. The content poller's classes (sampled here as it samples them, every 500 ms) must
// call the first motion and the second text.
TEST_F(CaptureXvfbTest, RepaintedRectangleCountsByItsPixels) {
  ASSERT_GT(start(), 0);
  WindowRepainter repainter(xvfb.display(), 20, 20, 600, 440);  // 86 % of the screen
  ContentClassState state;
  int64_t nowMs = 0;
  std::string trace;
  // Samples every 500 ms until the class is `wanted` or `limit` passes; true when it was.
  auto classUntil = [&](uint8_t wanted, std::chrono::seconds limit) {
    trace.clear();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      nowMs += 500;
      const CaptureStats stats = CaptureGetStats(id);
      const ContentClassResult r = classifyContent(state, {stats.dirtyRatio, nowMs});
      trace += " " + std::to_string(stats.dirtyRatio) + "/" + contentClassName(r.newClass);
      if (state.contentClass == wanted) return true;
      if (repainter.failed()) return false;
    }
    return false;
  };
  auto contentSeq = [&] {
    uint64_t seq = 0;
    withCaptureSession(id, [&](CaptureSession& s) { seq = s.contentSeq.load(); });
    return seq;
  };

  const uint64_t seqBefore = contentSeq();
  repainter.start(true);
  EXPECT_TRUE(classUntil(kContentMotion, 20s))
      << "a window repainted with new content every frame is motion; dirty/class:" << trace;
  EXPECT_GT(CaptureGetStats(id).dirtyRatio, 0.5F) << "its changes count in the dirty average";
  ASSERT_FALSE(repainter.failed());

  repainter.setChanging(false);
  const uint64_t seqStill = contentSeq();
  EXPECT_TRUE(classUntil(kContentText, 20s))
      << "the same pixels repainted every frame are filtered as repeats; dirty/class:" << trace;
  EXPECT_LT(CaptureGetStats(id).dirtyRatio, 0.05F);
  // The still repaints kept arriving as images: the filter, not a silent screen, made it text.
  EXPECT_GT(contentSeq() - seqStill, 20U);
  EXPECT_GT(seqStill, seqBefore);
}

}  // namespace
}  // namespace quendix::host
