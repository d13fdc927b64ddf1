// The host's handling of what a viewer sends on the "input" channel: "nack" into the repair
// service, "congestion-feedback" into the rate governor and "rtt-pong" into the RTT both use.
//
// Input: lines. A line of digits only moves the fake clock by that many ms (at most 60 s);
// any other line is one message, parsed as the channel's text would be.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "foundation/BoundedJson.h"
#include "host_send/CongCtrl.h"
#include "host_send/RecoveryIdrCache.h"
#include "host_send/RepairService.h"
#include "host_send/SenderQueue.h"
#include "net/VideoPacketHeader.h"
#include "platform/fake/FakeClock.h"

namespace {

using namespace quendix;
using nlohmann::json;

// A whole JSON number as int64, saturated; fractions drop toward zero; anything else gives
// `fallback`.
int64_t int64Of(const json& message, const char* key, int64_t fallback = 0) {
  auto it = message.find(key);
  if (it == message.end()) return fallback;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isnan(d)) return fallback;
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return kMin;
    return static_cast<int64_t>(d);
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return fallback;
}

uint32_t uint32Of(const json& message, const char* key) {
  return static_cast<uint32_t>(
      std::clamp<int64_t>(int64Of(message, key), 0, std::numeric_limits<uint32_t>::max()));
}
int32_t int32Of(const json& message, const char* key, int32_t fallback = 0) {
  return static_cast<int32_t>(std::clamp<int64_t>(int64Of(message, key, fallback),
                                                  std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}
// true only for a JSON true: a flag of any other type reads as unset, as the host reads it.
bool boolOf(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}
// Any JSON number as a double (±inf for overflowing text); `fallback` for anything else.
double doubleOf(const json& message, const char* key, double fallback) {
  auto it = message.find(key);
  return it != message.end() && it->is_number() ? it->get<double>() : fallback;
}

// The feedback message as the host session turns it into the governor's sample: losses from
// the viewer's counters, health from the losses, freeze and queue depth as pressure. A viewer
// may also send the governor's own fields by name; they override, so that every input field
// of the governor is reachable with any value.
host::CongestionInputs inputsFromFeedback(const json& message, int64_t nowMs) {
  host::CongestionInputs in;
  const double framesOk = static_cast<double>(uint32Of(message, "framesOK"));
  const double fecFails = static_cast<double>(uint32Of(message, "fecFails"));
  const double drops = static_cast<double>(uint32Of(message, "frameDrops"));
  const double late = static_cast<double>(uint32Of(message, "latePackets"));
  const double total = static_cast<double>(uint32Of(message, "totalPackets"));
  const double frames = framesOk + fecFails + drops;
  in.lossRate = frames > 0 ? (fecFails + drops) / frames : 0.0;
  in.lossRate5s = total > 0 ? std::min(1.0, late / total) : in.lossRate;
  in.healthState = in.lossRate > 0.1 ? 2 : in.lossRate > 0.02 ? 1 : 0;
  in.queueDepth = uint32Of(message, "decodeQueueDepth");
  in.zeroFrameCount = framesOk == 0 ? 1 : 0;
  if (boolOf(message, "viewerFrozen")) {
    in.lastPressureEventMs = nowMs - int64Of(message, "freezeAgeMs") / 2;
  }

  in.healthState = int32Of(message, "healthState", in.healthState);
  in.lossRate = doubleOf(message, "lossRate", in.lossRate);
  in.lossRate5s = doubleOf(message, "lossRate5s", in.lossRate5s);
  in.preSkip = uint32Of(message, "preSkip");
  in.secondPressureCount = uint32Of(message, "secondPressureCount");
  in.slowEma = uint32Of(message, "slowEma");
  in.senderLimited = boolOf(message, "senderLimited");
  in.queueDepth = message.contains("queueDepth") ? uint32Of(message, "queueDepth") : in.queueDepth;
  in.queueAgeMs = uint32Of(message, "queueAgeMs");
  in.senderBlocked = boolOf(message, "senderBlocked");
  in.nackActiveUntilMs = int64Of(message, "nackActiveUntilMs", in.nackActiveUntilMs);
  in.lastPressureEventMs = int64Of(message, "lastPressureEventMs", in.lastPressureEventMs);
  in.zeroFrameCount = int32Of(message, "zeroFrameCount", in.zeroFrameCount);
  in.congestionCeilingBps = doubleOf(message, "congestionCeilingBps", 0.0);
  return in;
}

// A cached frame of k data and m parity datagrams (headers only; the service copies them).
host::FramePackets cachedFrame(uint16_t seq, uint16_t k, uint16_t m, bool keyframe,
                               bool recoveryIdr) {
  host::FramePackets p;
  net::VideoPacketHeader h;
  h.flags = keyframe ? net::kVideoFlagKeyframe : 0;
  h.dataShards = k;
  h.parityShards = m;
  h.frameSeq = seq;
  for (uint16_t i = 0; i < k + m; ++i) {
    h.shardIndex = i < k ? i : static_cast<uint16_t>(i - k);
    std::vector<uint8_t> datagram(net::kVideoHeaderBytes + 8, static_cast<uint8_t>(i));
    h.write(datagram.data());
    (i < k ? p.data : p.parity).push_back(std::move(datagram));
  }
  p.keyframe = keyframe;
  p.recoveryIdr = recoveryIdr;
  p.bytes = k * 8u;
  p.dataShards = k;
  p.parityShards = m;
  p.frameSeq = seq;
  return p;
}

struct Harness {
  platform::FakeClock clock;
  host::RepairService repair{clock};
  host::CongCtrl governor{clock, {}};
  std::shared_ptr<host::SenderQueue> mainQueue =
      std::make_shared<host::SenderQueue>(clock, host::SenderTunables{});
  std::shared_ptr<host::SenderQueue> furtherQueue =
      std::make_shared<host::SenderQueue>(clock, host::SenderTunables{});
  std::shared_ptr<host::RecoveryIdrCache> mainCache =
      std::make_shared<host::RecoveryIdrCache>(clock, true, 0);
  std::shared_ptr<host::RecoveryIdrCache> furtherCache =
      std::make_shared<host::RecoveryIdrCache>(clock, true, 1);

  Harness() {
    // Frames 0-3 on the main display, a pinned recovery keyframe 4 and a large frame 5; frames
    // 0-1 on display 2.
    for (uint16_t seq = 0; seq < 4; ++seq) mainCache->storeFramePackets(cachedFrame(seq, 4, 2, seq == 0, false));
    mainCache->storeFramePackets(cachedFrame(4, 20, 5, true, true));
    mainCache->storeFramePackets(cachedFrame(5, 600, 60, false, false));
    furtherCache->storeFramePackets(cachedFrame(0, 3, 1, true, false));
    furtherCache->storeFramePackets(cachedFrame(1, 3, 1, false, false));
    repair.setMainTarget({mainCache, mainQueue});
    repair.setFurtherTarget(2, {furtherCache, furtherQueue});
    governor.setSessionId("fuzz");
    governor.setPathFamily(1);
  }

  void handle(const json& message) {
    if (!message.is_object()) return;
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "nack") {
      (void)repair.handleNack(message);
    } else if (name == "congestion-feedback") {
      governor.onCongestionFeedback(inputsFromFeedback(message, clock.steadyMs()));
    } else if (name == "rtt-pong") {
      // hostTime is the host's steady ms when it sent the ping; the difference is the RTT.
      const int64_t hostTime = int64Of(message, "hostTime");
      const int64_t now = clock.steadyMs();
      const int64_t rtt = hostTime < 0 && now > std::numeric_limits<int64_t>::max() + hostTime
                              ? std::numeric_limits<int64_t>::max()
                              : now - hostTime;
      repair.setRttMs(rtt);
      governor.setMedianRtt(static_cast<int32_t>(
          std::clamp<int64_t>(rtt, 0, std::numeric_limits<int32_t>::max())));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty()) continue;
    if (std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int64_t ms = 0;
      const auto parsed = std::from_chars(line.data(), line.data() + line.size(), ms);
      h.clock.advanceMs(parsed.ec == std::errc() ? std::min<int64_t>(ms, 60000) : 60000);
      continue;
    }
    // Bounded as the host parses the viewer's messages.
    const json message = quendix::parseJsonBounded(std::string(line), 64);
    if (!message.is_discarded()) h.handle(message);
  }
  const host::RepairService::Counters counters = h.repair.counters();
  QX_FUZZ_CHECK(counters.invalid + counters.unknownDisplay + counters.notCached <=
                counters.nacks);
  (void)h.governor.snapshot();
  return 0;
}
