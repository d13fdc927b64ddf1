// A viewer's WebRTC session opens no UPnP port: no socket of this process is bound to UDP
// 1900 (SSDP) while two real peers are connected on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "net/WebRtcPeer.h"

namespace quendix::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Socket inodes of this process.
std::set<std::string> ownSocketInodes() {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Inodes of the UDP sockets bound to local port `port` (hex in /proc/net/udp{,6}).
std::set<std::string> udpInodesOnPort(unsigned port) {
  std::set<std::string> inodes;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos && local.substr(colon + 1) == wanted) inodes.insert(inode);
    }
  }
  return inodes;
}

bool ownSocketOnPort(unsigned port) {
  const std::set<std::string> own = ownSocketInodes();
  for (const std::string& inode : udpInodesOnPort(port)) {
    if (own.count(inode) != 0) return true;
  }
  return false;
}

void relay(const std::weak_ptr<WebRtcPeer>& to, const std::string& text) {
  const nlohmann::json c = nlohmann::json::parse(text);
  if (auto p = to.lock()) p->addRemoteCandidate(c["candidate"], c["sdpMid"]);
}

TEST(WebRtcNoUpnp, NoSsdpSocketDuringASession) {
  ASSERT_FALSE(ownSocketOnPort(1900));
  WebRtcPeerConfig config;
  config.stunServers = {};
  config.localAddresses = {"127.0.0.1"};
  auto host = std::make_shared<WebRtcPeer>(true, config);
  auto viewer = std::make_shared<WebRtcPeer>(false, config);
  std::atomic<bool> open{false};
  viewer->onFileOpen = [&] { open = true; };
  std::weak_ptr<WebRtcPeer> weakHost = host, weakViewer = viewer;
  host->onLocalSdp = [weakViewer](const std::string& sdp) {
    if (auto v = weakViewer.lock()) (void)v->handleOffer(sdp);
  };
  viewer->onLocalSdp = [weakHost](const std::string& sdp) {
    if (auto h = weakHost.lock()) h->handleAnswer(sdp);
  };
  host->onIceCandidate = [weakViewer](const std::string& text) { relay(weakViewer, text); };
  viewer->onIceCandidate = [weakHost](const std::string& text) { relay(weakHost, text); };
  ASSERT_TRUE(viewer->createPeerConnection());
  ASSERT_TRUE(host->createPeerConnection());

  // Watched from the first candidates until the file channel is open and a little after, when
  // a port-mapping search would be under way. The ceiling is for a session that never opens:
  // on a starved machine ICE takes far longer than the few seconds it takes here.
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto settled = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < std::min(deadline, settled)) {
    seen = seen || ownSocketOnPort(1900);
    if (open && settled == std::chrono::steady_clock::time_point::max()) {
      settled = std::chrono::steady_clock::now() + 1500ms;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(open.load());
  EXPECT_FALSE(seen) << "a socket of this process is bound to UDP port 1900";
  host->close();
  viewer->close();
  EXPECT_TRUE(WebRtcPeer::waitForClosedPeers(20s));
}

}  // namespace
}  // namespace quendix::net
