#pragma once

#include <cstdint>
#include <string_view>

#include "host_send/CongCtrlTypes.h"

namespace quendix::host {

// The members of one "congestion-feedback" that the governor reads, taken straight from the
// data channel's text. Counts follow the DOM reader: a missing, non-numeric, non-finite or
// non-positive value reads as 0, a larger one is capped at UINT32_MAX.
struct FeedbackFields {
  bool isFeedback = false;  // "type" is "congestion-feedback"
  double framesOk = 0;
  double fecFails = 0;
  double frameDrops = 0;
  double latePackets = 0;
  double totalPackets = 0;
  double decodeQueueDepth = 0;
  double freezeAgeMs = 0;
  bool viewerFrozen = false;
};

// Objects and arrays nested deeper than this are refused.
inline constexpr int kFeedbackMaxDepth = 32;

// One pass over `text`, which must be exactly one JSON object (a leading UTF-8 byte order mark
// and surrounding white space aside). Members of other names are checked and skipped; for a
// name given twice the last one counts. False, with `out` unspecified, for malformed JSON,
// invalid UTF-8, a value that is not an object or nesting beyond kFeedbackMaxDepth.
[[nodiscard]] bool readFeedbackFields(std::string_view text, FeedbackFields& out);

// The governor's inputs from the fields; `nowMs` is the host's steady clock. The same result
// as congestionInputsFromFeedback on the parsed message.
[[nodiscard]] CongestionInputs congestionInputsFromFields(const FeedbackFields& fields,
                                                          int64_t nowMs);

}  // namespace quendix::host
