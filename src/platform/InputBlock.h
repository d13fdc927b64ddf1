#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The host's own keyboards and mice switched off while a viewer works: each physical slave
// pointer and keyboard of the X display gets its XInput2 "Device Enabled" set to 0. The XTest
// devices stay on, so input injected for the viewer still arrives.
namespace quendix::platform {

// One X input device: its XInput2 id and name (both are checked before a device is switched
// back on, since ids are reused after a server restart).
struct InputDeviceRecord {
  int32_t id = 0;
  std::string name;
  bool operator==(const InputDeviceRecord&) const = default;
};

// One connection to the display; one thread at a time.
class InputBlock {
 public:
  virtual ~InputBlock() = default;
  // The physical slave pointers and keyboards that are on now: the ones the next
  // disablePhysical() switches off.
  [[nodiscard]] virtual std::vector<InputDeviceRecord> enabledPhysical() = 0;
  // Switches off every enabled physical slave pointer and keyboard, including ones plugged in
  // or switched on since the last call. True when no device was refused; `disabled()` then
  // lists every device this object has switched off so far.
  virtual bool disablePhysical(std::string& error) = 0;
  // Switches back on every device this object switched off; the list empties.
  virtual void enableAll() = 0;
  [[nodiscard]] virtual const std::vector<InputDeviceRecord>& disabled() const = 0;
};

// Null with the reason in `error` when the display or its XInput 2 cannot be used.
[[nodiscard]] std::unique_ptr<InputBlock> openInputBlockXi2(const std::string& display,
                                                            std::string& error);

// Switches on the listed devices of `display` whose id still carries the same name (a
// device left off by a process that ended without doing so). Returns how many were switched
// on; -1 with the reason in `error` when the display cannot be used.
int enableInputDevices(const std::string& display, const std::vector<InputDeviceRecord>& devices,
                       std::string& error);

// The display's physical slave pointers and keyboards, switched off ones too (no XTest
// device), and whether a device is enabled; for tests and diagnostics.
[[nodiscard]] std::vector<InputDeviceRecord> physicalInputDevices(const std::string& display);
[[nodiscard]] std::optional<bool> inputDeviceEnabled(const std::string& display, int32_t id);

}  // namespace quendix::platform
