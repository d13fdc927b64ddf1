#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quendix::test {

// How the server runs: `verbose` logs every message; `stderrFile`, when set, receives its log.
struct SignalProcessOptions {
  bool verbose = true;
  std::string stderrFile;
};

// Runs the built quendix-signal ($QUENDIX_BINARY_DIR/tools/quendix-signal) on loopback with
// port 0 and reads the ports from its "LISTENING" line. SIGTERM and a wait on destruction.
class SignalProcess {
 public:
  explicit SignalProcess(std::vector<std::string> extraArgs = {},
                         const SignalProcessOptions& options = {});
  ~SignalProcess();
  SignalProcess(const SignalProcess&) = delete;
  SignalProcess& operator=(const SignalProcess&) = delete;

  bool ok() const { return wsPort_ != 0; }
  uint16_t wsPort() const { return wsPort_; }
  uint16_t relayPort() const { return relayPort_; }
  bool tls() const { return tls_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& host = "127.0.0.1") const;
  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally in time).
  int terminate();

 private:
  pid_t pid_ = -1;
  uint16_t wsPort_ = 0;
  uint16_t relayPort_ = 0;
  bool tls_ = false;
};

}  // namespace quendix::test
