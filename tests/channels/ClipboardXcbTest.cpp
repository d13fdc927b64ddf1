// Two X displays, each with its own clipboard service, joined through the clipboard ends by an
// in-memory channel pair; other programs' copies are made with xclip.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "channels/ClipboardHost.h"
#include "channels/ClipboardSync.h"
#include "foundation/Logger.h"
#include "net/WebRtcPeer.h"
#include "net/WebRtcTestSupport.h"
#include "platform/ClipboardXcb.h"

namespace quendix::channels {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls every 20 ms and looks once more after the deadline, so a result that arrives during the
// last sleep is not missed.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// One direction of a channel: messages cross as text and arrive on a thread of its own, in
// order, as the library delivers them.
class Direction {
 public:
  explicit Direction(std::function<void(const json&)> deliver) : deliver_(std::move(deliver)) {
    thread_ = std::thread([this] { run(); });
  }
  // Sets the flag under the mutex so the thread cannot miss it between testing its condition and
  // going to sleep. Messages still queued are dropped, not delivered; one being delivered is
  // finished before the join returns.
  ~Direction() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Counts a message when it is queued, not when it is delivered. A test that needs the effect on
  // the other side has to wait for that as well. It accepts every message, like a channel that
  // stays open.
  bool send(const json& message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(message.dump());
    counts_[message.value("type", "")]++;
    cv_.notify_all();
    return true;
  }
  int count(const std::string& type) {
    std::lock_guard lock(mutex_);
    // A type not seen yet reads as 0, because the map creates the entry on lookup.
    return counts_[type];
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Tested before the queue, so a stop wins over waiting messages.
      if (stop_) return;
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      // Delivery runs without the lock. A receiver may send or ask for a count on this same
      // direction, which would deadlock on the mutex, and senders need not wait for a slow
      // receiver.
      lock.unlock();
      deliver_(json::parse(text));
      lock.lock();
    }
  }

  std::function<void(const json&)> deliver_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::map<std::string, int> counts_;
  bool stop_ = false;
  // Declared last, so the mutex, the condition variable and the queue exist before the constructor
  // starts the thread that uses them.
  std::thread thread_;
};

class LogCapture {
 public:
  LogCapture() {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  // The sink is taken out first, since its lambda writes into this object's lines.
  ~LogCapture() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  bool contains(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Reads by length rather than by line, so output with NUL bytes comes back whole. A failed popen
// gives an empty string, the same as a command that prints nothing.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Another program copies `text` on `display` (xclip stays behind as the owner), offered as
// `target` only.
void xclipCopy(const std::string& display, const std::string& text,
               const std::string& target = "UTF8_STRING") {
  // The text goes through a file, not the command line, so quotes, NUL bytes and 300 KiB texts
  // reach xclip unchanged. mkstemp replaces the X's with a unique ending.
  char path[] = "/tmp/quendix-clip-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Output goes to /dev/null because the xclip that stays behind would otherwise keep the test's
  // own output open after the test ends.
  const std::string command = "xclip -selection clipboard -display " + display + " -t " + target +
                              " -i " + path + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // xclip has read its input by the time it moves to the background and the command returns, so
  // the file is no longer needed.
  unlink(path);
}

// The timeout ends a paste whose owner does not answer. It then yields no full text, and the
// waitFor around it tries again.
std::string xclipPaste(const std::string& display) {
  return run("timeout 10 xclip -selection clipboard -display " + display + " -o 2>/dev/null");
}

// Makes exactly `bytes` bytes out of characters that take one, two, three and four bytes in UTF-8,
// so that counting letters in place of bytes would miss the limit.
std::string mixedScripts(size_t bytes) {
  const std::string unit = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";  // a é 中 😀: 10 bytes
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  // Fills the rest without cutting a character. For 131072 bytes, 13,107 units make 131,070 and
  // two z follow; for 131073 it is three.
  out.append(bytes - out.size(), 'z');
  return out;
}

// Display A with `clipA` is the viewer's side, B with `clipB` the host's. A copy on one display
// goes through that side's end, over a Direction, into the other end and onto the other display.
class ClipboardXcbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT leaves SetUp at once, but TearDown still runs, so it must cope
    // with ends that were not created.
    if (run("command -v xclip").empty()) GTEST_SKIP() << "xclip is not installed";
    ASSERT_FALSE(xA.name().empty());
    ASSERT_FALSE(xB.name().empty());
    std::string error;
    clipA = platform::openClipboardXcb(xA.name(), {}, error);
    ASSERT_TRUE(clipA) << error;
    clipB = platform::openClipboardXcb(xB.name(), {}, error);
    ASSERT_TRUE(clipB) << error;

    // The directions come first because the ends send through them. Their lambdas look up `host`
    // and `viewer` at delivery, and nothing is sent until both exist.
    toHost = std::make_unique<Direction>([this](const json& m) { host->onMessage(m); });
    toViewer = std::make_unique<Direction>([this](const json& m) {
      // The viewer's end takes texts alone, so other message types from the host are dropped here.
      if (m.value("type", "") == "clipboard-sync") viewer->onClipboardSync(m);
    });
    hooks.send = [this](const json& m) { return toHost->send(m); };
    hooks.hasPeer = [] { return true; };
    hooks.connected = [] { return true; };
    viewer = std::make_unique<ClipboardSync>(clipA, hooks);
    host =
        std::make_unique<ClipboardHost>(clipB, [this](const json& m) { return toViewer->send(m); });
    viewer->connect(true);
    viewer->startClipboardWatcher();
    viewer->onClipboardChannelOpen();
    host->onChannelOpen();
    // The viewer has announced its state exactly once before a test body starts, so the counts in
    // the tests start from a known point.
    ASSERT_TRUE(waitFor([&] { return toHost->count("clipboard-state") == 1; }));
  }

  void TearDown() override {
    // The ends stop first so that no new messages come in. Resetting the directions then joins
    // their threads while the ends they deliver into still exist.
    if (viewer) viewer->disconnect();
    if (host) host->stop();
    toHost.reset();
    toViewer.reset();
  }

  LogCapture log;
  // Declared before the clipboards and both ends, so the X servers are still running when those
  // close their connections.
  testing::PrivateXvfb xA{640, 480};
  testing::PrivateXvfb xB{640, 480};
  std::shared_ptr<platform::Clipboard> clipA, clipB;
  // Kept as a member so that a test can build a second viewer end on the same channel.
  ClipboardSyncHooks hooks;
  std::unique_ptr<ClipboardSync> viewer;
  std::unique_ptr<ClipboardHost> host;
  std::unique_ptr<Direction> toHost, toViewer;
};

TEST_F(ClipboardXcbTest, CopiesCrossBothWaysOnceWithoutEcho) {
  xclipCopy(xA.name(), "viewer copy");
  ASSERT_TRUE(waitFor([&] { return xclipPaste(xB.name()) == "viewer copy"; }));
  // Seen after the text is on the host's display, so it covers the send but not yet a late echo;
  // the counts after the sleep do that.
  EXPECT_EQ(toHost->count("clipboard-sync"), 1);

  xclipCopy(xB.name(), "host copy ş");
  ASSERT_TRUE(waitFor([&] { return xclipPaste(xA.name()) == "host copy ş"; }));
  // Both written texts notified their own side; give those notifications time to be handled.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(toHost->count("clipboard-sync"), 1);
  EXPECT_EQ(toViewer->count("clipboard-sync"), 1);
}

// Sends bytes that are not clean UTF-8 through the whole path: a Latin-1 letter, a text with a NUL
// in it and a stray 0xff. Each must arrive as valid UTF-8.
TEST_F(ClipboardXcbTest, OtherProgramsBytesArriveAsValidUtf8) {
  struct Case {
    std::string bytes;
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {"caf\xe9", "STRING", "caf\xc3\xa9"},                 // Latin-1 only
      {std::string("cut\0here", 8), "UTF8_STRING", "cut"},  // up to the NUL
      {"bad\xff", "UTF8_STRING", "bad\xef\xbf\xbd"},        // U+FFFD
  };
  // Three different texts, so none is held back as a repeat, and the count must rise by exactly
  // one for each.
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    xclipCopy(xA.name(), c.bytes, c.target);
    ++sent;
    ASSERT_TRUE(waitFor([&] { return toHost->count("clipboard-sync") == sent; }));
    ASSERT_TRUE(waitFor([&] { return xclipPaste(xB.name()) == c.expected; }));
  }
}

TEST_F(ClipboardXcbTest, LimitHoldsForMixedScripts) {
  // 131072 bytes is the largest text that crosses. The characters used need no JSON escapes, so
  // the plain size is what decides.
  const std::string text = mixedScripts(131072);
  ASSERT_EQ(text.size(), 131072u);
  xclipCopy(xA.name(), text);
  ASSERT_TRUE(waitFor([&] { return toHost->count("clipboard-sync") == 1; }));
  ASSERT_TRUE(waitFor([&] { return xclipPaste(xB.name()) == text; }));

  xclipCopy(xA.name(), mixedScripts(131073));
  // The log line shows that the refusal has happened, so the count below can be checked at once,
  // without a sleep.
  ASSERT_TRUE(waitFor([&] {
    return log.contains("Clipboard send skipped — oversize (131073 bytes, limit 131072)");
  }));
  EXPECT_EQ(toHost->count("clipboard-sync"), 1);
}

TEST_F(ClipboardXcbTest, IncrTextIsReadAndRefusedWithoutHang) {
  // A second client on the viewer's display serves 300 KiB in 64 KiB INCR steps.
  std::string error;
  platform::ClipboardXcbOptions options;
  // Texts above 64 KiB are handed over in pieces by this client, so 300 * 1024 = 307,200 bytes do
  // not go in one property.
  options.incrThresholdBytes = 65536;
  auto owner = platform::openClipboardXcb(xA.name(), options, error);
  ASSERT_TRUE(owner) << error;
  const std::string text = mixedScripts(300 * 1024);
  ASSERT_TRUE(owner->writeText(text));
  ASSERT_TRUE(
      waitFor([&] { return log.contains("Clipboard send skipped — oversize (307200 bytes"); }));
  // The logged size is the full 307,200 bytes, so the text was measured whole and then refused,
  // not cut down to the limit and sent.
  EXPECT_EQ(toHost->count("clipboard-sync"), 0);
  // Other programs take the same text incrementally too.
  EXPECT_EQ(xclipPaste(xA.name()), text);
  // The clipboard still works afterwards.
  xclipCopy(xA.name(), "after incr");
  // A text that crosses after the large one shows that the watch did not get stuck on the
  // transfer.
  ASSERT_TRUE(waitFor([&] { return xclipPaste(xB.name()) == "after incr"; }));
}

TEST_F(ClipboardXcbTest, SwitchOffDoesNotWaitForAStalledOwner) {
  // A read that waits a minute for its owner, so that a switch-off that waited for it stands
  // far apart from one slowed by a busy machine.
  constexpr auto kReadTimeout = 60s;
  // make_unique builds the replacement on the same clipboard before the assignment destroys the
  // old end, so the old one is disconnected first.
  viewer->disconnect();
  ClipboardSync::Options options;
  options.readTimeout = kReadTimeout;
  viewer = std::make_unique<ClipboardSync>(clipA, hooks, options);
  viewer->connect(true);
  viewer->startClipboardWatcher();

  // An owner that never answers: the watch's read waits for it.
  xcb_connection_t* c = xcb_connect(xA.name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // A bare window that does nothing but own the selection. No code here answers a request for it,
  // which is what stalls the reader.
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
  // The 0 asks the server to create the atom if it does not exist yet; 9 is the length of
  // "CLIPBOARD".
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
  free(atom);
  // xcb buffers requests, so without the flush the change of owner might not reach the server
  // before the wait below.
  xcb_flush(c);
  // The watch's read has started once the owner is asked for the text; switch off while it
  // waits.
  bool asked = false;
  ASSERT_TRUE(waitFor([&] {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The top bit of the type marks events made by another client's SendEvent; the mask removes
      // it before the comparison. `asked` keeps its value between polls.
      asked = asked || (event->response_type & 0x7f) == XCB_SELECTION_REQUEST;
      free(event);
    }
    return asked;
  }));
  const auto start = std::chrono::steady_clock::now();
  viewer->setClipboardSync(false);
  const auto took = std::chrono::steady_clock::now() - start;
  // A third of the timeout is 20 s: ample for a slow machine, yet far below the 60 s that a
  // switch-off waiting for the read would take.
  EXPECT_LT(took, kReadTimeout / 3);
  EXPECT_FALSE(viewer->clipboardWatcherRunning());
  xcb_disconnect(c);
}

// The same round trip over two real peers on loopback.
TEST(ClipboardXcbPeersTest, RealPeersCarryCopiesBothWaysWithoutEcho) {
  if (run("command -v xclip").empty()) GTEST_SKIP() << "xclip is not installed";
  LogCapture log;
  testing::PrivateXvfb xA{640, 480};
  testing::PrivateXvfb xB{640, 480};
  std::string error;
  auto clipA = platform::openClipboardXcb(xA.name(), {}, error);
  ASSERT_TRUE(clipA) << error;
  auto clipB = platform::openClipboardXcb(xB.name(), {}, error);
  ASSERT_TRUE(clipB) << error;

  net::WebRtcPeerConfig config;
  config.stunServers = {};
  // With no STUN servers and the loopback address alone, the peers connect inside this machine and
  // need no network.
  config.localAddresses = {"127.0.0.1"};
  auto hostPeer = std::make_shared<net::WebRtcPeer>(true, config);
  auto viewerPeer = std::make_shared<net::WebRtcPeer>(false, config);
  net::test::PeerRecorder hostLog, viewerLog;
  hostLog.attach(*hostPeer);
  viewerLog.attach(*viewerPeer);

  std::unique_ptr<ClipboardHost> host;
  std::unique_ptr<ClipboardSync> viewer;
  std::atomic<int> toHost{0}, toViewer{0};
  // Opens the message callbacks once both ends exist and shuts them again at the end, because they
  // use `host` and `viewer` directly.
  std::atomic<bool> ready{false};
  hostLog.onMessage = [&](const net::test::PeerRecorder::Message& m) {
    if (m.channel != "clipboard" || !ready) return;
    if (m.json.value("type", "") == "clipboard-sync") ++toHost;
    host->onMessage(m.json);
  };
  viewerLog.onMessage = [&](const net::test::PeerRecorder::Message& m) {
    if (m.channel != "clipboard" || !ready) return;
    if (m.json.value("type", "") != "clipboard-sync") return;
    ++toViewer;
    viewer->onClipboardSync(m.json);
  };
  // Each peer stores callbacks that reach the other. Strong pointers there would form a cycle that
  // keeps both peers alive; the weak ones also turn a late callback into a no-op.
  std::weak_ptr<net::WebRtcPeer> weakHost = hostPeer, weakViewer = viewerPeer;
  // The host's description is handed over as the offer and the viewer's as the answer, so the host
  // is the side that starts.
  hostPeer->onLocalSdp = [weakViewer](const std::string& sdp) {
    if (auto v = weakViewer.lock()) (void)v->handleOffer(sdp);
  };
  viewerPeer->onLocalSdp = [weakHost](const std::string& sdp) {
    if (auto h = weakHost.lock()) h->handleAnswer(sdp);
  };
  auto forward = [](std::weak_ptr<net::WebRtcPeer> target) {
    return [target](const std::string& text) {
      const json c = json::parse(text);
      if (auto t = target.lock()) {
        t->addRemoteCandidate(c["candidate"].get<std::string>(), c["sdpMid"].get<std::string>());
      }
    };
  };
  hostPeer->onIceCandidate = forward(weakViewer);
  viewerPeer->onIceCandidate = forward(weakHost);

  host = std::make_unique<ClipboardHost>(clipB, [weakHost](const json& m) {
    auto p = weakHost.lock();
    // False once the peer is gone or refuses the message, which the clipboard end sees as a failed
    // send.
    return p && p->sendClipboard(m);
  });
  ClipboardSyncHooks hooks;
  hooks.send = [weakViewer](const json& m) {
    auto p = weakViewer.lock();
    return p && p->sendClipboard(m);
  };
  hooks.hasPeer = [] { return true; };
  hooks.connected = [] { return true; };
  viewer = std::make_unique<ClipboardSync>(clipA, hooks);
  ready = true;

  // The viewer's connection is made first, so it is there to take the offer that the host's
  // connection brings about.
  ASSERT_TRUE(viewerPeer->createPeerConnection());
  ASSERT_TRUE(hostPeer->createPeerConnection());
  ASSERT_TRUE(hostLog.waitOpenAll());
  ASSERT_TRUE(viewerLog.waitOpenAll());
  // Started after the channels have opened on both peers, so the first state message has somewhere
  // to go.
  viewer->connect(true);
  viewer->startClipboardWatcher();
  viewer->onClipboardChannelOpen();
  host->onChannelOpen();

  xclipCopy(xA.name(), "over the peers");
  ASSERT_TRUE(waitFor([&] { return xclipPaste(xB.name()) == "over the peers"; }));
  xclipCopy(xB.name(), "and back");
  ASSERT_TRUE(waitFor([&] { return xclipPaste(xA.name()) == "and back"; }));
  // An echo would come after the paste succeeded, so it gets a second to show up before the counts
  // are checked.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(toHost.load(), 1);
  EXPECT_EQ(toViewer.load(), 1);

  // Ends first, then the gate, then the peers: nothing new is sent into a closing channel, and
  // later callbacks return early.
  viewer->disconnect();
  host->stop();
  ready = false;
  hostPeer->close();
  viewerPeer->close();
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(20s));
}

}  // namespace
}  // namespace quendix::channels
