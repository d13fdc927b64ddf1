/*
 * Builds the video datagrams that receiver tests feed in and records what comes back. packetise
 * cuts a buffer into data shards, computes parity and wraps each shard with makeDatagram; the
 * resulting WireFrame can list its datagrams in sending order or let a test pick single ones.
 * headerOnly makes one datagram without a frame behind it. Recorder stores what a FrameReceiver
 * passes to its callbacks, and LogCapture stores log lines, so both can be checked after the
 * feeding is done.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "net/ReedSolomon.h"
#include "net/VideoPacketHeader.h"
#include "receiver/FrameReceiver.h"

namespace quendix::viewer::testing {

using Datagram = std::vector<uint8_t>;

inline Datagram makeDatagram(const net::VideoPacketHeader& header, const uint8_t* shard,
                             size_t length) {
  Datagram out(net::kVideoHeaderBytes + length);
  header.write(out.data());
  // With length 0 the datagram is a bare header and `shard` is not read.
  if (length > 0) std::copy(shard, shard + length, out.begin() + net::kVideoHeaderBytes);
  return out;
}

// A datagram with only the given header fields and a shard of `length` bytes of `fill`.
inline Datagram headerOnly(uint16_t seq, uint16_t index, uint16_t k, uint16_t m, uint8_t flags = 0,
                           size_t length = net::kVideoShardBytes, uint8_t fill = 0x5A) {
  // Fields not set here, such as picture size, last-shard length and hash, keep the header's
  // defaults.
  net::VideoPacketHeader h;
  h.flags = flags;
  h.shardIndex = index;
  h.dataShards = k;
  h.parityShards = m;
  h.frameSeq = seq;
  std::vector<uint8_t> shard(length, fill);
  return makeDatagram(h, shard.data(), shard.size());
}

inline std::vector<uint8_t> randomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One frame cut into datagrams the way the host does it: data shard i carries bytes
// [1400 i, 1400 (i + 1)) zero-padded, the last-shard length is bytes mod 1400 (1400 for 0).
struct WireFrame {
  std::vector<uint8_t> bytes;
  uint16_t seq = 0;
  bool keyframe = false;
  int k = 0;
  int m = 0;
  std::vector<Datagram> data;
  std::vector<Datagram> parity;

  // The host's order: ceil(k / m) data datagrams, one parity datagram, repeated.
  std::vector<Datagram> interleaved() const {
    std::vector<Datagram> out;
    // For k = 5 and m = 2 the group is 3, giving D0 D1 D2 P0 D3 D4 P1. Without parity the group
    // exceeds the data count, so one pass emits everything.
    const size_t group = m > 0 ? static_cast<size_t>((k + m - 1) / m) : data.size() + 1;
    size_t d = 0, p = 0;
    // Runs until both lists are used up, so surplus parity still goes out: k = 1, m = 3 gives D0
    // P0 P1 P2.
    while (d < data.size() || p < parity.size()) {
      for (size_t n = 0; n < group && d < data.size(); ++n) out.push_back(data[d++]);
      if (p < parity.size()) out.push_back(parity[p++]);
    }
    return out;
  }
};

struct PacketiseOptions {
  uint8_t scheme = 0;    // 0 Reed-Solomon, else XOR
  bool withHash = true;  // false: header hash 0 (unchecked)
  uint16_t width = 1920;
  uint16_t height = 1080;
};

inline WireFrame packetise(std::vector<uint8_t> bytes, uint16_t seq, bool keyframe, int m,
                           const PacketiseOptions& options = {}) {
  constexpr size_t kShard = net::kVideoShardBytes;
  WireFrame f;
  f.seq = seq;
  f.keyframe = keyframe;
  // Rounds up: 3000 bytes make 3 shards, the last holding 200 bytes.
  f.k = static_cast<int>((bytes.size() + kShard - 1) / kShard);
  f.m = m;
  // Parity is computed over the zero-padded shards, and the datagrams carry that padding too, so
  // all shards have equal length.
  std::vector<std::vector<uint8_t>> shards(f.k, std::vector<uint8_t>(kShard, 0));
  for (int i = 0; i < f.k; ++i) {
    const size_t begin = i * kShard;
    const size_t end = std::min(bytes.size(), begin + kShard);
    std::copy(bytes.begin() + begin, bytes.begin() + end, shards[i].begin());
  }
  std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(kShard, 0));
  if (m > 0 && options.scheme == 0) {
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    for (auto& s : shards) in.push_back(s.data());
    for (auto& p : parity) out.push_back(p.data());
    EXPECT_TRUE(net::ReedSolomon::encode(f.k, m, kShard, in.data(), out.data()));
  } else if (m > 0) {
    // Data shard i is folded into parity i % m: with k = 5 and m = 2, parity 0 covers shards 0, 2
    // and 4, parity 1 covers 1 and 3.
    for (int i = 0; i < f.k; ++i) {
      for (size_t b = 0; b < kShard; ++b) parity[i % m][b] ^= shards[i][b];
    }
  }
  net::VideoPacketHeader h;
  h.flags = keyframe ? net::kVideoFlagKeyframe : 0;
  h.parityScheme = options.scheme;
  h.dataShards = static_cast<uint16_t>(f.k);
  h.parityShards = static_cast<uint16_t>(m);
  h.width = options.width;
  h.height = options.height;
  h.ptsMs = seq * 1000.0 / 60.0;
  h.frameSeq = seq;
  // A remainder of 0 means the last shard is full: 2800 bytes give 1400, not 0.
  const size_t rest = bytes.size() % kShard;
  h.lastShardBytes = static_cast<uint16_t>(rest == 0 ? kShard : rest);
  // The hash covers the original bytes without the padding.
  h.hashOrStamp = options.withHash ? net::fnv1a64(bytes.data(), bytes.size()) : 0;
  for (int i = 0; i < f.k; ++i) {
    h.shardIndex = static_cast<uint16_t>(i);
    f.data.push_back(makeDatagram(h, shards[i].data(), kShard));
  }
  // Set only after the data datagrams are written, because the same header is reused. Parity
  // indices start again at 0, so this flag is what tells parity 0 from data 0.
  h.flags |= net::kVideoFlagParity;
  for (int j = 0; j < m; ++j) {
    h.shardIndex = static_cast<uint16_t>(j);
    f.parity.push_back(makeDatagram(h, parity[j].data(), kShard));
  }
  // Moved last, since the shards, length and hash above are all taken from `bytes`.
  f.bytes = std::move(bytes);
  return f;
}

// Everything a receiver hands to its callbacks.
struct Recorder {
  std::vector<FinalizedFrame> frames;
  std::vector<NackRequest> nacks;
  std::vector<std::pair<RefChainBreakInfo, bool>> breaks;
  std::vector<std::pair<RepairHoldEvent, uint16_t>> holds;
  std::vector<uint64_t> stamps;
  int keyframeNeeded = 0;
  std::atomic<uint32_t> delivered{0}, recovered{0}, lost{0}, late{0}, seen{0}, nacked{0};

  // The callbacks capture `this` and the counters are passed by address, so the Recorder must stay
  // in place while the receiver uses them. Its atomic members already rule out copying and moving.
  void attach(FrameReceiver& receiver) {
    receiver.setFrameCallbacks([this](FinalizedFrame&& f) { frames.push_back(std::move(f)); },
                               [this](NackRequest&& n) { nacks.push_back(std::move(n)); },
                               [this] { ++keyframeNeeded; });
    receiver.setRefChainBreakCallback(
        [this](const RefChainBreakInfo& info, bool first) { breaks.emplace_back(info, first); });
    receiver.setRepairHoldCallback(
        [this](RepairHoldEvent e, uint16_t seq) { holds.emplace_back(e, seq); });
    receiver.setEchoStampCallback([this](uint64_t stamp) { stamps.push_back(stamp); });
    receiver.setCounters({&delivered, &recovered, &lost, &late, &seen, &nacked});
  }

  std::vector<uint16_t> frameSeqs() const {
    std::vector<uint16_t> out;
    for (const auto& f : frames) out.push_back(f.seq);
    return out;
  }
};

// Collects the Logger's lines while alive (level 1 so that basic lines are formatted).
class LogCapture {
 public:
  // The old level is saved before the body raises it, so that the destructor can put it back.
  LogCapture() : previousLevel_(Logger::instance().level()) {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      // Copies the text into owned strings, because the views need not outlive the call.
      lines_.push_back(std::string(tag) + ": " + std::string(text));
    });
  }
  ~LogCapture() {
    // The sink captures `this`, so it is removed before lines_ is destroyed.
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(previousLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // Counts matching lines, not occurrences; the needle is searched in "tag: text", so it may
  // include the tag.
  int countContaining(const std::string& needle) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has(const std::string& needle) const { return countContaining(needle) > 0; }

 private:
  int previousLevel_;
  std::vector<std::string> lines_;
};

}  // namespace quendix::viewer::testing
