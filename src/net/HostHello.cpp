/*
 * Builds and checks a short datagram that carries an epoch, a counter and a shortened MAC.
 * Building and checking share one MAC routine, each caller passing the two ports as it knows them,
 * so a check holds only when secret, fields and ports all agree. The secret is made as hex text
 * and turned back into raw bytes by the decoder at the end.
 */
#include "net/HostHello.h"

#include <algorithm>

#include "net/ByteOrder.h"
#include "platform/HmacSha256.h"
#include "platform/SecureRandom.h"

namespace quendix::net {
namespace {

constexpr std::array<uint8_t, 4> kTag{'Q', 'X', 'H', '1'};
constexpr std::string_view kLabel = "quendix host hello v1";

std::array<uint8_t, platform::kHmacSha256Bytes> macOf(std::string_view secret, uint32_t epoch,
                                                      uint32_t counter, uint16_t hostPort,
                                                      uint16_t viewerPort) {
  // The message is the 21-byte label and then 12 bytes at fixed offsets, so different field values
  // cannot run together into the same input. The ports enter the MAC but are not sent.
  std::string message(kLabel);
  uint8_t fields[12];
  storeU32(fields, epoch);
  storeU32(fields + 4, counter);
  storeU16(fields + 8, hostPort);
  storeU16(fields + 10, viewerPort);
  message.append(reinterpret_cast<const char*>(fields), sizeof fields);
  return platform::hmacSha256(secret, message);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HostHello::Datagram HostHello::encode(std::string_view secret, uint32_t epoch, uint32_t counter,
                                      uint16_t hostPort, uint16_t viewerPort) {
  Datagram out{};
  std::copy(kTag.begin(), kTag.end(), out.begin());
  storeU32(out.data() + 4, epoch);
  storeU32(out.data() + 8, counter);
  const auto mac = macOf(secret, epoch, counter, hostPort, viewerPort);
  std::copy_n(mac.begin(), kMacBytes, out.begin() + 12);
  return out;
}

bool HostHello::looksLike(const uint8_t* data, size_t size) {
  // The size is compared first, so a shorter buffer is never read past its end.
  return size == kSize && std::equal(kTag.begin(), kTag.end(), data);
}

std::optional<HostHello> HostHello::verify(std::string_view secret, const uint8_t* data,
                                           size_t size, uint16_t hostPort, uint16_t viewerPort) {
  // Passing looksLike means 28 bytes are present; the loads at 4 and 8 and the 16 MAC bytes from
  // 12 rely on it.
  if (secret.empty() || !looksLike(data, size)) return std::nullopt;
  HostHello hello;
  hello.epoch = loadU32(data + 4);
  hello.counter = loadU32(data + 8);
  const auto mac = macOf(secret, hello.epoch, hello.counter, hostPort, viewerPort);
  if (!platform::equalConstantTime(mac.data(), data + 12, kMacBytes)) return std::nullopt;
  return hello;
}

std::string newHostHelloSecretHex() { return platform::secureRandomHex(HostHello::kSecretBytes); }

std::optional<std::string> hostHelloSecretFromHex(std::string_view hex) {
  if (hex.size() != 2 * HostHello::kSecretBytes) return std::nullopt;
  std::string raw(HostHello::kSecretBytes, '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For the digits "a7", high is 10 and low is 7, giving 10 * 16 + 7 = 167.
    raw[i] = static_cast<char>(high << 4 | low);
  }
  return raw;
}

}  // namespace quendix::net
