/*
 * Speaks just enough of the WebSocket protocol over a blocking TCP socket to drive a server from a
 * chosen loopback address. The constructor binds, connects and, when asked, does the HTTP upgrade;
 * if a step fails the client stays not ok and the destructor still closes the socket. Messages
 * leave as single frames through one write loop and come back through an exact-size read loop that
 * polls before each receive, so a silent server ends in a time-out.
 */
#include "net/support/SignalProcessClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quendix::test {

using nlohmann::json;

uint32_t loopbackAddress(int last) { return 0x7F000000u | static_cast<uint32_t>(last); }

uint32_t loopbackAddress(int a, int b, int c) {
  return 0x7F000000u | static_cast<uint32_t>(a) << 16 | static_cast<uint32_t>(b) << 8 |
         static_cast<uint32_t>(c);
}

SignalProcessClient::SignalProcessClient(uint16_t port, uint32_t source, bool upgrade) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  if (!upgrade) {
    open_ = true;
    return;
  }
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!writeAll(request)) return;
  std::string response;
  char c = 0;
  // One byte at a time, so that a frame sent right behind the headers stays in the socket for
  // read().
  while (response.find("\r\n\r\n") == std::string::npos && readExact(&c, 1, 10000)) {
    response += c;
  }
  open_ = response.rfind("HTTP/1.1 101", 0) == 0;
}

SignalProcessClient::~SignalProcessClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool SignalProcessClient::sendText(const std::string& text) {
  std::string frame;
  frame += static_cast<char>(0x81);
  // Lengths up to 125 fit the second byte, up to 65535 take two more and larger ones eight, high
  // byte first: 300 gives 0xFE 0x01 0x2C. The 0x80 bit marks the frame as masked, which the
  // protocol demands of clients.
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else if (text.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(text.size() >> 8);
    frame += static_cast<char>(text.size() & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((static_cast<uint64_t>(text.size()) >> shift) & 0xFF);
    }
  }
  frame.append(4, '\0');  // mask 0: the payload goes as it is
  frame += text;
  return writeAll(frame);
}

// The time-out limits each wait for bytes, not the whole message. Text that is not JSON gives a
// discarded value rather than null, which readType() turns into null.
json SignalProcessClient::read(int timeoutMs) {
  std::string message;
  for (;;) {
    unsigned char head[2];
    if (!readExact(head, 2, timeoutMs)) return nullptr;
    uint64_t size = head[1] & 0x7F;
    if (size >= 126) {
      unsigned char extended[8];
      const size_t bytes = size == 126 ? 2 : 8;
      if (!readExact(extended, bytes, timeoutMs)) return nullptr;
      size = 0;
      for (size_t i = 0; i < bytes; ++i) size = size << 8 | extended[i];
    }
    std::string payload(size, '\0');
    if (size > 0 && !readExact(payload.data(), size, timeoutMs)) return nullptr;
    const int opcode = head[0] & 0x0F;
    if (opcode == 8) return nullptr;
    if (opcode != 0 && opcode != 1) continue;  // ping, pong
    message += payload;
    if (head[0] & 0x80) return json::parse(message, nullptr, false);
  }
}

json SignalProcessClient::readType(const std::vector<std::string>& types, int timeoutMs) {
  for (;;) {
    json message = read(timeoutMs);
    if (!message.is_object()) return nullptr;
    for (const std::string& type : types) {
      if (message.value("type", "") == type) return message;
    }
  }
}

// Whatever arrives is thrown away and restarts the wait. A reset counts as closed just like an
// orderly end.
bool SignalProcessClient::closedByServer(int timeoutMs) {
  char buffer[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0) return false;
    if (ready == 0) return false;  // silent for the whole time, still open
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

bool SignalProcessClient::writeAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that could end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SignalProcessClient::readExact(void* out, size_t size, int timeoutMs) {
  auto* bytes = static_cast<char*>(out);
  size_t done = 0;
  while (done < size) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t n = ::recv(fd_, bytes + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quendix::test
