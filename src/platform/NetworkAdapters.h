#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendix::platform {

// One network interface as the local-address choice sees it.
struct NetworkAdapter {
  std::string name;            // "eth0"
  std::string description;     // what kind of device it is; may be empty
  bool up = false;             // operationally up: it can pass traffic now
  int interfaceType = 0;       // IANA ifType, see the constants below
  std::vector<uint32_t> ipv4;  // unicast IPv4 addresses, host byte order, in the system's order
};

// The interface list with IPv4 unicast addresses only.
class NetworkAdapters {
 public:
  // IANA interface types (the same numbers other systems report for these kinds).
  static constexpr int kTypeOther = 1;
  static constexpr int kTypeEthernet = 6;
  static constexpr int kTypeSoftwareLoopback = 24;
  static constexpr int kTypeWireless = 71;
  static constexpr int kTypeTunnel = 131;

  virtual ~NetworkAdapters() = default;
  // The adapters in the system's order (interface index). Empty when the system gives no
  // list. Blocks briefly to read the kernel's tables; any thread.
  virtual std::vector<NetworkAdapter> list() const = 0;

  // getifaddrs plus /sys/class/net for state, type and description.
  static std::unique_ptr<NetworkAdapters> create();
};

// The description Linux's view of an interface gives (`interfaceDir` is its folder in
// /sys/class/net, or one laid out the same way): the driver for hardware, a LAN for a bridge
// with a hardware port, "Virtual" for bridges and bridge ports of software links only, VPN
// words for tun, tap and WireGuard.
std::string describeLinuxAdapter(const std::string& interfaceDir);

// A fixed list, for tests.
class FakeNetworkAdapters final : public NetworkAdapters {
 public:
  explicit FakeNetworkAdapters(std::vector<NetworkAdapter> adapters = {})
      : adapters_(std::move(adapters)) {}
  std::vector<NetworkAdapter> list() const override { return adapters_; }

 private:
  std::vector<NetworkAdapter> adapters_;
};

}  // namespace quendix::platform
