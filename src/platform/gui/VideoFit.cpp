/*
 * Stateless rectangle arithmetic that centres a whole picture in a target and picks the top-left
 * part of a decoded frame to show.
 */
#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {

VideoRect aspectFit(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight) {
  // Also keeps zero out of the divisions below; a negative target side becomes 0.
  if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) {
    return {0, 0, targetWidth > 0 ? targetWidth : 0, targetHeight > 0 ? targetHeight : 0};
  }
  // Single precision on purpose: the rounding of the bars is part of what viewers have seen.
  const float source = static_cast<float>(sourceWidth) / static_cast<float>(sourceHeight);
  const float target = static_cast<float>(targetWidth) / static_cast<float>(targetHeight);
  if (source > target) {
    // A very wide source can truncate to height 0, giving an empty rectangle.
    const int height = static_cast<int>(static_cast<float>(targetWidth) / source);
    const int top = (targetHeight - height) / 2;
    return {0, top, targetWidth, top + height};
  }
  // 640×480 in 1000×500: width 666, left 167, right 833.
  const int width = static_cast<int>(static_cast<float>(targetHeight) * source);
  const int left = (targetWidth - width) / 2;
  return {left, 0, left + width, targetHeight};
}

VideoRect sourceCrop(int frameWidth, int frameHeight, int remoteWidth, int remoteHeight) {
  // Each axis falls back separately: a 1920×1088 frame with remote 1920×1080 drops its bottom 8
  // rows.
  const int width = remoteWidth > 0 && remoteWidth <= frameWidth ? remoteWidth : frameWidth;
  const int height = remoteHeight > 0 && remoteHeight <= frameHeight ? remoteHeight : frameHeight;
  return {0, 0, width, height};
}

}  // namespace quendix::platform::gui
