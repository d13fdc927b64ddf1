// The SubViewer windows' presentation on top of the presenter's own steps.
#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {

// A null picture redraws the last uploaded frame with the given cursor. Sizes kept between calls
// let an unchanged view and frame skip ensureTarget and setRects.
PresentStatus VideoPresenter::presentSubViewerFrame(const PlaneImage* picture, int viewWidth,
                                                    int viewHeight,
                                                    const std::optional<CursorSprite>& cursor) {
  if (picture) {
    if (!uploadPicture(*picture)) return PresentStatus::Failed;
    // Stored only after a successful upload, so a failed one leaves the previous frame's size in
    // force.
    subViewerFrame_ = {picture->width, picture->height};
  }
  if (subViewerFrame_.width <= 0 || subViewerFrame_.height <= 0) return PresentStatus::Failed;
  // A minimised window reports an empty view: keep drawing into the last target.
  if (viewWidth > 0 && viewHeight > 0) {
    if (PixelSize{viewWidth, viewHeight} != subViewerTarget_) {
      if (!ensureTarget(viewWidth, viewHeight)) return PresentStatus::Failed;
      // Recorded only on success, so after a failure the next call with this size tries
      // ensureTarget again.
      subViewerTarget_ = {viewWidth, viewHeight};
    }
  }
  // No view has had a size yet; a picture uploaded above still counts for later calls.
  if (subViewerTarget_.width <= 0 || subViewerTarget_.height <= 0) return PresentStatus::Failed;
  // Either size matters: a frame going from 800x600 to 1024x768 in an unchanged view still needs a
  // new source rectangle.
  if (subViewerRectsView_ != subViewerTarget_ || subViewerRectsFrame_ != subViewerFrame_) {
    const VideoRect source{0, 0, subViewerFrame_.width, subViewerFrame_.height};
    const VideoRect target{0, 0, subViewerTarget_.width, subViewerTarget_.height};
    setRects(source,
             aspectFit(subViewerFrame_.width, subViewerFrame_.height, subViewerTarget_.width,
                       subViewerTarget_.height),
             target);
    subViewerRectsView_ = subViewerTarget_;
    subViewerRectsFrame_ = subViewerFrame_;
  }
  PresentOptions options;
  options.cursor = cursor;
  return picture ? present(options) : represent(options);
}

}  // namespace quendix::platform::gui
