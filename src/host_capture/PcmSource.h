#pragma once
// The sound a recording captures: interleaved float stereo at 48 kHz in blocks (960 frames
// from the system's loopback capture). The host process installs the factory; without one a
// recording has no sound.
#include <cstdint>
#include <functional>
#include <memory>

namespace quendix::host {

class PcmSource {
 public:
  using Callback = std::function<void(const float* interleaved, uint32_t frames)>;
  virtual ~PcmSource() = default;
  // Starts capturing and waits (up to about 2 s) until it runs; false when it did not start.
  virtual bool start() = 0;
  // Sets or clears (empty) the block callback; serialised with the capture thread, so once it
  // returns an old callback is no longer running.
  virtual void setCallback(Callback callback) = 0;
  // Stops and joins the capture thread.
  virtual void stop() = 0;
};

using PcmSourceFactory = std::function<std::unique_ptr<PcmSource>()>;

}  // namespace quendix::host
