/*
 * Builds the JSON text of a retransmission request and recognises the form that asks for a whole
 * frame, from the arguments alone.
 */
#include "receiver/NackMessage.h"

#include <nlohmann/json.hpp>

namespace quendix::viewer {

std::string nackMessageJson(uint16_t frameSeq, const std::vector<int32_t>& dataIndices,
                            const std::vector<int32_t>& fecIndices, int displayIndex) {
  nlohmann::json message = {{"type", "nack"},
                            {"frameSeq", static_cast<unsigned>(frameSeq)},
                            {"dataIndices", dataIndices},
                            {"fecIndices", fecIndices}};
  // Index 0 is written too; only a negative index leaves the key out.
  if (displayIndex >= 0) message["displayIndex"] = displayIndex;
  return message.dump();
}

bool isWholeFrameNack(const std::vector<int32_t>& dataIndices,
                      const std::vector<int32_t>& fecIndices) {
  return dataIndices.size() == 1 && dataIndices[0] == -1 && fecIndices.size() == 1 &&
         fecIndices[0] == -1;
}

}  // namespace quendix::viewer
