#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/SettingsData.h"

namespace quendix::service {

// The command line of quendix-service. Secrets never come from here: the unattended password
// is read from the settings, a 0600 file or standard input.
struct ServiceOptions {
  // --signal ws://HOST:PORT or wss:// (required). A ws:// server beyond this machine and its
  // network is reached with wss:// instead (the owner token and the password hash cross this
  // link), unless --allow-plain-signal.
  std::string signalUrl;
  bool allowPlainSignal = false;   // --allow-plain-signal: keep ws:// to any server
  bool signalUpgraded = false;     // signalUrl was turned from ws:// into wss://
  bool signalPlainPublic = false;  // plain ws:// to a server beyond this network (warned)
  std::string display;       // --display :N (default $DISPLAY)
  bool autoApprove = false;  // --auto-approve: tests and the demo
  std::string passwordFile;  // --password-file FILE ("-" = standard input)
  std::string stunServer = "stun.l.google.com:19302";  // --stun HOST:PORT, "none" = no STUN
  std::string localAddress;  // --local-address IPV4: announced and offered to ICE
  std::string hostName;      // --host-name NAME (default: the settings' Display Name)
};

// Nothing, with `error` set, for an unknown or incomplete option; `--help` sets error "help".
[[nodiscard]] std::optional<ServiceOptions> parseServiceOptions(
    const std::vector<std::string>& args, std::string& error);
[[nodiscard]] std::string serviceUsage();

// The name the room is announced under: --host-name when given, else what the settings'
// Display Name chooses: the nickname in nickname mode when one is set, else `computerName`.
[[nodiscard]] std::string announcedHostName(const ServiceOptions& options,
                                            const SettingsData& settings,
                                            const std::string& computerName);

// The room code of this device: nine digits (100000000-999999999) derived from the device
// identity, so the same machine keeps its code across restarts.
[[nodiscard]] std::string roomCodeFromIdentity(const std::string& deviceId);

// The password in `path`: a regular file of this user that neither group nor others may read,
// its first line without the line end. "-" reads one line from standard input. Nothing, with
// `error` set, when the file is unsafe, unreadable or empty.
[[nodiscard]] std::optional<std::string> readPasswordFile(const std::string& path,
                                                          std::string& error);

// "HOST:PORT" split; nothing for a missing host or a port outside 1-65535.
struct HostPort {
  std::string host;
  unsigned short port = 0;
};
[[nodiscard]] std::optional<HostPort> splitHostPort(const std::string& text);

}  // namespace quendix::service
