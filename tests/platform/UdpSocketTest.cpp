/*
 * Checks IPv4 address parsing and the UDP socket over real loopback traffic. A pair of bound
 * sockets serves the socket tests: one side sends to the other's address, and the receiver waits
 * for readability before it reads, since receiving does not block.
 */
#include "platform/UdpSocket.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quendix::platform {
namespace {

struct LoopbackPair {
  std::unique_ptr<UdpSocket> a = UdpSocket::open();
  std::unique_ptr<UdpSocket> b = UdpSocket::open();
  SocketAddress bAddress;

  LoopbackPair() {
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; localAddress()
    // then tells which one it was.
    const SocketAddress loopback = *SocketAddress::parse("127.0.0.1", 0);
    EXPECT_TRUE(a->bind(loopback));
    EXPECT_TRUE(b->bind(loopback));
    bAddress = *b->localAddress();
  }
};

TEST(SocketAddressTest, ParsesDottedTextAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  };
  const Case cases[] = {{"127.0.0.1", true, 0x7F000001},
                        {"255.255.255.255", true, 0xFFFFFFFF},
                        {"0.0.0.0", true, 0},
                        {"256.1.1.1", false, 0},
                        {"1.2.3", false, 0},
                        {"", false, 0},
                        {"::1", false, 0},
                        {"1.2.3.4 ", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SocketAddress::parse(c.text, 7);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->ip, c.ip);
      // Accepted text must survive the way back unchanged, with the port 7 appended by toString().
      EXPECT_EQ(parsed->ipText(), c.text);
      EXPECT_EQ(parsed->toString(), std::string(c.text) + ":7");
    }
  }
}

TEST(UdpSocketTest, DatagramCrossesLoopbackWithItsSender) {
  LoopbackPair pair;
  const std::array<uint8_t, 5> payload{1, 2, 3, 4, 5};
  ASSERT_EQ(pair.a->sendTo(pair.bAddress, payload), UdpSocket::SendStatus::kOk);
  ASSERT_TRUE(pair.b->waitReadable(std::chrono::milliseconds(2000)));
  std::array<uint8_t, 64> buffer{};
  auto result = pair.b->recvFrom(buffer);
  ASSERT_EQ(result.status, UdpSocket::RecvStatus::kOk);
  ASSERT_EQ(result.size, payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
  EXPECT_EQ(result.from, *pair.a->localAddress());
}

TEST(UdpSocketTest, ReportsTruncationAndWouldBlock) {
  LoopbackPair pair;
  std::array<uint8_t, 4> small{};
  // Nothing has been sent yet, so the read returns at once.
  EXPECT_EQ(pair.b->recvFrom(small).status, UdpSocket::RecvStatus::kWouldBlock);

  // 1432 bytes meet a buffer of 4: the read reports the 4 bytes it stored, not the datagram's full
  // size.
  const std::vector<uint8_t> big(1432, 0xAB);
  ASSERT_EQ(pair.a->sendTo(pair.bAddress, big), UdpSocket::SendStatus::kOk);
  ASSERT_TRUE(pair.b->waitReadable(std::chrono::milliseconds(2000)));
  auto result = pair.b->recvFrom(small);
  EXPECT_EQ(result.status, UdpSocket::RecvStatus::kTruncated);
  EXPECT_EQ(result.size, small.size());
  EXPECT_FALSE(pair.b->waitReadable(std::chrono::milliseconds(0)));  // the rest is gone
}

TEST(UdpSocketTest, BindingATakenPortFails) {
  LoopbackPair pair;
  auto third = UdpSocket::open();
  // Socket b still holds this address and port, so the third bind must fail and leave an error
  // code.
  EXPECT_FALSE(third->bind(pair.bAddress));
  EXPECT_NE(third->lastError(), 0);
  // A failed bind leaves the socket usable for setting options.
  EXPECT_GT(third->setReceiveBuffer(1 << 20), 0);
  EXPECT_TRUE(third->setTypeOfService(0x88));
}

}  // namespace
}  // namespace quendix::platform
