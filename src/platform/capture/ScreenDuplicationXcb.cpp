/*
 * Captures one monitor of an X11 desktop over a connection of its own. open() builds the object
 * and init() sets up damage tracking, cursor and motion events and, where possible, shared memory.
 * acquire() drains X events into flags and counters, sleeps until one of them matters, and turns
 * them into one held frame. dirtyRects(), pointerShape() and copyImage() answer only while that
 * frame is held, until releaseFrame() or the next acquire(). A change of the monitor's geometry
 * sets a flag that is never cleared, so the caller then has to open a new duplication.
 */
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/XcbConnect.h"
#include "platform/capture/ScreenDuplication.h"
#include "platform/capture/XcbMonitors.h"

namespace quendix::platform {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Also wraps the errors from xcb_request_check, where null means the request succeeded.
template <typename T>
Reply<T> reply(T* p) {
  return Reply<T>(p, &std::free);
}

// Monotonic, so deadlines and poll intervals do not jump when the wall clock is set.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The server assigns each extension's event numbers at run time, so drainEvents() can only
// recognise events relative to the base stored here.
bool extensionPresent(xcb_connection_t* c, xcb_extension_t* id, uint8_t* firstEvent) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, id);
  if (ext == nullptr || ext->present == 0) return false;
  if (firstEvent != nullptr) *firstEvent = ext->first_event;
  return true;
}

// XFixes hands cursor pixels as premultiplied ARGB words; the pointer report wants straight
// alpha in B, G, R, A byte order.
void unpremultiply(const uint32_t* argb, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    uint32_t r = (p >> 16) & 0xFF;
    uint32_t g = (p >> 8) & 0xFF;
    uint32_t b = p & 0xFF;
    // Avoids dividing by zero; a fully transparent pixel has no colour to recover. Alpha 255 needs
    // no change.
    if (a == 0) {
      r = g = b = 0;
    } else if (a < 255) {
      // Adding a / 2 rounds to nearest: red 64 at alpha 128 gives (16320 + 64) / 128 = 128. The
      // cap handles channels larger than their alpha: 200 at alpha 100 would give 510.
      r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
    }
    out[i * 4] = static_cast<uint8_t>(b);
    out[i * 4 + 1] = static_cast<uint8_t>(g);
    out[i * 4 + 2] = static_cast<uint8_t>(r);
    out[i * 4 + 3] = static_cast<uint8_t>(a);
  }
}

// Copies 32-bit B, G, R, X rows into dst with alpha 255 (X servers leave the pad byte 0).
void copyOpaque(const uint8_t* src, uint32_t srcStride, uint32_t width, uint32_t height,
                BgraImage& dst) {
  if (dst.width != width || dst.height != height || dst.stride != width * 4) {
    dst.width = width;
    dst.height = height;
    dst.stride = width * 4;
  }
  const size_t bytes = static_cast<size_t>(dst.stride) * height;
  // Same-sized images reuse their allocation from frame to frame.
  if (dst.pixels.size() != bytes) dst.pixels.resize(bytes);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
    uint8_t* d = dst.pixels.data() + static_cast<size_t>(y) * dst.stride;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t v;
      // memcpy because byte rows promise no alignment for a 32-bit read.
      std::memcpy(&v, s + x * 4, 4);
      v |= 0xFF000000U;
      std::memcpy(d + x * 4, &v, 4);
    }
  }
}

// Owns the connection, the server-side objects and the shared segment. The other methods use c_
// unchecked, so init() must have succeeded first.
class ScreenDuplicationXcb final : public ScreenDuplication {
 public:
  // Also cleans up after an init() that stopped halfway: an id of 0 or a null address means that
  // piece was never set up. On a broken connection the server requests are skipped, but the local
  // mapping and the connection itself are still released.
  ~ScreenDuplicationXcb() override {
    if (c_ == nullptr) return;
    if (xcb_connection_has_error(c_) == 0) {
      if (shmSeg_ != 0) xcb_shm_detach(c_, shmSeg_);
      if (damage_ != 0) xcb_damage_destroy(c_, damage_);
      if (region_ != 0) xcb_xfixes_destroy_region(c_, region_);
      xcb_flush(c_);
    }
    if (shmAddr_ != nullptr) shmdt(shmAddr_);
    xcb_disconnect(c_);
  }

  // On false the object is only fit for destruction, and the destructor releases whatever was
  // already obtained.
  bool init(const MonitorDesc& monitor, std::string& err) {
    int screenNumber = 0;
    c_ = xcbConnect(nullptr, &screenNumber);
    if (c_ == nullptr || xcb_connection_has_error(c_) != 0) {
      err = "cannot connect to the X display";
      return false;
    }
    screen_ = screenOf(c_, screenNumber);
    if (screen_ == nullptr) {
      err = "the X display has no screen " + std::to_string(screenNumber);
      return false;
    }
    root_ = screen_->root;
    monitor_ = monitor;
    // GetImage fails for an area that reaches outside the root window. The edges are exclusive: a
    // 1920-wide monitor at x = 1920 on a 3840-wide screen sums to 3840 and passes.
    if (monitor.width <= 0 || monitor.height <= 0 || monitor.x < 0 || monitor.y < 0 ||
        monitor.x + monitor.width > screen_->width_in_pixels ||
        monitor.y + monitor.height > screen_->height_in_pixels) {
      err = "display rectangle lies outside the screen";
      return false;
    }
    if (!checkPixelFormat(err)) return false;

    // Every extension must be asked for its version before its first request.
    if (!extensionPresent(c_, &xcb_damage_id, &damageEvent_) ||
        !extensionPresent(c_, &xcb_xfixes_id, &xfixesEvent_)) {
      err = "the X server lacks the DAMAGE or XFIXES extension";
      return false;
    }
    auto fixes = reply(xcb_xfixes_query_version_reply(
        c_, xcb_xfixes_query_version(c_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    auto dmg = reply(xcb_damage_query_version_reply(
        c_, xcb_damage_query_version(c_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr));
    // Region objects, which carry the damage rectangles, arrived with XFIXES 2.
    if (!fixes || fixes->major_version < 2 || !dmg) {
      err = "the X server's XFIXES (2 or later) or DAMAGE version is unusable";
      return false;
    }
    region_ = xcb_generate_id(c_);
    // Starts empty and is refilled by each fetchDamage().
    xcb_xfixes_create_region(c_, region_, 0, nullptr);
    damage_ = xcb_generate_id(c_);
    // Non-empty reporting sends a notify when the damage goes from empty to non-empty, then stays
    // silent until it is emptied. fetchDamage() must therefore subtract it, or no further notify
    // comes.
    if (auto e = reply(xcb_request_check(
            c_,
            xcb_damage_create_checked(c_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)))) {
      // The id names nothing on the server, so the destructor must not destroy it.
      damage_ = 0;
      err = "DamageCreate failed (X error " + std::to_string(e->error_code) + ")";
      return false;
    }
    xcb_xfixes_select_cursor_input(c_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    selectRawMotion();

    // Optional: without RandR the capture still runs, but no event triggers a geometry check.
    if (extensionPresent(c_, &xcb_randr_id, &randrEvent_)) {
      auto v = reply(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
      if (v) {
        randr_ = true;
        xcb_randr_select_input(c_, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
      }
    }
    initShm();  // without it the copy falls back to GetImage
    // Several requests above are unchecked, so a connection that broke meanwhile shows up only
    // here.
    if (xcb_connection_has_error(c_) != 0) {
      err = "the X connection failed while setting up";
      return false;
    }
    xcb_flush(c_);
    return true;
  }

  // Drops any frame still held, then waits until there is an initial frame, damage, a new cursor
  // or a changed pointer. A negative timeout counts as 0, which still handles queued events and a
  // pointer query that is due.
  AcquireStatus acquire(int timeoutMs, FrameInfo& out) override {
    held_ = false;
    rects_.clear();
    if (xcb_connection_has_error(c_) != 0) return AcquireStatus::kAccessLost;
    const int64_t deadline = steadyNowNs() + int64_t{std::max(timeoutMs, 0)} * 1'000'000;
    // Events already read by an earlier reply sit in XCB's queue, where poll() cannot see them:
    // drain the queue before every wait, or the loop would sleep on work it already has.
    drainEvents();
    bool pointerChanged = false;
    while (!lost_ && !initialFrame_ && damageEvents_ == 0 && !cursorChanged_) {
      const int64_t now = steadyNowNs();
      const int64_t due = pointerDueNs();
      // Tested before the deadline, so short timeouts cannot starve the pointer queries.
      if (now >= due) {
        if (!queryPointer(pointerChanged)) return AcquireStatus::kAccessLost;
        if (pointerChanged) break;
        drainEvents();  // the reply may have brought events along
        continue;
      }
      if (now >= deadline) break;
      const int64_t wakeNs = std::min(deadline, due);
      // Rounds up to whole milliseconds: 1.2 ms left becomes 2. Rounding down would give 0 for the
      // last fraction and spin until the deadline.
      const int waitMs = static_cast<int>((wakeNs - now + 999'999) / 1'000'000);
      // Requests still in the output buffer must reach the server before the thread sleeps.
      xcb_flush(c_);
      pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
      const int n = ::poll(&pfd, 1, waitMs);
      // An interrupted wait is not an error; the loop works out the remaining time again.
      if (n < 0 && errno != EINTR) return AcquireStatus::kFailed;
      drainEvents();
      if (xcb_connection_has_error(c_) != 0) return AcquireStatus::kAccessLost;
    }
    if (lost_ || xcb_connection_has_error(c_) != 0) return AcquireStatus::kAccessLost;

    bool image = false;
    uint32_t accumulated = 0;
    if (initialFrame_ || damageEvents_ > 0) {
      // The initial frame may come without any damage notify but still counts as one update.
      accumulated = std::max<uint32_t>(1, damageEvents_);
      // Cleared before the fetch, so a notify that arrives during it is counted for the next
      // frame.
      damageEvents_ = 0;
      if (!fetchDamage())
        return xcb_connection_has_error(c_) != 0 ? AcquireStatus::kAccessLost
                                                 : AcquireStatus::kFailed;
      if (initialFrame_) {
        // The first frame is the whole output, so a capture starts from a full image.
        rects_.assign(1, Rect{0, 0, monitor_.width, monitor_.height});
        initialFrame_ = false;
      }
      // Damage that lies wholly on other monitors leaves no rectangles and makes no image.
      image = !rects_.empty();
    }

    // A new image or shape always carries a fresh position.
    if (image || cursorChanged_) {
      // Adds to pointerChanged and never clears it, so a change found in the wait loop is kept.
      if (!queryPointer(pointerChanged)) return AcquireStatus::kAccessLost;
    }
    bool shapeChanged = false;
    if (cursorChanged_) {
      // Cleared before the fetch, so a cursor change arriving meanwhile can set it again.
      cursorChanged_ = false;
      shapeChanged = fetchCursor();
    }
    if (!image && !pointerChanged && !shapeChanged) return AcquireStatus::kTimeout;

    // One step per frame even if position and shape both changed; the first value given out is 1,
    // as 0 means no pointer news.
    if (pointerChanged || shapeChanged) ++mouseCounter_;
    out = FrameInfo{};
    out.lastPresentTime = image ? steadyNowNs() : 0;
    out.lastMouseUpdateTime = (pointerChanged || shapeChanged) ? mouseCounter_ : 0;
    out.accumulatedFrames = image ? accumulated : 0;
    out.pointerX = pointerX_;
    out.pointerY = pointerY_;
    out.pointerVisible = pointerVisible_;
    shapeHeld_ = shapeChanged;
    out.pointerShapeBufferSize = shapeChanged ? static_cast<uint32_t>(shape_.size()) : 0;
    held_ = true;
    return AcquireStatus::kOk;
  }

  // True with an empty list for a pointer-only frame; false only when no frame is held.
  bool dirtyRects(std::vector<Rect>& out) override {
    out.clear();
    if (!held_) return false;
    out = rects_;
    return true;
  }

  bool moveRects(std::vector<MoveRect>& out) override {
    out.clear();  // X reports no moves
    return held_;
  }

  bool pointerShape(std::vector<uint8_t>& out, PointerShapeInfo& info) override {
    // shape_ outlives its frame, so shapeHeld_ is what says that the shape is new in this one.
    if (!held_ || !shapeHeld_ || shape_.empty()) return false;
    out = shape_;
    info = shapeInfo_;
    return true;
  }

  // Reads the screen as it is now, which may be newer than at acquire(). Nothing is lost by that:
  // the damage was emptied earlier, so later changes raise their own notify and appear in a
  // following frame.
  bool copyImage(BgraImage& dst) override {
    if (!held_ || xcb_connection_has_error(c_) != 0) return false;
    const auto w = static_cast<uint16_t>(monitor_.width);
    const auto h = static_cast<uint16_t>(monitor_.height);
    const auto x = static_cast<int16_t>(monitor_.x);
    const auto y = static_cast<int16_t>(monitor_.y);
    // The server writes the pixels into the segment and the reply says it has finished, so the
    // segment must not be read before the reply is in.
    if (shmAddr_ != nullptr) {
      auto r = reply(xcb_shm_get_image_reply(
          c_, xcb_shm_get_image(c_, root_, x, y, w, h, ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
          nullptr));
      if (!r) return false;
      copyOpaque(static_cast<const uint8_t*>(shmAddr_), w * 4U, w, h, dst);
      return true;
    }
    auto r = reply(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0U), nullptr));
    // The pixels travel inside the reply here; a shorter one would make copyOpaque() read past its
    // end. Rows of 32-bit pixels need no padding, hence the stride of w × 4.
    if (!r || static_cast<size_t>(xcb_get_image_data_length(r.get())) < size_t{w} * h * 4) {
      return false;
    }
    copyOpaque(xcb_get_image_data(r.get()), w * 4U, w, h, dst);
    return true;
  }

  void releaseFrame() override {
    held_ = false;
    shapeHeld_ = false;
    rects_.clear();
  }

 private:
  // Three facts must hold together: the root depth is stored in 32 bits, the root visual has 8-bit
  // channels at the expected places, and the server sends the low byte first. A depth of 24 alone
  // proves nothing, since depth counts colour bits, not storage.
  bool checkPixelFormat(std::string& err) {
    // The copy assumes 32-bit pixels with blue in the lowest byte (B, G, R, X in memory).
    const xcb_setup_t* setup = xcb_get_setup(c_);
    bool bpp32 = false;
    for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0;
         xcb_format_next(&it)) {
      if (it.data->depth == screen_->root_depth && it.data->bits_per_pixel == 32) bpp32 = true;
    }
    bool masks = false;
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0;
         xcb_depth_next(&d)) {
      for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0;
           xcb_visualtype_next(&v)) {
        // Depths are searched until the root's own visual turns up; if it never does, masks stays
        // false and the format is refused.
        if (v.data->visual_id == screen_->root_visual) {
          masks = v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                  v.data->blue_mask == 0xFF;
        }
      }
    }
    if (!bpp32 || !masks || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      err = "unsupported root pixel format (depth " + std::to_string(screen_->root_depth) + ")";
      return false;
    }
    return true;
  }

  // Raw motion of every pointer, delivered to the root window whatever window the pointer is
  // over, tells when to ask where the pointer went. Without XInput 2 the pointer is polled.
  void selectRawMotion() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_input_id);
    if (ext == nullptr || ext->present == 0) return;
    auto v =
        reply(xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 0), nullptr));
    if (!v || v->major_version < 2) return;
    // The request expects the mask words directly behind the header, and the 1 in the header is
    // their number, so bits must follow head.
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    // A returned error leaves rawMotion_ false, and the pointer is then polled at the motion rate.
    if (reply(xcb_request_check(c_, xcb_input_xi_select_events_checked(c_, root_, 1, &mask.head))))
      return;
    // Generic events carry the extension's major opcode instead of a number of their own, so this
    // is what drainEvents() compares.
    xinputOpcode_ = ext->major_opcode;
    rawMotion_ = true;
  }

  // Every early return leaves shmAddr_ null, which sends copyImage() down the GetImage path.
  void initShm() {
    if (!extensionPresent(c_, &xcb_shm_id, nullptr)) return;
    auto v = reply(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
    if (!v) return;
    // Exactly one full image: 1920 × 1080 × 4 = 8294400 bytes.
    const size_t bytes = static_cast<size_t>(monitor_.width) * monitor_.height * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return;
    void* addr = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not null. No one has attached yet, so the segment is removed at
    // once.
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c_);
    // The final 0 means not read-only: the server has to write into the segment. The checked call
    // waits for its answer, so the attach is settled before the removal below.
    auto e = reply(xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, id, 0)));
    // Once the server holds the segment it may be marked for removal: it goes when both let go.
    shmctl(id, IPC_RMID, nullptr);
    if (e) {  // a remote server cannot attach
      shmdt(addr);
      return;
    }
    shmSeg_ = seg;
    shmAddr_ = addr;
  }

  // Never blocks: it reads what has arrived and notes it in flags and counters for acquire() to
  // act on. A dead connection also just ends the loop, so callers test for that themselves.
  void drainEvents() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      // The top bit only marks events sent by another client. Errors of unchecked requests arrive
      // here as type 0, match no branch and are freed.
      const uint8_t type = ev->response_type & 0x7F;
      if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
        ++damageEvents_;
      } else if (type == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
        const auto* cn = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(ev);
        // A notify for the cursor whose image was already fetched needs no new fetch.
        if (!haveSerial_ || cn->cursor_serial != cursorSerial_) cursorChanged_ = true;
      } else if (type == XCB_GE_GENERIC && rawMotion_) {
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
        if (ge->extension == xinputOpcode_ && ge->event_type == XCB_INPUT_RAW_MOTION)
          motionSeen_ = true;
      } else if (randr_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                            type == randrEvent_ + XCB_RANDR_NOTIFY)) {
        geometryCheck_ = true;
      }
      std::free(ev);
    }
    // Done once after the queue is empty, because one reconfiguration can raise several events and
    // each check costs round trips.
    if (geometryCheck_) {
      geometryCheck_ = false;
      checkGeometry();
    }
  }

  // A RandR change that moves, resizes or removes this display ends the duplication.
  void checkGeometry() {
    // Only position and size count, so a renamed monitor is kept. An empty answer, as from a
    // failed connection, counts as lost.
    const std::vector<MonitorDesc> now = queryMonitors(c_, screen_);
    const bool kept = std::any_of(now.begin(), now.end(), [&](const MonitorDesc& m) {
      return m.x == monitor_.x && m.y == monitor_.y && m.width == monitor_.width &&
             m.height == monitor_.height;
    });
    if (!kept) lost_ = true;
  }

  // Takes the accumulated damage (emptying it first, so a change during the copy raises a new
  // notify) and keeps its part inside this display, output-relative.
  bool fetchDamage() {
    // Moves all damage into region_ and leaves the damage object empty. The server handles
    // requests in order, so the fetch below sees the result.
    xcb_damage_subtract(c_, damage_, XCB_NONE, region_);
    auto r =
        reply(xcb_xfixes_fetch_region_reply(c_, xcb_xfixes_fetch_region(c_, region_), nullptr));
    if (!r) return false;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(r.get());
    const int32_t mx = monitor_.x;
    const int32_t my = monitor_.y;
    // Rectangles come in root coordinates. On a 1920-wide monitor at x = 1920, damage from x =
    // 1900 to 2000 is clipped to 1920..2000 and stored as 0..80; what falls outside is dropped.
    for (int i = 0; i < count; ++i) {
      const int32_t left = std::max<int32_t>(rects[i].x, mx);
      const int32_t top = std::max<int32_t>(rects[i].y, my);
      const int32_t right = std::min<int32_t>(rects[i].x + rects[i].width, mx + monitor_.width);
      const int32_t bottom = std::min<int32_t>(rects[i].y + rects[i].height, my + monitor_.height);
      if (right > left && bottom > top)
        rects_.push_back({left - mx, top - my, right - mx, bottom - my});
    }
    return true;
  }

  // X sends no event that says where the pointer is, so it is asked for: soon after raw motion
  // (at most once per kPointerPollNs, which keeps a moving pointer smooth), and now and then
  // without it, for warps, which raise no raw motion. A server without XInput 2 is asked at
  // the motion rate throughout.
  int64_t pointerDueNs() const {
    // 0 is always in the past, so the first wait asks at once.
    if (lastPointerQueryNs_ == 0) return 0;
    const bool moving = !rawMotion_ || motionSeen_;
    return lastPointerQueryNs_ + (moving ? kPointerPollNs : kPointerIdlePollNs);
  }

  // Ors a change of position or visibility into `changed`.
  bool queryPointer(bool& changed) {
    // Both are set before the round trip, so motion that arrives along with the reply raises the
    // flag again at the next drain.
    lastPointerQueryNs_ = steadyNowNs();
    motionSeen_ = false;  // motion from here on asks again
    auto r = reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    // A missing reply on a working connection is no failure: the old position stays.
    if (!r) return xcb_connection_has_error(c_) == 0;
    const int32_t x = r->root_x - monitor_.x;
    const int32_t y = r->root_y - monitor_.y;
    // The far edges are exclusive: on a 1920-wide monitor x = 1919 is inside and 1920 is not.
    const bool visible =
        r->same_screen != 0 && x >= 0 && y >= 0 && x < monitor_.width && y < monitor_.height;
    // Motion elsewhere on the desktop is not this display's news.
    changed = changed || !pointerKnown_ || visible != pointerVisible_ ||
              (visible && (x != pointerX_ || y != pointerY_));
    // Stored even when the pointer is elsewhere, so pointerX and pointerY can lie outside the
    // output while pointerVisible is false.
    pointerKnown_ = true;
    pointerX_ = x;
    pointerY_ = y;
    pointerVisible_ = visible;
    return true;
  }

  bool fetchCursor() {
    auto r = reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
    if (!r) return false;
    // Recorded before the size checks, so an unusable image is not requested again for the same
    // cursor.
    haveSerial_ = true;
    cursorSerial_ = r->cursor_serial;
    const size_t count = static_cast<size_t>(r->width) * r->height;
    if (count == 0 ||
        static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r.get())) < count) {
      return false;
    }
    // This size becomes pointerShapeBufferSize: a 32×32 cursor gives 4096 bytes.
    shape_.resize(count * 4);
    unpremultiply(xcb_xfixes_get_cursor_image_cursor_image(r.get()), count, shape_.data());
    shapeInfo_ = {kPointerShapeColor, r->width, r->height, r->width * 4U, r->xhot, r->yhot};
    return true;
  }

  xcb_connection_t* c_ = nullptr;
  // Points into setup data owned by c_, so it is valid only until the disconnect.
  const xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  MonitorDesc monitor_;
  uint8_t damageEvent_ = 0;
  uint8_t xfixesEvent_ = 0;
  uint8_t randrEvent_ = 0;
  bool randr_ = false;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  xcb_shm_seg_t shmSeg_ = 0;
  void* shmAddr_ = nullptr;

  bool initialFrame_ = true;
  bool cursorChanged_ = true;  // the first frame carries the current shape
  bool geometryCheck_ = false;
  bool lost_ = false;
  // Damage notifies since the last fetch.
  uint32_t damageEvents_ = 0;
  // Needed because a serial of 0 alone could not say that no cursor was fetched yet.
  bool haveSerial_ = false;
  uint32_t cursorSerial_ = 0;

  bool held_ = false;
  bool shapeHeld_ = false;
  // Output-relative dirty rectangles of the held frame, empty between frames.
  std::vector<Rect> rects_;
  // At most one pointer query per this interval while the pointer moves (about 120 Hz).
  static constexpr int64_t kPointerPollNs = 8'000'000;
  // Between raw motions: only warps go unannounced.
  static constexpr int64_t kPointerIdlePollNs = 100'000'000;
  bool rawMotion_ = false;
  uint8_t xinputOpcode_ = 0;
  bool motionSeen_ = false;
  // 0 until the first query, which pointerDueNs() reads as due now.
  int64_t lastPointerQueryNs_ = 0;
  bool pointerKnown_ = false;
  int32_t pointerX_ = 0;
  int32_t pointerY_ = 0;
  bool pointerVisible_ = false;
  int64_t mouseCounter_ = 0;
  std::vector<uint8_t> shape_;
  PointerShapeInfo shapeInfo_;
};

}  // namespace

std::unique_ptr<ScreenDuplication> ScreenDuplication::open(const MonitorDesc& monitor,
                                                           std::string& err) {
  auto d = std::make_unique<ScreenDuplicationXcb>();
  // Dropping the object runs its destructor, which undoes the partial setup; err already holds the
  // reason.
  if (!d->init(monitor, err)) return nullptr;
  return d;
}

}  // namespace quendix::platform
