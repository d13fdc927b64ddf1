// Display modes on RandR: each connected output with a CRTC is one display; a commit sets the
// staged CRTCs under a server grab, growing the screen before and shrinking it after.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/DisplayModes.h"
#include "platform/XcbConnect.h"

namespace quendix::platform {

namespace {

// Owns one malloc'd xcb reply, so the early returns and continues below free it; a failed request
// is held as null and tests false.
template <typename T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Width and height are the area covered on the screen, after rotation, so for a quarter turn they
// are the mode's size swapped.
struct CrtcState {
  xcb_randr_crtc_t crtc = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  xcb_randr_mode_t mode = 0;
  uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  std::vector<xcb_randr_output_t> outputs;
};

// The description goes to callers; the ids stay here to turn a requested size back into a RandR
// mode. Several ids may share one size.
struct OutputState {
  DisplayOutput desc;
  xcb_randr_output_t output = 0;
  xcb_randr_crtc_t crtc = 0;
  std::vector<std::pair<DisplayModeSize, xcb_randr_mode_t>> modeIds;  // RandR order
};

// One reading of the configuration. The timestamp goes back to the server with each CRTC change,
// which lets it refuse a change based on an outdated configuration.
struct Snapshot {
  xcb_timestamp_t configTimestamp = 0;
  std::vector<OutputState> outputs;
  std::map<xcb_randr_crtc_t, CrtcState> crtcs;  // CRTCs with a mode
};

class RandrDisplayModes : public DisplayModes {
 public:
  // Takes over the connection. The ratios are computed once from the size at opening; a zero pixel
  // count would divide by zero, so a fixed ratio stands in.
  RandrDisplayModes(xcb_connection_t* c, const xcb_screen_t& screen)
      : c_(c),
        root_(screen.root),
        mmPerPxW_(screen.width_in_pixels
                      ? double(screen.width_in_millimeters) / screen.width_in_pixels
                      : 0.26),
        mmPerPxH_(screen.height_in_pixels
                      ? double(screen.height_in_millimeters) / screen.height_in_pixels
                      : 0.26) {}
  ~RandrDisplayModes() override { xcb_disconnect(c_); }

  std::vector<DisplayOutput> enumerate() override {
    std::lock_guard lock(mutex_);
    std::vector<DisplayOutput> out;
    Snapshot snap;
    if (!read(snap)) return out;
    for (const auto& o : snap.outputs) out.push_back(o.desc);
    return out;
  }

  // Checks the request against a fresh reading, so a failed read is reported as a missing output.
  // Staging the same output again replaces its earlier size.
  int32_t stage(const std::string& output, uint32_t width, uint32_t height) override {
    std::lock_guard lock(mutex_);
    Snapshot snap;
    if (!read(snap)) return kNoSuchOutput;
    for (const auto& o : snap.outputs) {
      if (o.desc.name != output) continue;
      for (const auto& [size, id] : o.modeIds) {
        if (size.width == width && size.height == height) {
          staged_[output] = {width, height};
          return kOk;
        }
      }
      return kBadMode;
    }
    return kNoSuchOutput;
  }

  bool commit() override {
    std::lock_guard lock(mutex_);
    // Emptied before anything is applied, so a failed commit is not repeated by the next one.
    auto staged = std::exchange(staged_, {});
    if (staged.empty()) return true;
    // With the server grabbed, no other client can change the configuration between the reading
    // and the last change. apply() has no exit that skips the ungrab, and the flush sends it at
    // once; left in the buffer, it would keep other clients frozen.
    xcb_grab_server(c_);
    const bool ok = apply(staged);
    xcb_ungrab_server(c_);
    xcb_flush(c_);
    return ok;
  }

 private:
  // Fills the snapshot in two passes, CRTCs first because outputs take their position and size
  // from them. The "current" request returns what the server already knows without probing the
  // hardware. Each CRTC and output costs a further round trip.
  bool read(Snapshot& snap) {
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr));
    if (!res) return false;
    snap.configTimestamp = res->config_timestamp;
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.p);
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(res.p);
    // Outputs list modes by id only; the sizes are in the shared resource list. An id missing
    // there gives false and the mode is skipped.
    auto sizeOf = [&](xcb_randr_mode_t id, DisplayModeSize& size) {
      for (int i = 0; i < modeCount; ++i) {
        if (modes[i].id == id) {
          size = {modes[i].width, modes[i].height};
          return true;
        }
      }
      return false;
    };
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.p);
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(res.p);
    for (int i = 0; i < crtcCount; ++i) {
      Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
          c_, xcb_randr_get_crtc_info(c_, crtcs[i], res->config_timestamp), nullptr));
      if (!info || info->mode == XCB_NONE) continue;
      CrtcState s;
      s.crtc = crtcs[i];
      s.x = info->x;
      s.y = info->y;
      s.width = info->width;
      s.height = info->height;
      s.mode = info->mode;
      s.rotation = info->rotation;
      const xcb_randr_output_t* outs = xcb_randr_get_crtc_info_outputs(info.p);
      s.outputs.assign(outs, outs + xcb_randr_get_crtc_info_outputs_length(info.p));
      snap.crtcs[s.crtc] = std::move(s);
    }
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.p);
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(res.p);
    for (int i = 0; i < outputCount; ++i) {
      Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
          c_, xcb_randr_get_output_info(c_, outputs[i], res->config_timestamp), nullptr));
      if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED) continue;
      // A connected output that is switched off has no CRTC in the map and is left out. Every
      // output kept therefore has an entry there, which apply() relies on.
      auto crtc = snap.crtcs.find(info->crtc);
      if (info->crtc == XCB_NONE || crtc == snap.crtcs.end()) continue;
      OutputState o;
      o.output = outputs[i];
      o.crtc = info->crtc;
      const uint8_t* name = xcb_randr_get_output_info_name(info.p);
      // The name in the reply has no terminating NUL, so its length must be passed.
      o.desc.name.assign(reinterpret_cast<const char*>(name),
                         static_cast<size_t>(xcb_randr_get_output_info_name_length(info.p)));
      o.desc.x = crtc->second.x;
      o.desc.y = crtc->second.y;
      o.desc.width = crtc->second.width;
      o.desc.height = crtc->second.height;
      const xcb_randr_mode_t* ids = xcb_randr_get_output_info_modes(info.p);
      const int idCount = xcb_randr_get_output_info_modes_length(info.p);
      for (int m = 0; m < idCount; ++m) {
        DisplayModeSize size;
        if (!sizeOf(ids[m], size)) continue;
        o.modeIds.emplace_back(size, ids[m]);
        // Modes that differ only in refresh rate share a size: callers see it once, while modeIds
        // keeps each id.
        if (std::find(o.desc.modes.begin(), o.desc.modes.end(), size) == o.desc.modes.end()) {
          o.desc.modes.push_back(size);
        }
      }
      snap.outputs.push_back(std::move(o));
    }
    return true;
  }

  // Works in steps: match staged names to CRTCs, compute the screen size needed, grow, set the
  // CRTCs, then shrink. False can also mean that only some of the changes took effect.
  bool apply(const std::map<std::string, DisplayModeSize>& staged) {
    Snapshot snap;
    // Read again under the grab, since outputs and modes may have changed after stage() accepted
    // them.
    if (!read(snap)) return false;
    // The new CRTC settings; positions stay.
    std::map<xcb_randr_crtc_t, CrtcState> next = snap.crtcs;
    std::vector<xcb_randr_crtc_t> changed;
    bool ok = true;
    for (const auto& [name, size] : staged) {
      const OutputState* o = nullptr;
      for (const auto& candidate : snap.outputs) {
        if (candidate.desc.name == name) o = &candidate;
      }
      // An output that has gone makes the result false but does not stop the other staged changes.
      if (!o) {
        ok = false;
        continue;
      }
      xcb_randr_mode_t mode = XCB_NONE;
      // The first id of the right size wins, so of two 1920x1080 modes the one listed earlier by
      // the output is used.
      for (const auto& [s, id] : o->modeIds) {
        if (s == size) {
          mode = id;
          break;
        }
      }
      if (mode == XCB_NONE) {
        ok = false;
        continue;
      }
      CrtcState& c = next[o->crtc];
      // Modes are listed unrotated. At 90 or 270 degrees a 1920x1080 mode covers 1080x1920 of the
      // screen, and the sum below needs that area.
      const bool swap =
          (c.rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
      c.mode = mode;
      c.width = swap ? size.height : size.width;
      c.height = swap ? size.width : size.height;
      // Mirrored outputs share a CRTC: it is set once, with the size staged for the later name.
      if (std::find(changed.begin(), changed.end(), o->crtc) == changed.end()) {
        changed.push_back(o->crtc);
      }
    }
    if (changed.empty()) return ok;

    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
    if (!geometry) return false;
    uint32_t curW = geometry->width;
    uint32_t curH = geometry->height;
    uint32_t newW = 1;
    uint32_t newH = 1;
    // The screen must hold every active CRTC, changed or not. 1920x1080 at x = 0 beside 1280x1024
    // at x = 1920 needs 3200x1080.
    for (const auto& [id, c] : next) {
      newW = std::max<uint32_t>(newW, static_cast<uint32_t>(std::max(0, c.x)) + c.width);
      newH = std::max<uint32_t>(newH, static_cast<uint32_t>(std::max(0, c.y)) + c.height);
    }
    // Updates curW and curH only on success, so the comparison after the CRTC changes sees the
    // real size. The 0.5 rounds the millimetres to nearest.
    auto setScreen = [&](uint32_t w, uint32_t h) {
      xcb_void_cookie_t ck = xcb_randr_set_screen_size_checked(
          c_, root_, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
          static_cast<uint32_t>(std::max(1.0, w * mmPerPxW_ + 0.5)),
          static_cast<uint32_t>(std::max(1.0, h * mmPerPxH_ + 0.5)));
      xcb_generic_error_t* error = xcb_request_check(c_, ck);
      const bool done = error == nullptr;
      std::free(error);
      if (done) {
        curW = w;
        curH = h;
      }
      return done;
    };
    // The server refuses a CRTC that reaches outside the screen and a screen too small for its
    // active CRTCs. Going from 1920x1080 to 1280x1440 therefore passes through 1920x1440. If
    // growing fails, no CRTC has been touched yet.
    const uint32_t growW = std::max(curW, newW);
    const uint32_t growH = std::max(curH, newH);
    if ((growW != curW || growH != curH) && !setScreen(growW, growH)) return false;
    for (xcb_randr_crtc_t id : changed) {
      const CrtcState& c = next[id];
      Reply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
          c_,
          xcb_randr_set_crtc_config(c_, id, XCB_CURRENT_TIME, snap.configTimestamp,
                                    static_cast<int16_t>(c.x), static_cast<int16_t>(c.y), c.mode,
                                    c.rotation, static_cast<uint32_t>(c.outputs.size()),
                                    c.outputs.data()),
          nullptr));
      // A refusal is recorded and the remaining CRTCs are still tried.
      if (!reply || reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) ok = false;
    }
    // A CRTC that was refused may still need the old area; the server then rejects the shrink as
    // well and the larger screen stays.
    if ((newW != curW || newH != curH) && !setScreen(newW, newH)) ok = false;
    return ok;
  }

  std::mutex mutex_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  // Millimetres follow the pixels so the reported density stays the same.
  double mmPerPxW_;
  double mmPerPxH_;
  std::map<std::string, DisplayModeSize> staged_;
};

}  // namespace

std::unique_ptr<DisplayModes> openRandrDisplayModes(const std::string& display,
                                                    std::string& error) {
  int screenNumber = 0;
  xcb_connection_t* c = xcbConnect(display.c_str(), &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    error = "cannot open display";
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    error = "no such screen";
    xcb_disconnect(c);
    return nullptr;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  // The server answers with a version no higher than the 1.5 asked for. Version 1.2 is the first
  // with CRTCs and outputs, which everything above uses.
  Reply<xcb_randr_query_version_reply_t> version(
      ext && ext->present
          ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr)
          : nullptr);
  if (!version || (version->major_version == 1 && version->minor_version < 2)) {
    error = "RandR 1.2 or later is not available";
    xcb_disconnect(c);
    return nullptr;
  }
  // The screen record belongs to the connection; the constructor only copies values out of it.
  return std::make_unique<RandrDisplayModes>(c, *it.data);
}

}  // namespace quendix::platform
