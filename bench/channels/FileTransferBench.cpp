// File transfer over the "file-transfer" data channel on loopback, beside its floor: 16 KiB
// binary messages through the bare transport pair with the senders' back-pressure marks (1 MiB
// high, 256 KiB low, woken by the buffered-amount-low event), then 256 MiB up and down through
// FileTransferClient against FileTransferHost over two real peers. Each file run reports its
// rate as a share of the floor measured earlier in the same run ("vs_raw") and the largest
// amount queued on the sending side after a send ("peak_buffered").
//
// The host's root lives on /dev/shm when there is one, so that the upload's final fsync
// measures memory rather than the disk under a loaded machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channels/FileTransferClient.h"
#include "channels/FileTransferHost.h"
#include "channels/FileTransferWire.h"
#include "channels/WebRtcFileChannel.h"
#include "foundation/Logger.h"
#include "net/WebRtcPeer.h"
#include "net/WebRtcTransport.h"

namespace {

namespace fs = std::filesystem;
namespace ch = quendix::channels;
namespace net = quendix::net;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 268,435,456 bytes, a whole number of 16 KiB chunks (16,384), so the raw run's send loop ends
// exactly on this total.
constexpr uint64_t kTransferBytes = uint64_t{256} << 20;
constexpr auto kSetupTimeout = 30s;
constexpr auto kTransferTimeout = 300s;

// The floor's rate in this run, for the file runs' ratio; 0 until BM_DataChannelRaw has run.
std::atomic<double> rawBytesPerSecond{0};

// Polls on the caller's thread. The predicate is tested before the deadline, so a condition that
// already holds returns true without sleeping, even with a zero timeout. A timed caller may see
// the result up to about one poll interval late.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout, std::chrono::microseconds poll) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// QX_BENCH_DEBUG=1 prints the log lines to stderr instead.
void quietLogs() {
  if (std::getenv("QX_BENCH_DEBUG") == nullptr) {
    quendix::Logger::instance().setLevel(0);
    return;
  }
  quendix::Logger::instance().setLevel(2);
  quendix::Logger::instance().setTestSink([](int, std::string_view tag, std::string_view text) {
    // The views carry no terminating zero, so the precision argument bounds each print.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tag.size()), tag.data(),
                 static_cast<int>(text.size()), text.data());
  });
}

// ---- the bare transport pair ----

struct RawPair {
  // Declared ahead of the transports, so it is destroyed after them: a callback that runs while a
  // transport is being torn down still finds the mutex and the condition variable.
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<net::WebRtcTransport> offerer;
  std::unique_ptr<net::WebRtcTransport> answerer;
  std::optional<net::WebRtcChannelId> sendId;
  bool sendOpen = false;
  bool receiveOpen = false;
  // A latch set by the low event and cleared by the sender after each wait. It may be left over
  // from an earlier drain, so it is a hint to look again and not proof that the queue is low now.
  bool lowSeen = false;
  uint64_t received = 0;

  // The change is made under the mutex, so a waiter cannot miss it between testing its predicate
  // and going to sleep. The notify comes after the unlock, so the woken thread does not run
  // straight into a held lock.
  template <typename Fn>
  void update(Fn fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    changed.notify_all();
  }
};

bool connectRaw(RawPair& pair) {
  net::WebRtcTransportConfig offerConfig;
  offerConfig.role = net::WebRtcRole::kOfferer;
  offerConfig.localAddresses = {"127.0.0.1"};
  net::WebRtcTransportConfig answerConfig = offerConfig;
  answerConfig.role = net::WebRtcRole::kAnswerer;

  // The callbacks keep this raw pointer, so the pair must stay at its address for as long as the
  // transports live. They look up the other transport when they run, because neither exists yet
  // while the lambdas are built.
  RawPair* p = &pair;
  net::WebRtcTransportEvents offerEvents;
  offerEvents.localDescription = [p](net::WebRtcSdpType, const std::string& sdp) {
    (void)p->answerer->applyRemoteOffer(sdp);
  };
  offerEvents.localCandidate = [p](const std::string& candidate, const std::string& mid) {
    std::string error;
    (void)p->answerer->addRemoteCandidate(candidate, mid, error);
  };
  offerEvents.channelOpen = [p](net::WebRtcChannelId) { p->update([p] { p->sendOpen = true; }); };
  offerEvents.bufferedAmountLow = [p](net::WebRtcChannelId) {
    p->update([p] { p->lowSeen = true; });
  };
  net::WebRtcTransportEvents answerEvents;
  answerEvents.localDescription = [p](net::WebRtcSdpType, const std::string& sdp) {
    (void)p->offerer->applyRemoteAnswer(sdp);
  };
  answerEvents.localCandidate = [p](const std::string& candidate, const std::string& mid) {
    std::string error;
    (void)p->offerer->addRemoteCandidate(candidate, mid, error);
  };
  answerEvents.channelOpen = [p](net::WebRtcChannelId) {
    p->update([p] { p->receiveOpen = true; });
  };
  // Only the size is counted and the data is dropped, so the floor holds no file or protocol work
  // on the receiving side.
  answerEvents.message = [p](net::WebRtcChannelId, net::WebRtcPayload, std::string data) {
    p->update([&] { p->received += data.size(); });
  };

  pair.offerer = net::createGstWebRtcTransport(offerConfig, std::move(offerEvents));
  pair.answerer = net::createGstWebRtcTransport(answerConfig, std::move(answerEvents));
  if (!pair.offerer || !pair.answerer) return false;
  // The channel has to exist before the offer is created, or the offer would have no data section
  // to negotiate. Both transports are already in place here, since the offer's callbacks hand its
  // description straight to the answerer.
  pair.sendId = pair.offerer->createChannel("file-transfer", {});
  if (!pair.sendId || !pair.offerer->createOffer()) return false;
  // Both flags are needed: the sending end may open before the receiving one. The predicate is
  // tested before the first sleep, so opens that came earlier are not lost.
  std::unique_lock lock(pair.mutex);
  return pair.changed.wait_for(lock, kSetupTimeout,
                               [&] { return pair.sendOpen && pair.receiveOpen; });
}

void BM_DataChannelRaw(benchmark::State& state) {
  quietLogs();
  RawPair pair;
  if (!connectRaw(pair)) {
    state.SkipWithError("data channel did not open");
    return;
  }
  const std::vector<uint8_t> chunk(ch::kFileChunkSize, 0x5A);
  const auto* bytes = reinterpret_cast<const std::byte*>(chunk.data());
  const net::WebRtcChannelId id = *pair.sendId;
  uint64_t peak = 0;
  double seconds = 0;
  for (auto _ : state) {
    // The received counter is never reset, so each round remembers where it started and waits for
    // the difference.
    const uint64_t base = [&] {
      std::lock_guard lock(pair.mutex);
      return pair.received;
    }();
    const auto start = Clock::now();
    for (uint64_t sent = 0; sent < kTransferBytes; sent += chunk.size()) {
      if (!pair.offerer->sendBinary(id, bytes, chunk.size())) {
        state.SkipWithError("send refused");
        break;
      }
      // Sampled after each send. A queue of exactly 1 MiB does not pause the loop, so one more 16
      // KiB chunk can go on top of it before the wait begins.
      const uint64_t queued = pair.offerer->bufferedAmount(id);
      peak = std::max(peak, queued);
      if (queued <= ch::kBufferedHighMark) continue;
      // The senders' wait: until the low event, re-checked in short slices.
      while (pair.offerer->bufferedAmount(id) > ch::kBufferedLowMark) {
        std::unique_lock lock(pair.mutex);
        // The outer loop decides by the real amount. A stale latch just costs one extra look, and
        // an event that is missed costs at most about 2 ms.
        pair.changed.wait_for(lock, 2ms, [&] { return pair.lowSeen; });
        pair.lowSeen = false;
      }
    }
    // The clock runs until the receiver has counted the last byte; stopping after the last send
    // would leave out what is still queued.
    std::unique_lock lock(pair.mutex);
    if (!pair.changed.wait_for(lock, kTransferTimeout,
                               [&] { return pair.received - base >= kTransferBytes; })) {
      state.SkipWithError("not all bytes arrived");
      break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double rate = static_cast<double>(kTransferBytes * state.iterations()) / seconds;
  // Kept for reportFileRun, which divides the file runs' rates by it.
  rawBytesPerSecond = rate;
  state.SetBytesProcessed(static_cast<int64_t>(kTransferBytes * state.iterations()));
  state.counters["MB_per_s"] = rate / 1e6;
  state.counters["peak_buffered"] = static_cast<double>(peak);
  pair.offerer->shutdown();
  pair.answerer->shutdown();
}
// Registered ahead of the file runs, as benchmarks run in registration order by default and those
// need this rate. If a filter leaves this one out, they report no vs_raw.
BENCHMARK(BM_DataChannelRaw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- both file-transfer ends over two real peers ----

// Records the largest amount queued right after each send of the wrapped channel.
class PeakChannel final : public ch::FileChannel {
 public:
  explicit PeakChannel(std::shared_ptr<ch::WebRtcFileChannel> inner) : inner_(std::move(inner)) {}
  bool isOpen() const override { return inner_->isOpen(); }
  // Text messages are passed on without a sample, so the peak is taken after binary sends only.
  void sendText(const json& message) override { inner_->sendText(message); }
  void sendBinary(std::span<const uint8_t> bytes) override {
    inner_->sendBinary(bytes);
    const uint64_t queued = inner_->bufferedAmount();
    // Raises the peak without a lock. A failed exchange reloads seen: with 900 queued and 800
    // seen, another thread storing 950 makes seen 950, and the loop ends with the larger value
    // kept.
    uint64_t seen = peak.load();
    while (queued > seen && !peak.compare_exchange_weak(seen, queued)) {
    }
  }
  uint64_t bufferedAmount() const override { return inner_->bufferedAmount(); }
  // Times the wrapped wait. Waits that time out also add to waits and waitedUs, but a dry wake
  // needs a successful wait that leaves less than one chunk: 10,000 bytes queued counts, 200,000
  // does not.
  bool waitBufferedAtMost(uint64_t mark, std::chrono::milliseconds timeout) override {
    const auto start = Clock::now();
    const bool low = inner_->waitBufferedAtMost(mark, timeout);
    waitedUs += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ++waits;
    // Queued when the sender resumes: near 0 means the pipe ran dry before it was refilled.
    if (low && inner_->bufferedAmount() < ch::kFileChunkSize) ++dryWakes;
    return low;
  }
  std::atomic<uint64_t> peak{0};
  std::atomic<int64_t> waitedUs{0};
  std::atomic<int64_t> waits{0};
  std::atomic<int64_t> dryWakes{0};

 private:
  std::shared_ptr<ch::WebRtcFileChannel> inner_;
};

fs::path scratchBase() {
  const fs::path shm = "/dev/shm";
  std::error_code error;
  // The overload with an error code makes a missing /dev/shm a plain false instead of an
  // exception.
  return fs::is_directory(shm, error) ? shm : fs::temp_directory_path();
}

// The fixed seed gives the same file in every run. The block is 131,072 words of 8 bytes, or 1
// MiB, so 256 MiB takes 256 writes; the min cuts the last write short for a size that is no
// multiple of the block.
void writePattern(const fs::path& path, uint64_t size) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (uint64_t done = 0; done < size;) {
    for (uint64_t& v : block) v = rng();
    const uint64_t n = std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Holds a host and a viewer in one process, with signalling done by direct callbacks between the
// two peers. The constructor does the wiring, connect() then brings the channel up, and transfers
// may start only after it returned true. The callbacks capture this, so the object must not be
// copied or moved.
class FilePeers {
 public:
  FilePeers() {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable buffer of its
    // own.
    std::string pattern = (scratchBase() / "qx-ftbench-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    fs::create_directories(base_ / "root" / "up");
    // A sibling of root, so the viewer's source files lie outside the folder the host is given.
    fs::create_directories(base_ / "local");
    root = (base_ / "root").string();

    net::WebRtcPeerConfig config;
    config.stunServers = {};
    config.localAddresses = {"127.0.0.1"};
    hostPeer = std::make_shared<net::WebRtcPeer>(true, config);
    viewerPeer = std::make_shared<net::WebRtcPeer>(false, config);
    // Kept beside the wrappers because markOpen belongs to the inner type and is not offered by
    // PeakChannel.
    hostInner_ = std::make_shared<ch::WebRtcFileChannel>(hostPeer);
    viewerInner_ = std::make_shared<ch::WebRtcFileChannel>(viewerPeer);
    hostChannel = std::make_shared<PeakChannel>(hostInner_);
    viewerChannel = std::make_shared<PeakChannel>(viewerInner_);
    host = std::make_unique<ch::FileTransferHost>(hostChannel, root, true);
    client.setChannel(viewerChannel);
    client.setPeerConnected(true);
    client.setSessionRunning(true);

    hostPeer->onFileOpen = [this] { hostInner_->markOpen(); };
    hostPeer->onFileMessage = [this](const json& m) { host->onMessage(m); };
    hostPeer->onFileData = [this](std::span<const uint8_t> b) { host->onBinary(b); };
    // The channel is marked open before the client hears of it, so whatever the client does in
    // onChannelOpen starts from an open channel.
    viewerPeer->onFileOpen = [this] {
      viewerInner_->markOpen();
      client.onChannelOpen();
    };
    viewerPeer->onFileMessage = [this](const json& m) { client.onMessage(m); };
    viewerPeer->onFileData = [this](std::span<const uint8_t> b) { client.onBinary(b); };
    // Each peer's callbacks refer to the other peer. Shared pointers here would form a cycle that
    // keeps both alive after FilePeers is gone.
    std::weak_ptr<net::WebRtcPeer> weakHost = hostPeer, weakViewer = viewerPeer;
    hostPeer->onLocalSdp = [weakViewer](const std::string& sdp) {
      if (auto v = weakViewer.lock()) (void)v->handleOffer(sdp);
    };
    viewerPeer->onLocalSdp = [weakHost](const std::string& sdp) {
      if (auto h = weakHost.lock()) h->handleAnswer(sdp);
    };
    hostPeer->onIceCandidate = [weakViewer](const std::string& text) { relay(weakViewer, text); };
    viewerPeer->onIceCandidate = [weakHost](const std::string& text) { relay(weakHost, text); };

    ch::FileTransferSlots slots;
    slots.onFileReceived = [this](const std::string&, const std::string&,
                                  const std::vector<uint8_t>& bytes) {
      // The size is stored before the flag, so a thread that sees received as true also reads the
      // final size.
      receivedBytes = bytes.size();
      received = true;
    };
    slots.onFileError = [this](const std::string&, const std::string& reason) {
      // The reason is written before failed is set, so whoever sees the flag can get the text
      // through failure().
      std::lock_guard lock(mutex);
      error = reason;
      failed = true;
    };
    client.setSlots(slots);
  }
  // Both transfer ends are stopped before their peers are closed. The host object is destroyed
  // only after the wait for closed peers, because the peers' callbacks reach it through this. The
  // folder goes last, once the host that works in it is gone.
  ~FilePeers() {
    client.disconnect();
    host->close();
    hostPeer->close();
    viewerPeer->close();
    (void)net::WebRtcPeer::waitForClosedPeers(20s);
    host.reset();
    std::error_code error;
    fs::remove_all(base_, error);
  }
  FilePeers(const FilePeers&) = delete;
  FilePeers& operator=(const FilePeers&) = delete;

  bool connect() {
    // The viewer's connection is made first, so that it is there when the host's offer arrives at
    // handleOffer.
    if (!viewerPeer->createPeerConnection() || !hostPeer->createPeerConnection()) return false;
    return eventually([&] { return client.fileChannelOpen() && hostInner_->isOpen(); },
                      kSetupTimeout, 1ms);
  }
  fs::path local(const std::string& name) const { return base_ / "local" / name; }

  std::string root;
  std::shared_ptr<net::WebRtcPeer> hostPeer, viewerPeer;
  std::shared_ptr<PeakChannel> hostChannel, viewerChannel;
  std::unique_ptr<ch::FileTransferHost> host;
  ch::FileTransferClient client;
  std::atomic<bool> received{false};
  // Stays set after the first error, so later rounds on the same peers count as failed too;
  // received, by contrast, is cleared before each download.
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> receivedBytes{0};
  std::mutex mutex;
  std::string error;  // the last reason given to onFileError

  std::string failure(const char* what) {
    std::lock_guard lock(mutex);
    return error.empty() ? std::string(what) : std::string(what) + ": " + error;
  }

 private:
  // Turns the JSON text one peer emits into the two arguments the other takes. A candidate for a
  // peer that is already gone is dropped.
  static void relay(const std::weak_ptr<net::WebRtcPeer>& to, const std::string& text) {
    const json c = json::parse(text);
    if (auto p = to.lock()) p->addRemoteCandidate(c["candidate"], c["sdpMid"]);
  }

  fs::path base_;
  std::shared_ptr<ch::WebRtcFileChannel> hostInner_, viewerInner_;
};

// The sender must be the channel on the side the file data leaves from: the viewer's for uploads,
// the host's for downloads. The caller ensures that seconds is above zero.
void reportFileRun(benchmark::State& state, double seconds, const PeakChannel& sender) {
  const uint64_t peak = sender.peak;
  state.counters["waits"] = static_cast<double>(sender.waits);
  state.counters["dry_wakes"] = static_cast<double>(sender.dryWakes);
  // Microseconds to seconds, then a share of the run: 500,000 waited in a 2 s run gives 0.25.
  state.counters["wait_share"] = static_cast<double>(sender.waitedUs) / 1e6 / seconds;
  const double rate = static_cast<double>(kTransferBytes * state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(kTransferBytes * state.iterations()));
  // Decimal megabytes: 256 MiB in 2 s shows as about 134.2.
  state.counters["MB_per_s"] = rate / 1e6;
  state.counters["peak_buffered"] = static_cast<double>(peak);
  if (const double raw = rawBytesPerSecond.load(); raw > 0) state.counters["vs_raw"] = rate / raw;
}

void BM_FileTransferUpload(benchmark::State& state) {
  quietLogs();
  FilePeers peers;
  const fs::path source = peers.local("upload.bin");
  // Written before connecting and outside the timed part, so generating the data does not count.
  writePattern(source, kTransferBytes);
  if (!peers.connect()) {
    state.SkipWithError("file channel did not open");
    return;
  }
  const fs::path target = fs::path(peers.root) / "up" / "upload.bin";
  double seconds = 0;
  int run = 0;
  for (auto _ : state) {
    std::error_code error;
    // Without this, a complete file from an earlier round would meet the size test below at once.
    // A target that does not exist yet is no error.
    fs::remove(target, error);
    const auto start = Clock::now();
    const std::string id = "bench-up-" + std::to_string(run++);
    if (peers.client.sendFile(source.string(), peers.root + "/up", id) !=
        ch::UploadStart::kStarted) {
      state.SkipWithError("upload not started");
      break;
    }
    // Done when the host has renamed the complete file to its name.
    const bool done = eventually(
        [&] {
          // For a missing file the error-code overload returns the largest value of its type,
          // which can't equal the expected size, so polling simply goes on.
          std::error_code e;
          return fs::file_size(target, e) == kTransferBytes && !peers.client.uploadActive();
        },
        kTransferTimeout, 200us);
    if (!done || peers.failed) {
      state.SkipWithError(peers.failure("upload did not finish").c_str());
      break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Zero means no round finished; reporting would then divide by zero.
  if (seconds > 0) reportFileRun(state, seconds, *peers.viewerChannel);
}
BENCHMARK(BM_FileTransferUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileTransferDownload(benchmark::State& state) {
  quietLogs();
  FilePeers peers;
  writePattern(fs::path(peers.root) / "download.bin", kTransferBytes);
  if (!peers.connect()) {
    state.SkipWithError("file channel did not open");
    return;
  }
  double seconds = 0;
  int run = 0;
  for (auto _ : state) {
    // Cleared before the request, as the callback may run on another thread before requestFile
    // returns.
    peers.received = false;
    const auto start = Clock::now();
    peers.client.requestFile(peers.root + "/download.bin", "bench-down-" + std::to_string(run++));
    // An error also ends the wait, so a failed download does not use up the full timeout.
    const bool done = eventually([&] { return peers.received.load() || peers.failed.load(); },
                                 kTransferTimeout, 200us);
    // The size is compared as well, so a file delivered short is reported as a failure and adds no
    // time to the rate.
    if (!done || peers.failed || peers.receivedBytes != kTransferBytes) {
      state.SkipWithError(peers.failure("download did not finish").c_str());
      break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (seconds > 0) reportFileRun(state, seconds, *peers.hostChannel);
}
BENCHMARK(BM_FileTransferDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
