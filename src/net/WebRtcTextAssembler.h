#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quendix::net {

// Joins the pieces of one text message of a data channel. webrtcbin 1.22 hands a message
// longer than about 64 KiB over in several pieces without marking the last one. Every text
// message here is one JSON value, so a piece that is a proper prefix of JSON waits for the
// pieces that follow until the whole parses. One per channel; not thread-safe.
class WebRtcTextAssembler {
 public:
  // The largest message the peers negotiate; a longer one is dropped with a log line.
  static constexpr size_t kMaxMessageBytes = 262144;

  // The parsed message when `piece` completes one; nothing while more is due, or when the
  // text is not JSON (dropped silently) or too long. `label` names the channel in the log.
  [[nodiscard]] std::optional<nlohmann::json> push(std::string piece, const std::string& label);
  [[nodiscard]] size_t pendingBytes() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace quendix::net
