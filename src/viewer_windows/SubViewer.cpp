/*
 * Shows one remote display in a window of its own and sends that window's input back to the host.
 * Encoded frames arrive through routeFrame(), wait in a queue, and are decoded and drawn with
 * cursor and menu strip by the render thread, while window events stay on the GUI thread. The two
 * sides meet in a mutex-guarded task list and in atomics for sizes and flags, and most tasks only
 * say that something changed, with the current values read at drawing time. makeWindow() must have
 * everything the thread reads in place before starting it; stop() joins the thread before menu,
 * context and window go.
 */
#include "viewer_windows/SubViewer.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "viewer/CursorShapeRaster.h"
#include "viewer/ViewerController.h"
#include "viewer_windows/PrimaryPresentation.h"
#include "viewer_windows/RemoteInput.h"
#include "viewer_windows/SessionMenuView.h"
#include "viewer_windows/ViewerWindow.h"

namespace quendix::viewer_windows {
namespace gui = platform::gui;
namespace {

constexpr const char* kTag = "Viewer";
// The arrow's texture key, apart from every image key (which count up from 1).
constexpr uint64_t kArrowKey = uint64_t{1} << 63;

// Copies pointers and strides, not pixels, so the result is usable only while `picture` keeps its
// memory. Any format other than NV12 is described as I420.
gui::PlaneImage planesOf(const platform::DecodedPicture& picture) {
  gui::PlaneImage planes;
  planes.layout = picture.format == platform::PixelFormat::kNv12 ? gui::PlaneLayout::Nv12
                                                                 : gui::PlaneLayout::I420;
  for (int i = 0; i < 3; ++i) {
    planes.data[i] = picture.planes[i];
    planes.stride[i] = picture.strides[i];
  }
  planes.width = picture.width;
  planes.height = picture.height;
  return planes;
}

// The switch has no default: Failed, and any value outside the listed ones, ends at the return
// below it.
viewer::SubViewerPresentOutcome outcomeOf(gui::PresentStatus status) {
  switch (status) {
    case gui::PresentStatus::Presented:
      return viewer::SubViewerPresentOutcome::Presented;
    case gui::PresentStatus::StillDrawing:
      return viewer::SubViewerPresentOutcome::StillDrawing;
    case gui::PresentStatus::Occluded:
      return viewer::SubViewerPresentOutcome::Occluded;
    case gui::PresentStatus::Failed:
      break;
  }
  return viewer::SubViewerPresentOutcome::Failed;
}

// `self` is a bare pointer, which holds because the queue is a member of that same SubViewer. The
// keyframe hook does nothing without a controller, and `connected` then reports false.
viewer::SubViewerQueue::Hooks queueHooks(SubViewer* self, viewer::ViewerController* controller,
                                         int32_t display) {
  viewer::SubViewerQueue::Hooks hooks;
  hooks.postDrain = [self] {
    // The queue keeps the frames itself; this task carries none and merely gets the render thread
    // to call drain(). False tells the queue that no drain was scheduled, because the window is
    // gone or the task list refused it.
    SubViewerTask task;
    task.kind = SubViewerTask::Kind::Drain;
    return self->hasWindow() && self->postTask(std::move(task));
  };
  hooks.connected = [controller] { return controller != nullptr && controller->connected(); };
  hooks.requestKeyframe = [controller, display](const char* reason) {
    if (controller) controller->requestKeyframe(display, reason);
  };
  return hooks;
}

}  // namespace

// Members are initialized in declaration order, so deps_ is already filled when queue_
// dereferences its clock; moving queue_ above deps_ in the class would break that. The window and
// the thread have to wait for makeWindow(), since weak_from_this() yields nothing inside a
// constructor.
SubViewer::SubViewer(gui::EventLoop& loop, const SubViewerSession& session,
                     const viewer::SubDisplayInfo& display, Deps deps)
    : loop_(loop),
      poster_(loop.poster()),
      session_(session),
      displayIndex_(display.displayIndex),
      deps_(std::move(deps)),
      cursor_(std::make_shared<viewer::SubViewerCursor>(session.id, display.displayIndex)),
      queue_(display.displayIndex, *deps_.clock,
             queueHooks(this, session.controller, display.displayIndex)) {}

std::shared_ptr<SubViewer> SubViewer::create(gui::EventLoop& loop, const SubViewerSession& session,
                                             const viewer::SubDisplayInfo& display, Deps deps) {
  // Has to precede the constructor, which dereferences the clock without a check.
  if (!deps.clock) deps.clock = &platform::systemClock();
  std::shared_ptr<SubViewer> sv(new SubViewer(loop, session, display, std::move(deps)));
  // Half the remote size, never above the primary screen (a peer names the size).
  const auto clampSide = [](int side, int screen) {
    // A 5120 wide display on a 1920 wide screen gives 2560, cut to 1920; a side of 1, 0 or less
    // gives 1. A screen side of 0 sets no upper limit. Each side is clamped by itself, so the
    // window may not keep the display's proportions.
    int v = std::max(1, side / 2);
    if (screen > 0) v = std::min(v, screen);
    return v;
  };
  const int width = clampSide(display.width, sv->deps_.screenWidth);
  const int height = clampSide(display.height, sv->deps_.screenHeight);
  // On failure the shared pointer drops the object, and its destructor runs stop(), which copes
  // with a missing thread, context and window.
  if (!sv->makeWindow(width, height)) return nullptr;
  return sv;
}

bool SubViewer::makeWindow(int width, int height) {
  gui::WindowSpec spec;
  // The host's name, as in the viewer window; the monitor's own name is not the host's.
  spec.title = buildViewerWindowTitle(session_.displayName, displayIndex_, session_.english);
  // Staggers the windows so that they don't hide each other: display 1 opens at 80,80 and display
  // 7 at 320,320, then the steps repeat, so display 9 is at 80,80 again.
  spec.x = 40 + 40 * (displayIndex_ % 8);
  spec.y = 40 + 40 * (displayIndex_ % 8);
  spec.width = width;
  spec.height = height;
  spec.opengl = true;
  window_ = gui::Window::create(loop_, spec, handlers());
  if (!window_) return false;
  std::string error;
  context_ = gui::GlContext::createFor(*window_, &error);
  if (!context_) {
    QLOG(1, kTag, "SubViewer display=%d: no GL context: %s", displayIndex_, error.c_str());
    window_.reset();
    return false;
  }
  SessionMenuView::Hooks menuHooks;
  menuHooks.videoAreaChanged = [this] { onVideoAreaChanged(); };
  menuHooks.command = [this](int id) { postMenuCommand(id); };
  menuHooks.stripChanged = [this] { postStripTask(); };
  menu_ = std::make_unique<SessionMenuView>(loop_, *window_, std::move(menuHooks));
  // The render thread gets its own reference to the strip source and so never has to touch menu_,
  // which belongs to the GUI thread.
  strip_ = menu_->strip();
  viewWidth_ = width;
  viewHeight_ = height;
  hasWindow_ = true;
  cursor_->hasWindow = true;
  // The cursor object is shared and can outlive this window, so its callback holds a weak
  // reference and reports false once the SubViewer is gone.
  std::weak_ptr<SubViewer> weak = weak_from_this();
  cursor_->postCursorMoved = [weak] {
    auto self = weak.lock();
    SubViewerTask task;
    task.kind = SubViewerTask::Kind::CursorMoved;
    return self && self->postTask(std::move(task));
  };
  // Set before the thread exists: if renderMain() fails at once it clears running_ and hasWindow_,
  // and a later assignment here would turn them back on.
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { renderMain(stop); });
  window_->show();
  return true;
}

gui::WindowHandlers SubViewer::handlers() {
  gui::WindowHandlers h;
  h.onCloseRequest = [this](gui::Window&) {
    // The render thread may be inside a present: let it go before the window does.
    // Never inside the window's own handler: the window goes with the object.
    (void)loop_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->closeWindow();
    });
  };
  h.onResize = [this](gui::Window&, int width, int) {
    // menu_ is still null for events that come while the window is being made. The menu learns the
    // new width before onVideoAreaChanged() asks for the strip's height.
    if (menu_) menu_->onResize(width);
    onVideoAreaChanged();
  };
  h.onExpose = [this](gui::Window&) {
    SubViewerTask task;
    task.kind = SubViewerTask::Kind::Repaint;
    (void)postTask(std::move(task));
  };
  h.onFocus = [this](gui::Window& window, bool focused) {
    // Alt+Tab and the like go to the host while a connected SubViewer has the focus.
    window.setKeyboardGrab(focused && session_.controller && session_.controller->connected());
    if (!focused && menu_) menu_->onFocusLost();
    // With a SessionFocus, the focus change is reported there together with the window it
    // concerns; otherwise the controller is told directly.
    if (session_.focus) {
      session_.focus->setFocused(this, focused);
    } else if (session_.controller) {
      session_.controller->setViewerWindowActive(focused);
    }
    // The key-up of a modifier held while focus leaves goes to another window, so it is released
    // here or the host would go on seeing it as pressed.
    if (!focused && session_.controller) releaseModifiers(session_.controller);
  };
  h.onKey = [this](gui::Window& window, const gui::KeyEvent& key) {
    // The grab was taken on focus while connected; after a disconnect the next key gives Alt+Tab
    // and the like back to the local system.
    if (!session_.controller || !session_.controller->connected()) window.setKeyboardGrab(false);
    // While a menu is open its keys stay local.
    if (menu_ && menu_->onKey(key.vk, key.down)) return;
    const auto& m = key.modifiers;
    const InputTarget target{session_.controller, session_.keys};
    const Modifiers mods{m.shift, m.ctrl, m.alt, m.meta};
    if (key.down) {
      keyDownProcedure(target, key.vk, mods);
    } else {
      keyUpProcedure(target, key.vk, mods);
    }
  };
  h.onText = [this](gui::Window&, const std::string& utf8) {
    characterProcedure(InputTarget{session_.controller, session_.keys}, utf8);
  };
  h.onMouseMove = [this](gui::Window&, int x, int y) {
    const bool menuTookIt = menu_ && menu_->onMouseMove(x, y);
    // Runs even when the menu took the move, because that is when the pointer has to change back
    // to the default arrow.
    onPointer(x, y);
    if (menuTookIt || !session_.controller || !session_.controller->connected()) return;
    const RemotePoint p = toRemote(x, y - stripHeight());
    sendMouseMove(session_.controller, p.normX, p.normY, decoderWidth_.load(),
                  decoderHeight_.load(), displayIndex_);
  };
  h.onButton = [this](gui::Window& window, int button, bool down, int x, int y, int) {
    // A press the menu takes neither captures the mouse nor reaches the host.
    if (menu_ && menu_->onButton(button, down, x, y)) return;
    // Capture keeps a drag coming to this window when the pointer leaves it, so the release is
    // seen too. Button 2 is left out.
    if (button != 2 && window_) window.captureMouse(down);
    if (!session_.controller) return;
    const RemotePoint p = toRemote(x, y - stripHeight());
    if (down) {
      sendMouseDown(session_.controller, button, p.normX, p.normY, displayIndex_);
    } else {
      sendMouseUp(session_.controller, button, p.normX, p.normY, displayIndex_);
    }
  };
  h.onWheel = [this](gui::Window&, int delta120, int x, int y) {
    if (!session_.controller) return;
    const RemotePoint p = toRemote(x, y - stripHeight());
    // The vertical sign is flipped on the way out: a delta120 of 120 is sent as -120.
    sendScroll(session_.controller, 0.0, -static_cast<double>(delta120), p.normX, p.normY,
               displayIndex_);
  };
  return h;
}

// Falls back to the decoder's size as a pair: if either side of the last frame is missing, neither
// is used. Both sides are 0 until a decode has reported a size.
gui::PixelSize SubViewer::remoteSize() const {
  int w = lastFrameWidth_.load();
  int h = lastFrameHeight_.load();
  if (w <= 0 || h <= 0) {
    w = decoderWidth_.load();
    h = decoderHeight_.load();
  }
  return {w, h};
}

// Expects y measured from the top of the video area, so callers subtract the strip first: with a
// 24 pixel strip, client y 100 is passed as 76. viewHeight_ already excludes the strip.
RemotePoint SubViewer::toRemote(int x, int y) const {
  const gui::PixelSize remote = remoteSize();
  return clientToRemote(x, y, viewWidth_.load(), viewHeight_.load(), remote.width, remote.height);
}

// Picks the native pointer shape for a position in client pixels. Here y is not shifted, as
// fitVideoRect() gets the strip's height and returns a rectangle in the same coordinates. Its
// right and bottom edges are exclusive, and black bars beside the picture count as outside.
void SubViewer::onPointer(int x, int y) {
  if (!window_ || !deps_.cursors || !session_.controller) return;
  const gui::PixelSize remote = remoteSize();
  viewer::IntRect video;
  // Over the strip or an open menu the pointer is the default arrow.
  const bool menuOpen = menu_ && menu_->popup().isOpen();
  const bool inside = !menuOpen &&
                      viewer::fitVideoRect(remote.width, remote.height, viewWidth_.load(),
                                           viewHeight_.load(), stripHeight(), video) &&
                      x >= video.left && x < video.right && y >= video.top && y < video.bottom;
  if (!inside) {
    window_->setCursor(nullptr);
    return;
  }
  // SDL's cursor is process-wide: the window under the pointer sets its own every time.
  window_->setCursor(nativeCursorForSubViewer(*session_.controller, *deps_.cursors, displayIndex_,
                                              video.right - video.left, video.bottom - video.top,
                                              remote.width, remote.height));
}

// Applies a new shape to a pointer that is resting over the window, where no mouse move would call
// onPointer().
void SubViewer::updateNativeCursor() {
  if (!window_) return;
  if (auto p = window_->pointerInClient()) onPointer(p->x, p->y);
}

// The returned function may outlive the SubViewer and be called off the GUI thread, hence the weak
// reference and the copied poster. Its result speaks for the render task alone; the native cursor
// update is posted even if that task was refused.
std::function<bool()> SubViewer::repaintPoster() {
  return [weak = weak_from_this(), poster = poster_] {
    auto self = weak.lock();
    if (!self) return false;
    SubViewerTask task;
    task.kind = SubViewerTask::Kind::Repaint;
    const bool posted = self->postTask(std::move(task));
    (void)poster.post([weak] {
      if (auto sv = weak.lock()) sv->updateNativeCursor();
    });
    return posted;
  };
}

void SubViewer::setTitle(const std::string& title) {
  if (window_) window_->setTitle(title);
}

// accepting_ is tested under the mutex that stop() holds when it clears it, so no task can slip in
// behind the emptied list. With 256 tasks waiting the next one is refused, whatever its kind.
bool SubViewer::postTask(SubViewerTask task) {
  {
    std::lock_guard lock(tasksMutex_);
    if (!accepting_ || tasks_.size() >= kMaxTasks) return false;
    tasks_.push_back(std::move(task));
  }
  tasksCv_.notify_one();
  return true;
}

void SubViewer::routeFrame(const uint8_t* data, size_t size, bool keyframe, int width, int height) {
  if (!hasWindow_.load()) return;
  // The V2 queue takes the frame itself and asks for a Drain task through its hook. On the other
  // path the bytes are copied into the task, because the render thread reads them after this call
  // has returned.
  if (deps_.queueV2) {
    queue_.enqueue(data, size, keyframe, width, height);
    return;
  }
  SubViewerTask task;
  task.kind = SubViewerTask::Kind::Frame;
  if (data && size) task.bytes.assign(data, data + size);
  task.keyframe = keyframe;
  task.width = width;
  task.height = height;
  (void)postTask(std::move(task));  // a refused frame is freed with the task
}

void SubViewer::renderMain(std::stop_token stop) {
  if (!context_->makeCurrent()) {
    QLOG(1, kTag, "SubViewer display=%d: render thread cannot use its GL context", displayIndex_);
    {
      // Nobody will take tasks from the list any more, so posting is shut off instead of letting
      // it fill up. The window is closed by a post to the GUI thread, since closing joins this
      // thread and a thread cannot join itself.
      std::lock_guard lock(tasksMutex_);
      accepting_ = false;
    }
    running_ = false;
    hasWindow_ = false;
    cursor_->hasWindow = false;
    (void)poster_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->closeWindow();
    });
    return;
  }
  (void)context_->setSwapInterval(0);
  presenter_ = gui::withMenuStrip(
      gui::VideoPresenter::createGl(*context_,
                                    [this](const std::string& line) {
                                      QLOG(1, kTag, "SubViewer display=%d presenter: %s",
                                           displayIndex_, line.c_str());
                                    }),
      strip_);
  decoder_ = std::make_unique<viewer::SubViewerDecoder>(deps_.makeDecoder);
  std::stop_callback wake(stop, [this] { tasksCv_.notify_all(); });
  while (!stop.stop_requested()) {
    SubViewerTask task;
    {
      std::unique_lock lock(tasksMutex_);
      tasksCv_.wait(lock, stop, [this] { return !tasks_.empty(); });
      // A stop ends the wait even with no task queued, and front() on an empty list would be
      // undefined. Tasks still waiting at a stop are not run.
      if (stop.stop_requested()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the mutex released, so a slow decode or present doesn't block the threads that
    // post.
    handle(task);
  }
  // The presenter's GL objects have to be freed on this thread while the context is still current,
  // so release() comes last.
  presenter_.reset();
  decoder_.reset();
  context_->release();
  running_ = false;
}

// Cursor moves, repaints, resizes and strip changes all redraw the last picture through
// present(nullptr). They differ in which pending flag they clear, and only Repaint has the cursor
// image fetched again.
void SubViewer::handle(SubViewerTask& task) {
  switch (task.kind) {
    case SubViewerTask::Kind::Frame: {
      if (!firstFrameLogged_) {
        firstFrameLogged_ = true;
        QLOG(1, kTag,
             "SubViewer display=%d FIRST FRAME received (size=%zu isKeyframe=%d frame=%dx%d)",
             displayIndex_, task.bytes.size(), task.keyframe ? 1 : 0, task.width, task.height);
      }
      if (task.keyframe && !firstKeyframeLogged_) {
        firstKeyframeLogged_ = true;
        QLOG(1, kTag, "SubViewer display=%d FIRST KEYFRAME received (size=%zu frame=%dx%d)",
             displayIndex_, task.bytes.size(), task.width, task.height);
      }
      (void)decodeAndPresent(task.bytes.data(), task.bytes.size(), task.keyframe, task.width,
                             task.height);
      break;
    }
    case SubViewerTask::Kind::Drain: {
      viewer::SubViewerQueue::DecodeOps ops;
      ops.decode = [this](const viewer::PresentationQueueEntry& e) {
        return decodeAndPresent(e.bytes.data(), e.bytes.size(), e.keyframe, e.width, e.height);
      };
      ops.resetDecoder = [this] { decoder_->releaseDecoder(); };
      (void)queue_.drain(ops);
      break;
    }
    case SubViewerTask::Kind::CursorMoved:
      // Cleared before drawing, so that a move flagged during the present is not wiped out
      // afterwards.
      cursor_->cursorMoved = false;
      present(nullptr);
      if (session_.controller) {
        session_.controller->cursorRepaint().clearSubViewerRepaintPending(displayIndex_);
      }
      break;
    case SubViewerTask::Kind::Repaint:
      if (session_.controller) {
        session_.controller->cursorRepaint().clearSubViewerRepaintPending(displayIndex_);
      }
      overlayDirty_ = true;
      present(nullptr);
      break;
    case SubViewerTask::Kind::Resize:
      // The size in the task is not read; present() takes the view size from the atomics, so
      // several queued resizes all draw at the newest one.
      present(nullptr);
      break;
    case SubViewerTask::Kind::MenuStrip:
      // Cleared before the present: a strip change during the drawing then posts a task of its own
      // and is not lost.
      stripTaskPending_ = false;
      present(nullptr);
      break;
  }
}

// Decodes one frame and presents the picture from inside the decoder's callback, while the planes
// are still valid. The result is the decoder's and does not tell whether the present succeeded.
bool SubViewer::decodeAndPresent(const uint8_t* data, size_t size, bool keyframe, int width,
                                 int height) {
  // The decoder takes a 32-bit size; a larger one would be cut down silently by the cast.
  if (size > UINT32_MAX) return false;
  const bool picture =
      decoder_->decodeSubViewerFrame(data, static_cast<uint32_t>(size), keyframe, width, height,
                                     [this](const platform::DecodedPicture& decoded) {
                                       const gui::PlaneImage planes = planesOf(decoded);
                                       present(&planes);
                                       return true;
                                     });
  decoderWidth_ = decoder_->decoderWidth();
  decoderHeight_ = decoder_->decoderHeight();
  return picture;
}

// A null `picture` means drawing the last one again, with the current cursor, strip and view size.
// Every attempt that gets as far as the presenter is reported to the queue, redraws included.
void SubViewer::present(const gui::PlaneImage* picture) {
  if (!presenter_) return;
  if (picture) {
    // Stored before the present because overlay(), called for its last argument, places the cursor
    // by these values.
    lastFrameWidth_ = picture->width;
    lastFrameHeight_ = picture->height;
  } else if (presenter_->subViewerFrameSize().width <= 0) {
    presentStripOnly();  // no picture yet
    return;
  }
  const gui::PresentStatus status =
      presenter_->presentSubViewerFrame(picture, viewWidth_.load(), viewHeight_.load(), overlay());
  const gui::PixelSize shown = presenter_->subViewerFrameSize();
  queue_.notePresent(outcomeOf(status), shown.width, shown.height);
}

// Before the first picture the window still shows its menu, over black.
void SubViewer::presentStripOnly() {
  const auto strip = strip_ ? strip_->get() : nullptr;
  const int vw = viewWidth_.load();
  const int vh = viewHeight_.load();
  if (!strip || vw < 1 || vh < 1 || !presenter_->ensureTarget(vw, vh)) return;
  (void)presenter_->presentImage(*strip);
}

// Decides whether and how the remote cursor is drawn over the picture. The sprite refers to pixels
// held in overlayPixels_ or in the default arrow, so it must be used before the next refresh.
std::optional<gui::CursorSprite> SubViewer::overlay() {
  const int fw = lastFrameWidth_.load();
  const int fh = lastFrameHeight_.load();
  const int vw = viewWidth_.load();
  const int vh = viewHeight_.load();
  const bool visible = cursor_->visible.load(std::memory_order_relaxed);
  const bool enabled = session_.controller && session_.controller->showRemoteCursor();
  const int cx = cursor_->x.load(std::memory_order_relaxed);
  const int cy = cursor_->y.load(std::memory_order_relaxed);
  // Counted before the visibility test, so the line appears on every 120th call even while the
  // cursor is hidden.
  if (++cursorLogCount_ >= kCursorLogEvery) {
    cursorLogCount_ = 0;
    QLOG(1, kTag, "SVCursor[di=%d]: vis=%d enabled=%d cx=%d cy=%d frameWH=%dx%d viewWH=%dx%d",
         displayIndex_, visible ? 1 : 0, enabled ? 1 : 0, cx, cy, fw, fh, vw, vh);
  }
  // Leaving here keeps overlayDirty_ set, so a shape that changed while the cursor was hidden is
  // fetched when it shows again.
  if (!visible || !enabled) return std::nullopt;

  // The committed image is fetched again only after a repaint request (a new shape), and
  // premultiplied only when its revision or size changed.
  if (overlayDirty_.exchange(false) && session_.controller) {
    const std::shared_ptr<const viewer::CommittedCursorShape> shape =
        session_.controller->controlMessages().topology().getCommittedCursorShape(displayIndex_);
    if (viewer::refreshOverlayPixels(shape.get(), overlayPixels_, overlayRevision_, overlayWidth_,
                                     overlayHeight_)) {
      // Tells the presenter by a new imageRevision that the pixels differ; unchanged pixels keep
      // their key.
      ++overlayKey_;
    }
  }

  viewer::OverlayGeometry g;
  if (!viewer::subViewerOverlayGeometry(fw, fh, vw, vh, cx, cy, overlayWidth_, overlayHeight_, g)) {
    return std::nullopt;
  }
  gui::CursorSprite sprite;
  sprite.x = static_cast<float>(g.x);
  sprite.y = static_cast<float>(g.y);
  if (!overlayPixels_.empty()) {
    // Four bytes per pixel without padding: a 32 pixel wide cursor has a stride of 128.
    sprite.image = {overlayPixels_.data(), static_cast<int>(overlayWidth_),
                    static_cast<int>(overlayHeight_), static_cast<int>(overlayWidth_) * 4};
    sprite.imageRevision = overlayKey_;
    sprite.width = static_cast<float>(g.drawWidth);
    sprite.height = static_cast<float>(g.drawHeight);
    sprite.blend = gui::CursorBlend::Premultiplied;
    sprite.clip = gui::VideoRect{g.clip.left, g.clip.top, g.clip.right, g.clip.bottom};
  } else {
    // With no pixels for a remote shape the default arrow stands in, at its own size and not at
    // the computed draw size. Its alpha is not premultiplied, so it needs the other blend mode.
    const gui::BgraImage& arrow = PrimaryPresentation::defaultArrow();
    sprite.image = arrow.view();
    sprite.imageRevision = kArrowKey;
    sprite.width = static_cast<float>(arrow.width);
    sprite.height = static_cast<float>(arrow.height);
    sprite.blend = gui::CursorBlend::StraightAlpha;
  }
  return sprite;
}

// --- session menu strip

int SubViewer::stripHeight() const { return menu_ ? menu_->stripHeight() : 0; }

void SubViewer::setMenu(gui::MenuModel model) {
  if (menu_ && hasWindow_.load()) menu_->setModel(std::move(model));
}

// A resize, or the strip came or went: the picture's area changes.
void SubViewer::onVideoAreaChanged() {
  if (!window_) return;
  const gui::Size client = window_->clientSize();
  viewWidth_ = client.width;
  // A 600 pixel high client with a 24 pixel strip leaves 576; a client lower than the strip gives
  // 0, not a negative height. Both sizes are stored before the task is posted, as the render
  // thread reads them from there.
  viewHeight_ = std::max(0, client.height - stripHeight());
  SubViewerTask task;
  task.kind = SubViewerTask::Kind::Resize;
  task.width = viewWidth_.load();
  task.height = viewHeight_.load();
  (void)postTask(std::move(task));
}

// One strip task at a time; the render thread shows the latest strip when it gets to it.
void SubViewer::postStripTask() {
  if (stripTaskPending_.exchange(true)) return;
  SubViewerTask task;
  task.kind = SubViewerTask::Kind::MenuStrip;
  // If the task was refused, no handler will clear the flag, and leaving it set would suppress
  // every later strip change.
  if (!postTask(std::move(task))) stripTaskPending_ = false;
}

void SubViewer::postMenuCommand(int id) {
  (void)loop_.post([weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self || !self->hasWindow() || !self->deps_.menuCommand) return;
    // The command may destroy this SubViewer and deps_ with it, so a copy of the function is
    // called, after the strong reference is given up.
    const auto command = self->deps_.menuCommand;
    self.reset();
    command(id);
  });
}

// GUI thread, from a posted task whose locked pointer keeps the object alive through the `closed`
// callback, even if the owner drops it there. With two close requests queued, the second finds
// neither window nor thread and `closed` runs once.
void SubViewer::closeWindow() {
  if (!window_ && !thread_.joinable()) return;
  stop();
  if (deps_.closed) deps_.closed(*this);
}

void SubViewer::stop() {
  {
    std::lock_guard lock(tasksMutex_);
    accepting_ = false;
    tasks_.clear();
  }
  // From here routeFrame() drops new frames and the queue's drain hook reports false, before the
  // join that may have to wait for a frame in progress.
  hasWindow_ = false;
  cursor_->hasWindow = false;
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  running_ = false;
  // After the join, so no drain can be working on the entries.
  queue_.clear();
  // Only now that nothing draws into it may the window go, its menu first.
  menu_.reset();
  context_.reset();
  if (window_) {
    window_->destroy();
    window_.reset();
  }
}

// The render thread and the window's handlers hold a bare `this`, so both must be gone before the
// members are. Tasks still posted to the event loop hold weak references and do nothing.
SubViewer::~SubViewer() { stop(); }

}  // namespace quendix::viewer_windows
