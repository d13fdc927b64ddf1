#pragma once
// The top-level window of one outgoing viewer session: shows the host's active display (the
// decode thread presents into its GL context), turns keyboard and mouse activity into remote
// input, follows focus, switches to and from full screen, and reports its closing.
#include <string>
#include <string_view>

namespace quendix::viewer_windows {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where a new viewer window goes: the video size, or three quarters of the primary screen in a
// dimension where the video is not smaller than the screen (or not known), centred.
[[nodiscard]] WindowGeometry initialViewerGeometry(int videoWidth, int videoHeight,
                                                   int screenWidth, int screenHeight);

// "Quendix Viewer - <name> - Screen <n>" (n = displayIndex + 1; "Ekran" in Turkish), without
// the name part when the name is empty. Also the SubViewer windows' title.
[[nodiscard]] std::string buildViewerWindowTitle(std::string_view displayName, int displayIndex,
                                                 bool english);

}  // namespace quendix::viewer_windows
