// Service bridge byte streams into ServiceFrameCutter, each message taken into every reader of
// both ends.
//
// Input: records of [flags, u16 length, bytes]; the bytes of all records form one stream,
// appended record by record. Checks: whatever the split, the messages taken equal those of the
// whole stream appended at once, each is an object, and each survives encode and cut again.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "net/ServiceMessages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quendix::fuzz::initLogging();
  return 0;
}

namespace {

using nlohmann::json;
using quendix::net::ServiceFrameCutter;

void readAll(const json& m) {
  using namespace quendix::net;
  (void)serviceMessageType(m);
  (void)readServiceState(m);
  (void)readApprovalRequest(m);
  (void)readApprovalDismissed(m);
  (void)readViewerConnected(m);
  (void)readViewerDisconnected(m);
  (void)readViewerState(m);
  (void)readViewerProfile(m);
  (void)readHostNotice(m);
  (void)readPresenceResult(m);
  (void)readGuiRegisterPid(m);
  (void)readSessionControl(m);
  (void)readApprovalResponse(m);
  (void)readQueryPresence(m);
  (void)readInputBlockEscape(m);
}

void drain(ServiceFrameCutter& cutter, std::vector<json>& taken) {
  for (;;) {
    json out;
    const auto result = cutter.take(out);
    if (result == ServiceFrameCutter::Result::kNeedMore) return;
    if (result == ServiceFrameCutter::Result::kTaken) {
      QX_FUZZ_CHECK(out.is_object());
      taken.push_back(std::move(out));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quendix::fuzz::RecordReader in(data, size);
  // A small body limit lets short inputs reach the oversize skip.
  const uint32_t limit = size > 0 && (data[0] & 1) ? 64 : quendix::net::kMaxServiceBody;
  ServiceFrameCutter split(limit);
  std::vector<uint8_t> stream;
  std::vector<json> taken;
  while (!in.done()) {
    (void)in.byte();
    const auto bytes = in.chunk();
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    split.append(bytes.data(), bytes.size());
    drain(split, taken);
  }
  ServiceFrameCutter whole(limit);
  std::vector<json> once;
  whole.append(stream.data(), stream.size());
  drain(whole, once);
  QX_FUZZ_CHECK(taken == once);
  for (const json& m : taken) {
    readAll(m);
    const std::vector<uint8_t> frame = quendix::net::encodeServiceFrame(m);
    ServiceFrameCutter again;
    again.append(frame.data(), frame.size());
    json back;
    if (frame.size() - 4 <= quendix::net::kMaxServiceBody) {
      QX_FUZZ_CHECK(again.take(back) == ServiceFrameCutter::Result::kTaken);
    }
  }
  return 0;
}
