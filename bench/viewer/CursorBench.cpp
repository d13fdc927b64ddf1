// The cursor image paths against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "viewer/CursorShapeAssembler.h"
#include "viewer/CursorShapeRaster.h"

namespace {

using quendix::viewer::AssembledCursorShape;
using quendix::viewer::CursorShapeAssembler;

// The bytes step by 13 modulo 256, so the pattern repeats after 256 bytes, or 64 pixels. Read as
// BGRA, the fourth byte of a pixel starts at 40 and grows by 52 per pixel, so alpha runs through
// the multiples of 4 from 0 to 252 and the premultiply benchmarks see mixed opacity.
std::vector<uint8_t> image(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 13 + 1);
  return out;
}

void BM_CursorImageMemcpy(benchmark::State& state) {
  // A side of 32 gives 4096 bytes and a side of 512 gives 1 MiB.
  const size_t bytes = size_t(state.range(0)) * state.range(0) * 4;
  const auto source = image(bytes);
  std::vector<uint8_t> destination(bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    // The copy is never read back, so without these two barriers the optimizer could drop the
    // memcpy from the loop.
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CursorImageMemcpy)->Arg(32)->Arg(256)->Arg(512);

// One whole shape through the assembler, headers parsed beforehand.
void BM_CursorShapeAssemble(benchmark::State& state) {
  const uint32_t side = static_cast<uint32_t>(state.range(0));
  const uint32_t bytes = side * side * 4;
  const uint32_t chunkBytes = 16384;
  // Rounds up, so a partial last chunk still counts: side 32 needs one chunk of 4096 bytes, side
  // 256 needs 16 full ones and side 512 needs 64.
  const uint32_t count = (bytes + chunkBytes - 1) / chunkBytes;
  const nlohmann::json begin = {{"type", "cursor-shape-begin"},
                                {"displayIndex", 0},
                                {"revision", 1},
                                {"width", side},
                                {"height", side},
                                {"format", "bgra32-v1"},
                                {"origin", "top-left"},
                                {"dataBytes", bytes},
                                {"chunkBytes", chunkBytes},
                                {"chunkCount", count}};
  std::vector<nlohmann::json> chunks;
  for (uint32_t i = 0; i < count; ++i) {
    chunks.push_back({{"type", "cursor-shape-chunk"},
                      {"displayIndex", 0},
                      {"revision", 1},
                      {"chunkIndex", i},
                      {"chunkBytes", std::min(chunkBytes, bytes - i * chunkBytes)},
                      {"chunkCount", count}});
  }
  const auto pixels = image(bytes);
  CursorShapeAssembler assembler;
  std::optional<AssembledCursorShape> done;
  for (auto _ : state) {
    (void)assembler.onJson(begin);
    for (uint32_t i = 0; i < count; ++i) {
      (void)assembler.onJson(chunks[i]);
      // The same length that chunk header i announced. Each binary piece directly follows its own
      // header, so the two must agree.
      const uint32_t n = std::min(chunkBytes, bytes - i * chunkBytes);
      (void)assembler.onBinary(pixels.data() + size_t(i) * chunkBytes, n, done);
    }
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CursorShapeAssemble)->Arg(32)->Arg(256)->Arg(512);

void BM_CursorOverlayPremultiply(benchmark::State& state) {
  const size_t pixels = size_t(state.range(0)) * state.range(0);
  const auto source = image(pixels * 4);
  std::vector<uint8_t> destination(pixels * 4);
  for (auto _ : state) {
    // Source and destination stay separate so that each pass starts from the same straight-alpha
    // pixels. Working in place would scale the colours down again on every iteration.
    quendix::viewer::premultiplyOverlayPixels(source.data(), destination.data(), pixels);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels * 4));
}
BENCHMARK(BM_CursorOverlayPremultiply)->Arg(32)->Arg(256)->Arg(512);

// The native pointer's raster: a 512x512 image premultiplied and resized to 256x256.
void BM_NativeCursorBuild(benchmark::State& state) {
  const auto source = image(512 * 512 * 4);
  for (auto _ : state) {
    // The result is created and destroyed within the pass, so that cost is part of the measured
    // time, while building the source is not.
    auto out = quendix::viewer::premultiplyAndResize(source, 512, 512, 256, 256);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_NativeCursorBuild);

}  // namespace
