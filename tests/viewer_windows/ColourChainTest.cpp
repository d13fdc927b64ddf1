// Flat colour patches through the whole picture chain: the host's BGRA→NV12 conversion and
// softening, x264, the viewer's decoder and the GL presenter on a private Xvfb, read back from
// the screen. A matrix (BT.601 against BT.709) or range (studio against full) disagreement
// between the two ends moves saturated colours by far more than the tolerance.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "host_capture/EncodePass.h"
#include "platform/H264Decoder.h"
#include "platform/H264Encoder.h"
#include "platform/capture/Nv12Converter.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"

namespace quendix {
namespace {

using namespace std::chrono_literals;
namespace gui = platform::gui;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

std::string str(const Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Flat patches of 64x64 pixels on the 16-pixel macroblock grid, four by two.
constexpr int kPatch = 64;
constexpr int kWidth = 4 * kPatch;
constexpr int kHeight = 2 * kPatch;
// The host's softening steps chroma by up to two codes and luma by one before x264 sees the
// picture: green's blue channel moves by up to 7. A matrix or range disagreement moves
// saturated colours or white by 20 and more.
constexpr int kTolerance = 8;

struct Patch {
  const char* name;
  Rgb colour;
};
constexpr Patch kPatches[8] = {
    {"red", {255, 0, 0}},      {"green", {0, 255, 0}},     {"blue", {0, 0, 255}},
    {"grey", {128, 128, 128}}, {"skin", {224, 172, 140}}, {"white", {255, 255, 255}},
    {"black", {0, 0, 0}},      {"dark red text", {180, 20, 30}},
};

// The patches on a desktop of `patch`-pixel patches (the encode size's kPatch when the capture
// does not scale).
platform::BgraImage patchImage(int patch) {
  platform::BgraImage image;
  image.width = static_cast<uint32_t>(4 * patch);
  image.height = static_cast<uint32_t>(2 * patch);
  image.stride = image.width * 4;
  image.pixels.resize(static_cast<size_t>(image.stride) * image.height);
  for (int y = 0; y < 2 * patch; ++y) {
    for (int x = 0; x < 4 * patch; ++x) {
      const Rgb& c = kPatches[(y / patch) * 4 + x / patch].colour;
      uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * image.stride + x * 4;
      p[0] = static_cast<uint8_t>(c.b);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.r);
      p[3] = 255;
    }
  }
  return image;
}

// What the X server shows at (x, y), the way a user sees it.
Rgb screenAt(xcb_connection_t* connection, int x, int y) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      connection,
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), 1, 1, ~0u),
      nullptr);
  if (reply == nullptr) return {-1, -1, -1};
  const uint8_t* data = xcb_get_image_data(reply);
  Rgb c{data[2], data[1], data[0]};
  free(reply);
  return c;
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Mesa keeps some allocations for the life of the process, and SDL unloads the driver when it
// quits, after which LeakSanitizer can no longer name (and so suppress) it. Pinned here.
void keepGlDriverLoaded() {
  for (const char* library : {"libGL.so.1", "libGLX_mesa.so.0",
                              "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

// The host's half: conversion, softening and one keyframe from x264 with the viewer
// encoder's settings.
std::vector<uint8_t> encodeOnHost(int desktopPatch, platform::H264EncoderParameters& used) {
  platform::Nv12Converter converter(platform::kCaptureConvertThreads);
  platform::Nv12Buffer nv12;
  EXPECT_TRUE(converter.convert(patchImage(desktopPatch), nv12, kWidth, kHeight));
  const host::Nv12Planes soft =
      host::PreEncodeSoften(1, nv12.data.data(), nv12.stride, nv12.width, nv12.height);
  auto encoder = platform::H264Encoder::create();
  platform::H264EncoderSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.crf = static_cast<float>(host::visualCrf());
  settings.crfMax = settings.crf + 1;
  std::string error;
  EXPECT_TRUE(encoder->open(settings, error)) << error;
  platform::H264EncodedFrame frame;
  EXPECT_TRUE(encoder->encode({soft.luma, soft.chroma, soft.stride}, 0, true, frame));
  used = encoder->parameters();
  return {frame.data, frame.data + frame.size};
}

class ColourChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    keepGlDriverLoaded();
    std::string error;
    loop_ = gui::EventLoop::create(&error);
    ASSERT_NE(loop_, nullptr) << error;
    gui::WindowSpec spec;
    spec.title = "Colour";
    spec.width = kWidth;
    spec.height = kHeight;
    spec.resizable = false;
    spec.opengl = true;
    window_ = gui::Window::create(*loop_, spec, {});
    ASSERT_NE(window_, nullptr);
    window_->show();
    context_ = gui::GlContext::createFor(*window_, &error);
    ASSERT_NE(context_, nullptr) << error;
    screen_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(screen_), 0);
  }

  void TearDown() override {
    if (screen_ != nullptr) xcb_disconnect(screen_);
    if (presenter_) onRenderThread([&] { presenter_.reset(); });
    context_.reset();
    window_.reset();
    loop_.reset();
  }

  // Runs `work` with the window's context current on a thread of its own, as the decode
  // thread does.
  template <typename Work>
  void onRenderThread(Work work) {
    std::jthread render([&] {
      ASSERT_TRUE(context_->makeCurrent());
      context_->setSwapInterval(0);
      work();
      context_->release();
    });
  }

  // Shows the decoded picture one to one, as the viewer's presentation hands it over.
  void present(const platform::DecodedPicture& picture, bool sharpen) {
    onRenderThread([&] {
      if (!presenter_) presenter_ = gui::VideoPresenter::createGl(*context_);
      ASSERT_TRUE(presenter_->ensureTarget(kWidth, kHeight));
      gui::PlaneImage planes;
      planes.layout = picture.format == platform::PixelFormat::kNv12 ? gui::PlaneLayout::Nv12
                                                                     : gui::PlaneLayout::I420;
      for (int i = 0; i < 3; ++i) {
        planes.data[i] = picture.planes[i];
        planes.stride[i] = picture.strides[i];
      }
      planes.width = picture.width;
      planes.height = picture.height;
      ASSERT_TRUE(presenter_->uploadPicture(planes));
      const gui::VideoRect source =
          gui::sourceCrop(picture.width, picture.height, kWidth, kHeight);
      presenter_->setRects(source, gui::aspectFit(source.width(), source.height(), kWidth, kHeight),
                           {0, 0, kWidth, kHeight});
      gui::PresentOptions options;
      options.sharpen = sharpen;
      EXPECT_EQ(presenter_->present(options), gui::PresentStatus::Presented);
    });
  }

  // Something else on screen, so that a stale picture cannot pass a check.
  void clearScreen() {
    onRenderThread([&] {
      if (!presenter_) presenter_ = gui::VideoPresenter::createGl(*context_);
      ASSERT_TRUE(presenter_->ensureTarget(kWidth, kHeight));
      gui::BgraImage grey{kWidth, kHeight,
                          std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 4, 77)};
      EXPECT_EQ(presenter_->presentImage(grey), gui::PresentStatus::Presented);
    });
  }

  // The swap reaches the server asynchronously: wait (bounded) for `expected` at (x, y).
  Rgb waitFor(int x, int y, const Rgb& expected, int tolerance) {
    Rgb seen;
    for (int i = 0; i < 200; ++i) {
      seen = screenAt(screen_, x, y);
      if (near(seen, expected, tolerance)) break;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }

  quendix::testing::PrivateXvfb xvfb_{640, 480};
  std::unique_ptr<gui::EventLoop> loop_;
  std::unique_ptr<gui::Window> window_;
  std::unique_ptr<gui::GlContext> context_;
  std::unique_ptr<gui::VideoPresenter> presenter_;
  xcb_connection_t* screen_ = nullptr;
};

TEST_F(ColourChainTest, FlatPatchesArriveInTheirOwnColourThroughEncoderDecoderAndPresenter) {
  const struct {
    const char* name;
    int desktopPatch;
  } desktops[] = {{"captured at the encode size", kPatch},
                  {"captured larger and scaled down", kPatch * 3 / 2}};
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.name);
    platform::H264EncoderParameters used;
    const std::vector<uint8_t> unit = encodeOnHost(desktop.desktopPatch, used);
    ASSERT_FALSE(unit.empty());
    // What the stream says of its colour; the viewer's presenter assumes BT.709 studio range.
    EXPECT_EQ(used.colMatrix, 1) << "BT.709 matrix in the VUI";
    EXPECT_FALSE(used.fullRange) << "studio range in the VUI";

    auto decoder = platform::H264Decoder::create();
    ASSERT_TRUE(decoder->open(kWidth, kHeight));
    int32_t code = 0;
    ASSERT_EQ(decoder->send(unit.data(), unit.size(), code), platform::H264Decoder::Status::kOk);
    platform::DecodedPicture picture;
    ASSERT_EQ(decoder->receive(picture, code), platform::H264Decoder::Status::kOk) << code;
    ASSERT_EQ(picture.width, kWidth);
    ASSERT_EQ(picture.height, kHeight);
    EXPECT_EQ(picture.matrix, platform::ColourMatrix::kBt709);
    EXPECT_EQ(picture.range, platform::ColourRange::kLimited);

    for (const bool sharpen : {true, false}) {
      SCOPED_TRACE(sharpen ? "sharpened, as the viewer shows it" : "plain conversion");
      clearScreen();
      waitFor(kWidth / 2, kHeight / 2, {77, 77, 77}, 0);
      present(picture, sharpen);
      waitFor(kPatch / 2, kPatch / 2, kPatches[0].colour, kTolerance);
      for (int i = 0; i < 8; ++i) {
        const int x = (i % 4) * kPatch + kPatch / 2;
        const int y = (i / 4) * kPatch + kPatch / 2;
        const Rgb seen = screenAt(screen_, x, y);
        EXPECT_TRUE(near(seen, kPatches[i].colour, kTolerance))
            << kPatches[i].name << " sent " << str(kPatches[i].colour) << ", shown " << str(seen);
      }
    }
  }
}

// The host writes chroma sited on the even luma columns (H.264's default location; the
// conversion's horizontal chroma position 0). One chroma column standing alone in a grey picture
// must show at full strength on its own luma column and at half on the two beside it: shown
// as if centred between two columns, it would spread over four at three quarters and one
// quarter, and every thin coloured stroke would lose a quarter of its colour on top of what
// 4:2:0 itself costs.
TEST_F(ColourChainTest, ChromaSamplesShowOnTheLumaColumnTheyWereTakenFrom) {
  {
    SCOPED_TRACE("the host's conversion: chroma sample 40 centred on luma column 80");
    // A one-pixel red column at each luma column around 80 in turn: the share of it that
    // lands in chroma sample 40 weighs that column, and the weights' centre is where the
    // conversion sites the sample.
    platform::Nv12Converter converter(platform::kCaptureConvertThreads);
    platform::Nv12Buffer nv12;
    double moment = 0, total = 0;
    for (int column = 74; column <= 86; ++column) {
      platform::BgraImage image;
      image.width = kWidth;
      image.height = kHeight;
      image.stride = kWidth * 4;
      image.pixels.assign(static_cast<size_t>(image.stride) * kHeight, 128);
      for (int y = 0; y < kHeight; ++y) {
        uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * image.stride + column * 4;
        p[0] = 0;
        p[1] = 0;
        p[2] = 255;
      }
      ASSERT_TRUE(converter.convert(image, nv12));
      const uint8_t* row = nv12.chroma() + static_cast<size_t>(nv12.height / 4) * nv12.stride;
      const double weight = row[40 * 2 + 1] - 128.0;
      moment += weight * column;
      total += weight;
    }
    ASSERT_GT(total, 0);
    EXPECT_NEAR(moment / total, 80.0, 0.1);
  }
  constexpr int kColumn = 40;  // chroma column, on luma column 80
  constexpr int kCr = 168;     // a moderate red: no channel clips
  constexpr int kY = 126;
  const int cw = kWidth / 2, ch = kHeight / 2;
  std::vector<uint8_t> luma(static_cast<size_t>(kWidth) * kHeight, kY);
  std::vector<uint8_t> cb(static_cast<size_t>(cw) * ch, 128), cr(cb);
  std::vector<uint8_t> uv(static_cast<size_t>(cw) * 2 * ch, 128);
  for (int y = 0; y < ch; ++y) {
    cr[y * cw + kColumn] = kCr;
    uv[y * cw * 2 + kColumn * 2 + 1] = kCr;
  }
  auto expectedRed = [&](int x) {
    // Linear between chroma samples that sit on luma columns 2i.
    const double at = x / 2.0;
    const double weight = std::max(0.0, 1.0 - std::abs(at - kColumn));
    const double v = (kCr - 128) * weight;
    return static_cast<int>(std::lround(std::clamp(1.1644 * (kY - 16) + 1.7927 * v, 0.0, 255.0)));
  };
  for (const bool planar : {true, false}) {
    SCOPED_TRACE(planar ? "I420" : "NV12");
    platform::DecodedPicture picture;
    picture.width = kWidth;
    picture.height = kHeight;
    picture.format = planar ? platform::PixelFormat::kI420 : platform::PixelFormat::kNv12;
    picture.planes = {luma.data(), planar ? cb.data() : uv.data(), planar ? cr.data() : nullptr};
    picture.strides = {kWidth, planar ? cw : cw * 2, planar ? cw : 0};
    for (const bool sharpen : {true, false}) {
      SCOPED_TRACE(sharpen ? "sharpened" : "plain");
      clearScreen();
      waitFor(kWidth / 2, kHeight / 2, {77, 77, 77}, 0);
      present(picture, sharpen);
      waitFor(10, kHeight / 2, {128, 128, 128}, 2);
      for (int x = 2 * kColumn - 3; x <= 2 * kColumn + 3; ++x) {
        const Rgb seen = screenAt(screen_, x, kHeight / 2);
        EXPECT_NEAR(seen.r, expectedRed(x), 3) << "red at luma column " << x;
      }
    }
  }
}

}  // namespace
}  // namespace quendix
