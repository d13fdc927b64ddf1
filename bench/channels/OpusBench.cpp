// Opus encode and decode of one 20 ms stereo block of music-like sound (the host's capture
// thread and the viewer's receive thread each do one per packet).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "channels/OpusCodec.h"

namespace {

using quendix::channels::OpusAudioDecoder;
using quendix::channels::OpusAudioEncoder;

// Builds one interleaved stereo block, two mixed tones on the left and one on the right, then
// times an encode followed at once by a decode of that packet, with the same codec pair and
// buffers kept across iterations.
void BM_OpusEncodeDecode20ms(benchmark::State& state) {
  int err = 0;
  auto encoder = OpusAudioEncoder::create(48000, 2, err);
  auto decoder = OpusAudioDecoder::create(48000, 2, err);
  // Both create calls write the same err, so success is judged by the returned objects instead.
  if (!encoder || !decoder) {
    state.SkipWithError("Opus unavailable");
    return;
  }
  std::vector<float> pcm(static_cast<size_t>(OpusAudioEncoder::kFrames) * 2);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    pcm[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) +
                                    0.1 * std::sin(2 * M_PI * 3100 * t));
    pcm[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 660 * t));
  }
  std::vector<uint8_t> packet(OpusAudioEncoder::kMaxPacketBytes);
  std::vector<float> out;
  for (auto _ : state) {
    const int32_t n = encoder->encode(pcm.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(decoder->decode(packet.data(), static_cast<size_t>(n), out));
  }
  // Throughput counts the raw float samples fed in, not the size of the compressed packet.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(pcm.size() * sizeof(float)));
}
BENCHMARK(BM_OpusEncodeDecode20ms);

}  // namespace
