/*
 * Picks IPv4 addresses of this machine from a list of network adapters, dropping adapters by
 * state, type and description and then single addresses by their text. One path stops at the first
 * address that passes; the other collects them all under stricter adapter rules, and the preferred
 * address is the first of that list. List order decides which address wins, as nothing is sorted
 * or ranked.
 */
#include "net/LocalAddress.h"

#include <array>
#include <string_view>

#include "platform/UdpSocket.h"

namespace quendix::net {
namespace {

// Description words of adapters that lead into local virtual machines or subsystems.
constexpr std::array<std::string_view, 3> kViewerSkipWords{"Hyper-V", "Virtual", "WSL"};
// The host also skips hypervisor and VPN adapters.
constexpr std::array<std::string_view, 8> kHostSkipWords{
    "VMware", "VirtualBox", "Hyper-V", "Virtual", "WSL", "TAP-", "VPN", "WireGuard"};

template <size_t N>
bool containsAny(const std::string& text, const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    // The match is case-sensitive and finds the word anywhere, so "Virtual" also catches
    // "VirtualBox".
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Loopback and link-local (a prefix test on the text, as the peers expect).
bool skippedText(const std::string& text) {
  return text == "127.0.0.1" || text.rfind("169.", 0) == 0;
}

}  // namespace

std::string primaryLocalIPv4(const platform::NetworkAdapters& adapters) {
  for (const auto& adapter : adapters.list()) {
    if (!adapter.up || adapter.interfaceType == platform::NetworkAdapters::kTypeSoftwareLoopback) {
      continue;
    }
    if (containsAny(adapter.description, kViewerSkipWords)) continue;
    for (uint32_t ip : adapter.ipv4) {
      std::string text = platform::SocketAddress{ip, 0}.ipText();
      if (!skippedText(text)) return text;
    }
  }
  return {};
}

std::vector<std::string> usableLocalIPv4List(const platform::NetworkAdapters& adapters) {
  std::vector<std::string> out;
  for (const auto& adapter : adapters.list()) {
    // Tunnel adapters are dropped here by type, whatever their description says; primaryLocalIPv4
    // has no such test.
    if (!adapter.up || adapter.interfaceType == platform::NetworkAdapters::kTypeSoftwareLoopback ||
        adapter.interfaceType == platform::NetworkAdapters::kTypeTunnel) {
      continue;
    }
    if (!adapter.description.empty() && containsAny(adapter.description, kHostSkipWords)) {
      continue;
    }
    for (uint32_t ip : adapter.ipv4) {
      std::string text = platform::SocketAddress{ip, 0}.ipText();
      if (!skippedText(text)) out.push_back(std::move(text));
    }
  }
  return out;
}

std::string preferredLocalIPv4(const platform::NetworkAdapters& adapters) {
  auto list = usableLocalIPv4List(adapters);
  return list.empty() ? std::string() : list.front();
}

}  // namespace quendix::net
