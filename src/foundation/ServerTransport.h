#pragma once

#include <string>
#include <string_view>

namespace quendix {

// True when `host` (a name or an address literal, IPv6 with or without brackets) is this
// machine or the local network: loopback, private, link-local and unique-local addresses,
// "localhost", and ".local" and single-label names that resolve only to such addresses (the
// name is looked up: this blocks for the lookup). A plain connection to one of these stays on
// the site.
[[nodiscard]] bool isLocalServerHost(std::string_view host);

// Whether a connection to the server `host`:`port` must be encrypted with its certificate
// checked (wss://, https://): port 443 always, and every server beyond this machine and its
// network unless `plainAllowed` (the user's explicit opt-in, QUENDIX_SIGNALING_ALLOW_PLAIN=1).
[[nodiscard]] bool serverNeedsTls(std::string_view host, std::string_view port, bool plainAllowed);

}  // namespace quendix
