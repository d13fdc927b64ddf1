#pragma once

namespace quendix::platform {

// True when the X display named by $DISPLAY can be opened and has a screen of non-zero size.
// Any thread; blocks for one round trip to the display server.
[[nodiscard]] bool displayIsAvailable();

}  // namespace quendix::platform
