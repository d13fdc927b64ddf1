#pragma once

// The host's system sound and the viewer's loudspeaker on the local sound server. Capture reads
// a sink's monitor (what that sink plays), never a microphone; playback writes to a sink.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendix::platform {

struct AudioFormat {
  int32_t sampleRate = 48000;
  int32_t channels = 2;
};

// One output of the sound server: `id` is the sink name, `name` its description.
struct AudioEndpoint {
  std::string id;
  std::string name;
  bool isDefault = false;
};

// A record stream on "<id>.monitor" ("@DEFAULT_MONITOR@" for an empty id), 32-bit float,
// interleaved, 48 kHz stereo. The stream never moves to another source: when the monitored sink
// goes away, read() reports the device as lost.
class AudioCaptureDevice {
 public:
  virtual ~AudioCaptureDevice() = default;
  // False with `error` set when the stream could not be set up.
  virtual bool open(const std::string& endpointId, AudioFormat& format, std::string& error) = 0;
  // Appends captured samples (whole frames) to `samples`; waits about 20 ms at most for them.
  // The number of frames appended (0: none yet), or -1 once the device is lost.
  virtual int64_t read(std::vector<float>& samples) = 0;
  virtual void close() = 0;
};

// A playback stream of 32-bit float interleaved samples on a sink ("" = the default sink).
class AudioOutputDevice {
 public:
  virtual ~AudioOutputDevice() = default;
  virtual bool open(int32_t sampleRate, int32_t channels, int32_t bufferMs,
                    const std::string& sinkName, std::string& error) = 0;
  // Frames the stream asks for now, waiting up to `timeoutMs` for room; -1 once it is lost.
  virtual int64_t writable(int32_t timeoutMs) = 0;
  // Writes whole frames; false once the stream is lost.
  virtual bool write(const float* samples, size_t frames) = 0;
  virtual void close() = 0;
};

std::unique_ptr<AudioCaptureDevice> createAudioCaptureDevice();
std::unique_ptr<AudioOutputDevice> createAudioOutputDevice();
// The sound server's sinks with the server's default marked; empty when no server answers.
std::vector<AudioEndpoint> listOutputEndpoints();

}  // namespace quendix::platform
