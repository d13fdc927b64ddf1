// The main display's presentation against a fake presenter: present bookkeeping, the target
// and rectangles, strides, the paused picture and the cursor quad.
#include "viewer_windows/PrimaryPresentation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeVideoPresenter.h"
#include "platform/NetworkAdapters.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer_windows {
namespace {

using platform::FakeVideoPresenter;
using Status = gui::PresentStatus;
using Call = FakeVideoPresenter::Call;

// Collects the log text written while it lives. The logger is process-wide, so the object has to
// be created before the calls under test and takes everything logged in that time.
class LogLines {
 public:
  // The old level is read before the new one is set, so the destructor can put it back for the
  // tests that follow.
  LogLines() : previous_(Logger::instance().level()) {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink(
        [this](int, std::string_view, std::string_view text) { lines_.emplace_back(text); });
  }
  ~LogLines() {
    // The sink holds a pointer to this object, so it is removed before the list of lines is
    // destroyed.
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(previous_);
  }
  // A copy would not receive any lines, as the sink points at the first object, and its destructor
  // would remove the sink too early.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // Counts lines, not matches: a line that holds the text twice still adds one.
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  int previous_;
  std::vector<std::string> lines_;
};

// Hands every call to the shared fake and keeps what the fake does not: the uploads' strides.
class ForwardingPresenter final : public gui::VideoPresenter {
 public:
  // The presentation owns its presenter and may destroy it, while the tests go on reading the
  // fake. Sharing the fake keeps its records; the upload list is a plain pointer and must outlive
  // the presenter.
  ForwardingPresenter(std::shared_ptr<FakeVideoPresenter> fake, std::vector<gui::PlaneImage>* uploads)
      : fake_(std::move(fake)), uploads_(uploads) {}
  bool ensureTarget(int w, int h) override { return fake_->ensureTarget(w, h); }
  bool uploadPicture(const gui::PlaneImage& picture) override {
    // Recorded before the fake answers, so a refused upload is in the list as well. The plane
    // pointers are copied, not the pixels behind them.
    uploads_->push_back(picture);
    return fake_->uploadPicture(picture);
  }
  void setRects(const gui::VideoRect& s, const gui::VideoRect& d, const gui::VideoRect& t) override {
    fake_->setRects(s, d, t);
  }
  Status present(const gui::PresentOptions& o) override { return fake_->present(o); }
  Status represent(const gui::PresentOptions& o) override { return fake_->represent(o); }
  Status presentImage(const gui::BgraImage& image) override { return fake_->presentImage(image); }

 private:
  std::shared_ptr<FakeVideoPresenter> fake_;
  std::vector<gui::PlaneImage>* uploads_;
};

// Runs a real PrimaryPresentation on a fake clock, with its presenter replaced. The hook reads the
// fixture's remote size when it is called, so a test can change that size between two frames.
class PresentationTest : public ::testing::Test {
 protected:
  PresentationTest() {
    hooks_.remoteSize = [this] { return remote_; };
    make();
  }

  // Replaces the presentation, so a test that adds hooks has to call it again and then set its
  // target anew, as the new object starts without one.
  void make() {
    presentation_ = std::make_unique<PrimaryPresentation>(
        clock_, stats_, nullptr,
        [this] {
          // Counts the presenters created. All of them forward to the same fake, so its calls add
          // up across a release and a new start.
          ++made_;
          return std::make_unique<ForwardingPresenter>(fake_, &uploads_);
        },
        hooks_);
  }

  // A picture of the given size whose rows are `stride` bytes apart.
  platform::DecodedPicture picture(int width, int height, int stride) {
    // Refills the one shared buffer, so the plane pointers of an earlier picture may be invalid
    // after the next call. Each picture has to be used before another is made.
    pixels_.assign(static_cast<size_t>(stride) * height * 2, 0x80);
    platform::DecodedPicture p;
    p.width = width;
    p.height = height;
    p.format = platform::PixelFormat::kI420;
    // The three planes begin at the same address, since the tests look at sizes, strides and
    // pointers and not at colours. Twice stride times height is more than the one and a half times
    // that I420 needs.
    p.planes = {pixels_.data(), pixels_.data(), pixels_.data()};
    p.strides = {stride, stride / 2, stride / 2};
    return p;
  }

  // Counts over the fake's whole record since the test began, not since the last check.
  int count(Call call) const {
    int n = 0;
    for (Call c : fake_->calls()) n += c == call ? 1 : 0;
    return n;
  }

  // The clock, the counters, the fake and the upload list are declared before the presentation
  // that uses them, so they are destroyed after it.
  platform::FakeClock clock_;
  viewer::PresentStats stats_;
  std::shared_ptr<FakeVideoPresenter> fake_ = std::make_shared<FakeVideoPresenter>();
  std::vector<gui::PlaneImage> uploads_;
  int made_ = 0;
  gui::PixelSize remote_{1920, 1080};
  PrimaryPresentationHooks hooks_;
  std::unique_ptr<PrimaryPresentation> presentation_;
  std::vector<uint8_t> pixels_;
};

// A picture frame and the paused picture share the blocked counters but differ in the two times:
// only a frame opens the blocked window, and only a presented frame sets the last present time.
TEST(PresentBookkeepingTest, EachOutcomeCountsAsTheMainDisplayCountsIt) {
  struct Case {
    const char* name;
    Status status;
    PresentKind kind;
    int32_t blocked;
    int32_t stillDrawing;
    int64_t peak;
    // True when the outcome must set the end of the blocked window to 1500 ms after the present.
    bool opensWindow;
    bool lastPresent;
  };
  const Case cases[] = {
      {"frame presented", Status::Presented, PresentKind::kFrame, 0, 0, 0, false, true},
      {"frame still drawing", Status::StillDrawing, PresentKind::kFrame, 1, 1, 32, true, false},
      {"frame occluded", Status::Occluded, PresentKind::kFrame, 1, 0, 0, true, false},
      {"frame failed", Status::Failed, PresentKind::kFrame, 1, 0, 0, true, false},
      {"paused presented", Status::Presented, PresentKind::kPausedFrame, 0, 0, 0, false, false},
      {"paused still drawing", Status::StillDrawing, PresentKind::kPausedFrame, 1, 1, 32, false,
       false},
      {"paused occluded", Status::Occluded, PresentKind::kPausedFrame, 1, 0, 0, false, false},
      {"paused failed", Status::Failed, PresentKind::kPausedFrame, 1, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewer::PresentStats stats;
    // The time is passed in, so the results are exact: a blocked frame at 5000 gives 5000 + 1500 =
    // 6500, and a time that must stay unset remains 0.
    PrimaryPresentation::recordPresent(stats, c.status, 5000, c.kind);
    EXPECT_EQ(stats.presentBlockedCount.load(), c.blocked);
    EXPECT_EQ(stats.presentStillDrawingCount.load(), c.stillDrawing);
    EXPECT_EQ(stats.presentWaitPeakMs.load(), c.peak);
    EXPECT_EQ(stats.presentBlockedUntilMs.load(), c.opensWindow ? 6500 : 0);
    EXPECT_EQ(stats.lastPresentMs.load(), c.lastPresent ? 5000 : 0);
  }
}

// Starting values on both sides of 32 show that the outcome acts as a floor: 31 becomes 32, while
// 33 and 350 stay.
TEST(PresentBookkeepingTest, StillDrawingRaisesThePeakToAtLeast32AndNeverLowersIt) {
  for (int64_t before : {0, 1, 31, 32, 33, 350}) {
    SCOPED_TRACE(before);
    viewer::PresentStats stats;
    stats.presentWaitPeakMs = before;
    PrimaryPresentation::recordPresent(stats, Status::StillDrawing, 0, PresentKind::kFrame);
    EXPECT_EQ(stats.presentWaitPeakMs.load(), std::max<int64_t>(before, 32));
  }
  // Render threads raising while the feedback thread takes the peak: every value seen is 0 or
  // 32, and the counts add up.
  viewer::PresentStats stats;
  // Written by the feedback thread alone and read here only after the join, so it needs no lock.
  std::vector<int64_t> taken;
  std::thread feedback([&] {
    // The exchange reads and clears in one step. With a separate read and write, a raise landing
    // between them would be wiped unseen.
    for (int i = 0; i < 2000; ++i) taken.push_back(stats.presentWaitPeakMs.exchange(0));
  });
  std::vector<std::thread> renderers;
  for (int t = 0; t < 3; ++t) {
    renderers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Three threads of 1000 calls must give 3000 in both counters; a lower sum would mean an
        // increment was lost.
        PrimaryPresentation::recordPresent(stats, Status::StillDrawing, i, PresentKind::kFrame);
      }
    });
  }
  for (auto& r : renderers) r.join();
  feedback.join();
  // Picks up a raise that came after the feedback thread's last exchange.
  taken.push_back(stats.presentWaitPeakMs.load());
  for (int64_t value : taken) EXPECT_TRUE(value == 0 || value == 32) << value;
  EXPECT_EQ(stats.presentStillDrawingCount.load(), 3000);
  EXPECT_EQ(stats.presentBlockedCount.load(), 3000);
}

// Three blocked outcomes at t0, t0 + 400 and t0 + 800 each move the end of the window on, so it
// finally stands at t0 + 2300.
TEST_F(PresentationTest, BlockedPresentsKeepTheWindowOpenUntil1500MsAfterTheLast) {
  presentation_->setPresentTarget(1000, 1000);
  // The fake gives out one status per present in this order, so the list must match the frames
  // below one for one.
  fake_->scriptStatuses({Status::Occluded, Status::StillDrawing, Status::Failed,
                         Status::Presented});
  const int64_t t0 = clock_.steadyMs();
  presentation_->presentFrame(picture(1920, 1080, 1920));  // occluded
  clock_.advanceMs(400);
  presentation_->presentFrame(picture(1920, 1080, 1920));  // still drawing
  EXPECT_EQ(stats_.presentWaitPeakMs.load(), 32);
  EXPECT_EQ(stats_.presentStillDrawingCount.load(), 1);
  clock_.advanceMs(400);
  presentation_->presentFrame(picture(1920, 1080, 1920));  // failed
  EXPECT_EQ(stats_.presentBlockedCount.load(), 3);
  EXPECT_EQ(stats_.presentBlockedUntilMs.load(), t0 + 800 + 1500);
  // None of the three frames was shown, so the last present time still has its starting value.
  EXPECT_EQ(stats_.lastPresentMs.load(), 0);
  clock_.advanceMs(100);
  presentation_->presentFrame(picture(1920, 1080, 1920));  // presented
  EXPECT_EQ(stats_.presentBlockedCount.load(), 3);
  EXPECT_EQ(stats_.presentBlockedUntilMs.load(), t0 + 800 + 1500);  // a success does not close it
  EXPECT_EQ(stats_.lastPresentMs.load(), t0 + 900);
  EXPECT_EQ(count(Call::Present), 4);
  // Blocked and failed presents do not lead to a new presenter; all four frames go through the
  // first.
  EXPECT_EQ(made_, 1);
}

// The outcomes cover blocked and successful draws, and neither kind may touch the two times that
// describe picture frames.
TEST_F(PresentationTest, ThePausedPictureCountsButNeverOpensTheBlockedWindow) {
  presentation_->setPresentTarget(800, 600);
  fake_->scriptStatuses({Status::Occluded, Status::StillDrawing, Status::Presented});
  for (int i = 0; i < 3; ++i) {
    presentation_->drawVideoPausedOverlay();
    clock_.advanceMs(100);
  }
  EXPECT_EQ(stats_.presentBlockedCount.load(), 2);
  EXPECT_EQ(stats_.presentStillDrawingCount.load(), 1);
  EXPECT_EQ(stats_.presentWaitPeakMs.load(), 32);
  EXPECT_EQ(stats_.presentBlockedUntilMs.load(), 0);
  EXPECT_EQ(stats_.lastPresentMs.load(), 0);
  // The picture fills the window and follows a resize.
  presentation_->setViewportSize(640, 480);
  presentation_->drawVideoPausedOverlay();
  const std::vector<gui::PixelSize> images = fake_->images();
  // Three draws at the first size and one after the resize. Draws that ended as occluded or still
  // drawing are in the list too.
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0], (gui::PixelSize{800, 600}));
  EXPECT_EQ(images[3], (gui::PixelSize{640, 480}));
  const std::vector<gui::PixelSize> targets = fake_->targets();
  // Four draws but two targets: the target is made again only when the size has changed.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1], (gui::PixelSize{640, 480}));
}

TEST_F(PresentationTest, PaddingIsCroppedAndThePictureFittedWithBars) {
  presentation_->setPresentTarget(1000, 1000);
  // 1088 decoded rows of a 1080-row screen.
  presentation_->presentFrame(picture(1920, 1088, 1920));
  presentation_->presentFrame(picture(1920, 1088, 1920));
  std::vector<FakeVideoPresenter::Rects> rects = fake_->rects();
  ASSERT_EQ(rects.size(), 1u);  // the second frame of the same size sets nothing
  EXPECT_EQ(rects[0].source, (gui::VideoRect{0, 0, 1920, 1080}));
  // Scaled to a width of 1000, 1080 rows become 562.5, which leaves bars of 218.75 above and
  // below. The edges 218.75 and 781.25 are rounded to 219 and 781.
  EXPECT_EQ(rects[0].destination, (gui::VideoRect{0, 219, 1000, 781}));
  EXPECT_EQ(rects[0].target, (gui::VideoRect{0, 0, 1000, 1000}));

  // An unknown remote size shows the whole frame.
  remote_ = {0, 0};
  presentation_->presentFrame(picture(1920, 1088, 1920));
  rects = fake_->rects();
  // Picture and window are unchanged here, so the changed remote size alone must cause the
  // rectangles to be set again.
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[1].source, (gui::VideoRect{0, 0, 1920, 1088}));

  // A resize re-makes the target on the next present and fits again.
  presentation_->setViewportSize(800, 600);
  presentation_->presentFrame(picture(1920, 1088, 1920));
  rects = fake_->rects();
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects[2].target, (gui::VideoRect{0, 0, 800, 600}));
  const std::vector<gui::PixelSize> targets = fake_->targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (gui::PixelSize{1000, 1000}));
  EXPECT_EQ(targets[1], (gui::PixelSize{800, 600}));
}

TEST_F(PresentationTest, AResizeAsksForACursorRepaintOnlyWhenTheSizeChanges) {
  std::vector<std::string> reasons;
  hooks_.requestCursorRepaint = [&reasons](const std::string& reason) {
    reasons.push_back(reason);
  };
  // The hooks are handed over on construction, so the presentation is made again after the new one
  // has been added.
  make();
  presentation_->setPresentTarget(800, 600);
  const struct {
    int width, height;
    size_t repaints;  // asked for so far
  } steps[] = {{800, 600, 0}, {1024, 600, 1}, {1024, 600, 1}, {1024, 768, 2}, {800, 600, 3}};
  for (const auto& step : steps) {
    presentation_->setViewportSize(step.width, step.height);
    EXPECT_EQ(reasons.size(), step.repaints) << step.width << "x" << step.height;
  }
  for (const std::string& reason : reasons) EXPECT_EQ(reason, "viewport-change");
}

TEST_F(PresentationTest, TheDecodersStridesReachTheUploadUntouched) {
  presentation_->setPresentTarget(640, 360);
  // The stride of 1984 is wider than the 1912 visible columns, so a stride worked out again from
  // the width would be noticed.
  platform::DecodedPicture p = picture(1912, 1080, 1984);
  // NV12 keeps both colour parts interleaved in one plane with the same stride as the brightness
  // rows, so the third stride is 0.
  p.format = platform::PixelFormat::kNv12;
  p.strides = {1984, 1984, 0};
  presentation_->presentFrame(p);
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].layout, gui::PlaneLayout::Nv12);
  EXPECT_EQ(uploads_[0].stride[0], 1984);
  EXPECT_EQ(uploads_[0].stride[1], 1984);
  EXPECT_EQ(uploads_[0].width, 1912);
  EXPECT_EQ(uploads_[0].data[0], pixels_.data());
  presentation_->presentFrame(picture(320, 240, 384));
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_EQ(uploads_[1].layout, gui::PlaneLayout::I420);
  EXPECT_EQ(uploads_[1].stride[0], 384);
  // I420 has separate colour planes of half the width, hence 384 / 2 = 192.
  EXPECT_EQ(uploads_[1].stride[2], 192);
}

TEST_F(PresentationTest, NothingWithoutATargetAndAFailedTargetIsRetried) {
  EXPECT_FALSE(presentation_->hasTarget());
  presentation_->presentFrame(picture(320, 240, 320));
  presentation_->drawVideoPausedOverlay();
  EXPECT_TRUE(fake_->calls().empty());
  // Without a target not even the presenter is created, so nothing is set up before there is
  // something to draw on.
  EXPECT_EQ(made_, 0);

  presentation_->setPresentTarget(320, 240);
  fake_->setEnsureTargetResult(false);
  presentation_->presentFrame(picture(320, 240, 320));
  // A failed target ends the frame before its upload. The presentation must not remember the size
  // as done, or the next frame would skip the call and never recover.
  EXPECT_EQ(count(Call::Upload), 0);
  EXPECT_EQ(stats_.presentBlockedCount.load(), 0);  // a frame not shown is not a present
  fake_->setEnsureTargetResult(true);
  presentation_->presentFrame(picture(320, 240, 320));
  EXPECT_EQ(count(Call::EnsureTarget), 2);
  EXPECT_EQ(count(Call::Present), 1);

  // A picture the presenter refuses is dropped before any present.
  fake_->setUploadResult(false);
  presentation_->presentFrame(picture(320, 240, 320));
  // Still the one present from before: showing the old contents for a refused upload would count
  // as a present that brought no new picture.
  EXPECT_EQ(count(Call::Present), 1);
  fake_->setUploadResult(true);

  presentation_->clearPresentTarget();
  presentation_->presentFrame(picture(320, 240, 320));
  EXPECT_EQ(count(Call::Present), 1);
}

// The fake's records outlast the first presenter, so the second one's setup shows up as additional
// calls.
TEST_F(PresentationTest, ReleasingTheRenderThreadDropsThePresenterUntilTheNextFrame) {
  presentation_->setPresentTarget(320, 240);
  presentation_->presentFrame(picture(320, 240, 320));
  presentation_->releaseRenderThread();
  EXPECT_EQ(made_, 1);
  presentation_->presentFrame(picture(320, 240, 320));
  EXPECT_EQ(made_, 2);
  // A new presenter gets its target and rectangles again.
  EXPECT_EQ(count(Call::EnsureTarget), 2);
  // Both frames have the same size, so a second entry appears only if the remembered rectangles
  // are given up together with the presenter.
  EXPECT_EQ(fake_->rects().size(), 2u);
}

// Adds the cursor hooks. Window and remote screen are both 1000x1000, so unless a test changes
// this, cursor positions and sizes need no scaling.
class CursorTest : public PresentationTest {
 protected:
  CursorTest() {
    hooks_.showRemoteCursor = [this] { return show_; };
    hooks_.cursorTarget = [this] { return target_; };
    // Reading the flag also clears it, so one change is reported once. A test has to set it again
    // to announce another shape.
    hooks_.takeCursorShapeDirty = [this] { return std::exchange(dirty_, false); };
    hooks_.activeDisplay = [this] { return display_; };
    hooks_.cursorShape = [this](int display, viewer::CommittedCursorShape& out) {
      // Answers only for the active display and only when an image is set; otherwise the output is
      // left untouched and the arrow is drawn.
      if (!shape_ || display != display_) return false;
      out = *shape_;
      return true;
    };
    hooks_.announcedShapeRevision = [](int) { return uint64_t{7}; };
    // The base constructor has already made a presentation, but without these hooks, so it is
    // replaced here.
    make();
    presentation_->setPresentTarget(1000, 1000);
    remote_ = {1000, 1000};
  }
  // Empty both when nothing has been presented and when the last present had no cursor. A test
  // that expects no cursor should present a frame first.
  std::optional<gui::CursorSprite> lastCursor() const {
    const auto presents = fake_->presents();
    return presents.empty() ? std::nullopt : presents.back().cursor;
  }

  bool show_ = true;
  viewer::CursorPosition target_{0, 0, true};
  bool dirty_ = false;
  int display_ = 0;
  std::optional<viewer::CommittedCursorShape> shape_;
};

TEST_F(CursorTest, TheCursorEasesTowardsItsTargetAtSixTenthsPerFrame) {
  presentation_->presentFrame(picture(1000, 1000, 1024));
  ASSERT_TRUE(lastCursor());
  EXPECT_FLOAT_EQ(lastCursor()->x, 0.0f);
  target_.x = 100;
  // Each frame covers six tenths of what is left: 0 + 0.6 * 100 = 60, then 60 + 0.6 * 40 = 84,
  // then 84 + 0.6 * 16 = 93.6, then 93.6 + 0.6 * 6.4 = 97.44.
  for (float expected : {60.0f, 84.0f, 93.6f, 97.44f}) {
    presentation_->presentFrame(picture(1000, 1000, 1024));
    ASSERT_TRUE(lastCursor());
    EXPECT_NEAR(lastCursor()->x, expected, 1e-3f);
  }
  // Source and window of one size: the arrow is drawn 1:1.
  EXPECT_FLOAT_EQ(lastCursor()->width, 16.0f);
  EXPECT_FLOAT_EQ(lastCursor()->height, 21.0f);
  EXPECT_EQ(lastCursor()->image.width, 16);
}

TEST_F(CursorTest, TheQuadFollowsTheFitAndTheImage) {
  remote_ = {1920, 1080};
  target_ = {960, 540, true};
  viewer::CommittedCursorShape shape;
  shape.revision = 3;
  shape.width = 32;
  shape.height = 32;
  shape.pixels.assign(32 * 32 * 4, 0xFF);
  shape_ = shape;
  dirty_ = true;
  // Thirty frames let the easing settle. At most 0.4 to the power of 30 of the distance is left,
  // far below the tolerance of 0.01.
  for (int i = 0; i < 30; ++i) presentation_->presentFrame(picture(1920, 1080, 1920));
  ASSERT_TRUE(lastCursor());
  // 1920x1080 in 1000x1000: 562.5 rows high from 218.75 down.
  EXPECT_NEAR(lastCursor()->x, 500.0f, 0.01f);
  // The fit scales by 1000 / 1920, so the target's y of 540 becomes 281.25, counted from the lower
  // edge of the top bar.
  EXPECT_NEAR(lastCursor()->y, 218.75f + 281.25f, 0.01f);
  // The cursor shrinks with the picture: 32 pixels become about 16.67, while the image itself
  // keeps its 32 columns.
  EXPECT_NEAR(lastCursor()->width, 32.0f * 1000.0f / 1920.0f, 0.01f);
  EXPECT_EQ(lastCursor()->image.width, 32);
}

TEST_F(CursorTest, NoCursorWhenHiddenOrSwitchedOff) {
  show_ = false;
  presentation_->presentFrame(picture(1000, 1000, 1024));
  EXPECT_FALSE(lastCursor());
  show_ = true;
  // The user's setting is on again here, so the missing cursor can only come from the target's own
  // visible flag.
  target_.visible = false;
  presentation_->presentFrame(picture(1000, 1000, 1024));
  EXPECT_FALSE(lastCursor());
}

TEST_F(CursorTest, WithoutACommittedImageTheArrowIsUsedAndSaidOncePerDisplay) {
  LogLines log;
  display_ = 41;  // a display no earlier case fell back for
  dirty_ = true;
  presentation_->presentFrame(picture(1000, 1000, 1024));
  // The shape is announced as changed a second time, so the missing second line is due to the
  // display having been reported already, not to the fallback being skipped.
  dirty_ = true;
  presentation_->presentFrame(picture(1000, 1000, 1024));
  EXPECT_EQ(log.count("cursor-shape-fallback-arrow session=local display=41 revision=7 "
                      "width=16 height=21 reason=no-commit"),
            1);
  // Another display gets a line of its own, which shows that the report is kept per display and
  // not once for all.
  display_ = 42;
  dirty_ = true;
  presentation_->presentFrame(picture(1000, 1000, 1024));
  EXPECT_EQ(log.count("cursor-shape-fallback-arrow session=local display=42"), 1);
  ASSERT_TRUE(lastCursor());
  EXPECT_EQ(lastCursor()->image.width, 16);
  EXPECT_EQ(lastCursor()->image.height, 21);
  // The arrow's first row: black, black, then transparent.
  EXPECT_EQ(lastCursor()->image.pixels[3], 255);
  EXPECT_EQ(lastCursor()->image.pixels[0], 0);
  EXPECT_EQ(lastCursor()->image.pixels[2 * 4 + 3], 0);
}

TEST_F(CursorTest, OneCursorDrawLinePerSixtyDrawnCursors) {
  LogLines log;
  // The count is process-wide, so any 120 drawn cursors in a row give exactly two lines.
  for (int i = 0; i < 120; ++i) presentation_->presentFrame(picture(1000, 1000, 1024));
  EXPECT_EQ(log.count("CursorDraw: target=(0.0,0.0) frameWH=(1000,1000) viewport=(1000,1000)"), 2);
  // Frames without a cursor do not count.
  show_ = false;
  for (int i = 0; i < 120; ++i) presentation_->presentFrame(picture(1000, 1000, 1024));
  // The shorter search text matches a draw line with any values, so the hidden frames cannot have
  // logged one with other numbers.
  EXPECT_EQ(log.count("CursorDraw:"), 2);
}

// Uses the hooks made for a real controller, not the fixture's own, and checks the values they
// give before any message from a host has been handled.
TEST(PresentationHooksTest, TheSessionHooksReadTheController) {
  platform::FakeClock clock;
  platform::FakeNetworkAdapters adapters;
  viewer::ViewerControllerDeps deps;
  deps.clock = &clock;
  deps.adapters = &adapters;
  viewer::ViewerController controller(deps);
  const PrimaryPresentationHooks hooks = PrimaryPresentation::hooksFor(controller);
  EXPECT_EQ(hooks.remoteSize(), (gui::PixelSize{0, 0}));  // unknown before "screen-info"
  EXPECT_EQ(hooks.pausedText(), "Video paused by host");
  EXPECT_FALSE(hooks.showRemoteCursor());
  controller.setShowCursor(true);
  EXPECT_TRUE(hooks.showRemoteCursor());
  // Showing the cursor is switched on by now, yet the target stays invisible: the setting does not
  // stand in for a cursor position.
  EXPECT_FALSE(hooks.cursorTarget().visible);
  EXPECT_EQ(hooks.activeDisplay(), 0);
  viewer::CommittedCursorShape shape;
  EXPECT_FALSE(hooks.cursorShape(0, shape));
  EXPECT_EQ(hooks.announcedShapeRevision(0), 0u);
  // The presentation's bookkeeping is the controller's, as the feedback reads it.
  PrimaryPresentation::recordPresent(controller.presentStats(), Status::StillDrawing, 10,
                                     PresentKind::kFrame);
  // The figures recorded through the presentation come back through the controller: 10 + 1500
  // gives 1510 for the end of the window, and a peak of 0 is raised to 32.
  const viewer::PrimaryPresentationSample sample = controller.takePrimaryPresentationSample();
  EXPECT_EQ(sample.presentWaitPeakMs, 32);
  EXPECT_EQ(sample.stillDrawing, 1u);
  EXPECT_EQ(sample.presentBlockedCount, 1);
  EXPECT_EQ(sample.presentBlockedUntilMs, 1510);
  // Taking a sample resets the peak, so a second sample with no present in between reads 0 and the
  // same wait is not reported twice.
  EXPECT_EQ(controller.takePrimaryPresentationSample().presentWaitPeakMs, 0);  // taken
}

}  // namespace
}  // namespace quendix::viewer_windows
