// The receive side of a session: the receivers' wiring, the datagram entry points of the UDP
// transport, NACKs and the primary frames' hand-off.
#include "viewer/ViewerReceivePath.h"

#include "foundation/Logger.h"
#include "viewer/NackMessage.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {

// Only displays 0 to 15 fit the mask the host reads.
constexpr uint8_t kSubAkfMaskDisplays = 16;
constexpr size_t kMinVideoDatagram = 32;

void ReceivePipeline::updateSubAkfMask() {
  uint16_t mask = 0;
  for (const auto& [slot, runtime] : runtimes) {
    if (runtime.akfActive && runtime.displayIndex < kSubAkfMaskDisplays) {
      mask = static_cast<uint16_t>(mask | (1u << runtime.displayIndex));
    }
  }
  subAkfMask.store(mask, std::memory_order_relaxed);
}

void ReceivePipeline::resetAll() {
  primary.reset();
  secondary.clear();
  runtimes.clear();
  updateSubAkfMask();
}

ReceiverCounters ReceiveCounters::receiverCounters() {
  ReceiverCounters c;
  c.framesDelivered = &framesOK;
  c.framesRecovered = &fecRecovers;
  c.framesLost = &fecFails;
  c.lateShards = &latePackets;
  c.dataShardsSeen = &totalPackets;
  return c;
}

const char* repairHoldEventName(RepairHoldEvent event) {
  switch (event) {
    case RepairHoldEvent::kEntered: return "entered";
    case RepairHoldEvent::kRecovered: return "recovered";
    case RepairHoldEvent::kExpiredTtl: return "expired-ttl";
    case RepairHoldEvent::kExpiredNack: return "expired-nack";
    case RepairHoldEvent::kAbandonedConcurrent: return "abandoned-concurrent";
  }
  return "?";
}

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
  primary.setRepairHoldCallback(
      [this](RepairHoldEvent event, uint16_t seq) { onRepairHold(event, seq); });
  primary.setEchoStampCallback([this](uint64_t stamp) { udp_->replyRttEcho(stamp); });
  primary.setCounters(counters_.receiverCounters());
}

void ViewerController::wireSecondaryReceiver(FrameReceiver& receiver, uint8_t slot,
                                             int physical) {
  receiver.setDisplay(static_cast<uint8_t>(physical));
  receiver.setRttMs(pipeline_.rttMs);
  receiver.setFrameCallbacks(
      [this, slot, physical](FinalizedFrame&& frame) {
        onSubDisplayFrame(slot, physical, std::move(frame));
      },
      [this, physical](NackRequest&& nack) {
        sendNack(nack.frameSeq, nack.dataIndices, nack.fecIndices, physical);
      },
      [this, slot, physical] {
        auto it = pipeline_.secondary.find(slot);
        if (it == pipeline_.secondary.end() || !it->second->idrHoldActive("fec-on-idr")) {
          requestKeyframe(physical, "fec-on-idr");
        }
      });
  receiver.setRefChainBreakCallback([this, slot](const RefChainBreakInfo&, bool first) {
    if (!first) return;
    auto it = pipeline_.secondary.find(slot);
    if (it != pipeline_.secondary.end()) it->second->setExtAwaiting(true);
  });
}

void ViewerController::onPrimaryVideoPacket(const uint8_t* data, size_t size) {
  std::lock_guard lock(pipeline_.mutex);
  pipeline_.primary.ingest(data, size);
}

void ViewerController::onSubDisplayPacket(uint8_t slot, const uint8_t* data, size_t size) {
  if (size < kMinVideoDatagram) return;
  std::lock_guard lock(pipeline_.mutex);
  auto mapped = pipeline_.logicalToPhysical.find(slot);
  const int physical = mapped != pipeline_.logicalToPhysical.end() ? mapped->second : slot;
  const int64_t nowMs = clock_.steadyMs();
  auto [entry, created] = pipeline_.runtimes.try_emplace(slot);
  SubDisplayRuntime& runtime = entry->second;
  if (created) runtime.slot = slot;
  runtime.displayIndex = static_cast<uint8_t>(physical);
  runtime.lastPacketMs = nowMs;

  auto found = pipeline_.secondary.find(slot);
  if (found == pipeline_.secondary.end()) {
    found = pipeline_.secondary.emplace(slot, std::make_unique<FrameReceiver>(clock_)).first;
    wireSecondaryReceiver(*found->second, slot, physical);
  }
  FrameReceiver& receiver = *found->second;
  receiver.ingest(data, size);
  receiver.tick();
}

void ViewerController::tickReceivers() {
  std::lock_guard lock(pipeline_.mutex);
  pipeline_.primary.tick();
  for (auto& [slot, receiver] : pipeline_.secondary) receiver->tick();
}

void ViewerController::sendNack(uint16_t seq, const std::vector<int32_t>& dataIndices,
                                const std::vector<int32_t>& fecIndices, int displayIndex) {
  if (!canSend()) return;
  auto peer = peerLink();
  if (!peer) return;
  if (isWholeFrameNack(dataIndices, fecIndices)) {
    QLOG(1, "Viewer", "NACK seq=%u whole=1 physical=%d", static_cast<unsigned>(seq), displayIndex);
  }
  peer->sendInput(nlohmann::json::parse(nackMessageJson(seq, dataIndices, fecIndices, displayIndex)));
  counters_.nacksSent.fetch_add(1, std::memory_order_relaxed);
}

void ViewerController::onSubDisplayFrame(uint8_t slot, int physical, FinalizedFrame&& frame) {
  if (!slots.onSubViewerFrame) return;
  slots.onSubViewerFrame(slot, physical, frame.bytes.data(),
                         static_cast<unsigned>(frame.bytes.size()), frame.keyframe, frame.width,
                         frame.height);
}

void ViewerController::enqueuePrimaryFrame(FinalizedFrame&& frame) {
  if (primaryFrameSink_) primaryFrameSink_(std::move(frame));
}

void ViewerController::onRepairHold(RepairHoldEvent event, uint16_t seq) {
  const auto index = static_cast<size_t>(event);
  if (index >= 1 && index <= counters_.repairHolds.size()) {
    counters_.repairHolds[index - 1].fetch_add(1, std::memory_order_relaxed);
  }
  QLOG(1, "Viewer", "REPAIR-HOLD %s seq=%u", repairHoldEventName(event),
       static_cast<unsigned>(seq));
}

bool ViewerController::startUdpReceiver(const net::HostUdpEndpoint& host,
                                        uint32_t transportEpoch) {
  return udp_->startUdpReceiver(host, transportEpoch);
}

void ViewerController::stopUdpReceiver() { udp_->stopUdpReceiver(); }

net::ViewerUdpHooks ViewerController::makeUdpHooks() {
  net::ViewerUdpHooks hooks;
  hooks.tick = [this] { tickReceivers(); };
  hooks.primaryVideo = [this](const uint8_t* data, size_t size) {
    onPrimaryVideoPacket(data, size);
  };
  hooks.subDisplayVideo = [this](uint8_t slot, const uint8_t* data, size_t size) {
    onSubDisplayPacket(slot, data, size);
  };
  hooks.sendInput = [this](const std::string& text) {
    if (!canSend()) return false;
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    auto peer = peerLink();
    if (message.is_discarded() || !peer) return false;
    peer->sendInput(message);
    return true;
  };
  hooks.peerConnected = [this] { return canSend(); };
  hooks.sendRelayControl = [this](const nlohmann::json& message) {
    if (auto link = signalingLink()) link->sendRelayControl(message);
  };
  return hooks;
}

}  // namespace quendix::viewer
