#pragma once

#include <memory>
#include <string>

// The host's monitors switched off while a viewer works, by DPMS "force off". The framebuffer
// is untouched, so capture still sends the desktop; nothing is drawn over the screen.
namespace quendix::platform {

// One connection to the display; one thread at a time.
class ScreenBlank {
 public:
  virtual ~ScreenBlank() = default;
  // Turns the monitors off, again when something (local input, another client) turned them
  // on. False with the reason in `error` when the server refused.
  virtual bool forceOff(std::string& error) = 0;
  // Turns the monitors on and puts back the DPMS setting found at open.
  virtual void restore() = 0;
  // The DPMS setting found at open (off: the user's "never blank"), which restore() puts back.
  [[nodiscard]] virtual bool dpmsWasEnabled() const = 0;
};

// Null with the reason in `error` when the display cannot be opened or has no usable DPMS
// (Xvfb, for one, has no DPMS extension).
[[nodiscard]] std::unique_ptr<ScreenBlank> openScreenBlankDpms(const std::string& display,
                                                               std::string& error);

// For a process that ended with the monitors forced off: turns them on and puts back the DPMS
// setting `dpmsWasEnabled`. False with the reason in `error` when the display cannot be used.
bool restoreScreenDpms(const std::string& display, bool dpmsWasEnabled, std::string& error);

}  // namespace quendix::platform
