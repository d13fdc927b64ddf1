// Sound latency through the host's capture and the viewer's player on a real sound server: a
// click played into null sink A is captured from A's monitor, Opus-encoded into datagrams,
// decoded and played by the viewer's player into null sink B. The floor is the same click
// taken from the same capture as PCM and written straight into null sink C with the player's
// device buffer. Both ends are timed by the same kind of monitor recorder from the same click.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/AudioCapture.h"
#include "channels/AudioPacketHeader.h"
#include "channels/AudioPlayer.h"
#include "channels/AudioTestSupport.h"
#include "platform/AudioDevice.h"

namespace quendix::channels::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kClickFrames = kRate / 50;  // 20 ms
constexpr float kThreshold = 0.1f;
constexpr int32_t kPlayerBufferMs = 50;  // the viewer player's device buffer

// Keeps one sink fed with silence and writes a click on request, noting when its first frame
// was handed to the server. Writing exactly what the stream asks for keeps its fill steady.
class ClickPlayer {
 public:
  explicit ClickPlayer(const std::string& sink) {
    thread_ = std::thread([this, sink] {
      auto out = platform::createAudioOutputDevice();
      std::string error;
      if (!out->open(kRate, 2, 20, sink, error)) {
        failed_ = true;
        return;
      }
      std::vector<float> buf;
      int clickLeft = 0;
      int64_t phase = 0;
      while (!stop_) {
        const int64_t n = out->writable(20);
        if (n < 0) break;
        if (n == 0) continue;
        buf.assign(static_cast<size_t>(n) * 2, 0.0f);
        if (clickLeft == 0 && pending_.exchange(false)) {
          clickLeft = kClickFrames;
          std::lock_guard lock(mutex_);
          writtenAt_ = Clock::now();
        }
        for (int64_t i = 0; i < n && clickLeft > 0; ++i, --clickLeft, ++phase) {
          const auto v = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * phase / kRate));
          buf[2 * i] = buf[2 * i + 1] = v;
        }
        if (!out->write(buf.data(), static_cast<size_t>(n))) break;
      }
      out->close();
    });
  }
  ~ClickPlayer() {
    stop_ = true;
    thread_.join();
  }
  void click() { pending_ = true; }
  [[nodiscard]] Clock::time_point writtenAt() {
    std::lock_guard lock(mutex_);
    return writtenAt_;
  }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> pending_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  Clock::time_point writtenAt_{};
  std::thread thread_;
};

// Times the first loud sample after a quiet stretch on a monitor's PCM.
class OnsetRecorder {
 public:
  void onPcm(const float* s, uint32_t frames) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < frames; ++i) {
      const float v = std::max(std::fabs(s[2 * i]), std::fabs(s[2 * i + 1]));
      if (v >= kThreshold) {
        quietFrames_ = 0;
        if (armed_) {
          armed_ = false;
          const auto back = std::chrono::microseconds(int64_t{frames - i} * 1000000 / kRate);
          onset_ = now - back;
          seen_.notify_all();
        }
      } else {
        ++quietFrames_;
      }
    }
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // The onset after arm(), once the click arrived within the wait.
  bool wait(Clock::time_point& onset, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    if (!seen_.wait_for(lock, within, [&] { return !armed_; })) return false;
    onset = onset_;
    return true;
  }
  [[nodiscard]] bool quietFor(int frames) {
    std::lock_guard lock(mutex_);
    return quietFrames_ >= frames;
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_;
  bool armed_ = false;
  int64_t quietFrames_ = 0;
  Clock::time_point onset_{};
};

// The floor's player: PCM from the capture callback written straight into a sink with the
// viewer player's device buffer.
class PcmRelay {
 public:
  PcmRelay(const std::string& sink, int32_t bufferMs) {
    thread_ = std::thread([this, sink, bufferMs] {
      auto out = platform::createAudioOutputDevice();
      std::string error;
      if (!out->open(kRate, 2, bufferMs, sink, error)) {
        failed_ = true;
        return;
      }
      std::vector<float> buf;
      while (!stop_) {
        const int64_t n = out->writable(20);
        if (n < 0) break;
        if (n == 0) continue;
        buf.assign(static_cast<size_t>(n) * 2, 0.0f);
        {
          std::lock_guard lock(mutex_);
          const size_t take = std::min(buf.size(), fifo_.size());
          std::copy(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(take), buf.begin());
          fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(take));
        }
        if (!out->write(buf.data(), static_cast<size_t>(n))) break;
      }
      out->close();
    });
  }
  ~PcmRelay() {
    stop_ = true;
    thread_.join();
  }
  void push(const float* s, uint32_t frames) {
    std::lock_guard lock(mutex_);
    fifo_.insert(fifo_.end(), s, s + size_t{frames} * 2);
    const size_t cap = size_t{kRate} * 2 / 5;  // 200 ms: a stalled writer drops the oldest
    if (fifo_.size() > cap)
      fifo_.erase(fifo_.begin(), fifo_.end() - static_cast<std::ptrdiff_t>(cap));
  }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::vector<float> fifo_;
  std::thread thread_;
};

// A sound server of this benchmark's own, in a runtime folder of its own and reached through
// PULSE_SERVER for the scope: the user's shared server may be stopped or started by whatever
// else runs on the machine, and its other clients would share the measurement.
class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    char folder[] = "/tmp/qx-bench-pulse-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string socket = folder_ + "/native";
    const std::string nativeModule =
        "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
    const char* argv[] = {"pulseaudio",         "-n",          "--daemonize=no",
                          "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
                          "-L",                 nativeModule.c_str(),  nullptr};
    std::vector<std::string> env{"HOME=" + folder_, "XDG_RUNTIME_DIR=" + folder_,
                                 "XDG_CONFIG_HOME=" + folder_, "PULSE_RUNTIME_PATH=" + folder_,
                                 "PULSE_STATE_PATH=" + folder_};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr,
                                const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    if (const char* old = std::getenv("PULSE_SERVER")) oldServer_ = old;
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ready_ = testing::waitFor([] { return testing::soundServer(); }, std::chrono::seconds(10));
  }
  ~PrivateSoundServer() {
    if (oldServer_) {
      setenv("PULSE_SERVER", oldServer_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  std::optional<std::string> oldServer_;
  bool ready_ = false;
};

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_AudioChainLatency(benchmark::State& state) {
  PrivateSoundServer server;
  if (!server.ready()) {
    state.SkipWithError("no sound server (pulseaudio did not start)");
    return;
  }
  testing::NullSink a(testing::uniqueName("bench_a"));
  testing::NullSink b(testing::uniqueName("bench_b"));
  testing::NullSink c(testing::uniqueName("bench_c"));
  if (!a.loaded() || !b.loaded() || !c.loaded()) {
    state.SkipWithError("null sinks could not be loaded");
    return;
  }
  AudioPlayerPulse player({}, b.name());
  if (!player.start(kRate, 2)) {
    state.SkipWithError("player did not start");
    return;
  }
  PcmRelay relay(c.name(), kPlayerBufferMs);
  AudioCapturePulse fromA;
  fromA.addTarget("viewer", [&](std::vector<uint8_t> d) {
    if (auto h = AudioPacketHeader::parse(d.data(), d.size())) {
      player.pushPacket(d.data() + AudioPacketHeader::kBytes, h->payloadLength, h->sequence);
    }
  });
  fromA.setPcmCallback([&](const float* s, uint32_t frames) { relay.push(s, frames); });
  OnsetRecorder atB;
  OnsetRecorder atC;
  AudioCapturePulse fromB;
  AudioCapturePulse fromC;
  fromB.setPcmCallback([&](const float* s, uint32_t frames) { atB.onPcm(s, frames); });
  fromC.setPcmCallback([&](const float* s, uint32_t frames) { atC.onPcm(s, frames); });
  if (!fromA.start(a.name()) || !fromB.start(b.name()) || !fromC.start(c.name()) ||
      !testing::waitFor(
          [&] { return fromA.startDone() && fromB.startDone() && fromC.startDone(); }) ||
      !fromA.started() || !fromB.started() || !fromC.started()) {
    state.SkipWithError("capture did not start");
    return;
  }
  ClickPlayer intoA(a.name());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // streams settle
  if (intoA.failed() || relay.failed()) {
    state.SkipWithError("output streams did not open");
    return;
  }

  std::vector<double> chain;
  std::vector<double> floor;
  int lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < 25; ++i) {
      testing::waitFor([&] { return atB.quietFor(kRate / 5) && atC.quietFor(kRate / 5); });
      atB.arm();
      atC.arm();
      intoA.click();
      Clock::time_point onB;
      Clock::time_point onC;
      const bool heardB = atB.wait(onB, std::chrono::milliseconds(2000));
      const bool heardC = atC.wait(onC, std::chrono::milliseconds(2000));
      if (!heardB || !heardC) {
        ++lost;
        continue;
      }
      const auto written = intoA.writtenAt();
      chain.push_back(std::chrono::duration<double, std::milli>(onB - written).count());
      floor.push_back(std::chrono::duration<double, std::milli>(onC - written).count());
    }
    state.SetIterationTime(medianMs(chain) / 1000.0);
  }
  fromA.stop();
  fromB.stop();
  fromC.stop();
  player.stop();
  state.counters["chain_p50_ms"] = medianMs(chain);
  state.counters["floor_p50_ms"] = medianMs(floor);
  state.counters["excess_ms"] = medianMs(chain) - medianMs(floor);
  state.counters["lost"] = lost;
}
BENCHMARK(BM_AudioChainLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quendix::channels::bench
