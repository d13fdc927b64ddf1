/*
 * Turns the service's command line and the DISPLAY variable into checked options, and works out
 * the announced name, the room code and the unattended password. Parsing stops at the first error
 * and reports it through `error`; whether the signaling link must use TLS is settled only after
 * the whole line has been read. The options carry just the path of the password file: reading it
 * is a separate call, which hands the secret straight to its caller.
 */
#include "ServiceOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "foundation/ServerTransport.h"
#include "net/WebSocketConnection.h"
#include "platform/Sha256.h"

namespace quendix::service {

namespace {

constexpr size_t kMaxPasswordBytes = 1024;

// Cuts at a carriage return as well, so a file with CRLF line ends gives the same password as one
// with plain LF.
std::string firstLine(std::string text) {
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// The room's owner token and the unattended password's hash cross the signaling link: a server
// beyond this machine and its network gets them only over TLS with its certificate checked.
bool chooseSignalTransport(ServiceOptions& options, std::string& error) {
  std::string why;
  const auto url = net::WebSocketUrl::parse(options.signalUrl, &why);
  if (!url) {
    error = "--signal: " + why;
    return false;
  }
  if (url->secure) return true;
  if (!serverNeedsTls(url->host, std::to_string(url->port), options.allowPlainSignal)) {
    options.signalPlainPublic = !isLocalServerHost(url->host);
    return true;
  }
  options.signalUrl = "wss://" + options.signalUrl.substr(5);
  options.signalUpgraded = true;
  return true;
}

}  // namespace

std::string serviceUsage() {
  return "usage: quendix-service --signal ws://HOST:PORT [--display :N] [--auto-approve]\n"
         "                       [--password-file FILE|-] [--stun HOST:PORT|none]\n"
         "                       [--local-address IPV4] [--host-name NAME]\n"
         "                       [--allow-plain-signal]\n"
         "A ws:// server beyond this machine and its network is reached with wss:// unless\n"
         "--allow-plain-signal is given.\n";
}

std::optional<ServiceOptions> parseServiceOptions(const std::vector<std::string>& args,
                                                  std::string& error) {
  ServiceOptions options;
  // Only a default: --display overwrites it in the loop below.
  if (const char* display = std::getenv("DISPLAY")) options.display = display;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the argument after the option and moves `i` onto it, so that the loop does not read
    // the value as an option of its own. On a missing or empty value `out` keeps what it had.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      error = "help";
      return std::nullopt;
    } else if (arg == "--auto-approve") {
      options.autoApprove = true;
    } else if (arg == "--allow-plain-signal") {
      options.allowPlainSignal = true;
    } else if (arg == "--signal") {
      if (!value(options.signalUrl)) return std::nullopt;
    } else if (arg == "--display") {
      if (!value(options.display)) return std::nullopt;
    } else if (arg == "--password-file") {
      if (!value(options.passwordFile)) return std::nullopt;
    } else if (arg == "--stun") {
      if (!value(options.stunServer)) return std::nullopt;
      // "none" has no colon and would fail the split, so it is tested first.
      if (options.stunServer != "none" && !splitHostPort(options.stunServer)) {
        error = "--stun takes HOST:PORT or none";
        return std::nullopt;
      }
    } else if (arg == "--local-address") {
      if (!value(options.localAddress)) return std::nullopt;
    } else if (arg == "--host-name") {
      if (!value(options.hostName)) return std::nullopt;
    } else {
      error = "unknown option " + arg;
      return std::nullopt;
    }
  }
  if (options.signalUrl.rfind("ws://", 0) != 0 && options.signalUrl.rfind("wss://", 0) != 0) {
    error = "--signal ws://HOST:PORT is required";
    return std::nullopt;
  }
  // Has to follow the loop: --allow-plain-signal may come after --signal, and the choice depends
  // on both.
  if (!chooseSignalTransport(options, error)) return std::nullopt;
  if (options.display.empty()) {
    error = "no display: set DISPLAY or pass --display";
    return std::nullopt;
  }
  return options;
}

std::string announcedHostName(const ServiceOptions& options, const SettingsData& settings,
                              const std::string& computerName) {
  if (!options.hostName.empty()) return options.hostName;
  if (settings.displayNameMode == 1 && !settings.nickname.empty()) return settings.nickname;
  return computerName;
}

std::string roomCodeFromIdentity(const std::string& deviceId) {
  // The prefix text, the byte order and the modulus all shape the code: changing any of them gives
  // existing devices new room codes. The first eight digest bytes form a big-endian number, and a
  // value of 900000005 leaves 5, so the code is 100000005. Two identities can end up with the same
  // code.
  const auto digest = platform::sha256("quendix-room-code:" + deviceId);
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return std::to_string(100000000ULL + value % 900000000ULL);
}

std::optional<HostPort> splitHostPort(const std::string& text) {
  // The last colon separates the port, so a bracketed IPv6 host keeps its own: "[::1]:3478" gives
  // host "[::1]" and port 3478.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  // Five digits at most keeps std::stoul from throwing on overflow, and the digit test refuses the
  // signs and spaces it would accept. 65536 passes here and is refused by the range check below.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(port);
  if (number == 0 || number > 65535) return std::nullopt;
  return HostPort{text.substr(0, colon), static_cast<unsigned short>(number)};
}

std::optional<std::string> readPasswordFile(const std::string& path, std::string& error) {
  std::string text;
  if (path == "-") {
    if (!std::getline(std::cin, text)) {
      error = "no password on standard input";
      return std::nullopt;
    }
  } else {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      error = "cannot open the password file";
      return std::nullopt;
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the result holds for the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      error = "the password file is not a regular file";
      return std::nullopt;
    }
    // Any permission bit for group or others is refused: 0600 and 0400 pass, 0640 does not.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
      ::close(fd);
      error = "the password file must belong to this user with mode 0600";
      return std::nullopt;
    }
    // The extra byte makes an overlong password visible: 1025 bytes without a line end fail the
    // size check below, while 1024 bytes and a newline pass once the line end is cut.
    char buffer[kMaxPasswordBytes + 1];
    ssize_t n = 0;
    do {
      n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) {
      error = "cannot read the password file";
      return std::nullopt;
    }
    text.assign(buffer, static_cast<size_t>(n));
  }
  // Standard input goes through this too: std::getline removes the newline but leaves a carriage
  // return before it.
  text = firstLine(std::move(text));
  if (text.size() > kMaxPasswordBytes) {
    error = "the password is too long";
    return std::nullopt;
  }
  if (text.empty()) {
    error = "the password is empty";
    return std::nullopt;
  }
  return text;
}

}  // namespace quendix::service
