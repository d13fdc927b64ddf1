// The encoder's per-frame diagnostic and frame-lifecycle lines, with their switches on and off.
// The switches are read once per process, so each setting runs in a child process of its own
// (a death-test child re-executing this binary), with x264 itself as the encoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_capture/CaptureBackend.h"
#include "host_capture/EncodePass.h"
#include "platform/Clock.h"
#include "platform/UdpSocket.h"
#include "ScriptedCapture.h"

namespace quendix::host {
namespace {

using testing::FlatConverter;
using testing::LogCapture;
using testing::ScriptedBackend;

// Counts how often the pass reads the encoder's parameters: with the switches off it must not
// read them for the diagnostics.
class CountingEncoder final : public TargetEncoder {
 public:
  CountingEncoder(std::unique_ptr<TargetEncoder> inner, int& reads)
      : inner_(std::move(inner)), reads_(reads) {}
  bool encode(const uint8_t* luma, const uint8_t* chroma, uint32_t stride, bool idr, int64_t pts,
              TargetEncodedFrame& out) override {
    return inner_->encode(luma, chroma, stride, idr, pts, out);
  }
  int reconfigure(const TargetEncoderChange& change) override {
    return inner_->reconfigure(change);
  }
  TargetEncoderParams parameters() const override {
    ++reads_;
    return inner_->parameters();
  }

 private:
  std::unique_ptr<TargetEncoder> inner_;
  int& reads_;
};

struct Failures {
  std::string text;
  void check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

size_t countWith(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> linesWith(const std::vector<std::string>& lines,
                                   const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The number after `key` in `line`, or -1.
long long field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::atoll(line.c_str() + at + key.size() + 2);
}

// Three frames (an IDR picture, two P pictures) through x264 for a target with a peer; a
// second target without a route skips each of them. Returns the failures, empty when fine.
std::string encodeThreeFrames(bool switchesOn) {
  Failures f;
  LogCapture log;
  ScriptedBackend scripted;
  auto backend = std::make_shared<CaptureBackend>(*scripted.make());
  int parameterReads = 0;
  backend->makeEncoder = [&](const TargetEncoderConfig& c) -> std::unique_ptr<TargetEncoder> {
    auto real = defaultCaptureBackend()->makeEncoder(c);
    if (!real) return nullptr;
    return std::make_unique<CountingEncoder>(std::move(real), parameterReads);
  };
  auto receiver = platform::UdpSocket::open();
  f.check(receiver && receiver->bind(*platform::SocketAddress::parse("127.0.0.1", 0)),
          "receiver bind");
  if (!f.text.empty()) return f.text;
  CaptureSession s(7, backend);
  s.displayIndex = 1;
  s.nativeWidth = s.encodeWidth = 64;
  s.nativeHeight = s.encodeHeight = 48;
  s.fps = 30;
  s.converter = std::make_unique<FlatConverter>(64, 48);
  s.frame.width = 64;
  s.frame.height = 48;
  s.frame.stride = 256;
  s.frame.pixels.assign(256 * 48, 0x30);
  s.contentSeq = 1;
  s.pendingDirtyRatio = 0.3;
  auto add = [&](const std::string& sid, bool withPeer) -> UdpTarget& {
    // The sender on the real clock: it sends at once, and its send times stay real.
    auto t = std::make_unique<UdpTarget>(sid, platform::systemClock());
    t->socket = platform::UdpSocket::open();
    f.check(t->socket->bind(platform::SocketAddress{0, 0}), "target bind");
    t->sender->setSocket(t->socket);
    f.check(t->queue->start(t->sender), "queue start");
    t->encoder = s.backend->makeEncoder(viewerEncoderConfig(s, *t, false));
    f.check(t->encoder != nullptr, "x264 opens");
    t->encoderReady = t->encoder != nullptr;
    t->keyframeRequested = true;
    if (withPeer) t->sender->setPeer(*receiver->localAddress());
    s.targets.push_back(std::move(t));
    return *s.targets.back();
  };
  UdpTarget& live = add("live", true);
  add("noroute", false);
  if (!f.text.empty()) return f.text;

  // Each frame leaves before the next pass, as on an idle link.
  auto send = [&] {
    for (int i = 0; i < 2000; ++i) {
      const SenderQueueStats q = live.queue->snapshotStats();
      if (q.framesWaiting == 0 && !q.inFlight) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.check(false, "the sender did not send within 2 s");
  };
  const int readsBefore = parameterReads;
  for (int frame = 0; frame < 3; ++frame) {
    if (frame > 0) {
      scripted.clock.advanceMs(40);
      s.contentSeq += 1;
      // A different picture each time, so that x264 has something to code.
      s.frame.pixels.assign(256 * 48, static_cast<uint8_t>(0x30 + 0x20 * frame));
      s.pendingDirtyRatio = 0.3;
    }
    f.check(EncodeFrameForTargets(s, false).encodedLive,
            "frame " + std::to_string(frame) + " queued");
    send();
  }
  const long long threeFramesBytes = static_cast<long long>(s.windowEncodedBytes.load());
  // A quiet screen is not traced: a dirty ratio under the tracing minimum, with no keyframe.
  scripted.clock.advanceMs(40);
  s.contentSeq += 1;
  s.frame.pixels.assign(256 * 48, 0x90);
  s.pendingDirtyRatio = 0.01;
  (void)EncodeFrameForTargets(s, false);
  const int diagReads = parameterReads - readsBefore;

  const std::vector<std::string> lines = log.lines();
  const auto diag = linesWith(lines, "ENC-DIAG");
  const auto flt = linesWith(lines, "] FLT-ENCODE sid=");
  const auto skips = linesWith(lines, "FLT-ENCODE-SKIP");
  f.check(countWith(lines, "KEYFRAME [live]") == 1, "the keyframe line is logged either way");
  if (!switchesOn) {
    f.check(diag.empty() && flt.empty() && skips.empty(), "no diagnostic lines when off");
    f.check(diagReads == 0,
            "parameters read " + std::to_string(diagReads) + " times with the switches off");
    return f.text;
  }

  const TargetEncoderParams a = live.encoder->parameters();
  const std::string actual = "actualCrf=" + std::to_string(static_cast<int>(a.crf)) + ".0 ";
  // Every encoded frame has its line, busy or not.
  f.check(diag.size() == live.framesQueued.load() && diag.size() >= 3,
          "one ENC-DIAG line per encoded frame, saw " + std::to_string(diag.size()) + " for " +
              std::to_string(live.framesQueued.load()));
  long long total = 0;
  for (size_t i = 0; i < diag.size(); ++i) {
    const std::string& l = diag[i];
    const std::string type = i == 0 ? "type=I " : "type=P ";
    f.check(l.rfind("[7] ENC-DIAG sid=live display=1 " + type + "size=", 0) == 0,
            "ENC-DIAG head: " + l);
    f.check(l.find("B crfAvg=") != std::string::npos, "size in bytes: " + l);
    f.check(l.find("policyCrfMax=27 ") != std::string::npos, "policy cap: " + l);
    f.check(l.find(actual) != std::string::npos, "x264's rate factor " + actual + ": " + l);
    f.check(l.find("actualBr=" + std::to_string(a.vbvMaxKbit) + "kbit ") != std::string::npos,
            "x264's VBV rate: " + l);
    f.check(field(l, "qpMax") == a.qpMax, "x264's QP limit: " + l);
    f.check(l.find("rfMode=stable") != std::string::npos, "regime: " + l);
    if (i < 3) total += field(l, "size");
  }
  if (diag.size() >= 3) {
    // ENC-DIAG sizes are the access units' own: their sum is what the session counted.
    f.check(total == threeFramesBytes, "sizes sum to " + std::to_string(total) +
                                           ", session counted " +
                                           std::to_string(threeFramesBytes));
    f.check(field(diag[0], "size") > field(diag[1], "size"), "the I picture is the largest");
  }
  f.check(flt.size() == 3, "three FLT-ENCODE lines, saw " + std::to_string(flt.size()));
  for (size_t i = 0; i < flt.size() && i < diag.size(); ++i) {
    const std::string& l = flt[i];
    f.check(l.find(i == 0 ? " type=IDR " : " type=P ") != std::string::npos, "FLT type: " + l);
    f.check(field(l, "bytes") == field(diag[i], "size"), "FLT bytes match: " + l);
    f.check(field(l, "sourceTick") == static_cast<long long>(i + 1), "FLT tick: " + l);
    f.check(l.find(" dirty=0.3000 ") != std::string::npos, "FLT dirty: " + l);
    f.check(l.find(" routeReady=1") != std::string::npos, "FLT route: " + l);
  }
  f.check(skips.size() == 3, "route skips traced for the three busy frames only, saw " +
                                 std::to_string(skips.size()));
  for (const auto& l : skips) {
    f.check(l.find("sid=noroute display=1 ") != std::string::npos &&
                l.find(" reason=route-not-ready dirty=0.3000") != std::string::npos,
            "skip line: " + l);
  }
  return f.text;
}

void runChild(const char* value) {
  setenv("QUENDIX_ENC_DIAG", value, 1);
  setenv("QUENDIX_FRAME_LIFECYCLE_TRACE", value, 1);
  // The stable regime's pressure gate reads this machine's real send times: on a busy one it
  // would skip frames the test counts.
  setenv("QUENDIX_RF_CAP_STABLE_PRESSURE_GATE", "0", 1);
  const std::string failures = encodeThreeFrames(std::string(value) == "1");
  std::fprintf(stderr, "%s", failures.empty() ? "ALL-OK\n" : failures.c_str());
  std::fflush(stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

TEST(EncodeDiagLines, SwitchesOnLogEveryEncodedFrameWithX264sOwnFigures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runChild("1"), ::testing::ExitedWithCode(0), "ALL-OK");
}

TEST(EncodeDiagLines, SwitchesOffLogNothingAndReadNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runChild("0"), ::testing::ExitedWithCode(0), "ALL-OK");
}

}  // namespace
}  // namespace quendix::host
