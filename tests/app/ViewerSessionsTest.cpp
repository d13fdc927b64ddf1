// The viewer sessions against the real renderer: the messages a session's controller posts, as
// the GUI thread handles them, and the ways a session starts and ends. Controllers are real but
// aim at a closed loopback port; their own posts go nowhere (no loop), so each message here is
// handed over by the test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "PrivateXvfb.h"
#include "SessionWindowsFixture.h"
#include "TempDir.h"
#include "X264ClipEncoder.h"
#include "app/ViewerSessions.h"
#include "platform/fake/FakeClock.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/NativeCursor.h"
#include "platform/gui/PopupMenu.h"
#include "ui/FakeWindowHost.h"
#include "ui/UIRenderer.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/SessionMenuView.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// What the X server shows at one screen pixel (no compositor).
Rgb screenPixel(int x, int y) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_image_reply_t* reply =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                                        static_cast<int16_t>(y), 1, 1, ~0u),
                          nullptr);
  Rgb out{-1, -1, -1};
  if (reply != nullptr) {
    const uint8_t* d = xcb_get_image_data(reply);
    out = {d[2], d[1], d[0]};
    free(reply);
  }
  xcb_disconnect(c);
  return out;
}

class ViewerSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine"}) {
      fs::create_directories(root_ / sub);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    ui_ = std::make_unique<ui::UIRenderer>(host_, clock_);
    ui_->init(1000, 800);
    // Loopback only: port 1 refuses at once.
    ui_->ui.serverHost = "127.0.0.1";
    ui_->ui.serverPort = "1";
    sessions_ = std::make_unique<ViewerSessions>(nullptr, ui_.get(), clock_, MainMessagePoster{});
  }

  void TearDown() override {
    sessions_.reset();
    ui_.reset();
  }

  SessionId start(const std::string& partner = "418027365") {
    const size_t before = sessions_->sessions().size();
    sessions_->startViewerSession(partner);
    EXPECT_EQ(sessions_->sessions().size(), before + 1);
    return sessions_->sessions().back()->id;
  }

  quendix::test::TempDir temp_{"qx-sessions"};
  fs::path root_;
  platform::FakeClock clock_;
  testing::FakeWindowHost host_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::unique_ptr<ViewerSessions> sessions_;
};

TEST_F(ViewerSessionsTest, ProgressOfThePendingSessionOnlyInTheUiLanguage) {
  ui_->setEnglish(0);
  const SessionId id = start();
  EXPECT_TRUE(ui_->connectingShown);
  EXPECT_EQ(sessions_->pending(), id);
  EXPECT_EQ(sessions_->current(), id);

  sessions_->handle(msg::ViewerStatus{id, "Waiting for approval..."});
  EXPECT_EQ(ui_->connectingText, "Onay bekleniyor...");
  EXPECT_EQ(ui_->statusMessage, "Onay bekleniyor...");
  EXPECT_EQ(ui_->statusMessageKind, 0);

  // A session that is not pending (here: one that never existed) changes nothing.
  sessions_->handle(msg::ViewerStatus{id + 100, "Joining room..."});
  sessions_->handle(msg::PasswordRequired{id + 100});
  EXPECT_EQ(ui_->connectingText, "Onay bekleniyor...");
  EXPECT_FALSE(ui_->passwordPrompt);

  sessions_->handle(msg::PasswordRequired{id});
  EXPECT_TRUE(ui_->passwordPrompt);
  ASSERT_TRUE(ui_->onPasswordSubmit);
  sessions_->handle(msg::WrongPassword{id});
  EXPECT_TRUE(ui_->wrongPassword);
  sessions_->handle(msg::ViewerConnected{id});
  EXPECT_EQ(ui_->connectingText, "Bağlı");
}

TEST_F(ViewerSessionsTest, StatusTextsTranslateExactlyAndOthersPassThrough) {
  struct Case {
    const char* from;
    const char* english;
    const char* turkish;
  };
  const Case cases[] = {
      {"Connecting...", "Connecting...", "Bağlanıyor..."},
      {"Waiting for host...", "Waiting for host...", "Sunucu bekleniyor..."},
      {"Authenticating...", "Authenticating...", "Doğrulanıyor..."},
      {"Approved — joining...", "Approved — joining...", "Onaylandı — bağlanılıyor..."},
      {"Reconnecting...", "Reconnecting...", "Yeniden bağlanıyor..."},
      {"Connected", "Connected", "Bağlı"},
      {"The host is not answering...", "The host is not answering...", "Sunucu yanıt vermiyor..."},
      {"connected", "connected", "connected"},  // exact matches only
      {"Relay ready", "Relay ready", "Relay ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(ViewerSessions::translateStatus(c.from, true), c.english);
    EXPECT_EQ(ViewerSessions::translateStatus(c.from, false), c.turkish);
  }
}

TEST_F(ViewerSessionsTest, KeptErrorsLeaveTheDialogCountingOthersEndIt) {
  ui_->setEnglish(1);
  const SessionId id = start();
  struct Case {
    const char* code;
    const char* text;
  };
  const Case kept[] = {{"host-offline", "Device is offline"},
                       {"room-not-found", "Device not found"},
                       {"rate-limited", "Too many attempts — please wait"}};
  for (const Case& c : kept) {
    SCOPED_TRACE(c.code);
    sessions_->handle(msg::ViewerError{id, c.code});
    EXPECT_TRUE(ui_->connectingShown);
    EXPECT_TRUE(ui_->connectingError);
    EXPECT_EQ(ui_->connectingText, c.text);
    EXPECT_EQ(sessions_->pending(), id);
  }
  sessions_->handle(msg::ViewerError{id, "Connection rejected"});
  // The dialog ends there, saying why, until the user closes it.
  EXPECT_TRUE(ui_->connectingShown);
  EXPECT_TRUE(ui_->connectingEnded);
  EXPECT_EQ(ui_->connectingText, "Connection rejected");
  EXPECT_EQ(ui_->statusMessage, "Connection rejected");
  EXPECT_EQ(ui_->statusMessageKind, 2);
  EXPECT_EQ(sessions_->pending(), 0u);
  // An error alone does not end the session.
  EXPECT_NE(sessions_->find(id), nullptr);
  // Its end later, never open, leaves the error's text standing and the window where it is.
  int shown = 0;
  sessions_->setShowMainWindow([&] { ++shown; });
  sessions_->handle(msg::ViewerDisconnected{id, 0, ""});
  EXPECT_EQ(sessions_->find(id), nullptr);
  EXPECT_EQ(ui_->statusMessage, "Connection rejected");
  EXPECT_EQ(shown, 0);
}

TEST_F(ViewerSessionsTest, CancelEndsThePendingSessionAndLaterReportsChangeNothing) {
  ui_->setEnglish(0);
  const SessionId id = start();
  sessions_->cancelOutgoingConnect();
  EXPECT_EQ(sessions_->find(id), nullptr);
  EXPECT_EQ(sessions_->current(), 0u);
  EXPECT_FALSE(ui_->connectingShown);
  EXPECT_EQ(ui_->statusMessage, "Bağlantı iptal edildi");
  EXPECT_EQ(ui_->statusMessageKind, 2);

  sessions_->handle(msg::ViewerStatus{id, "Connected"});
  sessions_->handle(msg::VideoStarting{id, 1920, 1080});
  sessions_->handle(msg::ViewerDisconnected{id, 1, "2026-01-01T00:00:00Z"});
  EXPECT_EQ(ui_->statusMessage, "Bağlantı iptal edildi");
  EXPECT_TRUE(sessions_->sessions().empty());
}

TEST_F(ViewerSessionsTest, ConnectTimeOutEndsThePendingSessionOrElseTheCurrentOne) {
  ui_->setEnglish(1);
  const SessionId first = start();
  sessions_->connectTimedOut();
  EXPECT_EQ(sessions_->find(first), nullptr);
  EXPECT_FALSE(ui_->connectingShown);
  EXPECT_EQ(ui_->statusMessage, "Connection timed out");
  EXPECT_EQ(ui_->statusMessageKind, 2);

  // Nothing pending (an error closed the dialog): the current session is the one that ends.
  clock_.advanceMs(2000);
  const SessionId second = start();
  sessions_->handle(msg::ViewerError{second, "Connection rejected"});
  EXPECT_EQ(sessions_->pending(), 0u);
  sessions_->connectTimedOut();
  EXPECT_TRUE(sessions_->sessions().empty());
}

// The controller's thread started the video before the countdown ran out, and the news still
// waits in the GUI thread's queue when the countdown's tick comes: the session stays.
TEST_F(ViewerSessionsTest, AVideoStartedBeforeTheCountdownsEndKeepsTheSessionWhileItsNewsIsQueued) {
  ui_->setEnglish(1);
  const SessionId id = start();
  ViewerSession* session = sessions_->find(id);
  ASSERT_NE(session, nullptr);
  session->controller->slots.onVideoStarting(1280, 720);  // posts nowhere: still on its way
  sessions_->connectTimedOut();
  ASSERT_EQ(sessions_->find(id), session);
  EXPECT_NE(ui_->statusMessage, "Connection timed out");
  sessions_->handle(msg::VideoStarting{id, 1280, 720});
  EXPECT_FALSE(ui_->connectingShown);
  EXPECT_EQ(ui_->statusMessage, "Connected");
  EXPECT_EQ(sessions_->pending(), 0u);
}

TEST_F(ViewerSessionsTest, StartsWithinTwoSecondsAreDebouncedAndTheLastSessionBecomesCurrent) {
  const SessionId first = start("418027365");
  clock_.advanceMs(1500);
  sessions_->startViewerSession("555123456");
  EXPECT_EQ(sessions_->sessions().size(), 1u);
  clock_.advanceMs(500);
  const SessionId second = start("555123456");
  EXPECT_EQ(sessions_->current(), second);
  EXPECT_EQ(sessions_->pending(), second);

  sessions_->destroyViewerSession(second);
  EXPECT_EQ(sessions_->current(), first);
  sessions_->destroyViewerSession(second);  // stale: nothing
  EXPECT_EQ(sessions_->sessions().size(), 1u);
  sessions_->destroyViewerSession(first);
  EXPECT_EQ(sessions_->current(), 0u);
}

TEST_F(ViewerSessionsTest, SilentHostOfARunningSessionShowsOnTheStatusLineUntilItAnswers) {
  ui_->setEnglish(0);
  const SessionId running = start("418027365");
  sessions_->find(running)->opened = true;  // its picture is on screen
  clock_.advanceMs(2000);
  const SessionId pending = start("555123456");
  sessions_->handle(msg::ViewerStatus{pending, "Waiting for approval..."});

  const std::string silent = viewer::ViewerController::kHostNotAnsweringStatus;
  sessions_->handle(msg::ViewerStatus{running, silent});
  EXPECT_EQ(ui_->statusMessage, "Sunucu yanıt vermiyor...");
  EXPECT_EQ(ui_->statusMessageKind, 2);
  EXPECT_EQ(ui_->connectingText, "Onay bekleniyor...");  // the other connect's dialog keeps its own
  sessions_->handle(msg::ViewerStatus{running, "Connected"});
  EXPECT_EQ(ui_->statusMessage, "Bağlı");
  EXPECT_EQ(ui_->statusMessageKind, 1);

  // Not for a connect still in progress, nor for a session that is gone.
  sessions_->handle(msg::ViewerStatus{pending, silent});
  sessions_->handle(msg::ViewerStatus{running + 100, silent});
  EXPECT_EQ(ui_->connectingText, "Onay bekleniyor...");
  EXPECT_EQ(ui_->statusMessage, "Bağlı");
}

TEST_F(ViewerSessionsTest, HistoryRecordAtStartDurationAtTheEnd) {
  const SessionId id = start();
  ASSERT_FALSE(ui_->connectionHistory.snapshot().empty());
  const ConnectionRecord record = ui_->connectionHistory.snapshot().front();
  EXPECT_EQ(record.partnerId, "418027365");
  EXPECT_EQ(record.direction, "outgoing");
  EXPECT_EQ(record.durationSec, 0);
  EXPECT_EQ(record.timestamp, "2026-01-01T00:00:00Z");

  sessions_->handle(msg::ViewerConnected{id});  // the host let it in
  clock_.advanceMs(7000);
  ui_->setEnglish(1);
  sessions_->handle(msg::ViewerDisconnected{id, 0, ""});
  EXPECT_EQ(sessions_->find(id), nullptr);
  EXPECT_FALSE(ui_->connectingShown);
  EXPECT_EQ(ui_->statusMessage, "Disconnected");
  EXPECT_EQ(ui_->connectionHistory.snapshot().front().durationSec, 7);

  // A host identity that arrives after the end still names the partner in the history.
  sessions_->handle(msg::HostIdentity{id, "418027365", "Desk", ""});
  EXPECT_EQ(ui_->connectionHistory.snapshot().front().computerName, "Desk");
}

// The same sessions with an event loop on an X server of their own (llvmpipe), as the running
// program has them: the controller's further displays, cursor shapes and the session menu
// reach the windows through the sessions' wiring alone.
class ViewerSessionsDisplayTest : public test::SessionWindowsFixture {};

TEST_F(ViewerSessionsDisplayTest, FurtherDisplayOpensItsWindowAndItsFramesReachIt) {
  viewer::ViewerController& c = *session_->controller;
  const SessionId id = session_->id;
  // Windows open only for displays the host announced, after the viewer asked.
  c.controlMessages().handle(
      nlohmann::json{{"type", "display-list"}, {"displays", {{{"index", 0}}, {{"index", 1}}}}});
  c.controlMessages().topology().setMultiMonitorRequested(true);
  c.controlMessages().handle(nlohmann::json{{"type", "multimonitor-active"},
                                            {"mainDisplayIndex", 0},
                                            {"displays",
                                             {{{"displayIndex", 0},
                                               {"logicalId", 0},
                                               {"name", "MAIN"},
                                               {"width", 1920},
                                               {"height", 1080}},
                                              {{"displayIndex", 1},
                                               {"logicalId", 1},
                                               {"name", "SIDE"},
                                               {"width", 640},
                                               {"height", 360}}}}});
  viewer_windows::SubViewerSet& set = *sessions_->subViewers();
  // The slot only posts: the window is made by the GUI thread.
  ASSERT_TRUE(pumpUntil([&] { return set.snapshot()->size() == 1; }));
  const std::shared_ptr<viewer_windows::SubViewer> sv = set.snapshot()->front();
  EXPECT_EQ(sv->displayIndex(), 1);
  ASSERT_TRUE(sv->hasWindow());
  ASSERT_TRUE(pumpUntil([&] {
    return sv->window()->clientSize() == platform::gui::Size{320, 180};
  }));
  EXPECT_TRUE(set.multiMonitorActive(ViewerSessions::subViewerKey(id)));
  EXPECT_TRUE(sessions_->menuSnapshot().multiMonitor);

  // Frames of display 1 come through the controller's slot to this window alone.
  quendix::testing::ClipEncoder clip(640, 360, 30);
  ASSERT_TRUE(clip.ok());
  for (int n = 0; n < 3; ++n) {
    const auto bytes = clip.frame(n, n == 0);
    c.slots.onSubViewerFrame(1, 1, bytes.data(), static_cast<unsigned>(bytes.size()),
                             clip.lastWasKeyframe(), 640, 360);
  }
  ASSERT_TRUE(pumpUntil([&] { return sv->queue().presented() >= 3; }, std::chrono::seconds(30)));
  // A frame of a display without a window goes nowhere.
  const auto stray = clip.frame(3, true);
  c.slots.onSubViewerFrame(2, 2, stray.data(), static_cast<unsigned>(stray.size()), true, 640, 360);

  // The feedback reports the window's figures after the main display's.
  ASSERT_TRUE(c.slots.getPresentationFeedback);
  const nlohmann::json feedback = c.slots.getPresentationFeedback();
  ASSERT_TRUE(feedback.is_array());
  ASSERT_EQ(feedback.size(), 2u) << feedback.dump();
  EXPECT_EQ(feedback[0]["displayIndex"], -1);
  EXPECT_EQ(feedback[1]["displayIndex"], 1);

  // Ending the session ends its SubViewers first: the render thread is joined.
  sessions_->destroyViewerSession(id);
  EXPECT_TRUE(set.snapshot()->empty());
  EXPECT_FALSE(sv->threadJoinable());
  EXPECT_FALSE(set.multiMonitorActive(ViewerSessions::subViewerKey(id)));
}

TEST_F(ViewerSessionsDisplayTest, CursorShapeChannelCommitsAShapeAndDisconnectResetsIt) {
  viewer::ViewerController& c = *session_->controller;
  ASSERT_TRUE(peer().events.onCursorShapeMessage && peer().events.onCursorShapeData);
  const auto header = [](uint64_t revision) {
    return nlohmann::json{{"type", "cursor-shape-begin"},
                          {"displayIndex", 1},
                          {"revision", revision},
                          {"width", 32},
                          {"height", 32},
                          {"format", "bgra32-v1"},
                          {"origin", "top-left"},
                          {"hotspotX", 3},
                          {"hotspotY", 4},
                          {"dataBytes", 4096},
                          {"chunkBytes", 16384},
                          {"chunkCount", 1}};
  };
  const auto chunk = [](uint64_t revision) {
    return nlohmann::json{{"type", "cursor-shape-chunk"}, {"displayIndex", 1},
                          {"revision", revision},         {"chunkIndex", 0},
                          {"chunkBytes", 4096},           {"chunkCount", 1}};
  };
  std::vector<uint8_t> pixels(4096);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  peer().events.onCursorShapeMessage(header(9));
  peer().events.onCursorShapeMessage(chunk(9));
  peer().events.onCursorShapeData(pixels);
  viewer::CommittedCursorShape shape;
  ASSERT_TRUE(c.controlMessages().topology().getCursorShape(1, shape));
  EXPECT_EQ(shape.revision, 9u);
  EXPECT_EQ(shape.width, 32u);
  EXPECT_EQ(shape.hotspotX, 3u);
  EXPECT_EQ(shape.pixels, pixels);

  // A shape half received when the session disconnects is forgotten: the bytes that would
  // have completed it are refused afterwards.
  peer().events.onCursorShapeMessage(header(10));
  peer().events.onCursorShapeMessage(chunk(10));
  c.disconnect();
  c.onCursorShapeChunk(pixels);
  EXPECT_FALSE(c.controlMessages().topology().getCursorShape(1, shape));
}

TEST_F(ViewerSessionsDisplayTest, MenuStripRedrawsAfterARebuildWithoutANewFrame) {
  sessions_->handle(msg::VideoStarting{session_->id, 640, 360});
  ASSERT_TRUE(session_->viewerWindow && session_->presentation);
  viewer_windows::ViewerWindow& window = *session_->viewerWindow;
  viewer_windows::PrimaryPresentation& presentation = *session_->presentation;
  ASSERT_TRUE(window.menu() != nullptr && window.menu()->attached());
  const std::shared_ptr<platform::gui::MenuStripSource> strip = window.menuStrip();
  ASSERT_TRUE(strip && strip->get());
  ASSERT_TRUE(pumpUntil([&] { return window.window().geometry().width == 640; }));

  // The window takes the controller's cursor repaints: one post, cleared on the GUI thread.
  viewer::CursorRepaintRegistry& repaint = session_->controller->cursorRepaint();
  session_->controller->requestCursorRepaint("test");
  EXPECT_TRUE(repaint.repaintPending());
  EXPECT_TRUE(pumpUntil([&] { return !repaint.repaintPending(); }));

  // One grey picture presented as the decode thread does it, on a thread of its own.
  constexpr int kW = 64, kH = 48;
  std::vector<uint8_t> luma(kW * kH, 126), chroma(kW * kH / 4, 128);
  platform::DecodedPicture picture;
  picture.format = platform::PixelFormat::kI420;
  picture.planes[0] = luma.data();
  picture.planes[1] = picture.planes[2] = chroma.data();
  picture.strides[0] = kW;
  picture.strides[1] = picture.strides[2] = kW / 2;
  picture.width = kW;
  picture.height = kH;
  std::thread([&] { presentation.presentFrame(picture); }).join();

  // The strip row as the screen shows it matches an image where the two strips differ.
  const auto matches = [&](const platform::gui::BgraImage& image, int x, int y) {
    const platform::gui::Window::Rect g = window.window().geometry();
    const Rgb shown = screenPixel(g.x + x, g.y + y);
    const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
    return std::abs(shown.r - p[2]) <= 3 && std::abs(shown.g - p[1]) <= 3 &&
           std::abs(shown.b - p[0]) <= 3;
  };
  // The pixel of the strip where two of its images differ most, in the top rows.
  const auto firstDifference = [](const platform::gui::BgraImage& a,
                                  const platform::gui::BgraImage& b, int& x, int& y) {
    int best = 0;
    for (int yy = 2; yy < 18; ++yy) {
      for (int xx = 0; xx < std::min(a.width, b.width); ++xx) {
        const size_t at = (static_cast<size_t>(yy) * a.width + xx) * 4;
        int d = 0;
        for (int k = 0; k < 3; ++k) d += std::abs(a.pixels[at + k] - b.pixels[at + k]);
        if (d > best) {
          best = d;
          x = xx;
          y = yy;
        }
      }
    }
    return best > 30;
  };
  const std::shared_ptr<const platform::gui::BgraImage> plain = strip->get();
  ASSERT_TRUE(pumpUntil([&] { return matches(*plain, 2, 10); }));

  // A click on "Remote" opens its popup and highlights the entry: no frame follows, the
  // highlighted strip is on screen anyway.
  const platform::gui::StripLayout layout = platform::gui::layoutMenuStrip(*window.menu()->model());
  const auto& remote = layout.entries.at(2);
  const int remoteX = (remote.left + remote.right) / 2;
  EXPECT_TRUE(window.menu()->onButton(0, true, remoteX, 10));
  EXPECT_TRUE(window.menu()->popup().isOpen());
  const std::shared_ptr<const platform::gui::BgraImage> highlighted = strip->get();
  ASSERT_TRUE(highlighted && highlighted != plain);
  int hx = -1, hy = -1;
  ASSERT_TRUE(firstDifference(*plain, *highlighted, hx, hy)) << "no highlight drawn";
  EXPECT_TRUE(pumpUntil([&] { return matches(*highlighted, hx, hy); }));

  // A rebuild closes the popup: its plain strip is shown at once, again without a frame.
  sessions_->rebuildViewerMenu();
  const std::shared_ptr<const platform::gui::BgraImage> after = strip->get();
  ASSERT_TRUE(after && after != highlighted);
  EXPECT_TRUE(pumpUntil([&] { return matches(*after, hx, hy); }));
  const int diffX = hx, diffY = hy;

  // The paused picture fills the video area and leaves the strip as it is.
  std::thread([&] { presentation.drawVideoPausedOverlay(); }).join();
  EXPECT_TRUE(pumpUntil([&] {
    const platform::gui::Window::Rect g = window.window().geometry();
    const Rgb below = screenPixel(g.x + 5, g.y + platform::gui::kMenuBarHeight + 3);
    return below.r + below.g + below.b < 30 && matches(*after, diffX, diffY);
  }));
}

}  // namespace
}  // namespace quendix::app
