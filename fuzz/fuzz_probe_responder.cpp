// Probe datagrams from the network into the probe responder. Each input is split into
// datagrams by a leading length byte, so one run can start, restart and complete probes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/CongCtrlConfig.h"
#include "net/ProbeRecord.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"
#include "viewer/ProbeResponder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendix;
  static platform::FakeEnv env;
  static const net::CongCtrlConfig config = net::CongCtrlConfig::fromEnv(env);
  platform::FakeClock clock;
  bool connected = true;
  viewer::ProbeResponder::Hooks hooks;
  hooks.sendInput = [](const std::string&) { return true; };
  hooks.peerConnected = [&connected] { return connected; };
  viewer::ProbeResponder responder(clock, config, std::move(hooks));
  net::ProbeRecord record;
  size_t at = 0;
  while (at < size) {
    const size_t length = data[at] * 6u;
    ++at;
    const size_t take = length < size - at ? length : size - at;
    clock.advanceUs(data[at - 1] * 37);
    connected = (data[at - 1] & 1) == 0;
    responder.onProbePacket(record, data + at, take);
    at += take;
  }
  return 0;
}
