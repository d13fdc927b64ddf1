// Construction, connect, disconnect, the local pipeline reset and the control queue with its
// worker.
#include "viewer/ViewerController.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include "foundation/Logger.h"
#include "net/CongCtrlConfig.h"
#include "viewer/ControlFields.h"

namespace quendix::viewer {
namespace {

// One "queue full" line per second at most, whatever the drop rate.
constexpr int64_t kControlDropLogIntervalMs = 1000;

// A proxy port as the settings hold it; 0 when it is not a whole decimal in 1..65535.
uint16_t parseProxyPort(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 1 || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

// The host part of the first ICE server ("host:port"), which the UDP transport asks by STUN.
std::string defaultStunHost() {
  const net::WebRtcPeerConfig config;
  if (config.stunServers.empty()) return {};
  const std::string& server = config.stunServers.front();
  return server.substr(0, server.rfind(':'));
}

}  // namespace

ViewerController::ViewerController() : ViewerController(ViewerControllerDeps{}) {}

ViewerController::ViewerController(ViewerControllerDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : platform::systemClock()),
      pipeline_(clock_),
      recovery_(clock_, recoveryHooks()),
      probe_(clock_, net::CongCtrlConfig::instance(),
             ProbeResponder::Hooks{[this](const std::string& text) { return sendInputText(text); },
                                   [this] { return canSend(); }, nullptr}),
      feedbackSteps_(clock_, net::CongCtrlConfig::instance(), feedbackHooks()),
      diagnostics_(net::CongCtrlConfig::instance(), recovery_.breakCounters(),
                   ReceiverDiagnostics::Hooks{
                       [this] { return feedbackSteps_.counters().fecFails.load(); },
                       [this] { return udp_ ? udp_->arrivalJitterMs() : 0.0; }}),
      messages_(slots, controlHooks(), clock_) {
  if (!deps_.makeSignaling) deps_.makeSignaling = createSignalingClientLink;
  if (!deps_.makePeer) {
    deps_.makePeer = [] { return createWebRtcPeerLink(net::WebRtcPeerConfig{}); };
  }
  if (!deps_.resolver) deps_.resolver = &platform::systemResolver();
  if (!deps_.adapters) {
    ownAdapters_ = platform::NetworkAdapters::create();
    deps_.adapters = ownAdapters_.get();
  }
  if (deps_.udpConfig.stunHost.empty()) deps_.udpConfig.stunHost = defaultStunHost();
  udp_ = std::make_unique<net::ViewerUdpTransport>(deps_.udpConfig, makeUdpHooks(), clock_,
                                                   *deps_.resolver, *deps_.adapters);
}

ViewerController::~ViewerController() {
  alive_->store(false);
  disconnect();
  // Nothing the controller started may outlive it; disconnect joined everything it found
  // running, this catches a thread left by an interrupted start.
  joinThread(control_.worker);
  joinThread(feedback_.thread);
  joinThread(diag_.thread);
  joinThread(rejoinThread_);
  udp_.reset();
}

void ViewerController::connect(const std::string& url, const std::string& roomCode,
                               const std::string& viewerName, const SettingsData& settings,
                               const std::string& viewerAvatar, const std::string& viewerCode) {
  if (running_.load()) disconnect();
  roomCode_ = roomCode;
  viewerName_ = viewerName;
  viewerAvatar_ = viewerAvatar;
  viewerCode_ = viewerCode;
  {
    std::lock_guard lock(settingsMutex_);
    settings_ = settings;
  }
  audioWanted_ = settings.audioStreaming;
  messages_.topology().setMultiMonitorRequested(false);
  resetClipboardForConnect(settings.clipboardSync);
  setClipboardChannel([this](const nlohmann::json& message) {
    auto peer = peerLink();
    return peer && peer->sendClipboard(message);
  });
  {
    std::lock_guard lock(lifecycleMutex_);
    running_ = true;
  }
  // A fresh gate per session: a late callback of the previous session's links stays shut out.
  gate_ = std::make_shared<CallbackGate>();
  gate_->setOpen();
  recovery_.reset();
  {
    std::lock_guard lock(pipeline_.mutex);
    pipeline_.primary.reset();
    wireReceiverCallbacks();
  }
  QLOG(1, "Viewer", "Connecting to room %s via %s (build %s %s)", roomCode.c_str(), url.c_str(),
       __DATE__, __TIME__);
  setStatus("Connecting...");

  std::shared_ptr<ViewerSignalingLink> link = deps_.makeSignaling(url);
  {
    std::lock_guard lock(linkMutex_);
    signaling_ = link;  // a client still held from before is released here
  }
  if (!link) return;
  if (!settings.proxyHost.empty() && !settings.proxyPort.empty()) {
    const uint16_t port = parseProxyPort(settings.proxyPort);
    if (port != 0) {
      link->setProxy(settings.proxyHost, port);
    } else {
      QLOG(1, "Viewer", "Invalid proxy port \"%s\" — connecting without proxy",
           settings.proxyPort.c_str());
    }
  }
  registerSignalingHandlers(*link);
  link->connect();
}

void ViewerController::disconnect() {
  std::lock_guard teardown(teardownMutex_);
  std::thread rejoin;
  {
    std::lock_guard lock(lifecycleMutex_);
    if (!running_.load()) return;
    running_ = false;
    connected_ = false;
    rejoin = std::move(rejoinThread_);
  }
  QLOG(1, "Viewer", "Disconnecting");
  gate_->closeAndWait();
  stopClipboardWatcher();
  // The control worker goes first: a message it is still handling ("udp-endpoint",
  // "audio-started") would otherwise reopen what is stopped below.
  {
    std::lock_guard lock(control_.mutex);
    control_.running = false;
  }
  control_.cv.notify_all();
  // A "udp-endpoint" being handled may sit in its STUN query for seconds: end it now.
  udp_->cancelStart();
  joinThread(control_.worker);
  {
    std::lock_guard lock(control_.mutex);
    control_.messages.clear();
  }

  {
    std::lock_guard lock(diag_.mutex);
    diag_.running = false;
  }
  diag_.cv.notify_all();
  joinThread(diag_.thread);
  stopFeedback();
  stopUdpReceiver();
  fileTransfer().disconnect();
  stopAudioPlayer();  // after the receive thread: no datagram reaches a stopped player
  decode_.stop();  // joins the decode thread, empties its queue, releases the decoder

  std::shared_ptr<ViewerPeerLink> peer;
  std::shared_ptr<ViewerSignalingLink> signaling;
  {
    std::lock_guard lock(linkMutex_);
    peer.swap(peer_);
    signaling.swap(signaling_);
  }
  messages_.topology().resetForDisconnect();
  if (peer) peer->close();
  // After the gate closed and the peer is gone: no chunk can arrive into the reset assembler.
  resetCursorShapeAssembler();
  peer.reset();
  if (signaling) signaling->disconnect();
  joinThread(rejoin);
  signaling.reset();

  std::lock_guard lock(pipeline_.mutex);
  resetReceivePathLocked();
}

void ViewerController::resetPipeline() {
  QLOG(1, "Viewer", "resetPipeline — flushing FEC state");
  {
    std::lock_guard lock(pipeline_.mutex);
    resetReceivePathLocked();
  }
  clearReceiveCountersForReset();
  decode_.requestReset();
  if (canSend()) {
    if (auto peer = peerLink()) peer->sendControl(nlohmann::json{{"type", "pipeline-reset"}});
  }
  requestKeyframe(-1, "local-pipeline-reset");
}

void ViewerController::clearReceiveCountersForReset() {
  feedbackSteps_.clearReceiveCounters();
  udp_->resetEchoTiming();
}

void ViewerController::setPrimaryFrameSink(std::function<void(FinalizedFrame&&)> sink) {
  std::lock_guard lock(pipeline_.mutex);
  primaryFrameSink_ = std::move(sink);
}

SettingsData ViewerController::sessionSettings() const {
  std::lock_guard lock(settingsMutex_);
  return settings_;
}

bool ViewerController::acceptPeerJson(const nlohmann::json& message, const char* channel) {
  if (fields::withinDepth(message)) return true;
  const int64_t now = clock_.steadyMs();
  int64_t previous = lastDeepMessageLogMs_.load();
  if (now - previous >= 1000 && lastDeepMessageLogMs_.compare_exchange_strong(previous, now)) {
    QLOG(1, "Viewer", "Message on %s dropped: nested deeper than %zu levels", channel,
         fields::kMaxMessageDepth);
  }
  return false;
}

void ViewerController::enqueueControlMessage(const nlohmann::json& message) {
  // Copying a value recurses: a deep one is refused before it is queued.
  if (!acceptPeerJson(message, "control")) return;
  liveness_.heard(clock_.steadyMs());
  uint64_t droppedToLog = 0;
  {
    std::lock_guard lock(control_.mutex);
    if (control_.messages.size() >= kControlQueueLimit) {
      control_.messages.pop_front();
      control_.dropped.fetch_add(1);
      ++control_.droppedSinceLog;
      const int64_t now = clock_.steadyMs();
      if (control_.lastDropLogMs == 0 || now - control_.lastDropLogMs >= kControlDropLogIntervalMs) {
        control_.lastDropLogMs = now;
        droppedToLog = control_.droppedSinceLog;
        control_.droppedSinceLog = 0;
      }
    }
    control_.messages.push_back(message);
  }
  control_.cv.notify_one();
  if (droppedToLog != 0) {
    QLOG(1, "Viewer", "Control queue full (%zu): dropped %llu oldest message(s)",
         kControlQueueLimit, static_cast<unsigned long long>(droppedToLog));
  }
}

size_t ViewerController::controlQueueSize() {
  std::lock_guard lock(control_.mutex);
  return control_.messages.size();
}

void ViewerController::controlWorker() {
  while (controlWorkerStep()) {
  }
}

bool ViewerController::controlWorkerStep() {
  std::unique_lock lock(control_.mutex);
  control_.cv.wait_for(lock, std::chrono::milliseconds(kControlWaitMs), [this] {
    return !control_.messages.empty() || !control_.running.load();
  });
  if (!control_.running.load()) return false;
  if (control_.messages.empty()) return true;
  nlohmann::json message = std::move(control_.messages.front());
  control_.messages.pop_front();
  lock.unlock();
  handleControlMessage(message);
  return true;
}

void ViewerController::handleControlMessage(const nlohmann::json& message) {
  // The handler never throws: a message with a field of an unexpected type is logged and
  // dropped there, and the worker goes on.
  messages_.handle(message);
}

bool ViewerController::anyThreadJoinable() {
  std::lock_guard lock(lifecycleMutex_);
  return control_.worker.joinable() || feedback_.thread.joinable() || diag_.thread.joinable() ||
         rejoinThread_.joinable() || decode_.threadJoinable();
}

void ViewerController::joinThread(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

bool ViewerController::startThread(std::thread& thread, std::atomic<bool>* runningFlag,
                                   const char* name, std::function<void()> body) {
  if (runningFlag) *runningFlag = true;
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    // The system refused a thread: the session goes on without this worker.
    if (runningFlag) *runningFlag = false;
    QLOG(1, "Viewer", "Failed to start %s thread: %s", name, e.what());
    return false;
  }
}

std::shared_ptr<ViewerSignalingLink> ViewerController::signalingLink() const {
  std::lock_guard lock(linkMutex_);
  return signaling_;
}

std::shared_ptr<ViewerPeerLink> ViewerController::peerLink() const {
  std::lock_guard lock(linkMutex_);
  return peer_;
}

bool ViewerController::canSend() const {
  if (!connected_.load()) return false;
  std::lock_guard lock(linkMutex_);
  return peer_ != nullptr;
}

}  // namespace quendix::viewer
