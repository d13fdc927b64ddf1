#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <xcb/render.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "ScopedDisplay.h"
#include "platform/H264Decoder.h"
#include "platform/H264Encoder.h"
#include "platform/capture/DisplayEnumerator.h"
#include "platform/capture/Nv12Converter.h"
#include "platform/capture/ScreenDuplication.h"

namespace quendix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Draws on and moves the pointer of the private display, from a connection of its own.
class XDriver {
 public:
  XDriver() {
    int n = 0;
    c_ = xcb_connect(nullptr, &n);
    if (xcb_connection_has_error(c_) != 0) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~XDriver() { xcb_disconnect(c_); }
  XDriver(const XDriver&) = delete;
  XDriver& operator=(const XDriver&) = delete;

  bool ok() const { return xcb_connection_has_error(c_) == 0 && screen_ != nullptr; }

  void fill(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
    sync();
  }

  void movePointer(int16_t x, int16_t y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
    sync();
  }

  // A warp moves the pointer without any device motion.
  void warpPointer(int16_t x, int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }

  // A 4×4 ARGB cursor (premultiplied, as RENDER takes it) named `name`, set on the root window.
  bool setArgbCursor(const std::vector<uint32_t>& premultiplied, uint16_t hotX, uint16_t hotY,
                     const std::string& name) {
    auto formats =
        xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr);
    if (formats == nullptr) return false;
    xcb_render_pictformat_t argb32 = 0;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem > 0;
         xcb_render_pictforminfo_next(&it)) {
      const xcb_render_directformat_t& d = it.data->direct;
      if (it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->depth == 32 &&
          d.alpha_shift == 24 && d.alpha_mask == 0xFF && d.red_shift == 16 && d.green_shift == 8 &&
          d.blue_shift == 0) {
        argb32 = it.data->id;
      }
    }
    std::free(formats);
    if (argb32 == 0) return false;
    auto v = xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr);
    std::free(v);
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 32, pixmap, screen_->root, 4, 4);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, 4, 4, 0, 0, 0, 32,
                  static_cast<uint32_t>(premultiplied.size() * 4),
                  reinterpret_cast<const uint8_t*>(premultiplied.data()));
    const xcb_render_picture_t picture = xcb_generate_id(c_);
    xcb_render_create_picture(c_, picture, pixmap, argb32, 0, nullptr);
    const xcb_cursor_t cursor = xcb_generate_id(c_);
    xcb_render_create_cursor(c_, cursor, picture, hotX, hotY);
    xcb_xfixes_set_cursor_name(c_, cursor, static_cast<uint16_t>(name.size()), name.c_str());
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cursor);
    xcb_render_free_picture(c_, picture);
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, pixmap);
    sync();
    return true;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

class ScreenDuplicationXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<quendix::testing::PrivateXvfb>(1920, 1080, -1, true);
    if (xvfb_->name().empty()) GTEST_SKIP() << "Xvfb is not available";
    display_ = std::make_unique<ScopedDisplay>(xvfb_->name().c_str());
    driver_ = std::make_unique<XDriver>();
    ASSERT_TRUE(driver_->ok());
  }
  void TearDown() override {
    driver_.reset();
    display_.reset();
  }

  std::unique_ptr<ScreenDuplication> open(const MonitorDesc& m) {
    std::string err;
    auto d = ScreenDuplication::open(m, err);
    EXPECT_NE(d, nullptr) << err;
    return d;
  }

  // Acquires until a frame of the wanted kind (image or pointer-only) comes, for up to 3 s.
  static bool acquireUntil(ScreenDuplication& d, bool wantImage, FrameInfo& info) {
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
      const AcquireStatus s = d.acquire(2, info);
      if (s == AcquireStatus::kOk) {
        if ((info.lastPresentTime != 0) == wantImage) return true;
        d.releaseFrame();
      } else if (s != AcquireStatus::kTimeout) {
        return false;
      }
    }
    return false;
  }

  // Takes the opening full frame and any pointer report, leaving a quiet duplication.
  static void settle(ScreenDuplication& d) {
    FrameInfo info;
    for (int i = 0; i < 20; ++i) {
      if (d.acquire(5, info) == AcquireStatus::kOk) d.releaseFrame();
    }
  }

  std::unique_ptr<quendix::testing::PrivateXvfb> xvfb_;
  std::unique_ptr<ScopedDisplay> display_;
  std::unique_ptr<XDriver> driver_;
};

TEST_F(ScreenDuplicationXvfbTest, OnePrimaryFullHdDisplayIsListed) {
  const std::vector<MonitorDesc> displays = DisplayEnumerator::create()->list();
  ASSERT_EQ(displays.size(), 1U);
  EXPECT_EQ(displays[0].x, 0);
  EXPECT_EQ(displays[0].y, 0);
  EXPECT_EQ(displays[0].width, 1920);
  EXPECT_EQ(displays[0].height, 1080);
  EXPECT_TRUE(displays[0].isPrimary);
  EXPECT_FALSE(displays[0].name.empty());
  EXPECT_TRUE(captureIsAvailable());
}

// The first frame is the whole output; a filled rectangle then comes back as one dirty rect
// and as its colour in the copy, alpha 255.
TEST_F(ScreenDuplicationXvfbTest, FilledRectangleComesBackAsDirtyRectAndPixels) {
  const MonitorDesc whole = DisplayEnumerator::create()->list().at(0);
  auto d = open(whole);
  ASSERT_NE(d, nullptr);
  FrameInfo info;
  ASSERT_TRUE(acquireUntil(*d, true, info));
  std::vector<Rect> rects;
  ASSERT_TRUE(d->dirtyRects(rects));
  ASSERT_EQ(rects.size(), 1U);
  EXPECT_EQ(rects[0].right, 1920);
  EXPECT_EQ(rects[0].bottom, 1080);
  d->releaseFrame();
  settle(*d);

  driver_->fill(100, 200, 50, 30, 0x123456);
  ASSERT_TRUE(acquireUntil(*d, true, info));
  EXPECT_GE(info.accumulatedFrames, 1U);
  ASSERT_TRUE(d->dirtyRects(rects));
  ASSERT_EQ(rects.size(), 1U);
  EXPECT_EQ(rects[0].left, 100);
  EXPECT_EQ(rects[0].top, 200);
  EXPECT_EQ(rects[0].right, 150);
  EXPECT_EQ(rects[0].bottom, 230);
  std::vector<MoveRect> moves;
  EXPECT_TRUE(d->moveRects(moves));
  EXPECT_TRUE(moves.empty());
  BgraImage img;
  ASSERT_TRUE(d->copyImage(img));
  d->releaseFrame();
  ASSERT_EQ(img.width, 1920U);
  ASSERT_EQ(img.height, 1080U);
  ASSERT_EQ(img.stride, 1920U * 4);
  struct Probe {
    int x, y;
    uint8_t b, g, r;
  };
  for (const Probe& p : {Probe{100, 200, 0x56, 0x34, 0x12}, Probe{149, 229, 0x56, 0x34, 0x12},
                         Probe{150, 229, 0, 0, 0}, Probe{99, 200, 0, 0, 0}}) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const uint8_t* px = &img.pixels[static_cast<size_t>(p.y) * img.stride + p.x * 4];
    EXPECT_EQ(px[0], p.b);
    EXPECT_EQ(px[1], p.g);
    EXPECT_EQ(px[2], p.r);
    EXPECT_EQ(px[3], 255);
  }
}

// A display that is part of the screen sees only its own damage, clipped and output-relative,
// and its own pixels; drawing elsewhere wakes nothing.
TEST_F(ScreenDuplicationXvfbTest, DamageIsClippedAndTranslatedToTheDisplay) {
  const MonitorDesc part{1000, 500, 640, 480, "part", false};
  auto d = open(part);
  ASSERT_NE(d, nullptr);
  settle(*d);

  driver_->fill(10, 10, 40, 40, 0xFFFFFF);  // outside this display
  FrameInfo info;
  const AcquireStatus quiet = d->acquire(50, info);
  EXPECT_EQ(quiet, AcquireStatus::kTimeout);
  if (quiet == AcquireStatus::kOk) d->releaseFrame();

  driver_->fill(980, 490, 60, 30, 0x00FF00);  // straddles the top-left corner
  ASSERT_TRUE(acquireUntil(*d, true, info));
  std::vector<Rect> rects;
  ASSERT_TRUE(d->dirtyRects(rects));
  ASSERT_EQ(rects.size(), 1U);
  EXPECT_EQ(rects[0].left, 0);
  EXPECT_EQ(rects[0].top, 0);
  EXPECT_EQ(rects[0].right, 40);
  EXPECT_EQ(rects[0].bottom, 20);
  BgraImage img;
  ASSERT_TRUE(d->copyImage(img));
  d->releaseFrame();
  ASSERT_EQ(img.width, 640U);
  ASSERT_EQ(img.height, 480U);
  EXPECT_EQ(img.pixels[1], 0xFF);                 // (0,0) green
  EXPECT_EQ(img.pixels[40 * 4 + 1], 0);           // (40,0) untouched
  EXPECT_EQ(img.pixels[20 * img.stride + 1], 0);  // (0,20) untouched
}

// Motion gives a pointer-only frame with the output-relative position; leaving the display
// hides the pointer; a pointer that stays put reports nothing.
TEST_F(ScreenDuplicationXvfbTest, PointerMotionGivesPointerOnlyFrames) {
  const MonitorDesc part{1000, 500, 640, 480, "part", false};
  auto d = open(part);
  ASSERT_NE(d, nullptr);
  driver_->movePointer(1300, 600);
  settle(*d);

  driver_->movePointer(1100, 700);
  FrameInfo info;
  ASSERT_TRUE(acquireUntil(*d, false, info));
  EXPECT_EQ(info.lastPresentTime, 0);
  EXPECT_NE(info.lastMouseUpdateTime, 0);
  EXPECT_EQ(info.pointerX, 100);
  EXPECT_EQ(info.pointerY, 200);
  EXPECT_TRUE(info.pointerVisible);
  std::vector<Rect> rects;
  ASSERT_TRUE(d->dirtyRects(rects));
  EXPECT_TRUE(rects.empty());
  const int64_t first = info.lastMouseUpdateTime;
  d->releaseFrame();

  EXPECT_EQ(d->acquire(30, info), AcquireStatus::kTimeout);

  driver_->movePointer(10, 10);
  ASSERT_TRUE(acquireUntil(*d, false, info));
  EXPECT_FALSE(info.pointerVisible);
  EXPECT_GT(info.lastMouseUpdateTime, first);
  d->releaseFrame();
}

// A long wait still ends on the change that comes during it: device motion, a warp (which
// raises no motion event) and drawing each end it with their frame, long before its timeout.
TEST_F(ScreenDuplicationXvfbTest, ChangesEndALongWait) {
  const MonitorDesc part{1000, 500, 640, 480, "part", false};
  auto d = open(part);
  ASSERT_NE(d, nullptr);
  driver_->movePointer(1300, 600);
  settle(*d);

  struct Case {
    const char* name;
    std::function<void()> change;
    bool image;
    int32_t x, y;
  };
  const Case cases[] = {
      {"motion", [&] { driver_->movePointer(1100, 700); }, false, 100, 200},
      {"warp", [&] { driver_->warpPointer(1200, 650); }, false, 200, 150},
      {"drawing", [&] { driver_->fill(1010, 510, 40, 40, 0x00FF00); }, true, 200, 150},
  };
  constexpr int kLongMs = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change comes while the wait is under way.
    auto change = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c.change();
    });
    FrameInfo info;
    const auto start = Clock::now();
    ASSERT_EQ(d->acquire(kLongMs, info), AcquireStatus::kOk);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLongMs / 2));
    change.get();
    EXPECT_EQ(info.lastPresentTime != 0, c.image);
    EXPECT_EQ(info.pointerX, c.x);
    EXPECT_EQ(info.pointerY, c.y);
    EXPECT_TRUE(info.pointerVisible);
    d->releaseFrame();
    settle(*d);
  }
}

// XFixes gives premultiplied pixels; the shape comes back with straight alpha.
TEST_F(ScreenDuplicationXvfbTest, ArgbCursorGivesStraightAlphaShape) {
  auto d = open(DisplayEnumerator::create()->list().at(0));
  ASSERT_NE(d, nullptr);
  driver_->movePointer(500, 500);
  settle(*d);

  // Straight (B, G, R, A) wanted back: opaque, half, quarter and clear pixels.
  struct Px {
    uint8_t b, g, r, a;
  };
  const Px straight[4] = {{10, 20, 200, 255}, {50, 100, 200, 128}, {0, 255, 128, 64}, {0, 0, 0, 0}};
  std::vector<uint32_t> premultiplied(16);
  for (int i = 0; i < 16; ++i) {
    const Px& p = straight[i % 4];
    const auto pm = [&](uint8_t c) { return static_cast<uint32_t>((c * p.a + 127) / 255); };
    premultiplied[i] = (uint32_t{p.a} << 24) | (pm(p.r) << 16) | (pm(p.g) << 8) | pm(p.b);
  }
  ASSERT_TRUE(driver_->setArgbCursor(premultiplied, 1, 2, "quendix-test-arrow"));

  FrameInfo info;
  std::vector<uint8_t> shape;
  PointerShapeInfo shapeInfo;
  bool got = false;
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (!got && Clock::now() < end) {
    if (d->acquire(2, info) != AcquireStatus::kOk) continue;
    if (info.pointerShapeBufferSize != 0) {
      ASSERT_TRUE(d->pointerShape(shape, shapeInfo));
      got = shapeInfo.width == 4;
    }
    d->releaseFrame();
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(shapeInfo.type, kPointerShapeColor);
  EXPECT_EQ(shapeInfo.height, 4U);
  EXPECT_EQ(shapeInfo.pitch, 16U);
  EXPECT_EQ(shapeInfo.hotspotX, 1);
  EXPECT_EQ(shapeInfo.hotspotY, 2);
  ASSERT_EQ(shape.size(), 64U);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("pixel " + std::to_string(i));
    const Px& p = straight[i];
    EXPECT_EQ(shape[i * 4 + 3], p.a);
    if (p.a == 0) {
      EXPECT_EQ(shape[i * 4], 0);
      continue;
    }
    // Premultiplying loses precision at low alpha: 255 / a steps.
    const int tolerance = 1 + 255 / p.a / 2;
    EXPECT_NEAR(shape[i * 4], p.b, tolerance);
    EXPECT_NEAR(shape[i * 4 + 1], p.g, tolerance);
    EXPECT_NEAR(shape[i * 4 + 2], p.r, tolerance);
  }
}

// A display server that goes away is "access lost", not the end of the process; re-opening
// then fails with a reason.
TEST_F(ScreenDuplicationXvfbTest, ServerGoneIsAccessLost) {
  auto d = open(DisplayEnumerator::create()->list().at(0));
  ASSERT_NE(d, nullptr);
  settle(*d);
  driver_.reset();
  const std::string display = xvfb_->name();
  xvfb_.reset();
  FrameInfo info;
  AcquireStatus s = AcquireStatus::kTimeout;
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (s == AcquireStatus::kTimeout && Clock::now() < end) s = d->acquire(5, info);
  EXPECT_EQ(s, AcquireStatus::kAccessLost);
  BgraImage img;
  EXPECT_FALSE(d->copyImage(img));
  // Xvfb hands out the lowest free number, so a test starting beside this one may already
  // serve the number just freed: then a re-open rightly reaches that server.
  const std::string number = display.substr(1);
  if (::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0) {
    GTEST_SKIP() << "another test's X server took " << display << " after it stopped";
  }
  std::string err;
  EXPECT_EQ(ScreenDuplication::open({0, 0, 1920, 1080, "screen", true}, err), nullptr);
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(DisplayEnumerator::create()->list().empty());
}

// The whole platform road of a host frame: grab, convert, encode, and the project's decoder
// gives back the drawn content.
TEST_F(ScreenDuplicationXvfbTest, CapturedFrameSurvivesConvertEncodeDecode) {
  auto d = open(DisplayEnumerator::create()->list().at(0));
  ASSERT_NE(d, nullptr);
  settle(*d);
  driver_->fill(400, 300, 320, 160, 0xFF0000);  // red on the black root
  FrameInfo info;
  ASSERT_TRUE(acquireUntil(*d, true, info));
  BgraImage img;
  ASSERT_TRUE(d->copyImage(img));
  d->releaseFrame();

  Nv12Converter converter(kCaptureConvertThreads);
  Nv12Buffer nv12;
  ASSERT_TRUE(converter.convert(img, nv12));
  H264EncoderSettings s;
  s.width = nv12.width;
  s.height = nv12.height;
  s.fps = 60;
  s.crf = 26;
  s.crfMax = 27;
  s.vbvMaxBitrateKbit = 8000;
  s.vbvBufferKbit = 134;
  auto encoder = H264Encoder::create();
  std::string err;
  ASSERT_TRUE(encoder->open(s, err)) << err;
  H264EncodedFrame unit;
  ASSERT_TRUE(encoder->encode({nv12.luma(), nv12.chroma(), nv12.stride}, 1, false, unit));
  EXPECT_TRUE(unit.isKeyframe);
  EXPECT_FALSE(unit.oversize);

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder->open(1920, 1080));
  int32_t code = 0;
  ASSERT_EQ(decoder->send(unit.data, unit.size, code), H264Decoder::Status::kOk) << code;
  DecodedPicture pic;
  ASSERT_EQ(decoder->receive(pic, code), H264Decoder::Status::kOk) << code;
  ASSERT_EQ(pic.width, 1920);
  ASSERT_EQ(pic.height, 1080);
  // Sampled 8×8 blocks well inside and outside the rectangle (away from its coded edges).
  const auto lumaMean = [&](int x0, int y0) {
    int sum = 0;
    for (int y = y0; y < y0 + 8; ++y) {
      for (int x = x0; x < x0 + 8; ++x) sum += pic.planes[0][y * pic.strides[0] + x];
    }
    return sum / 64;
  };
  EXPECT_NEAR(lumaMean(500, 360), 63, 4);  // red
  EXPECT_NEAR(lumaMean(100, 100), 16, 4);  // black
  const auto chroma = [&](int plane, int x, int y) {
    if (pic.format == PixelFormat::kNv12)
      return int{pic.planes[1][(y / 2) * pic.strides[1] + (x / 2) * 2 + (plane - 1)]};
    return int{pic.planes[plane][(y / 2) * pic.strides[plane] + x / 2]};
  };
  EXPECT_NEAR(chroma(2, 500, 360), 240, 6);  // Cr of red
  EXPECT_NEAR(chroma(1, 500, 360), 102, 6);  // Cb of red
  EXPECT_NEAR(chroma(2, 100, 100), 128, 6);
}

TEST(CaptureAvailabilityTest, NoDisplayMeansNoCapture) {
  for (const char* value : {static_cast<const char*>(nullptr), "", ":9999"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    ScopedDisplay display(value);
    EXPECT_FALSE(captureIsAvailable());
    EXPECT_TRUE(DisplayEnumerator::create()->list().empty());
    std::string err;
    EXPECT_EQ(ScreenDuplication::open({0, 0, 640, 480, "screen", true}, err), nullptr);
    EXPECT_FALSE(err.empty());
  }
}

// A display rectangle outside the screen is refused at open, not at the first copy.
TEST_F(ScreenDuplicationXvfbTest, DisplayOutsideTheScreenIsRefused) {
  for (const MonitorDesc& m :
       {MonitorDesc{1900, 0, 100, 100, "x", false}, MonitorDesc{0, 0, 0, 1080, "empty", false},
        MonitorDesc{-10, 0, 100, 100, "negative", false}}) {
    SCOPED_TRACE(m.name);
    std::string err;
    EXPECT_EQ(ScreenDuplication::open(m, err), nullptr);
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace quendix::platform
