/*
 * Forwards file traffic to a weakly held peer, locking the pointer for each forwarded call so that
 * the peer cannot be destroyed while its method runs.
 */
#include "channels/WebRtcFileChannel.h"

#include <thread>

#include "net/WebRtcPeer.h"

namespace quendix::channels {

WebRtcFileChannel::WebRtcFileChannel(std::weak_ptr<net::WebRtcPeer> peer)
    : peer_(std::move(peer)) {}

bool WebRtcFileChannel::isOpen() const { return open_ && !peer_.expired(); }

void WebRtcFileChannel::sendText(const nlohmann::json& message) {
  if (auto p = peer_.lock()) p->sendFile(message);
}

void WebRtcFileChannel::sendBinary(std::span<const uint8_t> bytes) {
  if (auto p = peer_.lock()) p->sendFileBinary(bytes.data(), bytes.size());
}

uint64_t WebRtcFileChannel::bufferedAmount() const {
  auto p = peer_.lock();
  return p ? p->fileBufferedAmount() : 0;
}

bool WebRtcFileChannel::waitBufferedAtMost(uint64_t mark, std::chrono::milliseconds timeout) {
  auto p = peer_.lock();
  // With no peer nothing is queued, so the wait counts as met, matching the 0 from
  // bufferedAmount().
  if (!p) return true;
  return p->waitFileBufferedAtMost(mark, timeout);
}

}  // namespace quendix::channels
