// The viewer messages that feed the further displays and the cadence policy: presentation caps
// of "congestion-feedback", input activity, further-display NACKs, "request-multimonitor" and
// "cancel-multimonitor", each followed by one policy pass, for one streaming session on a
// stand-in capture of two displays.
//
// Input: lines. A line of digits only moves the fake clock by that many ms (at most 60 s);
// any other line is one message, parsed as the channel's text would be.
#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "FuzzSupport.h"
#include "host/HostServer.h"
#include "host_send/RepairService.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace {

using namespace quendix;

// Gives the server just enough capture to hold a streaming session: starts succeed, while sockets,
// senders and queues are null, so no video leaves the process.
class StandInCapture : public host::CaptureApi {
 public:
  std::vector<host::DisplayInfo> CaptureListDisplays() override {
    return {{0, 640, 480, 0, 0, true, "L"}, {1, 640, 480, 640, 0, false, "R"}};
  }
  // Each start gets a new handle, counting from 1. The capture is built anew for every input, so
  // the numbers repeat from run to run.
  int32_t CaptureStart(const host::CaptureStartRequest&) override { return next_++; }
  void CaptureStop(int32_t) override {}
  int32_t CaptureAddUdpTarget(int32_t, const std::string&, int32_t, uint32_t, int32_t,
                              int32_t) override {
    return 50000;
  }
  void CaptureRemoveUdpTarget(int32_t, const std::string&) override {}
  bool CaptureSetUdpTargetAddress(int32_t, const std::string&, const std::string&,
                                  uint16_t) override {
    return true;
  }
  void CaptureRequestKeyframe(int32_t, const std::string&, const std::string&) override {}
  void CaptureSetBootstrapPending(int32_t, uint32_t) override {}
  bool CaptureStartRecording(int32_t, const std::string&) override { return false; }
  std::shared_ptr<platform::UdpSocket> CaptureGetTargetSocket(int32_t,
                                                              const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<host::UdpSender> CaptureGetSharedSender(int32_t) override { return nullptr; }
  std::shared_ptr<host::UdpSender> CaptureGetTargetSender(int32_t, const std::string&) override {
    return nullptr;  // no primary socket: a multi-monitor start ends after its checks
  }
  std::shared_ptr<host::SenderQueue> CaptureGetTargetQueue(int32_t, const std::string&) override {
    return nullptr;
  }
  void CaptureSetPendingPolicy(int32_t, const std::string&, const host::ApplyDecision&) override {}

 private:
  int32_t next_ = 1;
};

class NullPeer : public host::HostPeerLink {
 public:
  void sendInput(const nlohmann::json&) override {}
  void sendControl(const nlohmann::json&) override {}
  void close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initLogging();
  return 0;
}

// Builds a fresh clock, environment and server for each input, so that a finding replays from its
// bytes alone. The session "s1" is created, started and granted 60 fps before the first line is
// read, because every message below is addressed to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::FakeClock clock;
  platform::FakeEnv env;
  // Set before the server is built, so that the value is in place whenever the server reads it.
  env.set("QUENDIX_MM_CADENCE_POLICY", "1");
  StandInCapture capture;
  host::HostServerOptions options;
  options.clock = &clock;
  options.env = &env;
  // Sleeping moves the fake clock instead of waiting, by at most 60 s a call: a sleep of 90000 ms
  // advances it by 60000.
  options.sleeper = [&clock](int64_t ms) {
    clock.advanceMs(std::min<int64_t>(ms, 60000));
    return true;
  };
  options.spinUntil = [](int64_t) {};
  auto server = std::make_unique<host::HostServer>(capture, std::move(options));
  server->setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
  server->recoveryCacheInfo = [](int32_t, const std::string&) {
    return std::optional<host::HostServer::RecoveryCacheInfo>();
  };
  server->createSession("s1", std::make_shared<NullPeer>(), {});
  server->startStreaming("s1", false);
  host::ApplyDecision grant;
  grant.fps = 60;
  server->noteSessionGrant("s1", grant, false);
  host::RepairService repair(clock);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    // Without a newline find() gives npos, which min() turns into the text's length. For "16\n{}"
    // the first pass takes "16" and removes three characters; the second takes "{}" and removes
    // both, which ends the loop.
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    int64_t ms = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), ms);
    // The whole line must be a number: "16ms" stops at 'm' and goes on to the JSON parser. "-5"
    // does count as a number but is clamped to 0, so the clock never runs backwards. A number too
    // large for int64 fails here and is then dropped as JSON that is not an object.
    if (ec == std::errc() && p == line.data() + line.size()) {
      clock.advanceMs(std::clamp<int64_t>(ms, 0, 60000));
      continue;
    }
    const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    // A discarded parse is not an object either, so this also drops malformed and empty lines.
    if (!message.is_object()) continue;
    auto typeIt = message.find("type");
    if (typeIt == message.end() || !typeIt->is_string()) continue;
    const std::string type = typeIt->get<std::string>();
    if (type == "congestion-feedback") {
      server->notePresentationCaps("s1", message);
    } else if (type == "mousemove" || type == "keydown") {
      // Stays -1 when displayIndex is absent or not an integer.
      int32_t display = -1;
      if (auto d = message.find("displayIndex"); d != message.end() && d->is_number_integer()) {
        // Clamped before narrowing, so 300 becomes 255. Cast directly to 32 bits, 4294967296 would
        // turn into display 0.
        display = static_cast<int32_t>(std::clamp<int64_t>(d->get<int64_t>(), -1, 255));
      }
      server->noteDisplayActivity("s1", display, type == "mousemove");
    } else if (type == "nack") {
      (void)server->serveFurtherDisplayNack("s1", repair, message);
    } else if (type == "request-multimonitor") {
      server->startMultiMonitor("s1");
    } else if (type == "cancel-multimonitor") {
      server->stopSecondaryTargets("s1");
    }
    // Runs after unknown types as well, but not after clock lines or dropped lines, which continue
    // past it. Time added by several clock lines is therefore seen by the policy in one step.
    server->applyDisplayCadence("s1", "heartbeat");
  }
  // Ends the server while the clock, environment and capture it points to still exist, and before
  // repair, which scope exit would destroy first.
  server.reset();
  return 0;
}
