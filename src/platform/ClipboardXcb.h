#pragma once

#include <memory>
#include <string>

#include "platform/Clipboard.h"

namespace quendix::platform {

struct ClipboardXcbOptions {
  // Texts above this many bytes are served incrementally (INCR); it is lowered to what the
  // server's maximum request takes. Tests lower it to exercise INCR with small texts.
  size_t incrThresholdBytes = 262144;
};

// The clipboard service of one X display: its own connection, an input-only window and a
// thread that polls the connection and a command eventfd. Owner changes come from XFixes.
//
// clipboardForDisplay() hands out one service per display name for the life of the process,
// so the clipboard keeps its text after a session ends. openClipboardXcb() makes a separate
// one (tests: a second client on the same display). Null with `error` set when the display
// cannot be opened or lacks XFixes.
[[nodiscard]] std::shared_ptr<Clipboard> clipboardForDisplay(const std::string& display,
                                                             std::string& error);
[[nodiscard]] std::shared_ptr<Clipboard> openClipboardXcb(const std::string& display,
                                                          ClipboardXcbOptions options,
                                                          std::string& error);

}  // namespace quendix::platform
