#pragma once
// Back-pressure shared by the two senders of header + chunk pairs on "file-transfer".
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quendix::channels {

// The most bytes one "file-chunk-header" of this transfer takes on the wire (its index never
// has more digits than its total). A sender keeps this much and one chunk of room under the
// high mark, so the queue never holds more than the high mark plus one chunk.
[[nodiscard]] inline uint64_t chunkHeaderBound(const std::string& transferId, int64_t totalChunks) {
  const nlohmann::json header{{"type", "file-chunk-header"},
                              {"transferId", transferId},
                              {"chunkIndex", totalChunks},
                              {"totalChunks", totalChunks}};
  // Replacing keeps an id that is not UTF-8 from throwing here; such a header is never sent.
  return header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

}  // namespace quendix::channels
