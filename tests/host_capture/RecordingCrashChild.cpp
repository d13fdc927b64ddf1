// Records 3 s of synthetic video (three flushed fragments), marks itself ready and waits to
// be killed: what a host killed mid-recording leaves behind.
#include <unistd.h>

#include <fstream>

#include "host_capture/Recording.h"
#include "host_capture/RecordingFixture.h"

int main(int argc, char** argv) {
  using namespace quendix;
  if (argc != 3) return 2;
  platform::FakeClock clock;
  host::RecordingEncoderParams p;
  p.width = 320;
  p.height = 180;
  p.fps = 30;
  p.threads = 1;
  p.slices = 1;
  auto rec = host::Recording::start(1, argv[1], p, clock, nullptr);
  if (!rec) return 1;
  host::test::SyntheticFrame f(320, 180);
  // Frame 91 (3033 ms) is the first a second after the second cut: the cut before it flushes
  // the third fragment.
  for (int i = 0; i <= 95; ++i) {
    f.paint(static_cast<uint8_t>(60 + i), 128, 128, static_cast<uint32_t>(i * 4));
    rec->encodeFrame(f.luma(), f.chroma(), f.width);
    clock.advanceNs(1000000000LL / 30);
  }
  std::ofstream(argv[2]) << "ready";
  for (;;) ::pause();
}
