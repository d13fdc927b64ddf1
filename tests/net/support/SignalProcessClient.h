#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quendix::test {

// 127.0.0.<last>; and 127.<a>.<b>.<c>, an address in the /24 127.a.b.0 and the /16 127.a.0.0.
uint32_t loopbackAddress(int last);
uint32_t loopbackAddress(int a, int b, int c);

// A WebSocket client of quendix-signal on a blocking socket bound to a chosen loopback address,
// so that a test decides where it comes from and when it reads (or that it does not). With
// `upgrade` false it only opens the TCP connection and says nothing.
class SignalProcessClient {
 public:
  SignalProcessClient(uint16_t port, uint32_t source, bool upgrade = true);
  ~SignalProcessClient();
  SignalProcessClient(const SignalProcessClient&) = delete;
  SignalProcessClient& operator=(const SignalProcessClient&) = delete;

  // Connected (and upgraded, when asked).
  bool ok() const { return open_; }
  int fd() const { return fd_; }
  bool send(const nlohmann::json& message) { return sendText(message.dump()); }
  bool sendText(const std::string& text);
  // The next message, or null on time-out or close.
  nlohmann::json read(int timeoutMs = 10000);
  // The next message of one of `types` (others skipped), or null.
  nlohmann::json readType(const std::vector<std::string>& types, int timeoutMs = 10000);
  // Reads until the server closes the connection: true then, false after `timeoutMs` of
  // silence with the connection still open.
  bool closedByServer(int timeoutMs);

 private:
  bool writeAll(const std::string& bytes);
  bool readExact(void* out, size_t size, int timeoutMs);

  int fd_ = -1;
  bool open_ = false;
};

}  // namespace quendix::test
