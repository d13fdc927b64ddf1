// qx-lossy-forwarder: LossyForwarder as a program for the end-to-end tests, the demo and the
// benchmarks. Prints "FORWARDING port=P" once listening; on SIGINT/SIGTERM prints one line of
// counts per direction and exits 0.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/LossyForwarder.h"

namespace {

std::atomic<bool> gStop{false};
// Only sets the flag, as little else is allowed in a signal handler; main() polls it and does the
// stopping and printing.
void onSignal(int) { gStop = true; }

constexpr const char* kUsage =
    "usage: qx-lossy-forwarder --listen IP:PORT --target IP:PORT [--seed N] [--loss P]\n"
    "                          [--burst-enter P --burst-exit P [--burst-loss P]]\n"
    "                          [--duplicate P] [--reorder P] [--delay-ms N] [--reorder-ms N]\n"
    "Rates are fractions (0.05 = 5 %); the delay is one way, each direction.\n";

std::optional<quendix::platform::SocketAddress> parseEndpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  unsigned port = 0;
  const auto digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The port is parsed as unsigned and checked before the cast, so 65536 is refused instead of
  // wrapping to 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return {};
  return quendix::platform::SocketAddress::parse(text.substr(0, colon),
                                                 static_cast<uint16_t>(port));
}

bool parseRate(const char* text, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Refuses empty text, trailing characters and values outside 0..1. The range test is written as
  // a negation so that NaN, which fails every comparison, is refused too.
  if (end == text || *end != '\0' || !(v >= 0 && v <= 1)) return false;
  out = v;
  return true;
}

// Takes decimal digits only, so a sign or a value beyond 64 bits fails. On "12x" it returns false
// but has already stored 12 in out, so callers must go by the result.
bool parseCount(const char* text, uint64_t& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

void printCounts(const char* name, const quendix::testing::ImpairmentCounts& c) {
  std::printf(
      "%s received=%llu dropped=%llu burst_dropped=%llu duplicated=%llu reordered=%llu "
      "sent=%llu\n",
      name, static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.dropped),
      static_cast<unsigned long long>(c.burstDropped),
      static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered),
      static_cast<unsigned long long>(c.sent));
}

}  // namespace

int main(int argc, char** argv) {
  quendix::testing::ImpairmentConfig config;
  std::optional<quendix::platform::SocketAddress> listen;
  std::optional<quendix::platform::SocketAddress> target;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option but --help takes a value, so the next argument is consumed here, before the
    // name is checked. For a last option without one, value stays null and the empty branch below
    // keeps ok false.
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    uint64_t n = 0;
    bool ok = value != nullptr;
    if (!ok) {
    } else if (arg == "--listen") {
      ok = (listen = parseEndpoint(value)).has_value();
    } else if (arg == "--target") {
      ok = (target = parseEndpoint(value)).has_value();
    } else if (arg == "--seed") {
      ok = parseCount(value, config.seed);
    } else if (arg == "--loss") {
      ok = parseRate(value, config.lossRate);
    } else if (arg == "--burst-enter") {
      ok = parseRate(value, config.burstEnterRate);
    } else if (arg == "--burst-exit") {
      ok = parseRate(value, config.burstExitRate);
    } else if (arg == "--burst-loss") {
      ok = parseRate(value, config.burstLossRate);
    } else if (arg == "--duplicate") {
      ok = parseRate(value, config.duplicateRate);
    } else if (arg == "--reorder") {
      ok = parseRate(value, config.reorderRate);
    } else if (arg == "--delay-ms" && (ok = parseCount(value, n) && n <= 10000)) {
      // The range check sits in the branch condition: a value above 10000 fails it, falls through
      // to the final else and is reported as a bad option.
      config.delay = std::chrono::milliseconds(n);
    } else if (arg == "--reorder-ms" && (ok = parseCount(value, n) && n <= 10000)) {
      config.reorderHold = std::chrono::milliseconds(n);
    } else {
      ok = false;
    }
    if (!ok) {
      // i already points at the value if there was one, so one step back names the option itself.
      std::fprintf(stderr, "qx-lossy-forwarder: bad option %s\n%s", argv[i - (value ? 1 : 0)],
                   kUsage);
      return 2;
    }
  }
  if (!listen || !target) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Installed before the port line is printed, so a caller that signals as soon as it reads that
  // line still gets the counts.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  quendix::testing::LossyForwarder forwarder(config, *target);
  if (!forwarder.start(*listen)) {
    std::fprintf(stderr, "qx-lossy-forwarder: cannot listen on %s\n", listen->toString().c_str());
    return 1;
  }
  std::printf("FORWARDING port=%u\n", static_cast<unsigned>(forwarder.listenAddress().port));
  // Output to a pipe is buffered in full, and a caller waiting for the port would otherwise see
  // nothing until exit.
  std::fflush(stdout);
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Joins the threads first, so both count lines describe the same finished run.
  forwarder.stop();
  printCounts("TO_TARGET", forwarder.towardTarget());
  printCounts("TO_CLIENTS", forwarder.towardClients());
  return 0;
}
