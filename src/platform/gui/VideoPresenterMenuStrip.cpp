#include <utility>

#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {

void MenuStripSource::set(std::shared_ptr<const BgraImage> strip) {
  if (strip && strip->empty()) strip.reset();
  std::lock_guard lock(mutex_);
  strip_ = std::move(strip);
}

std::shared_ptr<const BgraImage> MenuStripSource::get() const {
  std::lock_guard lock(mutex_);
  return strip_;
}

namespace {

VideoRect shifted(VideoRect rect, int dy) {
  rect.top += dy;
  rect.bottom += dy;
  return rect;
}

// Everything the inner presenter is told is moved down by the strip it shows at the top. The
// strip's height is taken once per target: a strip attached or removed later marks the target
// stale, and the owner sets the video area again (its size changes with the strip).
class MenuStripPresenter final : public VideoPresenter {
 public:
  MenuStripPresenter(std::unique_ptr<VideoPresenter> inner,
                     std::shared_ptr<const MenuStripSource> source)
      : inner_(std::move(inner)), source_(std::move(source)) {}

  bool ensureTarget(int width, int height) override {
    strip_ = source_ ? source_->get() : nullptr;
    offset_ = strip_ ? strip_->height : 0;
    if (!inner_->ensureTarget(width, height + offset_)) return false;
    if (haveRects_) applyRects();
    return true;
  }
  bool uploadPicture(const PlaneImage& picture) override { return inner_->uploadPicture(picture); }
  void setRects(const VideoRect& source, const VideoRect& destination,
                const VideoRect& target) override {
    source_rect_ = source;
    destination_ = destination;
    target_ = target;
    haveRects_ = true;
    applyRects();
  }
  PresentStatus present(const PresentOptions& options) override {
    return inner_->present(withStrip(options));
  }
  PresentStatus represent(const PresentOptions& options) override {
    return inner_->represent(withStrip(options));
  }
  PresentStatus presentImage(const BgraImage& image) override {
    return inner_->presentImage(image);
  }

 private:
  void applyRects() {
    VideoRect target = target_;
    target.bottom += offset_;  // the whole drawable, strip included
    inner_->setRects(source_rect_, shifted(destination_, offset_), target);
  }

  PresentOptions withStrip(const PresentOptions& options) {
    PresentOptions out = options;
    if (out.cursor) {
      out.cursor->y += static_cast<float>(offset_);
      if (out.cursor->clip) out.cursor->clip = shifted(*out.cursor->clip, offset_);
    }
    // The strip of this target's height; a newer one waits for the next ensureTarget unless
    // only its pixels changed.
    const auto latest = source_ ? source_->get() : nullptr;
    if (latest && latest->height == offset_) strip_ = latest;
    if (strip_ && offset_ > 0) out.overlayStrip = strip_->view();
    return out;
  }

  std::unique_ptr<VideoPresenter> inner_;
  std::shared_ptr<const MenuStripSource> source_;
  std::shared_ptr<const BgraImage> strip_;
  int offset_ = 0;
  bool haveRects_ = false;
  VideoRect source_rect_, destination_, target_;
};

}  // namespace

std::unique_ptr<VideoPresenter> withMenuStrip(std::unique_ptr<VideoPresenter> inner,
                                              std::shared_ptr<const MenuStripSource> source) {
  if (!inner) return nullptr;
  return std::make_unique<MenuStripPresenter>(std::move(inner), std::move(source));
}

}  // namespace quendix::platform::gui
