// What Linux says of an interface decides whether the viewer offers its address: a folder laid
// out as /sys/class/net, read by the real description, and the address choice over the result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "net/LocalAddress.h"
#include "platform/NetworkAdapters.h"

namespace quendix::platform {
namespace {

namespace fs = std::filesystem;

class NetworkAdapterKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    net_ = temp_.path();
    fs::create_directories(net_ / "devices" / "e1000e");
  }
  fs::path iface(const std::string& name, const std::string& devtype = {}) {
    const fs::path dir = net_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "uevent") << "INTERFACE=" << name << "\n"
                                  << (devtype.empty() ? "" : "DEVTYPE=" + devtype + "\n");
    return dir;
  }
  // A network card bound to the e1000e driver.
  fs::path hardware(const std::string& name) {
    const fs::path dir = iface(name);
    fs::create_directories(dir / "device");
    fs::create_directory_symlink(net_ / "devices" / "e1000e", dir / "device" / "driver");
    return dir;
  }
  void enslave(const fs::path& bridge, const std::string& port) {
    fs::create_directories(bridge / "brif");
    fs::create_directories(net_ / port / "brport");
    fs::create_directory_symlink(net_ / port / "brport", bridge / "brif" / port);
  }
  std::string describe(const std::string& name) {
    return describeLinuxAdapter((net_ / name).string());
  }

  quendix::test::TempDir temp_{"qx-sysnet"};
  fs::path net_;
};

TEST_F(NetworkAdapterKindsTest, ABridgedLanIsOfferedAndSoftwareLinksAreNot) {
  // br0 bridges the network card: the machine's LAN.
  const fs::path br0 = iface("br0", "bridge");
  hardware("enp3s0");
  enslave(br0, "enp3s0");
  // br1 reaches the LAN through a VLAN of the card.
  const fs::path br1 = iface("br1", "bridge");
  iface("enp3s0.20", "vlan");
  fs::create_directory_symlink(net_ / "enp3s0", net_ / "enp3s0.20" / "lower_enp3s0");
  enslave(br1, "enp3s0.20");
  // docker0 holds only the host ends of container links; virbr0 holds nothing.
  const fs::path docker0 = iface("docker0", "bridge");
  iface("veth1a2b");
  enslave(docker0, "veth1a2b");
  iface("virbr0", "bridge");
  // A container's own uplink is a veth in no bridge.
  iface("eth0");
  struct Case {
    const char* name;
    bool offered;  // the viewer reports its address
  };
  const std::vector<Case> cases = {
      {"br0", true},      {"br1", true},     {"enp3s0", true},    {"eth0", true},
      {"docker0", false}, {"virbr0", false}, {"veth1a2b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkAdapter adapter;
    adapter.name = c.name;
    adapter.description = describe(c.name);
    adapter.up = true;
    adapter.interfaceType = NetworkAdapters::kTypeEthernet;
    adapter.ipv4 = {0xC0A80A07};  // 192.168.10.7
    const FakeNetworkAdapters adapters({adapter});
    EXPECT_EQ(net::primaryLocalIPv4(adapters), c.offered ? "192.168.10.7" : "")
        << adapter.description;
    EXPECT_EQ(net::preferredLocalIPv4(adapters), c.offered ? "192.168.10.7" : "")
        << adapter.description;
  }
  EXPECT_EQ(describe("br0"), "Bridge on e1000e Ethernet adapter");
  EXPECT_EQ(describe("enp3s0"), "e1000e Ethernet adapter");
}

}  // namespace
}  // namespace quendix::platform
