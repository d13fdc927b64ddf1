#pragma once
// Desktop-like synthetic pictures for the capture benchmarks: flat panels, text-like glyph rows
// and a few gradients, so the encoder sees what a desktop gives it rather than noise.
#include <cstdint>

#include "platform/capture/ScreenDuplication.h"

namespace quendix::platform::bench {

// A 1920×1080-style desktop; `scroll` shifts the text rows (a full-screen change), `tick`
// changes a 96×32 clock-like region in the corner (a small change).
BgraImage desktopImage(uint32_t width, uint32_t height, int scroll, int tick);

}  // namespace quendix::platform::bench
