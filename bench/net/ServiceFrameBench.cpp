// The service bridge's reader: bodies arriving in 64 KiB reads, cut, parsed and handed on,
// against the same bodies parsed alone. Cutting should add little to parsing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/ServiceMessages.h"

namespace {

using nlohmann::json;

std::vector<std::string> bodies() {
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) {
    json m = quendix::net::makeViewerProfile(
        {"v-" + std::to_string(i), "P7 Balanced", "Relay", 7, 12.5 + i, 23});
    m["note"] = std::string(300 - std::min<size_t>(300, m.dump().size()), 'n');
    out.push_back(m.dump());
  }
  return out;
}

void BM_JsonParseBodies(benchmark::State& state) {
  const std::vector<std::string> all = bodies();
  for (auto _ : state) {
    size_t n = 0;
    for (const std::string& body : all) {
      json m = json::parse(body, nullptr, false);
      n += m.is_object() ? 1 : 0;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_JsonParseBodies);

void BM_ServiceFrameReader(benchmark::State& state) {
  std::vector<uint8_t> stream;
  for (const std::string& body : bodies()) {
    const std::vector<uint8_t> frame = quendix::net::encodeServiceFrame(json::parse(body));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (auto _ : state) {
    quendix::net::ServiceFrameCutter cutter;
    size_t handed = 0;
    for (size_t at = 0; at < stream.size(); at += quendix::net::kServiceReadChunk) {
      const size_t n = std::min(quendix::net::kServiceReadChunk, stream.size() - at);
      cutter.append(stream.data() + at, n);
      json m;
      while (cutter.take(m) != quendix::net::ServiceFrameCutter::Result::kNeedMore) {
        // Handed on: the consumer takes the value, as a posted message does.
        json taken = std::move(m);
        handed += taken.is_object() ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(handed);
  }
}
BENCHMARK(BM_ServiceFrameReader);

}  // namespace
