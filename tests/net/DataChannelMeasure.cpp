// Loopback measurement of the data channels between a host-role and a viewer-role WebRtcPeer:
// the round trip of a 100-byte "input" message (p50/p99) and the rate of 16 KiB chunks on
// "file-transfer" under the file sender's 1 MiB back-pressure.
//
//   quendix-dc-measure [round trips, default 2000] [MiB to send, default 64]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/WebRtcPeer.h"

namespace {

using namespace std::chrono_literals;
using quendix::net::WebRtcPeer;
using quendix::net::WebRtcPeerConfig;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunkBytes = 16384;       // the file and cursor chunk size
constexpr uint64_t kHighWater = 1 << 20;    // the file sender's back-pressure
constexpr size_t kInputMessageBytes = 100;  // a typical input event
// The probe polls instead of waiting for the peer's low-buffer event, so that it measures the
// bare channel; a short poll keeps the wait itself out of the measured rate.
constexpr auto kBufferPoll = 50us;

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  int opened = 0;
  int64_t echoed = -1;
  uint64_t fileBytes = 0;
  WebRtcPeer* host = nullptr;
  WebRtcPeer* viewer = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int roundTrips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const uint64_t sendBytes = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 64) * uint64_t{1 << 20};

  WebRtcPeerConfig config;
  config.stunServers = {};
  config.localAddresses = {"127.0.0.1"};
  auto host = std::make_unique<WebRtcPeer>(true, config);
  auto viewer = std::make_unique<WebRtcPeer>(false, config);
  Shared s;
  s.host = host.get();
  s.viewer = viewer.get();

  auto notify = [&s](auto fn) {
    {
      std::lock_guard lock(s.mutex);
      fn();
    }
    s.changed.notify_all();
  };
  host->onLocalSdp = [&](const std::string& sdp) { (void)s.viewer->handleOffer(sdp); };
  viewer->onLocalSdp = [&](const std::string& sdp) { s.host->handleAnswer(sdp); };
  auto relay = [](WebRtcPeer* to) {
    return [to](const std::string& text) {
      auto candidate = nlohmann::json::parse(text);
      to->addRemoteCandidate(candidate["candidate"], candidate["sdpMid"]);
    };
  };
  host->onIceCandidate = relay(viewer.get());
  viewer->onIceCandidate = relay(host.get());
  host->onInputOpen = [&] { notify([&] { ++s.opened; }); };
  host->onFileOpen = [&] { notify([&] { ++s.opened; }); };
  viewer->onInputMessage = [&](const nlohmann::json& message) { s.viewer->sendInput(message); };
  host->onInputMessage = [&](const nlohmann::json& message) {
    notify([&] { s.echoed = message.value("seq", int64_t{-1}); });
  };
  viewer->onFileData = [&](std::span<const uint8_t> bytes) {
    notify([&] { s.fileBytes += bytes.size(); });
  };

  if (!viewer->createPeerConnection() || !host->createPeerConnection()) {
    std::fprintf(stderr, "peer connection not created\n");
    return 1;
  }
  {
    std::unique_lock lock(s.mutex);
    if (!s.changed.wait_for(lock, 20s, [&] { return s.opened == 2; })) {
      std::fprintf(stderr, "channels did not open\n");
      return 1;
    }
  }

  std::vector<double> samplesUs;
  int lost = 0;
  std::string pad = "";
  for (int seq = 0; seq < roundTrips; ++seq) {
    nlohmann::json message = {{"type", "ping"}, {"seq", seq}, {"pad", pad}};
    if (pad.empty()) {
      pad.assign(kInputMessageBytes - std::min(kInputMessageBytes, message.dump().size() + 4), 'p');
      message["pad"] = pad;
    }
    const auto start = Clock::now();
    host->sendInput(message);
    std::unique_lock lock(s.mutex);
    // "input" is unreliable: a lost round trip is counted, not waited for.
    if (s.changed.wait_for(lock, 1s, [&] { return s.echoed == seq; })) {
      samplesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    } else {
      ++lost;
    }
  }
  std::sort(samplesUs.begin(), samplesUs.end());
  auto percentile = [&](double p) {
    return samplesUs.empty() ? 0.0 : samplesUs[static_cast<size_t>(p * (samplesUs.size() - 1))];
  };
  std::printf("input round trip (%zu bytes, %d samples, %d lost): p50 %.0f us, p99 %.0f us\n",
              kInputMessageBytes, roundTrips, lost, percentile(0.50), percentile(0.99));

  const std::vector<uint8_t> chunk(kChunkBytes, 0x5A);
  const auto start = Clock::now();
  uint64_t peak = 0;
  for (uint64_t sent = 0; sent < sendBytes; sent += kChunkBytes) {
    while (host->fileBufferedAmount() > kHighWater) std::this_thread::sleep_for(kBufferPoll);
    host->sendFileBinary(chunk.data(), chunk.size());
    peak = std::max(peak, host->fileBufferedAmount());
  }
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, 120s, [&] { return s.fileBytes >= sendBytes; });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "file-transfer 16 KiB chunks, 1 MiB back-pressure: %.1f MB/s (%llu of %llu bytes, "
      "peak buffered %llu)\n",
      static_cast<double>(s.fileBytes) / seconds / 1e6,
      static_cast<unsigned long long>(s.fileBytes), static_cast<unsigned long long>(sendBytes),
      static_cast<unsigned long long>(peak));

  host.reset();
  viewer.reset();
  return WebRtcPeer::waitForClosedPeers(20s) ? 0 : 1;
}
