#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quendix::viewer {

// The "nack" control message for the host, compact with sorted keys:
// {"dataIndices":[...],"displayIndex":n,"fecIndices":[...],"frameSeq":seq,"type":"nack"}.
// "displayIndex" is present only for a further display (displayIndex >= 0); the main display
// passes -1. Both lists exactly [-1] ask for the whole frame.
[[nodiscard]] std::string nackMessageJson(uint16_t frameSeq,
                                          const std::vector<int32_t>& dataIndices,
                                          const std::vector<int32_t>& fecIndices, int displayIndex);

// Whether a request asks for the whole frame (both lists exactly [-1]).
[[nodiscard]] bool isWholeFrameNack(const std::vector<int32_t>& dataIndices,
                                    const std::vector<int32_t>& fecIndices);

}  // namespace quendix::viewer
