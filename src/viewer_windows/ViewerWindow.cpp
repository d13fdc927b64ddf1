#include "viewer_windows/ViewerWindow.h"

namespace quendix::viewer_windows {
namespace {

constexpr int kFallbackWidth = 1280;
constexpr int kFallbackHeight = 720;

}  // namespace

WindowGeometry initialViewerGeometry(int videoWidth, int videoHeight, int screenWidth,
                                     int screenHeight) {
  WindowGeometry g;
  if (screenWidth <= 0 || screenHeight <= 0) {
    // No screen size to fit against: the video size, or a modest default, at the origin.
    g.width = videoWidth > 0 ? videoWidth : kFallbackWidth;
    g.height = videoHeight > 0 ? videoHeight : kFallbackHeight;
    return g;
  }
  g.width = videoWidth > 0 && videoWidth < screenWidth ? videoWidth : screenWidth * 3 / 4;
  g.height = videoHeight > 0 && videoHeight < screenHeight ? videoHeight : screenHeight * 3 / 4;
  g.x = (screenWidth - g.width) / 2;
  g.y = (screenHeight - g.height) / 2;
  return g;
}

std::string buildViewerWindowTitle(std::string_view displayName, int displayIndex, bool english) {
  std::string title = "Quendix Viewer - ";
  if (!displayName.empty()) {
    title += displayName;
    title += " - ";
  }
  title += english ? "Screen " : "Ekran ";
  title += std::to_string(displayIndex + 1);
  return title;
}

}  // namespace quendix::viewer_windows
