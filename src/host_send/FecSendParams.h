#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace quendix::host {

// One frame's parameters for UdpSender::sendFrameWithFec, built fresh per call by the sender
// queue. The outputs are zeroed by the call and written as the frame is planned.
struct FecSendParams {
  // In.
  uint32_t frameBudgetUs = 0;  // strict frame deadline for the pacing span; 0 = none
  bool recoveryIdr = false;    // the frame is a recovery keyframe
  // When set (the sender queue's stop flag), ends the pacing at once and abandons the rest of
  // the frame; nothing of it is handed to the cache.
  const std::atomic<bool>* cancel = nullptr;

  // Out. totalPackets, wireUs and interPacketUs only when the frame has two datagrams or more.
  uint32_t totalPackets = 0;   // k + m
  uint32_t wireUs = 0;         // wire time of all datagrams at the pacing rate
  uint32_t interPacketUs = 0;  // pacing gap actually used
  uint16_t frameSeq = 0;       // sequence number given to the frame
  uint16_t dataShards = 0;     // k
  uint16_t parityShards = 0;   // m
  bool capped = false;         // the pacing span was cut to frameBudgetUs
};

// The complete datagrams of one frame, as handed to the recovery cache.
struct FramePackets {
  std::vector<std::vector<uint8_t>> data;    // k datagrams, index = data shard index
  std::vector<std::vector<uint8_t>> parity;  // m datagrams, index = parity shard index
  bool keyframe = false;
  bool recoveryIdr = false;
  uint32_t bytes = 0;  // encoded frame size
  uint16_t dataShards = 0;
  uint16_t parityShards = 0;
  uint16_t frameSeq = 0;
  uint64_t frameOrdinal = 0;  // the sender's frame ordinal after this frame
};

}  // namespace quendix::host
