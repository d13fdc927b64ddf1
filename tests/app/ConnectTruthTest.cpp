// What the screens say about a connect and a running session, as a user meets them: the true
// reason a connect failed (the server not reached, its certificate refused, no such device, the
// server refusing or ending a session not let in, its back-offs with when to try again) in the
// dialog over the open page instead of a time-out or a bare code, the attempt's connection let
// go, no history entry for an attempt that reached no host, the line under the ID field agreeing
// with the dialog and after a second Connect to a host already on screen, the status bar while a
// session runs without the service, "The host is not answering..." in the viewer window itself,
// and the session menu after the host's user took the input back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MainWindowFixture.h"
#include "SessionWindowsFixture.h"
#include "TempDir.h"
#include "app/ViewerSessions.h"
#include "net/support/SignalProcess.h"
#include "net/support/SignalProcessClient.h"
#include "platform/draw/RecordingCanvas.h"
#include "platform/fake/FakeClock.h"
#include "platform/gui/PopupMenu.h"
#include "ui/FakeWindowHost.h"
#include "ui/HitIds.h"
#include "ui/UIRenderer.h"
#include "viewer_windows/SessionMenu.h"
#include "viewer_windows/SessionMenuView.h"
#include "viewer_windows/ViewerWindow.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A loopback port that nothing listens on: bound, then closed.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Draws a frame and clicks the middle of the control with hit id `id`; false when none is drawn.
bool clickHit(ui::UIRenderer& ui, int id) {
  platform::draw::RecordingCanvas canvas(ui.clientWidth, ui.clientHeight);
  ui.render(canvas);
  for (const ui::HitRect& r : ui.hitRects()) {
    if (r.id != id) continue;
    const int x = static_cast<int>((r.rect.left + r.rect.right) / 2);
    const int y = static_cast<int>((r.rect.top + r.rect.bottom) / 2);
    ui.onMouseDown(x, y);
    ui.onMouseUp(x, y);
    return true;
  }
  return false;
}

// The texts the connecting dialog draws in a fresh frame.
std::vector<std::string> dialogTexts(ui::UIRenderer& ui) {
  platform::draw::RecordingCanvas canvas(ui.clientWidth, ui.clientHeight);
  ui.render(canvas);
  std::vector<std::string> texts;
  for (const auto& call : canvas.calls()) {
    if (!call.text.empty()) texts.push_back(call.text);
  }
  return texts;
}

bool drawn(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool inHistory(ui::UIRenderer& ui, const std::string& partnerId) {
  for (const ConnectionRecord& record : ui.connectionHistory.snapshot()) {
    if (record.partnerId == partnerId) return true;
  }
  return false;
}

// ---- Connects of the real main window ----

using ConnectFailureTest = test::MainWindowFixture;

// A connect from Recent Connections that cannot reach the server says so on that page, in the
// dialog the user is looking at, until the user closes it.
TEST_F(ConnectFailureTest, AServerNotReachedIsToldAtOnceNotAsATimeOut) {
  ui::UIRenderer& ui = *window_->ui();
  const uint16_t port = closedPort();
  ASSERT_NE(port, 0);
  ui.ui.serverHost = "127.0.0.1";
  ui.ui.serverPort = std::to_string(port);
  ui.setEnglish(1);
  ui.currentPage = 1;
  ui.onConnect("418027365");
  ViewerSessions& sessions = *window_->sessions();
  ASSERT_EQ(sessions.sessions().size(), 1u);
  EXPECT_TRUE(pumpUntil([&] { return sessions.sessions().empty(); }, kEventWait))
      << "the dialog counted down for nothing";
  EXPECT_TRUE(ui.connectingShown) << "the reason vanished with the dialog";
  EXPECT_EQ(ui.currentPage, 1);
  EXPECT_EQ(ui.connectingText, "The server cannot be reached");
  const std::vector<std::string> texts = dialogTexts(ui);
  EXPECT_TRUE(drawn(texts, "The server cannot be reached"));
  EXPECT_TRUE(drawn(texts, "Could not connect"));
  EXPECT_TRUE(drawn(texts, "Close"));
  EXPECT_FALSE(drawn(texts, "Cancel"));
  EXPECT_EQ(ui.statusMessage, "The server cannot be reached");
  EXPECT_EQ(ui.statusMessageKind, 2);
  EXPECT_FALSE(inHistory(ui, "418027365")) << "Recent shows a connection that never was";
  ui.setEnglish(0);
  EXPECT_EQ(ui.connectingText, "Bağlantı sunucusuna ulaşılamıyor");
  EXPECT_EQ(ui.statusMessage, "Bağlantı sunucusuna ulaşılamıyor");
  EXPECT_TRUE(drawn(dialogTexts(ui), "Kapat"));
  ASSERT_TRUE(clickHit(ui, ui::hit::kCancelConnect));
  EXPECT_FALSE(ui.connectingShown);
  EXPECT_EQ(ui.statusMessage, "Bağlantı sunucusuna ulaşılamıyor") << "Close is no Cancel";
}

TEST_F(ConnectFailureTest, AnUnknownIdEndsAsNotFoundAndIsNotRemembered) {
  quendix::test::SignalProcess server;
  ASSERT_TRUE(server.ok());
  ui::UIRenderer& ui = *window_->ui();
  ui.ui.serverHost = "127.0.0.1";
  ui.ui.serverPort = std::to_string(server.wsPort());
  ui.setEnglish(1);
  ui.onConnect("987654321");
  ViewerSessions& sessions = *window_->sessions();
  ASSERT_TRUE(pumpUntil([&] { return ui.connectingText == "Device not found"; }, kEventWait))
      << ui.connectingText;
  // The dialog stays for its countdown, as it does for every reason the server may take back;
  // the line under Remote ID says the same, not "Joining room..." behind it.
  EXPECT_TRUE(ui.connectingShown);
  EXPECT_TRUE(ui.connectingError);
  EXPECT_EQ(ui.statusMessage, "Device not found");
  EXPECT_FALSE(inHistory(ui, "987654321")) << "no device has this ID";

  // The countdown's end (the connect timer's tick, unless the timer itself got there first on a
  // slow machine) ends it with the reason, not a time-out.
  if (ui.connectingShown) sessions.connectTimedOut();
  EXPECT_FALSE(ui.connectingShown);
  EXPECT_EQ(ui.statusMessage, "Device not found");
  EXPECT_EQ(ui.statusMessageKind, 2);
  EXPECT_TRUE(sessions.sessions().empty());
  ui.setEnglish(0);
  EXPECT_EQ(ui.statusMessage, "Cihaz bulunamadı");
  EXPECT_FALSE(inHistory(ui, "987654321"));
  EXPECT_EQ(server.terminate(), 0);
}

// The server's log so far.
std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number of the last connection the server's log says it opened; -1 when none.
int lastOpened(const std::string& log) {
  int last = -1;
  for (size_t at = log.find("connection "); at != std::string::npos;
       at = log.find("connection ", at + 1)) {
    const size_t end = log.find(' ', at + 11);
    if (end == std::string::npos || log.compare(end, 6, " open ") != 0) continue;
    last = std::atoi(log.substr(at + 11, end - at - 11).c_str());
  }
  return last;
}

// A host turns the viewer down; a new Connect then meets the server's back-off: the dialog says
// the server's sentence and when to try again, in both languages, and the attempt's connection
// to the server closes at once instead of when the server drops it.
TEST_F(ConnectFailureTest, ABackOffSaysWhenToTryAgainAndLetsItsConnectionGo) {
  const fs::path logFile = root_ / "signal.log";
  quendix::test::SignalProcessOptions options;
  options.stderrFile = logFile.string();
  quendix::test::SignalProcess server({}, options);
  ASSERT_TRUE(server.ok());
  quendix::test::SignalProcessClient host(server.wsPort(), quendix::test::loopbackAddress(2));
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.send(json{{"type", "create-room"},
                             {"code", "418027365"},
                             {"ownerToken", "host-owner-token-0123"},
                             {"hostName", "desk"}}));
  ASSERT_EQ(host.readType({"room-created", "error"}).value("type", ""), "room-created");

  ui::UIRenderer& ui = *window_->ui();
  ui.ui.serverHost = "127.0.0.1";
  ui.ui.serverPort = std::to_string(server.wsPort());
  ui.setEnglish(1);
  ViewerSessions& sessions = *window_->sessions();
  ui.onConnect("418027365");
  const json request = host.readType({"connection-request"});
  ASSERT_TRUE(request.is_object()) << "the host was never asked";
  ASSERT_TRUE(host.send(
      json{{"type", "reject-connection"}, {"requestId", request.value("requestId", "")}}));
  ASSERT_TRUE(pumpUntil([&] { return ui.connectingEnded; }, kEventWait));
  EXPECT_EQ(ui.connectingText, "Connection rejected");
  ASSERT_TRUE(clickHit(ui, ui::hit::kCancelConnect));

  // Connect again, as soon as a new connect is taken.
  ASSERT_TRUE(pumpUntil(
      [&] {
        if (sessions.pending() == 0) ui.onConnect("418027365");
        return sessions.pending() != 0;
      },
      kEventWait));
  const SessionId again = sessions.pending();
  ASSERT_TRUE(pumpUntil([&] { return sessions.find(again) == nullptr; }, kEventWait));
  const std::string english = ui.connectingText;
  EXPECT_EQ(english.rfind("The host turned the last request down — Try again in ", 0), 0u)
      << english;
  EXPECT_NE(english.find(" s"), std::string::npos) << english;
  EXPECT_TRUE(ui.connectingShown);
  EXPECT_EQ(ui.statusMessage, english);
  ui.setEnglish(0);
  EXPECT_EQ(ui.connectingText.rfind("Sunucu son isteği reddetti — ", 0), 0u) << ui.connectingText;
  EXPECT_NE(ui.connectingText.find(" sn sonra tekrar deneyin"), std::string::npos);

  // The second attempt's connection is closed by the program, long before the server's own
  // time-out (46 s and more).
  const int attempt = lastOpened(readAll(logFile));
  ASSERT_GT(attempt, 0);
  const std::string closed = "connection " + std::to_string(attempt) + " closed";
  EXPECT_TRUE(pumpUntil([&] { return readAll(logFile).find(closed) != std::string::npos; },
                        std::chrono::seconds(20)))
      << "the attempt's connection stayed open";
  EXPECT_EQ(server.terminate(), 0);
}

// A second Connect to a host whose window is open brings the window forward; the line under the
// ID field then says what holds, not "Connecting..." for good.
TEST_F(ConnectFailureTest, ASecondConnectToAHostOnScreenLeavesNoConnectingLine) {
  ui::UIRenderer& ui = *window_->ui();
  ui.ui.serverHost = "127.0.0.1";  // loopback only: port 1 refuses at once
  ui.ui.serverPort = "1";
  ui.setEnglish(1);
  ui.onConnect("418027365");
  ViewerSessions& sessions = *window_->sessions();
  ASSERT_EQ(sessions.sessions().size(), 1u);
  const SessionId id = sessions.sessions().front()->id;
  window_->handle(msg::VideoStarting{id, 640, 480});
  ASSERT_TRUE(sessions.find(id) && sessions.find(id)->viewerWindow);
  ASSERT_EQ(ui.statusMessage, "Connected");

  // Connect again as the user does: the ID typed, then Return in its field.
  ui.remoteIdInput = "418027365";
  ui.focusedFieldId = ui::hit::kPartnerIdField;
  ui.onChar(13);
  EXPECT_EQ(sessions.sessions().size(), 1u);
  EXPECT_EQ(ui.statusMessage, "Connected");
  EXPECT_EQ(ui.statusMessageKind, 1);

  // The session's own Disconnect: the line no longer speaks of a connection.
  sessions.runMenuCommand(id, viewer_windows::menu_id::kDisconnect);
  ASSERT_TRUE(pumpUntil([&] { return sessions.find(id) == nullptr; }, kEventWait));
  EXPECT_EQ(ui.statusMessage, "Disconnected");
}

// Without the service (viewer-only, or its bridge gone) the status bar says what holds for a
// viewer whose session runs through its server: "Online", not "Offline".
TEST_F(ConnectFailureTest, TheStatusBarIsOnlineWhileASessionRunsWithoutTheService) {
  ui::UIRenderer& ui = *window_->ui();
  ui.ui.serverHost = "127.0.0.1";
  ui.ui.serverPort = "1";
  ui.setEnglish(1);
  ui.setStatusWarning("Service bridge unavailable", "Servis bağlantısı kurulamadı");
  ASSERT_TRUE(drawn(dialogTexts(ui), "Offline"));
  ui.onConnect("418027365");
  ViewerSessions& sessions = *window_->sessions();
  ASSERT_EQ(sessions.sessions().size(), 1u);
  const SessionId id = sessions.sessions().front()->id;
  window_->handle(msg::VideoStarting{id, 640, 480});
  ASSERT_TRUE(sessions.find(id) && sessions.find(id)->viewerWindow);
  std::vector<std::string> texts = dialogTexts(ui);
  EXPECT_TRUE(drawn(texts, "Online"));
  EXPECT_FALSE(drawn(texts, "Offline")) << "a running session drawn as offline";
  ui.setEnglish(0);
  EXPECT_TRUE(drawn(dialogTexts(ui), "Çevrimiçi"));
  ui.setEnglish(1);

  sessions.runMenuCommand(id, viewer_windows::menu_id::kDisconnect);
  ASSERT_TRUE(pumpUntil([&] { return sessions.find(id) == nullptr; }, kEventWait));
  texts = dialogTexts(ui);
  EXPECT_TRUE(drawn(texts, "Offline")) << "the service is still away";
  EXPECT_FALSE(drawn(texts, "Online"));
}

// ---- The connect's reasons as the GUI thread handles them ----

class ConnectReasonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    const fs::path root = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine"}) {
      fs::create_directories(root / sub);
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root / "machine").c_str(), 1);
    ui_ = std::make_unique<ui::UIRenderer>(host_, clock_);
    ui_->init(1000, 800);
    ui_->ui.serverHost = "127.0.0.1";
    ui_->ui.serverPort = "1";
    sessions_ = std::make_unique<ViewerSessions>(nullptr, ui_.get(), clock_, MainMessagePoster{});
  }
  void TearDown() override {
    sessions_.reset();
    ui_.reset();
  }
  SessionId start(const std::string& partner) {
    clock_.advanceMs(2000);  // past the debounce of the start before
    sessions_->startViewerSession(partner);
    return sessions_->sessions().empty() ? 0 : sessions_->sessions().back()->id;
  }

  quendix::test::TempDir temp_{"qx-connect"};
  platform::FakeClock clock_;
  testing::FakeWindowHost host_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::unique_ptr<ViewerSessions> sessions_;
};

TEST_F(ConnectReasonTest, TheServersReasonOutlastsTheCountdown) {
  const struct {
    const char* code;
    const char* english;
    const char* turkish;
  } kept[] = {
      {"host-offline", "Device is offline", "Cihaz çevrimdışı"},
      {"room-not-found", "Device not found", "Cihaz bulunamadı"},
      {"rate-limited", "Too many attempts — please wait", "Çok fazla deneme — lütfen bekleyin"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.code);
    ui_->setEnglish(1);
    const SessionId id = start("418027365");
    sessions_->handle(msg::ViewerError{id, c.code});
    EXPECT_TRUE(ui_->connectingShown);
    EXPECT_EQ(ui_->connectingText, c.english);
    EXPECT_EQ(ui_->statusMessage, c.english) << "the line under Remote ID disagrees";
    // Only an ID no device has leaves no trace in the history.
    EXPECT_EQ(inHistory(*ui_, "418027365"), std::string(c.code) != "room-not-found");
    sessions_->connectTimedOut();
    EXPECT_FALSE(ui_->connectingShown);
    EXPECT_EQ(ui_->statusMessage, c.english);
    EXPECT_EQ(ui_->statusMessageKind, 2);
    ui_->setEnglish(0);
    EXPECT_EQ(ui_->statusMessage, c.turkish);
    EXPECT_TRUE(sessions_->sessions().empty());
    ui_->connectionHistory.clear();
  }
  // Without a reason the countdown's end is a time-out.
  ui_->setEnglish(1);
  start("418027365");
  sessions_->connectTimedOut();
  EXPECT_EQ(ui_->statusMessage, "Connection timed out");
}

// The server not reached or not trusted, one that refused or ended the unadmitted session, or
// one that asks for a wait: the dialog ends with the reason (and when to try again) and a Close,
// the session and its signaling connection go at once when the server ended it (the host's own
// refusal ends it by the session's end), and an attempt that reached no host leaves no Recent
// card.
TEST_F(ConnectReasonTest, AServerNotReachedOrNotTrustedOrNotLettingInEndsTheConnectAtOnce) {
  const struct {
    const char* code;
    int64_t retryAfterMs;
    const char* english;
    const char* turkish;
    bool remembered;
    bool serverEnded = true;
  } cases[] = {
      {"server-unreachable", -1, "The server cannot be reached", "Bağlantı sunucusuna ulaşılamıyor",
       false},
      {"certificate-refused", -1, "The server's certificate was refused",
       "Bağlantı sunucusunun sertifikası reddedildi", false},
      {"too-many-sessions", 30000, "Too many viewers waiting — try again later",
       "Çok fazla izleyici bekliyor — daha sonra tekrar deneyin", false},
      {"admission-timeout", -1, "Not let in in time", "Zamanında kabul edilmediniz", true},
      {"request-backoff", 4200, "The host turned the last request down — Try again in 5 s",
       "Sunucu son isteği reddetti — 5 sn sonra tekrar deneyin", false},
      {"password-backoff", 300000, "Too many wrong passwords — Try again in 5 min",
       "Çok fazla yanlış şifre — 5 dk sonra tekrar deneyin", true},
      {"host-busy", 10000, "The host has too many join requests waiting — Try again in 10 s",
       "Sunucuda bekleyen çok fazla katılma isteği var — 10 sn sonra tekrar deneyin", false},
      {"too-many-requests", -1,
       "Too many join requests from this address wait for the host — Try again later",
       "Bu adresten çok fazla katılma isteği sunucuyu bekliyor — Daha sonra tekrar deneyin", false},
      {"server-full", -1, "The server is full — Try again later",
       "Bağlantı sunucusu dolu — Daha sonra tekrar deneyin", false},
      {"request-pending", -1, "A join request is already waiting for the host — Try again later",
       "Bir katılma isteği zaten sunucuyu bekliyor — Daha sonra tekrar deneyin", false},
      {"Connection rejected", -1, "Connection rejected", "Bağlantı reddedildi", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ui_->setEnglish(1);
    ui_->currentPage = 3;  // the Address Book
    const SessionId id = start("418027365");
    sessions_->handle(msg::ViewerError{id, c.code, c.retryAfterMs});
    EXPECT_TRUE(ui_->connectingShown);
    EXPECT_EQ(ui_->currentPage, 3);
    EXPECT_EQ(ui_->connectingText, c.english);
    EXPECT_TRUE(ui_->connectingError);
    EXPECT_EQ(sessions_->pending(), 0u);
    EXPECT_EQ(sessions_->find(id) == nullptr, c.serverEnded) << "the attempt outlived its end";
    EXPECT_EQ(ui_->statusMessage, c.english);
    EXPECT_EQ(ui_->statusMessageKind, 2);
    EXPECT_EQ(inHistory(*ui_, "418027365"), c.remembered);
    // The countdown's timer no longer ends it as a time-out.
    EXPECT_FALSE(ui_->connectingTimedOut());
    ui_->setEnglish(0);
    EXPECT_EQ(ui_->statusMessage, c.turkish);
    EXPECT_EQ(ui_->connectingText, c.turkish);
    EXPECT_TRUE(clickHit(*ui_, ui::hit::kCancelConnect));
    EXPECT_FALSE(ui_->connectingShown);
    ui_->connectionHistory.clear();
  }
}

// The password prompt's line under Remote ID says what the dialog asks.
TEST_F(ConnectReasonTest, TheLineUnderRemoteIdFollowsTheDialog) {
  ui_->setEnglish(1);
  const SessionId id = start("418027365");
  sessions_->handle(msg::ViewerStatus{id, "Waiting for host..."});
  EXPECT_EQ(ui_->statusMessage, "Waiting for host...");
  sessions_->handle(msg::PasswordRequired{id});
  EXPECT_EQ(ui_->connectingText, "Enter password");
  EXPECT_EQ(ui_->statusMessage, "Enter password");
  sessions_->handle(msg::WrongPassword{id});
  EXPECT_EQ(ui_->statusMessage, ui_->connectingText);
  EXPECT_EQ(ui_->statusMessageKind, 2);
  ui_->setEnglish(0);
  EXPECT_EQ(ui_->statusMessage, ui_->connectingText);
}

// ---- A running session's window ----

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The screen's pixels in one rectangle, row by row (no compositor).
std::vector<Rgb> screenRect(int x, int y, int width, int height) {
  std::vector<Rgb> out;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_image_reply_t* reply =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                                        static_cast<int16_t>(y), static_cast<uint16_t>(width),
                                        static_cast<uint16_t>(height), ~0u),
                          nullptr);
  if (reply != nullptr) {
    const uint8_t* d = xcb_get_image_data(reply);
    const int length = xcb_get_image_data_length(reply);
    for (int i = 0; i + 3 < length; i += 4) out.push_back({d[i + 2], d[i + 1], d[i]});
    free(reply);
  }
  xcb_disconnect(c);
  return out;
}

class SessionWindowTruthTest : public test::SessionWindowsFixture {
 protected:
  // The menu item `id` of the session's window as it stands.
  const platform::gui::MenuItem* item(int id) {
    const auto* model = session_->viewerWindow->menu()->model();
    return model != nullptr ? model->findCommand(id) : nullptr;
  }
  bool greyed(int id) {
    const platform::gui::MenuItem* found = item(id);
    return found == nullptr || found->greyed;
  }
  bool checked(int id) {
    const platform::gui::MenuItem* found = item(id);
    return found != nullptr && found->checked;
  }
  bool sendKeyGreyed() {
    const auto* model = session_->viewerWindow->menu()->model();
    for (const auto& entry : model->bar) {
      for (const auto& child : entry.children) {
        if (child.label == "Send Key") return child.greyed;
      }
    }
    return true;
  }
};

TEST_F(SessionWindowTruthTest, ASilentHostIsShownInTheViewerWindowUntilItAnswers) {
  sessions_->handle(msg::VideoStarting{session_->id, 640, 360});
  ASSERT_TRUE(session_->viewerWindow && session_->presentation);
  viewer_windows::ViewerWindow& window = *session_->viewerWindow;
  ASSERT_TRUE(pumpUntil([&] { return window.window().geometry().width == 640; }));

  // One grey picture, presented as the decode thread does it.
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
  std::thread([&] { session_->presentation->presentFrame(picture); }).join();

  // A point of the picture away from the middle row, and the middle rows where a line of text
  // sits.
  const auto quarter = [&] {
    const platform::gui::Window::Rect g = window.window().geometry();
    const int videoHeight = g.height - platform::gui::kMenuBarHeight;
    const std::vector<Rgb> p =
        screenRect(g.x + g.width / 2, g.y + platform::gui::kMenuBarHeight + videoHeight / 4, 1, 1);
    return p.empty() ? Rgb{-1, -1, -1} : p.front();
  };
  const auto textInTheMiddle = [&] {
    const platform::gui::Window::Rect g = window.window().geometry();
    const int videoHeight = g.height - platform::gui::kMenuBarHeight;
    const int middle = g.y + platform::gui::kMenuBarHeight + videoHeight / 2;
    for (const Rgb& p : screenRect(g.x + 40, middle - 12, g.width - 80, 24)) {
      if (p.r > 90 && p.g > 90 && p.b > 90) return true;
    }
    return false;
  };
  const auto pictureShown = [&] {
    const Rgb p = quarter();
    return std::abs(p.r - 128) < 16 && std::abs(p.g - 128) < 16 && std::abs(p.b - 128) < 16;
  };
  const auto noticeShown = [&] {
    const Rgb p = quarter();
    return p.r + p.g + p.b < 30 && textInTheMiddle();
  };
  ASSERT_TRUE(pumpUntil(pictureShown));

  const std::string silent = viewer::ViewerController::kHostNotAnsweringStatus;
  sessions_->handle(msg::ViewerStatus{session_->id, silent});
  EXPECT_TRUE(pumpUntil(noticeShown)) << "the frozen picture carries no mark";

  // A frame that arrives meanwhile does not hide the notice.
  std::thread([&] { session_->presentation->presentFrame(picture); }).join();
  EXPECT_TRUE(pumpUntil(noticeShown));

  // The host answers again: its last picture is back, without waiting for a frame.
  sessions_->handle(msg::ViewerStatus{session_->id, "Connected"});
  EXPECT_TRUE(pumpUntil(pictureShown)) << "the notice stayed after the host answered";
}

TEST_F(SessionWindowTruthTest, TheMenuFollowsTheHostUsersTakeBack) {
  sessions_->handle(msg::VideoStarting{session_->id, 640, 360});
  ASSERT_TRUE(session_->viewerWindow && session_->viewerWindow->menu());
  viewer::ViewerController& c = *session_->controller;
  c.setBlockInput(true);
  c.setBlankScreen(true);
  sessions_->rebuildViewerMenu();
  using namespace viewer_windows::menu_id;
  ASSERT_TRUE(checked(kBlockRemoteInput));
  ASSERT_TRUE(checked(kBlankRemoteScreen));
  ASSERT_FALSE(greyed(kCtrlAltDel));

  // Ctrl+Alt+End at the host: its input is held for 3 s, and the block and blank end there.
  peer().events.onInputMessage(
      json{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 3000}});
  ASSERT_TRUE(pumpUntil([&] { return greyed(kCtrlAltDel); }));
  EXPECT_TRUE(sendKeyGreyed());
  EXPECT_TRUE(greyed(kBlockRemoteInput));
  EXPECT_TRUE(greyed(kBlankRemoteScreen));
  EXPECT_FALSE(checked(kBlockRemoteInput)) << "the host's devices are free again";
  EXPECT_FALSE(checked(kBlankRemoteScreen)) << "the host's screen is back";

  // The hold ends: no message comes, the menu follows by itself.
  clock.advanceMs(3000);
  EXPECT_TRUE(pumpUntil([&] { return !greyed(kCtrlAltDel); }))
      << "the items stayed grey after the hold";
  EXPECT_FALSE(sendKeyGreyed());
  EXPECT_FALSE(greyed(kBlockRemoteInput));
  EXPECT_FALSE(greyed(kBlankRemoteScreen));
  EXPECT_FALSE(checked(kBlockRemoteInput));

  // "Allow input block again" at the host: still free, still unticked.
  peer().events.onInputMessage(json{{"type", "host-local-input-override"}, {"active", false}});
  EXPECT_TRUE(pumpUntil([&] { return !greyed(kBlockRemoteInput); }));
  EXPECT_FALSE(checked(kBlockRemoteInput));
  EXPECT_FALSE(checked(kBlankRemoteScreen));
}

}  // namespace
}  // namespace quendix::app
