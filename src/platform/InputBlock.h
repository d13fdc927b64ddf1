#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The host's own keyboards and mice kept from the desktop while a viewer works: each physical
// slave pointer and keyboard of the X display is detached from its master (floated), so its
// input reaches no window, while this object still reads its raw keys: Ctrl+Alt+End pressed on
// one of them is the host user's way out. The XTest devices stay attached, so input injected
// for the viewer still arrives.
namespace quendix::platform {

// One X input device: its XInput2 id and name (both are checked before a device is put back,
// since ids are reused after a server restart), and the master it was attached to (0: not
// known).
struct InputDeviceRecord {
  int32_t id = 0;
  std::string name;
  int32_t master = 0;
  bool operator==(const InputDeviceRecord& o) const { return id == o.id && name == o.name; }
};

// The fixed chord that ends a block from the host's own keyboard: Ctrl and Alt (either side)
// held while End goes down. Fed X key codes (evdev code + 8) of the physical keyboards; the
// position of the keys counts, not the layout.
class EscapeChord {
 public:
  static constexpr uint32_t kControlLeft = 37, kControlRight = 105;
  static constexpr uint32_t kAltLeft = 64, kAltRight = 108;
  static constexpr uint32_t kEnd = 115;
  // True when this press completes the chord.
  bool onKey(uint32_t keycode, bool down);
  void reset() { down_.clear(); }

 private:
  std::set<uint32_t> down_;
};

// One connection to the display; one thread at a time, except interrupt().
class InputBlock {
 public:
  virtual ~InputBlock() = default;
  // The physical slave pointers and keyboards that reach the desktop now (attached and
  // enabled): the ones the next detachPhysical() detaches.
  [[nodiscard]] virtual std::vector<InputDeviceRecord> activePhysical() = 0;
  // Detaches every physical slave pointer and keyboard that reaches the desktop, including
  // ones plugged in or attached since the last call. True when no device was refused;
  // `detached()` then lists every device this object has detached so far.
  virtual bool detachPhysical(std::string& error) = 0;
  // Attaches every device this object detached back to its master; the list empties.
  virtual void reattachAll() = 0;
  [[nodiscard]] virtual const std::vector<InputDeviceRecord>& detached() const = 0;

  enum class Wait { kTimeout, kEscape, kChanged, kInterrupted, kLost };
  // Reads the detached devices' raw keys for up to `timeoutMs`: kEscape when the escape chord
  // went down on one of them, kChanged when devices came or went (attach, plug),
  // kInterrupted after interrupt(), kLost when the display connection failed.
  virtual Wait waitForEscape(int timeoutMs) = 0;
  // Makes a waitForEscape() in another thread return at once; any thread.
  virtual void interrupt() = 0;
};

// Null with the reason in `error` when the display or its XInput 2 cannot be used.
[[nodiscard]] std::unique_ptr<InputBlock> openInputBlockXi2(const std::string& display,
                                                            std::string& error);

// Puts back the listed devices of `display` whose id still carries the same name (devices left
// detached or switched off by a process that ended without putting them back): switched on
// when off, attached to their master when floating. Returns how many were put back; -1 with
// the reason in `error` when the display cannot be used.
int restoreInputDevices(const std::string& display, const std::vector<InputDeviceRecord>& devices,
                        std::string& error);

// The display's physical slave pointers and keyboards, detached and switched off ones too (no
// XTest device), and whether a device's input reaches the desktop (enabled and attached); for
// tests and diagnostics.
[[nodiscard]] std::vector<InputDeviceRecord> physicalInputDevices(const std::string& display);
[[nodiscard]] std::optional<bool> inputDeviceActive(const std::string& display, int32_t id);

}  // namespace quendix::platform
