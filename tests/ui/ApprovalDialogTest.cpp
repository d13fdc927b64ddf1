/*
 * Checks the approval dialog through a recording canvas and a clock the test moves by hand. A test
 * opens a request, advances the clock, draws a frame and reads back the recorded draw calls and
 * the hit rectangles that the frame pushed. Ad reports land in a vector in the fixture instead of
 * going to a service, and opened links are recorded by the host, so no server is needed. The lock
 * on Accept and the countdown to rejection both run from the moment the request opens, so the
 * clock is advanced after opening the dialog.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ui/AdService.h"
#include "ui/EmbeddedResources.h"
#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace hit = ui::hit;
namespace pal = ui::palette;
using platform::draw::RecordingCanvas;

struct AdEvent {
  std::string adId, type, device;
};

class ApprovalDialogTest : public UiTestEnv {
 protected:
  void SetUp() override {
    UiTestEnv::SetUp();
    renderer->setOwnId("123456789");
    renderer->onAdEvent = [this](const std::string& id, const std::string& type,
                                 const std::string& device) {
      events.push_back({id, type, device});
    };
  }

  // The image address is empty, so tests that need a picture pass its bytes to the renderer
  // themselves. A duration of 0 would make this no ad at all.
  static ui::AdInfo anAd(int duration = 10, std::string clickUrl = "https://ads.example/x",
                         std::string title = "Spring offer") {
    return ui::AdInfo{"ad-7", std::move(title), "", std::move(clickUrl), duration};
  }

  // The clickable ids of the dialog, in push order, with their rectangles.
  std::vector<std::pair<int, RectF>> dialogRects() const {
    std::vector<std::pair<int, RectF>> out;
    for (const ui::HitRect& r : renderer->hitRects()) {
      // The four audio buttons use consecutive ids from kApproveAudio on. Ids of the page and the
      // chrome, which stay in the renderer's list under the dialog, are skipped.
      if (r.id == hit::kAdOrViewSwitch || r.id == hit::kApprove || r.id == hit::kReject ||
          (r.id >= hit::kApproveAudio && r.id <= hit::kApproveAudio + 3)) {
        EXPECT_EQ(r.kind, ui::HitRect::kClickable);
        out.emplace_back(r.id, r.rect);
      }
    }
    return out;
  }

  const RecordingCanvas::Call* text(const std::string& s) const {
    auto calls = canvas->textCalls(s);
    EXPECT_EQ(calls.size(), 1u) << s;
    if (calls.empty()) return nullptr;
    // The list of matches is local, so the first one is kept in a static for the returned pointer.
    // The next call overwrites it: read one result before asking for another.
    static RecordingCanvas::Call last;
    last = calls[0];
    return &last;
  }

  std::vector<AdEvent> events;
};

// Panel and controls at two window sizes, with and without the advertisement area, locked and
// unlocked, in both languages.
TEST_F(ApprovalDialogTest, GeometryTable) {
  struct Case {
    const char* what;
    int w, h;
    bool withAd;
    bool withTitle;
    int secondsLater;
  };
  const Case cases[] = {
      {"no ad 1000x800", 1000, 800, false, false, 0},
      {"ad locked 1000x800", 1000, 800, true, true, 0},
      {"ad unlocked 1000x800", 1000, 800, true, true, 10},
      {"ad without title", 1000, 800, true, false, 3},
      {"no ad 1920x1080", 1920, 1080, false, false, 0},
      {"ad locked 1920x1080", 1920, 1080, true, true, 2},
  };
  for (int english : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (english ? " en" : " tr"));
      // Every case starts at the same wall time, whatever the case before it added.
      clock.setWallMs(1767225600000);
      renderer->setEnglish(english);
      renderer->resize(c.w, c.h);
      renderer->showApprovalDialog(
          "deniz", "",
          c.withAd ? anAd(10, "https://ads.example/x", c.withTitle ? "Spring offer" : "")
                   : ui::AdInfo{});
      clock.advanceMs(c.secondsLater * 1000);
      frame();
      // The ad adds 160 to the height: a 14 gap, the 120 box and 26 for the title. An ad without a
      // title keeps the full 523, although the controls below it move up by 26.
      const float P = c.withAd ? 523 : 363;
      const float x0 = (c.w - 420) / 2.0f;
      const float y0 = (c.h - P) / 2.0f;
      const float f = x0 + 28, e = f + 364;
      float y = y0 + 239;
      std::vector<std::pair<int, RectF>> expected;
      // Four 36-wide buttons at a pitch of 44 take 168, and 126 on each side centres them in the
      // 420 panel.
      for (int k = 0; k < 4; ++k) {
        float x = x0 + 126 + 44.0f * k;
        expected.emplace_back(hit::kApproveAudio + k, RectF{x, y0 + 197, x + 36, y0 + 233});
      }
      if (c.withAd) {
        y += 14;
        // Order counts, since the whole vector is compared: audio buttons, ad box, Reject, then
        // Accept.
        expected.emplace_back(hit::kAdOrViewSwitch, RectF{f, y, e, y + 120});
        y += 120;
        if (c.withTitle) y += 26;
      }
      // y now stands at the top of the countdown bar: 218.5 + 239 + 16 = 473.5 without an ad at
      // 1000x800.
      y += 16;
      expected.emplace_back(hit::kReject, RectF{x0 + 62, y + 42, x0 + 202, y + 80});
      const int lock = c.withAd ? std::max(0, 10 - c.secondsLater) : 0;
      // While locked, Accept is drawn but pushes no rectangle, so it cannot be clicked.
      if (lock == 0)
        expected.emplace_back(hit::kApprove, RectF{x0 + 218, y + 42, x0 + 358, y + 80});
      EXPECT_EQ(dialogRects(), expected);

      // Panel, dim, texts in place.
      EXPECT_NE(canvas->find(RecordingCanvas::Op::FillRect, RectF{0, 0, float(c.w), float(c.h)}),
                nullptr);
      EXPECT_NE(canvas->find(RecordingCanvas::Op::FillRoundedRect, RectF{x0, y0, x0 + 420, y0 + P}),
                nullptr);
      const std::string title = english ? "Connection Request" : "Bağlantı İsteği";
      if (auto* t = text(title)) {
        EXPECT_EQ(t->rect, (RectF{f, y0 + 131, e, y0 + 155}));
      }
      if (auto* t = text("deniz")) {
        EXPECT_EQ(t->rect, (RectF{f, y0 + 104, e, y0 + 124}));
      }
      // The initial keeps its case.
      if (auto* t = text("d")) {
        EXPECT_EQ(t->rect, (RectF{x0 + 179, y0 + 28, x0 + 241, y0 + 90}));
      }
      // The 30 s run beside the ad lock, not after it: an ad seen for 3 s shows 27.
      const int remaining = 30 - c.secondsLater;
      std::string countdown =
          (english ? "Auto-reject in " : "Otomatik red: ") + std::to_string(remaining) + "s";
      if (auto* t = text(countdown)) {
        EXPECT_EQ(t->rect, (RectF{f, y + 10, e, y + 26}));
      }
      if (c.withAd && c.withTitle) {
        if (auto* t = text("Spring offer")) {
          EXPECT_EQ(t->rect, (RectF{f, y0 + 239 + 14 + 120 + 6, e, y0 + 239 + 14 + 120 + 26}));
          EXPECT_EQ(t->colour, pal::kAccent);
        }
      }
      const std::string accept = english ? "Accept" : "Kabul Et";
      if (lock > 0) {
        const std::string locked = accept + " (" + std::to_string(lock) + "s)";
        if (auto* t = text(locked)) {
          EXPECT_EQ(t->colour, pal::kTextMuted);
        }
        auto* fill = canvas->find(RecordingCanvas::Op::FillRoundedRect,
                                  RectF{x0 + 218, y + 42, x0 + 358, y + 80});
        ASSERT_NE(fill, nullptr);
        EXPECT_EQ(fill->colour, platform::draw::Colour::fromHex(0x2A2E3D));
      } else {
        if (auto* t = text(accept)) {
          EXPECT_EQ(t->colour, pal::kText);
        }
      }
      renderer->dismissApprovalDialog();
    }
  }
}

// Repeats part of the table in plain numbers, so the formulas above have an independent check. The
// panel's corner is (290, 218.5) without an ad and (290, 138.5) with one.
TEST_F(ApprovalDialogTest, ExactPlacesAt1000x800) {
  renderer->showApprovalDialog("Deniz", "", {});
  frame();
  auto rects = dialogRects();
  ASSERT_EQ(rects.size(), 6u);
  EXPECT_EQ(rects[0].second, (RectF{416, 415.5, 452, 451.5}));
  EXPECT_EQ(rects[3].second, (RectF{548, 415.5, 584, 451.5}));
  EXPECT_EQ(rects[4].second, (RectF{352, 515.5, 492, 553.5}));
  EXPECT_EQ(rects[5].second, (RectF{508, 515.5, 648, 553.5}));
  EXPECT_NE(canvas->find(RecordingCanvas::Op::FillRoundedRect, RectF{318, 473.5, 682, 477.5}),
            nullptr);
  renderer->showApprovalDialog("Deniz", "", anAd());
  frame();
  rects = dialogRects();
  ASSERT_EQ(rects.size(), 6u);  // Accept locked: no rectangle
  EXPECT_EQ(rects[4].first, hit::kAdOrViewSwitch);
  EXPECT_EQ(rects[4].second, (RectF{318, 391.5, 682, 511.5}));
  // The top is 138.5 + 239 + 160 for the ad area + 16 + 42 = 595.5.
  EXPECT_EQ(rects[5].second, (RectF{352, 595.5, 492, 633.5}));
}

TEST_F(ApprovalDialogTest, TenSecondAdCountsDownAndUnlocksAccept) {
  renderer->setEnglish(0);
  renderer->showApprovalDialog("Deniz", "", anAd(10));
  // Runs past the boundary: at 9 s the label still says 1s, at 10 s Accept has its rectangle. The
  // frame comes before the clock moves, so s is the age of the request.
  for (int s = 0; s <= 11; ++s) {
    SCOPED_TRACE(s);
    frame();
    int lock = std::max(0, 10 - s);
    if (lock > 0) {
      EXPECT_EQ(canvas->textCalls("Kabul Et (" + std::to_string(lock) + "s)").size(), 1u);
      EXPECT_EQ(hitById(hit::kApprove), nullptr);
    } else {
      EXPECT_EQ(canvas->textCalls("Kabul Et").size(), 1u);
      EXPECT_NE(hitById(hit::kApprove), nullptr);
    }
    EXPECT_EQ(canvas->textCalls("Otomatik red: " + std::to_string(30 - s) + "s").size(), 1u);
    clock.advanceMs(1000);
  }
}

TEST_F(ApprovalDialogTest, EdgeCases) {
  renderer->setEnglish(0);
  // An ad of 0 s is no ad; a 1-s ad shows the area.
  renderer->showApprovalDialog("Deniz", "", anAd(0));
  EXPECT_FALSE(renderer->adActive);
  frame();
  EXPECT_NE(hitById(hit::kApprove), nullptr);
  EXPECT_EQ(hitById(hit::kAdOrViewSwitch), nullptr);
  EXPECT_TRUE(events.empty());

  // No click address: the box pushes nothing.
  renderer->showApprovalDialog("Deniz", "", anAd(3, ""));
  frame();
  EXPECT_EQ(hitById(hit::kAdOrViewSwitch), nullptr);

  // At 5 s remaining the bar and the text turn red; at 6 they are not.
  renderer->showApprovalDialog("Deniz", "", {});
  clock.advanceMs(24000);
  frame();
  EXPECT_EQ(canvas->textCalls("Otomatik red: 6s").at(0).colour, pal::kTextMuted);
  clock.advanceMs(1000);
  frame();
  EXPECT_EQ(canvas->textCalls("Otomatik red: 5s").at(0).colour, pal::kDanger);
  // The fill shrinks from the right in proportion to the time left: 318 + 364 * 5 / 30 is about
  // 378.67.
  const float bar = 318 + 364 * 5.0f / 30;
  auto* fill = canvas->find(RecordingCanvas::Op::FillRoundedRect, RectF{318, 473.5, bar, 477.5});
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->colour, pal::kDanger);
  // At 0 no fill at all, and the time-out is due.
  clock.advanceMs(5000);
  frame();
  EXPECT_EQ(canvas->textCalls("Otomatik red: 0s").size(), 1u);
  EXPECT_TRUE(renderer->approvalTimedOut());

  // Audio off: muted glyph in red; hovered: filled red, glyph white.
  renderer->showApprovalDialog("Deniz", "", {});
  clickId(hit::kApproveAudio);
  EXPECT_FALSE(renderer->approveAudio);
  frame();
  auto muted = canvas->textCalls("\uE74F");
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_EQ(muted[0].colour, pal::kDanger);
  renderer->hoverId = hit::kApproveAudio;
  frame();
  EXPECT_EQ(canvas->textCalls("\uE74F").at(0).colour, pal::kText);
  EXPECT_EQ(
      canvas->find(RecordingCanvas::Op::FillRoundedRect, RectF{416, 415.5, 452, 451.5})->colour,
      pal::kDanger);
  renderer->hoverId = -1;
}

TEST_F(ApprovalDialogTest, OneImpressionPerRequestAcrossFrames) {
  renderer->showApprovalDialog("Deniz", "", anAd(10));
  // Thirty frames half a second apart cover 15 s, so the ad's unlock at 10 s falls inside and must
  // not report again.
  for (int i = 0; i < 30; ++i) {
    frame();
    clock.advanceMs(500);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].adId, "ad-7");
  EXPECT_EQ(events[0].type, "impression");
  EXPECT_EQ(events[0].device, "123456789");
  EXPECT_NE(renderer->adImpressionAt, 0);
  // A new request reports its own.
  renderer->showApprovalDialog("Deniz", "", anAd(10));
  frame();
  frame();
  EXPECT_EQ(events.size(), 2u);
  // Without a slot the impression is still marked.
  renderer->onAdEvent = nullptr;
  renderer->showApprovalDialog("Deniz", "", anAd(10));
  frame();
  EXPECT_NE(renderer->adImpressionAt, 0);
}

TEST_F(ApprovalDialogTest, AdClickOpensOnlyWebLinks) {
  struct Case {
    std::string url;
    bool opens;
  };
  // The scheme is matched without regard to case, and a space refuses even an https address. A
  // refused address must be neither opened nor reported as a click.
  const Case cases[] = {
      {"https://ads.example/offer?x=1", true},
      {"HTTP://ads.example/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"-x", false},
      {"https://a.example/ b", false},
      {"mailto:x@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    renderer->showApprovalDialog("Deniz", "", anAd(3, c.url));
    frame();  // impression
    // Drops the impression of the frame above, so what remains after the click is the click's own
    // report.
    events.clear();
    host.opened.clear();
    clickId(hit::kAdOrViewSwitch);
    if (c.opens) {
      EXPECT_EQ(host.opened, std::vector<std::string>{c.url});
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "click");
      EXPECT_EQ(events[0].adId, "ad-7");
    } else {
      EXPECT_TRUE(host.opened.empty());
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(ApprovalDialogTest, DimmedPageCannotActWhileTheDialogIsOpen) {
  // Rectangles of the page and the chrome lie under the dim: a click there does nothing (the
  // Recent page's view switch shares id 206 with the ad box).
  renderer->currentPage = 1;
  renderer->showApprovalDialog("Deniz", "", anAd(3));
  frame();
  const bool grid = renderer->recentGridView;
  events.clear();
  // A page rectangle below the dialog, outside the panel: nothing acts.
  renderer->onMouseDown(110, 160);  // sidebar item
  EXPECT_EQ(renderer->currentPage, 1);
  EXPECT_EQ(renderer->recentGridView, grid);
  EXPECT_TRUE(host.opened.empty());
  EXPECT_TRUE(events.empty());
  // Hover still sees the whole list.
  EXPECT_NE(renderer->hitTest(110, 160), 0);
  // The dialog's own controls act.
  clickId(hit::kReject);
  // The click above came before this counter was installed, so one rejection is expected from two
  // clicks.
  int rejected = 0;
  renderer->onReject = [&] { ++rejected; };
  clickId(hit::kReject);
  EXPECT_EQ(rejected, 1);
}

TEST_F(ApprovalDialogTest, PictureSequenceRule) {
  renderer->showApprovalDialog("Deniz", "", anAd(3));
  const int32_t first = renderer->adRequestSeq;
  // Set by hand, since no download runs in this test.
  renderer->adDownloadBusy = true;
  frame();
  EXPECT_EQ(canvas->textCalls("...").size(), 1u);
  auto logo =
      std::vector<std::byte>(ui::resources::logoPng().begin(), ui::resources::logoPng().end());
  // A second request replaces the first: the first picture is dropped.
  renderer->showApprovalDialog("Ece", "", anAd(3));
  renderer->adDownloadBusy = true;
  host.invalidations = 0;
  // The same bytes are accepted further down, so the old sequence is the reason to drop them here.
  renderer->onAdImageDownloaded(first, logo);
  EXPECT_FALSE(renderer->adImageReady);
  EXPECT_FALSE(renderer->adBitmap.has_value());
  // A failed download ends the placeholder.
  renderer->adDownloadBusy = true;
  // Empty bytes under the current sequence mean failure: the busy flag ends and no picture
  // appears.
  renderer->onAdImageDownloaded(renderer->adRequestSeq, {});
  EXPECT_FALSE(renderer->adDownloadBusy);
  EXPECT_FALSE(renderer->adImageReady);
  // The current one is shown, fitted into the box and centred.
  renderer->onAdImageDownloaded(renderer->adRequestSeq, logo);
  ASSERT_TRUE(renderer->adImageReady);
  frame();
  const platform::draw::RecordingCanvas::Call* bitmap = nullptr;
  for (const auto& call : canvas->calls()) {
    // Bitmaps above the ad box, which starts at 391.5, are passed over.
    if (call.op == RecordingCanvas::Op::DrawBitmap && call.rect.top >= 391.5f) bitmap = &call;
  }
  ASSERT_NE(bitmap, nullptr);
  const float bw = static_cast<float>(renderer->adBitmap->width());
  const float bh = static_cast<float>(renderer->adBitmap->height());
  // The smaller ratio wins, so the picture fits both ways and keeps its shape: a 728x120 picture
  // gets min(1, 0.5) and is drawn 364x60.
  const float scale = std::min(120 / bh, 364 / bw);
  EXPECT_NEAR(bitmap->rect.bottom - bitmap->rect.top, bh * scale, 0.01);
  EXPECT_NEAR(bitmap->rect.right - bitmap->rect.left, bw * scale, 0.01);
  // The centre of the box is (318 + 682) / 2 = 500 across and (391.5 + 511.5) / 2 = 451.5 down.
  EXPECT_NEAR((bitmap->rect.left + bitmap->rect.right) / 2, 500, 0.01);
  EXPECT_NEAR((bitmap->rect.top + bitmap->rect.bottom) / 2, 451.5, 0.01);
  // Dismissed: the picture goes and a late result is ignored.
  const int32_t shown = renderer->adRequestSeq;
  renderer->dismissApprovalDialog();
  // This sequence was current until the dismissal, so dismissing alone must be enough to have its
  // result ignored.
  renderer->onAdImageDownloaded(shown, logo);
  EXPECT_FALSE(renderer->adImageReady);
  EXPECT_FALSE(renderer->adBitmap.has_value());
}

}  // namespace
}  // namespace quendix::testing
