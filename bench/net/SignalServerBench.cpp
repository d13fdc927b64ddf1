// quendix-signal's per-message cost: messages fed to the server's handler in process (parse,
// checks, state, the text for the peer up to where it would be queued), beside the floor of
// parsing and writing the same JSON alone.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "ServerLog.h"
#include "SignalServer.h"

namespace {

using nlohmann::json;
using quendix::signal::ConnectionId;
using quendix::signal::SignalServer;

constexpr ConnectionId kHost = 1;
constexpr const char* kCode = "123456789";

// A server with one host whose room admits by approval; `toHost` counts what the host is sent.
struct Fixture {
  boost::asio::io_context io;
  SignalServer server{io, {}};
  size_t toHost = 0;
  std::string firstToViewer;  // since it was last cleared

  Fixture() {
    quendix::signal::gLogLevel = 0;
    server.setOutputTap([this](ConnectionId id, const std::string& text) {
      if (id == kHost) {
        toHost += text.size();
      } else if (firstToViewer.empty()) {
        firstToViewer = text;
      }
    });
    server.injectOpen(kHost, "127.0.0.1");
    server.injectText(kHost, json{{"type", "create-room"},
                                  {"code", kCode},
                                  {"ownerToken", std::string(32, 'f')}}
                                 .dump());
  }
};

std::string joinText(size_t avatarBytes) {
  return json{{"type", "join-room"},
              {"code", kCode},
              {"viewerName", "Viewer"},
              {"skipApproval", false},
              {"viewerAvatar", std::string(avatarBytes, 'A')},
              {"platform", "linux"}}
      .dump();
}

// One "join-room" with a 64 kB avatar, up to the "connection-request" for the host. The viewer
// leaves again outside the timing, so every iteration meets the same room.
void BM_SignalJoinRequest(benchmark::State& state) {
  Fixture f;
  const std::string join = joinText(64000);
  ConnectionId next = 100;
  for (auto _ : state) {
    const ConnectionId viewer = next++;
    f.server.injectOpen(viewer, "127.0.0.2");
    f.server.injectText(viewer, join);
    state.PauseTiming();
    // "room-joined" came first; leaving ends the session and its request.
    const json joined = json::parse(f.firstToViewer, nullptr, false);
    f.firstToViewer.clear();
    f.server.injectText(viewer, json{{"type", "leave-room"},
                                     {"sessionId", joined.value("sessionId", "")}}
                                    .dump());
    f.server.injectClose(viewer);
    state.ResumeTiming();
  }
  // Every request reached the host with its avatar.
  if (f.toHost < static_cast<size_t>(state.iterations()) * 64000) {
    state.SkipWithError("requests did not reach the host");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * join.size()));
}
BENCHMARK(BM_SignalJoinRequest);

void BM_SignalJoinRequestFloorParseDump(benchmark::State& state) {
  const std::string join = joinText(64000);
  for (auto _ : state) {
    json message = json::parse(join);
    message["type"] = "connection-request";
    std::string text = message.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * join.size()));
}
BENCHMARK(BM_SignalJoinRequestFloorParseDump);

}  // namespace
