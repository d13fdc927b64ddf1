#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/NetworkAdapters.h"

namespace quendix::platform {
namespace {

namespace fs = std::filesystem;

// IFF_TAP from linux/if_tun.h, as /sys/class/net/<if>/tun_flags reports it.
constexpr unsigned kTunFlagTap = 0x0002;
// ARPHRD_IP6GRE from linux/if_arp.h (glibc's net/if_arp.h lacks it).
constexpr int kArphrdIp6Gre = 823;

std::string readLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string ueventValue(const fs::path& dir, const std::string& key) {
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

int interfaceTypeOf(const fs::path& dir, unsigned flags) {
  if (flags & IFF_LOOPBACK) return NetworkAdapters::kTypeSoftwareLoopback;
  const int arp = std::atoi(readLine(dir / "type").c_str());
  switch (arp) {
    case ARPHRD_LOOPBACK:
      return NetworkAdapters::kTypeSoftwareLoopback;
    case ARPHRD_ETHER: {
      std::error_code ec;
      return fs::exists(dir / "wireless", ec) ? NetworkAdapters::kTypeWireless
                                              : NetworkAdapters::kTypeEthernet;
    }
    case ARPHRD_NONE:  // tun and WireGuard devices carry bare IP
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArphrdIp6Gre:
      return NetworkAdapters::kTypeTunnel;
    default:
      return NetworkAdapters::kTypeOther;
  }
}

bool isPhysical(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "device", ec);
}

// A port that carries the bridge onto a real network: hardware, or a bond or VLAN directly on
// hardware.
bool isUplinkPort(const fs::path& port) {
  if (isPhysical(port)) return true;
  std::error_code ec;
  for (fs::directory_iterator it(port, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("lower_", 0) == 0 && isPhysical(port.parent_path() / name.substr(6))) {
      return true;
    }
  }
  return false;
}

std::string driverOf(const fs::path& dir) {
  std::error_code ec;
  const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  return ec ? std::string() : driver.filename().string();
}

}  // namespace

// Linux has no adapter description, so one is composed in the words the address filters look
// for: hardware names its driver; a bridge with a hardware port is that LAN; a bridge of
// software ports only (containers, virtual machines) and any software port of a bridge say
// "Virtual"; VPN devices say "WireGuard", "TAP-" or "VPN". A container's own veth is its real
// uplink and is described without those words.
std::string describeLinuxAdapter(const std::string& interfaceDir) {
  const fs::path dir(interfaceDir);
  std::error_code ec;
  if (isPhysical(dir)) {
    const std::string name = driverOf(dir);
    const bool wireless = fs::exists(dir / "wireless", ec);
    return (name.empty() ? std::string("Network") : name) +
           (wireless ? " Wireless adapter" : " Ethernet adapter");
  }
  const std::string devtype = ueventValue(dir, "DEVTYPE");
  if (devtype == "wireguard") return "WireGuard Tunnel";
  if (devtype == "bridge") {
    for (fs::directory_iterator it(dir / "brif", ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path port = dir.parent_path() / it->path().filename();
      if (!isUplinkPort(port)) continue;
      const std::string driver = driverOf(port);
      return "Bridge on " + (driver.empty() ? std::string("Network") : driver) +
             " Ethernet adapter";
    }
    return "Virtual Switch bridge";
  }
  if (fs::exists(dir / "tun_flags", ec)) {
    const unsigned tunFlags = std::strtoul(readLine(dir / "tun_flags").c_str(), nullptr, 16);
    return (tunFlags & kTunFlagTap) ? "TAP-Linux VPN adapter" : "TUN VPN adapter";
  }
  // A software device plugged into a bridge is the host's side of a container or VM link.
  if (fs::exists(dir / "brport", ec)) return "Virtual Switch port";
  if (!devtype.empty()) return devtype + " software adapter";
  return "Software Ethernet adapter";
}

namespace {

bool isUp(const fs::path& dir, unsigned flags) {
  // No carrier: nothing passes, whatever the interface's flags say (a tun or tap no program
  // holds open, a cable pulled).
  if (readLine(dir / "carrier") == "0") return false;
  const std::string state = readLine(dir / "operstate");
  if (state == "up") return true;
  // Loopback and tun devices report "unknown" while they pass traffic.
  return state == "unknown" && (flags & IFF_UP) && (flags & IFF_RUNNING);
}

class LinuxNetworkAdapters final : public NetworkAdapters {
 public:
  std::vector<NetworkAdapter> list() const override {
    std::vector<NetworkAdapter> adapters;
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return adapters;
    for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr || it->ifa_addr == nullptr) continue;
      if (it->ifa_addr->sa_family != AF_INET) continue;
      const auto* sa = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const uint32_t ip = ntohl(sa->sin_addr.s_addr);
      if (IN_MULTICAST(ip)) continue;
      NetworkAdapter* adapter = nullptr;
      for (auto& a : adapters) {
        if (a.name == it->ifa_name) adapter = &a;
      }
      if (adapter == nullptr) {
        const fs::path dir = fs::path("/sys/class/net") / it->ifa_name;
        NetworkAdapter fresh;
        fresh.name = it->ifa_name;
        fresh.description = describeLinuxAdapter(dir.string());
        fresh.up = isUp(dir, it->ifa_flags);
        fresh.interfaceType = interfaceTypeOf(dir, it->ifa_flags);
        adapters.push_back(std::move(fresh));
        adapter = &adapters.back();
      }
      adapter->ipv4.push_back(ip);
    }
    ::freeifaddrs(head);
    return adapters;
  }
};

}  // namespace

std::unique_ptr<NetworkAdapters> NetworkAdapters::create() {
  return std::make_unique<LinuxNetworkAdapters>();
}

}  // namespace quendix::platform
