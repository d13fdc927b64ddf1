/*
 * Chooses the local mouse pointer to show over a remote screen. The main-window and sub-viewer
 * entry points read the session's cursor state, input permission and committed shape, then hand
 * them to a NativeCursorCache. The cache tries a no-entry pointer, a system cursor and finally a
 * pointer built from the remote image, in that order. Built pointers are kept per display, so
 * repeated calls with unchanged geometry cost only a lookup. A null result means no pointer could
 * be chosen.
 */
#include "viewer_windows/RemoteCursor.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include "foundation/Logger.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer_windows {
namespace {

using platform::gui::SystemCursor;
constexpr const char* kTag = "Viewer";

}  // namespace

// Kinds outside 1 to 13, including 0, give nullopt, which makes cursorFor fall through to the
// remote image. Kinds 3 and 9 both give the hand.
std::optional<SystemCursor> systemCursorForKind(uint8_t kind) {
  switch (kind) {
    case 1:
      return SystemCursor::Arrow;
    case 2:
      return SystemCursor::IBeam;
    case 3:
      return SystemCursor::Hand;
    case 4:
      return SystemCursor::Crosshair;
    case 5:
      return SystemCursor::SizeWe;
    case 6:
      return SystemCursor::SizeNs;
    case 7:
      return SystemCursor::SizeNesw;
    case 8:
      return SystemCursor::SizeNwse;
    case 9:
      return SystemCursor::Hand;
    case 10:
      return SystemCursor::SizeAll;
    case 11:
      return SystemCursor::Wait;
    case 12:
      return SystemCursor::WaitArrow;
    case 13:
      return SystemCursor::No;
    default:
      return std::nullopt;
  }
}

// Paints the pointer pixel by pixel from its distance to the centre of a 16 x 16 image, with the
// hotspot at (8, 8). Each pixel is either fully opaque or all zero, so the colours are already
// valid as premultiplied BGRA.
std::shared_ptr<platform::gui::NativeCursor> makeNoEntryCursor(
    platform::gui::CursorFactory& factory) {
  constexpr int kSize = 16;
  std::vector<uint8_t> pixels(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Measured from the pixel's centre: x = 0 gives dx = -7.5 and x = 15 gives 7.5, which keeps
      // the drawing symmetrical.
      const double dx = x + 0.5 - kSize / 2.0;
      const double dy = y + 0.5 - kSize / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      uint8_t* p = &pixels[(size_t(y) * kSize + x) * 4];
      const bool ring = r <= 7.5 && r >= 5.0;
      // dx - dy is always a whole number here, so the limit of 1.6 accepts -1, 0 and 1: a diagonal
      // three pixels wide per row, from top left to bottom right. Reaching to 5.5 makes it overlap
      // the ring, which starts at 5.0, without a gap.
      const bool bar = std::abs(dx - dy) <= 1.6 && r < 5.5;
      const bool rim = r > 7.5 && r <= 8.0;
      if (ring || bar) {
        p[0] = 0x20, p[1] = 0x20, p[2] = 0xD0, p[3] = 0xFF;  // red
      } else if (rim || r < 5.0) {
        p[0] = p[1] = p[2] = p[3] = 0xFF;  // white inside and outline
      }
    }
  }
  return factory.fromPremultipliedBgra(pixels.data(), kSize, kSize, kSize * 4, kSize / 2,
                                       kSize / 2);
}

NativeCursorCache::NativeCursorCache(platform::gui::CursorFactory& factory, const char* logName)
    : factory_(factory), logName_(logName) {}

// The order of the checks is the priority: blocked input overrides everything, and a system cursor
// wins over the remote image. The shape may be null when only the first two can apply.
std::shared_ptr<platform::gui::NativeCursor> NativeCursorCache::cursorFor(
    bool inputAllowed, std::optional<uint8_t> kind, int32_t display,
    const viewer::CommittedCursorShape* shape, int32_t remoteWidth, int32_t remoteHeight,
    int32_t renderWidth, int32_t renderHeight) {
  if (!inputAllowed) {
    if (!noEntry_) noEntry_ = makeNoEntryCursor(factory_);
    return noEntry_ ? noEntry_ : factory_.system(SystemCursor::No);
  }
  // An unknown kind, or a system cursor the factory cannot supply, is not final; the remote image
  // is tried next.
  if (kind) {
    if (auto system = systemCursorForKind(*kind)) {
      if (auto cursor = factory_.system(*system)) return cursor;
    }
  }
  // The size_t cast widens the product before it is compared, so large dimensions cannot wrap in
  // 32 bits and let a short pixel buffer through.
  if (!shape || shape->revision == 0 || shape->width == 0 || shape->height == 0 ||
      shape->pixels.size() < size_t(shape->width) * shape->height * 4 || renderWidth < 1 ||
      renderHeight < 1) {
    return nullptr;
  }
  // With the remote size unknown, the image's own size stands in: a 32 x 32 shape with remote 0 x
  // 0 is scaled as if the screen were 32 x 32.
  const int32_t rw = remoteWidth < 1 ? static_cast<int32_t>(shape->width) : remoteWidth;
  const int32_t rh = remoteHeight < 1 ? static_cast<int32_t>(shape->height) : remoteHeight;
  const NativeCursorKey key{display, shape->revision, rw, rh, renderWidth, renderHeight};
  // One entry per display, replaced when any part of the key changes. For example, revision 5
  // rendered at 960 x 540 is reused until the window grows to 1280 x 720, which forces a rebuild.
  Entry& entry = entries_[display];
  if (entry.cursor && entry.key == key) return entry.cursor;

  const viewer::CursorRaster raster =
      viewer::cursorRasterGeometry(shape->width, shape->height, shape->hotspotX, shape->hotspotY,
                                   rw, rh, renderWidth, renderHeight);
  if (raster.rasterWidth == 0 || raster.rasterHeight == 0) return nullptr;
  std::shared_ptr<platform::gui::NativeCursor> cursor;
  try {
    const std::vector<uint8_t> pixels = viewer::premultiplyAndResize(
        shape->pixels, static_cast<int32_t>(shape->width), static_cast<int32_t>(shape->height),
        raster.rasterWidth, raster.rasterHeight);
    // The factory is told the raster's dimensions and stride, so a buffer of another size must not
    // reach it.
    if (pixels.size() != size_t(raster.rasterWidth) * raster.rasterHeight * 4) return entry.cursor;
    cursor =
        factory_.fromPremultipliedBgra(pixels.data(), raster.rasterWidth, raster.rasterHeight,
                                       raster.rasterWidth * 4, raster.hotspotX, raster.hotspotY);
  } catch (const std::exception& e) {
    // This runs on the GUI thread: a failed build keeps the last good pointer, never ends it.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // Failures can repeat on every pointer motion, so they are logged at most once a second for
    // the whole cache.
    if (now - lastFailureLogMs_ >= 1000) {
      lastFailureLogMs_ = now;
      QLOG(1, kTag, "%s display=%d revision=%llu raster=%dx%d build failed: %s", logName_,
           display, static_cast<unsigned long long>(shape->revision), raster.rasterWidth,
           raster.rasterHeight, e.what());
    }
    return entry.cursor;
  }
  if (!cursor) return entry.cursor;  // the last good one
  // The key is stored only with a successfully built cursor. After a failure the old key stays, so
  // the next call tries again.
  entry.key = key;
  entry.cursor = cursor;
  QLOG(1, kTag, "%s display=%d revision=%llu src=%ux%u raster=%ux%u hotspot=(%u,%u)", logName_,
       display, static_cast<unsigned long long>(shape->revision), shape->width, shape->height,
       static_cast<unsigned>(raster.rasterWidth), static_cast<unsigned>(raster.rasterHeight),
       static_cast<unsigned>(raster.hotspotX), static_cast<unsigned>(raster.hotspotY));
  return cursor;
}

std::shared_ptr<platform::gui::NativeCursor> nativeCursorForMain(
    viewer::ViewerController& controller, NativeCursorCache& cache, int32_t viewWidth,
    int32_t viewHeight) {
  auto& messages = controller.controlMessages();
  const int32_t display = messages.topology().activeDisplayIndex();
  const viewer::DisplayCursorState state = messages.topology().cursorState(display);
  if (!messages.canSendRemoteInput()) {
    return cache.cursorFor(false, state.kind, display, nullptr, 0, 0, 0, 0);
  }
  // Without a usable view size the image cannot be scaled, but a system cursor for the kind can
  // still be returned.
  if (viewWidth < 1 || viewHeight < 1) {
    return cache.cursorFor(true, state.kind, display, nullptr, 0, 0, 0, 0);
  }
  // Shared, not copied: this runs on every pointer motion.
  const std::shared_ptr<const viewer::CommittedCursorShape> shape =
      messages.topology().getCommittedCursorShape(display);
  int32_t rw = messages.remoteWidth();
  int32_t rh = messages.remoteHeight();
  if (shape) {
    if (rw < 1) rw = static_cast<int32_t>(shape->width);
    if (rh < 1) rh = static_cast<int32_t>(shape->height);
  }
  const viewer::RenderSize render = viewer::cursorRenderSize(rw, rh, viewWidth, viewHeight);
  return cache.cursorFor(true, state.kind, display, shape.get(), rw, rh, render.width,
                         render.height);
}

// Invalid sizes or a negative display return null before input permission is checked, so no
// no-entry pointer appears then, unlike in nativeCursorForMain.
std::shared_ptr<platform::gui::NativeCursor> nativeCursorForSubViewer(
    viewer::ViewerController& controller, NativeCursorCache& cache, int32_t display,
    int32_t renderWidth, int32_t renderHeight, int32_t remoteWidth, int32_t remoteHeight) {
  if (display < 0 || renderWidth < 1 || renderHeight < 1 || remoteWidth < 1 || remoteHeight < 1) {
    return nullptr;
  }
  auto& messages = controller.controlMessages();
  const viewer::DisplayCursorState state = messages.topology().cursorState(display);
  if (!messages.canSendRemoteInput()) {
    return cache.cursorFor(false, state.kind, display, nullptr, 0, 0, 0, 0);
  }
  const std::shared_ptr<const viewer::CommittedCursorShape> shape =
      messages.topology().getCommittedCursorShape(display);
  return cache.cursorFor(true, state.kind, display, shape.get(), remoteWidth, remoteHeight,
                         renderWidth, renderHeight);
}

bool videoRect(const viewer::ViewerController& controller, int32_t viewWidth, int32_t viewHeight,
               int32_t stripHeight, viewer::IntRect& out) {
  // The const_cast is needed to call controlMessages() here; only the remote size is read through
  // it.
  auto& messages = const_cast<viewer::ViewerController&>(controller).controlMessages();
  return viewer::fitVideoRect(messages.remoteWidth(), messages.remoteHeight(), viewWidth,
                              viewHeight, stripHeight, out);
}

}  // namespace quendix::viewer_windows
