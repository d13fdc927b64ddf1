// Any text as a client message into quendix-signal's handler, on every connection state: no
// session, a host, a viewer waiting for approval, an admitted viewer, a viewer asked for a
// password, a password room's host, and a fresh connection after a session went away.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ServerLog.h"
#include "SignalServer.h"

namespace {

using nlohmann::json;
using quendix::signal::ConnectionId;

constexpr ConnectionId kFresh = 1, kHost = 2, kWaiting = 3, kAdmitted = 4, kPasswordHost = 5,
                       kAsked = 6, kAfterLoss = 7;
constexpr ConnectionId kAll[] = {kFresh, kHost, kWaiting, kAdmitted, kPasswordHost, kAsked,
                                 kAfterLoss};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quendix::signal::gLogLevel = 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  quendix::signal::SignalServer server(io, {});
  std::map<ConnectionId, json> last;  // the last message each connection was sent
  server.setOutputTap([&](ConnectionId id, const std::string& text) {
    last[id] = json::parse(text, nullptr, false);
  });
  for (ConnectionId id : kAll) server.injectOpen(id, "127.0.0." + std::to_string(id % 3));
  const std::string token(32, 'f');
  auto send = [&](ConnectionId id, const json& message) { server.injectText(id, message.dump()); };
  auto requestOf = [&] {
    const json& m = last[kHost];
    auto it = m.is_object() ? m.find("requestId") : m.end();
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  send(kHost, {{"type", "create-room"}, {"code", "123456789"}, {"ownerToken", token}});
  send(kWaiting, {{"type", "join-room"}, {"code", "123456789"}, {"viewerName", "w"}});
  send(kAdmitted, {{"type", "join-room"}, {"code", "123456789"}, {"viewerName", "a"}});
  const std::string request = requestOf();
  send(kHost, {{"type", "approve-connection"}, {"requestId", request}});
  send(kAdmitted, {{"type", "join-room"},
                   {"code", "123456789"},
                   {"skipApproval", true},
                   {"requestId", request}});
  send(kPasswordHost, {{"type", "create-room"},
                       {"code", "987654321"},
                       {"ownerToken", std::string(32, 'e')},
                       {"passwordHash", std::string(64, 'a')}});
  send(kAsked, {{"type", "join-room"}, {"code", "987654321"}, {"viewerName", "p"}});
  server.injectClose(kAfterLoss);
  server.injectOpen(kAfterLoss, "127.0.0.1");

  for (ConnectionId id : kAll) server.injectText(id, input);
  // A second round sees whatever state the first one left.
  for (ConnectionId id : kAll) server.injectText(id, input);
  for (ConnectionId id : kAll) server.injectClose(id);
  return 0;
}
