#pragma once

#include <atomic>
#include <cstdint>

namespace quendix::net {

// The bandwidth probe being counted and the resend state of the last "probe-response". The
// probe responder fills it on the UDP receive thread; the receive loop ends a stalled probe
// and repeats the response. Only probeAcked and probeResendCount are touched by the control
// worker ("probe-ack"), hence atomic.
struct ProbeRecord {
  int32_t expectedPackets = 0;
  int32_t announcedBurst = 0;
  int32_t received = 0;
  int32_t burstReceived = 0;
  int64_t burstBytes = 0;
  int32_t sustainedReceived = 0;
  int64_t sustainedBytes = 0;
  double probeStartMs = 0;
  double burstLastMs = 0;
  double sustainedFirstMs = 0;
  double sustainedLastMs = 0;
  bool probeActive = false;

  int64_t responseBurstBps = 0;
  int64_t responseSustainedBps = 0;
  int32_t responsePackets = 0;
  double responseDesignedBps = 0;
  int64_t nextResendAtNs = 0;
  std::atomic<int32_t> probeResendCount{0};
  std::atomic<bool> probeAcked{true};
};

}  // namespace quendix::net
