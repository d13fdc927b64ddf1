#pragma once
// A private Xvfb of one 3840x1080 screen split into two RandR monitors, QX-LEFT and QX-RIGHT,
// each 1920x1080. A second Xvfb screen would not be a RandR monitor; monitors are set through
// libXrandr (the XCB request drops the connection on this server version). The first monitor
// takes the screen's only output, so no automatic monitor spanning both is left behind. Xlib's
// macros stay inside TwoMonitorXvfb.cpp.
#include <string>

#include "PrivateXvfb.h"

namespace quendix::testing {

class TwoMonitorXvfb {
 public:
  TwoMonitorXvfb();
  [[nodiscard]] bool ready() const { return ok_; }
  [[nodiscard]] const std::string& name() const { return xvfb_.name(); }

 private:
  PrivateXvfb xvfb_;
  bool ok_ = false;
};

// Fills the left monitor with `left` and the right one with `right` (0xRRGGBB).
class MonitorPainter {
 public:
  explicit MonitorPainter(const std::string& display);
  ~MonitorPainter();
  MonitorPainter(const MonitorPainter&) = delete;
  MonitorPainter& operator=(const MonitorPainter&) = delete;
  [[nodiscard]] bool ok() const { return dpy_ != nullptr; }
  void paint(unsigned long left, unsigned long right);

 private:
  void* dpy_ = nullptr;
  void* gc_ = nullptr;
};

}  // namespace quendix::testing
