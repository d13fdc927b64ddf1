// A SubViewer frame whose cursor shape did not change, beside BM_CursorImageMemcpy of the same
// side: the shared shape is taken from the topology, its revision compared with the overlay's and
// the overlay placed; no pixel is copied, so this stays far below one copy of the image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "viewer/ControlHooks.h"
#include "viewer/CursorShapeRaster.h"
#include "viewer/DisplayTopology.h"
#include "viewer/ViewerUiSlots.h"

namespace {

using quendix::viewer::CommittedCursorShape;

void BM_SubViewerOverlayUnchanged(benchmark::State& state) {
  const auto side = static_cast<uint32_t>(state.range(0));
  const quendix::viewer::ViewerUiSlots slots;
  const quendix::viewer::ControlHooks hooks;
  quendix::viewer::DisplayTopology topology(slots, hooks, quendix::platform::systemClock());
  CommittedCursorShape shape;
  shape.revision = 7;
  shape.width = side;
  shape.height = side;
  shape.pixels.assign(size_t(side) * side * 4, 0x80);
  topology.commitCursorShape(1, std::move(shape));

  // The overlay as a SubViewer holds it, already made from revision 7.
  std::vector<uint8_t> overlay;
  uint64_t revision = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t key = 0;
  if (quendix::viewer::refreshOverlayPixels(topology.getCommittedCursorShape(1).get(), overlay,
                                            revision, width, height)) {
    ++key;
  }
  int32_t cursorX = 0;
  for (auto _ : state) {
    const std::shared_ptr<const CommittedCursorShape> current = topology.getCommittedCursorShape(1);
    if (quendix::viewer::refreshOverlayPixels(current.get(), overlay, revision, width, height)) {
      ++key;
    }
    quendix::viewer::OverlayGeometry geometry;
    cursorX = (cursorX + 7) & 1023;
    (void)quendix::viewer::subViewerOverlayGeometry(1920, 1080, 960, 540, cursorX, 300, width,
                                                    height, geometry);
    benchmark::DoNotOptimize(geometry);
    benchmark::DoNotOptimize(key);
  }
  if (key != 1) state.SkipWithError("the unchanged overlay was rebuilt");
}
BENCHMARK(BM_SubViewerOverlayUnchanged)->Arg(32)->Arg(256)->Arg(512);

}  // namespace
