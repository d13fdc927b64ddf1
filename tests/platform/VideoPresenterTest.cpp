/*
 * Checks how video pictures reach the screen: the fit and crop arithmetic, the presenter's fake,
 * the paused frame and, on a private X server, the GL presenter itself. The GL tests build a YUV
 * picture, upload and present it on a short-lived render thread, then read pixels back from the X
 * root window and compare them with colours computed on the CPU. The context moves from thread to
 * thread, so each one releases it before the next takes it. Screen reads poll, because a swap
 * reaches the server some time after present returns.
 */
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
#include "platform/fake/FakeVideoPresenter.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/VideoPresenterGl.h"
#include "platform/gui/Window.h"

namespace quendix::platform::gui {
namespace {

using quendix::platform::FakeVideoPresenter;

using namespace std::chrono_literals;

// Rectangles hold left, top, right, bottom. The fitted side is cut to a whole number before it is
// centred: 1000 / 1.7777778 = 562.5 becomes 562, (1000 - 562) / 2 = 219 is the top and 219 + 562 =
// 781 the bottom. In the 1001 x 999 case 562.79 becomes 562 and the margin 218.5 becomes 218.
TEST(VideoFitTest, AspectFitTruncatesInSinglePrecisionAndCentres) {
  const struct {
    int sw, sh, vw, vh;
    VideoRect expected;
  } cases[] = {
      {1920, 1080, 1000, 1000, {0, 219, 1000, 781}},   // bars above and below
      {1080, 1920, 1000, 1000, {219, 0, 781, 1000}},   // bars left and right
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},    // same aspect: the whole target
      {1920, 1080, 1280, 1024, {0, 152, 1280, 872}},   // 1280 / 1.7777778 = 720.0
      {1366, 768, 1001, 999, {0, 218, 1001, 780}},     // odd sizes round toward zero
      {0, 1080, 800, 600, {0, 0, 800, 600}},           // unknown source: the whole target
      {1920, 1080, 0, 600, {0, 0, 0, 600}},            // minimised window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " in " +
                 std::to_string(c.vw) + "x" + std::to_string(c.vh));
    EXPECT_EQ(aspectFit(c.sw, c.sh, c.vw, c.vh), c.expected);
  }
}

// Width and height are judged separately: a remote size of 2000 x 1080 is too wide for the 1920 x
// 1088 frame, so the width stays whole, while the height is still cropped to 1080.
TEST(VideoFitTest, SourceCropDropsDecoderPaddingOnlyWhenTheRemoteSizeFits) {
  const struct {
    int fw, fh, rw, rh;
    VideoRect expected;
  } cases[] = {
      {1920, 1088, 1920, 1080, {0, 0, 1920, 1080}},  // padded rows cropped
      {1920, 1088, 0, 0, {0, 0, 1920, 1088}},        // remote size unknown
      {1280, 720, 1920, 1080, {0, 0, 1280, 720}},    // remote larger than the frame
      {1920, 1088, 2000, 1080, {0, 0, 1920, 1080}},  // each side on its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fw) + "x" + std::to_string(c.fh));
    EXPECT_EQ(sourceCrop(c.fw, c.fh, c.rw, c.rh), c.expected);
  }
}

// The fake stands in for the GL presenter in bookkeeping tests: it must answer as the real
// one does where that matters (nothing to re-present before an upload) and replay its script.
TEST(FakeVideoPresenterTest, ReplaysScriptedStatusesAndRecordsWhatItWasAsked) {
  FakeVideoPresenter fake;
  // Fails because nothing has been uploaded, yet it is still recorded: it is the first entry in
  // calls() and in presents() below.
  EXPECT_EQ(fake.represent({}), PresentStatus::Failed);
  // The next two presents take these statuses in order; once the script is used up, presentImage
  // below gets Presented.
  fake.scriptStatuses({PresentStatus::Occluded, PresentStatus::StillDrawing});
  EXPECT_TRUE(fake.ensureTarget(1000, 1000));
  PlaneImage picture;
  picture.width = 1920;
  picture.height = 1088;
  EXPECT_TRUE(fake.uploadPicture(picture));
  fake.setRects({0, 0, 1920, 1080}, aspectFit(1920, 1080, 1000, 1000), {0, 0, 1000, 1000});
  PresentOptions options;
  options.sharpen = true;
  CursorSprite sprite;
  sprite.x = 60;
  options.cursor = sprite;
  EXPECT_EQ(fake.present(options), PresentStatus::Occluded);
  EXPECT_EQ(fake.represent({}), PresentStatus::StillDrawing);
  EXPECT_EQ(fake.presentImage(BgraImage{10, 10, std::vector<uint8_t>(400)}),
            PresentStatus::Presented);
  fake.setUploadResult(false);
  // A refused upload is recorded too, as the last call in the list.
  EXPECT_FALSE(fake.uploadPicture(picture));

  using Call = FakeVideoPresenter::Call;
  EXPECT_EQ(fake.calls(), (std::vector<Call>{Call::Represent, Call::EnsureTarget, Call::Upload,
                                             Call::SetRects, Call::Present, Call::Represent,
                                             Call::PresentImage, Call::Upload}));
  ASSERT_EQ(fake.rects().size(), 1u);
  EXPECT_EQ(fake.rects()[0].destination, (VideoRect{0, 219, 1000, 781}));
  EXPECT_EQ(fake.uploads()[0], (PixelSize{1920, 1088}));
  std::vector<FakeVideoPresenter::PresentRecord> presents = fake.presents();
  // The four are the failed represent, the present with options, the second represent and the
  // image, so the options sit at index 1.
  ASSERT_EQ(presents.size(), 4u);
  EXPECT_TRUE(presents[1].sharpen);
  ASSERT_TRUE(presents[1].cursor.has_value());
  EXPECT_EQ(presents[1].cursor->x, 60.0f);
  EXPECT_EQ(fake.images(), (std::vector<PixelSize>{{10, 10}}));
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

std::string str(const Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The tolerance holds for each channel separately; it absorbs rounding differences between the
// CPU's doubles and the drawn result.
bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

struct Yuv {
  int y, u, v;
};

// BT.709 limited range to full range, computed independently of the shader.
Rgb bt709(const Yuv& s) {
  // Needed because strong colours leave the range: the first quadrant, {81, 90, 240}, gives red
  // 276 and blue -5 before clamping and ends as (255, 24, 0).
  auto clamp = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
  // Luma 16 to 235 is stretched to 0 to 255, as 255 / 219 is about 1.1644. With neutral chroma
  // (128) all three channels equal this value: luma 180 gives 191.
  double y = 1.1644 * (s.y - 16);
  return {clamp(y + 1.7927 * (s.v - 128)), clamp(y - 0.2132 * (s.u - 128) - 0.5329 * (s.v - 128)),
          clamp(y + 2.1124 * (s.u - 128))};
}

// Four quadrants of distinct colours over the visible rows; a loud colour in the padding rows
// below them, which must never be shown.
constexpr Yuv kQuadrants[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}};
// Converts to a bright green, (54, 255, 18), which none of the quadrants comes within tolerance
// of, so a padding row on screen fails the comparison.
constexpr Yuv kPadding = {235, 16, 16};

// A decoded frame in NV12 or I420 with optional unused rows below and unused bytes at the end of
// each row. image() lends pointers into the planes, so the picture must outlive their use.
struct TestPicture {
  PlaneLayout layout;
  int width, height, visibleHeight;
  std::vector<uint8_t> planes[3];
  int stride[3] = {0, 0, 0};

  TestPicture(PlaneLayout layout, int width, int height, int visibleHeight, int padBytes)
      : layout(layout), width(width), height(height), visibleHeight(visibleHeight) {
    // Chroma has half the resolution both ways, rounded up so that an odd last column or row keeps
    // a sample.
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    stride[0] = width + padBytes;
    planes[0].assign(static_cast<size_t>(stride[0]) * height, 0);
    const int chromaPlanes = layout == PlaneLayout::Nv12 ? 1 : 2;
    for (int p = 1; p <= chromaPlanes; ++p) {
      // NV12 keeps U and V interleaved in one plane, so its rows take twice the bytes of an I420
      // chroma row: 1920 against 960 for a picture 1920 wide, plus padding.
      stride[p] = (layout == PlaneLayout::Nv12 ? cw * 2 : cw) + padBytes;
      planes[p].assign(static_cast<size_t>(stride[p]) * ch, 0);
    }
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) planes[0][y * stride[0] + x] = sample(x, y).y;
    }
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        // One chroma sample serves a 2 x 2 block of pixels and takes the colour of the block's top
        // left one.
        Yuv s = sample(x * 2, y * 2);
        if (layout == PlaneLayout::Nv12) {
          planes[1][y * stride[1] + 2 * x] = s.u;
          planes[1][y * stride[1] + 2 * x + 1] = s.v;
        } else {
          planes[1][y * stride[1] + x] = s.u;
          planes[2][y * stride[2] + x] = s.v;
        }
      }
    }
    // Whatever sits in the stride padding must not show either.
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; p < 1 + chromaPlanes && y * stride[p] < static_cast<int>(planes[p].size());
           ++y) {
        // Bytes of a row that belong to the picture. With a width of 1920 and 64 padding bytes the
        // stride is 1984, and bytes 1920 to 1983 are set to 255.
        int used = p == 0 ? width : stride[p] - padBytes;
        for (int x = used; x < stride[p]; ++x) planes[p][y * stride[p] + x] = 255;
      }
    }
  }

  Yuv sample(int x, int y) const {
    if (y >= visibleHeight) return kPadding;
    // The lower half adds 2 and the right half adds 1 to the index. The split is at half the
    // visible height, so it stays at row 540 whether the frame has 1080 or 1088 rows.
    return kQuadrants[(y >= visibleHeight / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
  }

  PlaneImage image() const {
    PlaneImage image;
    image.layout = layout;
    image.width = width;
    image.height = height;
    for (int p = 0; p < 3; ++p) {
      // I420 fills three planes and NV12 two; the plane NV12 lacks is passed as null with stride
      // 0.
      image.data[p] = planes[p].empty() ? nullptr : planes[p].data();
      image.stride[p] = stride[p];
    }
    return image;
  }
};

// Reads what the X server shows, the way a user would see it.
class ScreenReader {
 public:
  // A null name makes XCB take the server from DISPLAY, so the reader must be created after
  // DISPLAY names the private server.
  ScreenReader() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~ScreenReader() { xcb_disconnect(connection_); }

  // Reads from the root window, so coordinates are the screen's. The tests pass window coordinates
  // unchanged and thereby rely on the window sitting at the screen's origin. A failed request
  // gives an empty vector.
  std::vector<Rgb> read(int x, int y, int width, int height) const {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), ~0u),
        nullptr);
    std::vector<Rgb> pixels;
    if (reply == nullptr) return pixels;
    const uint8_t* data = xcb_get_image_data(reply);
    pixels.reserve(static_cast<size_t>(width) * height);
    for (int i = 0; i < width * height; ++i) {
      // The server's pixels are four bytes each, blue first, hence the reversed indices.
      pixels.push_back({data[i * 4 + 2], data[i * 4 + 1], data[i * 4]});
    }
    // XCB allocates replies with malloc and leaves freeing them to the caller.
    free(reply);
    return pixels;
  }
  Rgb at(int x, int y) const {
    std::vector<Rgb> one = read(x, y, 1, 1);
    return one.empty() ? Rgb{-1, -1, -1} : one[0];
  }

 private:
  xcb_connection_t* connection_;
};

// Side of the square test window. A 16:9 picture in it covers rows 219 to 780; expectPicture and
// several tests have such positions written out, so they must change together with this size.
constexpr int kWindow = 1000;

// Mesa keeps some allocations for the life of the process, and SDL unloads the driver when it
// quits, after which LeakSanitizer can no longer name (and so suppress) it. Pinned here.
void keepGlDriverLoaded() {
  for (const char* library : {"libGL.so.1", "libGLX_mesa.so.0",
                              "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    // RTLD_NODELETE keeps a library mapped even after its last dlclose, so the handle can be
    // dropped. A library that is not found is simply not pinned.
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

// Owns a private X server, a window on it, a GL context and the presenter under test. Window calls
// and screen reads stay on the test's thread, while GL work goes through onRenderThread.
class VideoPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // Must come before the reader and the event loop are created, as both find their server
    // through DISPLAY.
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    screen_ = std::make_unique<ScreenReader>();
    keepGlDriverLoaded();
    std::string error;
    loop_ = EventLoop::create(&error);
    ASSERT_NE(loop_, nullptr) << error;
    WindowSpec spec;
    spec.title = "Presenter";
    spec.width = kWindow;
    spec.height = kWindow;
    spec.resizable = false;
    spec.opengl = true;
    window_ = Window::create(*loop_, spec, {});
    ASSERT_NE(window_, nullptr);
    window_->show();
    context_ = GlContext::createFor(*window_, &error);
    ASSERT_NE(context_, nullptr) << error;
    makePresenter(GlShaderTexts::standard());
  }

  void TearDown() override {
    // The presenter owns GL objects, so it is destroyed while the context is current and before
    // the context goes. The rest follows in the reverse order of creation. The check also covers a
    // skipped or failed SetUp, after which there is no presenter.
    if (presenter_) onRenderThread([&] { presenter_.reset(); });
    context_.reset();
    window_.reset();
    loop_.reset();
  }

  // Runs `work` on a thread of its own with the window's context current there, as the
  // decode thread does.
  template <typename Work>
  void onRenderThread(Work work) {
    // jthread joins when this function returns. The work is therefore done by then, may capture
    // locals by reference, and never overlaps with the next call's thread.
    std::jthread render([&] {
      // A failed assertion leaves only this lambda: the work is skipped, but the calling test goes
      // on.
      ASSERT_TRUE(context_->makeCurrent());
      // With interval 0 a swap does not wait for the display's refresh.
      context_->setSwapInterval(0);
      work();
      // A context can be current in one thread at a time, so the next render thread could not take
      // it without this.
      context_->release();
    });
  }

  void makePresenter(GlShaderTexts shaders) {
    onRenderThread([&] {
      // Lines are added on the render thread and read by the test after the join, so logLines_
      // needs no lock.
      presenter_ = createGlPresenterWithShaders(
          *context_, [this](const std::string& line) { logLines_.push_back(line); },
          std::move(shaders));
    });
  }

  // Uploads `picture`, fits it into the window and presents it.
  PresentStatus show(const TestPicture& picture, const PresentOptions& options = {}) {
    // Stays Failed if the context cannot be made current and the work never runs.
    PresentStatus status = PresentStatus::Failed;
    onRenderThread([&] {
      EXPECT_TRUE(presenter_->ensureTarget(kWindow, kWindow));
      EXPECT_TRUE(presenter_->uploadPicture(picture.image()));
      // The remote size is fixed at 1920 x 1080, so a picture with 1088 rows loses its 8 padding
      // rows here.
      VideoRect source = sourceCrop(picture.width, picture.height, 1920, 1080);
      presenter_->setRects(source, aspectFit(source.width(), source.height(), kWindow, kWindow),
                           {0, 0, kWindow, kWindow});
      status = presenter_->present(options);
    });
    return status;
  }

  // The swap reaches the server asynchronously: wait (bounded) until `where` shows `expected`.
  Rgb waitFor(int x, int y, const Rgb& expected, int tolerance = 2) {
    Rgb seen;
    for (int i = 0; i < 200; ++i) {
      seen = screen_->at(x, y);
      if (near(seen, expected, tolerance)) break;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }

  // `atEdges`: also the rows where picture meets bar (a sharpened picture brightens there).
  void expectPicture(const char* what, bool atEdges = true) {
    SCOPED_TRACE(what);
    // The fit of 1920 x 1080 into the window, as in the first aspectFit case. The picture's rows
    // run from 219 up to and including 780; 781 is already the lower bar.
    const int top = 219, bottom = 781, height = bottom - top;
    const struct {
      int x, y;
      Rgb expected;
    } points[] = {
        {500, 100, {0, 0, 0}},                                   // bar above
        {500, 900, {0, 0, 0}},                                   // bar below
        {250, top - 1, {0, 0, 0}},                               // last bar row
        {250, top, bt709(kQuadrants[0])},                        // first picture row
        {250, top + height / 4, bt709(kQuadrants[0])},
        {750, top + height / 4, bt709(kQuadrants[1])},
        {250, top + 3 * height / 4, bt709(kQuadrants[2])},
        {750, top + 3 * height / 4, bt709(kQuadrants[3])},
        {250, bottom - 1, bt709(kQuadrants[2])},                 // no padding row shows
        {250, bottom, {0, 0, 0}},                                // first bar row below
    };
    // Waits for one point inside the top left quadrant only; the others are then read once, on the
    // ground that the same swap brought them.
    waitFor(points[4].x, points[4].y, points[4].expected);
    for (const auto& p : points) {
      if (!atEdges && (p.y == top || p.y == bottom - 1)) continue;
      Rgb seen = screen_->at(p.x, p.y);
      EXPECT_TRUE(near(seen, p.expected, 2))
          << "at (" << p.x << "," << p.y << ") saw " << str(seen) << ", expected "
          << str(p.expected);
    }
  }

  quendix::testing::PrivateXvfb xvfb_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<GlContext> context_;
  std::unique_ptr<VideoPresenter> presenter_;
  std::vector<std::string> logLines_;
  std::unique_ptr<ScreenReader> screen_;  // on the private server, once DISPLAY names it
};

// All cases share one presenter, so that each change of layout, height or stride has to be picked
// up from the picture before it.
TEST_F(VideoPresenterTest, PicturesOfEveryLayoutAndStrideShowFittedCroppedAndInBt709Colour) {
  const struct {
    const char* name;
    PlaneLayout layout;
    int height;
    int padBytes;
  } cases[] = {
      {"NV12 tight", PlaneLayout::Nv12, 1080, 0},
      {"NV12 padded rows and strides", PlaneLayout::Nv12, 1088, 64},
      {"I420 padded rows and strides", PlaneLayout::I420, 1088, 32},
      {"NV12 again after I420", PlaneLayout::Nv12, 1088, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPicture picture(c.layout, 1920, c.height, 1080, c.padBytes);
    ASSERT_EQ(show(picture), PresentStatus::Presented);
    expectPicture(c.name);
    // Something else on screen in between, so that a stale frame cannot pass the next case.
    onRenderThread([&] {
      // White differs from the bars and from all four quadrants, so the wait below can tell that
      // the old picture is gone.
      BgraImage white{kWindow, kWindow, std::vector<uint8_t>(kWindow * kWindow * 4, 255)};
      EXPECT_EQ(presenter_->presentImage(white), PresentStatus::Presented);
    });
    waitFor(500, 100, {255, 255, 255});
  }
  EXPECT_FALSE(logLines_.empty());  // the texture set-ups are logged
}

TEST_F(VideoPresenterTest, SharpenKeepsFlatAreasAndSteepensEdges) {
  TestPicture picture(PlaneLayout::Nv12, 1920, 1080, 1080, 0);
  // Twenty pixels around x = 500, where the left and right quadrants meet, on row 359 = 219 + 562
  // / 4.
  auto edgeRow = [&] { return screen_->read(490, 359, 20, 1); };

  ASSERT_EQ(show(picture), PresentStatus::Presented);
  expectPicture("plain");
  std::vector<Rgb> plain = edgeRow();

  PresentOptions sharpen;
  sharpen.sharpen = true;
  ASSERT_EQ(show(picture, sharpen), PresentStatus::Presented);
  // Sharpening leaves flat areas as they were, so no quadrant centre can tell the new frame from
  // the old one. A fixed pause stands in for polling.
  std::this_thread::sleep_for(100ms);
  expectPicture("sharpened", false);  // flat quadrants and bars unchanged
  std::vector<Rgb> sharpened = edgeRow();
  ASSERT_EQ(plain.size(), sharpened.size());
  // Summed over 20 pixels with three channels each; the unsharp mask has to move the edge by more
  // than 20 in total.
  int difference = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    difference += std::abs(plain[i].r - sharpened[i].r) + std::abs(plain[i].g - sharpened[i].g) +
                  std::abs(plain[i].b - sharpened[i].b);
  }
  EXPECT_GT(difference, 20) << "the quadrant edge was not sharpened";
  // A shader that failed to build would log an error line and the picture would be shown plain.
  EXPECT_TRUE(logLines_.end() ==
              std::find_if(logLines_.begin(), logLines_.end(),
                           [](const std::string& l) { return l.find("error") != l.npos; }));
}

// Shown 1:1 the picture takes the presenter's unfiltered path; its unsharp mask must still be
// the one computed here from the luma plane: centre against the mean of its four neighbours
// (edge texels repeated), the difference x 0.45 added to every channel.
TEST_F(VideoPresenterTest, SharpenedPictureShownOneToOneMatchesTheMaskPixelForPixel) {
  constexpr int kSize = kWindow;
  // The chroma plane has 500 rows of 1000 bytes. At 128 it adds no colour, so a single luma
  // formula gives all three channels.
  std::vector<uint8_t> luma(kSize * kSize), chroma(kSize * kSize / 2, 128);  // grey: no colour
  auto lumaAt = [&](int x, int y) {
    x = std::clamp(x, 0, kSize - 1);
    y = std::clamp(y, 0, kSize - 1);
    return luma[static_cast<size_t>(y) * kSize + x];
  };
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) luma[y * kSize + x] = (x >= 500 || y >= 700) ? 200 : 60;
  luma[250 * kSize + 250] = 235;  // a lone bright pixel
  PlaneImage image;
  image.layout = PlaneLayout::Nv12;
  image.width = image.height = kSize;
  image.data[0] = luma.data();
  image.data[1] = chroma.data();
  image.stride[0] = image.stride[1] = kSize;
  auto full = [](int y) { return std::clamp(1.1644 * (y - 16) / 255.0, 0.0, 1.0); };
  // Reads luma as it is at the time of the call, so after each edit it describes the new picture.
  // Example beside the lone bright pixel: flat luma 60 is 51.2, the neighbours' mean is (3 x 51.2
  // + 255) / 4 = 102.2, and 51.2 - 51 x 0.45 gives 28. It ignores chroma and is right only while
  // that is neutral.
  auto expected = [&](int x, int y) {
    const double centre = full(lumaAt(x, y));
    const double blur = (full(lumaAt(x - 1, y)) + full(lumaAt(x + 1, y)) + full(lumaAt(x, y - 1)) +
                         full(lumaAt(x, y + 1))) /
                        4;
    const int v = static_cast<int>(std::lround(
        255 * std::clamp(centre + (centre - blur) * 0.45, 0.0, 1.0)));
    return Rgb{v, v, v};
  };

  PresentOptions sharpen;
  sharpen.sharpen = true;
  onRenderThread([&] {
    ASSERT_TRUE(presenter_->ensureTarget(kWindow, kWindow));
    ASSERT_TRUE(presenter_->uploadPicture(image));
    // Source and destination have the same size, which makes this the one-to-one case. Later
    // uploads in this test do not set the target or rectangles again and rely on the presenter
    // keeping them.
    presenter_->setRects({0, 0, kSize, kSize}, {0, 0, kWindow, kWindow}, {0, 0, kWindow, kWindow});
    EXPECT_EQ(presenter_->present(sharpen), PresentStatus::Presented);
  });
  waitFor(250, 250, expected(250, 250));
  const struct {
    // These cover the bright pixel, its neighbours and pixels two away, both sides of the edges at
    // x = 500 and y = 700, three corners with their repeated texels, and the places that the later
    // edits touch.
    int x, y;
  } points[] = {{250, 250}, {249, 250}, {251, 250}, {250, 249}, {250, 251}, {248, 250},
                {498, 300}, {499, 300}, {500, 300}, {501, 300}, {300, 698}, {300, 699},
                {300, 700}, {300, 701}, {499, 699}, {499, 700}, {500, 699}, {0, 0},
                {999, 999}, {0, 999}, {100, 100}, {250, 252}, {99, 300}, {100, 300},
                {105, 299}, {109, 309}, {110, 305}, {105, 310}, {600, 600}, {252, 250},
                {251, 251}, {251, 249}, {111, 305}, {110, 304}, {110, 306}};
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    for (const auto& p : points) {
      const Rgb want = expected(p.x, p.y);
      const Rgb seen = screen_->at(p.x, p.y);
      EXPECT_TRUE(near(seen, want, 2))
          << "at (" << p.x << "," << p.y << ") saw " << str(seen) << ", expected " << str(want);
    }
  };
  check("first picture");

  // Later pictures redraw only what changed: the dot moves and a block appears, in luma and
  // in chroma; what shows must still be the whole new picture, mask and all.
  // Waits for the point (x, y) to show what it should, then checks them all.
  auto showAgain = [&](const char* what, int x, int y) {
    onRenderThread([&] {
      ASSERT_TRUE(presenter_->uploadPicture(image));
      EXPECT_EQ(presenter_->present(sharpen), PresentStatus::Presented);
    });
    waitFor(x, y, expected(x, y));
    check(what);
  };
  luma[250 * kSize + 250] = 60;
  luma[251 * kSize + 250] = 235;
  for (int y = 300; y < 310; ++y)
    for (int x = 100; x < 110; ++x) luma[y * kSize + x] = 120;
  showAgain("small change", 105, 305);
  // A second one in a row is drawn over the first's canvas: only the change and its margin.
  luma[251 * kSize + 250] = 60;
  luma[250 * kSize + 251] = 235;
  // This pixel touches the right side of the block added before. Its unchanged neighbours, such as
  // (111, 305) and (110, 304), get a new mask value too, so redrawing the changed pixel alone
  // would fail the check.
  luma[305 * kSize + 110] = 30;
  showAgain("second small change", 251, 250);
  // Chroma alone (picture pixels 120..127, away from the checked points).
  for (int y = 60; y < 64; ++y)
    for (int x = 120; x < 128; ++x) chroma[y * kSize + x] = 200;
  // Chroma rows 60 to 63 and bytes 120 to 127, four UV pairs a row, cover pixels 120 to 127 both
  // ways. As expected() knows grey only, the loop below waits for this point to leave grey, not
  // for a given colour.
  const Rgb grey = expected(123, 123);
  onRenderThread([&] {
    ASSERT_TRUE(presenter_->uploadPicture(image));
    EXPECT_EQ(presenter_->present(sharpen), PresentStatus::Presented);
  });
  for (int i = 0; i < 200 && near(screen_->at(123, 123), grey, 10); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(near(screen_->at(123, 123), grey, 10)) << "the colour block is not shown";
  check("chroma change");
  // Back to neutral first, or expected() would not hold for the inverted picture.
  chroma.assign(chroma.size(), 128);
  for (int y = 0; y < kSize; ++y)  // the whole picture
    for (int x = 0; x < kSize; ++x)
      luma[y * kSize + x] = static_cast<uint8_t>(255 - luma[y * kSize + x]);
  showAgain("whole change", 600, 600);
  luma[251 * kSize + 250] = 16;
  showAgain("small change after a whole one", 250, 251);
  // Takes the value of the pixel above, 255 - 60 = 195, which removes the dark dot again.
  luma[251 * kSize + 250] = luma[250 * kSize + 250];
  showAgain("and another", 250, 251);
  // Nothing is uploaded here, so the picture and its mask must come from what the presenter kept.
  onRenderThread([&] { EXPECT_EQ(presenter_->represent(sharpen), PresentStatus::Presented); });
  check("shown again without a new picture");
}

TEST_F(VideoPresenterTest, CursorQuadBlendsStraightOrPremultipliedAndHonoursItsClip) {
  TestPicture picture(PlaneLayout::Nv12, 1920, 1080, 1080, 0);
  const Rgb background = bt709(kQuadrants[0]);
  // 16×16 images: opaque red, half-transparent white, and the latter premultiplied.
  std::vector<uint8_t> opaqueRed(16 * 16 * 4);
  std::vector<uint8_t> halfWhite(16 * 16 * 4);
  std::vector<uint8_t> halfWhitePremultiplied(16 * 16 * 4);
  for (int i = 0; i < 16 * 16; ++i) {
    // Pixels are blue, green, red, alpha, so offset 2 is red.
    opaqueRed[i * 4 + 2] = 255;
    opaqueRed[i * 4 + 3] = 255;
    for (int k = 0; k < 3; ++k) halfWhite[i * 4 + k] = 255;
    halfWhite[i * 4 + 3] = 128;
    // White times 128 / 255 is 128. Straight and premultiplied input thus describe the same
    // translucent white and must give the same colour on screen.
    for (int k = 0; k < 3; ++k) halfWhitePremultiplied[i * 4 + k] = 128;
    halfWhitePremultiplied[i * 4 + 3] = 128;
  }
  auto mix = [&](int over, double alpha, int under) {
    return static_cast<int>(std::lround(over * alpha + under * (1 - alpha)));
  };
  // Over the background (255, 24, 0) this alpha gives (255, 140, 128).
  const double a = 128.0 / 255.0;
  const Rgb blended{mix(255, a, background.r), mix(255, a, background.g),
                    mix(255, a, background.b)};

  const struct {
    const char* name;
    const std::vector<uint8_t>* pixels;
    uint64_t revision;
    CursorBlend blend;
    // In window pixels. The third case's clip ends at x = 116, the middle of a quad that runs from
    // 100 to 132, so the sample at 108 shows the cursor and the one at 124 the background.
    std::optional<VideoRect> clip;
    Rgb inside;
    Rgb clippedSide;
  } cases[] = {
      {"opaque straight", &opaqueRed, 1, CursorBlend::StraightAlpha, std::nullopt, {255, 0, 0},
       {255, 0, 0}},
      {"half straight", &halfWhite, 2, CursorBlend::StraightAlpha, std::nullopt, blended, blended},
      {"half premultiplied, clipped to its left half", &halfWhitePremultiplied, 3,
       CursorBlend::Premultiplied, VideoRect{100, 400, 116, 432}, blended, background},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresentOptions options;
    CursorSprite sprite;
    sprite.image = {c.pixels->data(), 16, 16, 64};
    sprite.imageRevision = c.revision;
    sprite.x = 100;
    sprite.y = 400;
    sprite.width = 32;  // scaled ×2, as a cursor over a magnified picture is
    sprite.height = 32;
    sprite.blend = c.blend;
    sprite.clip = c.clip;
    options.cursor = sprite;
    ASSERT_EQ(show(picture, options), PresentStatus::Presented);
    Rgb left = waitFor(108, 416, c.inside);
    EXPECT_TRUE(near(left, c.inside, 2)) << str(left) << " vs " << str(c.inside);
    Rgb right = screen_->at(124, 416);
    EXPECT_TRUE(near(right, c.clippedSide, 2)) << str(right) << " vs " << str(c.clippedSide);
    Rgb outside = screen_->at(140, 416);  // beyond the quad
    EXPECT_TRUE(near(outside, background, 2)) << str(outside);
  }
}

TEST_F(VideoPresenterTest, OverlayStripCoversTheTopOfTheWindow) {
  TestPicture picture(PlaneLayout::Nv12, 1920, 1080, 1080, 0);
  // Twenty full-width rows of four bytes a pixel. They lie within the bar above the picture, which
  // starts at row 219, so the picture check at the end still holds.
  std::vector<uint8_t> strip(kWindow * 20 * 4);
  for (size_t i = 0; i < strip.size(); i += 4) {
    strip[i] = 200;  // blue
    strip[i + 3] = 255;
  }
  PresentOptions options;
  options.overlayStrip = BgraView{strip.data(), kWindow, 20, kWindow * 4};
  ASSERT_EQ(show(picture, options), PresentStatus::Presented);
  Rgb top = waitFor(500, 10, {0, 0, 200});
  EXPECT_TRUE(near(top, {0, 0, 200}, 0)) << str(top);
  EXPECT_TRUE(near(screen_->at(500, 20), {0, 0, 0}, 0));  // the strip ends; the bar follows
  expectPicture("under a strip");
}

TEST_F(VideoPresenterTest, HiddenWindowReportsOccludedAndShowingItAgainPresents) {
  TestPicture picture(PlaneLayout::Nv12, 1920, 1080, 1080, 0);
  ASSERT_EQ(show(picture), PresentStatus::Presented);
  window_->hide();
  EXPECT_TRUE(context_->occluded());
  // show() also expects the target and the upload to succeed while the window is hidden; only the
  // present reports it. That lets represent() bring the picture back below without a new upload.
  EXPECT_EQ(show(picture), PresentStatus::Occluded);
  onRenderThread([&] {
    EXPECT_EQ(presenter_->represent({}), PresentStatus::Occluded);
    EXPECT_EQ(presenter_->presentImage(renderPausedFrame(kWindow, kWindow, "x", 20, 0xFFFFFF)),
              PresentStatus::Occluded);
  });
  window_->show();
  EXPECT_FALSE(context_->occluded());
  onRenderThread([&] { EXPECT_EQ(presenter_->represent({}), PresentStatus::Presented); });
  expectPicture("after showing again");
}

TEST_F(VideoPresenterTest, RefusesAbsurdSizesAndBadPlanesAndKeepsTheLastPicture) {
  onRenderThread([&] {
    EXPECT_EQ(presenter_->represent({}), PresentStatus::Failed);  // nothing uploaded yet
    EXPECT_FALSE(presenter_->ensureTarget(0, 100));
    EXPECT_FALSE(presenter_->ensureTarget(1 << 20, 100));  // beyond any GPU's texture limit
  });
  TestPicture picture(PlaneLayout::Nv12, 1920, 1080, 1080, 0);
  ASSERT_EQ(show(picture), PresentStatus::Presented);

  // Far too small for the first entry, whose rows claim 1048576 bytes each, so the size has to be
  // refused before any plane is read.
  std::vector<uint8_t> bytes(64);
  const struct {
    const char* name;
    // In order: layout, plane pointers, strides, width, height. Pointers left out are null, which
    // is how the I420 entry lacks its third plane. A chroma stride of 5 would split a UV pair
    // between rows.
    PlaneImage image;
  } refused[] = {
      {"wider than the texture limit", {PlaneLayout::Nv12, {bytes.data(), bytes.data()}, {1 << 20, 1 << 20}, 1 << 20, 2}},
      {"empty", {PlaneLayout::Nv12, {bytes.data(), bytes.data()}, {16, 16}, 0, 0}},
      {"short luma stride", {PlaneLayout::Nv12, {bytes.data(), bytes.data()}, {2, 4}, 4, 2}},
      {"odd NV12 chroma stride", {PlaneLayout::Nv12, {bytes.data(), bytes.data()}, {4, 5}, 4, 2}},
      {"missing I420 plane", {PlaneLayout::I420, {bytes.data(), bytes.data()}, {4, 2, 2}, 4, 2}},
  };
  onRenderThread([&] {
    for (const auto& r : refused) {
      SCOPED_TRACE(r.name);
      EXPECT_FALSE(presenter_->uploadPicture(r.image));
    }
    // The refusals must not have touched the picture uploaded before them.
    EXPECT_EQ(presenter_->represent({}), PresentStatus::Presented);
  });
  expectPicture("the last good picture");
}

TEST_F(VideoPresenterTest, BrokenShadersAreLoggedAndRetriedEveryFrameWithoutLeaking) {
  // Destroyed with the context current, before a second presenter is made on the same context.
  onRenderThread([&] { presenter_.reset(); });
  GlShaderTexts shaders = GlShaderTexts::standard();
  shaders.cursorVs = "#version 330 core\nvoid main() { this is not glsl; }\n";
  shaders.sharpenFs = "#version 330 core\nout vec4 c; void main() { c = missing; }\n";
  makePresenter(shaders);

  TestPicture picture(PlaneLayout::Nv12, 1920, 1080, 1080, 0);
  std::vector<uint8_t> pixels(16 * 16 * 4, 255);
  PresentOptions options;
  // Sharpening and the cursor are both asked for in every frame, so both broken shaders are needed
  // each time.
  options.sharpen = true;
  CursorSprite sprite;
  sprite.image = {pixels.data(), 16, 16, 64};
  sprite.x = 100;
  sprite.y = 400;
  sprite.width = sprite.height = 16;
  options.cursor = sprite;

  std::vector<GlObjectCounts> counts;
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(show(picture, options), PresentStatus::Presented);  // shown plain, no cursor
    // The cast to a reference throws if the presenter does not offer the debug interface, so it
    // cannot pass unnoticed.
    counts.push_back(dynamic_cast<VideoPresenterGlDebug&>(*presenter_).liveObjects());
  }
  // Equal counts after the first and third frame show that a failed build leaves no GL objects
  // behind.
  EXPECT_EQ(counts[0], counts[2]);
  EXPECT_EQ(counts[2].shaders, 0);
  EXPECT_EQ(counts[2].programs, 1);  // the picture's program only
  auto countLines = [&](const std::string& prefix) {
    return std::count_if(logLines_.begin(), logLines_.end(), [&](const std::string& line) {
      // Requires more than two characters after the prefix, so a line without the compiler's
      // message does not count.
      return line.rfind(prefix, 0) == 0 && line.size() > prefix.size() + 2;  // with the text
    });
  };
  // One line for each of the three frames: the build is tried again every time and its failure
  // logged every time.
  EXPECT_EQ(countLines("Cursor VS error: "), 3);
  EXPECT_EQ(countLines("Sharpen PS error: "), 3);
  expectPicture("without sharpen and cursor");
  // Inside the 16 x 16 cursor at (100, 400), which would be opaque white if it were drawn.
  EXPECT_TRUE(near(screen_->at(108, 408), bt709(kQuadrants[0]), 2));  // no cursor drawn
}

TEST_F(VideoPresenterTest, PausedFrameShowsItsTextCentredInGrey) {
  // 1000 / 40 gives 25 pixels here; 14 is the lower limit for small windows.
  const int textPx = std::max(14, kWindow / 40);
  BgraImage paused = renderPausedFrame(kWindow, kWindow, "Video paused by host", textPx, 0x8C8C8C);
  ASSERT_EQ(paused.width, kWindow);
  onRenderThread([&] {
    ASSERT_TRUE(presenter_->ensureTarget(kWindow, kWindow));
    EXPECT_EQ(presenter_->presentImage(paused), PresentStatus::Presented);
  });
  // The picture on screen is the image, the right way up.
  std::vector<Rgb> middle;
  for (int i = 0; i < 200 && middle.empty(); ++i) {
    std::vector<Rgb> row = screen_->read(0, kWindow / 2, kWindow, 1);
    // The text's grey is 0x8C = 140, so a value above 100 means that the paused frame has arrived;
    // until then the row stays empty and the loop goes on.
    if (std::any_of(row.begin(), row.end(), [](const Rgb& p) { return p.r > 100; })) middle = row;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(middle.empty()) << "no text in the middle row";
  for (int x = 0; x < kWindow; ++x) {
    // The image's pixels are blue first, so the channels are swapped for the comparison, which
    // allows no deviation.
    const uint8_t* p = paused.pixels.data() + (static_cast<size_t>(kWindow / 2) * kWindow + x) * 4;
    ASSERT_TRUE(near(middle[x], {p[2], p[1], p[0]}, 0)) << "x=" << x;
  }
  EXPECT_TRUE(near(screen_->at(5, 5), {0, 0, 0}, 0));
}

TEST(PausedFrameTest, TextIsCentredGreyOnBlackAndAnyUtf8Renders) {
  for (const char* text : {"Video paused by host", "Görüntü sunucu tarafından duraklatıldı"}) {
    SCOPED_TRACE(text);
    const int width = 800, height = 600, textPx = 15;
    BgraImage image = renderPausedFrame(width, height, text, textPx, 0x8C8C8C);
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    // The bounds start inside out, so the first drawn pixel sets all four. If nothing is drawn,
    // right stays -1 and the assertion after the loops stops the test.
    int left = width, right = -1, top = height, bottom = -1, brightest = 0;
    bool grey = true;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
        EXPECT_EQ(p[3], 255);
        if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
        // Smoothed glyph edges may be darker than the text colour, but their three channels must
        // still be equal.
        grey = grey && p[0] == p[1] && p[1] == p[2];
        brightest = std::max<int>(brightest, p[0]);
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    ASSERT_GE(right, 0) << "nothing drawn";
    EXPECT_TRUE(grey);
    EXPECT_EQ(brightest, 140);
    EXPECT_NEAR((left + right) / 2.0, width / 2.0, 3.0);
    // Looser than the horizontal check, because ink above and below the line depends on the
    // letters: accents and descenders shift its middle.
    EXPECT_NEAR((top + bottom) / 2.0, height / 2.0, textPx / 2.0);
    EXPECT_LE(bottom - top, 2 * textPx);  // one line
  }
  // A width of zero gives an empty image instead of a failure.
  EXPECT_TRUE(renderPausedFrame(0, 600, "x", 15, 0x8C8C8C).empty());
}

}  // namespace
}  // namespace quendix::platform::gui
