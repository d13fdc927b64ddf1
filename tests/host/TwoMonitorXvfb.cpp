/*
 * Builds a two-monitor X display for tests and paints each half in its own colour. The constructor
 * uses a short-lived connection to find the output for the left monitor, define both monitors and
 * count what the server then reports; only a count of exactly two leaves the display ready. The
 * painter keeps its own connection and graphics context for its whole life.
 */
#include "TwoMonitorXvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

namespace quendix::testing {

namespace {

// A null output makes a monitor with no outputs, as for the right one. True means only that the
// request was issued; the count in the constructor tells whether the server took it.
bool setMonitor(Display* dpy, Window root, const char* name, int x, RROutput* output) {
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy, output ? 1 : 0);
  if (!m) return false;
  m->name = XInternAtom(dpy, name, False);
  m->primary = x == 0 ? True : False;
  m->automatic = False;
  m->x = x;
  m->y = 0;
  m->width = 1920;
  m->height = 1080;
  m->mwidth = 508;
  m->mheight = 286;
  if (output) m->outputs[0] = *output;
  XRRSetMonitor(dpy, root, m);
  XRRFreeMonitors(m);
  return true;
}

}  // namespace

TwoMonitorXvfb::TwoMonitorXvfb() : xvfb_(3840, 1080) {
  if (xvfb_.name().empty()) return;
  Display* dpy = XOpenDisplay(xvfb_.name().c_str());
  if (!dpy) return;
  const Window root = DefaultRootWindow(dpy);
  RROutput screenOutput = 0;
  if (XRRScreenResources* res = XRRGetScreenResources(dpy, root)) {
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
      // The id is copied out here because the list it comes from is freed below.
      if (info && std::strcmp(info->name, "screen") == 0) screenOutput = res->outputs[i];
      if (info) XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
  }
  ok_ = screenOutput != 0 && setMonitor(dpy, root, "QX-LEFT", 0, &screenOutput) &&
        setMonitor(dpy, root, "QX-RIGHT", 1920, nullptr);
  XSync(dpy, False);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
  if (monitors) XRRFreeMonitors(monitors);
  ok_ = ok_ && count == 2;
  XCloseDisplay(dpy);
}

MonitorPainter::MonitorPainter(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  dpy_ = dpy;
  gc_ = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
}

MonitorPainter::~MonitorPainter() {
  if (!dpy_) return;
  auto* dpy = static_cast<Display*>(dpy_);
  XFreeGC(dpy, static_cast<GC>(gc_));
  XCloseDisplay(dpy);
}

void MonitorPainter::paint(unsigned long left, unsigned long right) {
  // After a failed open both pointers are null, so painting does nothing.
  if (!dpy_) return;
  auto* dpy = static_cast<Display*>(dpy_);
  auto gc = static_cast<GC>(gc_);
  XSetForeground(dpy, gc, left);
  XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, 1920, 1080);
  XSetForeground(dpy, gc, right);
  XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 1920, 0, 1920, 1080);
  XSync(dpy, False);
}

}  // namespace quendix::testing
