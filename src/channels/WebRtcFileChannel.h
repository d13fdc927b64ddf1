#pragma once
// FileChannel over a net::WebRtcPeer's "file-transfer" channel.
#include <atomic>
#include <memory>

#include "channels/FileChannel.h"

namespace quendix::net {
class WebRtcPeer;
}

namespace quendix::channels {

class WebRtcFileChannel final : public FileChannel {
 public:
  // Holds the peer weakly: a channel outliving its peer drops every send.
  explicit WebRtcFileChannel(std::weak_ptr<net::WebRtcPeer> peer);
  void markOpen() { open_ = true; }

  bool isOpen() const override;
  void sendText(const nlohmann::json& message) override;
  void sendBinary(std::span<const uint8_t> bytes) override;
  uint64_t bufferedAmount() const override;
  bool waitBufferedAtMost(uint64_t mark, std::chrono::milliseconds timeout) override;

 private:
  std::weak_ptr<net::WebRtcPeer> peer_;
  std::atomic<bool> open_{false};
};

}  // namespace quendix::channels
