// The host user's switches, the shared audio capture's viewers and the feed reports, against a
// fake capture registry, a fake audio capture and fake peers.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "channels/AudioCapture.h"
#include "channels/AudioPacketHeader.h"
#include "channels/AudioTestSupport.h"
#include "channels/OpusCodec.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

// What the fake captures did, shared with the test (the server owns the captures).
struct AudioRecord {
  std::mutex mutex;
  std::vector<std::string> starts;
  std::atomic<int> stops{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> created{0};
};

// Does no audio work: start() succeeds at once, and emit() passes ready-made bytes to the base
// class's sendToTargets(). The counts live in a shared record, so a test can still read them after
// the server has destroyed the capture.
class FakeAudioCapture : public channels::AudioCapture {
 public:
  explicit FakeAudioCapture(std::shared_ptr<AudioRecord> record) : record_(std::move(record)) {}
  ~FakeAudioCapture() override { ++record_->destroyed; }
  bool start(const std::string& deviceId) override {
    if (running_) return true;
    std::lock_guard lock(record_->mutex);
    record_->starts.push_back(deviceId);
    running_ = true;
    return true;
  }
  void stop() override {
    running_ = false;
    ++record_->stops;
  }
  [[nodiscard]] bool isRunning() const override { return running_; }
  [[nodiscard]] bool startDone() const override { return true; }
  [[nodiscard]] bool started() const override { return running_; }
  void emit(const std::vector<uint8_t>& opus) { sendToTargets(opus.data(), opus.size()); }
  // Ends the capture from its own side: running_ turns false but stops does not move, which keeps
  // a lost device apart from a stop ordered by the server.
  void lose() { running_ = false; }

 private:
  std::shared_ptr<AudioRecord> record_;
  std::atomic<bool> running_{false};
};

// Runs a HostServer with two displays over fakes for clock, environment, capture and sound. Hooks
// replace the device work: makeAudioCapture builds the fake and counts it, while pause calls and
// permission changes are written to vectors. Tests open viewers with stream(), act through the
// server, then compare the peer's messages, the session's flags and the record.
class HostAudioTest : public ::testing::Test {
 protected:
  HostAudioTest() {
    capture.displays = {{0, 1920, 1080, 0, 0, true, "M0"}, {1, 1280, 1024, 1920, 0, false, "M1"}};
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    o.sleeper = [this](int64_t ms) {
      clock.advanceMs(ms);
      return true;
    };
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
    server->setTargetPaused = [this](int32_t id, const std::string& target, bool paused) {
      paused_.emplace_back(id, target, paused);
    };
    // record is read at the moment of the call, so a test that swaps it gets later captures
    // counted in the new one. The server owns the returned capture; latest is a plain view and
    // dangles once the server drops it.
    server->makeAudioCapture = [this] {
      ++record->created;
      auto c = std::make_unique<FakeAudioCapture>(record);
      latest = c.get();
      return c;
    };
    server->listAudioOutputs = [] {
      return std::vector<platform::AudioEndpoint>{{"speakers", "Speakers", true},
                                                  {"hdmi", "HDMI", false}};
    };
    server->onPermissionsChanged = [this](const std::string& sid, bool in, bool vp, bool am,
                                          bool ft) { changes.emplace_back(sid, in, vp, am, ft); };
  }
  // Members are destroyed in reverse order, so without this the record and the vectors that the
  // hooks write to would be gone before the server that calls them.
  ~HostAudioTest() override { server.reset(); }

  // Opens a session and starts its stream, then clears the messages sent so far, so a test sees
  // only what its own calls cause.
  std::shared_ptr<FakePeer> stream(const std::string& sid) {
    auto peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession(sid, peer, {}, sid));
    server->startStreaming(sid, false);
    peer->clear();
    return peer;
  }
  int32_t primary(const std::string& sid) {
    int32_t id = -1;
    server->withSession(sid, [&](HostSession& s) { id = s.primaryCaptureId; });
    return id;
  }
  bool attached(const std::string& sid) {
    bool a = false;
    server->withSession(sid, [&](HostSession& s) { a = s.audioAttached; });
    return a;
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  std::unique_ptr<HostServer> server;
  std::shared_ptr<AudioRecord> record = std::make_shared<AudioRecord>();
  FakeAudioCapture* latest = nullptr;
  std::vector<std::tuple<int32_t, std::string, bool>> paused_;
  std::vector<std::tuple<std::string, bool, bool, bool, bool>> changes;
};

// A toggle flips the stored switch, so the first call on input revokes it. The tuples read sid,
// input, vp, am, file transfer: the session starts at (true, false, false, true), loses input,
// loses file transfer, then gets input back and ends at (true, false, false, false).
TEST_F(HostAudioTest, TogglesSendOneMessageEachAndReportTheNewSwitches) {
  LogCapture log;
  auto peer = stream("a");
  server->toggleInputControl("a");
  server->toggleFileTransfer("a");
  server->toggleInputControl("a");
  std::vector<std::string> sent;
  for (const auto& m : peer->sent()) sent.push_back(m.dump());
  EXPECT_EQ(sent,
            (std::vector<std::string>{R"({"granted":false,"type":"input-control"})",
                                      R"({"enabled":false,"type":"file-transfer-permission"})",
                                      R"({"granted":true,"type":"input-control"})"}));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0], std::make_tuple(std::string("a"), false, false, false, true));
  EXPECT_EQ(changes[1], std::make_tuple(std::string("a"), false, false, false, false));
  EXPECT_EQ(changes[2], std::make_tuple(std::string("a"), true, false, false, false));
  EXPECT_TRUE(log.has("Input control revoked for a"));
  EXPECT_TRUE(log.has("Input control granted for a"));
  EXPECT_TRUE(log.has("File transfer blocked for session a"));
}

TEST_F(HostAudioTest, UnknownSessionChangesNothing) {
  auto peer = stream("a");
  server->toggleInputControl("x");
  server->toggleVideo("x");
  server->toggleAudio("x");
  server->toggleFileTransfer("x");
  server->stopSessionAudio("x");
  server->requestAudio("x", "");
  EXPECT_TRUE(peer->sent().empty());
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(paused_.empty());
  EXPECT_EQ(record->created.load(), 0);
}

TEST_F(HostAudioTest, ResumeRequestsKeyframesBeforeAndAfterAndPerFurtherDisplay) {
  auto peer = stream("a");
  server->startMultiMonitor("a");
  const int32_t id = primary("a");
  ASSERT_GE(id, 0);
  int32_t furtherId = -1;
  server->withSession("a", [&](HostSession& s) {
    ASSERT_EQ(s.secondaryTargets.size(), 1u);
    furtherId = s.secondaryTargets[0].captureId;
  });
  const int before = capture.target(id, "a")->keyframes;
  const int furtherBefore = capture.target(furtherId, "a_d1")->keyframes;
  peer->clear();

  server->toggleVideo("a");  // pause
  EXPECT_EQ(capture.target(id, "a")->keyframes, before);
  server->toggleVideo("a");  // resume
  // The resume costs two keyframes on the primary target, one on each side of the switch, and one
  // on the further display; the pause before it added none.
  EXPECT_EQ(capture.target(id, "a")->keyframes, before + 2);
  EXPECT_EQ(capture.target(furtherId, "a_d1")->keyframes, furtherBefore + 1);
  EXPECT_EQ(paused_,
            (std::vector<std::tuple<int32_t, std::string, bool>>{{id, "a", true},
                                                                 {furtherId, "a_d1", true},
                                                                 {id, "a", false},
                                                                 {furtherId, "a_d1", false}}));
  const auto views = peer->ofType("view-paused");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].dump(), R"({"paused":true,"type":"view-paused"})");
  EXPECT_EQ(views[1].dump(), R"({"paused":false,"type":"view-paused"})");
}

TEST_F(HostAudioTest, MuteWithoutRequestAndUnmuteWithoutCapture) {
  LogCapture log;
  auto peer = stream("a");
  server->toggleAudio("a");  // mute
  ASSERT_EQ(peer->sent().size(), 1u);
  EXPECT_EQ(peer->sent()[0].dump(), R"({"type":"audio-stopped"})");
  EXPECT_FALSE(attached("a"));
  peer->clear();
  server->toggleAudio("a");  // unmute: never requested
  EXPECT_TRUE(peer->sent().empty());

  // Requested, but the capture ended by itself: unmuting only changes the switch.
  server->requestAudio("a", "");
  ASSERT_TRUE(latest);
  server->toggleAudio("a");  // mute
  // The request flag survives the loss, which is why the unmute logs desired=1, but with no
  // running capture there is nothing to attach to and attached stays 0. No audio-started may be
  // sent in that state.
  latest->lose();
  peer->clear();
  server->toggleAudio("a");  // unmute
  EXPECT_TRUE(peer->sent().empty());
  EXPECT_TRUE(log.has("Audio unmuted for session a (desired=1 attached=0)"));
}

TEST_F(HostAudioTest, RequestAttachesAndDatagramsReachTheViewerQueue) {
  LogCapture log;
  auto peer = stream("a");
  server->requestAudio("a", "");
  ASSERT_TRUE(latest);
  EXPECT_TRUE(attached("a"));
  ASSERT_EQ(peer->ofType("audio-started").size(), 1u);
  EXPECT_EQ(peer->ofType("audio-started")[0].dump(),
            R"({"channels":2,"sampleRate":48000,"type":"audio-started"})");
  EXPECT_TRUE(log.has("Audio reconcile: attached [a]"));
  EXPECT_TRUE(log.has("Audio reconcile complete: attached=1 detached=0 skipped=0"));

  // The datagram goes out through the primary target's queue and sender.
  auto viewer = platform::UdpSocket::open();
  ASSERT_TRUE(viewer && viewer->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
  const int32_t id = primary("a");
  capture.target(id, "a")->sender->setPeer(*viewer->localAddress());
  latest->emit({1, 2, 3});
  // emit() leaves the datagram in the queue. One pass run by hand on the test thread sends it, and
  // its true result shows that something was waiting.
  ASSERT_TRUE(capture.target(id, "a")->queue->runOnce(std::chrono::milliseconds(100)));
  ASSERT_TRUE(viewer->waitReadable(std::chrono::seconds(10)));
  std::array<uint8_t, 2048> buf{};
  const auto r = viewer->recvFrom(buf);
  ASSERT_EQ(r.status, platform::UdpSocket::RecvStatus::kOk);
  // The 32-byte header plus the three bytes given to emit() make 35. The payload therefore begins
  // at index 32, where the first emitted byte, 1, is expected.
  ASSERT_EQ(r.size, 35u);
  EXPECT_EQ(buf[0], 0x20);
  EXPECT_EQ(buf[32], 1);

  // Mute detaches; unmute attaches again.
  peer->clear();
  server->toggleAudio("a");
  EXPECT_FALSE(attached("a"));
  // The capture object outlives the mute of its only viewer, so latest is still valid here: a mute
  // takes the viewer off the list, whereas stopSessionAudio() for the last viewer ends the
  // capture.
  EXPECT_FALSE(latest->hasTargets());
  server->toggleAudio("a");
  EXPECT_TRUE(attached("a"));
  EXPECT_EQ(peer->ofType("audio-started").size(), 1u);
}

TEST_F(HostAudioTest, TargetHoldsItsQueueWeakly) {
  auto peer = stream("a");
  server->requestAudio("a", "");
  ASSERT_TRUE(latest && latest->hasTargets());
  const int32_t id = primary("a");
  // The target goes away with its queue while the capture still lists the viewer.
  std::weak_ptr<SenderQueue> queue = capture.target(id, "a")->queue;
  capture.CaptureRemoveUdpTarget(id, "a");
  // The test holds just a weak pointer too, so expired() proves that neither the running capture
  // nor its viewer entry keeps the queue alive after the target is removed.
  EXPECT_TRUE(queue.expired());
  latest->emit({1, 2, 3});  // must not touch the queue that is gone
}

TEST_F(HostAudioTest, DeviceMayOnlyNameAnOutputOfThisHost) {
  LogCapture log;
  auto a = stream("a");
  auto b = stream("b");
  // This is neither speakers nor hdmi, the two outputs the fixture lists. The name must reach
  // neither start() nor the session's audioDeviceId, as otherwise a viewer could choose what this
  // host records.
  server->requestAudio("a", "alsa_input.pci-0000_00_1f.3.analog-stereo");
  {
    // The lock sits in its own block because start() takes the same non-recursive mutex; holding
    // it across the later requestAudio() calls could deadlock.
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->starts, (std::vector<std::string>{""}));
  }
  EXPECT_TRUE(log.has("is not an output of this host — falling back to default"));
  server->withSession("a", [](HostSession& s) { EXPECT_EQ(s.audioDeviceId, ""); });
  // A running capture keeps its device; the second viewer is attached to it.
  server->requestAudio("b", "hdmi");
  EXPECT_EQ(record->created.load(), 1);
  EXPECT_TRUE(log.has("capture already running on default, device hdmi ignored"));
  EXPECT_TRUE(attached("b"));

  // With both viewers gone the capture ends, so the next request creates a new one and its device
  // counts again. That is why hdmi shows up in starts only now.
  server->stopSessionAudio("a");
  server->stopSessionAudio("b");
  server->requestAudio("a", "hdmi");
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->starts, (std::vector<std::string>{"", "hdmi"}));
}

TEST_F(HostAudioTest, LastViewerStopsTheCapture) {
  LogCapture log;
  auto a = stream("a");
  auto b = stream("b");
  server->requestAudio("a", "");
  server->requestAudio("b", "");
  ASSERT_EQ(latest->targetCount(), 2u);
  a->clear();
  server->stopSessionAudio("a");
  EXPECT_EQ(a->sent().size(), 1u);
  EXPECT_EQ(a->sent()[0].dump(), R"({"type":"audio-stopped"})");
  EXPECT_TRUE(server->audioCaptureActive());
  EXPECT_FALSE(log.has("Audio capture stopped (no viewers)"));
  server->stopSessionAudio("b");
  EXPECT_FALSE(server->audioCaptureActive());
  // The server does not keep a stopped capture for later: the object is destroyed, so latest must
  // not be used from here on.
  EXPECT_EQ(record->destroyed.load(), 1);
  EXPECT_EQ(log.count("Audio capture stopped (no viewers)"), 1);
  server->withSession("a", [](HostSession& s) {
    // Unlike a mute, which a later unmute undoes, this stop withdraws the request as well as the
    // attachment.
    EXPECT_FALSE(s.audioRequested);
    EXPECT_FALSE(s.audioAttached);
  });
}

TEST_F(HostAudioTest, TwoViewersLeavingAtOnceStopTheCaptureOnce) {
  for (int round = 0; round < 20; ++round) {
    auto a = stream("a");
    auto b = stream("b");
    server->requestAudio("a", "");
    server->requestAudio("b", "");
    // Either thread may turn out to be the last viewer. Twenty rounds give a race the chance to
    // show, and the totals catch it: 20 captures must give 20 stops and 20 destructions, where one
    // double stop would give 21.
    std::thread t1([&] { server->stopSessionAudio("a"); });
    std::thread t2([&] { server->stopSessionAudio("b"); });
    t1.join();
    t2.join();
    EXPECT_FALSE(server->audioCaptureActive());
    server->handleSessionDisconnect("a");
    server->handleSessionDisconnect("b");
  }
  EXPECT_EQ(record->created.load(), 20);
  EXPECT_EQ(record->stops.load(), 20);
  EXPECT_EQ(record->destroyed.load(), 20);
}

TEST_F(HostAudioTest, ReconcileDetachesWithdrawnAndSkipsWithoutQueue) {
  LogCapture log;
  auto a = stream("a");
  auto b = stream("b");
  server->requestAudio("a", "");
  // b asks while its primary target's queue is missing.
  capture.CaptureRemoveUdpTarget(primary("b"), "b");
  // The request is recorded although no queue can be found, so b counts as skipped, not refused,
  // and is looked at again by the next reconcile.
  server->requestAudio("b", "");
  EXPECT_TRUE(log.has("Audio reconcile: sender null, skipped [b]"));
  EXPECT_FALSE(attached("b"));
  // a's request withdrawn without the capture stopping (a preserving stop): reconcile detaches.
  server->withSession("a", [](HostSession& s) { s.audioRequested = false; });
  a->clear();
  // One pass settles both sessions: a is attached but no longer wanted, so it is detached and
  // told; b is wanted but still has no queue. Hence attached=0, detached=1, skipped=1.
  server->reconcileAudio();
  EXPECT_FALSE(attached("a"));
  EXPECT_EQ(a->ofType("audio-stopped").size(), 1u);
  EXPECT_TRUE(log.has("Audio reconcile: detached [a]"));
  EXPECT_TRUE(log.has("Audio reconcile complete: attached=0 detached=1 skipped=1"));
}

TEST_F(HostAudioTest, StopAudioCaptureDetachesEveryone) {
  auto a = stream("a");
  server->requestAudio("a", "");
  // The capture ends while a viewer still listens, so the attached flag must be cleared with it,
  // or it would claim a link to a capture that is gone.
  server->stopAudioCapture();
  EXPECT_FALSE(server->audioCaptureActive());
  EXPECT_FALSE(attached("a"));
  EXPECT_EQ(record->stops.load(), 1);
}

TEST_F(HostAudioTest, DisplayFeedStateAndDevicesMessages) {
  LogCapture log;
  auto a = stream("a");
  server->withSession("a", [&](HostSession& s) {
    server->sendDisplayFeedState(s, "a", 2, "paused", "session-stopped");
  });
  server->sendAudioDevices("a");
  const auto sent = a->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0].dump(),
      R"({"displayIndex":2,"reason":"session-stopped","state":"paused","type":"display-feed-state"})");
  EXPECT_EQ(sent[1].dump(),
            R"({"devices":[{"id":"speakers","isDefault":true,"name":"Speakers"},)"
            R"({"id":"hdmi","isDefault":false,"name":"HDMI"}],"type":"audio-devices"})");
  EXPECT_TRUE(
      log.has("display-feed-state emitted [a] display=2 state=paused reason=session-stopped"));
}

}  // namespace
}  // namespace quendix::host

namespace quendix::host {
namespace {

using channels::testing::NullSink;
using channels::testing::peakFrequency;
using channels::testing::TonePlayer;
using channels::testing::uniqueName;

// The real capture on a null sink: the tone reaches a loopback viewer as audio datagrams
// through the primary target's queue, and stops after the viewer is muted.
TEST(HostAudioPulseTest, ToneReachesTheViewerAndMuteStopsIt) {
  REQUIRE_SOUND_SERVER();
  NullSink sink(uniqueName("host"));
  ASSERT_TRUE(sink.loaded());
  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  capture.displays = {{0, 1920, 1080, 0, 0, true, "M0"}};
  HostServerOptions o;
  o.clock = &clock;
  o.env = &env;
  o.sleeper = [&](int64_t ms) {
    clock.advanceMs(ms);
    return true;
  };
  // makeAudioCapture and listAudioOutputs are left as the server sets them, so the sink's name has
  // to be found among the host's real outputs.
  auto server = std::make_unique<HostServer>(capture, std::move(o));
  server->setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
  auto peer = std::make_shared<FakePeer>();
  ASSERT_TRUE(server->createSession("a", peer, {}, "a"));
  server->startStreaming("a", false);
  int32_t id = -1;
  server->withSession("a", [&](HostSession& s) { id = s.primaryCaptureId; });
  ASSERT_GE(id, 0);
  auto viewer = platform::UdpSocket::open();
  ASSERT_TRUE(viewer && viewer->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
  capture.target(id, "a")->sender->setPeer(*viewer->localAddress());
  auto queue = capture.target(id, "a")->queue;

  server->requestAudio("a", sink.name());
  ASSERT_EQ(peer->ofType("audio-started").size(), 1u);

  std::vector<std::vector<uint8_t>> got;
  // Gives the queue one chance to send, waiting up to the given time, then reads what the socket
  // already holds. Datagrams whose first byte is not 0x20, the value audio packets start with, are
  // dropped.
  auto pump = [&](std::chrono::milliseconds wait) {
    (void)queue->runOnce(wait);
    std::array<uint8_t, 2048> buf{};
    while (viewer->waitReadable(std::chrono::milliseconds(0))) {
      const auto r = viewer->recvFrom(buf);
      if (r.status != platform::UdpSocket::RecvStatus::kOk) break;
      if (r.size > 0 && buf[0] == 0x20) got.emplace_back(buf.begin(), buf.begin() + r.size);
    }
  };
  {
    // The tone plays only inside this block. 100 packets of 960 samples at 48 kHz make two seconds
    // of sound, enough for the one-second tail analysed below.
    TonePlayer tone(sink.name(), 440);
    ASSERT_TRUE(channels::testing::waitFor(
        [&] {
          pump(std::chrono::milliseconds(10));
          return got.size() >= 100;
        },
        std::chrono::seconds(30)));
  }
  int err = 0;
  auto decoder = channels::OpusAudioDecoder::create(48000, 2, err);
  ASSERT_TRUE(decoder);
  std::vector<float> pcm, frame;
  size_t consecutive = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto h = channels::AudioPacketHeader::parse(got[i].data(), got[i].size());
    ASSERT_TRUE(h);
    EXPECT_EQ(std::memcmp(got[i].data() + 4, "\xE0\x01\x02\x00", 4), 0);
    if (i > 0) {
      const auto prev = channels::AudioPacketHeader::parse(got[i - 1].data(), got[i - 1].size());
      // The cast makes the sequence wrap, so 65535 is followed by 0 and still counts. With 100
      // packets there are 99 pairs, and the check below needs 90 of them in order, since 90 * 10 =
      // 900 reaches 99 * 9 = 891.
      consecutive += h->sequence == static_cast<uint16_t>(prev->sequence + 1) ? 1 : 0;
    }
    ASSERT_EQ(decoder->decode(got[i].data() + 32, h->payloadLength, frame), 960);
    pcm.insert(pcm.end(), frame.begin(), frame.end());
  }
  // The queue keeps five datagrams; a loaded machine may drop an old one now and then.
  EXPECT_GE(consecutive * 10, (got.size() - 1) * 9);
  // The last second: 48000 samples for each of two interleaved channels, 96000 floats. The earlier
  // part is left out because it may hold silence from before the tone began. The subtraction needs
  // at least that many floats, and 100 packets give 192000.
  std::vector<float> tail(pcm.end() - 48000 * 2, pcm.end());
  EXPECT_NEAR(peakFrequency(tail, 380, 500), 440, 5);

  server->toggleAudio("a");  // mute
  ASSERT_EQ(peer->ofType("audio-stopped").size(), 1u);
  pump(std::chrono::milliseconds(50));  // what was queued before the mute
  got.clear();
  for (int i = 0; i < 10; ++i) pump(std::chrono::milliseconds(30));
  EXPECT_TRUE(got.empty());
  server.reset();
}

// A rebuild's preserving stop only takes the viewer off the shared capture: its request stays,
// the capture keeps running (for the others, and for it alone too), and the restart attaches it
// to its new target again. A final stop still ends the sound.
TEST_F(HostAudioTest, APreservingStopDetachesAndTheRebuildAttachesAgain) {
  // Both rounds share one fixture, so each has to leave the server without sessions or capture.
  // The listener count is 2 and then 1: the second round shows that the capture survives at zero
  // listeners while a request stands.
  for (const bool othersListen : {true, false}) {
    SCOPED_TRACE(othersListen ? "another viewer listens" : "the only listener");
    server->lifecycleOptions.rebuildPauseMs = 0;
    auto a = stream("a");
    auto b = stream("b");
    server->requestAudio("a", "");
    if (othersListen) server->requestAudio("b", "");
    ASSERT_TRUE(latest);
    FakeAudioCapture* shared = latest;
    const size_t listeners = othersListen ? 2u : 1u;
    ASSERT_EQ(shared->targetCount(), listeners);
    a->clear();

    server->stopSession("a", StopMode::kPreserve);
    EXPECT_FALSE(attached("a"));
    server->withSession("a", [](HostSession& s) { EXPECT_TRUE(s.audioRequested); });
    EXPECT_EQ(shared->targetCount(), listeners - 1);
    EXPECT_TRUE(server->audioCaptureActive());
    EXPECT_EQ(record->stops.load(), 0);
    EXPECT_TRUE(a->ofType("audio-stopped").empty());
    EXPECT_EQ(attached("b"), othersListen);

    server->rebuildPipelines({"a"}, {});
    EXPECT_TRUE(attached("a"));
    EXPECT_EQ(shared->targetCount(), listeners);
    // The peer was cleared before the stop, so this one message comes from the rebuild. With
    // created still at 1, the viewer is back on the same capture object.
    EXPECT_EQ(a->ofType("audio-started").size(), 1u);
    EXPECT_EQ(record->created.load(), 1);

    server->handleSessionDisconnect("a");
    server->handleSessionDisconnect("b");
    EXPECT_FALSE(server->audioCaptureActive());
    EXPECT_EQ(record->stops.load(), 1);
    // The next round expects counts from zero, and makeAudioCapture picks up the new record by
    // itself. latest is reset because its capture has just been destroyed.
    record = std::make_shared<AudioRecord>();
    latest = nullptr;
  }
}

}  // namespace
}  // namespace quendix::host
