/*
 * Takes fresh readings from /proc and the scheduler on each call and keeps no state between calls.
 * CPU time and loopback bytes are running totals, so a caller reads them before and after a
 * stretch and subtracts. A process or interface that is not found gives 0, not an error.
 */
#include "ProcessCounters.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "e2e/EndToEndSupport.h"

namespace quendix::bench {

using e2e::readFile;

double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold spaces or ")", so fields are counted from the
  // last ")"; what follows starts at field 3, the state.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return 0;
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks per second
  // give 3.0 s.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t childRunning(const std::string& binary) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path().string() + "/stat");
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) continue;
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != getpid()) continue;
    // The exe link holds a resolved path, so `binary` must be canonical to match.
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == std::filesystem::path(binary))
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

uint64_t loopbackBytes() {
  std::istringstream lines(readFile("/proc/net/dev"));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos)
      continue;
    // Leaves only names made of these characters: "  lo" passes, "wlo1" does not.
    if (line.substr(0, colon).find_first_not_of(" lo") != std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t rx = 0;
    fields >> rx;
    return rx;
  }
  return 0;
}

std::string loadAverage() {
  std::istringstream fields(readFile("/proc/loadavg"));
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  return out;
}

}  // namespace quendix::bench
