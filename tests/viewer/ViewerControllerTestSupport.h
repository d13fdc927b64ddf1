/*
 * Swaps the controller's outside dependencies for fakes that a test can inspect and drive. Calls
 * made by the controller go through a fake link into its record, and the test feeds answers back
 * by firing the handlers and events stored in that record. The fake and the fixture share
 * ownership of the record, so it stays readable once the link is destroyed. A signaling link has
 * to exist before sig() is used and a peer link before peer(), as both take the newest record. Log
 * capture works separately, through the global logger.
 */
#pragma once
// Scripted signaling and peer links for ViewerController tests. Handlers and events are fired
// by the test on its own thread, so a flow runs synchronously and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "platform/fake/FakeClock.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer::test {

using nlohmann::json;

// What one signaling link saw, kept after the controller lets go of the link.
struct SignalingRecord {
  // Held by the link's methods and the helpers below. The url is written without it, before the
  // link that shares the record exists.
  std::mutex mutex;
  std::condition_variable changed;
  std::string url;
  // Registering a type twice replaces its handler here, while registered gains a second entry.
  std::map<std::string, net::SignalingHandler> handlers;
  std::vector<std::string> registered;  // in registration order
  std::vector<json> sent;               // every call as {"call":..., arguments}
  std::string proxyHost;
  uint16_t proxyPort = 0;
  bool connected = false;
  int disconnects = 0;

  // Only this notifies waiters: connect, disconnect and handler registration change the record
  // silently. The lock ends before the notify, so a woken waiter need not block on it again.
  void add(json call) {
    {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(call));
    }
    changed.notify_all();
  }
  std::vector<json> calls(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const json& c : sent) {
      // The const lookup needs the key to exist, so every entry put into sent must carry "call".
      if (c["call"] == name) out.push_back(c);
    }
    return out;
  }
  // Counts over the whole history, not from the moment of the call: with one such call already
  // recorded, n = 2 waits for just one more. Returns false if the timeout passes first. The
  // predicate runs with the mutex held, so it cannot use calls(), which would lock it again.
  bool waitCalls(const std::string& name, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const json& c : sent) seen += c["call"] == name ? 1 : 0;
      return seen >= n;
    });
  }
  // Runs the handler as the real client does: on the caller's thread, a throw ends only the
  // handling of this one message.
  void fire(const std::string& type, const json& message = json::object()) {
    // Copied out so that it runs with the mutex released. A handler that makes the controller send
    // something ends up in add(), which would deadlock on a lock still held here.
    net::SignalingHandler handler;
    {
      std::lock_guard lock(mutex);
      auto it = handlers.find(type);
      // A type nobody registered is ignored without a failure, so a misspelt one looks like a
      // handler that did nothing.
      if (it == handlers.end()) return;
      handler = it->second;
    }
    try {
      handler(message);
    } catch (const std::exception&) {
    }
  }
};

class FakeSignalingLink final : public ViewerSignalingLink {
 public:
  explicit FakeSignalingLink(std::shared_ptr<SignalingRecord> record) : r_(std::move(record)) {}
  void setProxy(const std::string& host, uint16_t port) override {
    std::lock_guard lock(r_->mutex);
    r_->proxyHost = host;
    r_->proxyPort = port;
  }
  void on(const std::string& type, net::SignalingHandler handler) override {
    std::lock_guard lock(r_->mutex);
    r_->handlers[type] = std::move(handler);
    r_->registered.push_back(type);
  }
  // Only sets a flag; whatever should follow a connection has to be fired by the test.
  void connect() override {
    std::lock_guard lock(r_->mutex);
    r_->connected = true;
  }
  void disconnect() override {
    std::lock_guard lock(r_->mutex);
    // Counted, so a repeated disconnect shows up as 2. The connected flag is not cleared and means
    // that connect was called at some time.
    ++r_->disconnects;
  }
  void joinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                const std::string& requestId, const std::string& viewerAvatar,
                const std::string& viewerCode) override {
    r_->add({{"call", "joinRoom"},
             {"code", code},
             {"viewerName", viewerName},
             {"skipApproval", skipApproval},
             {"requestId", requestId},
             {"viewerAvatar", viewerAvatar},
             {"viewerCode", viewerCode}});
  }
  void sendAnswer(const std::string& sdp) override {
    r_->add({{"call", "sendAnswer"}, {"sdp", sdp}});
  }
  void sendIceCandidate(const json& candidate, const std::string& target) override {
    r_->add({{"call", "sendIceCandidate"}, {"candidate", candidate}, {"target", target}});
  }
  void sendPasswordAttempt(const std::string& hash) override {
    r_->add({{"call", "sendPasswordAttempt"}, {"hash", hash}});
  }
  void sendRelayControl(const json& message) override {
    // Nested under its own key, so a field named "call" inside the message cannot clash with the
    // record's.
    r_->add({{"call", "sendRelayControl"}, {"message", message}});
  }

 private:
  std::shared_ptr<SignalingRecord> r_;
};

// What one peer link saw: the events the controller set (for the test to fire) and every send
// as (channel, compact JSON text).
struct PeerRecord {
  std::mutex mutex;
  ViewerPeerEvents events;
  bool created = false;
  // Holds the latest offer only, whereas candidates and sent accumulate.
  std::string offer;
  std::vector<std::pair<std::string, std::string>> candidates;
  std::vector<std::pair<std::string, std::string>> sent;
  bool closed = false;

  std::vector<std::string> sentOn(const std::string& channel) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [c, text] : sent) {
      if (c == channel) out.push_back(text);
    }
    return out;
  }
  // Keeps the send order across both channels: a message of type "x" on the input channel gives
  // "input:x". A message without a string "type" makes this throw.
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [c, text] : sent) out.push_back(c + ":" + json::parse(text)["type"].get<std::string>());
    return out;
  }
  void clearSent() {
    std::lock_guard lock(mutex);
    sent.clear();
  }
};

class FakePeerLink final : public ViewerPeerLink {
 public:
  explicit FakePeerLink(std::shared_ptr<PeerRecord> record) : r_(std::move(record)) {}
  void setEvents(ViewerPeerEvents events) override {
    std::lock_guard lock(r_->mutex);
    r_->events = std::move(events);
  }
  bool createPeerConnection() override {
    std::lock_guard lock(r_->mutex);
    r_->created = true;
    // Creation always succeeds, so these fakes do not exercise the controller's failure path.
    return true;
  }
  void handleOffer(const std::string& sdp) override {
    std::lock_guard lock(r_->mutex);
    r_->offer = sdp;
  }
  void addRemoteCandidate(const std::string& candidate, const std::string& mid) override {
    std::lock_guard lock(r_->mutex);
    r_->candidates.emplace_back(candidate, mid);
  }
  void sendInput(const json& message) override { add("input", message); }
  // Tests must ask sentOn() for this exact channel name.
  void sendControl(const json& message) override { add("control-recovery", message); }
  void close() override {
    std::lock_guard lock(r_->mutex);
    r_->closed = true;
  }

 private:
  void add(const std::string& channel, const json& message) {
    std::lock_guard lock(r_->mutex);
    // The text has no spaces and its keys are in alphabetical order: type "x" with id 1 is stored
    // as {"id":1,"type":"x"}. Comparisons of whole strings must be written that way.
    r_->sent.emplace_back(channel, message.dump());
  }
  std::shared_ptr<PeerRecord> r_;
};

// Captures "Viewer" log lines at level 1 while it lives.
class ViewerLogCapture {
 public:
  ViewerLogCapture() : previous_(Logger::instance().level()) {
    // The level is only ever raised: 0 becomes 1 until the destructor restores it, while 2 is left
    // alone.
    if (previous_ < 1) Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      if (tag != "Viewer") return;
      std::lock_guard lock(mutex_);
      // Stores a copy, since the view need not outlive the sink call.
      lines_.emplace_back(text);
    });
  }
  ~ViewerLogCapture() {
    // The sink captures this object, so it is removed before the members go. It is reset to empty
    // rather than to an earlier sink, so captures should not be nested.
    Logger::instance().setTestSink({});
    if (previous_ < 1) Logger::instance().setLevel(previous_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches at the start of a line only: "Audio" counts "Audio stopped" but not "No Audio". In
  // contrast, contains() needs the whole line to be equal.
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool contains(const std::string& text) {
    for (const std::string& line : lines()) {
      if (line == text) return true;
    }
    return false;
  }

 private:
  int previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A controller on scripted links, a fake clock and recorded UI slots.
class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture() { controller = makeController(); }

  // May be called again for a second controller; its links and slot calls then land in the same
  // vectors and counters as the first one's.
  std::unique_ptr<ViewerController> makeController() {
    ViewerControllerDeps deps;
    deps.clock = &clock;
    deps.makeSignaling = [this](const std::string& url) {
      auto record = std::make_shared<SignalingRecord>();
      record->url = url;
      signalings.push_back(record);
      return std::make_unique<FakeSignalingLink>(record);
    };
    deps.makePeer = [this] {
      auto record = std::make_shared<PeerRecord>();
      peers.push_back(record);
      return std::make_unique<FakePeerLink>(record);
    };
    // Read at each call, so a test can change screen midway.
    deps.screenSize = [this] { return screen; };
    deps.computerName = [] { return std::string("desk-7"); };
    deps.adapters = &adapters;
    deps.udpConfig.stunHost = "127.0.0.1";
    auto c = std::make_unique<ViewerController>(std::move(deps));
    // Slots are set after construction, so anything reported from within the constructor would not
    // be recorded.
    c->slots.onStatus = [this](const std::string& s) { statuses.push_back(s); };
    c->slots.onError = [this](const std::string& s) { errors.push_back(s); };
    c->slots.onConnected = [this] { ++connectedFired; };
    c->slots.onDisconnected = [this] { ++disconnectedFired; };
    return c;
  }

  void connect(const SettingsData& settings = SettingsData{}, const std::string& name = "Ann") {
    controller->connect("ws://127.0.0.1:1", "418027365", name, settings, "QVZB", "123456789");
  }
  SignalingRecord& sig() { return *signalings.back(); }
  PeerRecord& peer() { return *peers.back(); }
  // connect, an offer, and the input channel open.
  void openSession(const SettingsData& settings = SettingsData{}) {
    connect(settings);
    sig().fire("offer", {{"type", "offer"}, {"sdp", "v=0 offer"}});
    // fire() swallows a throwing or absent offer handler, and this is where that surfaces. A
    // failure returns from this helper only; the calling test carries on unless it checks for
    // fatal failures.
    ASSERT_FALSE(peers.empty());
    peer().events.onInputOpen();
  }

  platform::FakeClock clock;
  platform::FakeNetworkAdapters adapters;
  ScreenSize screen{2560, 1440};
  std::vector<std::shared_ptr<SignalingRecord>> signalings;
  std::vector<std::shared_ptr<PeerRecord>> peers;
  std::vector<std::string> statuses;
  std::vector<std::string> errors;
  int connectedFired = 0;
  int disconnectedFired = 0;
  // Declared last so that it is destroyed first, while the clock, adapters and vectors that it
  // points to or its callbacks write to still exist.
  std::unique_ptr<ViewerController> controller;
};

}  // namespace quendix::viewer::test
