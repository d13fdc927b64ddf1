// The receive side of a session: the receivers' wiring, the datagram entry points of the UDP
// transport, NACKs and the primary frames' hand-off.
#include "viewer/ViewerReceivePath.h"

#include "foundation/Logger.h"
#include "receiver/NackMessage.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {

// Compared with a strict less-than, so a 31-byte sub-display datagram is dropped and a 32-byte one
// passes. onPrimaryVideoPacket hands every size on to its receiver.
constexpr size_t kMinVideoDatagram = 32;

// The hooks capture the controller by pointer, so they must not outlive it. They differ in
// locking: primaryIdrHoldActive takes the receiver mutex itself, while setPrimaryExtAwaiting and
// subReceiver touch the pipeline without it and rely on the caller holding it.
KeyframeRecovery::Hooks ViewerController::recoveryHooks() {
  KeyframeRecovery::Hooks hooks;
  hooks.sendControl = [this](const nlohmann::json& message) {
    if (auto peer = peerLink()) peer->sendControl(message);
  };
  hooks.peerConnected = [this] { return canSend(); };
  hooks.setPrimaryExtAwaiting = [this] { pipeline_.primary.setExtAwaiting(true); };
  hooks.primaryIdrHoldActive = [this](const char* reason) {
    // The mutex is not recursive, so this hook must not be called from code that already holds it,
    // such as a receiver callback.
    std::lock_guard lock(pipeline_.mutex);
    return pipeline_.primary.idrHoldActive(reason);
  };
  hooks.flushDecodeQueue = [this] { decode_.flushQueue(); };
  hooks.requestDecoderReset = [this] { decode_.requestReset(); };
  // Gives a borrowed pointer, null for a slot without a receiver. The map keeps ownership, and
  // removeReceiver or resetAll() destroys the object, so the pointer is good only while the mutex
  // stays held.
  hooks.subReceiver = [this](uint8_t slot) -> FrameReceiver* {
    auto it = pipeline_.secondary.find(slot);
    return it == pipeline_.secondary.end() ? nullptr : it->second.get();
  };
  hooks.subViewerFrame = [this](int logicalId, int displayIndex, const uint8_t* data,
                                unsigned size, bool keyframe, int width, int height) {
    if (slots.onSubViewerFrame) {
      slots.onSubViewerFrame(logicalId, displayIndex, data, size, keyframe, width, height);
    }
  };
  return hooks;
}

// Each hook reads live state when it is called. Before there is a UDP transport the jitter reads
// as 0.0, and without a UI slot the presentation feedback is a null JSON value, so the caller has
// to accept both.
PresentationFeedback::Hooks ViewerController::feedbackHooks() {
  PresentationFeedback::Hooks hooks;
  hooks.peerConnected = [this] { return canSend(); };
  hooks.sendInput = [this](const nlohmann::json& message) {
    if (auto peer = peerLink()) peer->sendInput(message);
  };
  hooks.jitterMs = [this] { return udp_ ? udp_->arrivalJitterMs() : 0.0; };
  hooks.freezeState = [this] { return recovery_.freezeState(); };
  hooks.presentationFeedback = [this] {
    return slots.getPresentationFeedback ? slots.getPresentationFeedback() : nlohmann::json();
  };
  return hooks;
}

ControlHooks ViewerController::controlHooks() {
  ControlHooks hooks;
  hooks.clipboardSync = [this](const nlohmann::json& message) { onClipboardSyncMessage(message); };
  hooks.audioWanted = [this] { return audioWanted_.load(); };
  hooks.startAudio = [this](int sampleRate, int channels) {
    if (!running_.load()) return;  // a message handled while the session ends
    startAudioPlayer(sampleRate, channels);
  };
  hooks.stopAudio = [this] { stopAudioPlayer(); };
  // "block-input" clears the remote-input block; every other type falls to the blank-screen
  // setting. A further kind of refusable request therefore needs a branch of its own here.
  hooks.dropRefusedRequest = [this](const std::string& type) {
    std::lock_guard lock(settingsMutex_);
    if (type == "block-input") {
      settings_.blockRemoteInput = false;
    } else {
      settings_.blankScreenDuringSession = false;
    }
  };
  hooks.sendInput = [this](const nlohmann::json& message) {
    if (!canSend()) return;
    if (auto peer = peerLink()) peer->sendInput(message);
  };
  hooks.onProbeAnnounced = [this] { udp_->onProbeAnnounced(); };
  hooks.resetReceivePath = [this] {
    // resetReceivePathLocked() takes no lock of its own, so the mutex is taken here, and datagrams
    // wait until receivers, runtimes and mask agree again.
    std::lock_guard lock(pipeline_.mutex);
    resetReceivePathLocked();
  };
  hooks.resetFeedbackCounters = [this] { clearReceiveCountersForReset(); };
  hooks.requestDecoderReset = [this] { decode_.requestReset(); };
  hooks.wakeDecodeThread = [this] { decode_.wake(); };
  // The source arrives as a plain int and is cast unchecked, so it must be a valid AkfSource
  // value. The entry is marked before the state is entered, and the last argument is ignored.
  hooks.enterPrimaryAkf = [this](int source, const std::string& cause, int64_t) {
    recovery_.markPrimaryAkfEntry();
    recovery_.enterPrimaryAkf(static_cast<AkfSource>(source), cause.c_str());
  };
  hooks.requestKeyframe = [this](int displayIndex, const std::string& reason) {
    requestKeyframe(displayIndex, reason.c_str());
  };
  hooks.resetPipeline = [this] { resetPipeline(); };
  // The value is stored as well as passed on: wireSecondaryReceiver() gives it to receivers
  // created later, which would otherwise start without the current RTT.
  hooks.setReceiversRtt = [this](double rttMs) {
    std::lock_guard lock(pipeline_.mutex);
    pipeline_.rttMs = rttMs;
    pipeline_.primary.setRttMs(rttMs);
    for (auto& [slot, receiver] : pipeline_.secondary) receiver->setRttMs(rttMs);
  };
  hooks.applySubDisplayMap = [this](const LogicalDisplayMap& map) {
    // Held across the whole map change, so no datagram is routed by a half-applied map. The
    // operations below run under this lock and must not take it again.
    std::lock_guard lock(pipeline_.mutex);
    SubDisplayReceiverOps ops;
    // This and receiverSlots return copies, so entries can be erased while the returned list is
    // walked without invalidating an iterator.
    ops.runtimeEntries = [this] {
      std::vector<std::pair<uint8_t, int32_t>> entries;
      for (const auto& [slot, runtime] : pipeline_.runtimes) {
        entries.emplace_back(slot, runtime.displayIndex);
      }
      return entries;
    };
    ops.receiverSlots = [this] {
      std::vector<uint8_t> slotsWithReceiver;
      for (const auto& [slot, receiver] : pipeline_.secondary) slotsWithReceiver.push_back(slot);
      return slotsWithReceiver;
    };
    ops.removeReceiver = [this](uint8_t slot) { pipeline_.secondary.erase(slot); };
    ops.removeRuntime = [this](uint8_t slot) { pipeline_.runtimes.erase(slot); };
    // Keeps the slot's record but starts it afresh for another display: recovery fields are reset
    // and the last packet time goes back to 0. The index is narrowed to eight bits, so it has to
    // lie in 0 to 255. A slot without a runtime is ignored.
    ops.rebindRuntime = [this](uint8_t slot, int32_t displayIndex) {
      auto it = pipeline_.runtimes.find(slot);
      if (it == pipeline_.runtimes.end()) return;
      KeyframeRecovery::resetRecoveryFields(it->second);
      it->second.lastPacketMs = 0;
      it->second.displayIndex = static_cast<uint8_t>(displayIndex);
    };
    ops.enterSubAkf = [this](uint8_t slot, const std::string& cause) {
      recovery_.enterSubAkf(pipeline_.runtimes, slot, cause.c_str());
    };
    ops.setLogicalMap = [this](const LogicalDisplayMap& logical) {
      pipeline_.logicalToPhysical = logical;
    };
    ops.updateSubAkfMask = [this] { recovery_.updateSubAkfMask(pipeline_.runtimes); };
    applySubDisplayMap(map, ops);
  };
  hooks.startUdpReceiver = [this](const net::HostUdpEndpoint& host, uint32_t transportEpoch) {
    // A control message can still be handled while the session ends; without this check it would
    // open a receiver after shutdown began.
    if (!running_.load()) return;
    (void)startUdpReceiver(host, transportEpoch);
  };
  hooks.onProbeAck = [this] { udp_->onProbeAck(); };
  hooks.multiMonitorSeparate = [this] { return sessionSettings().multiMonitorSeparate; };
  hooks.requestCursorRepaint = [this](const std::string& reason) { requestCursorRepaint(reason); };
  hooks.requestCursorRepaintForDisplay = [this](int displayIndex, const std::string& reason) {
    requestCursorRepaintForDisplay(displayIndex, reason);
  };
  return hooks;
}

// The caller holds the receiver mutex. The runtimes are empty by the time the mask is recomputed,
// so no dropped slot stays marked. The logical-to-physical map survives, which lets the next
// datagram of an announced slot build its runtime and receiver again.
void ViewerController::resetReceivePathLocked() {
  pipeline_.resetAll();
  recovery_.updateSubAkfMask(pipeline_.runtimes);
}

// True means the message was handed to the peer, not that it arrived. Parsing runs with exceptions
// off, so malformed text yields a discarded value and false instead of a throw.
bool ViewerController::sendInputText(const std::string& text) {
  if (!canSend()) return false;
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  auto peer = peerLink();
  if (message.is_discarded() || !peer) return false;
  peer->sendInput(message);
  return true;
}

// The callbacks run inside ingest() and tick(), with the receiver mutex already held. That is why
// the keyframe callback asks the primary receiver directly instead of using the locking hook in
// recoveryHooks(). Display index -1 stands for the primary in NACKs and keyframe requests.
void ViewerController::wireReceiverCallbacks() {
  FrameReceiver& primary = pipeline_.primary;
  primary.setDisplay(0);
  primary.setFrameCallbacks(
      [this](FinalizedFrame&& frame) { enqueuePrimaryFrame(std::move(frame)); },
      [this](NackRequest&& nack) {
        sendNack(nack.frameSeq, nack.dataIndices, nack.fecIndices, -1);
      },
      [this] {
        if (!pipeline_.primary.idrHoldActive("fec-on-idr")) requestKeyframe(-1, "fec-on-idr");
      });
  primary.setRefChainBreakCallback([this](const RefChainBreakInfo& info, bool first) {
    recovery_.onPrimaryRefChainBreak(info, first);
  });
  primary.setRepairHoldCallback(
      [this](RepairHoldEvent event, uint16_t seq) { onRepairHold(event, seq); });
  primary.setEchoStampCallback([this](uint64_t stamp) { udp_->replyRttEcho(stamp); });
  primary.setCounters(feedbackSteps_.counters().receiverCounters());
}

// Called with the receiver mutex held. Slot and physical index are captured by value: the slot
// finds the runtime and receiver, while the physical index names the display in NACKs and keyframe
// requests.
void ViewerController::wireSecondaryReceiver(FrameReceiver& receiver, uint8_t slot,
                                             int physical) {
  receiver.setDisplay(static_cast<uint8_t>(physical));
  receiver.setRttMs(pipeline_.rttMs);
  receiver.setFrameCallbacks(
      [this, slot, physical](FinalizedFrame&& frame) {
        recovery_.onSubDisplayFrame(pipeline_.runtimes, slot, static_cast<uint8_t>(physical),
                                    std::move(frame));
      },
      [this, physical](NackRequest&& nack) {
        sendNack(nack.frameSeq, nack.dataIndices, nack.fecIndices, physical);
      },
      [this, slot, physical] {
        // The receiver is looked up by slot at call time rather than captured. A keyframe is
        // requested when the slot has no receiver or its hold is not active; an active hold
        // suppresses the request.
        auto it = pipeline_.secondary.find(slot);
        if (it == pipeline_.secondary.end() || !it->second->idrHoldActive("fec-on-idr")) {
          requestKeyframe(physical, "fec-on-idr");
        }
      });
  receiver.setRefChainBreakCallback([this, slot](const RefChainBreakInfo& info, bool first) {
    recovery_.onSubRefChainBreak(pipeline_.runtimes, slot, info, first);
  });
}

void ViewerController::onPrimaryVideoPacket(const uint8_t* data, size_t size) {
  std::lock_guard lock(pipeline_.mutex);
  pipeline_.primary.ingest(data, size);
}

// Routes one datagram by its slot. With slot 2 mapped to physical display 1, the first datagram
// creates a runtime and a wired receiver for slot 2; later ones find both and only refresh the
// display index and arrival time.
void ViewerController::onSubDisplayPacket(uint8_t slot, const uint8_t* data, size_t size) {
  if (size < kMinVideoDatagram) return;
  std::lock_guard lock(pipeline_.mutex);
  const int64_t nowMs = clock_.steadyMs();
  // Only a slot of an announced sub-display gets a receiver: forged slot bits open nothing.
  auto mapped = pipeline_.logicalToPhysical.find(slot);
  if (mapped == pipeline_.logicalToPhysical.end()) {
    int64_t previous = lastUnmappedSlotLogMs_.load();
    // Limits the log to one line a second however many datagrams are dropped. After a line at 5000
    // ms, a drop at 5900 is silent and one at 6000 is logged. The exchange fails if another thread
    // moved the stamp meanwhile.
    if (nowMs - previous >= 1000 && lastUnmappedSlotLogMs_.compare_exchange_strong(previous, nowMs)) {
      QLOG(1, "Viewer", "Video datagram for display slot %u dropped: no such sub-display",
           static_cast<unsigned>(slot));
    }
    return;
  }
  const int physical = mapped->second;
  // Leaves an existing runtime untouched, so its recovery state carries over from packet to
  // packet.
  auto [entry, created] = pipeline_.runtimes.try_emplace(slot);
  SubDisplayRuntime& runtime = entry->second;
  if (created) runtime.slot = slot;
  runtime.displayIndex = static_cast<uint8_t>(physical);
  runtime.lastPacketMs = nowMs;

  auto found = pipeline_.secondary.find(slot);
  if (found == pipeline_.secondary.end()) {
    found = pipeline_.secondary.emplace(slot, std::make_unique<FrameReceiver>(clock_)).first;
    // Wiring comes before the first ingest(), which may already raise a frame, a NACK or a
    // keyframe request.
    wireSecondaryReceiver(*found->second, slot, physical);
  }
  FrameReceiver& receiver = *found->second;
  receiver.ingest(data, size);
  receiver.tick();
}

// Driven by the UDP tick hook, so receivers advance even when no datagram arrives. Callbacks fired
// from the loop must not add to or erase from the receiver map in a way that invalidates the
// current entry.
void ViewerController::tickReceivers() {
  std::lock_guard lock(pipeline_.mutex);
  pipeline_.primary.tick();
  for (auto& [slot, receiver] : pipeline_.secondary) receiver->tick();
  recovery_.tickSubAkf(pipeline_.runtimes);
}

void ViewerController::sendNack(uint16_t seq, const std::vector<int32_t>& dataIndices,
                                const std::vector<int32_t>& fecIndices, int displayIndex) {
  if (!canSend()) return;
  auto peer = peerLink();
  if (!peer) return;
  if (isWholeFrameNack(dataIndices, fecIndices)) {
    QLOG(1, "Viewer", "NACK seq=%u whole=1 physical=%d", static_cast<unsigned>(seq), displayIndex);
  }
  // The builder returns JSON text, parsed here with exceptions on, so it must be well formed. A
  // NACK is counted only after it is handed to the peer; one dropped above is not.
  peer->sendInput(nlohmann::json::parse(nackMessageJson(seq, dataIndices, fecIndices, displayIndex)));
  diagnostics_.countNack();
}

void ViewerController::enqueuePrimaryFrame(FinalizedFrame&& frame) {
  // Reads the frame before it is moved away. A sink, when set, replaces the decode queue: the
  // frame goes to one of the two, not both.
  diagnostics_.countDecoded(frame.fecRecovered);
  if (primaryFrameSink_) {
    primaryFrameSink_(std::move(frame));
    return;
  }
  decode_.enqueue(std::move(frame));
}

void ViewerController::onRepairHold(RepairHoldEvent event, uint16_t seq) {
  diagnostics_.onRepairHold(event, seq);
}

bool ViewerController::startUdpReceiver(const net::HostUdpEndpoint& host,
                                        uint32_t transportEpoch) {
  return udp_->startUdpReceiver(host, transportEpoch);
}

void ViewerController::stopUdpReceiver() { udp_->stopUdpReceiver(); }

// The bodies read udp_ when a hook runs, not when it is made, so the hooks can be built before the
// transport exists. Video and tick hooks take the receiver mutex in the methods they call, so they
// must be invoked without it.
net::ViewerUdpHooks ViewerController::makeUdpHooks() {
  net::ViewerUdpHooks hooks;
  hooks.tick = [this] { tickReceivers(); };
  hooks.audio = [this](const uint8_t* payload, size_t size, uint16_t sequence) {
    deliverAudio(payload, size, sequence);
  };
  hooks.primaryVideo = [this](const uint8_t* data, size_t size) {
    onPrimaryVideoPacket(data, size);
  };
  hooks.subDisplayVideo = [this](uint8_t slot, const uint8_t* data, size_t size) {
    onSubDisplayPacket(slot, data, size);
  };
  hooks.probe = [this](const uint8_t* data, size_t size) {
    probe_.onProbePacket(udp_->probeRecord(), data, size);
  };
  hooks.sendInput = [this](const std::string& text) { return sendInputText(text); };
  hooks.peerConnected = [this] { return canSend(); };
  hooks.sendRelayControl = [this](const nlohmann::json& message) {
    if (auto link = signalingLink()) link->sendRelayControl(message);
  };
  return hooks;
}

}  // namespace quendix::viewer
