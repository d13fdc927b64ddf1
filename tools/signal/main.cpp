// quendix-signal: the development signaling server and UDP relay for tests and the local demo.
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ServerLog.h"
#include "SignalServer.h"

namespace {

constexpr const char* kUsage =
    "usage: quendix-signal [--listen HOST:PORT] [--relay HOST:PORT] [--relay-address ADDR]\n"
    "                      [--tls-cert FILE --tls-key FILE] [--resume-grace-ms N]\n"
    "                      [--relay-keepalive-ms N] [--state FILE] [--claim-lapse-days N]\n"
    "                      [--verbose | --quiet]\n"
    "Prints \"LISTENING ws=PORT relay=PORT\" (wss= with TLS) on stdout once both are bound.\n";

bool parseHostPort(std::string_view text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  unsigned value = 0;
  std::string_view digits = text.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The pointer test refuses trailing characters such as "80x", and 65535 is the largest value
  // that survives the cast to uint16_t below.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      value > 65535) {
    return false;
  }
  // The outputs are written only once everything has parsed, so a refused argument leaves the
  // caller's defaults alone.
  host = std::string(text.substr(0, colon));
  port = static_cast<uint16_t>(value);
  return true;
}

// Takes a whole non-negative decimal number. It knows nothing of units, so main also uses it for
// days. A negative number is stored in out before being refused, so out counts only when this
// returns true.
bool parseMs(std::string_view text, long long& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
}

}  // namespace

// Exit status is 0 after --help or a shutdown by signal, 1 when setup fails and 2 for a bad
// command line.
int main(int argc, char** argv) {
  using namespace quendix::signal;
  // Loopback by default: a development server is not meant to face a network.
  std::string wsHost = "127.0.0.1";
  uint16_t wsPort = 8080;
  std::string relayHost;
  uint16_t relayPort = 0;
  std::string cert, key;
  SignalServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Null on the last argument, which only the options that take no value may be.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    long long ms = 0;
    bool ok = true;
    if (arg == "--verbose") {
      gLogLevel = 2;
      continue;
    } else if (arg == "--quiet") {
      gLogLevel = 0;
      continue;
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!value) {
      ok = false;
    } else if (arg == "--listen") {
      ok = parseHostPort(value, wsHost, wsPort);
    } else if (arg == "--relay") {
      ok = parseHostPort(value, relayHost, relayPort);
    } else if (arg == "--relay-address") {
      options.relayAddress = value;
    } else if (arg == "--state") {
      options.stateFile = value;
    } else if (arg == "--tls-cert") {
      cert = value;
    } else if (arg == "--tls-key") {
      // From here on a number that fails to parse makes its own condition false, and the chain
      // falls through to the final else, which also rejects unknown options.
      key = value;
    } else if (arg == "--resume-grace-ms" && (ok = parseMs(value, ms))) {
      options.resumeGrace = std::chrono::milliseconds(ms);
    } else if (arg == "--claim-lapse-days" && (ok = parseMs(value, ms) && ms >= 1)) {
      // The cap of 36500 days keeps the product small: at most 876000 hours.
      options.claimLapse = std::chrono::hours(24 * std::min(ms, 36500LL));
    } else if (arg == "--relay-keepalive-ms" && (ok = parseMs(value, ms))) {
      // Capped before the cast so that the value fits an int: 5000000 becomes 3600000.
      options.relayKeepaliveMs = static_cast<int>(std::min(ms, 3600000LL));
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "quendix-signal: bad argument %s\n%s", argv[i], kUsage);
      return 2;
    }
    // Steps over the value just used; the options without one have already continued.
    ++i;
  }
  if (cert.empty() != key.empty()) {
    std::fprintf(stderr, "quendix-signal: --tls-cert and --tls-key go together\n");
    return 2;
  }
  // Done after the loop, so --listen counts wherever it stands on the command line.
  if (relayHost.empty()) relayHost = wsHost;

  // Every open connection holds a descriptor: the usual soft limit of 1,024 would let idle
  // connections shut real clients out long before the hard limit is reached.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    // A failure here is only logged, and the server starts with the limit it had.
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      SLOG(1, "cannot raise the descriptor limit from %llu: %s",
           static_cast<unsigned long long>(before), std::strerror(errno));
    }
  }

  // Declared before the server so that it is destroyed after it.
  boost::asio::io_context io;
  SignalServer server(io, options);
  std::string error;
  if (!server.loadState(&error)) {
    std::fprintf(stderr, "quendix-signal: %s\n", error.c_str());
    return 1;
  }
  // Must come before listen(), which opens the port.
  if (!cert.empty() && !server.enableTls(cert, key, &error)) {
    std::fprintf(stderr, "quendix-signal: %s\n", error.c_str());
    return 1;
  }
  if (!server.listen(wsHost, wsPort, relayHost, relayPort, &error)) {
    std::fprintf(stderr, "quendix-signal: %s\n", error.c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    // A cancelled wait also calls this handler, with an error set and no signal to act on.
    if (ec) return;
    SLOG(1, "signal %d: shutting down", signal);
    server.stop();
    // Makes run() below return even if work is still pending.
    io.stop();
  });
  std::printf("LISTENING %s=%u relay=%u\n", server.tls() ? "wss" : "ws", server.wsPort(),
              server.relayPort());
  // Stdout is usually block-buffered when piped, so without the flush a script waiting for this
  // line could hang.
  std::fflush(stdout);
  io.run();
  SLOG(1, "stopped");
  return 0;
}
