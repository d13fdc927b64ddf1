#pragma once

#include <string>
#include <vector>

#include "platform/NetworkAdapters.h"

namespace quendix::net {

// The viewer's LAN address for "udp-endpoint-ack": the first address of the first adapter that
// is up, not loopback and not a host-side virtual switch; empty when there is none.
std::string primaryLocalIPv4(const platform::NetworkAdapters& adapters);

// The host's usable addresses in adapter order: also leaves out tunnels, VPNs and every kind
// of virtual adapter, since the viewer could never reach those.
std::vector<std::string> usableLocalIPv4List(const platform::NetworkAdapters& adapters);

// The first usable address, or empty: the host's "localAddress".
std::string preferredLocalIPv4(const platform::NetworkAdapters& adapters);

}  // namespace quendix::net
