#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "host/FeedbackReader.h"
#include "host_send/CongCtrlTypes.h"

namespace quendix::host {

// The governor's inputs from one "congestion-feedback" of the viewer: the share of frames lost
// (dropped or beyond parity), late packets, the decode queue and a freeze as a pressure event.
// Missing or malformed keys read as 0; `nowMs` is the host's steady clock.
[[nodiscard]] CongestionInputs congestionInputsFromFeedback(const nlohmann::json& feedback,
                                                            int64_t nowMs);

// The same members read from a parsed message (a "type" is not required).
[[nodiscard]] FeedbackFields feedbackFieldsOf(const nlohmann::json& feedback);

}  // namespace quendix::host
