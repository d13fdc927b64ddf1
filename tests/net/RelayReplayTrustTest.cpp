// The UDP relay's bindings against someone who sees the relay traffic, through the built
// quendix-signal process on loopback. The viewer is the real relay client on a real socket; it
// reaches the relay through a small NAT stand-in (`Nat`), which records what the viewer sends
// and can move to a new outside port as a NAT that rebinds does. The host side is a plain
// socket saying the host's hello.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "net/RelayControlPacket.h"
#include "net/SignalingClient.h"
#include "net/UdpRelayClient.h"
#include "net/support/EventRecorder.h"
#include "net/support/ManualTimer.h"
#include "net/support/SignalProcess.h"
#include "platform/Resolver.h"
#include "platform/UdpSocket.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::SocketAddress;
using platform::UdpSocket;
using Datagram = std::vector<uint8_t>;

constexpr const char* kCode = "123456789";
const std::string kHash(64, 'a');
const std::string kOwner(64, '7');
constexpr uint32_t kLoopback = 0x7F000001;

std::unique_ptr<UdpSocket> openSocket() {
  auto socket = UdpSocket::open();
  EXPECT_TRUE(socket && socket->bind({kLoopback, 0}));
  return socket;
}

RelayControlPacket::Token tokenOf(const std::string& hex) {
  RelayControlPacket::Token token{};
  for (size_t i = 0; i < token.size(); ++i) {
    token[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return token;
}

// Datagrams that reach `socket` until it has been quiet for `quiet`.
std::vector<Datagram> drain(UdpSocket& socket, std::chrono::milliseconds quiet = 400ms) {
  std::vector<Datagram> out;
  Datagram buffer(2048);
  while (socket.waitReadable(quiet)) {
    const auto got = socket.recvFrom(buffer);
    if (got.status == UdpSocket::RecvStatus::kOk) {
      out.emplace_back(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got.size));
    }
  }
  return out;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A NAT between the viewer and the relay: what the viewer sends to `inside()` leaves from the
// current outside socket towards the relay; what the relay sends back goes to the viewer.
class Nat {
 public:
  explicit Nat(SocketAddress relay) : relay_(relay), inside_(openSocket()), outside_(openSocket()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Nat() {
    thread_.request_stop();
    thread_.join();
  }
  SocketAddress inside() const { return *inside_->localAddress(); }
  // The viewer's control datagrams (hellos) seen on their way out, oldest first.
  std::vector<Datagram> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // A new outside port, as a NAT does after an idle time; the old one is closed.
  void rebind() {
    auto fresh = openSocket();
    std::lock_guard lock(mutex_);
    outside_ = std::move(fresh);
  }

 private:
  void run(const std::stop_token& stop) {
    Datagram buffer(2048);
    while (!stop.stop_requested()) {
      std::shared_ptr<UdpSocket> outside;
      {
        std::lock_guard lock(mutex_);
        outside = outside_;
      }
      if (inside_->waitReadable(5ms)) {
        const auto got = inside_->recvFrom(buffer);
        if (got.status == UdpSocket::RecvStatus::kOk) {
          const std::span<const uint8_t> data(buffer.data(), got.size);
          {
            std::lock_guard lock(mutex_);
            viewer_ = got.from;
            if (RelayControlPacket::decode(data)) seen_.emplace_back(data.begin(), data.end());
          }
          (void)outside->sendTo(relay_, data);
        }
      }
      while (outside->waitReadable(0ms)) {
        const auto got = outside->recvFrom(buffer);
        if (got.status != UdpSocket::RecvStatus::kOk) break;
        SocketAddress viewer;
        {
          std::lock_guard lock(mutex_);
          viewer = viewer_;
        }
        if (viewer.port != 0) (void)inside_->sendTo(viewer, {buffer.data(), got.size});
      }
    }
  }

  const SocketAddress relay_;
  std::unique_ptr<UdpSocket> inside_;
  mutable std::mutex mutex_;
  std::shared_ptr<UdpSocket> outside_;
  SocketAddress viewer_;
  std::vector<Datagram> seen_;
  std::jthread thread_;
};

// The viewer's socket and receive loop: relay control packets go to the relay client, the rest
// is counted as media.
class Viewer {
 public:
  Viewer() : socket_(openSocket()) {
    client.setRelayControlSender([this](const json& message) {
      if (message.value("type", "") == "udp-relay-bound") ++boundReports;
    });
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Viewer() {
    thread_.request_stop();
    thread_.join();
    client.stopUdpReceiver();
  }
  void attach() { client.attachSocket(socket_); }
  SocketAddress address() const { return *socket_->localAddress(); }

  UdpRelayClient client{platform::systemResolver()};
  std::atomic<int> media{0};
  std::atomic<int> boundReports{0};

 private:
  void run(const std::stop_token& stop) {
    Datagram buffer(2048);
    while (!stop.stop_requested()) {
      if (!socket_->waitReadable(5ms)) continue;
      const auto got = socket_->recvFrom(buffer);
      if (got.status != UdpSocket::RecvStatus::kOk) continue;
      if (!client.handleRelayControlPacket(buffer.data(), got.size, got.from)) ++media;
    }
  }

  std::shared_ptr<UdpSocket> socket_;
  std::jthread thread_;
};

struct Party {
  test::EventRecorder events;
  std::unique_ptr<SignalingClient> client;
  Party(const std::string& url, const std::vector<std::string>& types) {
    client = std::make_unique<SignalingClient>(
        url, std::make_unique<test::ManualTimer>(std::make_shared<test::ManualTimer::Queue>()));
    events.attach(*client, types);
  }
  json wait(const std::string& type) {
    auto event = events.waitFor(type);
    EXPECT_NE(event.type, "absent") << "waiting for " << type;
    return event.payload;
  }
};

class RelayReplayTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << "quendix-signal did not start";
    host = std::make_unique<Party>(
        server.url(), std::vector<std::string>{"open", "room-created", "viewer-joined",
                                               "udp-relay-offer", "error"});
    host->client->connect();
    host->wait("open");
    host->client->createRoom(kCode, "Desk", kHash, kOwner);
    host->wait("room-created");
    viewer = std::make_unique<Party>(
        server.url(), std::vector<std::string>{"open", "room-joined", "password-required",
                                               "udp-relay-offer", "error"});
    viewer->client->connect();
    viewer->wait("open");
    viewer->client->joinRoom(kCode, "Ann", false, "", "", "");
    viewer->wait("password-required");
    viewer->client->sendPasswordAttempt(kHash);
    host->wait("viewer-joined");
    host->client->sendRelayControl(json{{"type", "relay-allocate"},
                                        {"targetViewerId", viewer->client->sessionId()}});
    viewerOffer = viewer->wait("udp-relay-offer");
    hostOffer = host->wait("udp-relay-offer");
    ASSERT_TRUE(viewerOffer.is_object() && hostOffer.is_object());

    // The host's side, bound with its first hello.
    hostSocket = openSocket();
    RelayControlPacket hello;
    hello.role = RelayControlPacket::kRoleHost;
    hello.allocationId = std::stoull(hostOffer["allocationId"].get<std::string>());
    hello.epoch = hostOffer["transportEpoch"];
    const auto hostToken = tokenOf(hostOffer["hostTokenHex"]);
    // Signed, then again with the nonce of the relay's check of the source.
    for (int step = 0; step < 2; ++step) {
      hello.counter = static_cast<uint32_t>(step + 1);
      hello.sign(hostToken);
      ASSERT_EQ(hostSocket->sendTo(relay(), hello.bytes()), UdpSocket::SendStatus::kOk);
      // A busy machine may hold the relay's answer longer than drain's quiet time.
      ASSERT_TRUE(hostSocket->waitReadable(10s)) << "the relay never answered the host's hello";
      const auto answers = drain(*hostSocket);
      ASSERT_EQ(answers.size(), 1u);
      const auto answer = RelayControlPacket::decode(answers[0]);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->kind, step == 0 ? RelayControlPacket::Kind::kCheck
                                        : RelayControlPacket::Kind::kAck);
      hello.hasNonce = true;
      hello.nonce = answer->nonce;
    }
  }

  SocketAddress relay() const { return {kLoopback, server.relayPort()}; }

  // The viewer's offer as it came, but naming `through` as the relay.
  json offerVia(SocketAddress through) const {
    json offer = viewerOffer;
    offer["relayAddress"] = "127.0.0.1";
    offer["relayPort"] = through.port;
    return offer;
  }

  // Sends `count` media datagrams from the host's side.
  void hostSends(int count) {
    const Datagram media = {0x80, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(hostSocket->sendTo(relay(), media), UdpSocket::SendStatus::kOk);
    }
  }

  // Keepalives every second, so that the viewer's re-binding hello comes soon.
  test::SignalProcess server{{"--relay-keepalive-ms", "1000"}};
  std::unique_ptr<Party> host;
  std::unique_ptr<Party> viewer;
  json viewerOffer;
  json hostOffer;
  std::unique_ptr<UdpSocket> hostSocket;
};

TEST_F(RelayReplayTrustTest, ReplayedViewerHelloFromElsewhereDoesNotMoveTheBinding) {
  Nat nat(relay());
  Viewer v;
  ASSERT_TRUE(v.client.onUdpRelayOffer(offerVia(nat.inside())));
  v.attach();
  ASSERT_TRUE(waitUntil([&] { return v.client.isBound(); })) << "the viewer never bound";
  hostSends(20);
  ASSERT_TRUE(waitUntil([&] { return v.media.load() == 20; }))
      << "media before the replay: " << v.media.load();

  // What went past: no hello shows the viewer's token.
  const auto token = tokenOf(viewerOffer["viewerTokenHex"]);
  const auto hellos = nat.seen();
  ASSERT_FALSE(hellos.empty());
  for (const Datagram& hello : hellos) {
    EXPECT_EQ(std::search(hello.begin(), hello.end(), token.begin(), token.end()), hello.end())
        << "a hello carries the allocation token in clear";
  }

  // Every hello seen, replayed from another address.
  auto replayer = openSocket();
  for (const Datagram& hello : hellos) {
    ASSERT_EQ(replayer->sendTo(relay(), hello), UdpSocket::SendStatus::kOk);
  }
  const size_t answersToReplayer = drain(*replayer).size();
  const int viewerBefore = v.media.load();
  hostSends(20);
  const size_t mediaToReplayer = drain(*replayer).size();
  // The replayer speaking as the viewer towards the host.
  const Datagram forged = {0x52, 9, 9, 9};
  ASSERT_EQ(replayer->sendTo(relay(), forged), UdpSocket::SendStatus::kOk);
  const size_t forgedToHost = drain(*hostSocket).size();
  waitUntil([&] { return v.media.load() == viewerBefore + 20; }, 3s);
  const int viewerAfter = v.media.load() - viewerBefore;
  std::cout << "replayed " << hellos.size() << " hellos: replayer got " << answersToReplayer
            << " answers and " << mediaToReplayer << " of 20 host datagrams; the viewer got "
            << viewerAfter << " of 20; " << forgedToHost << " of the replayer's datagrams reached the host\n";
  EXPECT_EQ(answersToReplayer, 0u);
  EXPECT_EQ(mediaToReplayer, 0u);
  EXPECT_EQ(forgedToHost, 0u);
  EXPECT_EQ(viewerAfter, 20);
}

TEST_F(RelayReplayTrustTest, NatRebindingMovesTheBindingAndOldHellosDoNotTakeItBack) {
  Nat nat(relay());
  Viewer v;
  ASSERT_TRUE(v.client.onUdpRelayOffer(offerVia(nat.inside())));
  v.attach();
  ASSERT_TRUE(waitUntil([&] { return v.client.isBound(); })) << "the viewer never bound";
  const auto beforeRebinding = nat.seen();

  // The NAT moves to a new outside port; the viewer's next keepalive (a higher counter) comes
  // from there and the host's media follows it.
  nat.rebind();
  const size_t sent = beforeRebinding.size();
  ASSERT_TRUE(waitUntil([&] { return nat.seen().size() > sent; })) << "no keepalive";
  const int mediaBefore = v.media.load();
  ASSERT_TRUE(waitUntil([&] {
    hostSends(1);
    std::this_thread::sleep_for(50ms);
    return v.media.load() > mediaBefore;
  })) << "the rebound viewer gets no media";

  // Everything sent before the rebinding, replayed from another address, takes nothing back.
  auto replayer = openSocket();
  for (const Datagram& hello : beforeRebinding) {
    ASSERT_EQ(replayer->sendTo(relay(), hello), UdpSocket::SendStatus::kOk);
  }
  drain(*replayer);
  const int viewerBefore = v.media.load();
  hostSends(20);
  const size_t mediaToReplayer = drain(*replayer).size();
  waitUntil([&] { return v.media.load() >= viewerBefore + 20; }, 3s);
  std::cout << "after the rebinding the replayer got " << mediaToReplayer
            << " of 20 host datagrams; the viewer got " << v.media.load() - viewerBefore
            << " of 20\n";
  EXPECT_EQ(mediaToReplayer, 0u);
  EXPECT_GE(v.media.load() - viewerBefore, 20);
}

TEST_F(RelayReplayTrustTest, AckFromAnyoneButTheRelayIsIgnored) {
  Viewer v;
  ASSERT_TRUE(v.client.onUdpRelayOffer(viewerOffer));
  // A stranger who knows the allocation (even its token) acknowledges before the relay can.
  RelayControlPacket ack;
  ack.kind = RelayControlPacket::Kind::kAck;
  ack.role = RelayControlPacket::kRoleViewer;
  ack.allocationId = std::stoull(viewerOffer["allocationId"].get<std::string>());
  ack.epoch = viewerOffer["transportEpoch"];
  ack.token = tokenOf(viewerOffer["viewerTokenHex"]);
  auto stranger = openSocket();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(stranger->sendTo(v.address(), ack.encode()), UdpSocket::SendStatus::kOk);
  }
  // A datagram after them: once the viewer has taken it, it has handled the acks.
  ASSERT_EQ(stranger->sendTo(v.address(), Datagram{0x80, 1}), UdpSocket::SendStatus::kOk);
  ASSERT_TRUE(waitUntil([&] { return v.media.load() == 1; }));
  EXPECT_FALSE(v.client.isBound()) << "a stranger's ack bound the viewer";
  EXPECT_EQ(v.boundReports.load(), 0);

  // The relay's own answer binds it, and is reported once.
  v.attach();
  // The client is bound before its report goes out: wait for both.
  ASSERT_TRUE(waitUntil([&] { return v.client.isBound() && v.boundReports.load() > 0; }))
      << "the relay's ack did not bind and report";
  EXPECT_EQ(v.boundReports.load(), 1);
  hostSends(5);
  EXPECT_TRUE(waitUntil([&] { return v.media.load() == 6; }));
}

}  // namespace
}  // namespace quendix::net
