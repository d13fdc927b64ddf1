// The viewer's input messages into the host's injector. The input is the JSON text of one
// message; the first byte decides whether input is allowed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/BoundedJson.h"
#include "host/HostInput.h"
#include "platform/Utf8.h"
#include "platform/input/InputInjector.h"

namespace {

class NullInjector final : public quendix::platform::InputInjector {
 public:
  bool moveTo(int, int) override { return true; }
  bool button(int, bool) override { return true; }
  // Returns false for a notch count outside the host's own limit, in either direction.
  bool wheel(int notches) override { return notches >= -quendix::host::HostInput::kMaxWheelNotches &&
                                            notches <= quendix::host::HostInput::kMaxWheelNotches; }
  bool key(std::string_view code, bool) override {
    return quendix::platform::linuxKeyForCode(code) != 0;
  }
  // Decoding cannot yield more elements than there are bytes: "é" is two bytes and one element.
  bool typeText(std::string_view utf8) override {
    return quendix::platform::decodeUtf8(utf8).size() <= utf8.size();
  }
  void releaseAll() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendix;
  if (size == 0) return 0;
  static NullInjector injector;
  // Displays 0 to 3 lie side by side, so index 2 starts at x = 3840; a higher index has no
  // geometry.
  host::HostInput input(injector, [](int index) -> std::optional<host::InputGeometry> {
    if (index > 3) return std::nullopt;
    return host::InputGeometry{index * 1920, 0, 1920, 1080};
  });
  // Bit 0 alone decides: '1' (0x31) allows input and '0' (0x30) does not.
  const bool allowed = (data[0] & 1) != 0;
  const nlohmann::json message =
      parseJsonBounded(std::string(reinterpret_cast<const char*>(data + 1), size - 1), 64);
  // Called even when input is not allowed, so that the handler's treatment of that case runs too.
  if (!message.is_discarded()) input.handle(message, allowed);
  return 0;
}
