/*
 * Switches the host's monitors off and on through the X server's DPMS extension, over an XCB
 * connection. openScreenBlankDpms() connects, checks that the display can do it, notes whether
 * DPMS was enabled, and hands both connection and setting to a ScreenBlankDpms. That object forces
 * the monitors off on request and undoes it in restore(), which its destructor also runs.
 * restoreScreenDpms() does a similar undo on a connection of its own, for a caller that has just
 * the saved setting.
 */
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/ScreenBlank.h"
#include "platform/XcbConnect.h"

namespace quendix::platform {

namespace {

// XCB replies are allocated with malloc, so they are released with free(), not delete. A null
// reply gives an empty pointer.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> own(T* reply) {
  return std::unique_ptr<T, decltype(&std::free)>(reply, &std::free);
}

class ScreenBlankDpms final : public ScreenBlank {
 public:
  ScreenBlankDpms(xcb_connection_t* c, bool wasEnabled) : c_(c), wasEnabled_(wasEnabled) {}
  ~ScreenBlankDpms() override {
    // Must come before the disconnect, since restore() still sends requests on c_.
    restore();
    xcb_disconnect(c_);
  }
  ScreenBlankDpms(const ScreenBlankDpms&) = delete;
  ScreenBlankDpms& operator=(const ScreenBlankDpms&) = delete;

  bool forceOff(std::string& error) override {
    auto info = own(xcb_dpms_info_reply(c_, xcb_dpms_info(c_), nullptr));
    if (!info) {
      error = "the display connection failed";
      return false;
    }
    // Nothing is sent and forced_ stays as it is, so monitors that were already off before the
    // first call are not turned on by restore().
    if (info->state && info->power_level == XCB_DPMS_DPMS_MODE_OFF) return true;
    // Force-level needs DPMS switched on; the setting found at open comes back at restore().
    if (!info->state) {
      if (xcb_generic_error_t* e = xcb_request_check(c_, xcb_dpms_enable_checked(c_))) {
        std::free(e);
        error = "the X server refused to enable DPMS";
        return false;
      }
    }
    // The check waits for the server's answer, so a refusal is known before true is returned.
    if (xcb_generic_error_t* e =
            xcb_request_check(c_, xcb_dpms_force_level_checked(c_, XCB_DPMS_DPMS_MODE_OFF))) {
      std::free(e);
      error = "the X server refused to turn the monitors off";
      return false;
    }
    forced_ = true;
    return true;
  }

  [[nodiscard]] bool dpmsWasEnabled() const override { return wasEnabled_; }

  void restore() override {
    if (!forced_) return;
    // Cleared so that the destructor's call after an explicit restore() sends nothing.
    forced_ = false;
    xcb_dpms_force_level(c_, XCB_DPMS_DPMS_MODE_ON);
    // forceOff() leaves DPMS enabled, so only a setting that was off at open needs a request.
    if (!wasEnabled_) xcb_dpms_disable(c_);
    // Unchecked requests may sit in XCB's buffer; the flush sends them now.
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  bool wasEnabled_;
  bool forced_ = false;
};

}  // namespace

bool restoreScreenDpms(const std::string& display, bool dpmsWasEnabled, std::string& error) {
  xcb_connection_t* c = xcbConnect(display.c_str(), nullptr);
  bool ok = false;
  if (xcb_connection_has_error(c)) {
    error = "cannot open display " + display;
  } else if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_dpms_id);
             !ext || !ext->present) {
    error = "the X server has no DPMS";
  } else {
    xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
    xcb_void_cookie_t last =
        dpmsWasEnabled ? xcb_dpms_enable_checked(c) : xcb_dpms_disable_checked(c);
    if (xcb_generic_error_t* e = xcb_request_check(c, last)) {
      std::free(e);
      error = "the X server refused the DPMS setting";
    } else {
      ok = true;
    }
  }
  xcb_disconnect(c);
  return ok;
}

std::unique_ptr<ScreenBlank> openScreenBlankDpms(const std::string& display, std::string& error) {
  xcb_connection_t* c = xcbConnect(display.c_str(), nullptr);
  auto fail = [&](const std::string& why) -> std::unique_ptr<ScreenBlank> {
    error = why;
    xcb_disconnect(c);
    return nullptr;
  };
  if (xcb_connection_has_error(c)) return fail("cannot open display " + display);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_dpms_id);
  if (!ext || !ext->present) return fail("the X server has no DPMS");
  auto capable = own(xcb_dpms_capable_reply(c, xcb_dpms_capable(c), nullptr));
  if (!capable || !capable->capable) return fail("the display is not DPMS capable");
  auto info = own(xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr));
  if (!info) return fail("the X server does not report its DPMS state");
  // The object owns the connection from here; the failures above release it through fail().
  return std::make_unique<ScreenBlankDpms>(c, info->state != 0);
}

}  // namespace quendix::platform
