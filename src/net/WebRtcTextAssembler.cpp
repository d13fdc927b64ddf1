#include "net/WebRtcTextAssembler.h"

#include <utility>

#include "foundation/Logger.h"
#include "net/SignalingMessages.h"

namespace quendix::net {
namespace {

enum class Parse { kWhole, kPrefix, kInvalid };

// kPrefix: the text ends before the value does, so later pieces may complete it. A value nested
// signaling::kMaxMessageDepth deep is refused while parsing, so no handler ever walks a deep tree.
Parse tryParse(const std::string& text, nlohmann::json& out) {
  using nlohmann::json;
  bool deep = false;
  json::parser_callback_t bound = [&deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= signaling::kMaxMessageDepth) {
      deep = true;
    }
    return !deep;
  };
  try {
    out = json::parse(text, bound);
    return deep ? Parse::kInvalid : Parse::kWhole;
  } catch (const nlohmann::json::parse_error& e) {
    return e.byte > text.size() ? Parse::kPrefix : Parse::kInvalid;
  } catch (const nlohmann::json::exception&) {
    // A whole value the library still refuses, such as a number beyond double (1e999).
    return Parse::kInvalid;
  }
}

}  // namespace

std::optional<nlohmann::json> WebRtcTextAssembler::push(std::string piece,
                                                        const std::string& label) {
  nlohmann::json value;
  if (!pending_.empty()) {
    std::string joined = pending_ + piece;
    pending_.clear();
    if (joined.size() > kMaxMessageBytes) {
      QLOG(1, "WebRTC", "Text message on %s over %zu bytes — dropped", label.c_str(),
           kMaxMessageBytes);
    } else {
      switch (tryParse(joined, value)) {
        case Parse::kWhole:
          return value;
        case Parse::kPrefix:
          pending_ = std::move(joined);
          return std::nullopt;
        case Parse::kInvalid:
          break;  // what waited was a truncated text: drop it
      }
    }
  }
  switch (tryParse(piece, value)) {
    case Parse::kWhole:
      return value;
    case Parse::kPrefix:
      if (piece.size() <= kMaxMessageBytes) pending_ = std::move(piece);
      return std::nullopt;
    case Parse::kInvalid:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quendix::net
